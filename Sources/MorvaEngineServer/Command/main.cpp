/*
 * Passes the arguments after the program name, with the model session loader, to the server
 * process and returns its status.
 */
#include "MorvaEngineServer/Core/Process/ServerProcess.hpp"
#include "MorvaEngineServer/Core/Session/ServerModelSession.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return morva::runServerProcess(arguments, morva::modelSessionLoader());
}
