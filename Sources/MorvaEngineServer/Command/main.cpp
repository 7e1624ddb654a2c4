#include "MorvaEngineServer/Core/ServerProcess.hpp"

#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return morva::runServerProcess(arguments,
                                   [](const std::string&, const morva::ServerArguments&)
                                       -> std::shared_ptr<morva::ServerInferenceBackend> {
                                       // The model session comes with the engine's generation path.
                                       throw std::runtime_error("this build cannot load a model session yet");
                                   });
}
