// MorvaEngineServer's whole process life around the scripted fake backend, for tests that need a
// real process: signals, the readiness line, exit statuses, real clients.

#include "MorvaEngineServer/Core/Process/ServerProcess.hpp"
#include "Support/FakeInferenceBackend.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return morva::runServerProcess(arguments, [](const std::string&, const morva::ServerArguments&) {
        return std::make_shared<morva::test::FakeInferenceBackend>();
    });
}
