#include <cstdio>
#include <cstring>

// The server is not functional yet: it only prints its usage.
int main(int argc, char** argv) {
    std::fputs("usage: MorvaEngineServer --model <dir> [--port N] [--model-id ID] [--max-context N]\n"
               "       [--queue-limit N] [--prompt-cache-mode off|single-prefix]\n"
               "       [--integrity full-sha256|trusted-receipt] [--exit-with-parent]\n",
               stdout);
    bool help = argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    return help ? 0 : 2;
}
