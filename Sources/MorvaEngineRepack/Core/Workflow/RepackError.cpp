/*
 * Renders every RepackError case as one line of text. render visits the stored case and calls the
 * text overload for its type. Because std::visit needs a callable for every alternative, a new
 * case added to RepackError fails to compile until a matching overload is added here. Each message
 * names the failing path, tensor or URL and, for system calls, gives the raw errno number rather
 * than its description.
 */
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <string>

namespace morva {
namespace {

using E = RepackError;
using std::to_string;

// At most the first five names, each quoted with its quotes and backslashes escaped.
std::string renderSample(const std::vector<std::string>& names) {
    // For the names a"b and c the result is ["a\"b", "c"]; an empty list gives [].
    std::string out = "[";
    // Names past the fifth are dropped without notice; the count mismatch message carries the real
    // totals separately.
    for (size_t i = 0; i < names.size() && i < 5; ++i) {
        if (i > 0)
            out += ", ";
        out.push_back('"');
        for (char c : names[i]) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

std::string text(const E::FileOpenFailed& c) {
    return "open(" + c.path + ") failed: errno " + to_string(c.errorNumber);
}
std::string text(const E::FileStatFailed& c) {
    return "fstat(" + c.path + ") failed: errno " + to_string(c.errorNumber);
}
std::string text(const E::FtruncateFailed& c) {
    return "ftruncate(" + c.path + ") failed: errno " + to_string(c.errorNumber);
}
// Reports the requested and written byte counts together with errno.
std::string text(const E::PwriteShort& c) {
    return "pwrite(" + c.path + ") short: expected " + to_string(c.expected) + ", wrote " +
           to_string(c.wrote) + ", errno " + to_string(c.errorNumber);
}
// The streaming hasher reports a failed read this way, for example: pread(model/x.bin) short:
// expected 65536, got 0, errno 5.
std::string text(const E::PreadShort& c) {
    return "pread(" + c.path + ") short: expected " + to_string(c.expected) + ", got " + to_string(c.got) +
           ", errno " + to_string(c.errorNumber);
}
std::string text(const E::MmapFailed& c) {
    return "mmap(" + c.path + ") failed: errno " + to_string(c.errorNumber);
}
// Names both ends of the rename, source first.
std::string text(const E::RenameFailed& c) {
    return "rename(" + c.from + " -> " + c.to + ") failed: errno " + to_string(c.errorNumber);
}
std::string text(const E::FsyncFailed& c) {
    return "fsync(" + c.path + ") failed: errno " + to_string(c.errorNumber);
}
std::string text(const E::MkdirFailed& c) {
    return "mkdir(" + c.path + ") failed: errno " + to_string(c.errorNumber);
}
// Only the contended path is given; no errno is kept for this case.
std::string text(const E::InstallBusy& c) {
    return "another installer holds " + c.path;
}
std::string text(const E::InstallPathUnsafe& c) {
    return "unsafe installer path " + c.path + ": " + c.detail;
}
std::string text(const E::InstallStateMissing& c) {
    return "no resumable install state exists for " + c.path;
}
std::string text(const E::InstallStateCorrupt& c) {
    return "install state at " + c.path + " is corrupt: " + c.detail;
}
std::string text(const E::InstallStateIncompatible& c) {
    return "install state is incompatible: " + c.detail;
}
std::string text(const E::PromotionUnsupported& c) {
    // Carries an errno so the message shows why promotion was refused for that path.
    return "atomic directory promotion is unsupported for " + c.path + ": errno " + to_string(c.errorNumber);
}
std::string text(const E::SafetensorsHeaderTooLarge& c) {
    return "safetensors header at " + c.path + " size " + to_string(c.size) + " exceeds bound";
}
std::string text(const E::SafetensorsHeaderInvalid& c) {
    return "safetensors header at " + c.path + " invalid: " + c.detail;
}
std::string text(const E::SafetensorsUnknownDtype& c) {
    return "safetensors at " + c.path + " has unsupported dtype " + c.dtype;
}
std::string text(const E::SafetensorsTensorOutOfRange& c) {
    // Puts the tensor's end offset next to the file size so the overrun can be read directly, as
    // in: ends at 1200, file size 1000.
    return "safetensors " + c.path + ": tensor " + c.name + " ends at " + to_string(c.end) + ", file size " +
           to_string(c.fileSize);
}
std::string text(const E::IndexJsonInvalid& c) {
    return "index.json " + c.path + " invalid: " + c.detail;
}
std::string text(const E::ConfigJsonInvalid& c) {
    return "config.json " + c.path + " invalid: " + c.detail;
}
std::string text(const E::QuantOverrideCountMismatch& c) {
    // Example: expected 3, got 2; sample=["q", "k"].
    return "config.json quantization overrides: expected " + to_string(c.expected) + ", got " +
           to_string(c.actual) + "; sample=" + renderSample(c.sample);
}
std::string text(const E::MissingTensor& c) {
    return "expected tensor missing: " + c.name;
}
std::string text(const E::UnknownTensorPrefix& c) {
    return "unknown tensor prefix: " + c.name;
}
std::string text(const E::MissingScalesCompanion& c) {
    return "quantized tensor " + c.name + " missing .scales companion";
}
std::string text(const E::MissingBiasesCompanion& c) {
    return "quantized tensor " + c.name + " missing .biases companion";
}
std::string text(const E::ShapeMismatch& c) {
    return "shape mismatch for " + c.name + ": " + c.detail;
}
std::string text(const E::DtypeMismatch& c) {
    return "dtype mismatch for " + c.name + ": " + c.detail;
}
std::string text(const E::SourceFingerprintRejected& c) {
    // The rejected digest is printed in full so it can be compared with the known table.
    return "source fingerprint " + c.sha256 + " for " + c.path + " is not in known set";
}
std::string text(const E::RemoteProtocolInvalid& c) {
    return "remote protocol invalid: " + c.detail;
}
std::string text(const E::RemoteHTTPStatus& c) {
    // The plain status case has no Retry-After; RemoteHTTPResponse below adds it when present.
    return "remote HTTP " + to_string(c.status) + ": " + c.url;
}
std::string text(const E::RemoteHTTPResponse& c) {
    std::string out = "remote HTTP " + to_string(c.status) + ": " + c.url;
    // Retry-After is appended as received, and only when the response had one.
    if (c.retryAfter)
        out += ", Retry-After " + *c.retryAfter;
    return out;
}
std::string text(const E::RemoteBodyTruncated& c) {
    return "remote body for " + c.path + " was truncated: expected " + to_string(c.expected) + ", received " +
           to_string(c.actual);
}
std::string text(const E::RemoteBodyExceeded& c) {
    // Shows both the cap and the size reached when it was crossed.
    return "remote body for " + c.path + " exceeded " + to_string(c.limit) + " bytes at " +
           to_string(c.attempted) + " bytes";
}
std::string text(const E::RemoteRedirectRejected& c) {
    return "remote redirect rejected for " + c.url + ": " + c.detail;
}
std::string text(const E::RemoteRetryDelayExceeded& c) {
    // The Retry-After value is quoted as the received string, not as parsed seconds.
    return "remote Retry-After " + c.value + " exceeds " + to_string(c.capSeconds) + "-second cap";
}
std::string text(const E::RemoteFileTooLarge& c) {
    return "remote file " + c.path + " size " + to_string(c.size) + " exceeds cap " + to_string(c.cap);
}
std::string text(const E::DiskSpaceInsufficient& c) {
    return "insufficient disk space for " + c.path + ": required " + to_string(c.required) + ", available " +
           to_string(c.available);
}
std::string text(const E::ScratchExceeded& c) {
    return "resident index size " + to_string(c.requested) + " exceeds limit " + to_string(c.limit);
}
std::string text(const E::TestHookStop& c) {
    return "test hook stop at stage " + c.stage;
}
std::string text(const E::ConfigurationInvalid& c) {
    // VerifiedInstallTool raises all of its checks as this case, so its failures read, for
    // example: configuration invalid: packed_experts/layout.json SHA mismatch.
    return "configuration invalid: " + c.detail;
}

} // namespace

std::string RepackError::render(const Case& value) {
    return std::visit([](const auto& c) { return text(c); }, value);
}

} // namespace morva
