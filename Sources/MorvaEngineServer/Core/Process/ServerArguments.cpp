/*
 * Turns the server's command-line arguments into a ServerArguments value. parse walks the list
 * left to right and takes each flag together with the argument after it as its value;
 * --exit-with-parent and the help flags stand alone. Numbers are checked through decimalInteger
 * and integerIn, and the model id through the UTF-8 and control-character tests. parse throws
 * ServerArgumentError at the first argument it refuses, and a flag given twice keeps its last
 * value.
 */
#include "MorvaEngineServer/Core/Process/ServerArguments.hpp"

#include "Platform/Unicode.hpp"

#include <charconv>
#include <optional>

namespace morva {

// Printed on standard output for help, and after the message for a refused command line; the
// defaults it lists are the member initializers of ServerArguments.
const std::string_view ServerArguments::usage =
    "usage: MorvaEngineServer --model <completed .vexlor directory> [options]\n"
    "\n"
    "  --model <dir>          Required model directory.\n"
    "  --port <1...65535>     Loopback port (default 8080).\n"
    "  --model-id <id>        API model identifier (default gemma-4-26b-a4b-it).\n"
    "                         Valid UTF-8 without control characters.\n"
    "  --max-context <tokens> 4096, 8192, 16384, 32768, or 65536 (default 16384).\n"
    "  --queue-limit <count>  Maximum queued requests (default 4).\n"
    "  --prompt-cache-mode <off|single-prefix>\n"
    "                         Prompt KV reuse mode (default single-prefix).\n"
    "  --integrity <full-sha256|trusted-receipt>\n"
    "                         How much of the model to re-verify on load\n"
    "                         (default full-sha256). trusted-receipt checks\n"
    "                         every file's size against the manifest and\n"
    "                         trusts verified-install.json for the hashes,\n"
    "                         which skips re-hashing ~13 GB on every start.\n"
    "  --exit-with-parent     Exit if the launching process does, rather than\n"
    "                         being reparented to launchd and left running.\n"
    "  --help                 Show this help.";

namespace {

// A C0 control (U+0000-U+001F), DEL or a C1 control (U+0080-U+009F, in UTF-8 the lead byte 0xC2
// before a second byte up to 0x9F) in valid UTF-8 text.
bool hasControlCharacter(std::string_view text) noexcept {
    // Works on bytes: in valid UTF-8 a byte below 0x80 is always a whole ASCII character, and 0xC2
    // always leads a two-byte sequence.
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        // C2 80 to C2 9F encode U+0080 to U+009F; for example, U+0085 is C2 85. A valid second
        // byte is always at least 0x80, so only the upper bound needs testing.
        if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// Decimal: an optional sign, one or more ASCII digits and nothing else, within int64.
std::optional<int64_t> decimalInteger(std::string_view text) {
    // from_chars takes no sign for an unsigned type, so the sign is stripped by hand; a second
    // sign, as in "+-5", then fails the parse below.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    // Leading spaces, a decimal point or trailing letters leave end short of the text's end, and a
    // magnitude beyond uint64 is out of range; each case gives nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    // A negative value may reach one past INT64_MAX, so "-9223372036854775808" is accepted while
    // "+9223372036854775808" is refused.
    if (magnitude > limit + (negative ? 1 : 0))
        return std::nullopt;
    // The negation is done in uint64, which wraps: magnitude 5 becomes 2^64-5, which converts to
    // -5, and 2^63 converts to INT64_MIN.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// An unparsable value and one that fails the flag's test give the same error with the flag's
// message. The callers' captureless lambdas convert to this function pointer.
int64_t integerIn(std::string_view value, bool (*accepted)(int64_t), const char* message) {
    std::optional<int64_t> number = decimalInteger(value);
    if (!number || !accepted(*number))
        throw ServerArgumentError::invalid(message);
    return *number;
}

} // namespace

ServerArguments ServerArguments::parse(std::span<const std::string> arguments) {
    ServerArguments result;
    bool modelGiven = false;
    for (std::size_t at = 0; at < arguments.size();) {
        const std::string& name = arguments[at];
        // Help applies only if it is reached before any refusal: "--port 0 --help" throws the port
        // error.
        if (name == "--help" || name == "-h")
            throw ServerArgumentError::help();
        if (name == "--exit-with-parent") {
            result.exitWithParent = true;
            at += 1;
            continue;
        }
        // Checked before the name is matched, so an unknown name in last place gets this message
        // rather than "unknown flag".
        if (at + 1 == arguments.size())
            throw ServerArgumentError::invalid(name + " requires a value");
        // Taken as it is, even when it looks like a flag: "--model --port" sets the model
        // directory to "--port".
        const std::string& value = arguments[at + 1];
        if (name == "--model") {
            result.model = value;
            // Tracked apart from the text, so an empty --model value still counts as given.
            modelGiven = true;
        } else if (name == "--port") {
            result.port = integerIn(
                value, [](int64_t n) { return n >= 1 && n <= 65535; }, "--port must be between 1 and 65535");
        } else if (name == "--model-id") {
            if (value.empty())
                throw ServerArgumentError::invalid("--model-id must not be empty");
            // The id goes out in every JSON answer, which can only carry UTF-8.
            if (!unicode::isValidUtf8(value))
                throw ServerArgumentError::invalid("--model-id must be valid UTF-8");
            // It also goes out in the one readiness line a launcher reads, which a line feed would
            // split and other controls would garble.
            if (hasControlCharacter(value))
                throw ServerArgumentError::invalid("--model-id must not contain control characters");
            result.modelID = value;
        } else if (name == "--max-context") {
            // Other numbers are refused, including ones inside the range such as 10000.
            result.maxContext = integerIn(
                value,
                [](int64_t n) { return n == 4096 || n == 8192 || n == 16384 || n == 32768 || n == 65536; },
                "--max-context is not supported");
        } else if (name == "--queue-limit") {
            result.queueLimit = integerIn(
                value, [](int64_t n) { return n >= 1; }, "--queue-limit must be positive");
        } else if (name == "--prompt-cache-mode") {
            std::optional<ServerPromptCacheMode> mode = serverPromptCacheModeFromText(value);
            if (!mode)
                throw ServerArgumentError::invalid("--prompt-cache-mode must be off or single-prefix");
            result.promptCacheMode = *mode;
        } else if (name == "--integrity") {
            if (value == "full-sha256")
                result.integrity = ModelIntegrityPolicy::fullSha256;
            else if (value == "trusted-receipt")
                result.integrity = ModelIntegrityPolicy::sizeCheckTrustedReceipt;
            else
                throw ServerArgumentError::invalid("--integrity must be full-sha256 or trusted-receipt");
        } else {
            throw ServerArgumentError::invalid("unknown flag: " + name);
        }
        at += 2;
    }
    if (!modelGiven)
        throw ServerArgumentError::invalid("--model is required");
    return result;
}

} // namespace morva
