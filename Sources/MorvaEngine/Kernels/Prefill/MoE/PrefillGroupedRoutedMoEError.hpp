#pragma once
// Errors of the streamed routed-expert tiles: a binding, tile or pair range that does not fit, or
// a buffer the device could not make. Every case renders one fixed message.

#include <exception>
#include <string>
#include <variant>

namespace morva {

class PrefillGroupedRoutedMoEError : public std::exception {
  public:
    struct InvalidStreamedTileBinding {
        std::string text;
        bool operator==(const InvalidStreamedTileBinding&) const = default;
    };
    struct AllocationFailed {
        std::string text;
        bool operator==(const AllocationFailed&) const = default;
    };
    using Payload = std::variant<InvalidStreamedTileBinding, AllocationFailed>;

    explicit PrefillGroupedRoutedMoEError(Payload payload);

    static PrefillGroupedRoutedMoEError invalidStreamedTileBinding(std::string text) {
        return PrefillGroupedRoutedMoEError(InvalidStreamedTileBinding{std::move(text)});
    }
    static PrefillGroupedRoutedMoEError allocationFailed(std::string text) {
        return PrefillGroupedRoutedMoEError(AllocationFailed{std::move(text)});
    }

    const Payload& payload() const { return payload_; }
    template <class Case> bool is() const { return std::holds_alternative<Case>(payload_); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&payload_); }

    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const PrefillGroupedRoutedMoEError& a, const PrefillGroupedRoutedMoEError& b) {
        return a.payload_ == b.payload_;
    }

  private:
    Payload payload_;
    std::string message_;
};

} // namespace morva
