#pragma once
// Whether a decode step tells the file system ahead of time which expert blobs it is about to
// read (read-ahead advice), layer by layer, and what that advice has cost so far. Advice is a
// system call per coalesced range and can itself be slow, so the bounded and adaptive modes back
// off after a slow call or when a layer misses too much.

#include <cstdint>
#include <optional>
#include <string_view>

#include "MorvaEngine/Infrastructure/Streaming/ExpertIOAdviceResult.hpp"
#include "MorvaEngine/Runtime/Configuration/RDAdvicePolicyMode.hpp"

namespace morva {

// Lenient parse for people typing a mode: none gives `default`; case is ignored; "off", "none"
// and "disabled" give `off`; "bounded", "adaptive"; anything else `default`.
RDAdvicePolicyMode parseRDAdvicePolicyMode(std::optional<std::string_view> text);

struct RDAdviceAdaptivePolicyConfig {
    int64_t missCap = 0;        // most missing experts of one layer that may be advised
    uint64_t byteCap = 0;       // most advised bytes summed over the layers of one position
    uint64_t slowCallNanos = 0; // a call whose slowest system call took this long is slow

    // 12 misses, 384 MiB, 1 ms.
    static constexpr RDAdviceAdaptivePolicyConfig conservative() noexcept { return {12, 402653184, 1000000}; }
    friend bool operator==(const RDAdviceAdaptivePolicyConfig&,
                           const RDAdviceAdaptivePolicyConfig&) = default;
};

struct RDAdviceAdaptivePolicyState {
    RDAdviceAdaptivePolicyConfig config;
    int64_t skipUntilPosition = -1;   // positions up to and including it are not advised
    uint64_t recentSlowCallNanos = 0; // high-water mark of the slowest call (recorded only)
    friend bool operator==(const RDAdviceAdaptivePolicyState&, const RDAdviceAdaptivePolicyState&) = default;
};

// The runner's advice state: the mode, the per-sequence skip bounds and the counters. Plain
// fields; used by the one thread that runs the forward pass.
class RDAdvicePolicy {
  public:
    // The bounded mode skips layers missing more than this many experts.
    static constexpr int64_t boundedMissCap = 12;
    // ...and, after a call whose slowest system call took longer than this, the rest of the
    // position and all of the next.
    static constexpr uint64_t boundedSlowCallNanos = 250000;

    explicit RDAdvicePolicy(RDAdvicePolicyMode mode) noexcept : mode_(mode) {}

    RDAdvicePolicyMode mode() const noexcept { return mode_; }
    bool enabled() const noexcept { return mode_ != RDAdvicePolicyMode::off; }

    // Whether one layer at `position`, missing `missCount` experts estimated at `estimate` bytes,
    // is advised. The adaptive mode adds the estimate to the position's byte sum either way.
    bool shouldAdvise(int64_t position, int64_t missCount, uint64_t estimate) noexcept;
    // Adds one layer's outcome to the counters (a skipped layer passes skippedAdvice()).
    void record(const ExpertIOAdviceResult& result, uint64_t wallNanos) noexcept;
    // Backs off after an advice call at `position` that was slow.
    void update(const ExpertIOAdviceResult& result, int64_t position) noexcept;
    // A new sequence: skip bounds, adaptive position and its bytes back to their initial values.
    void resetSequence() noexcept;

    int64_t skipUntilPosition() const noexcept { return skipUntilPosition_; }
    const RDAdviceAdaptivePolicyState& adaptiveState() const noexcept { return adaptiveState_; }
    int64_t adaptivePosition() const noexcept { return adaptivePosition_; }
    uint64_t adaptivePositionBytes() const noexcept { return adaptivePositionBytes_; }

    // Counters since construction (never reset); additions wrap.
    uint64_t totalNanos() const noexcept { return totalNanos_; }
    uint64_t totalCalls() const noexcept { return totalCalls_; }
    uint64_t totalBytes() const noexcept { return totalBytes_; }
    uint64_t totalFailures() const noexcept { return totalFailures_; }
    uint64_t totalSkipped() const noexcept { return totalSkipped_; }

  private:
    RDAdvicePolicyMode mode_;
    int64_t skipUntilPosition_ = -1;
    RDAdviceAdaptivePolicyState adaptiveState_{RDAdviceAdaptivePolicyConfig::conservative(), -1, 0};
    int64_t adaptivePosition_ = -1;
    uint64_t adaptivePositionBytes_ = 0;
    uint64_t totalNanos_ = 0;
    uint64_t totalCalls_ = 0;
    uint64_t totalBytes_ = 0;
    uint64_t totalFailures_ = 0;
    uint64_t totalSkipped_ = 0;
};

} // namespace morva
