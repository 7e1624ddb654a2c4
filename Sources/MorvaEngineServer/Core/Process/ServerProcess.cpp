#include "MorvaEngineServer/Core/Process/ServerProcess.hpp"

#include "MorvaEngineServer/Core/HTTP/MorvaEngineHTTPServer.hpp"
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "Platform/StandardizedPath.hpp"

#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace morva {

namespace {

// Compares the parent with the one the process started under every 5 seconds; when it differs
// (the parent ended and the process was re-parented, to process 1 or to a subreaper), writes the
// "parent" line and exits at once, without the shutdown.
void watchParent(pid_t parent) {
    std::thread([parent] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            if (::getppid() != parent) {
                ServerLog::writeUnstamped("parent " + std::to_string(parent) + " exited; shutting down\n");
                std::fflush(stdout);
                ::_exit(0);
            }
        }
    }).detach();
}

} // namespace

ServerTerminationSignals::ServerTerminationSignals(std::initializer_list<int> signals) {
    sigemptyset(&set_);
    for (int signal : signals)
        sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int ServerTerminationSignals::wait() {
    int signal = 0;
    while (sigwait(&set_, &signal) != 0) {
    }
    return signal;
}

int runServerProcess(std::span<const std::string> arguments, const ServerBackendLoader& load) {
    // A reader that went away (a closed log pipe, a client gone) makes that one write fail with
    // EPIPE; without this the first such write would end the process.
    std::signal(SIGPIPE, SIG_IGN);

    ServerArguments options;
    try {
        options = ServerArguments::parse(arguments);
    } catch (const ServerArgumentError& error) {
        if (error.kind() == ServerArgumentError::Case::help) {
            std::fputs(ServerArguments::usage.data(), stdout);
            std::fputc('\n', stdout);
            return 0;
        }
        ServerLog::writeUnstamped("error: " + error.description() + "\n\n" +
                                  std::string(ServerArguments::usage) + "\n");
        return 2;
    }

    // The parent is recorded now, not after the load: a parent that ends while the model loads
    // must still end the server.
    const pid_t parent = ::getppid();
    ServerTerminationSignals signals({SIGINT, SIGTERM});

    std::shared_ptr<ServerInferenceBackend> backend;
    try {
        backend = load(standardizedPath(options.model), options);
    } catch (const std::exception& error) {
        ServerLog::writeUnstamped(std::string("error: ") + error.what() + "\n");
        return 1;
    }

    if (options.exitWithParent && parent != 1)
        watchParent(parent);

    MorvaEngineHTTPServer server(options.modelID, options.queueLimit, std::move(backend),
                                 std::chrono::seconds(5));
    uint16_t port = 0;
    try {
        port = server.start(static_cast<uint16_t>(options.port));
    } catch (const std::exception& error) {
        ServerLog::writeUnstamped(std::string("error: ") + error.what() + "\n");
        return 1;
    }

    // Flushed at once: standard output is a pipe for the launching application, which waits for
    // this line.
    std::printf("MorvaEngineServer ready at http://127.0.0.1:%u model=%s context=%lld prompt_cache=%s\n",
                static_cast<unsigned>(port), options.modelID.c_str(),
                static_cast<long long>(options.maxContext),
                std::string(text(options.promptCacheMode)).c_str());
    std::fflush(stdout);

    (void)signals.wait();
    try {
        server.shutdown();
    } catch (const std::exception& error) {
        ServerLog::writeUnstamped(std::string("error: ") + error.what() + "\n");
        return 1;
    }
    signals.cancel();
    return 0;
}

} // namespace morva
