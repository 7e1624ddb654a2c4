/*
 * Decides whether an incoming chat request can resume from the one cached generation, and builds
 * the entry that a finished run leaves behind. `match` first requires an equal domain, equal tools
 * and a self-consistent entry. It then tries a raw token-prefix route and, failing that, a
 * message-level continuation route that joins the cached rows to a tokenizer-encoded tail. The
 * continuation depends on the cached turn: a text turn is answered by one user message, and a turn
 * with tool calls by its tool results. Every hit reports the entry's `kvPosition` as already held,
 * and `storableEntry` only produces entries that pass the checks `match` makes later.
 */
#include "MorvaEngineServer/Core/Session/ServerPromptCache.hpp"

#include "Platform/Sha256.hpp"
#include "Platform/Unicode.hpp"

#include <algorithm>

namespace morva {

namespace {

using Message = GFTokenizer::Message;
using Role = GFTokenizer::Role;

// Absent matches only absent; two present strings match when they are Unicode-canonically equal,
// so differently normalized spellings of the same text count as the same.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || unicode::canonicallyEqual(*a, *b);
}

// The cached ids followed by the continuation (and, after a token-limit stop, the boundary token
// the continuation must follow).
ServerPromptCacheHit continued(const ServerPromptCacheEntry& entry, std::span<const int32_t> before,
                               std::span<const int32_t> continuation) {
    // Example: 100 backed ids, a one-token `before` and a 12-id continuation give 113 ids, while
    // the hit still reports 100 cached tokens, so only the last 13 are prefilled.
    std::vector<int32_t> ids;
    ids.reserve(entry.kvBackedTokenIDs.size() + before.size() + continuation.size());
    ids.insert(ids.end(), entry.kvBackedTokenIDs.begin(), entry.kvBackedTokenIDs.end());
    ids.insert(ids.end(), before.begin(), before.end());
    ids.insert(ids.end(), continuation.begin(), continuation.end());
    return {std::move(ids), entry.kvPosition};
}

// One tool message per cached call, in the calls' order, answering that call.
bool answersCalls(std::span<const Message> results,
                  const std::vector<GFTokenizer::HistoricalToolCall>& calls) {
    // Extra or missing results are a miss: with two cached calls, exactly two tool messages must
    // follow the echoed assistant turn.
    if (results.size() != calls.size())
        return false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Message& result = results[i];
        // Each result must be a plain tool reply that carries a call id and content and makes no
        // calls of its own.
        if (result.role != Role::tool || !result.toolCallID || !result.content || !result.toolCalls.empty())
            return false;
        if (!unicode::canonicallyEqual(*result.toolCallID, calls[i].id))
            return false;
        // The name is optional, but when it is given it must match the call's name.
        if (result.name && !unicode::canonicallyEqual(*result.name, calls[i].name))
            return false;
    }
    return true;
}

ServerPromptCacheMatch matchToolResultContinuation(const ServerPromptCacheEntry& entry,
                                                   const ValidatedChatRequest& request,
                                                   std::span<const Message> continuation,
                                                   const GFTokenizer& tokenizer) {
    const CachedAssistantTurn& turn = entry.assistantTurn;
    // Only a run that stopped on its tool calls can be continued with tool results.
    if (turn.rawStopReason != StopReason::toolCalls || !answersCalls(continuation, turn.message.toolCalls))
        return std::nullopt;
    std::vector<int32_t> ids;
    // The tokenizer renders the new tail from the whole conversation; any exception it throws
    // becomes a miss, which keeps `match` from throwing.
    try {
        ids = tokenizer.encodeToolResultContinuation(entry.inputMessages, turn.message, request.messages,
                                                     request.tools);
    } catch (...) {
        return std::nullopt;
    }
    // The encoding starts with "<|tool_response>", the token that ended the cached run.
    if (ids.empty() || ids.front() != entry.uncommittedBoundaryTokenIDs.front())
        return std::nullopt;
    // Nothing is prepended, because the encoding's first id is the boundary token itself and it is
    // run as the first new row.
    return continued(entry, {}, ids);
}

char const* profileExpertPolicy(RuntimeExpertCachePolicy policy) {
    // Any policy other than `lru` is written as "lfu".
    return policy == RuntimeExpertCachePolicy::lru ? "lru" : "lfu";
}

} // namespace

ServerPromptCacheDomain ServerPromptCacheDomain::make(std::string modelID,
                                                      std::optional<std::string> sourceSnapshotHash,
                                                      const RuntimeConfiguration& configuration,
                                                      int64_t maximumContext,
                                                      std::string_view chatTemplateBytes) {
    ServerPromptCacheDomain domain;
    domain.modelID = std::move(modelID);
    domain.sourceSnapshotHash = std::move(sourceSnapshotHash);
    // Any change to the profile settings changes this digest and so the domain, which keeps rows
    // built under another configuration from matching.
    domain.runtimeProfileHash = Sha256::hex(runtimeProfileText(configuration));
    domain.maximumContext = maximumContext;
    // The storage field is fixed here and is not read from the configuration.
    domain.kvStorage = "fp16";
    domain.fp16RingEnabled = configuration.fp16RingEnabled();
    domain.templateSHA256 = Sha256::hex(chatTemplateBytes);
    return domain;
}

std::string ServerPromptCacheDomain::runtimeProfileText(const RuntimeConfiguration& configuration) {
    // The fields keep a fixed order and spelling because the text feeds the profile digest that
    // domain equality compares.
    std::string text = std::to_string(configuration.expertCacheSlots());
    text += ':';
    text += profileExpertPolicy(configuration.expertCachePolicy());
    text += ':';
    text += rawValue(configuration.rdadvisePolicy());
    text += ':';
    text += configuration.prefillPolicy() == RuntimePrefillPolicy::chunked ? "chunked" : "off";
    text += ':';
    text += std::to_string(configuration.prefillChunkTokens());
    text += ':';
    text += configuration.headPath() == RuntimeHeadPath::logits ? "logits" : "fused-rows";
    return text;
}

ServerPromptCacheMatch ServerPromptCache::match(const ServerPromptCacheDomain& domain,
                                                const ValidatedChatRequest& request,
                                                std::span<const int32_t> renderedPromptIDs,
                                                const GFTokenizer& tokenizer) const {
    // A difference in domain or in tool definitions is a miss before any message or token is
    // compared.
    if (!entry || entry->domain != domain || entry->tools != request.tools)
        return std::nullopt;
    const ServerPromptCacheEntry& cached = *entry;
    const std::vector<int32_t>& rows = cached.kvBackedTokenIDs;
    // An entry whose cursor is zero, whose cursor disagrees with its held ids, or that lacks
    // exactly one boundary token is rejected, so every hit resumes exactly at `kvPosition`.
    if (cached.kvPosition < 1 || static_cast<uint64_t>(cached.kvPosition) != rows.size() ||
        cached.uncommittedBoundaryTokenIDs.size() != 1)
        return std::nullopt;

    // Prefix route: the new prompt extends the cached rows by at least one token.
    if (rows.size() < renderedPromptIDs.size() &&
        std::equal(rows.begin(), rows.end(), renderedPromptIDs.begin()))
        return ServerPromptCacheHit{{renderedPromptIDs.begin(), renderedPromptIDs.end()}, cached.kvPosition};

    // Continuation route: the cached conversation, the cached assistant turn as sent back, then
    // new messages.
    const std::vector<Message>& sent = request.messages;
    const size_t n = cached.inputMessages.size();
    // Example: with 3 cached input messages, the request needs at least 5: indices 0 to 2 equal to
    // the cache, index 3 the echoed assistant turn, and index 4 onward new messages.
    if (sent.size() <= n + 1 ||
        !std::equal(cached.inputMessages.begin(), cached.inputMessages.end(), sent.begin()))
        return std::nullopt;
    const Message& assistant = cached.assistantTurn.message;
    // The message right after the cached conversation must be the cached assistant turn, as
    // `assistantMatches` defines it.
    if (!assistantMatches(sent[n], assistant))
        return std::nullopt;
    const std::span<const Message> continuation = std::span<const Message>(sent).subspan(n + 1);
    // A turn without calls is continued by a user message, and a turn with calls by the tool
    // results answering them.
    if (assistant.toolCalls.empty())
        return matchTextContinuation(cached, continuation, tokenizer);
    return matchToolResultContinuation(cached, request, continuation, tokenizer);
}

bool ServerPromptCache::assistantMatches(const Message& sent, const Message& cached) {
    // Both sides must be assistant messages.
    if (sent.role != Role::assistant || cached.role != Role::assistant)
        return false;
    // Tool calls compare with their own `==`, while the id and name use the canonical text
    // comparison.
    if (sent.toolCalls != cached.toolCalls || !sameOptionalText(sent.toolCallID, cached.toolCallID) ||
        !sameOptionalText(sent.name, cached.name))
        return false;
    // For a text turn the content must be present on both sides or absent on both, and canonically
    // equal when present.
    if (cached.toolCalls.empty())
        return sameOptionalText(sent.content, cached.content);
    // The turn's text before its calls is not echoed back reliably; only its absence is required.
    return (!sent.content || sent.content->empty()) && (!cached.content || cached.content->empty());
}

ServerPromptCacheMatch ServerPromptCache::matchTextContinuation(const ServerPromptCacheEntry& entry,
                                                                std::span<const Message> continuation,
                                                                const GFTokenizer& tokenizer) {
    // Only one new message is allowed; a user message followed by anything more is a miss.
    if (continuation.size() != 1)
        return std::nullopt;
    const Message& user = continuation.front();
    // It must be a plain user message with content, with no tool calls and no tool call id.
    if (user.role != Role::user || !user.content || !user.toolCalls.empty() || user.toolCallID)
        return std::nullopt;
    const StopReason reason = entry.assistantTurn.rawStopReason;
    // Only an end-of-turn or token-limit stop leaves a state that a user message can follow.
    if ((reason != StopReason::endOfTurn && reason != StopReason::maxTokens) ||
        entry.uncommittedBoundaryTokenIDs.size() != 1)
        return std::nullopt;
    std::vector<int32_t> next;
    try {
        // An encoding failure is a miss rather than an error.
        next = tokenizer.encodeTextContinuation(*user.content);
    } catch (...) {
        return std::nullopt;
    }
    // The boundary is the last sampled token, which was never run through the model.
    const int32_t boundary = entry.uncommittedBoundaryTokenIDs.front();
    if (reason == StopReason::endOfTurn) {
        // The run ended by sampling "<turn|>", which is exactly where the continuation begins.
        if (next.empty() || next.front() != boundary)
            return std::nullopt;
        return continued(entry, {}, next);
    }
    // A token-limit stop: the last sampled token was shown but never run; it goes first.
    return continued(entry, std::span<const int32_t>(&boundary, 1), next);
}

std::optional<ServerPromptCacheEntry>
ServerPromptCache::storableEntry(const ServerPromptCacheDomain& domain, const ValidatedChatRequest& request,
                                 std::string_view visibleText, std::span<const ParsedToolCall> toolCalls,
                                 const RawDecodeResult& result, bool stopStringMatched) {
    if (result.kvPosition == 0 || static_cast<uint64_t>(result.kvPosition) != result.kvBackedTokenIDs.size())
        return std::nullopt;
    if (result.uncommittedBoundaryTokenIDs.size() != 1 || stopStringMatched)
        return std::nullopt;
    // Runs that stop on eos or on a stop string are not stored; these three reasons are the only
    // ones the two continuation routes accept.
    if (result.reason != StopReason::endOfTurn && result.reason != StopReason::maxTokens &&
        result.reason != StopReason::toolCalls)
        return std::nullopt;

    std::vector<GFTokenizer::HistoricalToolCall> calls;
    calls.reserve(toolCalls.size());
    // Calls are copied in parse order, the order `answersCalls` later requires of the tool
    // results.
    for (const ParsedToolCall& call : toolCalls)
        calls.push_back({call.id, call.name, call.arguments});
    std::optional<std::string> content;
    if (calls.empty())
        content = std::string(visibleText);
    // With calls, the content stays absent, which `assistantMatches` pairs with an absent or empty
    // echoed content; the tool call id and name are absent too.
    Message assistant(Role::assistant, std::move(content), std::move(calls), std::nullopt, std::nullopt);

    // The request's messages and tools are stored as sent, so a later request is compared against
    // exactly these.
    return ServerPromptCacheEntry{domain,
                                  request.messages,
                                  request.tools,
                                  CachedAssistantTurn{std::move(assistant), result.reason},
                                  result.kvBackedTokenIDs,
                                  result.uncommittedBoundaryTokenIDs,
                                  result.kvPosition};
}

} // namespace morva
