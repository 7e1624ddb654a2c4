#pragma once
// The engine's view of the served model's tokenizer: the library tokenizer of the model's
// tokenizer folder, the special-token ids the engine relies on (resolved once, when made), plain
// encoding and decoding in 32-bit ids, the chat message model, the rule that finds the
// tokenizer folder of a model directory, and process-wide loading that shares one load per
// tokenizer source.

#include "MorvaEngine/Tokenization/GFTokenizerError.hpp"
#include "MorvaEngine/Tokenization/JSONValue.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

class GFTokenizer {
  public:
    static constexpr std::string_view modelID = "google/gemma-4-26B-A4B-it";
    static constexpr std::string_view chatTemplateIdentity = "gemma4-it-text-no-tools-v1";
    static constexpr std::string_view toolChatTemplateIdentity = "gemma4-it-tools-jinja-v1";
    static constexpr int64_t fixedVocabSize = 262144;

    enum class Role { system, developer, user, assistant, tool };
    // Nothing for any text other than the five role names.
    static std::optional<Role> roleFromRawValue(std::string_view text);
    static std::string_view rawValue(Role role);

    struct HistoricalToolCall {
        std::string id;
        std::string name;
        JSONValue arguments;
        friend bool operator==(const HistoricalToolCall& a, const HistoricalToolCall& b);
    };

    struct FunctionDefinition {
        std::string name;
        std::string description;
        JSONValue parameters;
        friend bool operator==(const FunctionDefinition& a, const FunctionDefinition& b);
    };

    struct Message {
        Role role;
        std::optional<std::string> content;
        std::vector<HistoricalToolCall> toolCalls;
        std::optional<std::string> toolCallID;
        std::optional<std::string> name;

        Message(Role role, std::optional<std::string> content, std::vector<HistoricalToolCall> toolCalls,
                std::optional<std::string> toolCallID, std::optional<std::string> name)
            : role(role), content(std::move(content)), toolCalls(std::move(toolCalls)),
              toolCallID(std::move(toolCallID)), name(std::move(name)) {}
        Message(Role role, std::string content) : role(role), content(std::move(content)) {}

        // Field by field; texts compare under canonical equivalence.
        friend bool operator==(const Message& a, const Message& b);
    };

    // What the folder finder asks of the file system.
    class FileSystem {
      public:
        virtual ~FileSystem() = default;
        virtual bool fileExists(const std::string& path) const = 0;
        static const FileSystem& standard();
    };

    using Environment = std::map<std::string, std::string>;

    // Resolves the special-token ids; throws GFTokenizerError::missingSpecialToken.
    explicit GFTokenizer(std::shared_ptr<const PretrainedTokenizer> tokenizer);

    // Loading goes through the process-wide coordinator: one load per source at a time, shared
    // by concurrent callers, and a successful load reused. Loading by model id needs a hub
    // client, which this build does not have: it throws PretrainedTokenizerError(notAvailable).
    static GFTokenizer load();
    static GFTokenizer load(const std::string& folder);
    static GFTokenizer load(const std::string& modelDirectory, const Environment& environment);

    // The model directory's "tokenizer" folder when it holds "tokenizer.json"; otherwise the
    // folder MORVA_ENGINE_TOKENIZER_DIR names (non-empty, holding "tokenizer.json"); otherwise
    // nothing. Results are standardized absolute paths.
    static std::optional<std::string> tokenizerFolder(const std::string& modelDirectory,
                                                      const Environment& environment,
                                                      const FileSystem& fileSystem);

    // --- Prompt rendering ---

    // The hand-built turn markup of a text-only conversation: "<bos>", one turn per message with
    // its content trimmed, then the generation prompt with an empty thought channel. The caller
    // encodes the text without adding a begin token. Throws GFTokenizerError::invalidChatTemplate
    // for a message without content or a system message after the first.
    static std::string applyChatTemplate(const std::vector<Message>& messages);

    // The tokenizer folder's chat template rendered with the messages and tools and encoded.
    // Throws GFTokenizerError::missingToolTemplate without a template, and passes on the
    // conversion's GemmaToolCallParserError and the template engine's error.
    std::vector<int32_t> encodeToolChat(const std::vector<Message>& messages,
                                        const std::vector<FunctionDefinition>& tools) const;
    // The text `encodeToolChat` encodes: the template's rendering of the same conversation.
    std::string renderToolChat(const std::vector<Message>& messages,
                               const std::vector<FunctionDefinition>& tools) const;

    // The ids that follow a cached assistant turn when the next request adds one user message:
    // the "<turn|>" that ended the turn (sampled, never run through the model), the user turn and
    // the generation prompt.
    std::vector<int32_t> encodeTextContinuation(std::string_view userContent) const;

    // The ids that follow a cached assistant turn that made tool calls when the next request adds
    // their results: whatever the full rendering of the new conversation holds after the cached
    // turn's tool-call block, which must begin with "<|tool_response>" (the token that ended the
    // cached run). Throws GFTokenizerError::invalidChatTemplate when the block cannot be found
    // once, or the rest does not begin there; rendering errors pass through.
    std::vector<int32_t> encodeToolResultContinuation(const std::vector<Message>& cachedMessages,
                                                      const Message& assistant,
                                                      const std::vector<Message>& incomingMessages,
                                                      const std::vector<FunctionDefinition>& tools) const;

    // No end token is ever added; with `addBOS` the begin token comes first.
    std::vector<int32_t> encode(std::string_view text, bool addBOS) const;
    // Ids without a piece (outside the vocabulary, negative) contribute nothing.
    std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens) const;

    int32_t bosID() const noexcept { return bosID_; }
    int32_t eosID() const noexcept { return eosID_; }
    int32_t padID() const noexcept { return padID_; }
    int32_t endOfTurnID() const noexcept { return endOfTurnID_; }
    int32_t toolCallStartID() const noexcept { return toolCallStartID_; }
    int32_t toolCallEndID() const noexcept { return toolCallEndID_; }
    int32_t toolResponseID() const noexcept { return toolResponseID_; }
    int32_t toolResponseEndID() const noexcept { return toolResponseEndID_; }
    int32_t channelStartID() const noexcept { return channelStartID_; }
    int32_t channelEndID() const noexcept { return channelEndID_; }
    const std::set<int32_t>& stopTokenIDs() const noexcept { return stopTokenIDs_; }
    int64_t vocabSize() const noexcept { return vocabSize_; }
    const std::shared_ptr<const PretrainedTokenizer>& tokenizer() const noexcept { return tokenizer_; }

  private:
    int32_t bosID_ = 0;
    int32_t eosID_ = 0;
    int32_t padID_ = 0;
    int32_t endOfTurnID_ = 0;
    int32_t toolCallStartID_ = 0;
    int32_t toolCallEndID_ = 0;
    int32_t toolResponseID_ = 0;
    int32_t toolResponseEndID_ = 0;
    int32_t channelStartID_ = 0;
    int32_t channelEndID_ = 0;
    std::set<int32_t> stopTokenIDs_;
    int64_t vocabSize_ = fixedVocabSize;
    std::shared_ptr<const PretrainedTokenizer> tokenizer_;
};

// Every position at which `pattern` starts in `list`, ascending; overlapping matches all count.
// An empty pattern matches nowhere.
template <class T>
std::vector<std::size_t> subsequenceStartIndices(std::span<const T> list, std::span<const T> pattern) {
    std::vector<std::size_t> starts;
    if (pattern.empty() || list.size() < pattern.size())
        return starts;
    for (std::size_t at = 0; at + pattern.size() <= list.size(); ++at)
        if (std::equal(pattern.begin(), pattern.end(), list.begin() + static_cast<std::ptrdiff_t>(at)))
            starts.push_back(at);
    return starts;
}

// Where a tokenizer comes from: a model id, or a folder (its standardized absolute path).
struct GFTokenizerLoadSource {
    enum class Kind { pretrained, local };
    Kind kind;
    std::string text;
    auto operator<=>(const GFTokenizerLoadSource&) const = default;
};

// Runs at most one load per source at a time, lets concurrent callers share it, and keeps a
// successful result for the life of the process; a failed load is forgotten once the caller
// that started it sees the failure, so the next request loads again.
class GFTokenizerLoadCoordinator {
  public:
    using Loader = std::function<GFTokenizer(const GFTokenizerLoadSource&)>;
    // Told, outside the lock, each time a caller finds its source's job already there and shares
    // it: what a test waits on to know that every caller has arrived.
    using Joined = std::function<void(const GFTokenizerLoadSource&)>;

    explicit GFTokenizerLoadCoordinator(Loader loader, Joined joined = {});
    static GFTokenizerLoadCoordinator& shared();

    GFTokenizer load(const GFTokenizerLoadSource& source);

  private:
    struct Job;
    Loader loader_;
    Joined joined_;
    std::mutex mutex_;
    std::map<GFTokenizerLoadSource, std::shared_ptr<Job>> tasks_;
};

} // namespace morva
