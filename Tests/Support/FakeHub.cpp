/*
 * Runs a loopback HTTPS server for tests. The constructor makes a self-signed CA and a server
 * certificate naming both host names, writes the CA into a fresh temporary directory and binds a
 * port on 127.0.0.1. An accept thread starts one thread per connection. Each connection reads a
 * single request head, logs it and builds the answer through answer and serveBytes, then lets the
 * test hook rewrite it before streaming it with any scripted faults. Repositories, blobs, the
 * request log, the hooks and the lists of open sockets and threads all share mutex_, and the
 * destructor unwinds them in a fixed order.
 */
#include "Support/FakeHub.hpp"

#include "Platform/Sha256.hpp"
#include "Support/SyntheticCheckpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace morva::test {
namespace {

// Every setup error throws, with a prefix so a failing test names the fake hub as the source.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake hub: " + what);
}

// These deleters let unique_ptr free OpenSSL keys and certificates on every path, including when
// fail throws partway through setup.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Builds the extension from OpenSSL's configuration-string syntax, with issuer and subject set on
// the context, adds it to the certificate and then frees the local extension object.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// With a null issuer the certificate signs itself: the signer is the certificate, the issuer name
// equals the subject, and the caller passes the same key as issuerKey. Validity runs from one hour
// back (-3600 s) to seven days ahead (7 * 86400 s). Authority certificates may sign others. Leaf
// certificates list both host names as DNS alternative names, so a client verifying either
// hub.test or cdn.test accepts the same certificate.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                     bool authority) {
    Cert cert(X509_new());
    // Version value 2 denotes X.509 v3, the version that carries the extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name,
                     (std::string("DNS:") + FakeHub::hubHost + ",DNS:" + FakeHub::downloadHost).c_str());
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // X509_sign returns 0 when signing fails.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
        fail("sign");
    return cert;
}

// One TLS connection; reads and writes whole buffers or reports failure.
struct Connection {
    // Not owned here; serveConnection creates and frees it.
    SSL* ssl;

    // Each SSL_write is capped at 1 MiB (1 << 20) so the length fits the int it takes; a 3 MiB
    // buffer goes out in three calls. Any non-positive return, meaning an error or a closed peer,
    // yields false so the caller stops streaming the body.
    bool writeAll(const void* data, size_t size) {
        auto* p = static_cast<const char*>(data);
        while (size > 0) {
            int n = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool writeText(const std::string& text) { return writeAll(text.data(), text.size()); }
};

// Reason phrase for the status line; any code not listed gets the generic "Status", so a hook may
// set any status.
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Splits an absolute path at '/', dropping the leading slash and keeping empty segments. For
// example "/a/b/" gives {"a", "b", ""}: the final pass starts at 5, which equals the size, and
// adds an empty piece. "/" gives {""}, and an empty path gives no pieces.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> pieces;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

} // namespace

FakeHub::FakeHub(Listening listening) {
    ::signal(SIGPIPE, SIG_IGN); // a client that vanishes mid-body must not end the test
    // TMPDIR is used only when set and non-empty; otherwise /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/morva-fakehub-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so pattern then holds the directory actually
    // created.
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp");
    tempDir_ = pattern;

    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey)
        fail("key generation");
    Cert ca = makeCertificate(caKey.get(), "Morva test CA", 1, nullptr, caKey.get(), true);
    // The server certificate has hubHost as its common name and is signed by the CA key, so it
    // chains to ca.pem.
    Cert server = makeCertificate(serverKey.get(), hubHost, 2, ca.get(), caKey.get(), false);
    caFile_ = tempDir_ + "/ca.pem";
    // This file is the trust root that transportOptions hands to clients.
    FILE* out = std::fopen(caFile_.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, ca.get()) != 1)
        fail("write CA");
    std::fclose(out);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, serverKey.get()) != 1)
        fail("TLS context");
    // Kept as void* in the class, and cast back to SSL_CTX* wherever it is used.
    sslContext_ = ctx;

    listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to loopback only, with port 0 from the zeroed address, so the system picks a free
    // port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!listenFd_ || ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("bind");
    // The port is known before listen() runs, so Listening::later holds the port while connection
    // attempts are refused.
    port_ = ntohs(address.sin_port);
    if (listening == Listening::now)
        startListening();
}

void FakeHub::startListening() {
    // Backlog of 16 pending connections. The accept thread starts only once the socket is
    // listening.
    if (::listen(listenFd_.get(), 16) != 0)
        fail("listen");
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Order matters. stopping_ ends acceptLoop within one 50 ms poll, and joining it first means no
// new connection thread can be added. shutdown wakes connection threads blocked in SSL reads or
// writes. The threads are joined outside the lock, because each serveConnection takes mutex_ as it
// finishes and would deadlock otherwise. The TLS context is freed only after every SSL object made
// from it is gone.
FakeHub::~FakeHub() {
    stopping_ = true;
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
    }
    for (auto& t : threads)
        t.join();
    listenFd_.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
    std::error_code ignored;
    std::filesystem::remove_all(tempDir_, ignored);
}

std::string FakeHub::baseURL() const {
    return std::string("https://") + hubHost + ":" + std::to_string(port_);
}

CurlTransport::Options FakeHub::transportOptions() const {
    CurlTransport::Options options;
    options.caFile = caFile_;
    for (const char* host : {hubHost, downloadHost})
        options.resolveEntries.push_back(std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1");
    return options;
}

std::shared_ptr<HttpTransport> FakeHub::transport() const {
    return std::make_shared<CurlTransport>(transportOptions());
}

// Each call overwrites the repository's commit, so the last commit given applies to all of its
// files. A large file also gets a blob key, the SHA-256 hex of "repo/name". answer puts the same
// key in the redirect Location and maps it back on the download host.
void FakeHub::addFile(const std::string& repoID, const std::string& commit, const std::string& name,
                      File file) {
    std::lock_guard lock(mutex_);
    auto& repo = repositories_[repoID];
    repo.commit = commit;
    if (file.large)
        blobs_[Sha256::hex(repoID + "/" + name)] = {repoID, name};
    repo.files[name] = std::move(file);
}

void FakeHub::addFile(const std::string& repoID, const std::string& commit, const std::string& name,
                      const std::string& content) {
    // Held through a shared_ptr so every copy of the reader shares one buffer. Each read copies
    // out.size() bytes from offset.
    auto bytes = std::make_shared<std::string>(content);
    File file;
    file.size = content.size();
    file.read = [bytes](uint64_t offset, std::span<uint8_t> out) {
        std::memcpy(out.data(), bytes->data() + offset, out.size());
    };
    addFile(repoID, commit, name, std::move(file));
}

// config.json and the index are small files served in place. Each shard is large, so it is reached
// through a redirect, and its xetHash is the SHA-256 hex of the shard name. The readers hold the
// checkpoint pointer, which keeps it alive as long as the files are registered.
void FakeHub::serveCheckpoint(const std::string& repoID, const std::string& commit,
                              std::shared_ptr<const SyntheticCheckpoint> checkpoint) {
    addFile(repoID, commit, "config.json", checkpoint->configJson());
    addFile(repoID, commit, "model.safetensors.index.json", checkpoint->indexJson());
    for (size_t s = 0; s < checkpoint->shardCount(); ++s) {
        File file;
        file.size = checkpoint->shardSize(s);
        file.read = [checkpoint, s](uint64_t offset, std::span<uint8_t> out) {
            checkpoint->readShard(s, offset, out);
        };
        file.large = true;
        file.xetHash = Sha256::hex(checkpoint->shardName(s));
        addFile(repoID, commit, checkpoint->shardName(s), std::move(file));
    }
}

// serveConnection copies the hook under the lock for each request, so a request that has already
// copied it keeps the old one.
void FakeHub::setHook(std::function<void(const FakeHubRequest&, FakeHubResponse&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void FakeHub::setBodyBytesHook(std::function<void(uint64_t)> hook) {
    std::lock_guard lock(mutex_);
    bodyBytesHook_ = std::move(hook);
}

// Returns a copy so callers can read it while server threads keep appending.
std::vector<FakeHubRequest> FakeHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHub::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void FakeHub::acceptLoop() {
    while (!stopping_) {
        // The 50 ms timeout bounds how long the loop takes to notice stopping_.
        pollfd p{listenFd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // Failed accepts are skipped and the loop keeps polling.
        if (fd < 0)
            continue;
        // Bounded: a connection that stays silent this long is dropped.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        // The socket and its thread are registered under one lock, so the destructor sees every
        // connection it must shut down and join.
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

void FakeHub::serveConnection(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    SSL_set_fd(ssl, fd);
    Connection connection{ssl};
    if (SSL_accept(ssl) == 1) {
        // One request per connection: read the head.
        std::string head;
        char buffer[4096];
        // Reads until the blank line ending the head, or until at least 64 KiB has arrived. A head
        // with no blank line is dropped without any response.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            head.append(buffer, static_cast<size_t>(n));
        }
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            FakeHubRequest request;
            size_t lineEnd = head.find("\r\n");
            std::string requestLine = head.substr(0, lineEnd);
            // Splitting at the first and last space gives, for "GET /a/b?x HTTP/1.1", method "GET"
            // and target "/a/b?x".
            size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
            request.method = requestLine.substr(0, sp1);
            request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = lineEnd + 2;
            while (pos < end) {
                size_t next = head.find("\r\n", pos);
                std::string line = head.substr(pos, next - pos);
                // The header name is the text before the first colon, and the value has its
                // leading spaces removed. Lines with no colon are skipped.
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    request.headers.push_back({line.substr(0, colon), value});
                }
                pos = next + 2;
            }
            std::string host = headerValue(request.headers, "Host").value_or("");
            // Strips the port: "hub.test:4433" becomes "hub.test". Without a colon, rfind returns
            // npos and the whole value is kept.
            request.host = host.substr(0, host.rfind(':'));
            {
                std::lock_guard lock(mutex_);
                // Logged before answer and the hook run, so the log shows every complete request
                // head as it arrived, whatever the hook then does to the response.
                requests_.push_back(request);
            }
            FakeHubResponse response = answer(request);
            std::function<void(const FakeHubRequest&, FakeHubResponse&)> hook;
            std::function<void(uint64_t)> bytesHook;
            {
                std::lock_guard lock(mutex_);
                hook = hook_;
                bytesHook = bodyBytesHook_;
            }
            // The hook runs outside the lock, so it may call setHook, requests or clearRequests
            // without deadlocking.
            if (hook)
                hook(request, response);

            // A HEAD response sends headers only, but still with the Content-Length of the full
            // body.
            const bool head = request.method == "HEAD";
            std::string text =
                "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
            if (response.chunked)
                response.setHeader("Transfer-Encoding", "chunked");
            // Content-Length is added even for chunked responses unless a hook set it already or
            // asked to omit it.
            if (!response.header("Content-Length") && !response.omitContentLength)
                response.setHeader("Content-Length", std::to_string(response.bodySize));
            // Every response closes its connection, which matches serving one request per
            // connection.
            response.setHeader("Connection", "close");
            for (const auto& h : response.headers)
                text += h.name + ": " + h.value + "\r\n";
            text += "\r\n";
            bool ok = connection.writeText(text);
            if (ok && !head) {
                // Sends min(total, limit) bytes in pieces of up to 256 KiB. Bytes past bodySize
                // are 'X', and a null body function yields zeros. Example: bodySize 10 and
                // extraBytes 5 give one 15-byte piece, 10 real bytes and 5 'X'. Adding
                // closeAfterBytes 4 sends just 4 bytes and then closes.
                uint64_t total = response.bodySize + response.extraBytes;
                uint64_t limit = response.closeAfterBytes.value_or(total);
                std::vector<uint8_t> chunk(262144);
                for (uint64_t offset = 0; ok && offset < std::min(total, limit);) {
                    uint64_t n = std::min<uint64_t>({chunk.size(), total - offset, limit - offset});
                    std::span<uint8_t> out(chunk.data(), n);
                    uint64_t real = offset < response.bodySize ? std::min(n, response.bodySize - offset) : 0;
                    if (real > 0 && response.body)
                        response.body(offset, out.first(real));
                    else if (real > 0)
                        std::fill_n(out.begin(), real, uint8_t{0});
                    std::fill(out.begin() + static_cast<ptrdiff_t>(real), out.end(), uint8_t{'X'});
                    if (response.chunked) {
                        char size[32];
                        // Chunk sizes are written in hex as chunked framing requires; a full
                        // 262144-byte piece is announced as "40000".
                        std::snprintf(size, sizeof(size), "%llx\r\n", static_cast<unsigned long long>(n));
                        ok = connection.writeText(size) && connection.writeAll(out.data(), n) &&
                             connection.writeText("\r\n");
                    } else {
                        ok = connection.writeAll(out.data(), n);
                    }
                    offset += n;
                    // Counted across all connections, whether or not the write succeeded; the hook
                    // sees the running total only after a successful write.
                    uint64_t sent = bodyBytesSent_.fetch_add(n) + n;
                    if (ok && bytesHook)
                        bytesHook(sent);
                }
                // The terminating zero-size chunk is sent only for a complete body, so
                // closeAfterBytes leaves a chunked body unterminated.
                if (ok && response.chunked && !response.closeAfterBytes)
                    connection.writeText("0\r\n\r\n");
            }
            // The TLS close notification is skipped after closeAfterBytes, so the client sees the
            // connection drop abruptly.
            if (ok && !response.closeAfterBytes)
                SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    // The fd is removed from openFds_ and closed under the lock, so the destructor never shuts
    // down a descriptor number that has already been closed and reused.
    std::lock_guard lock(mutex_);
    std::erase(openFds_, fd);
    ::close(fd);
}

// Holds mutex_ for the whole lookup and ignores the query string. The download host accepts only
// /blobs/<key> with a registered key. The hub host needs the exact commit stored for the
// repository, and rejoins the remaining pieces so nested names such as "sub/x.json" resolve.
// Anything else gets the 404 carrying X-Error-Code.
FakeHubResponse FakeHub::answer(const FakeHubRequest& request) {
    FakeHubResponse notFound;
    notFound.status = 404;
    notFound.setHeader("X-Error-Code", "EntryNotFound");
    std::string path = request.target.substr(0, request.target.find('?'));
    std::lock_guard lock(mutex_);
    if (request.host == downloadHost) {
        auto pieces = splitPath(path);
        if (pieces.size() != 2 || pieces[0] != "blobs" || !blobs_.count(pieces[1]))
            return notFound;
        auto [repoID, name] = blobs_.at(pieces[1]);
        const File& file = repositories_.at(repoID).files.at(name);
        FakeHubResponse response = serveBytes(request, file);
        // On the download host the ETag is the quoted xetHash, and there is none when the file has
        // no hash.
        if (file.xetHash)
            response.setHeader("ETag", "\"" + *file.xetHash + "\"");
        return response;
    }
    if (request.host != hubHost)
        return notFound;
    // /<owner>/<name>/resolve/<commit>/<file path>
    auto pieces = splitPath(path);
    if (pieces.size() < 5 || pieces[2] != "resolve")
        return notFound;
    const std::string repoID = pieces[0] + "/" + pieces[1];
    auto repo = repositories_.find(repoID);
    if (repo == repositories_.end() || pieces[3] != repo->second.commit)
        return notFound;
    std::string name = pieces[4];
    for (size_t i = 5; i < pieces.size(); ++i)
        name += "/" + pieces[i];
    auto file = repo->second.files.find(name);
    if (file == repo->second.files.end())
        return notFound;
    // The quoted first 40 hex digits of SHA-256("repo/name"); a large file carries the same value
    // as X-Linked-ETag.
    const std::string etag = "\"" + Sha256::hex(repoID + "/" + name).substr(0, 40) + "\"";
    FakeHubResponse response;
    // A large file always gets the redirect, even when a Range header is present. The 302 carries
    // a short text body, a Location with the blob key on the download host plus a query string,
    // and the real size in X-Linked-Size.
    if (file->second.large) {
        response.status = 302;
        const std::string note = "Found. Redirecting";
        response.bodySize = note.size();
        response.body = [note](uint64_t offset, std::span<uint8_t> out) {
            std::memcpy(out.data(), note.data() + offset, out.size());
        };
        response.setHeader("Location", std::string("https://") + downloadHost + ":" + std::to_string(port_) +
                                           "/blobs/" + Sha256::hex(repoID + "/" + name) +
                                           "?X-Amz-Signature=signed-secret&X-Amz-Expires=3600");
        response.setHeader("X-Linked-Size", std::to_string(file->second.size));
        response.setHeader("X-Linked-ETag", etag);
        if (file->second.xetHash)
            response.setHeader("X-Xet-Hash", *file->second.xetHash);
    } else {
        response = serveBytes(request, file->second);
        response.setHeader("ETag", etag);
    }
    // Sent on every hub-host answer, redirects included, but not on download-host answers.
    response.setHeader("X-Repo-Commit", repo->second.commit);
    response.setHeader("Accept-Ranges", "bytes");
    return response;
}

FakeHubResponse FakeHub::serveBytes(const FakeHubRequest& request, const File& file) {
    FakeHubResponse response;
    response.setHeader("Accept-Ranges", "bytes");
    auto read = file.read;
    auto range = headerValue(request.headers, "Range");
    uint64_t first = 0, last = file.size == 0 ? 0 : file.size - 1;
    if (range) {
        unsigned long long a = 0, b = 0;
        if (std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) != 2 || a > b || b >= file.size) {
            response.status = 416;
            response.setHeader("Content-Range", "bytes */" + std::to_string(file.size));
            return response;
        }
        first = a;
        last = b;
        response.status = 206;
        response.setHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                "/" + std::to_string(file.size));
        response.bodySize = last - first + 1;
    } else {
        response.bodySize = file.size;
    }
    // Captures its own copy of the reader and the start offset, so the body can be streamed after
    // answer releases the lock.
    response.body = [read, first](uint64_t offset, std::span<uint8_t> out) { read(first + offset, out); };
    return response;
}

} // namespace morva::test
