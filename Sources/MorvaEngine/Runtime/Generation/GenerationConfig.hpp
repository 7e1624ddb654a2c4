#pragma once
// How one generation run samples and when it stops. Fields are stored unchecked; `validate()`
// refuses settings the sampler cannot serve before a run touches its producer.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morva {

struct GenerationConfig {
    int64_t maxNewTokens = 256;     // at least 1
    float temperature = 1.0f;       // 0: greedy; above 0: sampled at this temperature
    std::optional<int64_t> topK;    // 1 ... 256 when present
    std::optional<float> topP;      // (0, 1] when present
    float repetitionPenalty = 1.0f; // 1.0: off
    std::optional<uint64_t> seed;   // absent: a clock-derived seed per draw
    std::vector<std::string> stopStrings;
    std::set<int32_t> extraStopTokens; // end the run beside the tokenizer's stop tokens

    // Throws GeneratorError::invalidGenerationConfig naming the first failing check.
    void validate() const;

    // Temperature 0 without a penalty: a greedy token chosen by the forward pass may stand in for
    // a sampled one. top-k, top-p and the seed do not matter then.
    bool isPureGreedy() const noexcept { return temperature == 0.0f && repetitionPenalty == 1.0f; }
};

} // namespace morva
