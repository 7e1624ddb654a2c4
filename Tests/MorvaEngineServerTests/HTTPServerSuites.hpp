#pragma once
// Black-box checks of the HTTP front end that hold whatever backend answers the chat requests,
// the scripted fake or a real model session: each runs against the server listening on `port`,
// whose model id is "gemma".

#include <cstdint>

namespace morva::test {

// Routes, methods, media types, malformed bodies, unknown models and the Host check.
void expectRouteAndStatusTable(uint16_t port);
// A body of exactly the limit is served, one byte more is refused, and the socket stays usable.
void expectOversizedBodyThenASecondRequest(uint16_t port);
// Malformed and oversized heads are refused and the connection closes.
void expectMalformedOrOversizedHeadsRefused(uint16_t port);
// HEAD gets the headers without a body and the connection stays usable.
void expectHeadWithoutABody(uint16_t port);
// Upgrade and CONNECT requests never switch protocols nor throw the framing of what follows off,
// and a transfer coding other than chunked is refused.
void expectUpgradeConnectAndCodings(uint16_t port);
// HTTP/1.0 clients: a stream ends where the connection closes, and keep-alive is answered.
void expectHTTP10Clients(uint16_t port);

} // namespace morva::test
