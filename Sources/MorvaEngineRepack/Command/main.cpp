#include <cstdio>
#include <cstring>

// The installer is not functional yet: it only prints its usage.
int main(int argc, char** argv) {
    std::fputs("usage: MorvaEngineRepack --output <model.vexlor> [--overwrite] [--resume]\n"
               "       MorvaEngineRepack --discard-partial --output <model.vexlor>\n"
               "       MorvaEngineRepack --verify-install --input-vexlor <model.vexlor>\n"
               "       MorvaEngineRepack --help\n",
               stdout);
    bool help = argc > 1 && std::strcmp(argv[1], "--help") == 0;
    return help ? 0 : 2;
}
