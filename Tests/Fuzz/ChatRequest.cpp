// Feeds arbitrary bytes to the chat request path as a request body meets it: decoding, then
// validation. Every failure must be one of the two the request handler answers (a decoding
// failure or a client error with an envelope that writes out); every accepted tool schema must
// already be in the adapter's form, so adapting it again changes nothing.

#include "MorvaEngineServer/Core/Requests/GemmaToolSchema.hpp"
#include "MorvaEngineServer/Core/Requests/OpenAIRequestValidator.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    morva::OpenAIChatRequest request;
    try {
        request = morva::OpenAIChatRequest::decode(body);
    } catch (const morva::JSONDecodingError&) {
        return 0;
    }
    try {
        const morva::ValidatedChatRequest validated = morva::OpenAIRequestValidator::validate(request, "m");
        for (const auto& tool : validated.tools)
            if (!(morva::GemmaToolSchema::adapted(tool.parameters, tool.name) == tool.parameters))
                std::abort();
        if (validated.maximumCompletionTokens < 1 || validated.messages.empty())
            std::abort();
    } catch (const morva::JSONDecodingError&) {
        // Historical tool-call arguments that are not JSON.
    } catch (const morva::ServerRequestError& error) {
        (void)morva::encodeResponseJSON(error.envelope().toJSON());
    }
    return 0;
}
