#pragma once
// A pretrained tokenizer read from a tokenizer folder ("tokenizer.json", "tokenizer_config.json"
// and a chat template). Strict: a component type or option this library does not implement is a
// load error naming it, never a silent mis-tokenization. Immutable once loaded.

#include "MorvaEngine/Tokenization/Pretrained/AddedVocabulary.hpp"
#include "MorvaEngine/Tokenization/Pretrained/BpeModel.hpp"
#include "MorvaEngine/Tokenization/Pretrained/Normalizer.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PreTokenizer.hpp"
#include "MorvaEngine/Tokenization/Pretrained/TokenDecoder.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson {
struct padded_string;
}

namespace morva {

namespace jinja {
class Value;
class Template;
} // namespace jinja

class PretrainedTokenizer {
  public:
    // Loads a folder: "tokenizer.json" (required), "tokenizer_config.json" (optional), and the
    // chat template from "chat_template.jinja", else "chat_template.json", else the config's
    // "chat_template". Throws PretrainedTokenizerError (a chat template that does not parse
    // is a malformed file).
    static std::shared_ptr<const PretrainedTokenizer> loadFolder(const std::string& folder);

    // Builds a tokenizer from file contents; `configJSON` may be empty (no config).
    static std::shared_ptr<const PretrainedTokenizer> fromJSON(std::string_view tokenizerJSON,
                                                               std::string_view configJSON,
                                                               std::optional<std::string> chatTemplate);

    // Encodes text without adding special tokens; added-token markup in the text becomes its id.
    std::vector<int32_t> encode(std::string_view text) const;

    // Decodes ids. Ids without a piece (outside the vocabulary, negative) contribute nothing.
    std::string decode(std::span<const int64_t> ids, bool skipSpecialTokens) const;

    std::optional<int32_t> tokenToId(std::string_view token) const;
    std::optional<std::string_view> idToToken(int64_t id) const;
    bool isSpecialToken(int64_t id) const { return added_.isSpecial(id); }

    std::optional<int32_t> bosTokenId() const noexcept { return bosId_; }
    std::optional<int32_t> eosTokenId() const noexcept { return eosId_; }

    bool hasChatTemplate() const noexcept { return chatTemplate_ != nullptr; }
    const std::string& chatTemplateSource() const noexcept { return chatTemplateSource_; }

    // Renders the chat template with `messages` (a list of maps), `tools` (a list of maps, or
    // undefined for none), the generation prompt flag, the config's special tokens
    // ("bos_token", "eos_token", "unk_token", "pad_token") and `extraVariables`, which win over
    // all of these. Throws PretrainedTokenizerError(noChatTemplate) or jinja::TemplateError.
    std::string
    renderChatTemplate(const jinja::Value& messages, const jinja::Value& tools, bool addGenerationPrompt,
                       const std::vector<std::pair<std::string, jinja::Value>>& extraVariables) const;
    // The same, encoded without added special tokens (the template writes its own).
    std::vector<int32_t>
    applyChatTemplate(const jinja::Value& messages, const jinja::Value& tools, bool addGenerationPrompt,
                      const std::vector<std::pair<std::string, jinja::Value>>& extraVariables) const;

    ~PretrainedTokenizer();

  private:
    PretrainedTokenizer() = default;
    static std::shared_ptr<const PretrainedTokenizer> build(const simdjson::padded_string& tokenizerJSON,
                                                            const simdjson::padded_string* configJSON,
                                                            std::optional<std::string> chatTemplate);
    void encodeSection(std::string_view text, bool atTextStart, std::vector<int32_t>& out) const;

    Normalizer normalizer_;
    PreTokenizer preTokenizer_;
    TokenDecoder decoder_;
    std::unique_ptr<BpeModel> model_;
    AddedVocabulary added_;
    std::optional<int32_t> bosId_;
    std::optional<int32_t> eosId_;
    std::map<std::string, std::string> specialTokenTexts_; // "bos_token" -> "<bos>", ...
    std::string chatTemplateSource_;
    std::shared_ptr<const jinja::Template> chatTemplate_;
};

} // namespace morva
