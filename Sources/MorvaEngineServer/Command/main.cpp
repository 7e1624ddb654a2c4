#include "MorvaEngineServer/Core/ServerModelSession.hpp"
#include "MorvaEngineServer/Core/ServerProcess.hpp"
#include "Platform/EngineThreads.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return morva::runServerProcess(
        arguments,
        [](const std::string& modelDirectory,
           const morva::ServerArguments& options) -> std::shared_ptr<morva::ServerInferenceBackend> {
            // The thread plan is fixed before the load starts the compute device and the I/O pool.
            morva::EngineThreads::configure(morva::EngineThreads::forProcess());
            return morva::ServerModelSession::load(modelDirectory, options.maxContext,
                                                   options.promptCacheMode, options.integrity);
        });
}
