#pragma once
// The one error type of the Vexlor format library. Every broken rule of an artifact is reported
// as one of three cases whose field is a dotted path into the artifact.

#include <exception>
#include <string>

namespace morva {

class VexlorFormatError : public std::exception {
  public:
    enum class Kind { invalid, overflow, truncated };

    static VexlorFormatError invalid(std::string field, std::string reason);
    static VexlorFormatError overflow(std::string field);
    static VexlorFormatError truncated(std::string field);

    Kind kind() const noexcept { return kind_; }
    const std::string& field() const noexcept { return field_; }
    // Empty for `overflow` and `truncated`.
    const std::string& reason() const noexcept { return reason_; }

    // The whole message a caller shows: "field: reason", "field: arithmetic overflow" or
    // "field: truncated".
    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const VexlorFormatError& a, const VexlorFormatError& b) noexcept {
        return a.kind_ == b.kind_ && a.field_ == b.field_ && a.reason_ == b.reason_;
    }

  private:
    VexlorFormatError(Kind kind, std::string field, std::string reason);

    Kind kind_;
    std::string field_;
    std::string reason_;
    std::string message_;
};

} // namespace morva
