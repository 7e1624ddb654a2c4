/*
 * Parses the command line into one of three forms, then runs the matching operation and turns its
 * outcome into output lines and an exit status. Parsing only records flags and values; the rules
 * on which options go together are applied after the loop, in a fixed order. An install sends each
 * progress event through progressLine to standard output. Every operation catches any
 * std::exception and reports it as a one-line message on the error descriptor.
 */
#include "MorvaEngineRepack/Core/Workflow/RepackCommand.hpp"

#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallTool.hpp"
#include "Platform/JsonWriter.hpp"
#include "Platform/PositionedIO.hpp"

#include <unistd.h>

#include <variant>

namespace morva {
namespace {

using P = ModelInstallProgress;

// Raw parse state; a flag given twice stays true, and a repeated value option keeps its last
// value.
struct Arguments {
    std::optional<std::string> output;
    bool overwrite = false;
    bool resume = false;
    bool discardPartial = false;
    bool verifyInstall = false;
    std::optional<std::string> inputVexlor;
};

// A command-line error: its message, or a request for help.
struct ParseError {
    std::string message;
    bool help = false;
};

enum class Form { install, discard, verify };

std::variant<ParseError, std::pair<Form, Arguments>> parse(const std::vector<std::string>& argv) {
    Arguments a;
    // Starts at 1 to skip the program name.
    for (size_t i = 1; i < argv.size();) {
        const std::string& arg = argv[i];
        // --help takes effect only if it comes before any bad argument, because scanning stops at
        // the first error: `--bogus --help` is an error, while `--help --bogus` prints help.
        if (arg == "--help")
            return ParseError{"help", true};
        if (arg == "--overwrite" || arg == "--resume" || arg == "--discard-partial" ||
            arg == "--verify-install") {
            (arg == "--overwrite"         ? a.overwrite
             : arg == "--resume"          ? a.resume
             : arg == "--discard-partial" ? a.discardPartial
                                          : a.verifyInstall) = true;
            i += 1;
        } else if (arg == "--output" || arg == "--input-vexlor") {
            // The next argument is taken as the value even if it begins with --, so `--output
            // --resume` sets the output to "--resume".
            if (i + 1 >= argv.size())
                return ParseError{"missing value for " + arg};
            (arg == "--output" ? a.output : a.inputVexlor) = argv[i + 1];
            i += 2;
        } else {
            return ParseError{"unknown argument: " + arg};
        }
    }
    auto missing = [](const char* option) {
        return ParseError{std::string("missing required argument: ") + option};
    };
    // Checked first, so this message wins over any other combination error.
    if (a.resume && a.discardPartial)
        return ParseError{"--resume and --discard-partial are mutually exclusive"};
    // Discard is decided before verify, so `--discard-partial --verify-install --output x` fails
    // with the discard message.
    if (a.discardPartial) {
        if (!a.output)
            return missing("--output");
        if (a.verifyInstall || a.overwrite || a.inputVexlor)
            return ParseError{"--discard-partial only accepts --output"};
        return std::pair{Form::discard, a};
    }
    if (a.verifyInstall) {
        if (!a.inputVexlor)
            return missing("--input-vexlor");
        if (a.resume || a.overwrite || a.output)
            return ParseError{"verification accepts only --input-vexlor"};
        return std::pair{Form::verify, a};
    }
    // The install form accepts --overwrite and --resume together.
    if (!a.output)
        return missing("--output");
    if (a.inputVexlor)
        return ParseError{"--input-vexlor requires --verify-install"};
    return std::pair{Form::install, a};
}

} // namespace

std::optional<std::string> RepackCommand::progressLine(const ModelInstallProgress& event) {
    // Each event kind maps to a fixed phase name; CheckingDisk reports only its phase, not its
    // requirement, and the byte fields are written as JSON numbers.
    nlohmann::json object = std::visit(
        [](const auto& e) -> nlohmann::json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, P::DownloadingMetadata>)
                return {{"phase", "metadata"}};
            else if constexpr (std::is_same_v<T, P::Planning>)
                return {{"phase", "planning"},
                        {"downloadBytes", e.downloadBytes},
                        {"outputBytes", e.outputBytes}};
            else if constexpr (std::is_same_v<T, P::CheckingDisk>)
                return {{"phase", "checkingDisk"}};
            else if constexpr (std::is_same_v<T, P::ReservingOutput>)
                return {{"phase", "reserving"}, {"outputBytes", e.bytes}};
            else if constexpr (std::is_same_v<T, P::CopyingPayload>)
                return {{"phase", "copying"},
                        {"reusedBytes", e.reusedBytes},
                        {"downloadedBytes", e.downloadedThisRunBytes},
                        {"totalBytes", e.totalBytes}};
            else if constexpr (std::is_same_v<T, P::HashingOutput>)
                return {{"phase", "hashing"}, {"file", e.file}};
            else
                return {{"phase", "finalizing"}};
        },
        event.event);
    // Any exception from encoding becomes nothing, so a line is dropped rather than an exception
    // thrown out of the progress callback.
    try {
        return "PROGRESS " + writeJson(object, {.pretty = false, .escapeSlashes = true}) + "\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int RepackCommand::run(const std::vector<std::string>& arguments, const std::optional<std::string>& token,
                       int outFD, int errFD, const OptionsFactory& makeOptions) {
    auto parsed = parse(arguments);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
        if (error->help) {
            // Help goes to standard output with status 0; every other parse error goes to the
            // error descriptor, followed by the usage, with status 2.
            writeAll(outFD, std::string(usage) + "\n");
            return 0;
        }
        writeAll(errFD, "error: " + error->message + "\n\n" + std::string(usage) + "\n");
        return 2;
    }
    const auto& [form, a] = std::get<std::pair<Form, Arguments>>(parsed);
    switch (form) {
    case Form::install:
        try {
            // The audit is declared first, so it is destroyed after the repacker that is given it.
            RepackAudit audit;
            RemoteStreamingRepacker repacker(makeOptions(*a.output, a.overwrite, token, a.resume), audit);
            auto result = repacker.run([outFD](const ModelInstallProgress& event) {
                if (auto line = progressLine(event))
                    writeAll(outFD, *line);
            });
            writeAll(outFD, std::string("Installed ") + SupportedModelSource::displayName + "\n");
            writeAll(outFD, "Source revision: " + result.resolvedCommit + "\n");
            writeAll(outFD, "Model: " + result.outputDir + "\n");
            return 0;
        } catch (const std::exception& e) {
            writeAll(errFD, std::string("install failed: ") + e.what() + "\n");
            return 1;
        }
    case Form::discard:
        try {
            RemoteStreamingRepacker::discardPartial(*a.output);
            writeAll(outFD, "Discarded saved download for " + *a.output + "\n");
            return 0;
        } catch (const std::exception& e) {
            writeAll(errFD, std::string("discard failed: ") + e.what() + "\n");
            return 1;
        }
    case Form::verify:
        try {
            // The file count in the result includes manifest.json itself.
            auto result = VerifiedInstallTool::run({*a.inputVexlor});
            writeAll(outFD, "Verified " + std::to_string(result.fileCount) + " files (" +
                                std::to_string(result.bytesVerified) + " bytes)\n");
            writeAll(outFD, "Receipt: " + result.receiptPath + "\n");
            return 0;
        } catch (const std::exception& e) {
            writeAll(errFD, std::string("verification failed: ") + e.what() + "\n");
            return 1;
        }
    }
    // Reached only if form holds a value outside the three cases.
    return 1;
}

} // namespace morva
