#pragma once
// The error of model loading. The forward pass and the sampling scratch throw it too when a
// device buffer cannot be made or a prefill check fails. Every case renders one fixed message.

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace morva {

class ModelError : public std::exception {
  public:
    struct PartialInstall {
        std::string path;
        bool operator==(const PartialInstall&) const = default;
    };
    struct UnsupportedVersion {
        int64_t major;
        int64_t minor;
        bool operator==(const UnsupportedVersion&) const = default;
    };
    struct UnknownFlag {
        std::string name;
        bool operator==(const UnknownFlag&) const = default;
    };
    // `expected` is the engine's own value, `actual` the manifest's, both already rendered.
    struct ArchMismatch {
        std::string field;
        std::string expected;
        std::string actual;
        bool operator==(const ArchMismatch&) const = default;
    };
    struct ExpertStrideNotPageAligned {
        uint64_t stride;
        int64_t pageSize;
        bool operator==(const ExpertStrideNotPageAligned&) const = default;
    };
    struct MissingFile {
        std::string name;
        bool operator==(const MissingFile&) const = default;
    };
    struct ChecksumMismatch {
        std::string file;
        bool operator==(const ChecksumMismatch&) const = default;
    };
    struct TensorNotFound {
        std::string name;
        bool operator==(const TensorNotFound&) const = default;
    };
    // `expected` is the size demanded, `actual` the size found.
    struct TensorSizeMismatch {
        std::string name;
        uint64_t expected;
        uint64_t actual;
        bool operator==(const TensorSizeMismatch&) const = default;
    };
    // Any structural fault of the model's metadata; the detail names the file, tensor or field.
    struct IndexCorrupt {
        std::string detail;
        bool operator==(const IndexCorrupt&) const = default;
    };
    // `call` carries the failing call with its path, for example "fstat(model_weights.bin)".
    struct PosixFailed {
        std::string call;
        int32_t errnoValue;
        bool operator==(const PosixFailed&) const = default;
    };
    // The one case that lets the server fall back from the trusted-receipt mode.
    struct TrustedReceiptInvalid {
        std::string detail;
        bool operator==(const TrustedReceiptInvalid&) const = default;
    };
    struct NotAVexlorDirectory {
        bool operator==(const NotAVexlorDirectory&) const = default;
    };
    struct ResidentBufferWrapFailed {
        bool operator==(const ResidentBufferWrapFailed&) const = default;
    };

    using Payload = std::variant<PartialInstall, UnsupportedVersion, UnknownFlag, ArchMismatch,
                                 ExpertStrideNotPageAligned, MissingFile, ChecksumMismatch, TensorNotFound,
                                 TensorSizeMismatch, IndexCorrupt, PosixFailed, TrustedReceiptInvalid,
                                 NotAVexlorDirectory, ResidentBufferWrapFailed>;

    explicit ModelError(Payload payload);

    static ModelError partialInstall(std::string path) { return ModelError(PartialInstall{std::move(path)}); }
    static ModelError unsupportedVersion(int64_t major, int64_t minor) {
        return ModelError(UnsupportedVersion{major, minor});
    }
    static ModelError unknownFlag(std::string name) { return ModelError(UnknownFlag{std::move(name)}); }
    static ModelError archMismatch(std::string field, std::string expected, std::string actual) {
        return ModelError(ArchMismatch{std::move(field), std::move(expected), std::move(actual)});
    }
    static ModelError expertStrideNotPageAligned(uint64_t stride, int64_t pageSize) {
        return ModelError(ExpertStrideNotPageAligned{stride, pageSize});
    }
    static ModelError missingFile(std::string name) { return ModelError(MissingFile{std::move(name)}); }
    static ModelError checksumMismatch(std::string file) {
        return ModelError(ChecksumMismatch{std::move(file)});
    }
    static ModelError tensorNotFound(std::string name) { return ModelError(TensorNotFound{std::move(name)}); }
    static ModelError tensorSizeMismatch(std::string name, uint64_t expected, uint64_t actual) {
        return ModelError(TensorSizeMismatch{std::move(name), expected, actual});
    }
    static ModelError indexCorrupt(std::string detail) { return ModelError(IndexCorrupt{std::move(detail)}); }
    static ModelError posixFailed(std::string call, int32_t errnoValue) {
        return ModelError(PosixFailed{std::move(call), errnoValue});
    }
    static ModelError trustedReceiptInvalid(std::string detail) {
        return ModelError(TrustedReceiptInvalid{std::move(detail)});
    }
    static ModelError notAVexlorDirectory() { return ModelError(NotAVexlorDirectory{}); }
    static ModelError residentBufferWrapFailed() { return ModelError(ResidentBufferWrapFailed{}); }

    const Payload& payload() const { return payload_; }
    // True when this error is the given case, for example `error.is<ModelError::MissingFile>()`.
    template <class Case> bool is() const { return std::holds_alternative<Case>(payload_); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&payload_); }

    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const ModelError& a, const ModelError& b) { return a.payload_ == b.payload_; }

  private:
    Payload payload_;
    std::string message_;
};

} // namespace morva
