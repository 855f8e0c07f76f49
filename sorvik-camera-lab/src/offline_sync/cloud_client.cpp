#include "offline_sync/cloud_client.hpp"

#include <algorithm>
#include <charconv>

#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

using http::IpAddress;

constexpr std::size_t kMaxUrlBytes = 512;

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (!is_digits(digits)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<UrlAuthority> split_url_authority(std::string_view authority) {
  UrlAuthority out;
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = parse_port(after.substr(1));
      if (!out.port) return std::nullopt;
    }
    out.bracketed = true;
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    const std::size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (out.host.find(':') != std::string_view::npos) return std::nullopt;
      out.port = parse_port(authority.substr(colon + 1));
      if (!out.port) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

namespace {

bool in_v4(const IpAddress& a, std::uint8_t n0, std::uint8_t n1, std::uint8_t n2, std::uint8_t n3, int bits) {
  const std::uint32_t addr = (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
                             (std::uint32_t{a.bytes[2]} << 8) | a.bytes[3];
  const std::uint32_t net = (std::uint32_t{n0} << 24) | (std::uint32_t{n1} << 16) | (std::uint32_t{n2} << 8) | n3;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

// True when the first `bits` bits of the IPv6 address equal those of `prefix`.
bool in_v6(const IpAddress& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> p{};
  std::copy(prefix.begin(), prefix.end(), p.begin());
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a.bytes[static_cast<std::size_t>(i)] & mask) != (p[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

IpAddress embedded_v4(const IpAddress& a) { return IpAddress::v4(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]); }

std::string_view trim_http_whitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool json_status(std::uint16_t status) {
  return (status >= 200 && status <= 299) || status == 400 || status == 401 || status == 403 || status == 409 ||
         status == 429 || status == 503;
}

std::string unreachable(std::string_view kind) { return "Derad Oro unreachable (" + std::string(kind) + ")"; }

Error cloud_error(const http::HttpsFailure& f) {
  switch (f.kind) {
    case http::HttpsFailureKind::init_failed: return Error("Derad Oro HTTP client init failed");
    case http::HttpsFailureKind::timeout: return Error(unreachable("timeout"));
    case http::HttpsFailureKind::connect_failed: return Error(unreachable("connection_refused_or_offline"));
    case http::HttpsFailureKind::request_failed: return Error(unreachable("request_failed"));
    case http::HttpsFailureKind::read_failed: return Error(unreachable("response_read_failed"));
    case http::HttpsFailureKind::body_too_large:
      return Error("Derad Oro response exceeded size limit (HTTP " + std::to_string(f.status) + ")");
  }
  return Error(unreachable("request_failed"));
}

}  // namespace

bool is_valid_cloud_hostname(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string format_host_for_url(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::optional<CloudHubAddress> parse_cloud_hub_base_url(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > kMaxUrlBytes) return std::nullopt;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '\\') return std::nullopt;
  }
  if (text.find("://") != 5 || !iequals_ascii(text.substr(0, 5), "https")) return std::nullopt;
  std::string_view rest = text.substr(8);
  if (rest.empty() || rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  CloudHubAddress out;
  const auto split = split_url_authority(authority);
  if (!split) return std::nullopt;
  const bool bracketed = split->bracketed;
  if (split->port) out.port = *split->port;
  out.host = to_ascii_lower(split->host);
  if (bracketed) {
    auto ip = IpAddress::parse(out.host);
    if (!ip || ip->family != IpAddress::Family::v6) return std::nullopt;
  } else {
    auto ip = IpAddress::parse(out.host);
    const bool dotted_v4 = ip && ip->family == IpAddress::Family::v4;
    if (!dotted_v4 && !is_valid_cloud_hostname(out.host)) return std::nullopt;
  }

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t next = path.find('/', start);
      std::string_view segment = path.substr(start, next == std::string_view::npos ? next : next - start);
      if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
    out.path_prefix = "/" + std::string(path);
  }
  return out;
}

std::string cloud_request_url(const CloudHubAddress& address) {
  std::string url = "https://" + format_host_for_url(address.host);
  if (address.port != 443) url += ":" + std::to_string(address.port);
  return url + address.path_prefix;
}

bool is_public_cloud_ipv4(const IpAddress& a) {
  if (a.family != IpAddress::Family::v4) return false;
  return !(in_v4(a, 0, 0, 0, 0, 8) || in_v4(a, 10, 0, 0, 0, 8) || in_v4(a, 100, 64, 0, 0, 10) ||
           in_v4(a, 127, 0, 0, 0, 8) || in_v4(a, 169, 254, 0, 0, 16) || in_v4(a, 172, 16, 0, 0, 12) ||
           in_v4(a, 192, 0, 0, 0, 24) || in_v4(a, 192, 0, 2, 0, 24) || in_v4(a, 192, 88, 99, 0, 24) ||
           in_v4(a, 192, 168, 0, 0, 16) || in_v4(a, 198, 18, 0, 0, 15) || in_v4(a, 198, 51, 100, 0, 24) ||
           in_v4(a, 203, 0, 113, 0, 24) || in_v4(a, 224, 0, 0, 0, 3));
}

bool is_public_cloud_ip(const IpAddress& a) {
  if (a.family == IpAddress::Family::v4) return is_public_cloud_ipv4(a);
  if (in_v6(a, {}, 127)) return false;  // :: and ::1
  if (in_v6(a, {0xff}, 8)) return false;
  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return is_public_cloud_ipv4(embedded_v4(a));
  // IPv4-compatible (::a.b.c.d) and the NAT64 well-known prefix carry an IPv4 address too.
  if (in_v6(a, {}, 96)) return is_public_cloud_ipv4(embedded_v4(a));
  if (in_v6(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return is_public_cloud_ipv4(embedded_v4(a));
  if (in_v6(a, {0xfc}, 7) || in_v6(a, {0xfe, 0x80}, 9)) return false;
  if (in_v6(a, {0x3f, 0xff}, 20) || in_v6(a, {0x20, 0x02}, 16) || in_v6(a, {0x20, 0x01, 0, 0}, 32) ||
      in_v6(a, {0x20, 0x01, 0x0d, 0xb8}, 32) || in_v6(a, {0x20, 0x01, 0, 0x02, 0, 0}, 48) ||
      in_v6(a, {0x20, 0x01, 0, 0x10}, 28) || in_v6(a, {0x20, 0x01, 0, 0x20}, 28))
    return false;
  return in_v6(a, {0x20}, 3);
}

std::optional<std::uint64_t> parse_retry_after_seconds(std::span<const std::pair<std::string, std::string>> headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals_ascii(name, "retry-after")) continue;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 32 || u > 126) && c != '\t') return std::nullopt;
    }
    std::string_view digits = trim_http_whitespace(value);
    if (!is_digits(digits)) return std::nullopt;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || end != digits.data() + digits.size() || seconds == 0) return std::nullopt;
    return std::min(seconds, kRetryAfterMaxSec);
  }
  return std::nullopt;
}

std::uint64_t clamp_cloud_timeout_sec(std::uint64_t seconds) {
  return std::clamp(seconds, kCloudMinTimeoutSec, kCloudMaxTimeoutSec);
}

std::expected<IpAddress, CloudLookupFailure> resolve_public_cloud_address(
    const CloudHubAddress& address, http::Deadline deadline, const CloudTransport& transport,
    bool (*is_public)(const IpAddress&)) {
  std::vector<IpAddress> addresses;
  if (auto literal = IpAddress::parse(address.host)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = transport.resolver ? transport.resolver(address.host, address.port, deadline)
                                       : http::system_resolve(address.host, address.port, deadline);
    if (!resolved) return std::unexpected(CloudLookupFailure::dns_lookup_failed);
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) return std::unexpected(CloudLookupFailure::no_addresses);
  for (const auto& ip : addresses)
    if (!is_public(ip)) return std::unexpected(CloudLookupFailure::non_public_address);
  return addresses.front();
}

Result<CloudHttpJsonResponse> request_cloud_hub_json(std::string_view method, std::string_view url,
                                                     std::optional<std::string_view> bearer_token,
                                                     const std::optional<Json>& body, std::uint64_t timeout_sec,
                                                     const CloudTransport& transport) {
  const std::string verb = [&] {
    std::string m(trim(method));
    for (char& c : m)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return m;
  }();
  if (verb != "GET" && verb != "POST") return fail("Derad Oro request method must be GET or POST");
  auto address = parse_cloud_hub_base_url(url);
  if (!address) return fail("Derad Oro URL invalid (must be a valid public https:// URL)");

  // One deadline covers the lookup and the exchange.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(clamp_cloud_timeout_sec(timeout_sec));
  auto pinned = resolve_public_cloud_address(*address, deadline, transport);
  if (!pinned) {
    switch (pinned.error()) {
      case CloudLookupFailure::dns_lookup_failed: return fail(unreachable("dns_lookup_failed"));
      case CloudLookupFailure::no_addresses: return fail("Derad Oro DNS returned no addresses");
      case CloudLookupFailure::non_public_address:
        return fail("Derad Oro IP rejected by SSRF guard (non-public address)");
    }
  }

  http::HttpsRequest request;
  request.method = verb;
  request.host = address->host;
  request.port = address->port;
  request.address = *pinned;
  request.target = address->path_prefix.empty() ? "/" : address->path_prefix;
  request.headers.emplace_back("Accept", "application/json");
  if (bearer_token) {
    std::string_view token = trim(*bearer_token);
    if (!token.empty()) {
      for (char c : token) {
        auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) return fail("Derad Oro bearer token contains invalid header characters");
      }
      request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    }
  }
  if (verb == "POST" && body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_json(*body);
  }
  request.deadline = deadline;
  request.max_body_bytes = kCloudReplyMaxBytes;

  auto reply = http::https_exchange(request, {.connector = transport.connector,
                                              .trust_anchor_pem = transport.trust_anchor_pem});
  if (!reply) return fail(cloud_error(reply.error()));

  CloudHttpJsonResponse out;
  out.status = reply->status;
  out.retry_after_sec = parse_retry_after_seconds(reply->headers);
  out.body_text = is_valid_utf8(reply->body) ? std::move(reply->body) : make_valid_utf8(reply->body);
  if (json_status(out.status)) {
    if (auto parsed = parse_json_strict(out.body_text)) out.json = std::move(*parsed);
  }
  return out;
}

}  // namespace sorvik::lab
