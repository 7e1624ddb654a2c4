#pragma once
// The HTTP transport on libcurl: one easy handle per exchange, HTTPS only, no redirect
// followed, bodies never decoded (the installer asks for "identity" and refuses anything else).

#include "MorvaEngineRepack/Core/Remote/RemoteHttp.hpp"

#include <string>
#include <vector>

namespace morva {

class CurlTransport final : public HttpTransport {
  public:
    struct Options {
        // Trust anchors instead of the system's (a test CA).
        std::string caFile;
        // libcurl resolve entries, "host:port:address", so test host names reach a loopback
        // server without touching the system's name service.
        std::vector<std::string> resolveEntries;
    };

    CurlTransport();
    explicit CurlTransport(Options options);

    void send(const HttpRequest& request, const HttpExchangeLimits& limits, std::stop_token stop,
              HttpExchangeHandler& handler) override;

  private:
    Options options_;
};

} // namespace morva
