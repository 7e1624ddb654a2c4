// MorvaEngineServer's whole process life around a real model session on the tiny test
// architecture, for the black-box suites: give it a tiny server model directory
// (write_tiny_server_model writes one).

#include "MorvaEngineServer/Core/Process/ServerProcess.hpp"
#include "MorvaEngineServer/Core/Session/ServerModelSession.hpp"
#include "Support/VexlorFixture.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return morva::runServerProcess(arguments, morva::modelSessionLoader(morva::testing::tinyArchConfig()));
}
