#pragma once
// The platform documents that the engine builds from constants of the build
// and from the sheet-map and document files under the engine root.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik::lab::platform_catalog {

// The catalog's texts, cut like every outbound one-line text.
inline constexpr std::size_t kBuildTagMaxChars = 96;
inline constexpr std::size_t kMaxMarkdownDocBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kDocsDisplayPrefix = "sorvik/desk-engine/docs/";

// The product versions catalog for a given build tag; the release's own tag
// is what OfflineSyncHub::product_versions_catalog passes.
Json product_versions_catalog_for_build(std::string_view build_tag);

Json build_version_governance(const Json& catalog);

Json build_unified_system_handbook(Json desktop_vs_web);

// The fixed catalogue tables.
Json activity_family_rows();
Json bridge_token_rows();
Json php_touchpoint_rows();
Json kvfw_opcode_rows();
Json firmware_target_rows();
Json future_possibility_rows();
struct KnownDoc {
  std::string_view path;
  std::string_view title;
};
const std::vector<KnownDoc>& known_docs();

Json build_sheet_answer_by_template(const Json& sheet, std::string_view sheet_id,
                                    std::string_view language, std::uint16_t page_tag,
                                    std::size_t quiz_choice_count,
                                    std::size_t handwriting_box_count,
                                    const std::vector<std::string>& actions);

struct ValidatedSheetEntry {
  std::string filename, sheet_id, title, language;
  std::uint16_t page_tag_id = 0;
  bool is_full_a4 = false;
  double width_mm = 0, height_mm = 0;
  std::size_t hotspots = 0, quiz_choices = 0, quiz_prompts = 0, handwriting_boxes = 0,
              action_pads = 0, total_zones = 0;
  std::vector<std::string> compatible_families;
  Json answer_by_template;
  std::vector<std::string> warnings, errors;
  bool valid = false;
};

struct SheetValidationSummary {
  std::vector<std::uint16_t> shared_page_tag_ids;
  std::vector<std::string> errors;
  std::vector<ValidatedSheetEntry> sheets;
  std::size_t total_sheets = 0, valid_sheets = 0, total_zones = 0;
};

SheetValidationSummary validate_all_sheets(const std::filesystem::path& engine_root);

std::size_t validate_zone_array(const Json& sheet, std::string_view key,
                                std::set<std::string>& seen_ids, std::vector<std::string>& errors,
                                double width_mm, double height_mm);

Json sheet_validation_json(const SheetValidationSummary& summary);

// A document's name without every trailing ".md", with "-" read as a space.
std::string title_from_doc_name(std::string_view name);

// The docs folder listing of the report.
Json markdown_doc_listing(const std::filesystem::path& engine_root);

Json build_platform_spec_report(const std::filesystem::path& engine_root);

}  // namespace sorvik::lab::platform_catalog
