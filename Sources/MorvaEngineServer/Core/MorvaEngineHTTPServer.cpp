#include "MorvaEngineServer/Core/MorvaEngineHTTPServer.hpp"

#include "MorvaEngineServer/Core/ServerLog.hpp"

#include <asio.hpp>
#include <llhttp.h>

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <thread>

namespace morva {

namespace {

using asio::ip::tcp;

// Any status not listed still gets a well-formed status line, with "Unknown" as its phrase.
const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

// A timer that repeats on the connection's loop: each expiry runs the tick and then re-arms, until
// it is cancelled. cancel may be called from any thread, so the flag is atomic and the asio timer
// itself is touched only on the loop, by posting.
class ConnectionTimer final : public RepeatingTask, public std::enable_shared_from_this<ConnectionTimer> {
  public:
    ConnectionTimer(asio::io_context& loop, std::chrono::nanoseconds interval, std::function<void()> tick)
        : loop_(loop), timer_(loop), interval_(interval), tick_(std::move(tick)) {}

    // On the loop.
    void arm() {
        if (cancelled_)
            return;
        timer_.expires_after(interval_);
        // The wait handler holds a strong reference, so the timer stays alive while a wait is
        // pending even though the connection tracks it only weakly.
        timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
            // A wait that had already completed when cancel ran can still be delivered without an
            // error code; the flag stops the tick in that case.
            if (error || self->cancelled_)
                return;
            self->tick_();
            self->arm();
        });
    }

    void cancel() override {
        // exchange turns every cancel after the first into a no-op, so the timer is cancelled on
        // the loop only once.
        if (cancelled_.exchange(true))
            return;
        asio::post(loop_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

  private:
    asio::io_context& loop_;
    asio::steady_timer timer_;
    std::chrono::nanoseconds interval_;
    std::function<void()> tick_;
    std::atomic<bool> cancelled_{false};
};

// One accepted connection: reads requests with llhttp one at a time (the next is parsed only
// after the previous response has ended), hands them to its handler, and writes the responses.
class HTTPConnection final : public HTTPConnectionContext,
                             public RegisteredChannel,
                             public std::enable_shared_from_this<HTTPConnection> {
  public:
    // liveCount_ rises here and falls in the destructor, so the server's count follows the
    // lifetime of connection objects, not of open sockets.
    HTTPConnection(asio::io_context& loop, tcp::socket socket, std::shared_ptr<const ServerHTTPShared> shared,
                   std::atomic<std::size_t>& liveCount)
        : loop_(loop), socket_(std::move(socket)), shared_(std::move(shared)), liveCount_(liveCount) {
        // The settings are static and shared by all connections; `data` lets the static callbacks
        // find this connection again.
        llhttp_init(&parser_, HTTP_REQUEST, &settings());
        parser_.data = this;
        ++liveCount_;
    }

    ~HTTPConnection() override { --liveCount_; }

    // On the loop.
    void start() {
        // The handler is built here, not in the constructor, because weak_from_this yields an
        // empty pointer until the object is owned by a shared_ptr.
        handler_.emplace(shared_, weak_from_this(), this);
        read();
    }

    // May be called from any thread: the work runs later on the loop, and the captured pointer
    // keeps the connection alive until then.
    void execute(std::function<void()> work) override {
        asio::post(loop_, [self = shared_from_this(), work = std::move(work)] {
            // A failure halfway through a response leaves it unframed: the connection ends.
            try {
                work();
            } catch (const std::exception& error) {
                ServerLog::write(std::string("connection closed after an error on the event loop: ") +
                                 error.what());
                self->close();
            }
        });
    }

    bool isActive() const override { return open_; }

    // A response is chunked unless its headers include exactly "content-length" (lower case). For
    // example, headers holding only content-type produce an added "transfer-encoding: chunked"
    // line.
    void writeHead(int status, HTTPHeaders headers) override {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        chunked_ = true;
        for (const auto& [name, value] : headers) {
            if (name == "content-length")
                chunked_ = false;
            text += name + ": " + value + "\r\n";
        }
        if (chunked_)
            text += "transfer-encoding: chunked\r\n";
        text += "\r\n";
        enqueue(std::move(text), {});
    }

    void writeBody(std::string bytes, std::function<void(std::error_code)> written) override {
        // A response to HEAD has no body: its bytes would be read as the next response.
        if (headRequest_ || bytes.empty()) {
            if (written)
                written(open_ ? std::error_code() : asio::error::not_connected);
            return;
        }
        if (chunked_) {
            // For example, 300 bytes become "12c\r\n", then the bytes, then "\r\n". Twenty
            // characters hold the largest hexadecimal size_t, the line end and the terminator.
            char size[20];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            bytes.insert(0, size, static_cast<std::size_t>(n));
            bytes += "\r\n";
        }
        enqueue(std::move(bytes), std::move(written));
    }

    void writeEnd() override {
        if (chunked_ && !headRequest_)
            enqueue("0\r\n\r\n", {});
        chunked_ = false;
        // A request that did not ask to keep the connection alive ends it: close runs once
        // everything queued has been written.
        if (!keepAlive_) {
            closeAfterWrites_ = true;
            flush();
            return;
        }
        // The next request may be parsed now; not from inside the handler that just answered.
        awaitingResponse_ = false;
        // parse runs first because buffered input may already hold the next request. read follows
        // because reading may have stopped at maximumPendingInput while this response was pending.
        asio::post(loop_, [self = shared_from_this()] {
            self->parse();
            self->read();
        });
    }

    // The timer is returned at once but armed on the loop only if the connection is still open
    // then. A timer that is never armed never ticks, and cancelling it is harmless.
    std::shared_ptr<RepeatingTask> scheduleRepeating(std::chrono::nanoseconds interval,
                                                     std::function<void()> tick) override {
        auto timer = std::make_shared<ConnectionTimer>(loop_, interval, std::move(tick));
        asio::post(loop_, [self = shared_from_this(), timer] {
            if (!self->open_)
                return;
            // The list holds timers only weakly; a pending wait keeps a timer alive, and close
            // cancels every timer in it that still exists.
            self->timers_.push_back(timer);
            timer->arm();
        });
        return timer;
    }

    // Blocks the caller until close has run on the loop. It must not be called from the loop
    // thread, because the posted work could never run while that thread waits; the promise lives
    // on the stack only as long as that wait lasts.
    void closeAndWait() override {
        std::promise<void> closed;
        asio::post(loop_, [self = shared_from_this(), &closed] {
            self->close();
            closed.set_value();
        });
        closed.get_future().wait();
    }

    // Posts the close and returns without waiting for it.
    void closeSoon() override {
        asio::post(loop_, [self = shared_from_this()] { self->close(); });
    }

  private:
    struct Outgoing {
        std::string bytes;
        std::function<void(std::error_code)> written;
    };

    // Unparsed input beyond which reading waits for the current response to end.
    static constexpr std::size_t maximumPendingInput = 2 * ServerHTTPHandler::maximumBodyBytes;

    // Built once, on first use, and used by every connection's parser.
    static const llhttp_settings_t& settings() {
        static const llhttp_settings_t instance = [] {
            llhttp_settings_t s;
            llhttp_settings_init(&s);
            s.on_message_begin = [](llhttp_t* p) { return self(p).onMessageBegin(); };
            s.on_url = [](llhttp_t* p, const char* at, size_t n) {
                return self(p).onHeadPart(self(p).uri_, at, n);
            };
            s.on_header_field = [](llhttp_t* p, const char* at, size_t n) {
                return self(p).onHeaderField(at, n);
            };
            // Ends the current name, so the next header-field piece starts a new header.
            s.on_header_field_complete = [](llhttp_t* p) {
                self(p).inHeaderName_ = false;
                return 0;
            };
            s.on_header_value = [](llhttp_t* p, const char* at, size_t n) {
                return self(p).onHeaderValue(at, n);
            };
            s.on_headers_complete = [](llhttp_t* p) { return self(p).onHeadersComplete(); };
            s.on_body = [](llhttp_t* p, const char* at, size_t n) { return self(p).onBody(at, n); };
            s.on_message_complete = [](llhttp_t* p) { return self(p).onMessageComplete(); };
            return s;
        }();
        return instance;
    }
    static HTTPConnection& self(llhttp_t* parser) { return *static_cast<HTTPConnection*>(parser->data); }

    // Resets the per-request state, so the head limit counts each request on its own.
    int onMessageBegin() {
        uri_.clear();
        headers_.clear();
        inHeaderName_ = false;
        headBytes_ = 0;
        return 0;
    }

    // Counts the URL and every header name and value of one request against maximumHeadBytes. A
    // return of -1 makes llhttp fail, and parse then answers with a 400.
    int onHeadPart(std::string& into, const char* at, size_t n) {
        headBytes_ += n;
        if (headBytes_ > MorvaEngineHTTPServer::maximumHeadBytes)
            return -1;
        into.append(at, n);
        return 0;
    }

    // A name may arrive in several pieces; a new header begins with the first piece after a
    // completed name.
    int onHeaderField(const char* at, size_t n) {
        if (!inHeaderName_) {
            headers_.emplace_back();
            inHeaderName_ = true;
            // For example, the header "a: b" counts 1 + 1 + 4 = 6 bytes.
            headBytes_ += 4; // ": " and the line end
        }
        return onHeadPart(headers_.back().first, at, n);
    }

    int onHeaderValue(const char* at, size_t n) { return onHeadPart(headers_.back().second, at, n); }

    // headRequest_ is set before the handler sees the head, so writeBody and writeEnd leave out
    // the body of an answer to HEAD.
    int onHeadersComplete() {
        HTTPRequestHead head;
        head.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(&parser_)));
        head.uri = std::move(uri_);
        head.headers = std::move(headers_);
        headRequest_ = head.method == "HEAD";
        handler_->head(std::move(head));
        return 0;
    }

    int onBody(const char* at, size_t n) {
        handler_->body(std::string_view(at, n));
        return 0;
    }

    // keepAlive_ comes from llhttp's reading of the request's version and connection header.
    // HPE_PAUSED makes llhttp_execute stop right after this message.
    int onMessageComplete() {
        keepAlive_ = llhttp_should_keep_alive(&parser_) != 0;
        awaitingResponse_ = true;
        handler_->end();
        // Hold the rest of the input until this response has ended.
        return HPE_PAUSED;
    }

    // Feeds buffered input to llhttp from pendingOffset_ until all of it is consumed, a request is
    // waiting for its answer, or the connection ends. On a pause, the error position marks where
    // the unparsed bytes begin. For example, with two pipelined requests of 100 and 80 bytes, the
    // first call pauses at offset 100 and keeps the other 80 for a later call.
    void parse() {
        while (open_ && !awaitingResponse_ && !closeAfterWrites_ && pendingOffset_ < input_.size()) {
            const char* data = input_.data() + pendingOffset_;
            const llhttp_errno_t result = llhttp_execute(&parser_, data, input_.size() - pendingOffset_);
            if (result == HPE_OK) {
                pendingOffset_ = input_.size();
            } else if (result == HPE_PAUSED) {
                pendingOffset_ = static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - input_.data());
                llhttp_resume(&parser_);
            } else {
                protocolError();
                return;
            }
        }
        // input_ is emptied only once it has been fully consumed; otherwise the unparsed tail
        // stays in place together with its offset.
        if (pendingOffset_ == input_.size()) {
            input_.clear();
            pendingOffset_ = 0;
        }
    }

    // Input that is not HTTP, or a head over the limit: answered here, never by the handler,
    // and the connection closes.
    void protocolError() {
        // Nothing after the bad bytes is parsed: the buffered input is dropped and only the 400 is
        // sent before closing.
        input_.clear();
        pendingOffset_ = 0;
        headRequest_ = false;
        enqueue("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", {});
        closeAfterWrites_ = true;
        flush();
    }

    // At most one read is outstanding at a time. Reading pauses once more than maximumPendingInput
    // unparsed bytes (2,097,152) are buffered, and the read posted by writeEnd starts it again.
    void read() {
        if (!open_ || reading_ || closeAfterWrites_ || input_.size() - pendingOffset_ > maximumPendingInput)
            return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(readBuffer_),
                                [self = shared_from_this()](const std::error_code& error, std::size_t n) {
                                    self->reading_ = false;
                                    if (error) {
                                        // The client closed or reset: its request's task ends.
                                        self->close();
                                        return;
                                    }
                                    self->input_.append(self->readBuffer_.data(), n);
                                    self->parse();
                                    self->read();
                                });
    }

    // On a closed connection the bytes are dropped and the callback is told not_connected at once.
    void enqueue(std::string bytes, std::function<void(std::error_code)> written) {
        if (!open_) {
            if (written)
                written(asio::error::not_connected);
            return;
        }
        outbox_.push_back(Outgoing{std::move(bytes), std::move(written)});
        flush();
    }

    // Everything queued goes out in one gather write. Anything queued in the meantime waits for
    // the next round, which runs from the completion. inFlight_ owns the strings so the buffers
    // stay valid until the write completes. Once the queue is empty and closeAfterWrites_ is set,
    // the connection closes.
    void flush() {
        if (writing_ || !open_)
            return;
        if (outbox_.empty()) {
            if (closeAfterWrites_)
                close();
            return;
        }
        writing_ = true;
        inFlight_.assign(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
        outbox_.clear();
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(inFlight_.size());
        for (const Outgoing& item : inFlight_)
            buffers.push_back(asio::buffer(item.bytes));
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](const std::error_code& error, std::size_t) {
                              self->writing_ = false;
                              // The finished items are moved out before their callbacks run,
                              // because a callback may queue more bytes and start a new write that
                              // refills inFlight_.
                              std::vector<Outgoing> done = std::move(self->inFlight_);
                              self->inFlight_.clear();
                              for (Outgoing& item : done)
                                  if (item.written)
                                      item.written(error);
                              if (error) {
                                  self->close();
                                  return;
                              }
                              self->flush();
                          });
    }

    // Runs once. open_ is cleared first so that anything a callback tries to queue fails at once.
    // Unsent writes are told operation_aborted, and the handler is then told the connection is
    // gone.
    void close() {
        if (!open_)
            return;
        open_ = false;
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        for (const std::weak_ptr<ConnectionTimer>& weak : timers_)
            if (auto timer = weak.lock())
                timer->cancel();
        timers_.clear();
        std::deque<Outgoing> unsent = std::move(outbox_);
        outbox_.clear();
        for (Outgoing& item : unsent)
            if (item.written)
                item.written(asio::error::operation_aborted);
        if (handler_)
            handler_->inactive();
    }

    asio::io_context& loop_;
    tcp::socket socket_;
    std::shared_ptr<const ServerHTTPShared> shared_;
    std::atomic<std::size_t>& liveCount_;
    // Optional, so that start can construct it once the connection is owned by a shared_ptr.
    std::optional<ServerHTTPHandler> handler_;
    llhttp_t parser_;

    // Each read brings in at most 16384 bytes, which are appended to input_.
    std::array<char, 16384> readBuffer_;
    std::string input_;
    // The offset in input_ where the bytes llhttp has not consumed yet begin.
    std::size_t pendingOffset_ = 0;
    bool reading_ = false;

    std::string uri_;
    HTTPHeaders headers_;
    bool inHeaderName_ = false;
    uint64_t headBytes_ = 0;

    bool open_ = true;
    bool awaitingResponse_ = false; // a complete request has not been answered yet
    bool keepAlive_ = true;
    bool headRequest_ = false;
    bool chunked_ = false;
    bool closeAfterWrites_ = false;
    bool writing_ = false;
    std::deque<Outgoing> outbox_;
    std::vector<Outgoing> inFlight_;
    std::vector<std::weak_ptr<ConnectionTimer>> timers_;
};

} // namespace

// One thread serves the acceptor, the retry timer and every connection.
struct MorvaEngineHTTPServer::Loop {
    // Outlives the context, whose pending handlers may hold the last references to connections.
    std::atomic<std::size_t> liveConnections{0};
    asio::io_context context{1};
    // The guard keeps run() from returning while the loop is idle; shutdown resets it so the loop
    // can stop.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry;
    std::thread thread;

    Loop() {
        thread = std::thread([this] {
            // The last guard of the one thread that serves every connection: whatever escapes a
            // handler is logged and the loop goes on (asio lets run() be called again after it).
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (const std::exception& error) {
                    ServerLog::write(std::string("event loop error: ") + error.what());
                } catch (...) {
                    ServerLog::write("event loop error: unknown error");
                }
            }
        });
    }

    void accept(const std::shared_ptr<const ServerHTTPShared>& shared) {
        // Each accepted connection is registered and started before the next accept is armed, so
        // accepts are handled one after another on the loop.
        acceptor->async_accept([this, shared](const std::error_code& error, tcp::socket socket) {
            // Once shutdown has closed the acceptor, the aborted accept must not arm another one.
            if (!acceptor->is_open())
                return;
            if (error) {
                // Out of descriptors, for example: try again shortly instead of spinning.
                retry.emplace(context, std::chrono::milliseconds(50));
                retry->async_wait([this, shared](const std::error_code& e) {
                    if (!e && acceptor->is_open())
                        accept(shared);
                });
                return;
            }
            std::error_code ignored;
            socket.set_option(tcp::socket::reuse_address(true), ignored);
            auto connection =
                std::make_shared<HTTPConnection>(context, std::move(socket), shared, liveConnections);
            // Registering the connection lets shutdown's closeAll reach it.
            shared->childChannels->insert(connection);
            connection->start();
            accept(shared);
        });
    }
};

// The loop thread starts here, but nothing listens until start is called.
MorvaEngineHTTPServer::MorvaEngineHTTPServer(std::string modelID, int64_t queueLimit,
                                             std::shared_ptr<ServerInferenceBackend> backend,
                                             std::chrono::nanoseconds heartbeatInterval)
    : shared_(std::make_shared<ServerHTTPShared>(ServerHTTPShared{
          std::move(modelID), std::move(backend), std::make_shared<ServerCoordinator>(queueLimit),
          heartbeatInterval, std::make_shared<ChildChannelRegistry>()})),
      loop_(std::make_unique<Loop>()) {}

// Counts connection objects that still exist; it can be read from any thread.
std::size_t MorvaEngineHTTPServer::liveConnectionCount() const {
    return loop_->liveConnections.load();
}

// Any std::exception from shutdown is swallowed here, so destruction goes on.
MorvaEngineHTTPServer::~MorvaEngineHTTPServer() {
    try {
        shutdown();
    } catch (const std::exception&) {
    }
}

// Binds only on 127.0.0.1. Port 0 lets the system choose a port, and the port actually bound is
// returned. Binding happens on the calling thread, so its errors are thrown to the caller. The
// acceptor then moves onto the loop, and this method waits there because the posted work holds
// references to its locals.
uint16_t MorvaEngineHTTPServer::start(uint16_t port) {
    tcp::acceptor acceptor(loop_->context);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(16);
    const uint16_t bound = acceptor.local_endpoint().port();
    std::promise<void> listening;
    asio::post(loop_->context, [this, &acceptor, &listening] {
        loop_->acceptor.emplace(std::move(acceptor));
        loop_->accept(shared_);
        listening.set_value();
    });
    listening.get_future().wait();
    return bound;
}

// Guarded by the mutex and run once: a later call returns, or rethrows the error from closing the
// acceptor in the first call. Closing the acceptor before closing the connections means no new
// connection can be registered afterwards.
void MorvaEngineHTTPServer::shutdown() {
    std::lock_guard lock(shutdownMutex_);
    if (shutDown_) {
        if (shutdownError_)
            std::rethrow_exception(shutdownError_);
        return;
    }
    shutDown_ = true;
    shared_->coordinator->shutdown();

    std::error_code closeError;
    std::promise<void> closed;
    asio::post(loop_->context, [this, &closeError, &closed] {
        if (loop_->acceptor) {
            loop_->acceptor->close(closeError);
            if (closeError == asio::error::bad_descriptor)
                closeError.clear(); // already closed
        }
        if (loop_->retry)
            loop_->retry->cancel();
        closed.set_value();
    });
    closed.get_future().wait();

    shared_->childChannels->closeAll();

    // Resetting the guard lets run() return once idle, and stop makes it return even while
    // handlers are still pending.
    loop_->work.reset();
    loop_->context.stop();
    if (loop_->thread.joinable())
        loop_->thread.join();
    // The completions that closing the connections made ready (aborted reads, writes and timer
    // waits) hold the last references to those connections: run them here, now that the loop
    // thread is gone, so the connections are freed by the shutdown rather than by the destructor.
    loop_->context.restart();
    loop_->context.poll();
    // The error is kept, so every later call to shutdown reports the same failure.
    if (closeError) {
        shutdownError_ = std::make_exception_ptr(std::system_error(closeError, "close"));
        std::rethrow_exception(shutdownError_);
    }
}

} // namespace morva
