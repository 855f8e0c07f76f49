#pragma once
// The desk's own certificate authority for its LAN listeners: a root that may
// only vouch for private addresses and local names, and a leaf for the
// current names, kept as files in one folder. Plain types only; the OpenSSL
// work stays in the source.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct LocalTlsCertPaths {
  std::filesystem::path cert_chain;  // leaf PEM followed by the root PEM
  std::filesystem::path key;
};

inline constexpr std::string_view kRootCaKeyFile = "sorvik-root-ca-key.pem";
inline constexpr std::string_view kRootCaPemFile = "sorvik-root-ca.pem";
inline constexpr std::string_view kRootCaDerFile = "sorvik-root-ca.cer";
inline constexpr std::string_view kLanCertFile = "sorvik-lan-cert.pem";
inline constexpr std::string_view kLanKeyFile = "sorvik-lan-key.pem";
inline constexpr std::string_view kLanSansFile = "sorvik-lan-sans.txt";
inline constexpr std::string_view kSanTagPrefix = "v4-constrained-ca2-365d:";

// Reuses the stored leaf when it names exactly `san_list` (already filtered,
// deduplicated and sorted) and stays valid for 30 days more at `now_unix_s`;
// otherwise issues a new leaf, under the stored root when its key can be
// read, else under a new root. Calls are serialised process-wide.
Result<LocalTlsCertPaths> ensure_local_ca_files(const std::filesystem::path& certs_dir,
                                                const std::vector<std::string>& san_list,
                                                std::int64_t now_unix_s);

}  // namespace sorvik::lab
