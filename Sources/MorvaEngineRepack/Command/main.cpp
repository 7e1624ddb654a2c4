/*
 * Collects the command-line arguments and, when set, the HF_TOKEN environment variable, then
 * returns the repack command's exit status.
 */
#include "MorvaEngineRepack/Core/Workflow/RepackCommand.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::optional<std::string> token;
    if (const char* value = std::getenv("HF_TOKEN"))
        token = value; // an empty value is still a token
    return morva::RepackCommand::run(arguments, token);
}
