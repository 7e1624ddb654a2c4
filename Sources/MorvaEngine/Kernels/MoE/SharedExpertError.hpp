/*
 * Builds the two error types that the shared-expert code throws in place of encoding. Each type
 * pairs a case tag with a message made from a fixed prefix and the caller's detail. Errors come
 * only from the static factories, since the constructors are private. Equality, kind() and what()
 * all read those same two fields.
 */
#pragma once
// The errors of the shared-expert kernels (4-bit and 8-bit paths), thrown before anything is
// encoded: an unsupported weight width, shapes that do not fit, or scratch that is too small.

#include <exception>
#include <string>

namespace morva {

class SharedExpertError : public std::exception {
  public:
    enum class Case { unsupportedWeightBits, dimensionMismatch, scratchTooSmall };
    static SharedExpertError unsupportedWeightBits(int bits) {
        return {Case::unsupportedWeightBits, "SharedExpert unsupported weight bits: " + std::to_string(bits)};
    }
    static SharedExpertError dimensionMismatch(const std::string& detail) {
        return {Case::dimensionMismatch, "SharedExpert dimension mismatch: " + detail};
    }
    static SharedExpertError scratchTooSmall(const std::string& detail) {
        return {Case::scratchTooSmall, "SharedExpert scratch too small: " + detail};
    }
    Case kind() const noexcept { return case_; }
    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // Equality compares the message as well as the case. Two dimensionMismatch errors with
    // different detail strings are therefore unequal.
    friend bool operator==(const SharedExpertError& a, const SharedExpertError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

  private:
    // Being private, the constructor forces every error through a factory, so each message carries
    // its case's prefix.
    SharedExpertError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
    Case case_;
    std::string message_;
};

// The 8-bit path has no unsupportedWeightBits case. The width is settled before an Int8 object
// exists, so this type cannot report it.
class SharedExpertInt8Error : public std::exception {
  public:
    enum class Case { dimensionMismatch, scratchTooSmall };
    static SharedExpertInt8Error dimensionMismatch(const std::string& detail) {
        return {Case::dimensionMismatch, "SharedExpertInt8 dimension mismatch: " + detail};
    }
    static SharedExpertInt8Error scratchTooSmall(const std::string& detail) {
        return {Case::scratchTooSmall, "SharedExpertInt8 scratch too small: " + detail};
    }
    Case kind() const noexcept { return case_; }
    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const SharedExpertInt8Error& a, const SharedExpertInt8Error& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

  private:
    SharedExpertInt8Error(Case c, std::string message) : case_(c), message_(std::move(message)) {}
    Case case_;
    std::string message_;
};

} // namespace morva
