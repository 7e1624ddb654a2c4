#pragma once
// The records the server writes back in the OpenAI chat-completions format: token usage, the
// model list and the error envelope. Optional fields are left out when absent, never null.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva {

struct OpenAIUsage {
    struct PromptTokensDetails {
        int64_t cachedTokens = 0;
        friend bool operator==(const PromptTokensDetails&, const PromptTokensDetails&) = default;
    };

    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    int64_t totalTokens = 0; // as the caller supplies it; nothing is added up here
    PromptTokensDetails promptTokensDetails;

    OpenAIUsage() = default;
    OpenAIUsage(int64_t promptTokens, int64_t completionTokens, int64_t totalTokens, int64_t cachedTokens)
        : promptTokens(promptTokens), completionTokens(completionTokens),
          totalTokens(totalTokens), promptTokensDetails{cachedTokens} {}

    nlohmann::json toJSON() const;
    friend bool operator==(const OpenAIUsage&, const OpenAIUsage&) = default;
};

struct OpenAIModelList {
    struct Model {
        std::string id;
        std::string object;
        int64_t created = 0;
        std::string ownedBy;
        friend bool operator==(const Model&, const Model&) = default;
    };

    std::string object;
    std::vector<Model> data;

    nlohmann::json toJSON() const;
    friend bool operator==(const OpenAIModelList&, const OpenAIModelList&) = default;
};

struct OpenAIErrorEnvelope {
    struct Detail {
        std::string message;
        std::string type;
        std::optional<std::string> param; // the request field the error is about
        std::string code;                 // machine-readable
        friend bool operator==(const Detail&, const Detail&) = default;
    };

    Detail error;

    // Note the order: the type comes last.
    OpenAIErrorEnvelope(std::string message, std::optional<std::string> param, std::string code,
                        std::string type)
        : error{std::move(message), std::move(type), std::move(param), std::move(code)} {}

    nlohmann::json toJSON() const;
    friend bool operator==(const OpenAIErrorEnvelope&, const OpenAIErrorEnvelope&) = default;
};

// Compact JSON as the server writes every body: "/" written as "\/", keys in no promised order.
std::string encodeResponseJSON(const nlohmann::json& value);

} // namespace morva
