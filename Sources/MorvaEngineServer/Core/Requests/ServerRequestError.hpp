#pragma once
// The error of a client's request: a field the server cannot honour, a model it does not serve,
// or no room in the admission queue. Each case carries what the client sees in the OpenAI error
// envelope; the HTTP status is chosen by the request handler.

#include "MorvaEngineServer/Core/Requests/OpenAIResponses.hpp"

#include <exception>
#include <optional>
#include <string>

namespace morva {

class ServerRequestError : public std::exception {
  public:
    enum class Case { invalid, unknownModel, queueFull };

    static ServerRequestError invalid(std::string message, std::optional<std::string> param,
                                      std::string code) {
        return ServerRequestError(Case::invalid, std::move(message), std::move(param), std::move(code));
    }
    static ServerRequestError unknownModel() {
        return ServerRequestError(Case::unknownModel, "requested model is not available", "model",
                                  "model_not_found");
    }
    static ServerRequestError queueFull() {
        return ServerRequestError(Case::queueFull, "generation queue is full", std::nullopt, "queue_full");
    }

    Case kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& param() const noexcept { return param_; }
    const std::string& code() const noexcept { return code_; }

    // The message the client reads.
    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The envelope of type "invalid_request_error" with this error's message, param and code.
    OpenAIErrorEnvelope envelope() const;

    friend bool operator==(const ServerRequestError& a, const ServerRequestError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.param_ == b.param_ && a.code_ == b.code_;
    }

  private:
    ServerRequestError(Case kind, std::string message, std::optional<std::string> param, std::string code)
        : kind_(kind), message_(std::move(message)), param_(std::move(param)), code_(std::move(code)) {}

    Case kind_;
    std::string message_;
    std::optional<std::string> param_;
    std::string code_;
};

} // namespace morva
