#pragma once
// The installer's command line: four forms (install, discard a saved download, verify an
// installed directory, help), their result lines, the "PROGRESS " lines of an install and the
// exit statuses 0 (success or help), 1 (the operation failed) and 2 (a command-line error).

#include "MorvaEngineRepack/Core/Remote/SupportedModelSource.hpp"
#include "MorvaEngineRepack/Core/Workflow/ModelInstallProgress.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

struct RepackCommand {
    static constexpr std::string_view usage =
        "Usage:\n"
        "  MorvaEngineRepack --output <model.vexlor> [--overwrite] [--resume]\n"
        "  MorvaEngineRepack --discard-partial --output <model.vexlor>\n"
        "  MorvaEngineRepack --verify-install --input-vexlor <model.vexlor>\n"
        "  MorvaEngineRepack --help\n"
        "\n"
        "The installer streams the supported Gemma 4 checkpoint from Hugging Face and\n"
        "repackages it without materializing the source checkpoint on disk. Set HF_TOKEN\n"
        "only if Hugging Face requests authentication. A cancelled or interrupted\n"
        "download can be continued with --resume or removed with --discard-partial.";

    using OptionsFactory = std::function<RemoteStreamingRepackOptions(
        const std::string& outputDirectory, bool overwrite, std::optional<std::string> token, bool resume)>;

    // `arguments` starts with the program name; `token` is HF_TOKEN when set. Output goes to
    // the two descriptors, one write per line. The options of an install come from
    // `makeOptions` (the supported source's unless a test aims them elsewhere).
    static int run(const std::vector<std::string>& arguments, const std::optional<std::string>& token,
                   int outFD = 1, int errFD = 2,
                   const OptionsFactory& makeOptions = &SupportedModelSource::installOptions);

    // The "PROGRESS " line of one event, with its line feed; nothing when it cannot be encoded.
    static std::optional<std::string> progressLine(const ModelInstallProgress& event);
};

} // namespace morva
