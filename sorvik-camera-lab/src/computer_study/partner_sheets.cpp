/*
 * Answers a loopback request for a registered partner sheet with its JSON document inside a small
 * envelope. The handler checks the request's origin and host, then lists the folders that may hold
 * the asset and passes them to partner_sheet_reply, which takes the first folder containing the
 * file, validates the content and builds the reply. Sheets are not kept in memory, so a changed
 * file shows up on the next request.
 */
#include "computer_study/partner_sheets.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "computer_study/sheet_map_catalog.hpp"
#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/responses.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/executable_path.hpp"

#ifndef SORVIK_SOURCE_ROOT
#error "SORVIK_SOURCE_ROOT must name the repository root"
#endif

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// The file name comes from this table and never from the request; the page tag merely selects a
// row.
struct PartnerSheet {
  std::uint32_t page_tag;
  std::string_view file_name;
};

constexpr PartnerSheet kPartnerSheets[] = {{44, "a5_sheet_map_pryx_ol010.json"},
                                           {45, "a5_sheet_map_pryx_ol123.json"}};
constexpr std::string_view kPartnerProduct = "pryx-olvenda";
// The development tree's folder of package sources under the engine root.
constexpr std::string_view kPackageSourcesDir = "crates";

// Failures after the tag was recognised share this status and code, so the message alone tells a
// missing file from an unreadable or malformed one.
HttpResponse load_failed(std::string message) {
  return with_no_store(api_error(500, "PARTNER_SHEET_LOAD_FAILED", message));
}

}  // namespace

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const fs::path& compiled_source_root() {
  static const fs::path root(SORVIK_SOURCE_ROOT);
  return root;
}

// The order of the list is the order of preference, since the reply takes the first folder that
// has the file.
std::vector<fs::path> partner_sheet_candidate_dirs(const fs::path& engine_root,
                                                   const std::optional<fs::path>& executable,
                                                   const fs::path& source_root) {
  std::vector<fs::path> dirs = {
      engine_root / kPackageSourcesDir / "sorvik-camera-lab" / "data/partner_sheets",
      engine_root / "data/partner_sheets"};
  // Two levels above the program: the bundle's Contents folder.
  if (executable && executable->parent_path().has_parent_path() &&
      executable->parent_path() != executable->parent_path().parent_path()) {
    // A program at X.app/Contents/MacOS/lab gives X.app/Contents. The test above leaves out a bare
    // relative name and a program directly in the root folder, which have no such level.
    const fs::path contents = executable->parent_path().parent_path();
    dirs.push_back(contents / "Resources/data/partner_sheets");
    dirs.push_back(contents / "Resources/engine/data/partner_sheets");
  }
  dirs.push_back(source_root / "data/partner_sheets");
  return dirs;
}

HttpResponse partner_sheet_reply(std::uint32_t page_tag, std::span<const fs::path> candidate_dirs) {
  const PartnerSheet* sheet = nullptr;
  for (const PartnerSheet& s : kPartnerSheets)
    if (s.page_tag == page_tag) sheet = &s;
  if (sheet == nullptr)
    return with_no_store(api_error(404, "PARTNER_SHEET_NOT_FOUND",
                                   "No partner Leafmark sheet is registered for page_tag_id " +
                                       std::to_string(page_tag) + "."));
  std::optional<fs::path> found;
  for (const fs::path& dir : candidate_dirs) {
    const fs::path path = dir / sheet->file_name;
    std::error_code ec;
    // Using the error code overload means an absent or inaccessible folder moves the search on
    // instead of throwing.
    if (fs::is_regular_file(fs::status(path, ec))) {
      found = path;
      break;
    }
  }
  if (!found)
    return load_failed("partner sheet asset '" + std::string(sheet->file_name) + "' not found");
  // The file found is the one served: a later copy is not tried when it fails.
  auto text = read_file_bounded(*found, kSheetMapMaxBytes);
  // Checked before parsing so that bad encoding gets its own message; the failure is then reported
  // by the branch below.
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text)
    return load_failed("failed reading partner sheet " + found->string() + ": " +
                       text.error().chain());
  auto doc = parse_json_strict(*text);
  if (!doc)
    return load_failed("malformed partner sheet JSON " + found->string() + ": " +
                       doc.error().chain());
  // The parsed document is written out again rather than pasted as raw text. The tag is a number
  // and the product a plain constant, so neither needs escaping.
  return with_no_store(json_text_response(
      200, "{\"ok\":true,\"pageTagId\":" + std::to_string(page_tag) + ",\"product\":\"" +
               std::string(kPartnerProduct) + "\",\"sheet\":" + dump_json(*doc) + "}"));
}

HttpResponse api_partner_sheet_get(AppState& state, const HttpRequest& request) {
  // The router has refused segments that are no 16-bit number before this runs.
  if (auto guard = verify_loopback_request_origin_and_host(
          request.peer, request.headers,
          "Partner Leafmark sheet access is restricted to local loopback.",
          "Partner Leafmark sheet access requires a local loopback Origin.");
      !guard)
    return std::move(guard.error());
  // The router has checked that the segment is an unsigned 32-bit number.
  const auto page_tag = static_cast<std::uint32_t>(request.path_number("page_tag_id").value_or(0));
  // Tag 0, the stand-by when the path has no number, is not registered and ends in the 404 reply.
  const auto dirs = partner_sheet_candidate_dirs(
      state.engine_root, platform::current_executable_path(), compiled_source_root());
  return partner_sheet_reply(page_tag, dirs);
}

}  // namespace sorvik::lab
