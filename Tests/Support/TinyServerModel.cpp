/*
 * Builds the tiny model as a server model directory. It takes the tiny architecture's fixture
 * spec, enlarges two of each layer's norm tensors, and adds tokenizer files and a chat template as
 * extra files; writeTinyServerModel hands that spec to a VexlorFixture, which writes the
 * directory.
 */
#include "Support/TinyServerModel.hpp"

#include "Support/GemmaTestTokenizer.hpp"

namespace morva::test {

// Only the first message can become the system turn; later system messages are rendered as
// ordinary turns. After an assistant message with tool calls, ns.open keeps its model turn
// unclosed, so following tool results land inside it, and a generation prompt then adds only the
// thought channel. Arguments are sorted by key, so {b:"2", a:"1"} renders as
// a:<|"|>1<|"|>,b:<|"|>2<|"|>.
std::string tinyServerChatTemplate() {
    return R"({{- bos_token -}}
{%- if tools or messages[0]['role'] in ['system', 'developer'] -%}
{{- '<|turn>system\n' -}}
{%- if messages[0]['role'] in ['system', 'developer'] -%}{{- messages[0]['content'] | trim -}}{%- endif -%}
{%- for tool in tools -%}{{- '<|tool>declaration:' + tool['function']['name'] + '<tool|>' -}}{%- endfor -%}
{{- '<turn|>\n' -}}
{%- endif -%}
{%- set ns = namespace(open=false) -%}
{%- for message in messages -%}
{%- if loop.first and message['role'] in ['system', 'developer'] -%}
{%- elif message['role'] == 'tool' -%}
{{- '<|tool_response>response:' + (message['name'] or 'unknown') + '{value:<|"|>' + message['content'] + '<|"|>}<tool_response|>' -}}
{%- else -%}
{%- if ns.open -%}{{- '<turn|>\n' -}}{%- set ns.open = false -%}{%- endif -%}
{{- '<|turn>' + ('model' if message['role'] == 'assistant' else message['role']) + '\n' -}}
{%- if message['tool_calls'] -%}
{%- for call in message['tool_calls'] -%}
{{- '<|tool_call>call:' + call['function']['name'] + '{' -}}
{%- for key, value in call['function']['arguments'] | dictsort -%}
{{- key + ':<|"|>' + value + '<|"|>' -}}{%- if not loop.last -%},{%- endif -%}
{%- endfor -%}
{{- '}<tool_call|>' -}}
{%- endfor -%}
{%- set ns.open = true -%}
{%- else -%}
{{- (message['content'] or '') | trim -}}{{- '<turn|>\n' -}}
{%- endif -%}
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}
{%- if not ns.open -%}{{- '<|turn>model\n' -}}{%- endif -%}
{{- '<|channel>thought\n<channel|>' -}}
{%- endif -%})";
}

std::vector<std::string> tinyServerWordPieces() {
    std::vector<std::string> words;
    // One piece per id from gemmaTestExtraBase to vocabSize - 1, in id order, so the piece at
    // index i belongs to id gemmaTestExtraBase + i.
    for (int64_t id = gemmaTestExtraBase; id < testing::tinyArchConfig().vocabSize; ++id)
        words.push_back("\xE2\x96\x81w" + std::to_string(id));
    return words;
}

testing::VexlorFixtureSpec tinyServerModelSpec(std::optional<std::string> chatTemplate) {
    testing::VexlorFixtureSpec spec(testing::tinyArchConfig());
    // The residual stream starts as the input token's embedding scaled by sqrt(hidden); with the
    // fixture's small layer outputs it would stay close to it, and the tied head would answer
    // every token with itself. Layer outputs as large as that residual make the greedy answers
    // depend on the whole context.
    for (testing::FixtureResidentTensor& tensor : spec.residentTensors)
        if (tensor.name.ends_with("post_attention_layernorm.weight") ||
            tensor.name.ends_with("post_feedforward_layernorm.weight")) {
            // With isNorm false the fixture draws these values around zero instead of around 1, so
            // with initScale 64 they are 64 times a standard normal sample.
            tensor.isNorm = false;
            tensor.initScale = 64.0f;
        }
    // VexlorFixture writes extra files into the model directory and lists each one in the manifest
    // with its size and digest.
    spec.extraFiles = {
        {"tokenizer/tokenizer.json", gemmaTestTokenizerJSON({}, tinyServerWordPieces()).dump()},
        {"tokenizer/tokenizer_config.json", gemmaTestConfigJSON().dump()},
        {"tokenizer/chat_template.jinja", chatTemplate ? *chatTemplate : tinyServerChatTemplate()}};
    return spec;
}

// The fixture writes everything in its constructor; destroying the returned object removes the
// temporary folder.
std::unique_ptr<testing::VexlorFixture> writeTinyServerModel(std::optional<std::string> chatTemplate) {
    return std::make_unique<testing::VexlorFixture>(tinyServerModelSpec(std::move(chatTemplate)));
}

} // namespace morva::test
