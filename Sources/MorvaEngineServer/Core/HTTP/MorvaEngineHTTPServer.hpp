#pragma once
// The server's network front: one event-loop thread that accepts connections on 127.0.0.1 only
// and runs them (reading with llhttp, writing responses), the admission queue, and the registry
// of connections and request tasks. Generation never runs on the loop: each chat request has a
// task of its own that hands its writes back to the loop. The shutdown tears everything down in
// one fixed order.

#include "MorvaEngineServer/Core/HTTP/ServerHTTPHandler.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace morva {

// How long a client may keep a connection without making progress, and how many connections may
// be open at once: a client that sends nothing, or too little, must not hold a descriptor for
// ever, nor can enough of them take every descriptor the process has.
struct HTTPConnectionLimits {
    // A request must arrive whole, head and body, within this time of its first byte; a slower
    // one is answered 408 and its connection closed.
    std::chrono::nanoseconds requestTimeout = std::chrono::seconds(10);
    // A connection on which no request has begun (a new one, or a kept-alive one after its last
    // answer) is closed after this time.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
    // Open connections at the most; 0 takes the descriptors that are free when the server starts,
    // less a reserve for the rest of the process, and at the most 1024.
    std::size_t maximumConnections = 0;
};

class MorvaEngineHTTPServer {
  public:
    static constexpr uint64_t maximumBodyBytes = ServerHTTPHandler::maximumBodyBytes;
    // The request line and headers of one request; llhttp has no limit of its own.
    static constexpr uint64_t maximumHeadBytes = 65536;

    // Does no input or output; the loop thread starts idle.
    MorvaEngineHTTPServer(std::string modelID, int64_t queueLimit,
                          std::shared_ptr<ServerInferenceBackend> backend,
                          std::chrono::nanoseconds heartbeatInterval, HTTPConnectionLimits limits = {});
    // Shuts down if that has not happened yet.
    ~MorvaEngineHTTPServer();
    MorvaEngineHTTPServer(const MorvaEngineHTTPServer&) = delete;
    MorvaEngineHTTPServer& operator=(const MorvaEngineHTTPServer&) = delete;

    // Binds 127.0.0.1:port (backlog 16, address reuse) and starts accepting; returns the bound
    // port (tests pass 0 for a free one). Throws std::system_error when the port cannot be bound.
    // With the connections at their maximum, a new one closes the connection that waits longest
    // for its request; when every open connection is busy answering one (or still sending its
    // answer), accepting pauses until a connection closes or waits for a request with nothing
    // left to send.
    uint16_t start(uint16_t port);

    // Fails the waiting requests and refuses new ones, closes the listener and every connection,
    // cancels and awaits the request tasks, and stops the loop. Every call waits for the one
    // shutdown and ends as it did (throwing std::system_error for a listener that would not
    // close).
    void shutdown();

    const ServerCoordinator& coordinator() const { return *shared_->coordinator; }
    const ChildChannelRegistry& childChannels() const { return *shared_->childChannels; }
    // Connection objects still in memory, open or closed: a closed one is freed as soon as the
    // loop has run its last callback, and the shutdown frees them all.
    std::size_t liveConnectionCount() const;
    // The maximum of open connections, known once the server has started.
    std::size_t maximumConnections() const;
    // Heartbeat timers the connections still keep: those of requests that have ended are freed.
    std::size_t heldTimerCount() const;

  private:
    struct Loop;

    std::shared_ptr<ServerHTTPShared> shared_;
    std::unique_ptr<Loop> loop_;
    std::mutex shutdownMutex_;
    bool shutDown_ = false;
    std::exception_ptr shutdownError_;
};

} // namespace morva
