/*
 * Carries one of eight error cases in a std::variant payload, together with a message rendered
 * from it when the error is built. Static factories build each case, is<> and as<> let callers
 * branch on the case and read its fields, and equality compares payloads only. Because the message
 * is fixed at construction, what() never allocates and stays valid for as long as the error object
 * lives.
 */
#pragma once
// Errors of the routed-expert streamer. The model passes them to the forward pass unchanged.

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace morva {

class StreamerError : public std::exception {
  public:
    struct OpenFailed {
        std::string path;
        int32_t errnoValue;
        bool operator==(const OpenFailed&) const = default;
    };
    struct SizeMismatch {
        uint64_t expected;
        uint64_t actual;
        bool operator==(const SizeMismatch&) const = default;
    };
    struct OffsetOutOfRange {
        uint64_t offset;
        bool operator==(const OffsetOutOfRange&) const = default;
    };
    struct PreadFailed {
        int32_t errnoValue;
        bool operator==(const PreadFailed&) const = default;
    };
    struct AllocFailed {
        int32_t errnoValue;
        bool operator==(const AllocFailed&) const = default;
    };
    struct SlotOutOfRange {
        int64_t slot;
        bool operator==(const SlotOutOfRange&) const = default;
    };
    struct InvalidIOSplitConfiguration {
        std::string text;
        bool operator==(const InvalidIOSplitConfiguration&) const = default;
    };
    // Has no fields, so any two of these compare equal and render the same text.
    struct BufferWrapFailed {
        bool operator==(const BufferWrapFailed&) const = default;
    };

    using Payload = std::variant<OpenFailed, SizeMismatch, OffsetOutOfRange, PreadFailed, AllocFailed,
                                 SlotOutOfRange, InvalidIOSplitConfiguration, BufferWrapFailed>;

    // Explicit, so a bare payload struct never turns into an error implicitly; callers go through
    // this constructor or the factories.
    explicit StreamerError(Payload payload);

    static StreamerError openFailed(std::string path, int32_t errnoValue) {
        return StreamerError(OpenFailed{std::move(path), errnoValue});
    }
    static StreamerError sizeMismatch(uint64_t expected, uint64_t actual) {
        return StreamerError(SizeMismatch{expected, actual});
    }
    static StreamerError offsetOutOfRange(uint64_t offset) { return StreamerError(OffsetOutOfRange{offset}); }
    static StreamerError preadFailed(int32_t errnoValue) { return StreamerError(PreadFailed{errnoValue}); }
    static StreamerError allocFailed(int32_t errnoValue) { return StreamerError(AllocFailed{errnoValue}); }
    static StreamerError slotOutOfRange(int64_t slot) { return StreamerError(SlotOutOfRange{slot}); }
    static StreamerError invalidIOSplitConfiguration(std::string text) {
        return StreamerError(InvalidIOSplitConfiguration{std::move(text)});
    }
    static StreamerError bufferWrapFailed() { return StreamerError(BufferWrapFailed{}); }

    const Payload& payload() const { return payload_; }
    // Case must be exactly one of the Payload alternatives, otherwise std::holds_alternative does
    // not compile.
    template <class Case> bool is() const { return std::holds_alternative<Case>(payload_); }
    // Returns null when the payload holds another case, so callers can test and read the fields in
    // one step.
    template <class Case> const Case* as() const { return std::get_if<Case>(&payload_); }

    const std::string& description() const { return message_; }
    // The pointer refers into message_, so it dangles once this error is destroyed.
    const char* what() const noexcept override { return message_.c_str(); }

    // message_ is ignored, since it is derived from the payload and equal payloads render the same
    // text.
    friend bool operator==(const StreamerError& a, const StreamerError& b) {
        return a.payload_ == b.payload_;
    }

  private:
    Payload payload_;
    std::string message_;
};

} // namespace morva
