// Self-test checks 5, 7 and 8: the machine snapshot, the canonical sheet map
// and browser vision module on disk, and the LAN guard with a write test of
// lab-sessions (the only place the suite writes under the data directory).

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <system_error>

#include "http/https_client.hpp"
#include "lan_test_fleet/collector_target.hpp"
#include "lan_test_fleet/scratch_dir.hpp"
#include "lan_test_fleet/self_test_checks.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/sheet_maps.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/versioning.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Far above any real module or sidecar; a larger file counts as unreadable.
// Sheet maps get the engine's own cap: one the catalog refuses must not pass.
constexpr std::size_t kMaxSheetMapBytes = kSheetMapMaxBytes;
// 64 MiB, or 67,108,864 bytes. A read refused at this cap leaves the module empty, so the size and
// magic tests then fail.
constexpr std::size_t kMaxWasmBytes = 64u << 20;
constexpr std::size_t kMaxSidecarBytes = 64u << 10;
// 100 KiB, and the module must be strictly larger: exactly 102,400 bytes is refused, although the
// text would show 100.0 KB.
constexpr std::size_t kMinWasmBytes = 102'400;
constexpr std::string_view kProbeBytes = "kavrano-sorvik-probe\n";

std::string flag(bool value) {
  return value ? "true" : "false";
}

// A missing or non-numeric value becomes 0, which the caller's "greater than zero" tests reject,
// so absence needs no branch of its own.
double snapshot_number(const Json& object, std::string_view key) {
  return json_number(object, key).value_or(0);
}

// The map passes when it reads within the cap, parses as a strict JSON object, has an unsigned
// page_tag_id and lists at least one hotspot. An empty hotspots array fails, as a sheet with
// nothing to point at is no use. The reason for a refusal is not reported, just false.
bool sheet_map_ok(const fs::path& path) {
  const auto text = read_file_bounded(path, kMaxSheetMapBytes);
  if (!text) return false;
  const auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return false;
  const Json* hotspots = json_member(*doc, "hotspots");
  return json_uint(*doc, "page_tag_id").has_value() && hotspots != nullptr &&
         hotspots->is_array() && !hotspots->empty();
}

// The sidecar's first token, trimmed and lower-cased; empty when unreadable.
std::string sidecar_digest(const fs::path& path) {
  const auto text = read_file_bounded(path, kMaxSidecarBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  // Trimming comes first so that leading blanks do not produce an empty token. A line such as
  // "ABC12  sorvik_cv.wasm" gives "abc12"; with no blank inside, find_first_of answers npos and
  // the whole text is the token.
  std::string_view rest = trim(*text);
  const std::size_t end = rest.find_first_of(" \t\n\v\f\r");
  return to_ascii_lower(trim(rest.substr(0, end)));
}

}  // namespace

// Passes only when the native flag is true, both physical figures are finite and positive, and a
// thermal state is present. Each value starts from a failing default, so a missing block is
// reported like a bad value and the text shows what was read.
CheckVerdict check_machine_specs_and_thermal(const Json& machine_snapshot) {
  const bool native = json_bool(machine_snapshot, kNativeBackendKey).value_or(false);
  double length = 0;
  double weight = 0;
  if (const Json* physical = json_member(machine_snapshot, "physicalSpec")) {
    length = snapshot_number(*physical, "lengthMm");
    weight = snapshot_number(*physical, "weightGrams");
  }
  std::string thermal;
  // Trimmed before the emptiness test, so a state made up of blanks counts as missing.
  if (const Json* block = json_member(machine_snapshot, "thermal"))
    thermal = std::string(trim_unicode(json_string(*block, "thermalState").value_or("")));

  // The finite tests are needed beside the comparisons because positive infinity is greater than
  // zero and would otherwise pass.
  const bool passed = native && std::isfinite(length) && length > 0 && std::isfinite(weight) &&
                      weight > 0 && !thermal.empty();
  if (passed)
    return {true,
            fmt::format("{}=true, lengthMm={}, weightGrams={}, thermalState={}", kNativeBackendKey,
                        format_fixed(length, 1), format_fixed(weight, 0), thermal)};
  // Failure text uses the shortest full form of the numbers instead of the rounded one above, so
  // the value that was actually judged can be seen.
  return {false, fmt::format("Incomplete machine telemetry: {}={}, lengthMm={}, weightGrams={}, "
                             "thermalState='{}'",
                             kNativeBackendKey, flag(native), format_shortest(length),
                             format_shortest(weight), thermal)};
}

CheckVerdict check_canonical_sheets_and_wasm(const fs::path& engine_root) {
  const bool sheet_ok = sheet_map_ok(engine_root / "data" / "a5_sheet_map.json");

  const fs::path module_path = engine_root / "dist" / "wasm" / "sorvik_cv.wasm";
  // An unreadable module becomes an empty string and flows through the same steps: 0 KB, no magic,
  // and a digest of nothing. The verdict then fails on size, with no early return.
  const std::string module = read_file_bounded(module_path, kMaxWasmBytes).value_or("");
  const bool big_enough = module.size() > kMinWasmBytes;
  // The view is given its length of 4 because the magic starts with a zero byte; built from the
  // bare literal it would end there and be empty.
  const bool magic_ok =
      module.size() >= 4 && module.compare(0, 4, std::string_view("\0asm", 4)) == 0;
  const double wasm_kb = static_cast<double>(module.size()) / 1024;

  const std::string actual = sorvik_cv::sha256_hex(std::string_view(module));
  const std::string actual_head = actual.substr(0, 12);
  fs::path sidecar = module_path;
  sidecar += ".sha256";
  std::error_code ec;
  // The error_code form keeps a failed lookup from throwing; such a failure, like a folder of that
  // name, counts as no sidecar.
  const bool sidecar_present = fs::is_regular_file(fs::status(sidecar, ec));
  bool sidecar_verified = false;
  std::string sidecar_part = "sha256 sidecar absent (skipped)";
  if (sidecar_present) {
    const std::string expected = sidecar_digest(sidecar);
    // Both lengths are tested as well as equality, so an unreadable sidecar, whose digest is "",
    // is a mismatch and not a skip.
    sidecar_verified = expected.size() == 64 && actual.size() == 64 && expected == actual;
    sidecar_part = sidecar_verified ? fmt::format("sha256 verified ({}...)", actual_head)
                                    : fmt::format("sha256 mismatch (actual={}..., expected_len={})",
                                                  actual_head, utf8_length(expected));
  }

  const std::string kb = format_fixed(wasm_kb, 1);
  // The sidecar is optional, but binding once present: absent passes with "skipped" in the text,
  // present and different fails the check.
  if (sheet_ok && big_enough && magic_ok && (!sidecar_present || sidecar_verified))
    return {true,
            fmt::format("a5_sheet_map.json parsed; sorvik_cv.wasm valid ({} KB, \\0asm ok); {}", kb,
                        sidecar_part)};
  return {false, fmt::format("sheet_ok={}, wasm_kb={}, wasm_magic_ok={}, {}", flag(sheet_ok), kb,
                             flag(magic_ok), sidecar_part)};
}

// Puts three targets to the collector guard, one that must be allowed and two that must be
// refused, then runs a write, read and delete cycle on disk. None of the guard probes ends the
// check early, so a failure text shows all four results.
CheckVerdict check_lan_fleet_and_storage(const fs::path& data_dir) {
  const bool private_allowed =
      lan_test_fleet::is_allowed_collector_ip(http::IpAddress::v4(192, 168, 2, 20));
  const bool public_blocked =
      !lan_test_fleet::is_allowed_collector_ip(http::IpAddress::v4(8, 8, 8, 8));
  // This one goes through the URL parser, not the bare address test, so the path a configured
  // target would take is covered too.
  const bool imds_blocked = !lan_test_fleet::parse_and_validate_collector_target(
      "http://169.254.169.254/latest/meta-data/");

  // Stays false until the last step of the chain succeeds, so a failure at any point in it needs
  // no handling of its own.
  bool storage_ok = false;
  const fs::path sessions = data_dir / "lab-sessions";
  if (ensure_dir_0700(sessions)) {
    // The process id separates concurrent runs and the counter separates calls within one process,
    // so two probes do not share a file.
    const fs::path probe = sessions / (".lan-fleet-probe-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(next_lan_fleet_temp_seq()) + ".tmp");
    if (write_secret_file_0600(probe, kProbeBytes)) {
      // A probe that reads back wrong is left in place to be looked at.
      const auto back = read_file_bounded(probe, kProbeBytes.size() + 1);
      std::error_code ec;
      // The cap of one byte more than the 21 written lets a longer file show up as a difference.
      // remove answers true only if it deleted something, so a probe that cannot be cleaned up
      // fails the storage test as well.
      if (back && *back == kProbeBytes) storage_ok = fs::remove(probe, ec);
    }
  }

  if (private_allowed && public_blocked && imds_blocked && storage_ok)
    return {true,
            "LAN IP guard active (192.168.2.20 allowed, 8.8.8.8 & IMDS blocked); lab-sessions "
            "storage writable"};
  return {false,
          fmt::format("private_allowed={}, public_blocked={}, imds_blocked={}, storage_ok={}",
                      flag(private_allowed), flag(public_blocked), flag(imds_blocked),
                      flag(storage_ok))};
}

}  // namespace sorvik::lab
