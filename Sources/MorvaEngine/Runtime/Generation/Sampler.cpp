/*
 * Turns one step's FP16 logits into a token on the compute device. The optional repetition penalty
 * edits the logits in CPU memory before anything is encoded, which is why the logits must be
 * CPU-visible and idle. The soft-capped softmax then writes `probs`, and one selection kernel
 * reads it, chosen by temperature and top-k. The seed is derived per draw, and the returned path
 * tells whether the penalty, greedy choice or sampling decided the token.
 */
#include "MorvaEngine/Runtime/Generation/Sampler.hpp"

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "Platform/Check.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace morva {

namespace {
constexpr uint64_t golden = 0x9E3779B97F4A7C15ull;
}

Sampler::Sampler(MetalContext& context, int64_t vocabIn, float logitSoftcapIn)
    : softcap(context), sampleKernel(context), topK64Kernel(context, vocabIn), vocab(vocabIn),
      logitSoftcap(logitSoftcapIn), penalized_(static_cast<std::size_t>(vocabIn)) {}

// With a seed, the same seed and position always give the same value, and neighbouring positions
// give unrelated ones after the mixing steps. Without a seed, the clock is read and position is
// ignored.
uint64_t Sampler::seedFor(const GenerationConfig& config, int64_t position) {
    uint64_t z;
    if (config.seed) {
        z = *config.seed + static_cast<uint64_t>(position) + golden;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
    } else {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        z = static_cast<uint64_t>(now.tv_sec) + static_cast<uint64_t>(now.tv_nsec) * golden;
    }
    // Zero is replaced, so callers can rely on a nonzero seed.
    return z == 0 ? golden : z;
}

// The penalty is applied in soft-capped space: map x to cap·tanh(x/cap), scale it, clamp just
// inside the cap so atanh stays finite, and map back. For example, with cap 30 and penalty 2, x =
// 30 gives 22.85, halved to 11.42, and back to about 12.03. x = −30 gives −45.7, clamped to
// −29.997, and back to about −148.5.
void Sampler::applyRepetitionPenaltyInPlace(uint16_t* logits, std::span<const int32_t> history,
                                            float penalty) {
    const float cap = logitSoftcap;
    const float limit = cap * 0.9999f;
    for (int32_t id : history) {
        // The marks make each id count once however often it repeats, and ids outside the
        // vocabulary are ignored.
        if (id < 0 || id >= vocab || penalized_[static_cast<std::size_t>(id)])
            continue;
        penalized_[static_cast<std::size_t>(id)] = true;
        const float x = halfToFloat(logits[id]);
        float adjusted;
        if (cap > 0.0f) {
            float y = cap * std::tanh(x / cap);
            y = y > 0.0f ? y / penalty : y * penalty;
            y = std::clamp(y, -limit, limit);
            adjusted = cap * std::atanh(y / cap);
        } else {
            adjusted = x > 0.0f ? x / penalty : x * penalty;
        }
        logits[id] = floatToHalf(adjusted);
    }
    // Clearing only the ids just visited is cheaper than clearing the whole vector and restores
    // the all-false state.
    for (int32_t id : history) // leave the marks clear for the next call
        if (id >= 0 && id < vocab)
            penalized_[static_cast<std::size_t>(id)] = false;
}

SamplePath Sampler::sample(CommandBuffer& commandBuffer, const ComputeBufferRef& logits,
                           const ComputeBufferRef& probs, std::span<const int32_t> history,
                           const GenerationConfig& config, int64_t position,
                           const ComputeBufferRef& outToken) {
    MORVA_CHECK_MSG(vocab >= 0 && vocab <= std::numeric_limits<uint32_t>::max(),
                    "sampler vocabulary must fit 32 bits");
    const auto vocab32 = static_cast<uint32_t>(vocab);
    bool penalized = false;
    // A penalty of exactly 1 or an empty history skips the CPU edit.
    if (config.repetitionPenalty != 1.0f && !history.empty()) {
        MORVA_CHECK_MSG(logits->contents() != nullptr && logits->length() >= uint64_t{vocab32} * 2,
                        "the penalty needs CPU-visible logits");
        applyRepetitionPenaltyInPlace(static_cast<uint16_t*>(logits->contents()), history,
                                      config.repetitionPenalty);
        penalized = true;
    }
    // The softcap kernel reads the edited logits, so the CPU edit above must come before the
    // device runs this buffer.
    softcap.encode(commandBuffer, logits, probs, vocab32, logitSoftcap);
    const uint64_t seed = seedFor(config, position);
    const float topP = config.topP.value_or(1.0f);
    // The top-64 kernel is used only for sampling with topK exactly 64; greedy choice and every
    // other top-k go to the general kernel.
    if (config.temperature > 0.0f && config.topK == 64) {
        topK64Kernel.encode(commandBuffer, probs, outToken, config.temperature, topP, seed);
    } else {
        // An unset topK is sent as 0.
        const int64_t k = config.topK.value_or(0);
        MORVA_CHECK_MSG(k >= 0 && k <= std::numeric_limits<uint32_t>::max(), "top-k must fit 32 bits");
        MORVA_CHECK_MSG(position >= 0 && position <= std::numeric_limits<uint32_t>::max(),
                        "draw position must fit 32 bits");
        // Negative zero reaches the kernel as positive zero.
        const float temperature = config.temperature == 0.0f ? 0.0f : config.temperature;
        sampleKernel.encode(commandBuffer, probs, outToken, vocab32, temperature, static_cast<uint32_t>(k),
                            topP, seed, static_cast<uint32_t>(position));
    }
    if (penalized)
        return SamplePath::penalized;
    return config.temperature == 0.0f ? SamplePath::greedy : SamplePath::sampled;
}

} // namespace morva
