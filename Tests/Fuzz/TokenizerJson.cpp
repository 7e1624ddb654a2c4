// Feeds arbitrary bytes to the tokenizer.json reader; a tokenizer it accepts must encode and
// decode a few texts without crashing, and ids it hands out must name pieces.

#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizer.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizerError.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const morva::PretrainedTokenizer> tokenizer;
    try {
        tokenizer = morva::PretrainedTokenizer::fromJSON(text, "", std::nullopt);
    } catch (const morva::PretrainedTokenizerError&) {
        return 0;
    }
    for (std::string_view sample :
         {std::string_view("hello world"), std::string_view("\xE2\x96\x81\xC3\xA9\xFF<s>  \n"),
          text.substr(0, 64)}) {
        std::vector<int32_t> ids = tokenizer->encode(sample);
        std::vector<int64_t> wide(ids.begin(), ids.end());
        for (int64_t id : wide)
            if (!tokenizer->idToToken(id))
                std::abort();
        wide.push_back(-1);
        wide.push_back(INT64_MAX);
        (void)tokenizer->decode(wide, false);
        (void)tokenizer->decode(wide, true);
    }
    return 0;
}
