#pragma once
// The single-prefix prompt cache: the conversation of the last successful generation and the
// exact token ids whose key-value rows the runner still holds, so that the next request of the
// same conversation resumes at the cached position and prefills only its new tokens.
//
// A hit always resumes at the runner's own cursor (the cached count equals the entry's
// `kvPosition`): the cache never asks the runner to rewind, which the ring-buffered rows of the
// sliding-window layers could not do. Matching is exact token and message comparison.

#include "MorvaEngine/Runtime/Configuration/RuntimeConfiguration.hpp"
#include "MorvaEngine/Runtime/Generation/RawDecodeResult.hpp"
#include "MorvaEngine/Tokenization/GFTokenizer.hpp"
#include "MorvaEngine/Tokenization/ParsedToolCall.hpp"
#include "MorvaEngineServer/Core/Requests/OpenAIRequestValidator.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// Everything that decides whether cached key-value rows can be reused; an entry matches only a
// domain equal in every field. Built once, when the session loads.
struct ServerPromptCacheDomain {
    std::string modelID;                           // from the model's manifest
    std::optional<std::string> sourceSnapshotHash; // from the manifest; absent equals only absent
    std::string runtimeProfileHash;                // hex SHA-256 of `runtimeProfileText`
    int64_t maximumContext = 0;
    std::string kvStorage = "fp16";
    bool fp16RingEnabled = true;
    std::string templateSHA256; // hex SHA-256 of the raw "chat_template.jinja" bytes

    // The session's domain: the two digests are computed here, from the configuration and the
    // template file's bytes as read.
    static ServerPromptCacheDomain make(std::string modelID, std::optional<std::string> sourceSnapshotHash,
                                        const RuntimeConfiguration& configuration, int64_t maximumContext,
                                        std::string_view chatTemplateBytes);

    // The six fields of the configuration that shape the key-value rows, joined with ":", for
    // example "16:lfu:off:chunked:128:logits". The prefill attention path is not one of them.
    static std::string runtimeProfileText(const RuntimeConfiguration& configuration);

    friend bool operator==(const ServerPromptCacheDomain&, const ServerPromptCacheDomain&) = default;
};

struct CachedAssistantTurn {
    GFTokenizer::Message message; // as the client is expected to send it back
    StopReason rawStopReason;

    friend bool operator==(const CachedAssistantTurn&, const CachedAssistantTurn&) = default;
};

struct ServerPromptCacheEntry {
    ServerPromptCacheDomain domain;
    std::vector<GFTokenizer::Message> inputMessages;
    std::vector<GFTokenizer::FunctionDefinition> tools;
    CachedAssistantTurn assistantTurn;
    std::vector<int32_t> kvBackedTokenIDs;            // every row the runner holds, position 0 first
    std::vector<int32_t> uncommittedBoundaryTokenIDs; // sampled at the end, never run
    int64_t kvPosition = 0;

    friend bool operator==(const ServerPromptCacheEntry&, const ServerPromptCacheEntry&) = default;
};

// A hit: the ids to hand to the generation loop, which begin with exactly the entry's
// `kvBackedTokenIDs`, and how many leading ids the runner already holds (the entry's
// `kvPosition`).
struct ServerPromptCacheHit {
    std::vector<int32_t> promptIDs;
    int64_t cachedPromptTokens = 0;

    friend bool operator==(const ServerPromptCacheHit&, const ServerPromptCacheHit&) = default;
};

// A lookup's result; a miss carries nothing.
using ServerPromptCacheMatch = std::optional<ServerPromptCacheHit>;

struct ServerPromptCache {
    std::optional<ServerPromptCacheEntry> entry;

    // Whether the request continues the cached conversation, and with which ids. Never throws:
    // every failure inside, a failing continuation encoding included, is a miss. Reads the
    // request's messages and tools only.
    ServerPromptCacheMatch match(const ServerPromptCacheDomain& domain, const ValidatedChatRequest& request,
                                 std::span<const int32_t> renderedPromptIDs,
                                 const GFTokenizer& tokenizer) const;

    // The entry a run that ended normally leaves for the next request, or nothing when its
    // key-value state cannot be continued: the cursor must equal the number of backed ids (not
    // zero), exactly one boundary token must be left, no stop string may have matched and the run
    // must have stopped at the end of its turn, at the token limit or at a tool call. The
    // assistant turn holds the visible text when the run made no tool calls, no content when it
    // did. The session replaces its entry by the result: `cache.entry = storableEntry(...)`.
    static std::optional<ServerPromptCacheEntry>
    storableEntry(const ServerPromptCacheDomain& domain, const ValidatedChatRequest& request,
                  std::string_view visibleText, std::span<const ParsedToolCall> toolCalls,
                  const RawDecodeResult& result, bool stopStringMatched);

    // Whether the request's assistant message `sent` is the cached one: same tool calls, tool
    // call id and name; equal contents when the cached turn made no calls (absent differs from
    // empty), otherwise any absent or empty content.
    static bool assistantMatches(const GFTokenizer::Message& sent, const GFTokenizer::Message& cached);

    // The hit or miss for a conversation continued by exactly one user message.
    static ServerPromptCacheMatch matchTextContinuation(const ServerPromptCacheEntry& entry,
                                                        std::span<const GFTokenizer::Message> continuation,
                                                        const GFTokenizer& tokenizer);
};

} // namespace morva
