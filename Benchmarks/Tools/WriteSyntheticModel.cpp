// Writes a full-size synthetic model for benchmarks and the demo: a valid Vexlor directory of the
// real 26B-A4B shapes (about 14 GB) with random 4-bit codes and scales chosen so every matrix has
// zero-mean entries of the spread the test fixtures use, so hidden states stay well-conditioned
// through all 30 layers. It carries a verified-install receipt bound to its path, so the server's
// trusted-receipt load takes seconds (digests are placeholders: a full verification refuses it).
//
//   write_synthetic_model <new directory> [--shared-bits 4|8] [--seed N] [--sparse-experts]
//
// --sparse-experts leaves the routed-expert layer files as holes (all-zero experts, which add
// nothing to a layer's output): about 1.4 GB of real disk written in seconds, for the demo.
// Never part of the tests: the full model takes minutes. Moving the directory breaks the receipt.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/UniqueFd.hpp"
#include "Support/VexlorFixture.hpp"

namespace {

using morva::testing::FixtureResidentTensor;
using morva::testing::VexlorFixture;
using morva::testing::VexlorFixtureSpec;

constexpr uint64_t groupSize = 64;

struct SplitMix {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform() { return static_cast<float>(next() >> 40) / 16777216.0f; } // [0, 1)
    float normal() {                                                           // Box-Muller
        const float u = std::max(uniform(), 1e-7f), v = uniform();
        return std::sqrt(-2.0f * std::log(u)) * std::cos(6.2831853f * v);
    }
};

void writeAt(int fd, const void* data, uint64_t size, uint64_t offset) {
    const morva::TransferResult written = morva::pwriteAll(fd, data, size, offset);
    if (!written.complete()) {
        errno = written.errorNumber;
        std::perror("pwrite");
        std::exit(1);
    }
}

// A quantized matrix of `elements` entries with `bits`-wide random codes: each group's scale is
// the target spread over the spread of uniform codes (jittered by 10 %), its bias centres it.
void fillQuantized(SplitMix& rng, uint64_t elements, unsigned bits, float sigma, std::vector<uint8_t>& codes,
                   std::vector<uint16_t>& scales, std::vector<uint16_t>& biases) {
    codes.resize(elements * bits / 8);
    for (size_t i = 0; i < codes.size(); i += 8) {
        const uint64_t word = rng.next();
        std::memcpy(codes.data() + i, &word, std::min<size_t>(8, codes.size() - i));
    }
    const float levels = static_cast<float>((1u << bits) - 1);
    const float uniformSpread = levels / std::sqrt(12.0f) * std::sqrt(1.0f + 2.0f / levels);
    scales.resize(elements / groupSize);
    biases.resize(elements / groupSize);
    for (size_t g = 0; g < scales.size(); ++g) {
        const float scale = sigma / uniformSpread * (1.0f + 0.1f * (2.0f * rng.uniform() - 1.0f));
        scales[g] = morva::floatToBfloat16(scale);
        biases[g] = morva::floatToBfloat16(-0.5f * levels * morva::bfloat16ToFloat(scales[g]));
    }
}

void fillResident(const VexlorFixture& fixture, int fd, uint64_t seed) {
    SplitMix rng{seed};
    std::vector<uint8_t> codes;
    std::vector<uint16_t> scales, biases;
    for (const FixtureResidentTensor& t : fixture.spec().residentTensors) {
        const VexlorFixture::ResidentPlacement p = fixture.placement(t.name);
        if (t.dtype == 0) {
            fillQuantized(rng, uint64_t{t.shape[0]} * t.shape[1], static_cast<unsigned>(t.bits), t.initScale,
                          codes, scales, biases);
            writeAt(fd, codes.data(), p.sizeBytes, p.fileOffset);
            writeAt(fd, scales.data(), p.scaleSize, p.scaleOffset);
            writeAt(fd, biases.data(), p.biasSize, p.biasOffset);
        } else {
            std::vector<uint16_t> values(p.sizeBytes / 2);
            for (uint16_t& v : values)
                v = morva::floatToBfloat16((t.isNorm ? 1.0f : 0.0f) + t.initScale * rng.normal());
            writeAt(fd, values.data(), p.sizeBytes, p.fileOffset);
        }
    }
}

// Every expert blob of one layer file: gate and up spread as the inputs' 1/sqrt(hidden), down
// scaled down by its width as the fixtures do.
void fillLayer(const VexlorFixture& fixture, size_t layer, uint64_t seed) {
    const auto& record = fixture.layout().layers[layer];
    const morva::ArchConfig& a = fixture.spec().arch;
    const auto hidden = static_cast<uint64_t>(a.hiddenSize),
               inter = static_cast<uint64_t>(a.moeIntermediateSize);
    const morva::UniqueFd fd(
        ::open(fixture.filePath("packed_experts/" + record.file).c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        std::perror("open layer file");
        std::exit(1);
    }
    SplitMix rng{seed};
    std::vector<uint8_t> blob(fixture.expertStride());
    std::vector<uint8_t> codes;
    std::vector<uint16_t> scales, biases;
    for (const auto& expert : record.experts) {
        std::fill(blob.begin(), blob.end(), 0);
        for (const char* role : {"gate", "up", "down"}) {
            const bool down = std::strcmp(role, "down") == 0;
            const float sigma = down ? 0.5f / std::sqrt(static_cast<float>(inter))
                                     : 1.0f / std::sqrt(static_cast<float>(hidden));
            fillQuantized(rng, hidden * inter, 4, sigma, codes, scales, biases);
            const auto& parts = expert.tensors;
            std::memcpy(blob.data() + parts.at(role).offset, codes.data(), codes.size());
            std::memcpy(blob.data() + parts.at(std::string(role) + "_scales").offset, scales.data(),
                        2 * scales.size());
            std::memcpy(blob.data() + parts.at(std::string(role) + "_biases").offset, biases.data(),
                        2 * biases.size());
        }
        writeAt(fd.get(), blob.data(), blob.size(), expert.offset);
    }
}

bool isDecimal(std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

int main(int argc, char** argv) {
    const auto usage = [&] {
        std::fprintf(stderr, "usage: %s <new directory> [--shared-bits 4|8] [--seed N] [--sparse-experts]\n",
                     argv[0]);
        return 2;
    };
    if (argc < 2)
        return usage();
    // A directory is never given as a flag: without this, `--help` became the name of a 1.4 GB model.
    if (argv[1][0] == '-') {
        const std::string flag = argv[1];
        usage();
        return flag == "--help" || flag == "-h" ? 0 : 2;
    }
    int sharedBits = 4;
    uint64_t seed = 1;
    bool sparseExperts = false;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--sparse-experts")
            sparseExperts = true;
        else if (flag == "--shared-bits" && i + 1 < argc &&
                 (std::string(argv[i + 1]) == "4" || std::string(argv[i + 1]) == "8"))
            sharedBits = std::stoi(argv[++i]);
        else if (flag == "--seed" && i + 1 < argc && isDecimal(argv[i + 1]))
            seed = std::stoull(argv[++i]);
        else
            return usage();
    }
    const auto start = std::chrono::steady_clock::now();
    VexlorFixtureSpec spec(morva::ArchConfig::gemma4_26B_A4B());
    spec.sparse = true;
    spec.keepAt = argv[1];
    spec.sharedExpertBits = sharedBits;
    spec.residentTensors = VexlorFixtureSpec::defaultResidentTensors(spec.arch, sharedBits);
    const VexlorFixture fixture(spec);

    {
        const morva::UniqueFd fd(::open(fixture.filePath("model_weights.bin").c_str(), O_WRONLY | O_CLOEXEC));
        fillResident(fixture, fd.get(), seed);
    }
    if (!sparseExperts) {
        std::atomic<size_t> nextLayer{0};
        std::vector<std::thread> writers;
        const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        for (unsigned t = 0; t < threads; ++t)
            writers.emplace_back([&] {
                for (size_t layer; (layer = nextLayer++) < fixture.layout().layers.size();)
                    fillLayer(fixture, layer, seed * 1000003 + layer);
            });
        for (std::thread& w : writers)
            w.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wrote %s: resident %llu bytes, %zu layer files of %llu bytes%s, %.1f s\n",
                fixture.path().c_str(), static_cast<unsigned long long>(fixture.residentSize()),
                fixture.layout().layers.size(),
                static_cast<unsigned long long>(fixture.expertStride() * fixture.layout().expertsPerLayer),
                sparseExperts ? " (holes)" : "", seconds);
    return 0;
}
