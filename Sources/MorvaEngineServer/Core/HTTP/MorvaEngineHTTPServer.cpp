#include "MorvaEngineServer/Core/HTTP/MorvaEngineHTTPServer.hpp"

#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "Platform/Check.hpp"
#include "Platform/OpenDescriptors.hpp"

#include <asio.hpp>
#include <llhttp.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <thread>

namespace morva {

namespace {

using asio::ip::tcp;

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
    case 417:
        return "Expectation Failed";
    case 408:
        return "Request Timeout";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

class ConnectionTimer final : public RepeatingTask, public std::enable_shared_from_this<ConnectionTimer> {
  public:
    ConnectionTimer(asio::io_context& loop, std::chrono::nanoseconds interval, std::function<void()> tick)
        : loop_(loop), timer_(loop), interval_(interval), tick_(std::move(tick)) {}

    // On the loop.
    void arm() {
        if (cancelled_)
            return;
        timer_.expires_after(interval_);
        timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
            if (error || self->cancelled_)
                return;
            self->tick_();
            self->arm();
        });
    }

    void cancel() override {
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

// True when `member` holds for every element of the comma-separated lists in the headers named
// `name`; each element comes without the blanks around it, an empty one as empty.
template <class Predicate>
bool everyListMember(const HTTPRequestHead& head, std::string_view name, Predicate member) {
    for (const auto& [field, value] : head.headers) {
        if (!equalsIgnoringCase(field, name))
            continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (!member(withoutSurroundingBlanks(rest.substr(0, comma))))
                return false;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return true;
}

class HTTPConnection;

// The open connections of the loop: how many there may be, and the deadlines of those that wait
// for a request. One sweep timer checks the deadlines while any connection is open, so a request
// costs no timer operation of its own; a deadline is met within a sweep interval.
class ConnectionTable {
  public:
    using Entry = std::list<HTTPConnection*>::iterator;
    using Clock = std::chrono::steady_clock;

    ConnectionTable(asio::io_context& loop, const HTTPConnectionLimits& limits)
        : limits_(limits), sweepTimer_(loop), sweepInterval_(std::clamp<std::chrono::nanoseconds>(
                                                  std::min(limits.requestTimeout, limits.idleTimeout) / 4,
                                                  std::chrono::milliseconds(1), std::chrono::seconds(1))) {}

    const HTTPConnectionLimits& limits() const { return limits_; }
    void setMaximum(std::size_t maximum) { maximum_ = maximum; }
    std::size_t maximum() const { return maximum_; }
    bool overfull() const { return open_.size() > maximum_; }

    Entry add(HTTPConnection* connection) {
        open_.push_front(connection);
        if (!sweeping_)
            armSweep();
        return open_.begin();
    }

    void remove(Entry entry) {
        open_.erase(entry);
        if (!overfull() && roomMade)
            roomMade();
    }

    // A connection waits for a request and has nothing left to send: it can make room now.
    void becameIdle() {
        if (overfull() && roomMade)
            roomMade();
    }

    void stopSweeping() { sweepTimer_.cancel(); }

    // Closes the connection other than `except` that waits for a request and is nearest its
    // deadline; false when every other one is busy answering.
    bool evictOne(const HTTPConnection* except);

    // Called when a connection closes, or could be closed to make room (the loop resumes
    // accepting if it had paused).
    std::function<void()> roomMade;
    // Heartbeat timers the connections keep (read by tests from any thread).
    std::atomic<std::size_t> heldTimers{0};

  private:
    void armSweep() {
        sweeping_ = true;
        sweepTimer_.expires_after(sweepInterval_);
        sweepTimer_.async_wait([this](const std::error_code& error) {
            sweeping_ = false;
            if (error)
                return;
            sweep();
            if (!open_.empty())
                armSweep();
        });
    }

    void sweep();

    HTTPConnectionLimits limits_;
    std::size_t maximum_ = 1;
    std::list<HTTPConnection*> open_;
    asio::steady_timer sweepTimer_;
    std::chrono::nanoseconds sweepInterval_;
    bool sweeping_ = false;
};

// One accepted connection: reads requests with llhttp one at a time (the next is parsed only
// after the previous response has ended), hands them to its handler, and writes the responses.
class HTTPConnection final : public HTTPConnectionContext,
                             public RegisteredChannel,
                             public std::enable_shared_from_this<HTTPConnection> {
  public:
    using Clock = ConnectionTable::Clock;

    HTTPConnection(asio::io_context& loop, tcp::socket socket, std::shared_ptr<const ServerHTTPShared> shared,
                   ConnectionTable& table, std::atomic<std::size_t>& liveCount)
        : loop_(loop), socket_(std::move(socket)), shared_(std::move(shared)), table_(table),
          liveCount_(liveCount) {
        llhttp_init(&parser_, HTTP_REQUEST, &settings());
        parser_.data = this;
        ++liveCount_;
    }

    ~HTTPConnection() override { --liveCount_; }

    // On the loop.
    void start() {
        entry_ = table_.add(this);
        handler_.emplace(shared_, weak_from_this(), this);
        awaitRequest();
        read();
    }

    // The time by which the connection must have made progress; none while a request is answered.
    std::optional<Clock::time_point> deadline() const {
        if (phase_ == Phase::answering)
            return std::nullopt;
        return deadline_;
    }

    // Whether closing the connection to make room loses nothing: it waits for a request and
    // has no answer still leaving.
    bool evictable() const { return deadline() && !writing_ && outbox_.empty(); }

    // On the loop, once the deadline has passed: a request that is still arriving is answered
    // 408; a connection that waits for a request, or for its last bytes to leave, is closed.
    void expire() {
        if (phase_ == Phase::receiving)
            refuse(408);
        else
            close();
    }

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

    // Held back until the body's first part or the end, so that both leave in one write.
    void writeHead(int status, HTTPHeaders headers) override {
        const bool sized = std::any_of(headers.begin(), headers.end(),
                                       [](const auto& header) { return header.first == "content-length"; });
        // A client of HTTP/1.0 cannot read the chunked coding: a body of unknown length ends
        // where the connection closes.
        chunked_ = !sized && !http10_;
        if (!sized && http10_)
            keepAlive_ = false;
        const char* connection = !keepAlive_ ? "close" : http10_ ? "keep-alive" : nullptr;
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        bool connectionWritten = false;
        for (const auto& [name, value] : headers) {
            if (name == "connection" && connection) {
                text += "connection: " + std::string(connection) + "\r\n";
                connectionWritten = true;
                continue;
            }
            text += name + ": " + value + "\r\n";
        }
        if (connection && !connectionWritten)
            text += "connection: " + std::string(connection) + "\r\n";
        if (chunked_)
            text += "transfer-encoding: chunked\r\n";
        text += "\r\n";
        enqueue(std::move(text), {});
    }

    void writeBody(std::string bytes, std::function<void(std::error_code)> written) override {
        // A response to HEAD has no body: its bytes would be read as the next response.
        if (headRequest_ || bytes.empty()) {
            flush();
            if (written)
                written(open_ ? std::error_code() : asio::error::not_connected);
            return;
        }
        if (chunked_) {
            char size[20];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            bytes.insert(0, size, static_cast<std::size_t>(n));
            bytes += "\r\n";
        }
        enqueue(std::move(bytes), std::move(written));
        flush();
    }

    void writeEnd() override {
        if (chunked_ && !headRequest_)
            enqueue("0\r\n\r\n", {});
        chunked_ = false;
        dropTimers();
        if (!keepAlive_) {
            closeAfterWrites();
            return;
        }
        flush();
        // The next request may be parsed now; not from inside the handler that just answered.
        awaitingResponse_ = false;
        awaitRequest();
        offerRoom();
        asio::post(loop_, [self = shared_from_this()] {
            self->parse();
            self->read();
        });
    }

    std::shared_ptr<RepeatingTask> scheduleRepeating(std::chrono::nanoseconds interval,
                                                     std::function<void()> tick) override {
        MORVA_CHECK_MSG(loop_.get_executor().running_in_this_thread(),
                        "a repeating task is scheduled off the connection's loop");
        auto timer = std::make_shared<ConnectionTimer>(loop_, interval, std::move(tick));
        if (open_) {
            timers_.push_back(timer);
            ++table_.heldTimers;
            timer->arm();
        }
        return timer;
    }

    void closeAndWait() override {
        std::promise<void> closed;
        asio::post(loop_, [self = shared_from_this(), &closed] {
            self->close();
            closed.set_value();
        });
        closed.get_future().wait();
    }

    void closeSoon() override {
        asio::post(loop_, [self = shared_from_this()] { self->close(); });
    }

    void close() {
        if (!open_)
            return;
        open_ = false;
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        dropTimers();
        std::deque<Outgoing> unsent = std::move(outbox_);
        outbox_.clear();
        for (Outgoing& item : unsent)
            if (item.written)
                item.written(asio::error::operation_aborted);
        if (handler_)
            handler_->inactive();
        if (entry_)
            table_.remove(*std::exchange(entry_, std::nullopt));
    }

  private:
    struct Outgoing {
        std::string bytes;
        std::function<void(std::error_code)> written;
    };

    // What the connection waits for: a request to begin (idle), the rest of one (receiving), its
    // answer (answering, without a deadline: generation may take long), or its last bytes to
    // leave before it closes (closing).
    enum class Phase { idle, receiving, answering, closing };

    // Unparsed input beyond which reading waits for the current response to end.
    static constexpr std::size_t maximumPendingInput = 2 * ServerHTTPHandler::maximumBodyBytes;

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

    void awaitRequest() {
        phase_ = Phase::idle;
        deadline_ = Clock::now() + table_.limits().idleTimeout;
    }

    int onMessageBegin() {
        phase_ = Phase::receiving;
        deadline_ = Clock::now() + table_.limits().requestTimeout;
        uri_.clear();
        headers_.clear();
        inHeaderName_ = false;
        headBytes_ = 0;
        return 0;
    }

    int onHeadPart(std::string& into, const char* at, size_t n) {
        headBytes_ += n;
        if (headBytes_ > MorvaEngineHTTPServer::maximumHeadBytes)
            return -1;
        into.append(at, n);
        return 0;
    }

    // A name may arrive in several pieces; a new header begins with the first piece after a
    // completed name. llhttp lets blanks stand before the colon and passes them on as part of
    // the name: such a head is malformed ("Host : x" would otherwise be a header nobody reads).
    int onHeaderField(const char* at, size_t n) {
        if (!inHeaderName_) {
            headers_.emplace_back();
            inHeaderName_ = true;
            headBytes_ += 4; // ": " and the line end
        }
        if (!std::all_of(at, at + n, isTokenCharacter))
            return -1;
        return onHeadPart(headers_.back().first, at, n);
    }

    static bool isTokenCharacter(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    }

    int onHeaderValue(const char* at, size_t n) { return onHeadPart(headers_.back().second, at, n); }

    int onHeadersComplete() {
        HTTPRequestHead head;
        head.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(&parser_)));
        head.uri = std::move(uri_);
        head.headers = std::move(headers_);
        head.versionMajor = parser_.http_major;
        head.versionMinor = parser_.http_minor;
        // The body's length is known only for the chunked coding or a content-length; any other
        // coding cannot be undone here.
        if (!onlyChunkedCoding(head)) {
            refusal_ = 501;
            return -1;
        }
        if (const int refusal = meetExpectation(head)) {
            refusal_ = refusal;
            return -1;
        }
        // The server speaks nothing but HTTP/1.1: an upgrade is not taken (the request is
        // answered as it stands, and the bytes after it are read as the next request), and a
        // CONNECT opens no tunnel (it is answered and the connection closes, since what its
        // client sends next is meant for the tunnel).
        connectRequest_ = head.method == "CONNECT";
        parser_.upgrade = 0;
        headRequest_ = head.method == "HEAD";
        http10_ = head.versionMajor == 1 && head.versionMinor == 0;
        handler_->head(std::move(head));
        return 0;
    }

    static bool onlyChunkedCoding(const HTTPRequestHead& head) {
        return everyListMember(head, "transfer-encoding",
                               [](std::string_view coding) { return equalsIgnoringCase(coding, "chunked"); });
    }

    // A client that sends "Expect: 100-continue" (curl does for a large body) waits for leave
    // before it sends the body: "100 Continue" goes out at once, or, when the declared length is
    // over the limit, the 413 that the body would get, without reading it. Any other expectation
    // is refused with 417, as a transfer coding the server does not know is refused rather than
    // guessed at. HTTP/1.0 has no expectations: there the header is ignored. Returns the status
    // that refuses the request, or 0.
    int meetExpectation(const HTTPRequestHead& head) {
        if (head.versionMajor != 1 || head.versionMinor != 1)
            return 0;
        bool continueAsked = false;
        const bool known = everyListMember(head, "expect", [&continueAsked](std::string_view expectation) {
            continueAsked = continueAsked || equalsIgnoringCase(expectation, "100-continue");
            return expectation.empty() || equalsIgnoringCase(expectation, "100-continue");
        });
        if (!known)
            return 417;
        if (!continueAsked)
            return 0;
        const bool sized = (parser_.flags & F_CONTENT_LENGTH) != 0;
        if (sized && parser_.content_length > ServerHTTPHandler::maximumBodyBytes)
            return 413;
        if ((parser_.flags & F_CHUNKED) != 0 || (sized && parser_.content_length > 0)) {
            enqueue("HTTP/1.1 100 Continue\r\n\r\n", {});
            flush();
        }
        return 0;
    }

    int onBody(const char* at, size_t n) {
        handler_->body(std::string_view(at, n));
        return 0;
    }

    int onMessageComplete() {
        keepAlive_ = llhttp_should_keep_alive(&parser_) != 0 && !connectRequest_;
        awaitingResponse_ = true;
        phase_ = Phase::answering;
        handler_->end();
        // Hold the rest of the input until this response has ended.
        return HPE_PAUSED;
    }

    void parse() {
        while (open_ && !awaitingResponse_ && phase_ != Phase::closing && pendingOffset_ < input_.size()) {
            const char* data = input_.data() + pendingOffset_;
            const llhttp_errno_t result = llhttp_execute(&parser_, data, input_.size() - pendingOffset_);
            if (result == HPE_OK) {
                pendingOffset_ = input_.size();
            } else if (result == HPE_PAUSED) {
                pendingOffset_ = static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - input_.data());
                llhttp_resume(&parser_);
            } else {
                // llhttp itself stops at a coding it cannot frame when chunked is not the last.
                refuse(result == HPE_INVALID_TRANSFER_ENCODING ? 501 : std::exchange(refusal_, 400));
                return;
            }
        }
        if (pendingOffset_ == input_.size()) {
            input_.clear();
            pendingOffset_ = 0;
        }
    }

    // A request that cannot be read (not HTTP, a head over the limit, a coding or an expectation
    // the server does not know, a declared body over the limit, or too slow to arrive): answered
    // here, never by the handler, and the connection closes. A body over the limit gets the
    // envelope it gets when it has arrived; the other refusals have no body.
    void refuse(int status) {
        input_.clear();
        pendingOffset_ = 0;
        headRequest_ = false;
        const std::string body = status == 413 ? ServerHTTPHandler::bodyTooLargeAnswer() : std::string();
        enqueue("HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" +
                    (body.empty() ? "" : "content-type: application/json\r\n") +
                    "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body,
                {});
        closeAfterWrites();
    }

    // The last bytes leave, then the connection closes; a client that does not take them within
    // the request timeout loses them.
    void closeAfterWrites() {
        phase_ = Phase::closing;
        deadline_ = Clock::now() + table_.limits().requestTimeout;
        flush();
    }

    void read() {
        if (!open_ || reading_ || phase_ == Phase::closing ||
            input_.size() - pendingOffset_ > maximumPendingInput)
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

    // Queues bytes for the next flush.
    void enqueue(std::string bytes, std::function<void(std::error_code)> written) {
        if (!open_) {
            if (written)
                written(asio::error::not_connected);
            return;
        }
        outbox_.push_back(Outgoing{std::move(bytes), std::move(written)});
    }

    // Hands everything queued to the socket in one write.
    void flush() {
        if (writing_ || !open_)
            return;
        if (outbox_.empty()) {
            if (phase_ == Phase::closing)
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
                              self->offerRoom();
                          });
    }

    // Accepting may have paused because this connection's last answer was still leaving when a
    // client arrived at the maximum; once it can be closed, the table takes the next client.
    void offerRoom() {
        if (open_ && evictable())
            table_.becameIdle();
    }

    // Cancels the heartbeats of the request that has ended (or of every request, at the close).
    void dropTimers() {
        for (const std::weak_ptr<ConnectionTimer>& weak : timers_)
            if (auto timer = weak.lock())
                timer->cancel();
        table_.heldTimers -= timers_.size();
        timers_.clear();
    }

    asio::io_context& loop_;
    tcp::socket socket_;
    std::shared_ptr<const ServerHTTPShared> shared_;
    ConnectionTable& table_;
    std::optional<ConnectionTable::Entry> entry_;
    std::atomic<std::size_t>& liveCount_;
    std::optional<ServerHTTPHandler> handler_;
    llhttp_t parser_;

    std::array<char, 16384> readBuffer_;
    std::string input_;
    std::size_t pendingOffset_ = 0;
    bool reading_ = false;

    std::string uri_;
    HTTPHeaders headers_;
    bool inHeaderName_ = false;
    uint64_t headBytes_ = 0;
    int refusal_ = 400; // the status of a request that llhttp stops at

    bool open_ = true;
    Phase phase_ = Phase::idle;
    Clock::time_point deadline_;
    bool awaitingResponse_ = false; // a complete request has not been answered yet
    bool keepAlive_ = true;
    bool headRequest_ = false;
    bool connectRequest_ = false;
    bool http10_ = false;
    bool chunked_ = false;
    bool writing_ = false;
    std::deque<Outgoing> outbox_;
    std::vector<Outgoing> inFlight_;
    std::vector<std::weak_ptr<ConnectionTimer>> timers_;
};

bool ConnectionTable::evictOne(const HTTPConnection* except) {
    HTTPConnection* nearest = nullptr;
    Clock::time_point nearestDeadline = Clock::time_point::max();
    for (HTTPConnection* connection : open_) {
        const std::optional<Clock::time_point> deadline = connection->deadline();
        if (connection != except && connection->evictable() && *deadline < nearestDeadline) {
            nearest = connection;
            nearestDeadline = *deadline;
        }
    }
    if (!nearest)
        return false;
    // Closing drops the registry's reference, which may be the last one.
    const std::shared_ptr<HTTPConnection> keep = nearest->shared_from_this();
    nearest->close();
    return true;
}

void ConnectionTable::sweep() {
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<HTTPConnection>> expired;
    for (HTTPConnection* connection : open_)
        if (const std::optional<Clock::time_point> deadline = connection->deadline();
            deadline && *deadline <= now)
            expired.push_back(connection->shared_from_this());
    for (const std::shared_ptr<HTTPConnection>& connection : expired)
        connection->expire();
}

// Connections the descriptor limit leaves room for: what is free now, less a reserve for what the
// rest of the process opens later (and the one accepted beyond the maximum before another
// closes), at least 1 and at the most 1024.
std::size_t defaultMaximumConnections() {
    constexpr std::size_t reserve = 32, ceiling = 1024;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ceiling;
    const std::size_t used = openDescriptorCount() + reserve;
    const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
    return std::clamp<std::size_t>(total > used ? total - used : 0, 1, ceiling);
}

} // namespace

struct MorvaEngineHTTPServer::Loop {
    // Outlives the context, whose pending handlers may hold the last references to connections.
    std::atomic<std::size_t> liveConnections{0};
    asio::io_context context{1};
    ConnectionTable table;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::shared_ptr<const ServerHTTPShared> shared;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry;
    bool accepting = false;
    bool paused = false;
    std::thread thread;

    Loop(std::shared_ptr<const ServerHTTPShared> server, const HTTPConnectionLimits& limits)
        : table(context, limits), shared(std::move(server)) {
        table.roomMade = [this] {
            if (paused) {
                paused = false;
                accept();
            }
        };
        thread = std::thread([this] {
            // The last guard of the one thread that serves every connection: whatever escapes a
            // handler is logged and the loop goes on (asio lets run() be called again after it).
            // A failure inside the accept handler leaves no accept waiting, so the listener is
            // taken up again (nothing happens while one waits or the connection cap pauses it).
            for (bool failed = false;; failed = true) {
                try {
                    if (failed && !paused)
                        accept();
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

    void accept() {
        if (accepting || !acceptor || !acceptor->is_open())
            return;
        accepting = true;
        acceptor->async_accept([this](const std::error_code& error, tcp::socket socket) {
            accepting = false;
            if (!acceptor->is_open())
                return;
            if (error) {
                // Out of descriptors, for example: try again shortly instead of spinning; the
                // client waits in the backlog meanwhile.
                retry.emplace(context, std::chrono::milliseconds(50));
                retry->async_wait([this](const std::error_code& e) {
                    if (!e)
                        accept();
                });
                return;
            }
            std::error_code ignored;
            socket.set_option(tcp::socket::reuse_address(true), ignored);
            // Each response part and streamed event leaves at once, not after the client's
            // delayed acknowledgement of the one before.
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection =
                std::make_shared<HTTPConnection>(context, std::move(socket), shared, table, liveConnections);
            shared->childChannels->insert(connection);
            connection->start();
            while (table.overfull())
                if (!table.evictOne(connection.get())) {
                    paused = true; // until a connection closes or waits for a request
                    return;
                }
            accept();
        });
    }
};

MorvaEngineHTTPServer::MorvaEngineHTTPServer(std::string modelID, int64_t queueLimit,
                                             std::shared_ptr<ServerInferenceBackend> backend,
                                             std::chrono::nanoseconds heartbeatInterval,
                                             HTTPConnectionLimits limits)
    : shared_(std::make_shared<ServerHTTPShared>(ServerHTTPShared{
          std::move(modelID), std::move(backend), std::make_shared<ServerCoordinator>(queueLimit),
          heartbeatInterval, std::make_shared<ChildChannelRegistry>()})),
      loop_(std::make_unique<Loop>(shared_, limits)) {}

std::size_t MorvaEngineHTTPServer::liveConnectionCount() const {
    return loop_->liveConnections.load();
}

std::size_t MorvaEngineHTTPServer::maximumConnections() const {
    return loop_->table.maximum();
}

std::size_t MorvaEngineHTTPServer::heldTimerCount() const {
    return loop_->table.heldTimers.load();
}

MorvaEngineHTTPServer::~MorvaEngineHTTPServer() {
    try {
        shutdown();
    } catch (const std::exception&) {
    }
}

uint16_t MorvaEngineHTTPServer::start(uint16_t port) {
    tcp::acceptor acceptor(loop_->context);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(16);
    const uint16_t bound = acceptor.local_endpoint().port();
    const std::size_t maximum = loop_->table.limits().maximumConnections;
    std::promise<void> listening;
    asio::post(loop_->context, [this, &acceptor, &listening, maximum] {
        loop_->table.setMaximum(maximum != 0 ? maximum : defaultMaximumConnections());
        loop_->acceptor.emplace(std::move(acceptor));
        loop_->accept();
        listening.set_value();
    });
    listening.get_future().wait();
    return bound;
}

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
        loop_->table.stopSweeping();
        closed.set_value();
    });
    closed.get_future().wait();

    shared_->childChannels->closeAll();

    loop_->work.reset();
    loop_->context.stop();
    if (loop_->thread.joinable())
        loop_->thread.join();
    // The completions that closing the connections made ready (aborted reads, writes and timer
    // waits) hold the last references to those connections: run them here, now that the loop
    // thread is gone, so the connections are freed by the shutdown rather than by the destructor.
    loop_->context.restart();
    loop_->context.poll();
    if (closeError) {
        shutdownError_ = std::make_exception_ptr(std::system_error(closeError, "close"));
        std::rethrow_exception(shutdownError_);
    }
}

} // namespace morva
