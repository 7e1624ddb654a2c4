// Turning a chat into the ids the generation loop prefills: the hand-built turn markup of text-only
// conversations, the chat template's rendering when tools are involved, and the ids that continue
// a cached assistant turn.

#include "MorvaEngine/Tokenization/GFTokenizer.hpp"
#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"
#include "Platform/Unicode.hpp"

namespace morva {

namespace {

constexpr std::string_view generationPrompt = "<|turn>model\n<|channel>thought\n<channel|>";

// Turn markup names the assistant "model"; every other role is written as its raw value.
std::string_view roleWord(GFTokenizer::Role role) {
    return role == GFTokenizer::Role::assistant ? "model" : GFTokenizer::rawValue(role);
}

// Appends one turn, trimming the content's surrounding whitespace. For example, role "user" with
// content "  Hi\n" appends "<|turn>user\nHi<turn|>\n".
void appendTurn(std::string& text, std::string_view role, std::string_view content) {
    text += "<|turn>";
    text += role;
    text += '\n';
    text += unicode::trimmingWhiteSpace(content);
    text += "<turn|>\n";
}

jinja::Value str(std::string_view text) {
    return jinja::Value::string(std::string(text));
}

jinja::Value templateValue(const JSONValue& value) {
    return jinja::Value::fromSendable(value.jinjaSendableValue());
}

// "role" and "content" are always present, with content as none when absent. "tool_calls",
// "tool_call_id" and "name" are added only when the message has them, so a template test for those
// keys sees them undefined rather than empty.
jinja::Value messageMap(const GFTokenizer::Message& message) {
    std::vector<std::pair<std::string, jinja::Value>> entries;
    entries.emplace_back("role", str(GFTokenizer::rawValue(message.role)));
    entries.emplace_back("content", message.content ? str(*message.content) : jinja::Value::none());
    if (!message.toolCalls.empty()) {
        jinja::List calls;
        for (const GFTokenizer::HistoricalToolCall& call : message.toolCalls) {
            jinja::Value function = jinja::Value::dict(std::vector<std::pair<std::string, jinja::Value>>{
                {"name", str(call.name)}, {"arguments", templateValue(call.arguments)}});
            // Each historical call takes the shape {id, type: "function", function: {name,
            // arguments}}, with the arguments passed on as a template value rather than as encoded
            // JSON text.
            calls.push_back(jinja::Value::dict(std::vector<std::pair<std::string, jinja::Value>>{
                {"id", str(call.id)}, {"type", str("function")}, {"function", function}}));
        }
        entries.emplace_back("tool_calls", jinja::Value::list(std::move(calls)));
    }
    if (message.toolCallID)
        entries.emplace_back("tool_call_id", str(*message.toolCallID));
    if (message.name)
        entries.emplace_back("name", str(*message.name));
    return jinja::Value::dict(std::move(entries));
}

jinja::Value toolMap(const GFTokenizer::FunctionDefinition& tool) {
    jinja::Value function = jinja::Value::dict(
        std::vector<std::pair<std::string, jinja::Value>>{{"name", str(tool.name)},
                                                          {"description", str(tool.description)},
                                                          {"parameters", templateValue(tool.parameters)}});
    return jinja::Value::dict(
        std::vector<std::pair<std::string, jinja::Value>>{{"type", str("function")}, {"function", function}});
}

} // namespace

// Example: [system "Be brief", user "Hi"] gives "<bos><|turn>system\nBe
// brief<turn|>\n<|turn>user\nHi<turn|>\n" followed by the generation prompt. Both checks run
// before a message is appended, so a bad message throws without any partial text being returned.
std::string GFTokenizer::applyChatTemplate(const std::vector<Message>& messages) {
    std::string text = "<bos>";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& message = messages[i];
        if (!message.content)
            throw GFTokenizerError::invalidChatTemplate("text-only messages require content");
        // Only a system role is restricted to the first position; developer messages may appear
        // anywhere.
        if (i > 0 && message.role == Role::system)
            throw GFTokenizerError::invalidChatTemplate("system message must be first");
        appendTurn(text, roleWord(message.role), *message.content);
    }
    text += generationPrompt;
    return text;
}

std::vector<int32_t> GFTokenizer::encodeToolChat(const std::vector<Message>& messages,
                                                 const std::vector<FunctionDefinition>& tools) const {
    // Encodes with the library tokenizer directly rather than `encode`, so no `addBOS` choice is
    // applied here; the rendered text carries its own markup.
    return tokenizer_->encode(renderToolChat(messages, tools));
}

std::string GFTokenizer::renderToolChat(const std::vector<Message>& messages,
                                        const std::vector<FunctionDefinition>& tools) const {
    // The template's presence is checked before any message or tool map is built.
    if (!tokenizer_->hasChatTemplate())
        throw GFTokenizerError::missingToolTemplate();
    // The template's lists and maps are freed when the arena ends, whatever the template did.
    jinja::ContainerArena arena;
    jinja::List messageMaps;
    messageMaps.reserve(messages.size());
    for (const Message& message : messages)
        messageMaps.push_back(messageMap(message));
    jinja::List toolMaps;
    toolMaps.reserve(tools.size());
    for (const FunctionDefinition& tool : tools)
        toolMaps.push_back(toolMap(tool));
    return tokenizer_->renderChatTemplate(jinja::Value::list(std::move(messageMaps)),
                                          jinja::Value::list(std::move(toolMaps)), true,
                                          {{"enable_thinking", jinja::Value::boolean(false)}});
}

// The leading "\n" is the newline that follows "<turn|>" in the turn markup. The cached run
// stopped at the sampled "<turn|>" token, so this newline is still owed.
std::vector<int32_t> GFTokenizer::encodeTextContinuation(std::string_view userContent) const {
    std::string text = "\n";
    appendTurn(text, "user", userContent);
    text += generationPrompt;
    // The end-of-turn marker is placed as its id rather than as text, so the result holds exactly
    // `endOfTurnID_` at the front. The text after it is encoded without a begin token.
    std::vector<int32_t> ids{endOfTurnID_};
    std::vector<int32_t> rest = encode(text, false);
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
}

std::vector<int32_t> GFTokenizer::encodeToolResultContinuation(
    const std::vector<Message>& cachedMessages, const Message& assistant,
    const std::vector<Message>& incomingMessages, const std::vector<FunctionDefinition>& tools) const {
    // The cached conversation plus the assistant turn is rendered, to get the tool-call block
    // exactly as the template writes it.
    std::vector<Message> cachedTurns = cachedMessages;
    cachedTurns.push_back(assistant);
    const std::vector<int32_t> cached = encodeToolChat(cachedTurns, tools);
    const std::vector<int32_t> full = encodeToolChat(incomingMessages, tools);

    // The cached turn's tool-call block: from the start marker of its first call to the last end
    // marker, both included.
    const auto missing = [] {
        return GFTokenizerError::invalidChatTemplate("cached assistant tool-call boundary is missing");
    };
    const std::size_t calls = assistant.toolCalls.size();
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < cached.size(); ++i)
        if (cached[i] == toolCallStartID_)
            starts.push_back(i);
    // With k calls, the block starts at the k-th start marker counted from the end. For example,
    // markers at [10, 40, 55] with 2 calls give `blockStart` 40. Zero calls, or fewer markers than
    // calls, throws.
    if (calls == 0 || starts.size() < calls)
        throw missing();
    const auto lastEnd = std::find(cached.rbegin(), cached.rend(), toolCallEndID_);
    if (lastEnd == cached.rend())
        throw missing();
    const std::size_t blockStart = starts[starts.size() - calls];
    // Example: 100 ids with the last end marker at index 80. `lastEnd` is rbegin+19, so
    // rend-lastEnd = 100-19 = 81, one past the marker.
    const std::size_t blockEnd = static_cast<std::size_t>(cached.rend() - lastEnd); // one past the marker
    if (blockEnd <= blockStart) // end marker before the start
        throw missing();

    const std::span<const int32_t> block(cached.data() + blockStart, blockEnd - blockStart);
    // The block must occur exactly once in the new rendering. It is absent when the template
    // renders the history differently, and found more than once when the same calls repeat.
    const std::vector<std::size_t> found = subsequenceStartIndices(std::span<const int32_t>(full), block);
    if (found.size() != 1)
        throw GFTokenizerError::invalidChatTemplate("cached assistant tool-call boundary is ambiguous");
    // Everything after the block is the continuation, and it must open with `toolResponseID_`, the
    // token that ended the cached run.
    std::vector<int32_t> continuation(full.begin() + static_cast<std::ptrdiff_t>(found[0] + block.size()),
                                      full.end());
    if (continuation.empty() || continuation.front() != toolResponseID_)
        throw GFTokenizerError::invalidChatTemplate(
            "tool-result continuation does not begin at the KV boundary");
    return continuation;
}

} // namespace morva
