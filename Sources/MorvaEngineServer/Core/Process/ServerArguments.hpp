#pragma once
// The server's settings, all from its command line (there is no configuration file), and the
// parser that reads them. Parsing is a pure function of the arguments: it writes nothing and
// ends nothing; the process entry decides what a refusal or a help request prints.

#include "MorvaEngine/Infrastructure/ModelIO/ModelIntegrityPolicy.hpp"
#include "MorvaEngineServer/Core/Session/ServerPromptCacheMode.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace morva {

class ServerArgumentError : public std::exception {
  public:
    enum class Case { invalid, help };

    static ServerArgumentError invalid(std::string message) {
        return ServerArgumentError(Case::invalid, std::move(message));
    }
    static ServerArgumentError help() { return ServerArgumentError(Case::help, "help"); }

    Case kind() const noexcept { return kind_; }
    // The message of `invalid`; "help" for `help`.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ServerArgumentError& a, const ServerArgumentError& b) {
        return a.kind_ == b.kind_ && a.description_ == b.description_;
    }

  private:
    ServerArgumentError(Case kind, std::string description)
        : kind_(kind), description_(std::move(description)) {}

    Case kind_;
    std::string description_;
};

struct ServerArguments {
    std::string model; // the model directory as typed
    int64_t port = 8080;
    std::string modelID = "gemma-4-26b-a4b-it";
    int64_t maxContext = 16384;
    int64_t queueLimit = 4;
    ServerPromptCacheMode promptCacheMode = ServerPromptCacheMode::singlePrefix;
    ModelIntegrityPolicy integrity = ModelIntegrityPolicy::fullSha256;
    bool exitWithParent = false;

    // The arguments after the program name. Throws ServerArgumentError: `help` for "--help" or
    // "-h", `invalid` at the first refused argument.
    static ServerArguments parse(std::span<const std::string> arguments);

    // The help text, without a final line feed.
    static const std::string_view usage;

    friend bool operator==(const ServerArguments&, const ServerArguments&) = default;
};

} // namespace morva
