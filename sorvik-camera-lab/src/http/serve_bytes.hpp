#pragma once
// The server's own request parsing and reply path over bytes in memory, for
// fuzzing and tests that need exact wire bytes without sockets.

#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace sorvik::lab {

// Runs one connection's session loop over `bytes` as everything the client
// sends (their end is the client closing its side) and returns every byte the
// server wrote back. Handlers run on the calling thread; the peer is
// 127.0.0.1 port 0. Only the header limit of `options` applies.
std::string serve_http_bytes_for_test(const HttpService& service, std::string_view bytes,
                                      HttpServerOptions options = {});

}  // namespace sorvik::lab
