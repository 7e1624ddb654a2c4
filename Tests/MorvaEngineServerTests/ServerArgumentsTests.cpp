/*
 * Checks ServerArguments::parse, which reads command-line words into a ServerArguments value with
 * defaults. It also checks ServerArgumentError, which carries either a refusal message or a help
 * request. Words are read in order as flag and value pairs, and later values replace earlier ones.
 * Values are checked as they are read, so the first bad value or a help flag ends the parse, and a
 * missing --model is reported only after all words are consumed. The usage text is checked byte
 * for byte.
 */
#include "MorvaEngineServer/Core/Process/ServerArguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva {
namespace {

using Args = std::vector<std::string>;

ServerArguments parse(const Args& arguments) {
    return ServerArguments::parse(arguments);
}

// Returns the thrown error, or the error invalid("(accepted)") when parsing succeeds. An
// unexpected success therefore shows up as a mismatch against that message.
ServerArgumentError failure(const Args& arguments) {
    try {
        (void)parse(arguments);
    } catch (const ServerArgumentError& error) {
        return error;
    }
    return ServerArgumentError::invalid("(accepted)");
}

TEST(ServerArguments, DefaultsAndEveryOption) {
    // The defaults are read off a default-constructed value, with only the required model set.
    ServerArguments expected;
    expected.model = "m";
    EXPECT_EQ(parse({"--model", "m"}), expected);
    EXPECT_EQ(expected.port, 8080);
    EXPECT_EQ(expected.modelID, "gemma-4-26b-a4b-it");
    EXPECT_EQ(expected.maxContext, 16384);
    EXPECT_EQ(expected.queueLimit, 4);
    EXPECT_EQ(expected.promptCacheMode, ServerPromptCacheMode::singlePrefix);
    EXPECT_EQ(expected.integrity, ModelIntegrityPolicy::fullSha256);
    EXPECT_FALSE(expected.exitWithParent);

    // Flags may come in any order and may repeat. --port accepts a leading plus and leading zeros
    // (+0080 gives 80), and --queue-limit takes values up to INT64_MAX.
    const ServerArguments all =
        parse({"--exit-with-parent", "--model", "dir", "--port", "+0080", "--model-id", "x", "--max-context",
               "65536", "--queue-limit", "9223372036854775807", "--prompt-cache-mode", "off", "--integrity",
               "trusted-receipt", "--exit-with-parent"});
    EXPECT_EQ(all.model, "dir");
    EXPECT_EQ(all.port, 80);
    EXPECT_EQ(all.modelID, "x");
    EXPECT_EQ(all.maxContext, 65536);
    EXPECT_EQ(all.queueLimit, INT64_MAX);
    EXPECT_EQ(all.promptCacheMode, ServerPromptCacheMode::off);
    EXPECT_EQ(all.integrity, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
    EXPECT_TRUE(all.exitWithParent);
}

TEST(ServerArguments, ValuesAreTakenAsTheyCome) {
    // Values are taken verbatim, even when empty or starting with "--". The word after a flag is
    // always its value, so --model --help sets the model rather than asking for help.
    EXPECT_EQ(parse({"--model", ""}).model, "");
    EXPECT_EQ(parse({"--model", "a", "--model", "b"}).model, "b");
    EXPECT_EQ(parse({"--model", "--port"}).model, "--port");
    EXPECT_EQ(parse({"--model", "--help"}).model, "--help");
    EXPECT_EQ(parse({"--model", "m", "--port", "08080"}).port, 8080);
    // Multi-byte UTF-8 in the model id is accepted.
    EXPECT_EQ(parse({"--model", "m", "--model-id", "mod\u00e8le-\u4e00"}).modelID, "mod\u00e8le-\u4e00");
    // The neighbours of the control ranges: a space, "~" (before DEL) and a no-break space (after C1).
    EXPECT_EQ(parse({"--model", "m", "--model-id", " ~\xc2\xa0"}).modelID, " ~\xc2\xa0");
    EXPECT_EQ(parse({"--model", "m", "--max-context", "4096"}).maxContext, 4096);
    EXPECT_EQ(parse({"--model", "m", "--prompt-cache-mode", "single-prefix"}).promptCacheMode,
              ServerPromptCacheMode::singlePrefix);
    EXPECT_EQ(parse({"--model", "m", "--integrity", "full-sha256"}).integrity,
              ModelIntegrityPolicy::fullSha256);
}

TEST(ServerArguments, Refusals) {
    const std::string port = "--port must be between 1 and 65535";
    const std::string control = "--model-id must not contain control characters";
    // In the word list, a last word with no following value is reported as needing one, whether it
    // is an unknown flag, a bare word or --model=m, which is not split at "=". The same word
    // followed by a value is reported as unknown. --max-context takes only the listed sizes, so
    // 12000 is refused. For "a\n\xff", the UTF-8 refusal is reported rather than the
    // control-character one. Signs other than "+", spaces, underscores and overflow in --port all
    // get the same port message.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{}, "--model is required"},
        {{"--exit-with-parent"}, "--model is required"},
        {{"--model", "m", "--model-id", ""}, "--model-id must not be empty"},
        {{"--model", "m", "--model-id", "gemma\xff"}, "--model-id must be valid UTF-8"},
        {{"--model", "m", "--model-id", "\xc3"}, "--model-id must be valid UTF-8"},
        {{"--model", "m", "--model-id", "\xed\xa0\x80"}, "--model-id must be valid UTF-8"},
        {{"--model", "m", "--model-id", "a\n\xff"}, "--model-id must be valid UTF-8"},
        {{"--model", "m", "--model-id", std::string("a\0b", 3)}, control},
        {{"--model", "m", "--model-id", "a\nb"}, control},
        {{"--model", "m", "--model-id", "gemma\x1f"}, control},
        {{"--model", "m", "--model-id", "gemma\x7f"}, control},
        {{"--model", "m", "--model-id", "\xc2\x80"}, control},
        {{"--model", "m", "--model-id", "\xc2\x9f"}, control},
        {{"--model", "m", "--port", "0"}, port},
        {{"--model", "m", "--port", "65536"}, port},
        {{"--model", "m", "--port", "-1"}, port},
        {{"--model", "m", "--port", "80x"}, port},
        {{"--model", "m", "--port", "abc"}, port},
        {{"--model", "m", "--port", ""}, port},
        {{"--model", "m", "--port", "+"}, port},
        {{"--model", "m", "--port", " 80"}, port},
        {{"--model", "m", "--port", "8_080"}, port},
        {{"--model", "m", "--port", "99999999999999999999"}, port},
        {{"--model", "m", "--port", "1", "--port", "0"}, port},
        {{"--model", "m", "--max-context", "12000"}, "--max-context is not supported"},
        {{"--model", "m", "--queue-limit", "0"}, "--queue-limit must be positive"},
        {{"--model", "m", "--prompt-cache-mode", "Off"}, "--prompt-cache-mode must be off or single-prefix"},
        {{"--model", "m", "--integrity", "sha256"}, "--integrity must be full-sha256 or trusted-receipt"},
        {{"--model", "m", "--port"}, "--port requires a value"},
        {{"--model"}, "--model requires a value"},
        {{"--model", "m", "--bogus"}, "--bogus requires a value"},
        {{"--model", "m", "--bogus", "1"}, "unknown flag: --bogus"},
        {{"--model=m", "x"}, "unknown flag: --model=m"},
        {{"--model=m"}, "--model=m requires a value"},
        {{"serve", "--model", "m"}, "unknown flag: serve"},
        {{"--model", "m", "serve"}, "serve requires a value"},
        {{"--port", "0", "--help"}, port},
    };
    // Each word is bracketed in the failure label so empty words and leading spaces stay visible.
    for (const auto& [arguments, message] : cases) {
        std::string shown;
        for (const std::string& a : arguments)
            shown += "[" + a + "]";
        EXPECT_EQ(failure(arguments), ServerArgumentError::invalid(message)) << shown;
    }
}

TEST(ServerArguments, HelpEndsTheParse) {
    // --help or -h ends the parse wherever it appears after well-formed earlier pairs, so later
    // bad words are never examined. A bad value read before it still wins, as a case in Refusals
    // shows.
    for (const Args& arguments : std::vector<Args>{
             {"--help"}, {"-h"}, {"--port", "1", "--help", "--port", "0"}, {"--model", "m", "-h", "--bogus"}})
        EXPECT_EQ(failure(arguments), ServerArgumentError::help());
    // description gives "help" for a help request and the message itself for a refusal.
    EXPECT_EQ(ServerArgumentError::help().description(), "help");
    EXPECT_EQ(ServerArgumentError::invalid("x").description(), "x");
}

TEST(ServerArguments, UsageTextByteForByte) {
    const std::string expected =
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
    EXPECT_EQ(ServerArguments::usage, expected);
    // The length and newline count catch changes the string comparison output makes hard to see,
    // such as a stray space.
    EXPECT_EQ(ServerArguments::usage.size(), 1149u);
    // 18 newlines for 19 lines, because the text has no trailing newline.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 18);
}

} // namespace
} // namespace morva
