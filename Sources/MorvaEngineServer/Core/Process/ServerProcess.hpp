#pragma once
// The life of the MorvaEngineServer process: command line, termination signals, model load,
// parent watch, HTTP server, readiness line, wait for a signal, shutdown. The model session is
// given as a loader so that tests can run the same life around a scripted backend.

#include "MorvaEngineServer/Core/Process/ServerArguments.hpp"
#include "MorvaEngineServer/Core/Session/ServerInferenceBackend.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

namespace morva {

// Loads the backend for a standardized, absolute model directory; throws on failure (the
// exception's what() is the description written after "error: ").
using ServerBackendLoader = std::function<std::shared_ptr<ServerInferenceBackend>(
    const std::string& modelDirectory, const ServerArguments& arguments)>;

// SIGINT and SIGTERM as one awaited event. Made before any other thread, it blocks the signals
// in every thread of the process (threads inherit the mask), so a signal that arrives during the
// model load is held until `wait` takes it; later ones stay pending and change nothing.
class ServerTerminationSignals {
  public:
    explicit ServerTerminationSignals(std::initializer_list<int> signals);
    // The number of a watched signal, the oldest pending one if any arrived before the call.
    int wait();
    // Nothing to release: the signals stay blocked for the rest of the process.
    void cancel() {}

  private:
    sigset_t set_;
};

// Runs the whole life and returns the exit status: 0 after help, a signal and a clean shutdown;
// 1 when the load, the start or the shutdown failed; 2 for a refused command line. (The parent
// watch ends the process itself, with status 0.)
int runServerProcess(std::span<const std::string> arguments, const ServerBackendLoader& load);

} // namespace morva
