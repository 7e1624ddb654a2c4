// An install in a process of its own, for the tests that kill the installer at random points:
//   repack_install_child <base URL> <CA file> <output dir> <mode> <resolve entry>...
// where the mode is fresh, resume, overwrite or resume-overwrite.
// Exit status 0 after a finished install, 1 after a failure (its message on standard error).

#include "MorvaEngineRepack/Core/Remote/CurlTransport.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"
#include "MorvaEngineRepackTests/TestInstallOptions.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: repack_install_child <base URL> <CA file> <output dir> <mode> <resolve>...\n",
                   stderr);
        return 2;
    }
    morva::CurlTransport::Options transport;
    transport.caFile = argv[2];
    for (int i = 5; i < argc; ++i)
        transport.resolveEntries.push_back(argv[i]);
    const std::string mode = argv[4];
    auto options =
        morva::testing::testInstallOptions(argv[1], std::make_shared<morva::CurlTransport>(transport),
                                           argv[3], mode.starts_with("resume"), mode.ends_with("overwrite"));
    try {
        morva::RepackAudit audit;
        morva::RemoteStreamingRepacker(options, audit).run({});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "install failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
