// The live validation of the canonical sheet catalogue as it lies on disk.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "computer_study/sheet_map_catalog.hpp"
#include "platform_catalog/platform_catalog.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::platform_catalog {
namespace {

// The order must match the counts array in check_sheet, which pairs the two by index; swapping
// names in one of them only would file the counts under the wrong zone kind.
constexpr const char* kZoneArrays[] = {"hotspots", "quiz_choices", "quiz_prompts",
                                       "handwriting_boxes", "action_pads"};
// Slack in millimetres on every side: on a sheet 210 mm wide, a box may run from -2 to 212.
constexpr double kBoxTolerance = 2.0;

// Takes the full 64-bit value so that a tag can be tested before it is narrowed. Zero is not in
// the set, so an entry whose tag was never filled in does not count as canonical. The ranges are
// also spelled out in the error text of check_sheet and must change together with it.
bool is_canonical_page_tag(std::uint64_t tag) {
  return tag == 4 || tag == 5 || (tag >= 16 && tag <= 23) || (tag >= 29 && tag <= 31) ||
         (tag >= 34 && tag <= 45);
}

// Gives null for a missing key or a parent that is not an object, which lets callers probe
// malformed sheets without checking each level. The pointer refers into the parent and is valid
// only while that stays alive and unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of the wrong type reads as empty, just like a missing one, so both lead to the same
// "missing or empty" error.
std::string trimmed_text(const Json& sheet, const char* key) {
  const Json* value = member(sheet, key);
  if (!value || !value->is_string()) return {};
  return std::string(trim_unicode(value->get_ref<const std::string&>()));
}

// Zero stands for missing or not a number; the size check in check_sheet then reports it as an
// invalid dimension.
double number_or_zero(const Json* value) {
  return value && value->is_number() ? value->get<double>() : 0.0;
}

// The whole file, capped, as UTF-8 text; the error is the system's reason.
std::expected<std::string, std::string> read_sheet_text(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  UniqueFd fd(open_regular_file_for_read(path, &size));
  if (fd.get() < 0) {
    // Saved at once, because later library calls may overwrite errno.
    const int err = errno;
    return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) +
                           ")");
  }
  // A file of exactly the limit is still accepted.
  if (size > kSheetMapMaxBytes)
    return std::unexpected("file is " + std::to_string(size) + " bytes, over the limit of " +
                           std::to_string(kSheetMapMaxBytes));
  auto text = read_open_file_bounded(fd.get(), size, path, kSheetMapMaxBytes);
  if (!text) return std::unexpected(text.error().message());
  if (!is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// Either sign is enough: a pad with one of the two pencil actions, or a sheet id containing one of
// the words. The id search is case-sensitive and matches anywhere in the id.
bool is_match_sheet(const std::string& sheet_id, const std::vector<std::string>& actions) {
  for (const std::string& action : actions)
    if (action == "grade_pencil" || action == "retry_pencil") return true;
  return sheet_id.find("pencil") != std::string::npos ||
         sheet_id.find("travel") != std::string::npos;
}

// Reads the zone counts, so it must run after they are filled. A sheet with quiz choices only
// gives QN and GAME, or QN, MATCH and GAME if its id contains "travel".
std::vector<std::string> compatible_families(const ValidatedSheetEntry& e,
                                             const std::vector<std::string>& actions) {
  std::vector<std::string> out;
  if (e.quiz_choices > 0) out.emplace_back("QN");
  if (is_match_sheet(e.sheet_id, actions)) out.emplace_back("MATCH");
  if (e.handwriting_boxes > 0) out.emplace_back("TX");
  if (e.hotspots > 0) {
    out.emplace_back("MEDIA");
    out.emplace_back("CARD");
  }
  if (e.action_pads > 0) out.emplace_back("FLOW");
  if (e.quiz_choices > 0 || e.hotspots > 0) out.emplace_back("GAME");
  return out;
}

// Fills the entry from a parsed sheet; `declared_by` maps sheet ids to the
// file that last declared them.
void check_sheet(const Json& sheet, ValidatedSheetEntry& e,
                 std::map<std::string, std::string>& declared_by) {
  // Problems are collected, not returned at the first one, so a single run lists everything wrong
  // with a sheet.
  e.sheet_id = trimmed_text(sheet, "sheet_id");
  e.title = trimmed_text(sheet, "title");
  e.language = trimmed_text(sheet, "language");
  if (const Json* full = member(sheet, "is_full_a4"); full && full->is_boolean())
    e.is_full_a4 = full->get<bool>();
  const Json* sheet_size = member(sheet, "spec");
  e.width_mm = number_or_zero(sheet_size ? member(*sheet_size, "width_mm") : nullptr);
  e.height_mm = number_or_zero(sheet_size ? member(*sheet_size, "height_mm") : nullptr);

  if (e.sheet_id.empty()) {
    e.errors.emplace_back("missing or empty sheet_id");
  } else {
    // An empty id is never registered, so two sheets without one are not also reported as
    // duplicates of each other.
    auto [it, inserted] = declared_by.try_emplace(e.sheet_id, e.filename);
    if (!inserted) {
      e.errors.push_back(
          fmt::format("duplicate sheet_id '{}' (already declared in {})", e.sheet_id, it->second));
      // Moves the record on to the latest file: if A, B and C share an id, B's error names A and
      // C's error names B. The first file gets no error.
      it->second = e.filename;
    }
  }
  if (e.title.empty()) e.errors.emplace_back("missing or empty title");
  if (e.language.empty()) e.errors.emplace_back("missing or empty language");

  const Json* tag = member(sheet, "page_tag_id");
  std::optional<std::uint64_t> tag_value;
  // A negative, fractional or quoted tag is not an unsigned number and is reported as missing.
  if (tag && tag->is_number_unsigned()) tag_value = tag->get<std::uint64_t>();
  if (!tag_value) {
    e.errors.emplace_back("missing numeric page_tag_id");
  } else {
    // Clamped before the cast, since a plain cast would wrap: 65540 would become 4, a canonical
    // tag, and the sheet would be grouped with the real owners of tag 4. Clamped, it becomes
    // 65535, which is not canonical.
    e.page_tag_id = static_cast<std::uint16_t>(
        std::min<std::uint64_t>(*tag_value, std::numeric_limits<std::uint16_t>::max()));
    // Tests and prints the value as written in the file, not the clamped one.
    if (!is_canonical_page_tag(*tag_value))
      e.errors.push_back(fmt::format(
          "page_tag_id {} is not a canonical header page tag (allowed: 4, 5, 16..=23, 29..=31, "
          "34..=45)",
          *tag_value));
  }

  auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  if (!positive(e.width_mm) || !positive(e.height_mm))
    e.errors.push_back(fmt::format("invalid spec dimensions ({} x {} mm)",
                                   format_shortest(e.width_mm), format_shortest(e.height_mm)));

  // One set for all five arrays, so a zone id must be unique within the whole sheet: a hotspot and
  // an action pad both called "a1" give an error on the pad.
  std::set<std::string> seen;
  std::size_t* counts[] = {&e.hotspots, &e.quiz_choices, &e.quiz_prompts, &e.handwriting_boxes,
                           &e.action_pads};
  // Needs the width and height read above, as each box is checked against them.
  for (std::size_t i = 0; i < std::size(kZoneArrays); ++i)
    *counts[i] =
        validate_zone_array(sheet, kZoneArrays[i], seen, e.errors, e.width_mm, e.height_mm);
  e.total_zones =
      e.hotspots + e.quiz_choices + e.quiz_prompts + e.handwriting_boxes + e.action_pads;
  if (e.total_zones == 0) e.errors.emplace_back("sheet has zero interactive zones");

  // Actions are kept as written, in pad order and with repeats; pads without a text action add
  // nothing.
  std::vector<std::string> actions;
  if (const Json* pads = member(sheet, "action_pads"); pads && pads->is_array())
    for (const Json& pad : *pads)
      if (const Json* action = member(pad, "action"); action && action->is_string())
        actions.push_back(action->get<std::string>());

  // Families and answers are worked out even when errors were found, so an invalid sheet still
  // shows them in the report.
  e.compatible_families = compatible_families(e, actions);
  e.answer_by_template = build_sheet_answer_by_template(
      sheet, e.sheet_id, e.language, e.page_tag_id, e.quiz_choices, e.handwriting_boxes, actions);
}

// Copies the entry as it stands, so valid and the shared-tag warnings must have been set before;
// validate_all_sheets does both.
Json entry_json(const ValidatedSheetEntry& e) {
  return Json{{"answerByTemplate", e.answer_by_template},
              {"compatibleFamilies", e.compatible_families},
              {"errors", e.errors},
              {"filename", e.filename},
              {"heightMm", e.height_mm},
              {"isFullA4", e.is_full_a4},
              {"language", e.language},
              {"pageTagId", e.page_tag_id},
              {"sheetId", e.sheet_id},
              {"title", e.title},
              {"valid", e.valid},
              {"warnings", e.warnings},
              {"widthMm", e.width_mm},
              {"zones",
               {{"actionPads", e.action_pads},
                {"handwritingBoxes", e.handwriting_boxes},
                {"hotspots", e.hotspots},
                {"quizChoices", e.quiz_choices},
                {"quizPrompts", e.quiz_prompts},
                {"totalZones", e.total_zones}}}};
}

}  // namespace

// Appends one message per problem and returns the array's length, so broken zones count too. A
// missing key or a value that is not an array gives 0 without an error; check_sheet complains only
// if all five arrays come out empty.
std::size_t validate_zone_array(const Json& sheet, std::string_view key,
                                std::set<std::string>& seen_ids, std::vector<std::string>& errors,
                                double width_mm, double height_mm) {
  if (!sheet.is_object()) return 0;
  auto found = sheet.find(key);
  if (found == sheet.end() || !found->is_array()) return 0;
  const Json& zones = *found;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const Json& zone = zones[i];
    std::string id;
    if (const Json* raw = member(zone, "id"); raw && raw->is_string())
      id = std::string(trim_unicode(raw->get_ref<const std::string&>()));
    // A bad id does not end the work on this zone; its box is still checked. Blank ids stay out of
    // the set, so they are reported as missing and not as duplicates as well.
    if (id.empty())
      errors.push_back(fmt::format("{}[{}]: missing or empty zone id", key, i));
    else if (!seen_ids.insert(id).second)
      errors.push_back(fmt::format("{}[{}]: duplicate zone id '{}'", key, i, id));

    const Json* box = member(zone, "box_mm");
    if (!box || !box->is_object()) {
      errors.push_back(fmt::format("{}[{}] ({}): missing box_mm", key, i, id));
      continue;
    }
    double v[4];
    bool finite = true;
    const char* names[] = {"x", "y", "w", "h"};
    for (int k = 0; k < 4; ++k) {
      const Json* n = member(*box, names[k]);
      // Once one coordinate fails, finite stays false for the rest and the line below stores 0
      // without touching n, which may be null.
      finite = finite && n && n->is_number() && std::isfinite(n->get<double>());
      v[k] = finite ? n->get<double>() : 0;
    }
    if (!finite) {
      errors.push_back(
          fmt::format("{}[{}] ({}): non-finite or missing box_mm coordinates", key, i, id));
      continue;
    }
    const auto [x, y, w, h] = v;
    // Does not skip the bounds check, so one zone can be reported for both its size and its
    // position.
    if (w <= 0 || h <= 0)
      errors.push_back(fmt::format("{}[{}] ({}): non-positive box_mm dimensions ({} x {})", key, i,
                                   id, format_shortest(w), format_shortest(h)));
    // Without a usable sheet size there is nothing to compare with. The bad size has its own error
    // already, and checking against zero would add one for nearly every zone.
    if (width_mm > 0 && height_mm > 0) {
      const double lo = -kBoxTolerance, max_x = width_mm + kBoxTolerance,
                   max_y = height_mm + kBoxTolerance;
      // With a width of 210, x = 200 and w = 12 end at 212 and pass; w = 12.5 ends at 212.5 and is
      // reported.
      if (!(x >= lo && y >= lo && x + w <= max_x && y + h <= max_y))
        errors.push_back(fmt::format(
            "{}[{}] ({}): box_mm [{:.2f}..{:.2f}, {:.2f}..{:.2f}] outside [{:.1f}..{:.1f}, "
            "{:.1f}..{:.1f}]",
            key, i, id, x, x + w, y, y + h, lo, max_x, lo, max_y));
    }
  }
  return zones.size();
}

// Works in two passes: the first reads and checks each file of the fixed list, the second compares
// page tags across sheets. Each listed file yields one entry in list order, even if it cannot be
// read or parsed, so totalSheets is the length of that list.
SheetValidationSummary validate_all_sheets(const std::filesystem::path& engine_root) {
  SheetValidationSummary summary;
  std::map<std::string, std::string> declared_by;
  std::map<std::uint16_t, std::vector<std::size_t>> by_tag;
  for (std::string_view name : kCanonicalSheetMapFiles) {
    ValidatedSheetEntry e;
    e.filename = std::string(name);
    e.answer_by_template = Json::object();
    auto text = read_sheet_text(engine_root / "data" / name);
    std::optional<Json> sheet;
    if (!text) {
      e.errors.push_back(fmt::format("{}: failed to read file ({})", name, text.error()));
    } else if (auto parsed = parse_json_strict(*text); !parsed) {
      e.errors.push_back(fmt::format("{}: invalid JSON ({})", name, parsed.error().message()));
    } else {
      sheet = std::move(*parsed);
    }
    // Without parsed JSON the entry keeps its zero counts and empty texts, and its answers stay
    // the empty object set above.
    if (!sheet) {
      // The file-level error already names the file.
      summary.errors.push_back(e.errors.front());
    } else {
      check_sheet(*sheet, e, declared_by);
      for (const std::string& error : e.errors)
        summary.errors.push_back(fmt::format("{}: {}", name, error));
      // The current size is the index this entry gets when it is pushed below; recording it after
      // the push would be off by one.
      if (is_canonical_page_tag(e.page_tag_id))
        by_tag[e.page_tag_id].push_back(summary.sheets.size());
    }
    // Settled before the tag comparison, which adds only warnings: sheets that share a page tag
    // can still be valid.
    e.valid = e.errors.empty();
    summary.sheets.push_back(std::move(e));
  }
  // The map is ordered, so shared tags are reported in ascending order.
  for (const auto& [tag, positions] : by_tag) {
    if (positions.size() < 2) continue;
    summary.shared_page_tag_ids.push_back(tag);
    // All names are joined first, so every sheet of the group gets the same full list, itself
    // included: files a and b with tag 17 both read "shared page_tag_id #17 across sheets: a, b".
    std::string names;
    for (std::size_t p : positions)
      names += (names.empty() ? "" : ", ") + summary.sheets[p].filename;
    for (std::size_t p : positions)
      summary.sheets[p].warnings.push_back(
          fmt::format("shared page_tag_id #{} across sheets: {}", tag, names));
  }
  summary.total_sheets = summary.sheets.size();
  // Zones of invalid sheets are part of the total; only valid_sheets looks at the verdict.
  for (const ValidatedSheetEntry& e : summary.sheets) {
    summary.valid_sheets += e.valid ? 1 : 0;
    summary.total_zones += e.total_zones;
  }
  return summary;
}

Json sheet_validation_json(const SheetValidationSummary& summary) {
  Json sheets = Json::array();
  for (const ValidatedSheetEntry& e : summary.sheets) sheets.push_back(entry_json(e));
  return Json{
      {"errors", summary.errors},          {"sharedPageTagIds", summary.shared_page_tag_ids},
      {"sheets", std::move(sheets)},       {"totalSheets", summary.total_sheets},
      {"totalZones", summary.total_zones}, {"validSheets", summary.valid_sheets}};
}

}  // namespace sorvik::lab::platform_catalog
