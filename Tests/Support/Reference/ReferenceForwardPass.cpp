/*
 * Runs a model one token per step call, in plain loops, rounding intermediates to FP16 at fixed
 * points. Resident tensors are read in place from the model's buffers; each routed expert is read
 * from its packed layer file on every use. Each layer keeps a key and value history indexed by
 * position, and position_ advances once per step, so tokens must be fed in order from position 0.
 * Each layer's LayerResult records the router's own top-k choice, the margin to the next expert
 * and, on request, the hidden state. A Replay callback can override which experts run.
 */
#include "Support/Reference/ReferenceForwardPass.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayout.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/UniqueFd.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva::reference {
namespace {

// The epsilon used by every RMS norm here.
constexpr float eps = 1e-6f;

// Round-trips through half precision, giving the value an FP16 store would keep: 0.1f becomes
// 0.0999755859375.
float fp16(float x) {
    return halfToFloat(floatToHalf(x));
}
std::vector<float> fp16(std::vector<float> v) {
    for (float& x : v)
        x = fp16(x);
    return v;
}
std::vector<float> norm(const std::vector<float>& x, const std::vector<float>& w) {
    return rmsNorm(x, w, eps);
}
// For example, (3, "router.scale") gives "language_model.model.layers.3.router.scale".
std::string layerName(int64_t layer, const char* suffix) {
    return "language_model.model.layers." + std::to_string(layer) + "." + suffix;
}

} // namespace

// One key history and one value history per layer; entry p of each is position p.
ReferenceForwardPass::ReferenceForwardPass(const Model& model)
    : model_(model), cfg_(model.config()), keys_(static_cast<size_t>(cfg_.numLayers)),
      values_(static_cast<size_t>(cfg_.numLayers)) {}

// No copy is made: the Matrix points into the model buffer. The size check covers only the codes;
// for example, 8 rows × 64 cols at 4 bits must be 256 bytes.
ReferenceForwardPass::Matrix ReferenceForwardPass::resident(const std::string& name, unsigned bits,
                                                            uint64_t rows, uint64_t cols) const {
    const TensorView v = model_.resident(name);
    const auto* base = static_cast<const uint8_t*>(v.buffer->contents());
    Matrix m;
    m.bits = bits;
    m.codes = base + v.offset;
    m.scales = reinterpret_cast<const uint16_t*>(base + v.scaleOffset);
    m.biases = reinterpret_cast<const uint16_t*>(base + v.biasOffset);
    m.rows = rows;
    m.cols = cols;
    if (v.length != rows * cols * bits / 8)
        throw std::runtime_error("reference: unexpected size of " + name);
    return m;
}

// Two bytes per element. memcpy avoids an unaligned 16-bit read from the buffer.
std::vector<float> ReferenceForwardPass::residentBF16(const std::string& name) const {
    const TensorView v = model_.resident(name);
    const auto* base = static_cast<const uint8_t*>(v.buffer->contents()) + v.offset;
    std::vector<float> out(v.length / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        uint16_t bits;
        std::memcpy(&bits, base + 2 * i, 2);
        out[i] = Quantization::bf16ToFloat(bits);
    }
    return out;
}

// There is one scale and one bias for each groupSize consecutive weights. The double result is
// narrowed to float.
std::vector<float> ReferenceForwardPass::gemv(const Matrix& m, const std::vector<float>& x) const {
    const uint64_t codeBytes = m.rows * m.cols * m.bits / 8,
                   groups = m.rows * m.cols / Quantization::groupSize;
    const std::vector<double> y =
        affineGemv(m.bits, {m.codes, codeBytes}, {m.scales, groups}, {m.biases, groups}, x, m.rows, m.cols);
    return {y.begin(), y.end()};
}

// One routed expert read from its layer file: down(gelu(gate x) x up x), the product stored as FP16.
std::vector<float> ReferenceForwardPass::routedExpert(int64_t layer, int64_t expert,
                                                      const std::vector<float>& x) const {
    // Each call opens the layer file and reads this expert's blob. Each part's codes, scales and
    // biases are located by name ("gate", "gate_scales", "gate_biases", and so on) at offsets
    // inside the blob.
    const PackedExpertsLayout& layout = model_.packedExpertsLayout();
    const LayerLayout& l = layout.layers.at(static_cast<size_t>(layer));
    const ExpertEntry& e = l.experts.at(static_cast<size_t>(expert));
    const std::string path = model_.directoryURL() + "/packed_experts/" + l.file;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::runtime_error("reference: cannot open " + path);
    std::vector<uint8_t> blob(e.size);
    if (!preadAll(fd.get(), blob.data(), blob.size(), e.offset).complete())
        throw std::runtime_error("reference: short read of " + path);
    const uint64_t hidden = static_cast<uint64_t>(cfg_.hiddenSize),
                   inter = static_cast<uint64_t>(cfg_.moeIntermediateSize);
    auto part = [&](const char* name, uint64_t rows, uint64_t cols) {
        Matrix m;
        m.codes = blob.data() + e.subTensors.at(name).offset;
        m.scales = reinterpret_cast<const uint16_t*>(blob.data() +
                                                     e.subTensors.at(std::string(name) + "_scales").offset);
        m.biases = reinterpret_cast<const uint16_t*>(blob.data() +
                                                     e.subTensors.at(std::string(name) + "_biases").offset);
        m.rows = rows;
        m.cols = cols;
        return m;
    };
    const std::vector<float> gate = gemv(part("gate", inter, hidden), x),
                             up = gemv(part("up", inter, hidden), x);
    std::vector<float> act(inter);
    // The activated product is rounded to FP16 before the down projection.
    for (uint64_t r = 0; r < inter; ++r)
        act[r] = fp16(geluTanh(gate[r]) * up[r]);
    return gemv(part("down", hidden, inter), act);
}

// Reads position_ at the start and increments it only after every layer has run. `layers` may be
// null; when it is given, one entry per layer is appended.
std::vector<float> ReferenceForwardPass::step(int32_t token, const Replay& replay,
                                              std::vector<LayerResult>* layers) {
    const int64_t position = position_;
    const uint64_t h = static_cast<uint64_t>(cfg_.hiddenSize);

    // Embedding row times sqrt(hidden).
    const Matrix embed =
        resident("language_model.model.embed_tokens.weight", 4, static_cast<uint64_t>(cfg_.vocabSize), h);
    // A row of codes is h/2 bytes, since two 4-bit codes share a byte; the token's scales and
    // biases start at token × groupsPerRow.
    const uint64_t groupsPerRow = h / Quantization::groupSize;
    const std::vector<float> row =
        dequantizeAffine(4, {embed.codes + static_cast<uint64_t>(token) * h / 2, h / 2},
                         {embed.scales + static_cast<uint64_t>(token) * groupsPerRow, groupsPerRow},
                         {embed.biases + static_cast<uint64_t>(token) * groupsPerRow, groupsPerRow}, 1, h);
    const float embedScale = std::sqrt(static_cast<float>(h));
    std::vector<float> hidden(h);
    for (uint64_t i = 0; i < h; ++i)
        hidden[i] = fp16(row[i] * embedScale);

    for (int64_t layer = 0; layer < cfg_.numLayers; ++layer) {
        const bool full = cfg_.isFullAttentionLayer(layer);
        const uint64_t headDim = static_cast<uint64_t>(cfg_.layerHeadDim(layer));
        const uint64_t kvHeads = static_cast<uint64_t>(cfg_.layerKVHeads(layer));
        const uint64_t heads = static_cast<uint64_t>(cfg_.numHeads);
        const uint64_t qRows = heads * headDim, kvRows = kvHeads * headDim;

        // Attention half.
        const std::vector<float> normed =
            fp16(norm(hidden, residentBF16(layerName(layer, "input_layernorm.weight"))));
        std::vector<float> q =
            gemv(resident(layerName(layer, "self_attn.q_proj.weight"), 4, qRows, h), normed);
        std::vector<float> k =
            gemv(resident(layerName(layer, "self_attn.k_proj.weight"), 4, kvRows, h), normed);
        std::vector<float> v =
            full ? k : gemv(resident(layerName(layer, "self_attn.v_proj.weight"), 4, kvRows, h), normed);
        q = fp16(q), k = fp16(k), v = fp16(v);
        const std::vector<float> qNorm = residentBF16(layerName(layer, "self_attn.q_norm.weight"));
        const std::vector<float> kNorm = residentBF16(layerName(layer, "self_attn.k_norm.weight"));
        // Full layers rotate only a fraction of fullHeadDim: for instance 512 × 0.25 × 0.5 gives
        // 64 pairs. Sliding layers rotate all headDim/2 pairs.
        const uint64_t pairs = full ? static_cast<uint64_t>(static_cast<double>(cfg_.fullHeadDim) *
                                                            cfg_.partialRotaryFactor * 0.5)
                                    : headDim / 2;
        // Theta is first narrowed to float, so the float-rounded value is what widens to double.
        const double theta = static_cast<float>(full ? cfg_.fullRopeTheta : cfg_.ropeTheta);
        auto headPass = [&](std::vector<float>& rows, uint64_t count, const std::vector<float>* weight,
                            bool rotate) {
            for (uint64_t head = 0; head < count; ++head) {
                std::vector<float> one(rows.begin() + head * headDim, rows.begin() + (head + 1) * headDim);
                one = norm(one, weight ? *weight : std::vector<float>{});
                if (rotate)
                    ropeNeox(one, pairs, static_cast<uint64_t>(position), theta, headDim);
                for (uint64_t i = 0; i < headDim; ++i)
                    rows[head * headDim + i] = fp16(one[i]);
            }
        };
        headPass(q, heads, &qNorm, true);
        headPass(k, kvHeads, &kNorm, true);
        headPass(v, kvHeads, nullptr, false);
        // The histories grow by one entry per step; indexing keys_[layer][p] by position relies on
        // calling step in order.
        keys_[layer].push_back(k);
        values_[layer].push_back(v);

        const uint64_t length = static_cast<uint64_t>(position) + 1;
        const uint64_t window = static_cast<uint64_t>(cfg_.slidingWindow);
        // Sliding layers see the last `window` positions: length 10 with window 4 gives start 6,
        // so positions 6 to 9. Full layers see every position from 0.
        const uint64_t start = (!full && length >= window) ? length - window : 0;
        std::vector<float> attn(qRows);
        const uint64_t group = heads / kvHeads;
        for (uint64_t head = 0; head < heads; ++head) {
            const uint64_t kvHead = head / group;
            std::vector<double> scores;
            for (uint64_t p = start; p < length; ++p) {
                double s = 0;
                for (uint64_t i = 0; i < headDim; ++i)
                    s += double(q[head * headDim + i]) * keys_[layer][p][kvHead * headDim + i];
                scores.push_back(s);
            }
            const double top = *std::max_element(scores.begin(), scores.end());
            double sum = 0;
            for (double& s : scores)
                sum += (s = std::exp(s - top));
            for (uint64_t i = 0; i < headDim; ++i) {
                double acc = 0;
                for (uint64_t p = start; p < length; ++p)
                    acc += scores[p - start] * values_[layer][p][kvHead * headDim + i];
                // Divides by the sum of the exponentials only here, after the weighted
                // accumulation.
                attn[head * headDim + i] = fp16(static_cast<float>(acc / sum));
            }
        }
        const std::vector<float> oOut =
            fp16(gemv(resident(layerName(layer, "self_attn.o_proj.weight"), 4, h, qRows), attn));
        const std::vector<float> postAttn =
            norm(oOut, residentBF16(layerName(layer, "post_attention_layernorm.weight")));
        for (uint64_t i = 0; i < h; ++i)
            hidden[i] = fp16(hidden[i] + postAttn[i]);
        // Three normed copies of the same hidden state: a weighted one for the dense expert,
        // another weighted one for the routed experts, and an unweighted one for the router.
        const std::vector<float> denseX =
            fp16(norm(hidden, residentBF16(layerName(layer, "pre_feedforward_layernorm.weight"))));
        const std::vector<float> routedX =
            fp16(norm(hidden, residentBF16(layerName(layer, "pre_feedforward_layernorm_2.weight"))));
        const std::vector<float> routerInput = fp16(norm(hidden, {}));

        // Router: the per-channel scale folded with 1/sqrt(hidden) into BF16, an 8-bit GEMV, top-k.
        const std::vector<float> routerScale = residentBF16(layerName(layer, "router.scale"));
        // Each channel's scale × 1/sqrt(h) is rounded to BF16 before it multiplies the input.
        const float factor = 1.0f / std::sqrt(static_cast<float>(h));
        std::vector<float> scaledInput(h);
        for (uint64_t i = 0; i < h; ++i) {
            const float product = routerScale[i] * factor;
            scaledInput[i] = routerInput[i] * Quantization::bf16ToFloat(Quantization::bf16Bits(product));
        }
        const uint64_t experts = static_cast<uint64_t>(cfg_.numExperts),
                       topK = static_cast<uint64_t>(cfg_.topKExperts);
        const std::vector<float> logits =
            gemv(resident(layerName(layer, "router.proj.weight"), 8, experts, h), scaledInput);
        std::vector<int64_t> order(experts);
        std::iota(order.begin(), order.end(), 0);
        // stable_sort keeps equal logits in index order, so ties go to the lower expert id.
        std::stable_sort(order.begin(), order.end(),
                         [&](int64_t a, int64_t b) { return logits[a] > logits[b]; });
        LayerResult result;
        result.ownChoice.assign(order.begin(), order.begin() + static_cast<int64_t>(topK));
        // The margin between the last chosen expert and the first one left out: sorted logits 3.0,
        // 2.5, 2.4 with topK 2 give 0.1. It is INFINITY when every expert is chosen.
        result.tieGap = topK < experts ? logits[order[topK - 1]] - logits[order[topK]] : INFINITY;
        result.experts = result.ownChoice;
        // A replay can force the experts for a given (position, layer); ownChoice still holds the
        // router's own pick.
        if (replay)
            if (std::optional<std::vector<int64_t>> forced = replay(position, layer))
                result.experts = *forced;
        const std::vector<float> perExpert = residentBF16(layerName(layer, "router.per_expert_scale"));
        // The softmax runs over the chosen experts only, with their largest logit subtracted
        // first.
        double top = -INFINITY;
        for (int64_t e : result.experts)
            top = std::max<double>(top, logits[e]);
        double denominator = 0;
        for (int64_t e : result.experts)
            denominator += std::exp(double(logits[e]) - top);

        // Routed experts, weighted; then the shared expert.
        std::vector<double> routed(h, 0.0);
        for (int64_t e : result.experts) {
            // An expert's weight is its softmax share times its per-expert scale, rounded to FP16.
            const float weight =
                fp16(static_cast<float>(std::exp(double(logits[e]) - top) / denominator) * perExpert[e]);
            const std::vector<float> out = routedExpert(layer, e, routedX);
            for (uint64_t i = 0; i < h; ++i)
                routed[i] += double(weight) * out[i];
        }
        std::vector<float> h2(h);
        // The routed sum is accumulated in double across experts and rounded once at the end.
        for (uint64_t i = 0; i < h; ++i)
            h2[i] = fp16(static_cast<float>(routed[i]));

        const uint64_t inter = static_cast<uint64_t>(cfg_.intermediateSize);
        const unsigned sharedBits = static_cast<unsigned>(model_.sharedExpertWeightBits());
        std::vector<float> gate =
            gemv(resident(layerName(layer, "mlp.gate_proj.weight"), sharedBits, inter, h), denseX);
        std::vector<float> up =
            gemv(resident(layerName(layer, "mlp.up_proj.weight"), sharedBits, inter, h), denseX);
        if (sharedBits == 4) // the 4-bit expert stores its gate and up rows; the 8-bit one fuses them
            gate = fp16(gate), up = fp16(up);
        std::vector<float> act(inter);
        for (uint64_t r = 0; r < inter; ++r)
            act[r] = fp16(geluTanh(gate[r]) * up[r]);
        const std::vector<float> shared =
            fp16(gemv(resident(layerName(layer, "mlp.down_proj.weight"), sharedBits, h, inter), act));
        const std::vector<float> h1 =
            fp16(norm(shared, residentBF16(layerName(layer, "post_feedforward_layernorm_1.weight"))));

        // Layer tail.
        const std::vector<float> inner =
            norm(h2, residentBF16(layerName(layer, "post_feedforward_layernorm_2.weight")));
        std::vector<float> sum(h);
        for (uint64_t i = 0; i < h; ++i)
            sum[i] = h1[i] + inner[i];
        const std::vector<float> outer =
            norm(sum, residentBF16(layerName(layer, "post_feedforward_layernorm.weight")));
        // Only the first element of layer_scalar is used; it scales the residual sum.
        const float scalar = residentBF16(layerName(layer, "layer_scalar"))[0];
        for (uint64_t i = 0; i < h; ++i)
            hidden[i] = fp16((hidden[i] + outer[i]) * scalar);
        if (layers) {
            // A snapshot of this layer's output, taken after the residual has been updated.
            result.hidden = hidden;
            layers->push_back(std::move(result));
        }
    }

    const std::vector<float> finalNormed =
        fp16(norm(hidden, residentBF16("language_model.model.norm.weight")));
    ++position_;
    // The embedding matrix also serves as the output projection, giving one logit per vocabulary
    // entry.
    return fp16(gemv(embed, finalNormed));
}

// Returns ||a − b|| / ||b|| over the common length: a = {1, 0} and b = {0, 1} give sqrt(2).
double relativeL2(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0, base = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        diff += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        base += double(b[i]) * b[i];
    }
    return std::sqrt(diff) / std::sqrt(base);
}

} // namespace morva::reference
