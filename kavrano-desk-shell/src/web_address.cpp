#include "web_address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "sorvik_common/text.hpp"

namespace kavrano_shell {

std::uint16_t WebAddress::effective_port() const {
  if (explicit_port) return *explicit_port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::optional<WebAddress> parse_web_address(std::string_view text) {
  // An empty reference is valid grammar but names nothing to load.
  if (text.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& view = *parsed;
  WebAddress address;
  address.scheme = sorvik::to_ascii_lower(view.scheme());
  if (view.has_authority()) {
    // The encoded form keeps an IPv6 literal's brackets and never mixes up
    // "%2F" with "/".
    address.host = sorvik::to_ascii_lower(view.encoded_host_address());
  }
  // The port grammar is digits only; "http://h:" has no explicit port.
  std::string_view port = view.port();
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned number = 0;
    for (char digit : port) number = number * 10 + static_cast<unsigned>(digit - '0');
    if (number > 65535) return std::nullopt;
    address.explicit_port = static_cast<std::uint16_t>(number);
  }
  address.path = view.path();
  return address;
}

bool is_http_scheme(std::string_view lower_scheme) {
  return lower_scheme == "http" || lower_scheme == "https";
}

bool is_loopback_host(std::string_view lower_host) {
  return lower_host == "127.0.0.1" || lower_host == "localhost";
}

}  // namespace kavrano_shell
