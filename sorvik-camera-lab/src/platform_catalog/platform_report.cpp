// The platform specification report and its listing of the docs folder.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "offline_sync/offline_sync_hub.hpp"
#include "platform_catalog/platform_catalog.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/firmware_protocol.hpp"

namespace sorvik::lab::platform_catalog {
namespace fs = std::filesystem;
namespace {

// Two digits per byte, with the leading zero kept: 0x0A gives "0A", so the text is exactly twice
// as long as the input.
std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// The beam circle at (74, 105) mm with an 18 mm radius, as the lamp gets it.
Json kvfw_protocol() {
  // Each value of the payload takes two bytes, low byte first: 4A 00 is 74, 69 00 is 105 and 12 00
  // is 18.
  sorvik_cv::KvfwFrame frame;
  frame.version = 1;
  frame.frame_type = 0x10;
  frame.sequence = 1;
  frame.payload = {0x4A, 0x00, 0x69, 0x00, 0x12, 0x00};
  // Fixed inputs within every limit: the encoder cannot refuse them.
  const std::vector<std::uint8_t> encoded = frame.encode().value();
  // Runs over everything but the last two bytes, which are the frame's CRC field. The sample CRC
  // and the sample frame in the report come from the same encoded bytes, so a change to the frame
  // above updates both.
  const std::uint16_t crc = sorvik_cv::crc16_ccitt_false(
      std::span<const std::uint8_t>(encoded).first(encoded.size() - 2));
  const std::uint8_t magic[] = {'K', 'V'};
  return Json{{"crcAlgorithm", "CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF)"},
              {"crcBytes", 2u},
              {"headerBytes", 8u},
              {"magicHex", hex_upper(magic)},
              {"maxPayloadBytes", sorvik_cv::kKvfwMaxPayload},
              {"opcodes", kvfw_opcode_rows()},
              {"sampleBeamCircleCrcHex", fmt::format("0x{:04X}", crc)},
              {"sampleBeamCircleFrameHex", hex_upper(encoded)},
              {"version", 1u}};
}

// The sample envelope is produced by the mapping function from a typed interaction, not written
// out as JSON, so it follows changes to that mapping.
Json vivozoze_catalog() {
  sorvik_cv::VivozozeInteraction choice{
      sorvik_cv::VivozozeInteraction::ChoiceDwell{.sheet_id = "kavrano-fulla4-jobs-01",
                                                  .quiz_group = "q1",
                                                  .option_letter = "B",
                                                  .option_index = 2}};
  return Json{{"bridgeSchema", sorvik_cv::kBridgeSchema},
              {"bridgeVersion", "1.2"},
              {"channels", Json::array({"paper", "pad", "lamp"})},
              {"crossChannelTokens", Json::array()},
              {"phpTouchpoints", php_touchpoint_rows()},
              {"sampleEnvelope", Json(sorvik_cv::map_to_kavrano_sorvik(choice))},
              {"tokens", bridge_token_rows()}};
}

// The numbers are literals; nothing found on disk changes them, unlike the sheet and document
// parts of the report.
Json platform_baseline() {
  return Json{
      {"activeProductionRenderers", 122u},
      {"families", activity_family_rows()},
      {"publishedActivities", 10787u},
      {"sorvikV1Categories", Json::array({"sound", "gesture", "voice", "phone", "air", "class"})},
      {"sorvikV1Events", 44u},
      {"totalActivities", 10843u},
      {"totalActivityCssTypes", 168u}};
}

// "x.md" and "x.tar.md" count; ".md" (no extension) and "c.MD" do not.
bool has_md_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

// The file name is what follows the last slash. Without a slash, rfind gives npos, adding one
// wraps to 0, and the whole path is used.
Json doc_entry(std::string_view path, std::string title, bool exists) {
  return Json{{"exists", exists},
              {"filename", std::string(path.substr(path.rfind('/') + 1))},
              {"path", path},
              {"title", std::move(title)}};
}

}  // namespace

// Turns "lamp-setup.md.md" into "lamp setup", and ".md" into an empty title. The document route
// uses it too when a text has no heading, so a change here shows in both places.
std::string title_from_doc_name(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

// Merges the known documents with what the folder holds. Known ones come first in table order with
// their set titles, then the remaining files sorted by path with titles made from their names.
Json markdown_doc_listing(const fs::path& engine_root) {
  std::set<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(engine_root / "docs", ec);
  // The error_code forms do not throw on a filesystem error: a missing folder skips the loop, and
  // an error midway ends it with the names gathered so far.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 are skipped, since they are to become JSON strings.
    if (!is_valid_utf8(name) || !has_md_extension(name)) continue;
    found.insert(std::string(kDocsDisplayPrefix) + name);
  }
  Json out = Json::array();
  std::set<std::string_view> emitted;
  for (const KnownDoc& doc : known_docs()) {
    const bool exists = found.contains(std::string(doc.path));
    // A known document that is absent is left out as soon as the folder yields at least one
    // Markdown file. If it yields none, all known documents are listed with exists set to false,
    // so the list does not come out empty just because the folder is missing.
    if (!exists && !found.empty()) continue;
    out.push_back(doc_entry(doc.path, std::string(doc.title), exists));
    // The set holds views into the known documents' paths, so that table must outlive this
    // function's use of it.
    emitted.insert(doc.path);
  }
  // Found paths carry the display prefix so that they compare equal to the known paths; it is cut
  // off again before the title is made.
  for (const std::string& path : found)
    if (!emitted.contains(path))
      out.push_back(
          doc_entry(path, title_from_doc_name(path.substr(kDocsDisplayPrefix.size())), true));
  return out;
}

Json build_platform_spec_report(const fs::path& engine_root) {
  Json sheet_validation = sheet_validation_json(validate_all_sheets(engine_root));
  Json kvfw = kvfw_protocol();
  Json vivozoze = vivozoze_catalog();
  Json baseline = platform_baseline();
  Json catalog = OfflineSyncHub::product_versions_catalog();
  // Stays an empty array when the catalog is not an object or lacks the key, so the handbook
  // builder still gets a value. The entry is copied, not moved, because the governance step below
  // reads the whole catalog.
  Json advantages = Json::array();
  if (catalog.is_object())
    if (auto it = catalog.find("desktopVsWebAdvantages"); it != catalog.end()) advantages = *it;
  Json handbook = build_unified_system_handbook(std::move(advantages));
  Json governance = build_version_governance(catalog);
  return Json{{"buildVersion", release::kBuildTag},
              {"firmwareTargets", firmware_target_rows()},
              {"futurePossibilities", future_possibility_rows()},
              {"generatedBy", "sorvik-camera-lab platform_catalog"},
              {"kavranoPlatformBaseline", std::move(baseline)},
              {"kvfwProtocol", std::move(kvfw)},
              {"markdownDocs", markdown_doc_listing(engine_root)},
              {"ok", true},
              {"sheetValidation", std::move(sheet_validation)},
              {"unifiedSystemHandbook", std::move(handbook)},
              {"versionGovernance", std::move(governance)},
              {"vivozozeCatalogV2", std::move(vivozoze)}};
}

}  // namespace sorvik::lab::platform_catalog
