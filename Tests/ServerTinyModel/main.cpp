// Writes the tiny server model (Support/TinyServerModel.hpp) at the given path, replacing a model
// directory written there before (and refusing any other existing entry), for process-level suites
// that run MorvaEngineServerTiny.
// Usage: write_tiny_server_model DIR

#include "Support/TinyServerModel.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: write_tiny_server_model DIR\n", stderr);
        return 2;
    }
    try {
        const std::filesystem::path path = argv[1];
        if (std::filesystem::exists(path)) {
            if (!std::filesystem::exists(path / "manifest.json")) {
                std::fprintf(stderr, "error: %s exists and is not a model directory\n", argv[1]);
                return 1;
            }
            std::filesystem::remove_all(path);
        }
        morva::testing::VexlorFixtureSpec spec = morva::test::tinyServerModelSpec();
        spec.keepAt = argv[1];
        morva::testing::VexlorFixture fixture(spec);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
    return 0;
}
