// Sha256Verifier throughput on a 1 GiB file read from the page cache, next to OpenSSL hashing
// bytes already in memory in the same run: the gap is the cost of the reads.
//
//   build/bench_Sha256VerifierBench
//
// The file is written once under $TMPDIR (default /tmp), read once to warm the page cache, and
// removed at exit.

#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t fileBytes = uint64_t{1} << 30;
constexpr uint64_t memoryBytes = uint64_t{256} << 20;

std::string benchFilePath() {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/morva-sha256-bench-" + std::to_string(::getpid()) +
           ".bin";
}

std::vector<uint8_t> randomBytes(uint64_t count) {
    std::vector<uint8_t> bytes(count);
    std::mt19937_64 rng(42);
    for (uint64_t i = 0; i + 8 <= count; i += 8) {
        const uint64_t word = rng();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// Written on first use, warmed, and removed when the program exits.
const std::string& warmFile() {
    static const std::string path = [] {
        const std::string p = benchFilePath();
        const std::vector<uint8_t> chunk = randomBytes(uint64_t{64} << 20);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            std::abort();
        for (uint64_t written = 0; written < fileBytes; written += chunk.size())
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(benchFilePath().c_str()); });
        (void)morva::Sha256Verifier::hashFileAt(p); // into the page cache
        return p;
    }();
    return path;
}

void BM_Sha256VerifierFileFromPageCache(benchmark::State& state) {
    const std::string& path = warmFile();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(morva::Sha256Verifier::hashFile(fd, "bench"));
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileBytes));
}
BENCHMARK(BM_Sha256VerifierFileFromPageCache)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_OpenSslSha256InMemory(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = randomBytes(memoryBytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * memoryBytes));
}
BENCHMARK(BM_OpenSslSha256InMemory)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
