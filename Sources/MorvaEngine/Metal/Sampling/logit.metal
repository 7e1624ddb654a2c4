// Kernel module "logit": logit head and sampling kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

#include "MorvaEngine/Kernels/Sampling/SamplingMath.hpp"

namespace morva::kernels {

// Greedy head, stage 1: thread group g computes the raw logits of rows 8g..8g+7 (those below the
// vocabulary) and writes the best of them as one 8-byte summary. Buffers 0 normed hidden (FP16),
// 1-3 weights, scales, biases, 4 summaries; bytes 5 d, 6 vocab. Constants 10 d and 11 vocab when
// 13 is set.
template <SimdPath P> static void lmHeadGreedyRowsChunk(const DispatchArgs& args, GroupRange groups) {
    const bool shaped = args.constantBool(13);
    const uint32_t d = shaped ? args.constantUInt(10) : args.bytes<uint32_t>(5);
    const uint32_t vocab = shaped ? args.constantUInt(11) : args.bytes<uint32_t>(6);
    MORVA_CHECK_MSG(d % kmath::kQuantGroupSize == 0, "head width must be a multiple of 64");
    const uint64_t gpr = d / kmath::kQuantGroupSize, rowBytes = d / 2;
    auto w = args.buffer<const uint8_t>(1, uint64_t{vocab} * rowBytes);
    auto s = args.buffer<const uint16_t>(2, vocab * gpr);
    auto b = args.buffer<const uint16_t>(3, vocab * gpr);
    auto summaries = args.buffer<kmath::RowSummary>(4, (uint64_t{vocab} + 7) / 8);
    thread_local kmath::QuantVector prepared;
    prepared.prepareInt4(args.buffer<const uint16_t>(0, d).data(), d, args.dispatchSerial);
    // The range's rows as one stream; each group's summary is written after its last row.
    const uint64_t first = std::min<uint64_t>(groups.begin * 8, vocab),
                   end = std::min<uint64_t>(groups.end * 8, vocab);
    kmath::Candidate best{0.0f, kmath::kNoCandidate};
    kmath::forEachInt4RowDot(
        w.data(), s.data(), b.data(), prepared, vocab, first, end, P, [&](uint64_t r, float logit) {
            const kmath::Candidate c{logit, static_cast<uint32_t>(r)};
            if (!std::isnan(c.value) &&
                (best.index == kmath::kNoCandidate || kmath::candidateBefore(c, best)))
                best = c;
            if (r % 8 != 7 && r + 1 != end)
                return;
            summaries[r / 8] = best.index == kmath::kNoCandidate
                                   ? kmath::RowSummary{std::numeric_limits<float>::quiet_NaN(),
                                                       static_cast<uint32_t>(r / 8 * 8)}
                                   : kmath::RowSummary{best.value, best.index};
            best = {0.0f, kmath::kNoCandidate};
        });
}

MORVA_KERNEL(lm_head_greedy_int4_rows_chunk_raw,
             .entry = {.scalar = lmHeadGreedyRowsChunk<SimdPath::scalar>,
                       .avx2 = lmHeadGreedyRowsChunk<SimdPath::avx2>,
                       .avx512 = lmHeadGreedyRowsChunk<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6)},
             .constants = {uintConstant(10), uintConstant(11), boolConstant(13)});

// Greedy head, stage 2 (one thread group): the row of the best summary. Buffers 0 summaries,
// 1 token (u32); bytes 2 summary count.
static void lmHeadGreedyRowsReduce(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t count = args.bytes<uint32_t>(2);
    args.buffer<uint32_t>(1, 1)[0] =
        kmath::reduceRowSummaries(args.buffer<const kmath::RowSummary>(0, count).data(), count);
}

MORVA_KERNEL(lm_head_greedy_int4_rows_reduce, .entry = {.scalar = lmHeadGreedyRowsReduce},
             .bindings = {bufferBinding(0), bufferBinding(1), bytesBinding<uint32_t>(2)});

// probs = softmax(cap x tanh(logits / cap)), one thread group over the whole vocabulary. The
// vocabulary's fixed blocks are spread over the compute pool; maxima and sums combine in block
// order. The exponentials wait in a scratch vector of the dispatching thread between the passes. Buffers 0
// logits, 1 probs (FP16); bytes 2 vocab, 3 cap.
static void logitSoftcapSoftmax(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t vocab = args.bytes<uint32_t>(2);
    const float cap = args.bytes<float>(3);
    const uint16_t* logits = args.buffer<const uint16_t>(0, vocab).data();
    uint16_t* probs = args.buffer<uint16_t>(1, vocab).data();
    const uint32_t blockSize = kmath::kSoftmaxBlock;
    const uint32_t blocks = (vocab + blockSize - 1) / blockSize;
    std::vector<float> partial(blocks);
    thread_local std::vector<float> scratch;
    if (scratch.size() < vocab)
        scratch.resize(vocab);
    float* exps = scratch.data(); // the pool's threads reach the dispatching thread's scratch
    auto forBlocks = [&](auto&& body) {
        spreadOverPool(args, blocks, [&](uint64_t begin, uint64_t end) {
            for (uint64_t blk = begin; blk < end; ++blk)
                body(static_cast<uint32_t>(blk), static_cast<uint32_t>(blk * blockSize),
                     static_cast<uint32_t>(std::min<uint64_t>((blk + 1) * blockSize, vocab)));
        });
    };
    forBlocks(
        [&](uint32_t blk, uint32_t lo, uint32_t hi) { partial[blk] = kmath::halfBlockMax(logits, lo, hi); });
    float m = -std::numeric_limits<float>::infinity();
    for (float v : partial)
        m = v > m ? v : m;
    const float cappedMax = kmath::softcapped(m, cap);
    forBlocks([&](uint32_t blk, uint32_t lo, uint32_t hi) {
        partial[blk] = kmath::softcapBlockExp(logits, exps, lo, hi, cap, cappedMax);
    });
    float sum = 0.0f;
    for (float v : partial)
        sum += v;
    const float inv = 1.0f / sum;
    forBlocks([&](uint32_t, uint32_t lo, uint32_t hi) { kmath::scaleToHalf(exps, probs, lo, hi, inv); });
}

MORVA_KERNEL(logit_softcap_softmax, .entry = {.scalar = logitSoftcapSoftmax},
             .bindings = {bufferBinding(0), bufferBinding(1), bytesBinding<uint32_t>(2),
                          bytesBinding<float>(3)});

// The general sampler (one thread group). Buffers 0 probs (FP16), 1 token (u32); bytes 2 vocab,
// 3 temperature, 4 top-k (0: none), 5 top-p, 6 seed (u64), 7 position (u32). The seed already
// belongs to the position, so the draw uses the seed alone and agrees with the top-64 path.
static void sampleKernel(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t vocab = args.bytes<uint32_t>(2);
    (void)args.bytes<uint32_t>(7);
    args.buffer<uint32_t>(1, 1)[0] =
        kmath::sampleProbabilities(args.buffer<const uint16_t>(0, vocab).data(), vocab, args.bytes<float>(3),
                                   args.bytes<uint32_t>(4), args.bytes<float>(5), args.bytes<uint64_t>(6));
}

MORVA_KERNEL(sample, .entry = {.scalar = sampleKernel},
             .bindings = {bufferBinding(0), bufferBinding(1), bytesBinding<uint32_t>(2),
                          bytesBinding<float>(3), bytesBinding<uint32_t>(4), bytesBinding<float>(5),
                          bytesBinding<uint64_t>(6), bytesBinding<uint32_t>(7)});

// Top-64 stage 1: group g keeps the 64 largest probabilities of entries 1024g..1024g+1023.
// Buffers 0 probs, 1 values (f32 x 64 per group), 2 indices; bytes 3 vocab.
static void sampleTopk64Stage1(const DispatchArgs& args, GroupRange groups) {
    const uint32_t vocab = args.bytes<uint32_t>(3);
    const uint64_t total = args.threadgroupCount();
    auto probs = args.buffer<const uint16_t>(0, vocab);
    auto values = args.buffer<float>(1, total * 64);
    auto indices = args.buffer<uint32_t>(2, total * 64);
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        const uint64_t lo = std::min<uint64_t>(g * 1024, vocab), hi = std::min<uint64_t>(lo + 1024, vocab);
        kmath::top64Half(probs.data() + lo, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo),
                         values.data() + g * 64, indices.data() + g * 64);
    }
}

// Stage 2: group g keeps the 64 best of candidates 1024g..1024g+1023. Buffers 0/1 stage-1 values
// and indices, 2/3 stage-2 values and indices; bytes 4 stage-1 count.
static void sampleTopk64Reduce(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(4);
    const uint64_t total = args.threadgroupCount();
    auto inValues = args.buffer<const float>(0, count);
    auto inIndices = args.buffer<const uint32_t>(1, count);
    auto outValues = args.buffer<float>(2, total * 64);
    auto outIndices = args.buffer<uint32_t>(3, total * 64);
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        const uint64_t lo = std::min<uint64_t>(g * 1024, count), hi = std::min<uint64_t>(lo + 1024, count);
        kmath::top64(inValues.data() + lo, inIndices.data() + lo, static_cast<uint32_t>(hi - lo),
                     outValues.data() + g * 64, outIndices.data() + g * 64);
    }
}

// Final stage (one thread group): the 64 best of all candidates, temperature, top-p and the seeded
// draw. Buffers 0/1 stage-2 values and indices, 2 token (u32); bytes 3 count, 4 temperature,
// 5 top-p, 6 seed (u64).
static void sampleTopk64Final(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t count = args.bytes<uint32_t>(3);
    float values[64];
    uint32_t indices[64];
    kmath::top64(args.buffer<const float>(0, count).data(), args.buffer<const uint32_t>(1, count).data(),
                 count, values, indices);
    std::vector<kmath::Candidate> sorted;
    for (uint32_t k = 0; k < 64; ++k)
        if (indices[k] != kmath::kNoCandidate && values[k] > 0.0f)
            sorted.push_back({values[k], indices[k]});
    args.buffer<uint32_t>(2, 1)[0] =
        sorted.empty() ? (indices[0] == kmath::kNoCandidate ? 0 : indices[0])
                       : kmath::drawFromSorted(sorted, args.bytes<float>(4), args.bytes<float>(5),
                                               args.bytes<uint64_t>(6));
}

MORVA_KERNEL(sample_topk64_stage1, .entry = {.scalar = sampleTopk64Stage1},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bytesBinding<uint32_t>(3)});
MORVA_KERNEL(sample_topk64_reduce, .entry = {.scalar = sampleTopk64Reduce},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bytesBinding<uint32_t>(4)});
MORVA_KERNEL(sample_topk64_final, .entry = {.scalar = sampleTopk64Final},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bytesBinding<uint32_t>(3),
                          bytesBinding<float>(4), bytesBinding<float>(5), bytesBinding<uint64_t>(6)});

} // namespace morva::kernels
