#pragma once
// A small tokenizer with the Gemma 4 turn and tool markup, for tests of the text-generation parts
// without the real 262,144-entry vocabulary.
//
// Ids: 0 "<pad>", 1 "<eos>", 2 "<bos>", 3 "<|turn>", 4 "<turn|>", 5 "<|tool_call>",
// 6 "<tool_call|>", 7 "<|tool_response>", 8 "<tool_response|>", 9 "<|channel>", 10 "<channel|>"
// (special added tokens); then a few BPE pieces ("h", "i", "hi", "▁", "\n", "u", "s", "e", "r", "us",
// "er", "user"); then the 256 byte-fallback pieces "<0x00>" ... "<0xFF>"; then `extraPieces` in
// order (decoded as written, never produced by encoding).

#include "MorvaEngine/Tokenization/GFTokenizer.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

inline constexpr int32_t gemmaTestByteBase = 23; // id of "<0x00>"
inline constexpr int32_t gemmaTestExtraBase = gemmaTestByteBase + 256;

// tokenizer.json; the markers named in `leaveOut` are left out (their ids stay unused).
nlohmann::json gemmaTestTokenizerJSON(const std::vector<std::string>& leaveOut = {},
                                      const std::vector<std::string>& extraPieces = {});
// tokenizer_config.json naming "<bos>", "<eos>" and "<pad>".
nlohmann::json gemmaTestConfigJSON();

std::shared_ptr<const PretrainedTokenizer>
gemmaTestLibrary(const nlohmann::json& tokenizer, const nlohmann::json& config,
                 std::optional<std::string> chatTemplate = std::nullopt);

// The whole tokenizer as the engine sees it.
GFTokenizer gemmaTestTokenizer(std::optional<std::string> chatTemplate = std::nullopt,
                               const std::vector<std::string>& extraPieces = {});

// A chat template that writes tool results right after the calls, as the key-value state of a run
// that stopped at "<|tool_response>" needs, so that such a turn can be continued; no generation
// prompt after a turn that ends with calls.
inline constexpr const char* gemmaTestContinuationTemplate =
    "{{ bos_token }}{% for m in messages %}"
    "{% if m.role == 'tool' %}{{ '<|tool_response>' + m.content + '<tool_response|>' }}"
    "{% else %}{{ '<|turn>' + ('model' if m.role == 'assistant' else m.role) + '\\n' }}"
    "{% for c in m.tool_calls or [] %}{{ '<|tool_call>call:' + c.function.name + '{}<tool_call|>' }}{% "
    "endfor %}"
    "{{ m.content or '' }}{% if not m.tool_calls %}{{ '<turn|>\\n' }}{% endif %}{% endif %}{% endfor %}"
    "{% if add_generation_prompt and not messages[-1].tool_calls %}{{ '<|turn>model\\n' }}{% endif %}";

} // namespace morva::test
