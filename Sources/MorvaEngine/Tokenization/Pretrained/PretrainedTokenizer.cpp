/*
 * Reads a tokenizer folder's JSON into a normalizer, a pre-tokenizer, a decoder, a BPE model and
 * an added vocabulary, then encodes and decodes text with them. Every JSON object is read through
 * StrictObject, which records each key asked for; on finish it refuses any key it did not record
 * as unsupported, so each reader must touch every key it accepts before finishing. build parses
 * tokenizer.json first, then the optional config for special-token texts and a fallback chat
 * template. It resolves the bos and eos ids last, through tokenToId, which needs the model and
 * added vocabulary already in place. Encoding splits raw text at added-token matches, normalizes
 * each gap, splits again at normalized added tokens, and then pre-tokenizes each piece and hands
 * every word to the model.
 */
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizer.hpp"

#include "MorvaEngine/Tokenization/Jinja/JinjaTemplate.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizerError.hpp"

#include "Platform/PathJoin.hpp"
#include "Platform/WholeFile.hpp"

#include <cerrno>
#include <cstring>
#include <simdjson.h>

namespace morva {
namespace {

using Error = PretrainedTokenizerError;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Both helpers throw, so callers can use them as the last statement of a non-void function without
// returning a value.
[[noreturn]] void malformed(const std::string& what) {
    throw Error(Error::Case::malformedFile, what);
}
[[noreturn]] void unsupported(const std::string& what) {
    throw Error(Error::Case::unsupportedComponent, what);
}

// Returns the array view itself, so it stays valid only while the parser that produced `e` lives.
simdjson::dom::array arrayOf(element e, const std::string& what) {
    simdjson::dom::array array;
    if (e.get_array().get(array) != simdjson::SUCCESS)
        malformed(what + " is not an array");
    return array;
}

// Reads a whole file; nothing when it does not exist.
std::optional<simdjson::padded_string> readFile(const std::string& path) {
    simdjson::padded_string data;
    // The callback receives the file size and returns a buffer of exactly that many bytes;
    // padded_string adds the trailing padding simdjson needs for parsing.
    const std::optional<WholeFileFailure> failure = readWholeFile(path, [&](uint64_t size) {
        data = simdjson::padded_string(static_cast<size_t>(size));
        return data.data();
    });
    if (!failure)
        return data;
    // Only a missing file on open becomes "nothing". Any other open error, and every status or
    // read error, falls through to the strerror throw below.
    switch (failure->step) {
    case WholeFileFailure::Step::open:
        if (failure->errorNumber == ENOENT)
            return std::nullopt;
        break;
    case WholeFileFailure::Step::notRegular:
        throw Error(Error::Case::unreadableFile, path + ": not a regular file");
    case WholeFileFailure::Step::shrank:
        throw Error(Error::Case::unreadableFile, path + ": file shrank while reading");
    case WholeFileFailure::Step::status:
    case WholeFileFailure::Step::read:
        break;
    }
    throw Error(Error::Case::unreadableFile, path + ": " + std::strerror(failure->errorNumber));
}

// An object whose every key must be consumed: a key nobody asked for is an unsupported option.
class StrictObject {
  public:
    // The type is checked first because value_unsafe assumes the conversion succeeds.
    StrictObject(element e, std::string where) : where_(std::move(where)) {
        if (e.type() != element_type::OBJECT)
            malformed(where_ + " is not an object");
        object_ = e.get_object().value_unsafe();
    }

    // The key is recorded before the lookup, so asking for an absent key still marks it as known.
    // Asking for the same key twice only adds a duplicate entry.
    std::optional<element> optional(std::string_view key) {
        seen_.emplace_back(key);
        element e;
        if (object_.at_key(key).get(e) != simdjson::SUCCESS)
            return std::nullopt;
        return e;
    }
    element required(std::string_view key) {
        auto e = optional(key);
        if (!e)
            malformed(where_ + " has no \"" + std::string(key) + "\"");
        return *e;
    }
    std::string string(std::string_view key) {
        element e = required(key);
        if (e.type() != element_type::STRING)
            malformed(where_ + " \"" + std::string(key) + "\" is not a string");
        return std::string(e.get_string().value_unsafe());
    }
    // An explicit JSON null counts as absent and yields `fallback`, like a missing key.
    bool boolean(std::string_view key, bool fallback) {
        auto e = optional(key);
        if (!e || e->is_null())
            return fallback;
        if (e->type() != element_type::BOOL)
            malformed(where_ + " \"" + std::string(key) + "\" is not a boolean");
        return e->get_bool().value_unsafe();
    }
    // get_uint64 fails for negative numbers, fractions and non-numbers alike, and all of these
    // give the same error.
    uint64_t count(std::string_view key) {
        element e = required(key);
        uint64_t v;
        if (e.get_uint64().get(v) != simdjson::SUCCESS)
            malformed(where_ + " \"" + std::string(key) + "\" is not a non-negative integer");
        return v;
    }
    // Keys this library does not implement are refused by name.
    void finish() const {
        // Each field is compared against every recorded key, so the cost is fields times recorded
        // keys. This is fine for the small option objects read here.
        for (auto field : object_) {
            bool known = false;
            for (const auto& k : seen_)
                known = known || k == field.key;
            if (!known)
                unsupported(where_ + " option \"" + std::string(field.key) + "\"");
        }
    }
    const std::string& where() const { return where_; }

  private:
    object object_;
    std::string where_;
    std::vector<std::string> seen_;
};

// A pattern {"String": "..."}; the regular-expression form is not implemented.
std::string literalPattern(StrictObject& owner) {
    // Asking for "pattern" marks it as known on the owner. The pattern object gets its own
    // StrictObject, so a key other than "String" inside it is refused too.
    StrictObject pattern(owner.required("pattern"), owner.where() + " pattern");
    // "Regex" is looked up before "String", so a regex pattern is reported as unsupported rather
    // than as a missing string.
    if (pattern.optional("Regex"))
        unsupported(owner.where() + " pattern Regex");
    std::string text = pattern.string("String");
    pattern.finish();
    if (text.empty())
        malformed(owner.where() + " has an empty pattern");
    return text;
}

std::string singleCharacter(StrictObject& owner, std::string_view key) {
    std::string text = owner.string(key);
    // The byte length comes from the UTF-8 lead byte alone. For example, "a" gives 1, and the
    // three-byte "▁" (lead byte 0xE2) gives 3. The whole string must be exactly that long, so "ab"
    // fails with n 1 and size 2.
    size_t n = text.empty() ? 0
                            : (static_cast<unsigned char>(text[0]) < 0x80   ? 1
                               : static_cast<unsigned char>(text[0]) < 0xE0 ? 2
                               : static_cast<unsigned char>(text[0]) < 0xF0 ? 3
                                                                            : 4);
    if (n == 0 || n != text.size())
        malformed(owner.where() + " \"" + std::string(key) + "\" is not one character");
    return text;
}

// A Sequence recurses into the same `out`, so nested sequences flatten into one step list in file
// order.
void readNormalizer(element e, Normalizer& out) {
    StrictObject o(e, "normalizer");
    std::string type = o.string("type");
    if (type == "Sequence") {
        auto list = arrayOf(o.required("normalizers"), "normalizer Sequence \"normalizers\"");
        for (element child : list)
            readNormalizer(child, out);
    } else if (type == "Replace") {
        // A second StrictObject over the same element is needed because literalPattern takes a
        // StrictObject. Reading "type" again marks it as known on `r`.
        StrictObject r(e, "normalizer Replace");
        r.string("type");
        std::string pattern = literalPattern(r);
        out.steps.push_back(Normalizer::Replace{pattern, r.string("content")});
        r.finish();
        // This returns before o.finish, because `o` never recorded "pattern" or "content" and
        // would refuse them.
        return;
    } else if (type == "Prepend") {
        out.steps.push_back(Normalizer::Prepend{o.string("prepend")});
    } else {
        unsupported("normalizer type " + type);
    }
    o.finish();
}

// As with normalizers, a Sequence flattens into `out.steps`. Split and Metaspace each check keys
// with their own StrictObject, so `o.finish` runs only for the Sequence branch.
void readPreTokenizer(element e, PreTokenizer& out) {
    StrictObject o(e, "pre_tokenizer");
    std::string type = o.string("type");
    if (type == "Sequence") {
        auto list = arrayOf(o.required("pretokenizers"), "pre_tokenizer Sequence \"pretokenizers\"");
        for (element child : list)
            readPreTokenizer(child, out);
        o.finish();
    } else if (type == "Split") {
        StrictObject s(e, "pre_tokenizer Split");
        s.string("type");
        PreTokenizer::Split split;
        split.pattern = literalPattern(s);
        std::string behavior = s.string("behavior");
        if (behavior == "Removed")
            split.behavior = SplitBehavior::removed;
        else if (behavior == "Isolated")
            split.behavior = SplitBehavior::isolated;
        else if (behavior == "MergedWithPrevious")
            split.behavior = SplitBehavior::mergedWithPrevious;
        else if (behavior == "MergedWithNext")
            split.behavior = SplitBehavior::mergedWithNext;
        else if (behavior == "Contiguous")
            split.behavior = SplitBehavior::contiguous;
        else
            unsupported("pre_tokenizer Split behavior " + behavior);
        // An absent, null or false "invert" is accepted. Only true is refused.
        if (s.boolean("invert", false))
            unsupported("pre_tokenizer Split invert true");
        s.finish();
        out.steps.push_back(split);
    } else if (type == "Metaspace") {
        // "prepend_scheme" is required here, while "split" defaults to true when absent or null.
        PreTokenizer::Metaspace meta;
        StrictObject m(e, "pre_tokenizer Metaspace");
        m.string("type");
        meta.replacement = singleCharacter(m, "replacement");
        std::string scheme = m.string("prepend_scheme");
        if (scheme == "always")
            meta.prependScheme = PrependScheme::always;
        else if (scheme == "first")
            meta.prependScheme = PrependScheme::first;
        else if (scheme == "never")
            meta.prependScheme = PrependScheme::never;
        else
            unsupported("pre_tokenizer Metaspace prepend_scheme " + scheme);
        meta.split = m.boolean("split", true);
        m.finish();
        out.steps.push_back(meta);
    } else {
        unsupported("pre_tokenizer type " + type);
    }
}

// ByteFallback and Fuse accept no key besides "type", so `o.finish` refuses any option they carry.
void readDecoder(element e, TokenDecoder& out) {
    StrictObject o(e, "decoder");
    std::string type = o.string("type");
    if (type == "Sequence") {
        auto list = arrayOf(o.required("decoders"), "decoder Sequence \"decoders\"");
        for (element child : list)
            readDecoder(child, out);
        o.finish();
    } else if (type == "Replace") {
        StrictObject r(e, "decoder Replace");
        r.string("type");
        std::string pattern = literalPattern(r);
        out.steps.push_back(TokenDecoder::Replace{pattern, r.string("content")});
        r.finish();
    } else if (type == "ByteFallback") {
        o.finish();
        out.steps.push_back(TokenDecoder::ByteFallback{});
    } else if (type == "Fuse") {
        o.finish();
        out.steps.push_back(TokenDecoder::Fuse{});
    } else if (type == "Strip") {
        StrictObject s(e, "decoder Strip");
        s.string("type");
        TokenDecoder::Strip strip;
        strip.content = singleCharacter(s, "content");
        // Both counts are required, and each must be a non-negative integer.
        strip.start = s.count("start");
        strip.stop = s.count("stop");
        s.finish();
        out.steps.push_back(strip);
    } else {
        unsupported("decoder type " + type);
    }
}

void readPostProcessor(element e) {
    StrictObject o(e, "post_processor");
    std::string type = o.string("type");
    // Special tokens are never added by this library (callers add <bos> themselves), so the
    // template that would add them is checked for shape only.
    if (type != "TemplateProcessing")
        unsupported("post_processor type " + type);
    // Only the presence of these keys is checked. Their contents are never read.
    o.required("single");
    o.required("pair");
    o.required("special_tokens");
    o.finish();
}

// Ids outside 0..INT32_MAX, or non-integers, are reported as an invalid model rather than a
// malformed file. For example, -1 and 2147483648 are both refused.
int32_t readId(element e, const std::string& where) {
    int64_t v;
    if (e.get_int64().get(v) != simdjson::SUCCESS || v < 0 || v > INT32_MAX)
        throw Error(Error::Case::invalidModel, where + " is not an id from 0 to 2147483647");
    return static_cast<int32_t>(v);
}

// Only BPE is accepted. Options that would change encoding are refused unless they are absent,
// null or neutral.
std::unique_ptr<BpeModel> readModel(element e) {
    StrictObject o(e, "model");
    std::string type = o.string("type");
    if (type != "BPE")
        unsupported("model type " + type);
    if (auto d = o.optional("dropout"); d && !d->is_null())
        unsupported("model BPE option \"dropout\"");
    // These two options pass only when they are absent, null or an empty string. Any non-empty
    // string, or any other type, is refused.
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        auto v = o.optional(key);
        if (v && !v->is_null() &&
            !(v->type() == element_type::STRING && v->get_string().value_unsafe().empty()))
            unsupported(std::string("model BPE option \"") + key + "\"");
    }
    BpeModel::Options options;
    // "unk_token" may be absent or null; otherwise it must be a string.
    if (auto unk = o.optional("unk_token"); unk && !unk->is_null()) {
        if (unk->type() != element_type::STRING)
            malformed("model \"unk_token\" is not a string");
        options.unkToken = std::string(unk->get_string().value_unsafe());
    }
    options.fuseUnk = o.boolean("fuse_unk", false);
    options.byteFallback = o.boolean("byte_fallback", false);
    options.ignoreMerges = o.boolean("ignore_merges", false);

    element vocabElement = o.required("vocab");
    if (vocabElement.type() != element_type::OBJECT)
        malformed("model \"vocab\" is not an object");
    std::vector<std::pair<std::string, int32_t>> vocab;
    object vocabObject = vocabElement.get_object().value_unsafe();
    // The vocab is passed on as (text, id) pairs in file order, without any check here for
    // repeated ids.
    vocab.reserve(vocabObject.size());
    for (auto field : vocabObject)
        vocab.emplace_back(std::string(field.key), readId(field.value, "vocab entry"));

    auto mergeArray = arrayOf(o.required("merges"), "model \"merges\"");
    // The merge views point into the parsed document. They stay valid while build's parser lives,
    // which covers the BpeModel construction below.
    std::vector<std::pair<std::string_view, std::string_view>> merges;
    merges.reserve(mergeArray.size());
    for (element m : mergeArray) {
        if (m.type() == element_type::STRING) {
            // The older encoding: "left right", split at the one space.
            std::string_view text = m.get_string().value_unsafe();
            // There must be exactly one space. For example, "h e" gives ("h", "e"), while "a b c"
            // and "ab" are refused. Pieces containing a space can only be written in the array
            // form.
            size_t space = text.find(' ');
            if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos)
                malformed("merge \"" + std::string(text) + "\" is not two pieces separated by one space");
            merges.emplace_back(text.substr(0, space), text.substr(space + 1));
        } else if (m.type() == element_type::ARRAY) {
            auto pair = arrayOf(m, "a merge");
            std::string_view left, right;
            if (pair.size() != 2 || pair.at(0).get_string().get(left) != simdjson::SUCCESS ||
                pair.at(1).get_string().get(right) != simdjson::SUCCESS)
                malformed("a merge is not a pair of strings");
            merges.emplace_back(left, right);
        } else {
            malformed("a merge is neither a string nor a pair");
        }
    }
    o.finish();
    return std::make_unique<BpeModel>(std::move(vocab), merges, options);
}

// Each entry is a strict object. "id" and "content" are required; the flags default to false,
// except "normalized", which defaults to true.
std::vector<AddedVocabulary::Token> readAddedTokens(element e) {
    std::vector<AddedVocabulary::Token> tokens;
    for (element item : arrayOf(e, "\"added_tokens\"")) {
        StrictObject o(item, "added token");
        AddedVocabulary::Token t;
        t.id = readId(o.required("id"), "added token id");
        t.content = o.string("content");
        t.singleWord = o.boolean("single_word", false);
        t.lstrip = o.boolean("lstrip", false);
        t.rstrip = o.boolean("rstrip", false);
        t.normalized = o.boolean("normalized", true);
        t.special = o.boolean("special", false);
        o.finish();
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// The parser owns the document, so the returned element must not outlive `parser`.
simdjson::dom::element parse(simdjson::dom::parser& parser, const simdjson::padded_string& text,
                             const char* file) {
    simdjson::dom::element root;
    if (auto error = parser.parse(text).get(root))
        malformed(std::string(file) + ": " + simdjson::error_message(error));
    return root;
}

// A config token entry is a string or an object with "content".
std::optional<std::string> configTokenText(object config, std::string_view key) {
    element e;
    if (config.at_key(key).get(e) != simdjson::SUCCESS || e.is_null())
        return std::nullopt;
    if (e.type() == element_type::STRING)
        return std::string(e.get_string().value_unsafe());
    std::string_view content;
    if (e.type() == element_type::OBJECT &&
        e.at_key("content").get_string().get(content) == simdjson::SUCCESS)
        return std::string(content);
    malformed("tokenizer_config.json \"" + std::string(key) + "\" is neither a string nor a token object");
}

// The config's "chat_template": a string, or a list of named templates of which "default" serves.
std::optional<std::string> configChatTemplate(object config) {
    element e;
    if (config.at_key("chat_template").get(e) != simdjson::SUCCESS || e.is_null())
        return std::nullopt;
    if (e.type() == element_type::STRING)
        return std::string(e.get_string().value_unsafe());
    if (e.type() == element_type::ARRAY) {
        for (element entry : arrayOf(e, "\"chat_template\"")) {
            std::string_view name, source;
            if (entry.at_key("name").get_string().get(name) == simdjson::SUCCESS && name == "default" &&
                entry.at_key("template").get_string().get(source) == simdjson::SUCCESS)
                return std::string(source);
        }
        return std::nullopt;
    }
    malformed("tokenizer_config.json \"chat_template\" is neither a string nor a list");
}

} // namespace

PretrainedTokenizer::~PretrainedTokenizer() = default;

// Only tokenizer.json is mandatory. A missing config or template file is skipped, but a present,
// unreadable one throws.
std::shared_ptr<const PretrainedTokenizer> PretrainedTokenizer::loadFolder(const std::string& folder) {
    const std::string tokenizerPath = joinPath(folder, "tokenizer.json");
    auto tokenizerJSON = readFile(tokenizerPath);
    if (!tokenizerJSON)
        throw Error(Error::Case::unreadableFile, tokenizerPath + ": no such file");
    auto configJSON = readFile(joinPath(folder, "tokenizer_config.json"));

    std::optional<std::string> chatTemplate;
    if (auto jinjaFile = readFile(joinPath(folder, "chat_template.jinja"))) {
        // The .jinja file is taken as raw bytes. It is parsed as a template only later, in build.
        chatTemplate = std::string(jinjaFile->data(), jinjaFile->size());
    } else if (auto jsonFile = readFile(joinPath(folder, "chat_template.json"))) {
        simdjson::dom::parser parser;
        element root = parse(parser, *jsonFile, "chat_template.json");
        std::string_view source;
        // Keys other than "chat_template" in this file are not checked.
        if (root.at_key("chat_template").get_string().get(source) != simdjson::SUCCESS)
            malformed("chat_template.json has no string \"chat_template\"");
        chatTemplate = std::string(source);
    }
    return build(*tokenizerJSON, configJSON ? &*configJSON : nullptr, std::move(chatTemplate));
}

std::shared_ptr<const PretrainedTokenizer>
PretrainedTokenizer::fromJSON(std::string_view tokenizerJSON, std::string_view configJSON,
                              std::optional<std::string> chatTemplate) {
    // The views are copied into padded buffers because simdjson needs trailing padding.
    simdjson::padded_string tokenizerText(tokenizerJSON);
    simdjson::padded_string configText(configJSON);
    // An empty config string stands for no config at all.
    return build(tokenizerText, configJSON.empty() ? nullptr : &configText, std::move(chatTemplate));
}

std::shared_ptr<const PretrainedTokenizer>
PretrainedTokenizer::build(const simdjson::padded_string& tokenizerJSON,
                           const simdjson::padded_string* configJSON,
                           std::optional<std::string> chatTemplate) {
    // Plain `new` is used because make_shared cannot reach the private constructor.
    std::shared_ptr<PretrainedTokenizer> tokenizer(new PretrainedTokenizer());
    {
        simdjson::dom::parser parser;
        StrictObject root(parse(parser, tokenizerJSON, "tokenizer.json"), "tokenizer.json");
        // "version" is only marked as known; its value is never checked.
        root.optional("version");
        for (const char* key : {"truncation", "padding"})
            if (auto e = root.optional(key); e && !e->is_null())
                unsupported(std::string(key));
        if (auto e = root.optional("normalizer"); e && !e->is_null())
            readNormalizer(*e, tokenizer->normalizer_);
        if (auto e = root.optional("pre_tokenizer"); e && !e->is_null())
            readPreTokenizer(*e, tokenizer->preTokenizer_);
        if (auto e = root.optional("post_processor"); e && !e->is_null())
            readPostProcessor(*e);
        if (auto e = root.optional("decoder"); e && !e->is_null()) {
            readDecoder(*e, tokenizer->decoder_);
            // `present` is set only when a decoder is given, so a file without one leaves the flag
            // false.
            tokenizer->decoder_.present = true;
        }
        tokenizer->model_ = readModel(root.required("model"));
        std::vector<AddedVocabulary::Token> added;
        if (auto e = root.optional("added_tokens"); e && !e->is_null())
            added = readAddedTokens(*e);
        // finish runs only after every accepted top-level key has been asked for.
        root.finish();
        // The added vocabulary receives the normalizer, so it must be built after readNormalizer
        // has filled `normalizer_`.
        tokenizer->added_ = AddedVocabulary(std::move(added), tokenizer->normalizer_);
    }

    if (configJSON) {
        simdjson::dom::parser parser;
        element root = parse(parser, *configJSON, "tokenizer_config.json");
        if (root.type() != element_type::OBJECT)
            malformed("tokenizer_config.json is not an object");
        object config = root.get_object().value_unsafe();
        // Only the keys that are present and usable become template variables and id lookups.
        for (const char* key : {"bos_token", "eos_token", "unk_token", "pad_token"})
            if (auto t = configTokenText(config, key))
                tokenizer->specialTokenTexts_[key] = *t;
        // The config's template is a fallback, used only when no template file was found.
        if (!chatTemplate)
            chatTemplate = configChatTemplate(config);
    }
    // The text is looked up through tokenToId, added tokens first. A text that neither table knows
    // leaves the id empty.
    auto idOf = [&](const char* key) -> std::optional<int32_t> {
        auto it = tokenizer->specialTokenTexts_.find(key);
        return it == tokenizer->specialTokenTexts_.end() ? std::nullopt : tokenizer->tokenToId(it->second);
    };
    tokenizer->bosId_ = idOf("bos_token");
    tokenizer->eosId_ = idOf("eos_token");
    // A template that fails to parse becomes a malformed-file error. The source is kept only after
    // a successful parse.
    if (chatTemplate) {
        try {
            tokenizer->chatTemplate_ = jinja::Template::parse(*chatTemplate);
        } catch (const jinja::TemplateError& e) {
            malformed(std::string("chat template: ") + e.what());
        }
        tokenizer->chatTemplateSource_ = std::move(*chatTemplate);
    }
    return tokenizer;
}

// With no normalized added tokens, the whole normalized section is pre-tokenized at once.
// Otherwise it is split at their matches in the normalized text.
void PretrainedTokenizer::encodeSection(std::string_view text, bool atTextStart,
                                        std::vector<int32_t>& out) const {
    std::string normalized = normalizer_.apply(text);
    auto encodePiece = [&](std::string_view piece, bool start) {
        for (PreTokenizer::Piece& word : preTokenizer_.apply(std::string(piece), start))
            model_->encodeWord(word.text, out);
    };
    if (!added_.hasNormalizedTokens()) {
        encodePiece(normalized, atTextStart);
        return;
    }
    size_t from = 0;
    for (const auto& m : added_.findNormalized(normalized)) {
        if (m.begin > from)
            encodePiece(std::string_view(normalized).substr(from, m.begin - from), atTextStart && from == 0);
        out.push_back(m.id);
        from = m.end;
    }
    if (from < normalized.size())
        encodePiece(std::string_view(normalized).substr(from), atTextStart && from == 0);
}

// The reserve is only a capacity guess. For example, 30 bytes of text reserve 14 ids.
std::vector<int32_t> PretrainedTokenizer::encode(std::string_view text) const {
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 3 + 4);
    size_t from = 0;
    for (const auto& m : added_.findRaw(text)) {
        if (m.begin > from)
            encodeSection(text.substr(from, m.begin - from), from == 0, ids);
        ids.push_back(m.id);
        from = m.end;
    }
    if (from < text.size())
        encodeSection(text.substr(from), from == 0, ids);
    return ids;
}

std::string PretrainedTokenizer::decode(std::span<const int64_t> ids, bool skipSpecialTokens) const {
    std::vector<std::string> pieces;
    pieces.reserve(ids.size());
    // An id without a piece is dropped before the special check, so it is skipped whatever the
    // flag.
    for (int64_t id : ids) {
        auto piece = idToToken(id);
        if (!piece)
            continue; // no piece: outside the vocabulary
        if (skipSpecialTokens && added_.isSpecial(id))
            continue;
        // Each piece is copied into a string before the decoder takes ownership of the list.
        pieces.emplace_back(*piece);
    }
    return decoder_.apply(std::move(pieces));
}

std::optional<int32_t> PretrainedTokenizer::tokenToId(std::string_view token) const {
    // Added tokens are checked first, so one sharing its text with a model token hides the model's
    // id.
    if (auto id = added_.tokenToId(token))
        return id;
    return model_->tokenToId(token);
}

std::optional<std::string_view> PretrainedTokenizer::idToToken(int64_t id) const {
    if (auto piece = added_.idToToken(id))
        return piece;
    return model_->idToToken(id);
}

std::string PretrainedTokenizer::renderChatTemplate(
    const jinja::Value& messages, const jinja::Value& tools, bool addGenerationPrompt,
    const std::vector<std::pair<std::string, jinja::Value>>& extraVariables) const {
    // This throws before any variable is built when no template was loaded.
    if (!chatTemplate_)
        throw Error(Error::Case::noChatTemplate);
    std::vector<std::pair<std::string, jinja::Value>> variables;
    variables.emplace_back("messages", messages);
    // An undefined `tools` leaves the variable out entirely, rather than passing it as undefined.
    if (!tools.isUndefined())
        variables.emplace_back("tools", tools);
    variables.emplace_back("add_generation_prompt", jinja::Value::boolean(addGenerationPrompt));
    // Only the special-token texts found in the config are passed, under their config key names.
    for (const auto& [key, text] : specialTokenTexts_)
        variables.emplace_back(key, jinja::Value::string(text));
    for (const auto& [key, value] : extraVariables)
        variables.emplace_back(key, value); // later entries win
    return chatTemplate_->render(variables);
}

std::vector<int32_t> PretrainedTokenizer::applyChatTemplate(
    const jinja::Value& messages, const jinja::Value& tools, bool addGenerationPrompt,
    const std::vector<std::pair<std::string, jinja::Value>>& extraVariables) const {
    // The rendered text goes through encode, which adds no bos or eos. Added-token markup that the
    // template writes becomes its ids.
    return encode(renderChatTemplate(messages, tools, addGenerationPrompt, extraVariables));
}

} // namespace morva
