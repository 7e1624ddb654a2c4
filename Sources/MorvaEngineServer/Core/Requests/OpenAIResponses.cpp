/*
 * Converts the three response records into nlohmann::json objects that mirror the API's field
 * names, and turns any such value into compact body text with the platform's writeJson.
 */
#include "MorvaEngineServer/Core/Requests/OpenAIResponses.hpp"

#include "Platform/JsonWriter.hpp"

namespace morva {

nlohmann::json OpenAIUsage::toJSON() const {
    // The cached count sits one level down, under "prompt_tokens_details", rather than beside the
    // other three counts.
    return nlohmann::json{{"prompt_tokens", promptTokens},
                          {"completion_tokens", completionTokens},
                          {"total_tokens", totalTokens},
                          {"prompt_tokens_details", {{"cached_tokens", promptTokensDetails.cachedTokens}}}};
}

nlohmann::json OpenAIModelList::toJSON() const {
    // Starting from array() means an empty model list is written as [] rather than null.
    nlohmann::json models = nlohmann::json::array();
    for (const Model& model : data)
        models.push_back({{"id", model.id},
                          {"object", model.object},
                          {"created", model.created},
                          {"owned_by", model.ownedBy}});
    return nlohmann::json{{"object", object}, {"data", std::move(models)}};
}

nlohmann::json OpenAIErrorEnvelope::toJSON() const {
    nlohmann::json detail{{"message", error.message}, {"type", error.type}, {"code", error.code}};
    // The "param" key is added only when the optional holds a value, so an absent param is left
    // out instead of written as null.
    if (error.param)
        detail["param"] = *error.param;
    return nlohmann::json{{"error", std::move(detail)}};
}

std::string encodeResponseJSON(const nlohmann::json& value) {
    // Forward slashes come out as "\/" and nothing is indented.
    return writeJson(value, JsonWriteOptions{.pretty = false, .escapeSlashes = true});
}

} // namespace morva
