#pragma once
// The LAN listeners' certificate files, their name rule and the leaf pin.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/local_ca.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/http_types.hpp"
#include "sorvik_common/clock.hpp"

namespace sorvik::lab {

struct AppState;

// Whether a name or address may stand in the local leaf certificate: private
// IPv4 ranges, ::1, "localhost" and ".local" names without empty labels.
bool is_permitted_local_san(std::string_view text);

// The leaf's names: the fixed entries and every permitted endpoint host,
// exact duplicates skipped, in byte order.
std::vector<std::string> local_san_list(const std::vector<LanEndpoint>& endpoints);

// Creates, reuses or reissues the root and leaf in certs_dir for the
// endpoints' hosts.
Result<LocalTlsCertPaths> ensure_local_tls_cert(const std::filesystem::path& certs_dir,
                                                const std::vector<LanEndpoint>& endpoints,
                                                const Clock& clock = *system_clock());

// SHA-256 of the first certificate's DER in a PEM file, 64 lower-case hex digits.
std::optional<std::string> compute_leaf_cert_sha256_hex(const std::filesystem::path& path);

// GET /sorvik/ca.cer: the root certificate, created first when missing.
HttpResponse sorvik_root_ca_cer(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
