/*
 * Error type of the GPU context: a case, a payload string and a message rendered once in the
 * constructor. The constructor is private, so values come only from the five named factories.
 */
#pragma once
// The error of the GPU context: each case renders one fixed message.

#include <exception>
#include <string>

namespace morva {

class MetalError : public std::exception {
  public:
    enum class Case { missingShaderResource, missingFunction, libraryCompileFailed, noDevice, noQueue };

    static MetalError missingShaderResource(std::string module) {
        return {Case::missingShaderResource, std::move(module)};
    }
    static MetalError missingFunction(std::string name) { return {Case::missingFunction, std::move(name)}; }
    static MetalError libraryCompileFailed(std::string message) {
        return {Case::libraryCompileFailed, std::move(message)};
    }
    // No payload; the message is fixed text.
    static MetalError noDevice() { return {Case::noDevice, {}}; }
    static MetalError noQueue() { return {Case::noQueue, {}}; }

    Case kind() const noexcept { return case_; }
    const std::string& payload() const noexcept { return payload_; }
    std::string description() const { return message_; }
    // Points into message_, so it stays valid only while this error object lives.
    const char* what() const noexcept override { return message_.c_str(); }

    // Compares case and payload only; the message follows from them.
    friend bool operator==(const MetalError& a, const MetalError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

  private:
    MetalError(Case c, std::string payload);
    Case case_;
    std::string payload_;
    std::string message_;
};

} // namespace morva
