// Decode speed of the whole forward pass on a full-size model, against the same run's read
// bandwidth and, optionally, the peer's decode speed on a model of the same shape.
//
//   bench_Decode <model dir> [--threads 8,4,1] [--tokens 32] [--rounds 3] [--cold-tokens 8]
//                [--inputs random|greedy] [--all-hit on|off] [--probe on|off] [--io-threads N]
//                [--peer-dir /tmp/peer --peer-model peer.gguf]
//
// The model is one written by write_synthetic_model (trusted receipt). For each thread count a
// runner like the server's (16 slots, lfu, logits head) decodes --tokens tokens per round
// after a warm-up, files in the page cache; the inputs are pseudo-random ids (a random model's
// greedy output repeats one token, so its experts would always be cached) or, with --inputs
// greedy, each step's argmax. Each round of the step as it runs ("ours": a missed expert's work
// starts as soon as its read lands) is followed by one in the serial order ("serial": every miss
// waits for the layer's last read), whose logits are the same. Printed per round: tokens/s and
// ms per token, split by the runner's counters (io: waiting for expert reads; cb1: building and
// checking attention command buffers; cb2: building tail command buffers; head: logits head;
// wait: the rest, which is the device working while the step waits for the attention half), the
// device's busy time, how much of the io hid under device work ((device + io - step) / io), the
// expert hit rate, bytes read per token and their rate over the io time, and the model bytes one
// token touches over the time (GB/s) next to the read probe. Then where the device's time went
// (by command buffer), the copy's limit in the same run (a plain pread of the same missed blocks
// from the page cache, on the same I/O pool, layer by layer) and the peak resident memory.
// --cold-tokens: the layer files are evicted from the page cache before every token, and a plain
// pread of the same missed blocks (the same reads per layer, one layer after another, from
// evicted files) is timed in the same run. --all-hit on: afterwards the model is loaded again with
// a slot for every expert, each read into its slot through the decode's cached plans before
// anything is timed, so nothing is read: the device's time alone. A round of it that read anything
// (bytes, or major page faults) is printed as invalid instead of a figure and left out.
// --probe off leaves out the read probe (4 GiB; a memory-limited run has no room for it).
// --io-threads sizes the expert-read pool instead of the process's plan (EngineThreads).
// The peer (llama.cpp through its node bench) runs after our figures, so the two models never
// share the page cache; its median step rate and peak resident memory are printed, then our median
// rates (streamed and all-hit) beside it with their ratio to it.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BandwidthProbe.hpp"
#include "ModelBench.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "Platform/EngineThreads.hpp"
#include "Platform/IoPool.hpp"
#include "Platform/MonotonicClock.hpp"
#include "Platform/UniqueFd.hpp"

namespace morva::bench {
namespace {

struct Options {
    std::string model;
    std::vector<unsigned> threads{8, 4, 1};
    int tokens = 32;
    int rounds = 3;
    int coldTokens = 0;
    bool greedy = false; // the next input is the argmax; otherwise pseudo-random ids
    bool allHit = false; // also decode with a slot for every expert (nothing read after the warm-up)
    bool probe = true;   // measure the read bandwidth probe (4 GiB) first and last
    std::string peerDir, peerModel;
};

// Bytes one decode token touches: every dense tensor once (the tied embedding whole, as the head),
// and top-k routed experts per layer.
uint64_t modelBytesPerToken(const Model& model) {
    uint64_t bytes = 0;
    for (const auto& [name, entry] : model.residentIndex().entries)
        bytes += entry.sizeBytes + entry.scaleSize + entry.biasSize;
    const ArchConfig& a = model.config();
    return bytes +
           static_cast<uint64_t>(a.numLayers * a.topKExperts) * model.packedExpertsLayout().expertStride;
}

struct Counters {
    uint64_t io, cb1, cb2, head, read, faults, wall;
    std::map<std::string, uint64_t> device; // command buffers' run time by label
    static Counters of(const RealForwardRunner& r, const CommandQueue& queue) {
        return {r.totalIoNanos(), r.totalCb1Nanos(), r.totalCb2Nanos(),   r.totalHeadNanos(),
                bytesRead(),      majorFaults(),     monotonicRawNanos(), queue.executionNanosByLabel()};
    }
    uint64_t deviceNanos() const {
        uint64_t total = 0;
        for (const auto& [label, nanos] : device)
            total += nanos;
        return total;
    }
};

// One round's figures per token, in milliseconds, and its rate.
struct Round {
    double wall, io, device, readBytes;
    double tokensPerSecond() const { return 1e3 / wall; }
    // The share of the read time that device work ran under: device work and reads together, less
    // the step's time, over the read time (0 when they ran one after the other, 1 when the reads
    // cost no time of their own).
    double hidden() const { return io > 0 ? std::clamp((device + io - wall) / io, 0.0, 1.0) : 0; }
};

struct Decoder {
    Decoder(const Model& model, unsigned threads)
        : context(ComputeDevice::create({.threads = threads}), ResourceBundle::module()),
          runner(model, context, 4096,
                 RuntimeConfiguration(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 128,
                                      RuntimePrefillAttentionPath::fullTensorOps2DPreferred, true)),
          logits(context.device()->newBuffer(2 * static_cast<uint64_t>(model.config().vocabSize))),
          vocab(model.config().vocabSize) {}

    // One token. A random model's greedy choice soon repeats one token, and so one set of experts,
    // which a real model's text does not: by default the next input is a pseudo-random id.
    void step() {
        runner.produce(next, runner.continuationPosition(), logits);
        if (!greedy) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            next = static_cast<int32_t>((seed >> 33) % static_cast<uint64_t>(vocab));
            return;
        }
        const auto* h = static_cast<const uint16_t*>(logits->contents());
        int32_t best = 0;
        float bestValue = halfToFloat(h[0]);
        for (int32_t i = 1; i < vocab; ++i)
            if (const float v = halfToFloat(h[i]); v > bestValue)
                best = i, bestValue = v;
        next = best;
    }

    MetalContext context;
    RealForwardRunner runner;
    ComputeBufferRef logits;
    int64_t vocab;
    int32_t next = 2;
    bool greedy = false;
    uint64_t seed = 1;
};

Round printRound(const char* what, unsigned threads, int tokens, const Counters& a, const Counters& b,
                 const Model& model, const BandwidthProbe& probe) {
    const double n = tokens, ms = 1e-6;
    const double wall = double(b.wall - a.wall) * ms / n;
    const double device = double(b.deviceNanos() - a.deviceNanos()) * ms / n;
    const double io = double(b.io - a.io) * ms / n, cb1 = double(b.cb1 - a.cb1) * ms / n;
    const double cb2 = double(b.cb2 - a.cb2) * ms / n, head = double(b.head - a.head) * ms / n;
    const double readPerToken = double(b.read - a.read) / n;
    const ArchConfig& cfg = model.config();
    const double stride = double(model.packedExpertsLayout().expertStride);
    const double hitRate = 1.0 - readPerToken / stride / double(cfg.numLayers * cfg.topKExperts);
    const double gbps = double(modelBytesPerToken(model)) / (wall * 1e-3) / 1e9;
    const Round round{wall, io, device, readPerToken};
    std::printf(
        "%-6s threads %u: %6.2f tok/s  %7.2f ms/token (io %.2f cb1 %.2f cb2 %.2f head %.2f wait %.2f; "
        "device busy %.2f, io hidden %.0f%%)  hit %.1f%%  read %.1f MB/token at %.1f GB/s  %.1f GB/s of "
        "model vs probe %.1f GB/s (%.0f%%)\n",
        what, threads, 1e3 / wall, wall, io, cb1, cb2, head, wall - io - cb1 - cb2 - head, device,
        100 * round.hidden(), 100 * hitRate, readPerToken / 1e6, io > 0 ? readPerToken / (io * 1e6) : 0.0,
        gbps, probe.allThreadsGBps, probe.allThreadsGBps > 0 ? 100 * gbps / probe.allThreadsGBps : 0.0);
    return round;
}

// Where the device's time went per token, by command buffer label.
void printDeviceTime(const char* what, int tokens, const Counters& a, const Counters& b) {
    std::printf("%-6s device time per token:", what);
    for (const auto& [label, nanos] : b.device) {
        const auto before = a.device.find(label);
        const uint64_t spent = nanos - (before == a.device.end() ? 0 : before->second);
        if (spent > 0)
            std::printf("  %s %.2f ms", label.c_str(), double(spent) * 1e-6 / tokens);
    }
    std::printf("\n");
}

// Records the blocks each layer of `tokens` steps misses (the observer makes each layer wait for
// its tail, so these steps are not the timed ones). With `evictEach` the layer files leave the
// page cache before every step; `stepNanos` adds up the steps' time, the evictions left out.
std::vector<std::vector<ReadGroup>> missedBlocks(Decoder& decoder, const std::vector<std::string>& files,
                                                 int tokens, bool evictEach = false,
                                                 uint64_t* stepNanos = nullptr) {
    std::vector<std::vector<ReadGroup>> missed;
    decoder.runner.setLayerObserver([&](const RealForwardRunner::LayerTrace& t) {
        if (t.layer == 0)
            missed.emplace_back();
        ReadGroup group{static_cast<size_t>(t.layer), {}};
        for (int64_t k : t.misses)
            group.experts.push_back(t.experts[static_cast<size_t>(k)]);
        missed.back().push_back(std::move(group));
    });
    for (int i = 0; i < tokens; ++i) {
        if (evictEach)
            evict(files);
        const uint64_t start = monotonicRawNanos();
        decoder.step();
        if (stepNanos)
            *stepNanos += monotonicRawNanos() - start;
    }
    decoder.runner.setLayerObserver({});
    return missed;
}

// Median tokens/s per thread count, by the side that measured it.
using Medians = std::map<unsigned, double>;

Medians runOurs(const Options& options, const Model& model, const BandwidthProbe& probe) {
    Medians medians;
    const std::vector<std::string> files = layerFiles(model);
    for (unsigned threads : options.threads) {
        Decoder decoder(model, threads);
        decoder.greedy = options.greedy;
        const CommandQueue& queue = *decoder.context.queue();
        warm(files);
        for (int i = 0; i < 8; ++i)
            decoder.step();
        // Rounds of the step as it runs (each missed expert's work starts when its read lands),
        // interleaved with rounds of the serial order (every miss waits for the last read).
        std::vector<double> rates, serialRates;
        std::vector<Round> rounds, serialRounds;
        for (int round = 0; round < options.rounds; ++round) {
            for (const bool streamed : {true, false}) {
                decoder.runner.setMissesStartOnLanding(streamed);
                const Counters a = Counters::of(decoder.runner, queue);
                for (int i = 0; i < options.tokens; ++i)
                    decoder.step();
                const Counters b = Counters::of(decoder.runner, queue);
                const Round r =
                    printRound(streamed ? "ours" : "serial", threads, options.tokens, a, b, model, probe);
                (streamed ? rounds : serialRounds).push_back(r);
                (streamed ? rates : serialRates).push_back(r.tokensPerSecond());
                if (round == 0 && streamed)
                    printDeviceTime("ours", options.tokens, a, b);
            }
        }
        decoder.runner.setMissesStartOnLanding(true);
        auto medianOf = [](const std::vector<Round>& all, double Round::*field) {
            std::vector<double> values;
            for (const Round& r : all)
                values.push_back(r.*field);
            return median(values);
        };
        std::vector<double> hidden;
        for (const Round& r : rounds)
            hidden.push_back(r.hidden());
        std::printf(
            "ours   threads %u: best %.2f median %.2f tok/s; serial order best %.2f median %.2f tok/s\n",
            threads, *std::max_element(rates.begin(), rates.end()), median(rates),
            *std::max_element(serialRates.begin(), serialRates.end()), median(serialRates));
        medians[threads] = median(rates);
        std::printf(
            "ours   threads %u: io hidden under device work %.0f%% (median; serial order %.0f%%), "
            "reads %.2f ms/token at %.1f GB/s\n",
            threads, 100 * median(hidden),
            100 *
                [&] {
                    std::vector<double> h;
                    for (const Round& r : serialRounds)
                        h.push_back(r.hidden());
                    return median(h);
                }(),
            medianOf(rounds, &Round::io),
            medianOf(rounds, &Round::readBytes) / (medianOf(rounds, &Round::io) * 1e6));

        // The copy's limit: a plain pread of the same blocks from the page cache, on the same pool.
        const auto blocks = missedBlocks(decoder, files, options.tokens);
        const double plain = plainReadSeconds(model, blocks, false);
        std::printf(
            "plain  threads %u: pread of the same missed blocks (page cache, %u I/O threads, layer by "
            "layer): %.2f ms/token at %.1f GB/s\n",
            threads, IoPool::shared().threadCount(), plain * 1e3 / double(blocks.size()),
            readGroupBytes(model, blocks) / plain / 1e9);

        if (options.coldTokens > 0) {
            uint64_t coldNanos = 0;
            const Counters a = Counters::of(decoder.runner, queue);
            const auto missed = missedBlocks(decoder, files, options.coldTokens, true, &coldNanos);
            Counters b = Counters::of(decoder.runner, queue);
            b.wall = a.wall + coldNanos; // eviction left out
            printRound("cold", threads, options.coldTokens, a, b, model, probe);
            const double coldPlain = plainReadSeconds(model, missed, true);
            std::printf(
                "cold   threads %u: %.2f tok/s; a plain pread of the same missed blocks alone: %.2f tok/s "
                "(%.1f ms/token of reads)\n",
                threads, options.coldTokens / (double(coldNanos) * 1e-9), options.coldTokens / coldPlain,
                coldPlain * 1e3 / options.coldTokens);
            warm(files);
        }
    }
    std::printf("ours   peak resident memory %.0f MiB (16 expert slots a layer)\n", peakResidentMiB());
    return medians;
}

// Reads every expert of every layer into a slot through the cached plans the decode makes, so the
// slot bookkeeping lists each one and every later plan is all hits; then plans them all once more.
// Returns the misses of that second pass: 0 when every expert sits in its slot.
int64_t fillEverySlot(const Model& model) {
    const ArchConfig& cfg = model.config();
    int64_t secondPassMisses = 0;
    for (const bool second : {false, true})
        for (int64_t layer = 0; layer < cfg.numLayers; ++layer)
            for (int64_t first = 0; first < cfg.numExperts; first += cfg.topKExperts) {
                std::vector<int64_t> experts;
                for (int64_t e = first; e < std::min(cfg.numExperts, first + cfg.topKExperts); ++e)
                    experts.push_back(e);
                const std::optional<RoutedExpertFetchPlan> plan = model.planRoutedExperts(layer, experts);
                if (second)
                    secondPassMisses += static_cast<int64_t>(plan->misses().size());
                model.fetchRoutedExperts(*plan);
            }
    return secondPassMisses;
}

// Every expert in a slot: the device's time alone. The slots are filled and every weight touched
// before anything is timed; a round that still read anything (a miss, or a mapped weight read again
// after the page cache dropped it) is no figure of this kind and is printed as invalid.
Medians runAllHit(const Options& options, const Model& model, const BandwidthProbe& probe) {
    Medians medians;
    const ArchConfig& cfg = model.config();
    const uint64_t fillStart = monotonicRawNanos(), fillRead = bytesRead();
    const int64_t stillMissing = fillEverySlot(model);
    std::printf(
        "allhit every expert of every layer read into a slot: %.1f GB in %.1f s; a second pass missed %lld\n",
        double(bytesRead() - fillRead) / 1e9, double(monotonicRawNanos() - fillStart) * 1e-9,
        static_cast<long long>(stillMissing));
    for (unsigned threads : options.threads) {
        Decoder decoder(model, threads);
        decoder.greedy = options.greedy;
        const CommandQueue& queue = *decoder.context.queue();
        for (int i = 0; i < 8; ++i)
            decoder.step();
        std::vector<double> rates;
        for (int round = 0; round < options.rounds; ++round) {
            const Counters a = Counters::of(decoder.runner, queue);
            for (int i = 0; i < options.tokens; ++i)
                decoder.step();
            const Counters b = Counters::of(decoder.runner, queue);
            if (b.read != a.read || b.faults != a.faults) {
                std::printf("allhit threads %u: round %d INVALID: it read %llu bytes and had %llu major page "
                            "faults (an all-hit round reads nothing)\n",
                            threads, round + 1, static_cast<unsigned long long>(b.read - a.read),
                            static_cast<unsigned long long>(b.faults - a.faults));
                continue;
            }
            rates.push_back(
                printRound("allhit", threads, options.tokens, a, b, model, probe).tokensPerSecond());
            if (rates.size() == 1)
                printDeviceTime("allhit", options.tokens, a, b);
        }
        if (rates.empty()) {
            std::printf("allhit threads %u: INVALID: every round read (no figure)\n", threads);
            continue;
        }
        medians[threads] = median(rates);
        std::printf(
            "allhit threads %u: best %.2f median %.2f tok/s (every expert in a slot; %zu of %d rounds "
            "read nothing)\n",
            threads, *std::max_element(rates.begin(), rates.end()), median(rates), rates.size(),
            options.rounds);
    }
    std::printf("allhit peak resident memory %.0f MiB (%lld expert slots a layer)\n", peakResidentMiB(),
                static_cast<long long>(cfg.numExperts));
    return medians;
}

// The peer's bench, run as its README says; prints its decode figures and returns its median
// step rate.
std::optional<double> runPeer(const Options& options, unsigned threads, int rounds) {
    const std::string out = runPeerBench(options.peerDir, options.peerModel, threads,
                                         "--prompt 0 --gen " + std::to_string(options.tokens) + " --reps " +
                                             std::to_string(rounds));
    std::istringstream lines(out);
    std::optional<double> stepRate;
    for (std::string l; std::getline(lines, l);) {
        if (l.find("decode") != std::string::npos && l.rfind("{", 0) != 0)
            std::printf("peer  %s\n", l.c_str());
        if (const size_t at = l.find("\"median_step_tps\":"); at != std::string::npos)
            stepRate = std::atof(l.c_str() + at + 18);
    }
    return stepRate;
}

} // namespace
} // namespace morva::bench

int main(int argc, char** argv) {
    using namespace morva;
    using namespace morva::bench;
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <model dir> [--threads 8,4,1] [--tokens N] [--rounds N] [--cold-tokens N] "
                     "[--inputs random|greedy] [--all-hit on|off] [--probe on|off] [--io-threads N] "
                     "[--peer-dir DIR --peer-model FILE]\n",
                     argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures appear as they are measured, also in a log
    Options options;
    options.model = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--threads")
            options.threads = commaList<unsigned>(value);
        else if (flag == "--tokens")
            options.tokens = std::stoi(value);
        else if (flag == "--rounds")
            options.rounds = std::stoi(value);
        else if (flag == "--cold-tokens")
            options.coldTokens = std::stoi(value);
        else if (flag == "--inputs")
            options.greedy = value == "greedy";
        else if (flag == "--all-hit")
            options.allHit = value == "on";
        else if (flag == "--probe")
            options.probe = value != "off";
        else if (flag == "--io-threads") // the process's plan with another I/O pool size
            EngineThreads::configure(
                {EngineThreads::forProcess().compute, static_cast<unsigned>(std::stoul(value))});
        else if (flag == "--peer-dir")
            options.peerDir = value;
        else if (flag == "--peer-model")
            options.peerModel = value;
    }
    // The probe's 4 GiB and the model's 14 GB do not both fit beside the page cache of a 24 GB
    // machine: it is measured before the model is read, then released, and again at the end.
    auto measureProbe = [&options] {
        if (!options.probe)
            return BandwidthProbe{};
        ReadBandwidthProbe probe;
        const BandwidthProbe figures = probe.measure(5);
        std::printf("read probe: %.1f GB/s on %u threads, %.1f GB/s on one\n", figures.allThreadsGBps,
                    figures.threads, figures.oneThreadGBps);
        return figures;
    };
    const BandwidthProbe probe = measureProbe();
    Medians ours, allHit;
    {
        const uint64_t start = monotonicRawNanos();
        const Model model =
            Model::load(options.model, ComputeDevice::create({.threads = 1}), ArchConfig::gemma4_26B_A4B(),
                        ExpertStreamingMode::pread(16), ExpertCachePolicy::lfu,
                        ModelIntegrityPolicy::sizeCheckTrustedReceipt);
        std::printf("loaded %s in %.2f s; %.2f GB touched per token\n", options.model.c_str(),
                    double(monotonicRawNanos() - start) * 1e-9, double(modelBytesPerToken(model)) / 1e9);
        resetPeakResident(); // the probe's buffers left out
        ours = runOurs(options, model, probe);
    }
    if (options.allHit) {
        const Model model =
            Model::load(options.model, ComputeDevice::create({.threads = 1}), ArchConfig::gemma4_26B_A4B(),
                        ExpertStreamingMode::pread(ArchConfig::gemma4_26B_A4B().numExperts),
                        ExpertCachePolicy::lfu, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
        resetPeakResident();
        allHit = runAllHit(options, model, probe);
    }
    // The slots came from malloc, which may keep their memory after the models are gone (its mmap
    // threshold grows with the blocks freed): handed back, the peer has the machine to itself.
    ::malloc_trim(0);
    measureProbe();
    if (!options.peerDir.empty()) {
        std::printf("ours   resident memory before the peer runs: %.0f MiB\n", statusMiB("VmRSS:"));
        Medians peer;
        for (unsigned threads : options.threads)
            if (std::optional<double> rate = runPeer(options, threads, options.rounds)) {
                peer[threads] = *rate;
                std::printf("peer   threads %u: median step %.2f tok/s\n", threads, *rate);
            } else {
                std::printf("peer   threads %u: did not run to the end\n", threads);
            }
        std::printf("peer   peak resident memory %.0f MiB\n", childrenPeakResidentMiB());
        // Our figures beside the peer's of the same run, as ratios to its median step rate.
        for (const auto& [threads, rate] : peer) {
            for (const auto& [what, medians] : {std::pair{"ours  ", &ours}, std::pair{"allhit", &allHit}})
                if (const auto at = medians->find(threads); at != medians->end())
                    std::printf(
                        "%s threads %u: median %.2f tok/s vs the peer's median step %.2f tok/s: x%.2f\n",
                        what, threads, at->second, rate, at->second / rate);
        }
    }
    return 0;
}
