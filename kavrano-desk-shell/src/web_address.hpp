#pragma once
// The few parts of a web address the shell's decisions look at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrano_shell {

struct WebAddress {
  std::string scheme;  // lower case; empty for a relative reference
  std::string host;    // lower case, as written; empty when there is none
  std::optional<std::uint16_t> explicit_port;
  std::string path;  // decoded

  // The explicit port, else 80 for http and 443 for https, else 0.
  std::uint16_t effective_port() const;
};

// An absolute address or a relative reference; nullopt when the text is not
// one (empty, a blank, a bad percent sign, a port past 65535, ...).
std::optional<WebAddress> parse_web_address(std::string_view text);

bool is_http_scheme(std::string_view lower_scheme);
bool is_loopback_host(std::string_view lower_host);

}  // namespace kavrano_shell
