// Writes the tiny server model (Support/TinyServerModel.hpp) at the given path, replacing what
// is there, for process-level suites that run MorvaEngineServerTiny.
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
        std::filesystem::remove_all(argv[1]);
        morva::testing::VexlorFixtureSpec spec = morva::test::tinyServerModelSpec();
        spec.keepAt = argv[1];
        morva::testing::VexlorFixture fixture(spec);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
    return 0;
}
