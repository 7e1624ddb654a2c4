// Chunked prefill speed of the whole forward pass on a full-size model, where its time goes, and
// the peer's prefill speed on a model of the same shape in the same run.
//
//   bench_Prefill <model dir> [--threads 8] [--prompts 128,512,2048] [--chunk 128] [--rounds 3]
//                 [--cycles 2] [--tensor-op-family on|off] [--io-threads N]
//                 [--peer-dir /tmp/peer --peer-model peer.gguf]
//
// The model is one written by write_synthetic_model (trusted receipt). A runner like the server's
// (16 expert slots, lfu, logits head) prefills pseudo-random prompts of each length from position 0
// in chunks of --chunk tokens, after an untimed warm-up prompt; each round times every prompt
// length once. Printed per prompt: tokens/s and the shares of the runner's prefill counters
// (attention: attention halves and routers; routing: router read-back and grouping; shared: shared
// experts; reads: waiting for routed experts' reads; tiles: encoding and running routed tiles;
// tail: reduce and layer tails; head), with the expert bytes read per chunk and their rate over
// the read time, the device's busy time and how much of the read time hid under device work
// ((device + reads - wall) / reads); after each cycle the copy's limit in the same run (a plain
// pread of every expert of every layer, eight at a time) and the peak resident memory, the peer's
// at the end. The peer (llama.cpp through its node bench, each prompt evaluated as one batch) runs
// after each cycle of ours: the two 14 GB models do not both fit in the page cache, so each cycle
// first reads its model's files
// again. The device claims the tensor-operation family, as the server's does; --tensor-op-family off
// denies it (as a test may), so the chunk's projections take the blocked product (the query
// projection one matrix-vector product per row) and full attention the tiled kernel. Best and
// median over all cycles are printed side by side with the ratio of the medians. --io-threads
// sizes the expert-read pool instead of the process's plan (EngineThreads).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ModelBench.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "Platform/EngineThreads.hpp"
#include "Platform/MonotonicClock.hpp"

namespace morva::bench {
namespace {

struct Options {
    std::string model;
    unsigned threads = 8;
    std::vector<int64_t> prompts{128, 512, 2048};
    int64_t chunk = 128;
    int rounds = 3;
    int cycles = 2;
    bool tensorOpFamily = true; // the device claims the tensor-operation family
    std::string peerDir, peerModel;
};

std::vector<int32_t> promptTokens(int64_t count, uint64_t seed, int64_t vocab) {
    std::vector<int32_t> tokens(static_cast<size_t>(count));
    for (int32_t& t : tokens) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        t = static_cast<int32_t>(1000 + (seed >> 33) % static_cast<uint64_t>(vocab - 1000));
    }
    return tokens;
}

struct Prefiller {
    Prefiller(const Model& model, unsigned threads, int64_t maxContext, bool tensorOpFamily)
        : context(device(threads, tensorOpFamily), ResourceBundle::module()),
          runner(model, context, maxContext,
                 RuntimeConfiguration(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 128,
                                      RuntimePrefillAttentionPath::fullTensorOps2DPreferred, true)),
          logits(context.device()->newBuffer(2 * static_cast<uint64_t>(model.config().vocabSize))) {}

    static std::shared_ptr<ComputeDevice> device(unsigned threads, bool tensorOpFamily) {
        std::shared_ptr<ComputeDevice> device = ComputeDevice::create({.threads = threads});
        device->claimTensorOpFamilyForTesting(tensorOpFamily);
        return device;
    }

    // Seconds for one prompt from position 0.
    double prefill(const std::vector<int32_t>& tokens, int64_t chunk) {
        runner.reset();
        const uint64_t start = monotonicRawNanos();
        runner.prefillChunked(tokens, 0, PrefillOutputMode::logits, PrefillRuntimeConfig::production(chunk),
                              logits, {});
        return double(monotonicRawNanos() - start) * 1e-9;
    }

    MetalContext context;
    RealForwardRunner runner;
    ComputeBufferRef logits;
};

uint64_t deviceNanos(const CommandQueue& queue) {
    uint64_t total = 0;
    for (const auto& [label, nanos] : queue.executionNanosByLabel())
        total += nanos;
    return total;
}

// The share of the read time that device work ran under: (device + reads - wall) / reads.
double hiddenShare(double wallNanos, double readNanos, double deviceNanos) {
    return readNanos > 0 ? std::clamp((deviceNanos + readNanos - wallNanos) / readNanos, 0.0, 1.0) : 0;
}

void printShares(int64_t prompt, double seconds, const RealForwardRunner::PrefillTimings& a,
                 const RealForwardRunner::PrefillTimings& b, uint64_t readBytes, int64_t chunk,
                 uint64_t deviceBusy) {
    const double total = seconds * 1e9;
    auto pct = [&](uint64_t before, uint64_t after) { return 100.0 * double(after - before) / total; };
    const double chunks = double((prompt + chunk - 1) / chunk);
    const double reads = double(b.routedReads - a.routedReads);
    std::printf(
        "ours  prompt %5lld: %7.2f tok/s  %7.3f s  (attention %4.1f%%  routing %4.1f%%  shared %4.1f%%  "
        "reads %4.1f%%  tiles %4.1f%%  tail %4.1f%%  head %4.1f%%)  read %.2f GB/chunk at %.1f GB/s, "
        "device busy %4.1f%%, io hidden %.0f%%\n",
        static_cast<long long>(prompt), double(prompt) / seconds, seconds, pct(a.attention, b.attention),
        pct(a.routing, b.routing), pct(a.shared, b.shared), pct(a.routedReads, b.routedReads),
        pct(a.routedDevice, b.routedDevice), pct(a.tail, b.tail), pct(a.head, b.head),
        double(readBytes) / chunks / 1e9, reads > 0 ? double(readBytes) / reads : 0.0,
        100.0 * double(deviceBusy) / total, 100 * hiddenShare(total, reads, double(deviceBusy)));
}

// The copy's limit in the same run: every expert of every layer (what a chunk of 128 tokens reads,
// nearly) with plain preads from the page cache, eight at a time as the tiles read them.
void printPlainReads(const Model& model) {
    const ArchConfig& cfg = model.config();
    std::vector<std::vector<ReadGroup>> blocks(1);
    for (int64_t layer = 0; layer < cfg.numLayers; ++layer)
        for (int64_t first = 0; first < cfg.numExperts; first += 8) {
            ReadGroup group{static_cast<size_t>(layer), {}};
            for (int64_t e = first; e < std::min(cfg.numExperts, first + 8); ++e)
                group.experts.push_back(e);
            blocks[0].push_back(std::move(group));
        }
    const double seconds = plainReadSeconds(model, blocks, false);
    std::printf(
        "plain pread of every expert of every layer, 8 at a time (page cache, %u I/O threads): %.3f s "
        "for %.2f GB, %.1f GB/s\n",
        IoPool::shared().threadCount(), seconds, readGroupBytes(model, blocks) / 1e9,
        readGroupBytes(model, blocks) / seconds / 1e9);
}

void runOurs(const Options& options, const Model& model, std::map<int64_t, std::vector<double>>& rates) {
    std::vector<std::string> files = layerFiles(model);
    files.push_back(model.directoryURL() + "/model_weights.bin");
    warm(files);
    const int64_t longest = *std::max_element(options.prompts.begin(), options.prompts.end());
    Prefiller prefiller(model, options.threads, std::max<int64_t>(longest, 256), options.tensorOpFamily);
    prefiller.prefill(promptTokens(options.chunk, 7, model.config().vocabSize), options.chunk);
    for (int round = 0; round < options.rounds; ++round) {
        for (int64_t prompt : options.prompts) {
            const std::vector<int32_t> tokens =
                promptTokens(prompt, 12345 + static_cast<uint64_t>(round), model.config().vocabSize);
            const RealForwardRunner::PrefillTimings before = prefiller.runner.prefillTimings();
            const uint64_t readBefore = bytesRead();
            const uint64_t deviceBefore = deviceNanos(*prefiller.context.queue());
            const double seconds = prefiller.prefill(tokens, options.chunk);
            printShares(prompt, seconds, before, prefiller.runner.prefillTimings(), bytesRead() - readBefore,
                        options.chunk, deviceNanos(*prefiller.context.queue()) - deviceBefore);
            rates[prompt].push_back(double(prompt) / seconds);
        }
    }
}

// The peer's prefill figures of one run: every sample per prompt length.
void runPeer(const Options& options, std::map<int64_t, std::vector<double>>& rates) {
    std::string prompts;
    for (int64_t p : options.prompts)
        prompts += (prompts.empty() ? "" : ",") + std::to_string(p);
    const std::string out =
        runPeerBench(options.peerDir, options.peerModel, options.threads,
                     "--prompt " + prompts + " --gen 0 --reps " + std::to_string(options.rounds));
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{", 0) != 0) {
            std::printf("peer  %s\n", line.c_str());
            continue;
        }
        const nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
        if (run.is_discarded() || !run.contains("results"))
            continue;
        for (const nlohmann::json& result : run["results"])
            if (result.value("kind", "") == "prefill")
                for (double sample : result["samples_tps"])
                    rates[result["tokens"].get<int64_t>()].push_back(sample);
    }
}

} // namespace
} // namespace morva::bench

int main(int argc, char** argv) {
    using namespace morva;
    using namespace morva::bench;
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <model dir> [--threads N] [--prompts 128,512,2048] [--chunk 32|64|128] "
                     "[--rounds N] [--cycles N] [--tensor-op-family on|off] [--io-threads N] [--peer-dir DIR "
                     "--peer-model FILE]\n",
                     argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures appear as they are measured, also in a log
    Options options;
    options.model = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--threads")
            options.threads = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--prompts")
            options.prompts = commaList<int64_t>(value);
        else if (flag == "--chunk")
            options.chunk = std::stoll(value);
        else if (flag == "--rounds")
            options.rounds = std::stoi(value);
        else if (flag == "--cycles")
            options.cycles = std::stoi(value);
        else if (flag == "--tensor-op-family")
            options.tensorOpFamily = value == "on";
        else if (flag == "--io-threads") // the process's plan with another I/O pool size
            EngineThreads::configure(
                {EngineThreads::forProcess().compute, static_cast<unsigned>(std::stoul(value))});
        else if (flag == "--peer-dir")
            options.peerDir = value;
        else if (flag == "--peer-model")
            options.peerModel = value;
    }
    std::map<int64_t, std::vector<double>> ours, peer;
    for (int cycle = 0; cycle < options.cycles; ++cycle) {
        std::printf("-- cycle %d\n", cycle + 1);
        { // Nothing of ours stays mapped while the peer runs: the two models do not fit in memory together.
            const uint64_t start = monotonicRawNanos();
            const Model model =
                Model::load(options.model, ComputeDevice::create({.threads = 1}),
                            ArchConfig::gemma4_26B_A4B(), ExpertStreamingMode::pread(16),
                            ExpertCachePolicy::lfu, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
            std::printf("loaded %s in %.2f s; %u threads, chunk %lld, tensor-operation family %s\n",
                        options.model.c_str(), double(monotonicRawNanos() - start) * 1e-9, options.threads,
                        static_cast<long long>(options.chunk),
                        options.tensorOpFamily ? "claimed" : "not claimed");
            resetPeakResident();
            runOurs(options, model, ours);
            printPlainReads(model);
            std::printf("ours  peak resident memory %.0f MiB\n", peakResidentMiB());
        }
        if (!options.peerDir.empty())
            runPeer(options, peer);
    }
    std::printf("\nprefill tok/s, %u threads, chunk %lld: best / median over all rounds\n", options.threads,
                static_cast<long long>(options.chunk));
    for (int64_t prompt : options.prompts) {
        const std::vector<double>& o = ours[prompt];
        std::printf("prompt %5lld  ours %7.2f / %7.2f", static_cast<long long>(prompt),
                    *std::max_element(o.begin(), o.end()), median(o));
        if (const std::vector<double>& p = peer[prompt]; !p.empty())
            std::printf("   peer %7.2f / %7.2f   ours/peer (medians) %.2fx",
                        *std::max_element(p.begin(), p.end()), median(p), median(o) / median(p));
        std::printf("\n");
    }
    if (!options.peerDir.empty())
        std::printf("peer  peak resident memory %.0f MiB\n", childrenPeakResidentMiB());
    return 0;
}
