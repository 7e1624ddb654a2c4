// Request latency of MorvaEngineServer's HTTP front end on one kept-alive connection, around the
// scripted fake backend (build/MorvaEngineServerFake, so no model runs), next to the same run's
// floor: a bare loopback server in this program that reads each request and answers it with the
// same response bytes in one write.
//
//   bench_ServerKeepAlive [--server build/MorvaEngineServerFake] [--rounds 5] [--health 1000]
//                         [--completions 100]
//
// Each round sends, each on one connection and one after another, --health GET /health requests
// and --completions small non-streaming chat completions, first to the server and then to the
// floor, and prints the median, the 99th percentile and the slowest request of each. The summary
// gives the best and the median of those figures over the rounds, and the load average before and
// after (the machine may be shared).

#include "Support/HTTPTestClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string server;
    int rounds = 5;
    int health = 1000;
    int completions = 100;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_ServerKeepAlive: %s\n", message.c_str());
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options options;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);
    options.server = exe.substr(0, exe.rfind('/') + 1) + "MorvaEngineServerFake";
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            fail("missing value after " + name);
        const std::string value = argv[++i];
        if (name == "--server")
            options.server = value;
        else if (name == "--rounds")
            options.rounds = std::max(1, std::atoi(value.c_str()));
        else if (name == "--health")
            options.health = std::max(1, std::atoi(value.c_str()));
        else if (name == "--completions")
            options.completions = std::max(1, std::atoi(value.c_str()));
        else
            fail("unknown option " + name);
    }
    return options;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

morva::UniqueFd listenOnLoopback(uint16_t& port) {
    morva::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return fd;
}

// MorvaEngineServerFake on a free port, its log thrown away; stopped with SIGTERM.
class Server {
  public:
    explicit Server(const std::string& program) {
        uint16_t free = 0;
        listenOnLoopback(free); // closed again at once: the port is free for the server
        port_ = free;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments{program,      "--model", "unused", "--port", std::to_string(port_),
                                           "--model-id", "gemma"};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            fail("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        if (line.find("ready at") == std::string::npos)
            fail(program + " did not become ready");
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The floor: one connection at a time, each request read whole (head and content-length body) and
// answered with `response` in one write.
class FloorServer {
  public:
    FloorServer() : listener_(listenOnLoopback(port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FloorServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // Set before a connection is made.
    void answerWith(std::string response) {
        std::lock_guard lock(mutex_);
        response_ = std::move(response);
    }

  private:
    void serve() {
        for (;;) {
            morva::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                return;
            const int on = 1;
            ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::string response;
            {
                std::lock_guard lock(mutex_);
                response = response_;
            }
            std::string input;
            char buffer[65536];
            for (;;) {
                const std::size_t headEnd = input.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    std::size_t length = 0;
                    const std::size_t field = input.find("Content-Length: ");
                    if (field != std::string::npos && field < headEnd)
                        length = std::stoul(input.substr(field + 16));
                    if (input.size() >= headEnd + 4 + length) {
                        input.erase(0, headEnd + 4 + length);
                        if (::send(connection.get(), response.data(), response.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(response.size()))
                            break;
                        continue;
                    }
                }
                const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                input.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    uint16_t port_ = 0;
    morva::UniqueFd listener_;
    std::mutex mutex_;
    std::string response_;
    std::thread thread_;
};

struct Figures {
    double median = 0, p99 = 0, slowest = 0; // milliseconds
};

// `count` requests one after another on one connection, each timed from its send to the end of
// its answer.
Figures timeRequests(uint16_t port, const std::string& request, int count) {
    morva::test::HTTPTestConnection connection(port);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        connection.send(request);
        if (connection.readResponse().status != 200)
            fail("a request was not answered 200");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double fraction) {
        return times[std::min(times.size() - 1,
                              static_cast<std::size_t>(fraction * static_cast<double>(times.size())))];
    };
    return Figures{at(0.5), at(0.99), times.back()};
}

struct Case {
    std::string name;
    std::string request;
    int count;
    std::string response; // the server's own answer, which the floor replays
    std::vector<Figures> ours, floor;
};

double bestOf(const std::vector<Figures>& rounds, double Figures::*field) {
    double best = rounds.front().*field;
    for (const Figures& figures : rounds)
        best = std::min(best, figures.*field);
    return best;
}

double medianOf(const std::vector<Figures>& rounds, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& figures : rounds)
        values.push_back(figures.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const std::string loadBefore = loadAverage();
    Server server(options.server);
    FloorServer floor;

    const std::string completionBody =
        R"({"model":"gemma","max_tokens":8,"messages":[{"role":"user","content":"hello"}]})";
    std::vector<Case> cases = {
        {"GET /health", morva::test::httpRequest("GET", "/health"), options.health, {}, {}, {}},
        {"chat completion",
         morva::test::httpRequest("POST", "/v1/chat/completions", completionBody),
         options.completions,
         {},
         {},
         {}},
    };
    for (Case& c : cases) {
        // The floor answers with the server's own bytes (the completion's id and time differ per
        // answer, its length does not).
        morva::test::HTTPTestConnection connection(server.port());
        connection.send(c.request);
        c.response = connection.readResponse().raw;
        timeRequests(server.port(), c.request, std::min(c.count, 100)); // warm-up
    }

    std::printf("bench_ServerKeepAlive: %s, %d rounds; load average %s\n", options.server.c_str(),
                options.rounds, loadBefore.c_str());
    for (int round = 1; round <= options.rounds; ++round)
        for (Case& c : cases) {
            c.ours.push_back(timeRequests(server.port(), c.request, c.count));
            floor.answerWith(c.response);
            c.floor.push_back(timeRequests(floor.port(), c.request, c.count));
            std::printf(
                "round %d  %-16s ours median %.3f ms p99 %.3f ms max %.3f ms | floor median %.3f ms p99 "
                "%.3f ms max %.3f ms\n",
                round, c.name.c_str(), c.ours.back().median, c.ours.back().p99, c.ours.back().slowest,
                c.floor.back().median, c.floor.back().p99, c.floor.back().slowest);
        }

    std::printf("\nsequential requests on one kept-alive connection (best / median over %d rounds)\n",
                options.rounds);
    std::printf("%-34s %-22s %-22s %s\n", "", "median ms", "p99 ms", "max ms");
    for (const Case& c : cases)
        for (const auto& [who, rounds] : {std::pair{"ours", &c.ours}, std::pair{"floor", &c.floor}}) {
            const std::string label = c.name + " x" + std::to_string(c.count) + ", " + who;
            std::printf("%-34s %7.3f / %-12.3f %7.3f / %-12.3f %7.3f / %.3f\n", label.c_str(),
                        bestOf(*rounds, &Figures::median), medianOf(*rounds, &Figures::median),
                        bestOf(*rounds, &Figures::p99), medianOf(*rounds, &Figures::p99),
                        bestOf(*rounds, &Figures::slowest), medianOf(*rounds, &Figures::slowest));
        }
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
