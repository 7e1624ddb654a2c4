#pragma once
// A loopback stand-in for the model hub: HTTPS on 127.0.0.1 with a certificate authority made
// for this process, a hub host that answers metadata and redirects large files to a second
// (download) host, byte ranges, and a per-request hook through which a test scripts faults.
// Both host names reach the server through libcurl's resolve list; nothing else is touched.

#include "MorvaEngineRepack/Core/Remote/CurlTransport.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteHttp.hpp"
#include "Platform/UniqueFd.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace morva::test {

class SyntheticCheckpoint;

struct FakeHubRequest {
    std::string method;
    std::string host;   // the Host header without its port
    std::string target; // path and query as sent
    HttpHeaders headers;
};

// One answer before it is sent; a test's hook may change any of it.
struct FakeHubResponse {
    int status = 200;
    HttpHeaders headers; // Content-Length is added from the body unless set here
    uint64_t bodySize = 0;
    std::function<void(uint64_t offset, std::span<uint8_t> out)> body; // null: zeros
    // Faults of the body: close after this many body bytes, or send the body chunked with
    // extra bytes after the announced length.
    std::optional<uint64_t> closeAfterBytes;
    uint64_t extraBytes = 0;
    bool chunked = false;
    bool omitContentLength = false;

    void setHeader(const std::string& name, std::string value) {
        morva::setHeader(headers, name, std::move(value));
    }
    void removeHeader(const std::string& name) { morva::removeHeader(headers, name); }
    std::optional<std::string> header(const std::string& name) const { return headerValue(headers, name); }
};

class FakeHub {
  public:
    static constexpr const char* hubHost = "hub.test";
    static constexpr const char* downloadHost = "cdn.test";

    // `later`: the port is taken but refuses connections until startListening(), as a hub
    // that is not reachable yet.
    enum class Listening { now, later };
    explicit FakeHub(Listening listening = Listening::now);
    ~FakeHub();
    void startListening();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    uint16_t port() const { return port_; }
    std::string baseURL() const; // https://hub.test:<port>
    const std::string& caFile() const { return caFile_; }
    CurlTransport::Options transportOptions() const;
    std::shared_ptr<HttpTransport> transport() const;

    struct File {
        uint64_t size = 0;
        std::function<void(uint64_t offset, std::span<uint8_t> out)> read;
        bool large = false; // answered by a redirect to the download host, as stored blobs are
        std::optional<std::string> xetHash;
    };

    // Files of one repository at one commit.
    void addFile(const std::string& repoID, const std::string& commit, const std::string& name, File file);
    void addFile(const std::string& repoID, const std::string& commit, const std::string& name,
                 const std::string& content);
    // config.json, the index (small) and every shard (large) of a synthetic checkpoint.
    void serveCheckpoint(const std::string& repoID, const std::string& commit,
                         std::shared_ptr<const SyntheticCheckpoint> checkpoint);

    // Called for every request with the answer the hub would give; runs on a server thread.
    void setHook(std::function<void(const FakeHubRequest&, FakeHubResponse&)> hook);
    // Called after each body chunk with the total body bytes sent so far by the hub.
    void setBodyBytesHook(std::function<void(uint64_t total)> hook);

    std::vector<FakeHubRequest> requests() const;
    void clearRequests();
    uint64_t bodyBytesSent() const { return bodyBytesSent_.load(); }

  private:
    struct Repository {
        std::string commit;
        std::map<std::string, File> files;
    };

    void acceptLoop();
    void serveConnection(int fd);
    FakeHubResponse answer(const FakeHubRequest& request);
    FakeHubResponse serveBytes(const FakeHubRequest& request, const File& file);

    std::string caFile_;
    std::string tempDir_;
    void* sslContext_ = nullptr;
    UniqueFd listenFd_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
    std::map<std::string, Repository> repositories_;
    std::map<std::string, std::pair<std::string, std::string>> blobs_; // key -> (repo, file)
    std::vector<FakeHubRequest> requests_;
    std::function<void(const FakeHubRequest&, FakeHubResponse&)> hook_;
    std::function<void(uint64_t)> bodyBytesHook_;
    std::atomic<uint64_t> bodyBytesSent_{0};
};

} // namespace morva::test
