#pragma once
// How prompts are prefilled: whether in chunks, and the largest chunk.

#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Check.hpp"

namespace morva {

struct PrefillRuntimeConfig {
    enum class Mode { off, chunked };

    Mode mode = Mode::off;
    int64_t chunkTokens = 128;

    static constexpr int64_t maxChunkTokens = 128;

    bool enabled() const noexcept { return mode == Mode::chunked; }

    static constexpr bool isAllowedChunkSize(int64_t tokens) noexcept {
        return tokens == 32 || tokens == 64 || tokens == 128;
    }
    static PrefillRuntimeConfig off() noexcept { return {Mode::off, 128}; }
    static PrefillRuntimeConfig defaultChunked() noexcept { return {Mode::chunked, 128}; }
    // Stops the process unless `chunkTokens` is 32, 64 or 128.
    static PrefillRuntimeConfig production(int64_t chunkTokens) {
        MORVA_CHECK_MSG(isAllowedChunkSize(chunkTokens), "prefill chunk must be 32, 64 or 128 tokens");
        return {Mode::chunked, chunkTokens};
    }

    static std::string_view rawValue(Mode m) noexcept { return m == Mode::off ? "off" : "chunked"; }
    static std::optional<Mode> modeFromRawValue(std::string_view raw) noexcept {
        if (raw == "off")
            return Mode::off;
        if (raw == "chunked")
            return Mode::chunked;
        return std::nullopt;
    }

    friend bool operator==(const PrefillRuntimeConfig&, const PrefillRuntimeConfig&) = default;
};

} // namespace morva
