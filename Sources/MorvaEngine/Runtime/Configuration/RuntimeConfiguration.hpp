#pragma once
// The engine's tuning record: expert cache size and eviction, read-ahead advice, prefill chunking
// and attention path, and how a decode step ends. Built once by the server from its own constants;
// values outside the allowed lists are caller errors that stop the process.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "MorvaEngine/Infrastructure/Streaming/ExpertCachePolicy.hpp"
#include "MorvaEngine/Kernels/Attention/RuntimePrefillAttentionPath.hpp"
#include "MorvaEngine/Runtime/Configuration/RDAdvicePolicyMode.hpp"
#include "MorvaEngine/Runtime/Prefill/PrefillRuntimeConfig.hpp"

namespace morva {

enum class RuntimeExpertCachePolicy { lfu, lru };
enum class RuntimePrefillPolicy { off, chunked };
enum class RuntimeHeadPath { fusedRows, logits };

std::string_view rawValue(RuntimeExpertCachePolicy value) noexcept;
std::string_view rawValue(RuntimePrefillPolicy value) noexcept;
std::string_view rawValue(RuntimeHeadPath value) noexcept;
// Building from a text that is not one of the raw values gives no value.
std::optional<RuntimeExpertCachePolicy> runtimeExpertCachePolicyFromRawValue(std::string_view raw) noexcept;
std::optional<RuntimePrefillPolicy> runtimePrefillPolicyFromRawValue(std::string_view raw) noexcept;
std::optional<RuntimeHeadPath> runtimeHeadPathFromRawValue(std::string_view raw) noexcept;

class RuntimeConfiguration {
  public:
    static constexpr std::array<int64_t, 4> allowedExpertCacheSlots{8, 16, 24, 32};
    static constexpr std::array<int64_t, 3> allowedPrefillChunkTokens{32, 64, 128};
    // Published for callers; nothing checks a configuration against it.
    static constexpr int64_t minimumExpertCacheSlotsForChunkedPrefill = 16;

    // Stops the process when the slot count or the chunk size is not in its allowed list (the
    // chunk size is checked even with prefill disabled).
    RuntimeConfiguration(int64_t expertCacheSlots, RuntimeExpertCachePolicy expertCachePolicy,
                         RDAdvicePolicyMode rdadvisePolicy, bool prefillEnabled, int64_t prefillChunkTokens,
                         RuntimePrefillAttentionPath prefillAttentionPath, bool forceLogitsHead);

    // 16 slots, lfu, advice off, chunked prefill of 128, the 2D tensor-op attention path, fused head.
    static const RuntimeConfiguration& production();

    int64_t expertCacheSlots() const noexcept { return expertCacheSlots_; }
    RuntimeExpertCachePolicy expertCachePolicy() const noexcept { return expertCachePolicy_; }
    RDAdvicePolicyMode rdadvisePolicy() const noexcept { return rdadvisePolicy_; }
    RuntimePrefillPolicy prefillPolicy() const noexcept { return prefillPolicy_; }
    int64_t prefillChunkTokens() const noexcept { return prefillChunkTokens_; }
    RuntimePrefillAttentionPath prefillAttentionPath() const noexcept { return prefillAttentionPath_; }
    RuntimeHeadPath headPath() const noexcept { return headPath_; }

    // Sliding-window layers of the key-value cache are always FP16 rings.
    bool fp16RingEnabled() const noexcept { return true; }
    bool rdadviseEnabled() const noexcept { return rdadvisePolicy_ != RDAdvicePolicyMode::off; }
    // Chunked with the configured size, or `off` (whatever the chunk size holds).
    PrefillRuntimeConfig prefillConfig() const;
    ExpertCachePolicy modelExpertCachePolicy() const noexcept;

    friend bool operator==(const RuntimeConfiguration&, const RuntimeConfiguration&) = default;

  private:
    int64_t expertCacheSlots_;
    RuntimeExpertCachePolicy expertCachePolicy_;
    RDAdvicePolicyMode rdadvisePolicy_;
    RuntimePrefillPolicy prefillPolicy_;
    int64_t prefillChunkTokens_;
    RuntimePrefillAttentionPath prefillAttentionPath_;
    RuntimeHeadPath headPath_;
};

} // namespace morva
