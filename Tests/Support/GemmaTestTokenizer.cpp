/*
 * Builds a small tokenizer.json in memory for Gemma-style tests. It holds the special tokens, a
 * few BPE pieces with merges that form "hi" and "user", 256 byte-fallback tokens and any extra
 * pieces. Its normalizer turns spaces into a marker piece and its decoder turns that piece back
 * into spaces. gemmaTestLibrary serializes both JSON objects for PretrainedTokenizer::fromJSON,
 * and gemmaTestTokenizer wraps the result in a GFTokenizer.
 */
#include "Support/GemmaTestTokenizer.hpp"

#include <algorithm>
#include <cstdio>

namespace morva::test {

using nlohmann::json;

namespace {
// List order fixes the ids: "<pad>" is 0, "<eos>" is 1, "<bos>" is 2, and so on up to "<channel|>"
// at 10.
const std::vector<std::string> gemmaSpecials = {"<pad>",
                                                "<eos>",
                                                "<bos>",
                                                "<|turn>",
                                                "<turn|>",
                                                "<|tool_call>",
                                                "<tool_call|>",
                                                "<|tool_response>",
                                                "<tool_response|>",
                                                "<|channel>",
                                                "<channel|>"};
}

json gemmaTestTokenizerJSON(const std::vector<std::string>& leaveOut,
                            const std::vector<std::string>& extraPieces) {
    json vocab = json::object();
    json added = json::array();
    int next = 0;
    for (const auto& s : gemmaSpecials) {
        // The id is used up even when the token is left out. Omitting "<|turn>" leaves id 3 empty,
        // and "<turn|>" keeps id 4.
        int id = next++;
        if (std::find(leaveOut.begin(), leaveOut.end(), s) != leaveOut.end())
            continue;
        vocab[s] = id;
        added.push_back(json{{"id", id},
                             {"content", s},
                             {"single_word", false},
                             {"lstrip", false},
                             {"rstrip", false},
                             {"normalized", false},
                             {"special", true}});
    }
    // These 12 pieces take ids 11 to 22, and the merges below combine them into "hi" and then
    // "user". The marker piece here is the one the normalizer writes in place of a space.
    for (std::string piece : {"h", "i", "hi", "\xE2\x96\x81", "\n", "u", "s", "e", "r", "us", "er", "user"})
        vocab[piece] = next++;
    // Tokens "<0x00>" through "<0xFF>" take ids 23 to 278, for byte_fallback to use on text with
    // no matching piece.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        vocab[name] = next++;
    }
    // Extra pieces start at id 279. A piece already in the vocabulary is moved to the new id, and
    // its old id is left unused.
    for (const std::string& piece : extraPieces)
        vocab[piece] = next++;
    return json{{"version", "1.0"},
                {"added_tokens", added},
                {"normalizer",
                 json{{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}},
                {"decoder",
                 json{{"type", "Sequence"},
                      {"decoders", json::array({json{{"type", "Replace"},
                                                     {"pattern", {{"String", "\xE2\x96\x81"}}},
                                                     {"content", " "}},
                                                json{{"type", "ByteFallback"}}, json{{"type", "Fuse"}}})}}},
                {"model", json{{"type", "BPE"},
                               {"unk_token", nullptr},
                               {"fuse_unk", true},
                               {"byte_fallback", true},
                               {"vocab", vocab},
                               {"merges", json::array({"h i", "u s", "e r", "us er"})}}}};
}

// Names the special tokens by content, matching entries in the vocabulary built above.
json gemmaTestConfigJSON() {
    return json{{"bos_token", "<bos>"}, {"eos_token", "<eos>"}, {"pad_token", "<pad>"}};
}

std::shared_ptr<const PretrainedTokenizer> gemmaTestLibrary(const json& tokenizer, const json& config,
                                                            std::optional<std::string> chatTemplate) {
    return PretrainedTokenizer::fromJSON(tokenizer.dump(), config.dump(), std::move(chatTemplate));
}

GFTokenizer gemmaTestTokenizer(std::optional<std::string> chatTemplate,
                               const std::vector<std::string>& extraPieces) {
    return GFTokenizer(gemmaTestLibrary(gemmaTestTokenizerJSON({}, extraPieces), gemmaTestConfigJSON(),
                                        std::move(chatTemplate)));
}

} // namespace morva::test
