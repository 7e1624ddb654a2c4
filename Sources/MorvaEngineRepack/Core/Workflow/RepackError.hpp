/*
 * Declares the installer's single exception type, in which every failure is one payload struct
 * held in a `std::variant`. The constructor renders that payload into a message once and stores
 * it, so `what()` and `description()` always return the same text for the life of the error.
 * Callers branch on the case with `is<C>()` or `as<C>()`, or compare `caseIndex()`. That index
 * follows the order of the variant's alternatives, so reordering the list changes every case's
 * number.
 */
#pragma once
// The installer's one error type. Each case carries its payload and renders one fixed
// message; the command line prints that message after its own prefix.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morva {

// Derives from `std::exception`, so a generic `catch` still sees the rendered message through
// `what()`, while code that knows the type can reach the payload.
class RepackError : public std::exception {
  public:
    // The cases, in declaration order. `errorNumber` is the raw errno of the failing call.
    struct FileOpenFailed {
        std::string path;
        // Value-initialised to 0, so a case built without an errno compares equal to another built
        // the same way.
        int32_t errorNumber{};
        // Each defaulted `==` compares every member in declaration order. The variant's own `==`,
        // which `RepackError::operator==` uses, needs every alternative to be comparable like
        // this.
        bool operator==(const FileOpenFailed&) const = default;
    };
    struct FileStatFailed {
        std::string path;
        int32_t errorNumber{};
        bool operator==(const FileStatFailed&) const = default;
    };
    struct FtruncateFailed {
        std::string path;
        int32_t errorNumber{};
        bool operator==(const FtruncateFailed&) const = default;
    };
    // `expected` is the byte count asked for and `wrote` what the write reported; both are signed
    // 64-bit, like the counts the writers pass in.
    struct PwriteShort {
        std::string path;
        int64_t expected{};
        int64_t wrote{};
        int32_t errorNumber{};
        bool operator==(const PwriteShort&) const = default;
    };
    // The tiled hasher in WriterCore throws this with `got` set to 0 whenever a read returns zero
    // or fewer bytes, whether at end of file or on an error.
    struct PreadShort {
        std::string path;
        int64_t expected{};
        int64_t got{};
        int32_t errorNumber{};
        bool operator==(const PreadShort&) const = default;
    };
    struct MmapFailed {
        std::string path;
        int32_t errorNumber{};
        bool operator==(const MmapFailed&) const = default;
    };
    // Both paths are kept, because a failed rename can concern either side.
    struct RenameFailed {
        std::string from;
        std::string to;
        int32_t errorNumber{};
        bool operator==(const RenameFailed&) const = default;
    };
    struct FsyncFailed {
        std::string path;
        int32_t errorNumber{};
        bool operator==(const FsyncFailed&) const = default;
    };
    struct MkdirFailed {
        std::string path;
        int32_t errorNumber{};
        bool operator==(const MkdirFailed&) const = default;
    };
    struct InstallBusy {
        std::string path;
        bool operator==(const InstallBusy&) const = default;
    };
    struct InstallPathUnsafe {
        std::string path;
        std::string detail;
        bool operator==(const InstallPathUnsafe&) const = default;
    };
    struct InstallStateMissing {
        std::string path;
        bool operator==(const InstallStateMissing&) const = default;
    };
    struct InstallStateCorrupt {
        std::string path;
        std::string detail;
        bool operator==(const InstallStateCorrupt&) const = default;
    };
    struct InstallStateIncompatible {
        std::string detail;
        bool operator==(const InstallStateIncompatible&) const = default;
    };
    struct PromotionUnsupported {
        std::string path;
        int32_t errorNumber{};
        bool operator==(const PromotionUnsupported&) const = default;
    };
    // `size` is unsigned and holds the header length the file declares.
    struct SafetensorsHeaderTooLarge {
        std::string path;
        uint64_t size{};
        bool operator==(const SafetensorsHeaderTooLarge&) const = default;
    };
    struct SafetensorsHeaderInvalid {
        std::string path;
        std::string detail;
        bool operator==(const SafetensorsHeaderInvalid&) const = default;
    };
    struct SafetensorsUnknownDtype {
        std::string path;
        std::string dtype;
        bool operator==(const SafetensorsUnknownDtype&) const = default;
    };
    // `end` is where the named tensor's bytes would stop and `fileSize` the real size of the file;
    // the case records an `end` beyond the file.
    struct SafetensorsTensorOutOfRange {
        std::string path;
        std::string name;
        uint64_t end{};
        uint64_t fileSize{};
        bool operator==(const SafetensorsTensorOutOfRange&) const = default;
    };
    struct IndexJsonInvalid {
        std::string path;
        std::string detail;
        bool operator==(const IndexJsonInvalid&) const = default;
    };
    struct ConfigJsonInvalid {
        std::string path;
        std::string detail;
        bool operator==(const ConfigJsonInvalid&) const = default;
    };
    // `sample` is a list of names carried with the two counts; it takes part in `==`, so two
    // mismatches with equal counts but different samples are unequal.
    struct QuantOverrideCountMismatch {
        int64_t expected{};
        int64_t actual{};
        std::vector<std::string> sample;
        bool operator==(const QuantOverrideCountMismatch&) const = default;
    };
    struct MissingTensor {
        std::string name;
        bool operator==(const MissingTensor&) const = default;
    };
    struct UnknownTensorPrefix {
        std::string name;
        bool operator==(const UnknownTensorPrefix&) const = default;
    };
    struct MissingScalesCompanion {
        std::string name;
        bool operator==(const MissingScalesCompanion&) const = default;
    };
    struct MissingBiasesCompanion {
        std::string name;
        bool operator==(const MissingBiasesCompanion&) const = default;
    };
    struct ShapeMismatch {
        std::string name;
        std::string detail;
        bool operator==(const ShapeMismatch&) const = default;
    };
    struct DtypeMismatch {
        std::string name;
        std::string detail;
        bool operator==(const DtypeMismatch&) const = default;
    };
    struct SourceFingerprintRejected {
        std::string path;
        std::string sha256;
        bool operator==(const SourceFingerprintRejected&) const = default;
    };
    struct RemoteProtocolInvalid {
        std::string detail;
        bool operator==(const RemoteProtocolInvalid&) const = default;
    };
    struct RemoteHTTPStatus {
        std::string url;
        int64_t status{};
        bool operator==(const RemoteHTTPStatus&) const = default;
    };
    // `retryAfter` is empty when no value was given; an empty optional equals only another empty
    // one.
    struct RemoteHTTPResponse {
        std::string url;
        int64_t status{};
        std::optional<std::string> retryAfter;
        bool operator==(const RemoteHTTPResponse&) const = default;
    };
    struct RemoteBodyTruncated {
        std::string path;
        uint64_t expected{};
        uint64_t actual{};
        bool operator==(const RemoteBodyTruncated&) const = default;
    };
    struct RemoteBodyExceeded {
        std::string path;
        uint64_t limit{};
        uint64_t attempted{};
        bool operator==(const RemoteBodyExceeded&) const = default;
    };
    struct RemoteRedirectRejected {
        std::string url;
        std::string detail;
        bool operator==(const RemoteRedirectRejected&) const = default;
    };
    // `value` keeps the delay as the string it was given, next to the cap in seconds that it went
    // past.
    struct RemoteRetryDelayExceeded {
        std::string value;
        uint64_t capSeconds{};
        bool operator==(const RemoteRetryDelayExceeded&) const = default;
    };
    struct RemoteFileTooLarge {
        std::string path;
        uint64_t size{};
        uint64_t cap{};
        bool operator==(const RemoteFileTooLarge&) const = default;
    };
    struct DiskSpaceInsufficient {
        std::string path;
        uint64_t required{};
        uint64_t available{};
        bool operator==(const DiskSpaceInsufficient&) const = default;
    };
    // Thrown by `BoundedScratch::ensure` when a request passes its limit, and by
    // `ResidentWriter::encodeIndex` when an index is larger than its fixed scratch limit.
    struct ScratchExceeded {
        int64_t requested{};
        int64_t limit{};
        bool operator==(const ScratchExceeded&) const = default;
    };
    // `stage` names the point at which a test hook stopped the run.
    struct TestHookStop {
        std::string stage;
        bool operator==(const TestHookStop&) const = default;
    };
    // `ResidentWriter` uses this case for every index or file layout it cannot represent.
    struct ConfigurationInvalid {
        std::string detail;
        bool operator==(const ConfigurationInvalid&) const = default;
    };
    using Case =
        std::variant<FileOpenFailed, FileStatFailed, FtruncateFailed, PwriteShort, PreadShort, MmapFailed,
                     RenameFailed, FsyncFailed, MkdirFailed, InstallBusy, InstallPathUnsafe,
                     InstallStateMissing, InstallStateCorrupt, InstallStateIncompatible, PromotionUnsupported,
                     SafetensorsHeaderTooLarge, SafetensorsHeaderInvalid, SafetensorsUnknownDtype,
                     SafetensorsTensorOutOfRange, IndexJsonInvalid, ConfigJsonInvalid,
                     QuantOverrideCountMismatch, MissingTensor, UnknownTensorPrefix, MissingScalesCompanion,
                     MissingBiasesCompanion, ShapeMismatch, DtypeMismatch, SourceFingerprintRejected,
                     RemoteProtocolInvalid, RemoteHTTPStatus, RemoteHTTPResponse, RemoteBodyTruncated,
                     RemoteBodyExceeded, RemoteRedirectRejected, RemoteRetryDelayExceeded, RemoteFileTooLarge,
                     DiskSpaceInsufficient, ScratchExceeded, TestHookStop, ConfigurationInvalid>;

    // This converting constructor accepts only types the variant can be built from, and it is not
    // explicit, so a payload struct converts to an error implicitly. `message_` is rendered from
    // the stored `case_`; this works only because `case_` is declared before `message_`, and
    // members are always initialised in declaration order.
    template <typename C>
    requires std::is_constructible_v<Case, C&&> RepackError(C&& value)
        : case_(std::forward<C>(value)), message_(render(case_)) {}

    // The reference points into this error and is valid only while the error lives.
    const Case& value() const noexcept { return case_; }
    // The position of the case in declaration order.
    size_t caseIndex() const noexcept { return case_.index(); }

    // `std::holds_alternative` is ill-formed unless `C` occurs exactly once among the
    // alternatives, so asking about a type that is not a case fails to compile.
    template <typename C> bool is() const noexcept { return std::holds_alternative<C>(case_); }
    // Returns null when the error holds a different case; the pointer lives as long as the error.
    template <typename C> const C* as() const noexcept { return std::get_if<C>(&case_); }

    // `description()` and `what()` share `message_`, so they cannot disagree.
    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // For tests: the same case with the same payload.
    bool operator==(const RepackError& other) const { return case_ == other.case_; }

    // The constructor calls this exactly once, and nothing reassigns `message_` afterwards.
    static std::string render(const Case& value);

  private:
    // Must stay declared before `message_`; see the constructor.
    Case case_;
    std::string message_;
};

} // namespace morva
