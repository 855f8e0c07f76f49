#pragma once
// The engine status probe: one request to the engine's desktop status route
// on the loopback port, a bounded read and a small response parser. Every
// failure means that no healthy engine answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvik_common/json.hpp"

namespace sorvik::desktop {

inline constexpr std::string_view kStatusRequest =
    "GET /api/sorvik/desktop/status HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr std::chrono::milliseconds kProbeIoTimeout{400};
// A peer that trickles bytes just inside the per-read timeout must not hold
// the launcher: the whole probe ends here.
inline constexpr std::chrono::milliseconds kProbeDeadline{1000};
inline constexpr std::size_t kProbeReadCap = 262'144;
inline constexpr std::size_t kProbeReadChunk = 2048;

// The status document of a healthy engine on 127.0.0.1:port, or nothing.
std::optional<Json> probe_backend_healthy(std::uint16_t port);

// The parsing half: a 2xx response whose JSON body is an object with `ok` true.
std::optional<Json> parse_http_json_body(std::string_view response);

std::optional<std::string> decode_chunked_body(std::string_view body);

// The first non-blank of platformVersion, buildVersion and version, trimmed.
std::optional<std::string> extract_backend_reported_version(const Json& document);

bool backend_status_matches_app_version(const Json& document);
// The same against another version, for the rule's own tests.
bool backend_status_matches_version(const Json& document, std::string_view app_version);

}  // namespace sorvik::desktop
