// Tokenizer figures on the real Gemma tokenizer: load time of the folder, and encode
// throughput on prose and on one 256 KiB segment without spaces (a single BPE word).
//   build/bench_TokenizerBenchmark

#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizer.hpp"
#include "Support/SharedFixtures.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <random>

namespace {

using morva::PretrainedTokenizer;

std::optional<std::string> folder() {
    return morva::test::sharedFixture("gemma-tokenizer");
}

std::shared_ptr<const PretrainedTokenizer> tokenizer() {
    static auto t = folder() ? PretrainedTokenizer::loadFolder(*folder()) : nullptr;
    return t;
}

std::string prose(size_t bytes) {
    static const char* words[] = {"the",       "quick",   "brown",        "fox",          "jumps",
                                  "over",      "lazy",    "dog",          "and",          "then",
                                  "considers", "whether", "tokenization", "of",           "ordinary",
                                  "English",   "text,",   "with",         "punctuation.", "Meanwhile",
                                  "numbers",   "like",    "1234",         "appear",       "too;"};
    std::mt19937 rng(1);
    std::string text;
    while (text.size() < bytes) {
        text += words[rng() % std::size(words)];
        text += rng() % 17 == 0 ? "\n" : " ";
    }
    text.resize(bytes);
    return text;
}

std::string unspaced(size_t bytes) {
    std::mt19937 rng(2);
    std::string text;
    while (text.size() < bytes)
        text += static_cast<char>('a' + rng() % 26);
    return text;
}

void BM_LoadRealTokenizer(benchmark::State& state) {
    if (!folder())
        return state.SkipWithError("shared fixture gemma-tokenizer/ is absent");
    for (auto _ : state)
        benchmark::DoNotOptimize(PretrainedTokenizer::loadFolder(*folder()));
}
BENCHMARK(BM_LoadRealTokenizer)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline of the same run: reading tokenizer.json and parsing it into a DOM, which every load
// includes, so the load figure can be read against what this machine does with the file.
void BM_BaselineReadAndParseTokenizerJson(benchmark::State& state) {
    if (!folder())
        return state.SkipWithError("shared fixture gemma-tokenizer/ is absent");
    for (auto _ : state) {
        auto text = simdjson::padded_string::load(*folder() + "/tokenizer.json");
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(text.value()).get(root) != simdjson::SUCCESS)
            return state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_BaselineReadAndParseTokenizerJson)->Unit(benchmark::kMillisecond)->Iterations(5);

void encodeText(benchmark::State& state, const std::string& text) {
    if (!tokenizer())
        return state.SkipWithError("shared fixture gemma-tokenizer/ is absent");
    size_t tokens = 0;
    for (auto _ : state) {
        auto ids = tokenizer()->encode(text);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_EncodeProse(benchmark::State& state) {
    encodeText(state, prose(256 * 1024));
}
BENCHMARK(BM_EncodeProse)->Unit(benchmark::kMillisecond);

void BM_EncodeUnspacedSegment256KiB(benchmark::State& state) {
    encodeText(state, unspaced(256 * 1024));
}
BENCHMARK(BM_EncodeUnspacedSegment256KiB)->Unit(benchmark::kMillisecond);

// Baseline of the same run: copying the text once, to read the figures against memory speed.
void BM_BaselineCopy256KiB(benchmark::State& state) {
    std::string text = prose(256 * 1024);
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineCopy256KiB);

} // namespace

BENCHMARK_MAIN();
