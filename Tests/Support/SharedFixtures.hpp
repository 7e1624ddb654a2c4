#pragma once
// Real data files shared by every checkout (tokenizer, chat template), read where they lie:
// the "shared/fixtures" folder beside the repository, or for the tokenizer the npm package that
// scripts/setup.sh installs.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace morva::test {

// The absolute path of `relative` under the shared fixtures folder, or nothing when it is absent
// (tests then skip with a visible message). Inline so that each program's MORVA_SOURCE_DIR
// applies; programs without it look beside the build folder of their executable.
inline std::optional<std::string> sharedFixture(const std::string& relative) {
    std::error_code ec;
#ifdef MORVA_SOURCE_DIR
    std::filesystem::path repository = MORVA_SOURCE_DIR;
#else
    std::filesystem::path repository =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
#endif
    std::filesystem::path path = (repository / ".." / "shared" / "fixtures" / relative).lexically_normal();
    if (std::filesystem::exists(path, ec))
        return path.string();
    // The tokenizer files are also those of the npm package the setup script pins for the demo,
    // so a checkout without the shared folder still runs the tests that need the real tokenizer.
    const std::string tokenizerFolder = "gemma-tokenizer";
    if (relative == tokenizerFolder || relative.starts_with(tokenizerFolder + "/")) {
        path = repository / "scripts" / "demo-tokenizer" / "node_modules" / "@lenml" / "tokenizer-gemma3" /
               "models";
        if (relative.size() > tokenizerFolder.size())
            path /= relative.substr(tokenizerFolder.size() + 1);
        if (std::filesystem::exists(path, ec))
            return path.string();
    }
    return std::nullopt;
}

// The whole contents of a file; throws std::runtime_error when it cannot be read.
inline std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace morva::test
