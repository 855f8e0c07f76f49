// The platform catalog documents: structure of the release notes, the
// governance rows, the handbook, the report, the live sheet validation over
// fixture sheet files, the answer-by template and the docs listing.
#include "platform_catalog/platform_catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "computer_study/sheet_map_catalog.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab::platform_catalog {
namespace {

using testing::TempDir;
using testing::write_test_file;

// 1.0, 2.0 to 2.29 and 3.0.
std::vector<std::string> release_versions() {
  // Minor numbers are counted as integers, so 2.10 follows 2.9; sorting the strings would put it
  // right after 2.1. The list has 1 + 1 + 29 + 1 = 32 entries, and the tests below use its order
  // as the expected row order.
  std::vector<std::string> out = {"1.0", "2.0"};
  for (int minor = 1; minor <= 29; ++minor) out.push_back("2." + std::to_string(minor));
  out.push_back("3.0");
  return out;
}

// Each expected cell is worked out from the version string: a default is set first and later lines
// override it, so the order of those lines matters. A new release needs its place in these ranges
// as well as in release_versions.
TEST(ProductVersionsCatalog, RowsFollowTheReleaseTable) {
  const Json catalog = OfflineSyncHub::product_versions_catalog();
  EXPECT_EQ(catalog["currentBuild"], "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner");
  EXPECT_EQ(catalog["currentVersion"], "2.29");
  EXPECT_EQ(catalog["currentProductVersion"], "2.29");
  EXPECT_EQ(catalog["productName"], "Kavrano Sorvik Vare");
  EXPECT_EQ(catalog["ok"], true);
  ASSERT_EQ(catalog["desktopVsWebAdvantages"].size(), 7u);
  for (const Json& row : catalog["desktopVsWebAdvantages"]) EXPECT_EQ(row.size(), 5u);

  const Json& rows = catalog["versions"];
  const std::vector<std::string> versions = release_versions();
  // The loop indexes both lists with one counter, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(rows.size(), versions.size());
  ASSERT_EQ(rows.size(), 32u);
  int current = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string& v = versions[i];
    SCOPED_TRACE(v);
    EXPECT_EQ(row.size(), 14u);
    EXPECT_EQ(row["version"], v);
    // "2.17" gives 17 and "2.0" gives 0. Versions 1.0 and 3.0 give -1, which keeps them out of the
    // lower-bounded ranges below but inside the plain "minor < 24" check of the codename.
    const int minor = v.starts_with("2.") ? std::stoi(v.substr(2)) : -1;

    // The English and Vietnamese lists must have the same length, so a highlight added to one
    // needs its counterpart in the other.
    std::size_t highlights = 4;
    if (v == "1.0" || v == "2.1" || v == "2.2") highlights = 5;
    if (v == "2.0") highlights = 3;
    EXPECT_EQ(row["highlights"].size(), highlights);
    EXPECT_EQ(row["highlightsVi"].size(), highlights);
    for (const Json& line : row["highlights"]) EXPECT_FALSE(line.get<std::string>().empty());

    std::string status = "shipped", label = "Shipped v" + v, label_vi = "Đã phát hành v" + v;
    if (v == "1.0")
      status = "released", label = "Released Foundation", label_vi = "Nền tảng đã phát hành";
    if (v == "2.0") status = "released", label = "Released v2.0";
    if (v == "2.1")
      status = "completed", label = "Completed Foundation", label_vi = "Nền tảng đã hoàn thiện";
    // The range comes before the 2.29 line so that the current release can override it. Version
    // 2.24 is "released" but keeps the label "Shipped v2.24"; from 2.25 the Vietnamese label loses
    // its version number; 2.29 then replaces all three values.
    if (minor >= 24) status = "released";
    if (minor >= 25) label_vi = "Đã phát hành";
    if (v == "2.29")
      status = "active", label = "Current Active Release", label_vi = "Phiên bản hiện tại";
    if (v == "3.0") status = "planned", label = "Planned", label_vi = "Dự kiến";
    EXPECT_EQ(row["status"], status);
    EXPECT_EQ(row["statusLabel"], label);
    EXPECT_EQ(row["statusLabelVi"], label_vi);
    EXPECT_EQ(row["isCurrent"], v == "2.29");
    current += row["isCurrent"].get<bool>() ? 1 : 0;

    // The initial value stands for 1.0 only, as the other versions overwrite it. The revision
    // rises by one with each minor release: 2.1 gives 2.1.0-r53 and 2.29 gives 2.29.0-r81, since
    // 52 + 29 = 81.
    std::string build = "2026.12.14-r47..r51";
    if (minor >= 0) build = v + ".0-r" + std::to_string(52 + minor);
    if (v == "2.0") build = "2.0.0-r52";
    if (v == "3.0") build = "Planned";
    EXPECT_EQ(row["buildRange"], build);

    const std::string title = row["title"];
    // Titles of 2.3 to 2.6 use an em dash as separator, the others two hyphens. Comparing with a
    // bool checks both directions, so an em dash in another title fails too.
    const bool em_dash = minor >= 3 && minor <= 6;
    EXPECT_EQ(title.find("\u2014") != std::string::npos, em_dash) << title;
    EXPECT_TRUE(title.starts_with("Version " + v + (em_dash ? " \u2014 " : " -- "))) << title;
    if (minor < 24) {
      EXPECT_EQ(title.substr(title.find(v) + v.size() + (em_dash ? 5 : 4)), row["codename"]);
    }
    EXPECT_TRUE(row["titleVi"].get<std::string>().starts_with("Phiên bản " + v + " -- "));

    // From 2.15 the summaries open with version and build, for example "Version 2.15 (2.15.0-r67):
    // ". Earlier ones, and 1.0 and 3.0 with their -1, must not.
    const bool build_opening = minor >= 15;
    EXPECT_EQ(row["summary"].get<std::string>().starts_with("Version " + v + " (" + build + "): "),
              build_opening);
    EXPECT_EQ(
        row["summaryVi"].get<std::string>().starts_with("Phiên bản " + v + " (" + build + "): "),
        build_opening);
  }
  EXPECT_EQ(current, 1);
}

// A blank or empty tag becomes the default, which has no leading "v". The line break is dropped
// with nothing in its place, joining the words on either side. A tag of 120 characters is cut to
// 96.
TEST(ProductVersionsCatalog, BuildTagIsSanitised) {
  const std::string long_tag(120, 'x');
  const struct {
    std::string tag, expected;
  } cases[] = {
      {" \t\r\n ", "2.29.0-r81"},
      {"", "2.29.0-r81"},
      {"v2.29.0-r81\nnext", "v2.29.0-r81next"},
      {long_tag, std::string(96, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(product_versions_catalog_for_build(c.tag)["currentBuild"], c.expected) << c.tag;
}

TEST(VersionGovernance, RowsNameTheReleaseBefore) {
  const Json governance = build_version_governance(OfflineSyncHub::product_versions_catalog());
  const Json& rows = governance["versions"];
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_TRUE(rows[0]["previousVersion"].is_null());
  const std::vector<std::string> versions = release_versions();
  // The previous version is that of the row before, so the order of the catalogue decides. The
  // first row has none and carries null rather than an empty string.
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_EQ(rows[i]["previousVersion"], versions[i - 1]) << versions[i];
  // Row 0 is 1.0 and row 1 is 2.0, so version 2.n sits at index n + 1. Row 11 is the place where
  // comparing versions as text or as decimals would pick the wrong predecessor.
  EXPECT_EQ(rows[11]["version"], "2.10");
  EXPECT_EQ(rows[11]["previousVersion"], "2.9");
  EXPECT_EQ(rows[31]["previousVersion"], "2.29");
  for (const Json& row : rows) {
    EXPECT_GE(row["domainTags"].size(), 1u);
    EXPECT_LE(row["domainTags"].size(), 4u);
    for (const char* key : {"whereItLives", "capacityMetric", "nextApplication"})
      EXPECT_FALSE(row[key].get<std::string>().empty()) << row["version"] << key;
    // Governance adds five keys to the 14 of a catalogue row: previousVersion, domainTags,
    // whereItLives, capacityMetric and nextApplication.
    EXPECT_EQ(row.size(), 19u);
  }
  EXPECT_EQ(governance["currentBuild"], "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner");
  // Here the predecessor is that of the current release 2.29, not of the last row, whose
  // predecessor is 2.29 itself.
  EXPECT_EQ(governance["previousVersion"], "2.28");
  ASSERT_EQ(governance["fiveFieldMethod"].size(), 5u);
  EXPECT_EQ(governance["fiveFieldMethod"][0]["titleVi"], "1. Moc Truoc Do (Ban Cu Da Co Gi)");
  EXPECT_EQ(governance["fiveFieldMethod"][4]["step"], 5);
}

// A hand-made catalogue covers what the shipped one does not contain: a version missing from the
// governance table, a row without a version, a row that is not an object, and absent top-level
// keys. None of them may throw or drop a row.
TEST(VersionGovernance, UnknownRowsFallBackAndReplaceKeys) {
  // The JSON library turns a braced list of string-and-value pairs into an object and other lists
  // into an array. The rows are therefore objects, and "versions" is an array that can also hold
  // the bare 42.
  const Json catalog = {{"versions",
                         {{{"version", "2.9"}},
                          {{"version", "3.0"}},
                          {{"version", "2.30"}, {"domainTags", "kept?"}, {"extra", 1}},
                          {{"title", "no version"}},
                          42,
                          {{"version", "2.10"}}}}};
  const Json governance = build_version_governance(catalog);
  const Json& rows = governance["versions"];
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1]["previousVersion"], "2.9");
  EXPECT_EQ(rows[2]["previousVersion"], "2.9");  // 3.0 is never a baseline
  // The table's value replaces a key the row already had, even one of another type, while the
  // unrelated "extra" is carried over. Version 2.30 is not in the table, so it gets the fallback
  // tag.
  EXPECT_EQ(rows[2]["domainTags"], Json::array({"Desktop & Security"}));
  EXPECT_EQ(rows[2]["nextApplication"], "Incremental platform improvement");
  EXPECT_EQ(rows[2]["extra"], 1);
  EXPECT_EQ(rows[3]["nextApplication"], "Incremental platform improvement");
  // A row without a version does not leave the earlier one standing: the next row gets an empty
  // string, not 2.30. The same happens after 42, so one bad row costs its successor the baseline.
  EXPECT_EQ(rows[4]["previousVersion"], "");  // after the row without a version
  EXPECT_EQ(rows[4]["nextApplication"], "Incremental platform improvement");
  EXPECT_EQ(rows[5]["previousVersion"], "");  // 42 had no version either
  EXPECT_EQ(rows[5]["domainTags"], Json::array({"UX & Voice"}));
  // The catalogue above has no current version or build, so both come from defaults.
  EXPECT_EQ(governance["currentVersion"], "2.29");
  EXPECT_EQ(governance["currentBuild"], "2.29.0-r81");

  const Json empty = build_version_governance(Json::object());
  EXPECT_EQ(empty["versions"], Json::array());
  EXPECT_EQ(empty["fiveFieldMethod"].size(), 5u);
}

TEST(UnifiedSystemHandbook, CopiesTheArgumentAndKeepsItsConstants) {
  const Json base = build_unified_system_handbook(Json::array());
  std::vector<std::string> keys;
  // The JSON object iterates in key order, so the expected list is alphabetical whatever order the
  // builder fills it in.
  for (const auto& [key, value] : base.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"capacityMatrix", "currentVersion", "desktopVsWebAdvantages",
                                      "kavranoHalvoManager", "pillars", "previousVersion",
                                      "productSuiteName", "visemeClasses"}));
  EXPECT_EQ(base["capacityMatrix"].size(), 13u);
  EXPECT_EQ(base["pillars"].size(), 7u);
  EXPECT_EQ(base["visemeClasses"].size(), 9u);
  EXPECT_EQ(base["kavranoHalvoManager"].size(), 12u);
  EXPECT_EQ(base["pillars"][0]["capabilities"].size(), 5u);
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(base["pillars"][i]["capabilities"].size(), 4u);
  EXPECT_EQ(base["previousVersion"], "2.28.0-r80");
  const Json& manager = base["kavranoHalvoManager"];
  EXPECT_EQ(manager["mcpTools"].size(), 8u);
  EXPECT_EQ(manager["httpEndpoints"].size(), 12u);
  // Counts newlines and adds one, so eight lines mean seven breaks and a trailing newline would
  // raise the count. get_ref throws if the value is not a string.
  auto lines = [&](const char* key) {
    const std::string& text = manager[key].get_ref<const std::string&>();
    return std::count(text.begin(), text.end(), '\n') + 1;
  };
  EXPECT_EQ(lines("mcpConfigJson"), 8);
  EXPECT_EQ(lines("webSdkSnippet"), 7);
  // The handbook's texts are ASCII but for the " · " separator.
  std::string dumped = base.dump();
  // The middle dot is two bytes in UTF-8, hence the erase of two. Once each one is gone, a
  // remaining byte of 0x80 or more means some other character slipped in; the cast below is needed
  // because char may be signed.
  for (std::size_t at; (at = dumped.find("\u00B7")) != std::string::npos;) dumped.erase(at, 2);
  EXPECT_TRUE(std::all_of(dumped.begin(), dumped.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

  // The argument is taken as it is, whatever its JSON type: an object, a string, null and an
  // unsorted array must come back equal.
  for (const Json& argument :
       {Json::object({{"b", 1}, {"a", 2}}), Json("text"), Json(nullptr), Json::array({3, 1, 2})}) {
    Json handbook = build_unified_system_handbook(argument);
    EXPECT_EQ(handbook["desktopVsWebAdvantages"], argument);
    // base was built from an empty array. Putting the same value back makes the two dumps
    // comparable as a whole, which shows that the argument affects no other key.
    handbook["desktopVsWebAdvantages"] = Json::array();
    EXPECT_EQ(handbook.dump(), base.dump());
  }
}

TEST(CatalogueTables, RowCountsAndComputedCells) {
  EXPECT_EQ(activity_family_rows().size(), 9u);
  EXPECT_EQ(bridge_token_rows().size(), 17u);
  EXPECT_EQ(php_touchpoint_rows().size(), 5u);
  EXPECT_EQ(firmware_target_rows().size(), 4u);
  EXPECT_EQ(future_possibility_rows().size(), 8u);
  EXPECT_EQ(known_docs().size(), 9u);
  const Json opcodes = kvfw_opcode_rows();
  ASSERT_EQ(opcodes.size(), 9u);
  // The hex text is padded to two digits. Index 2 holds 0x10, so an opcode cannot be derived from
  // its row number.
  EXPECT_EQ(opcodes[0]["hex"], "0x01");
  EXPECT_EQ(opcodes[2]["hex"], "0x10");
  // Only the totals over the nine families are fixed. Changing a family's figures means updating
  // them here; moving a count from one family to another goes unnoticed.
  std::uint64_t css = 0, activities = 0;
  for (const Json& row : activity_family_rows()) {
    css += row["cssTypes"].get<std::uint64_t>();
    activities += row["productionActivities"].get<std::uint64_t>();
  }
  EXPECT_EQ(css, 122u);
  EXPECT_EQ(activities, 10843u);
  // Known documents store the display path, so each has to begin with the shared prefix.
  for (const KnownDoc& doc : known_docs()) EXPECT_TRUE(doc.path.starts_with(kDocsDisplayPrefix));
}

// ---- sheet validation over fixture files ----

const std::uint16_t kFixtureTags[] = {4,  5,  16, 17, 18, 19, 20, 21, 22, 23, 29,
                                      30, 31, 34, 35, 36, 37, 38, 39, 40, 41, 42};

// The index gives each sheet its own id and page tag, so the plain set has neither duplicates nor
// shared tags. i must stay below the 22 entries of kFixtureTags. The single hotspot spans 10 to 30
// mm both ways, well inside the 148 x 210 mm sheet.
Json fixture_sheet(std::size_t i) {
  return Json{
      {"sheet_id", "sheet-" + std::to_string(i)},
      {"title", "Sheet " + std::to_string(i)},
      {"language", "en-US"},
      {"page_tag_id", kFixtureTags[i]},
      {"spec", {{"width_mm", 148}, {"height_mm", 210}}},
      {"hotspots", {{{"id", "h1"}, {"box_mm", {{"x", 10}, {"y", 10}, {"w", 20}, {"h", 20}}}}}}};
}

// GoogleTest builds a new fixture for each test, so each one starts from its own directory of
// valid sheets. A test then overwrites or removes a few files, and whatever the summary reports
// comes from those changes alone.
class SheetValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical file list sets the number of sheets, and its index also picks the page tag.
    // Adding a canonical file therefore needs another entry in kFixtureTags.
    for (std::size_t i = 0; i < kCanonicalSheetMapFiles.size(); ++i) write(i, fixture_sheet(i));
  }
  std::filesystem::path file(std::size_t i) const {
    return dir_.path() / "data" / std::string(kCanonicalSheetMapFiles[i]);
  }
  void write(std::size_t i, const Json& sheet) const { write_test_file(file(i), sheet.dump()); }
  TempDir dir_;
};

TEST_F(SheetValidation, FixtureCatalogueIsValid) {
  const SheetValidationSummary s = validate_all_sheets(dir_.path());
  EXPECT_EQ(s.total_sheets, 22u);
  EXPECT_EQ(s.valid_sheets, 22u);
  EXPECT_EQ(s.total_zones, 22u);
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  // Hotspots are the only zones in the fixture, so these three families are what hotspots alone
  // bring.
  EXPECT_EQ(s.sheets[0].compatible_families, (std::vector<std::string>{"MEDIA", "CARD", "GAME"}));
  const Json written = sheet_validation_json(s);
  // The fixture writes the integer 148. Comparing the dumped text shows that the width is output
  // as a floating-point number; comparing values would accept 148 as well.
  EXPECT_EQ(written["sheets"][0]["widthMm"].dump(), "148.0");
  EXPECT_EQ(written["sheets"][0]["zones"]["hotspots"], 1);
}

TEST_F(SheetValidation, ProblemsBecomeErrorsOfTheirSheet) {
  auto box = [](double x, double y, double w, double h) {
    return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}};
  };
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::vector<std::string> errors;
    // The default is the tag of fixture sheet 0. An unusable tag is still reported in the entry: 7
    // stays 7, 70000 does not fit 16 bits and becomes 65535 while the message keeps 70000, and a
    // fractional type or a negative number gives 0.
    std::uint16_t page_tag = 4;
  };
  // Boxes may overhang the sheet by 2 mm, so 148 x 210 allows -2 to 150 across and -2 to 212 down.
  // A start at -2 is on the limit and passes, 129 + 20 = 149 passes, and 130.5 + 20 = 150.5 fails.
  // Errors are compared in order, so the order of the checks counts too.
  const std::vector<Case> cases = {
      {"tag 7",
       [](Json& s) { s["page_tag_id"] = 7; },
       {"page_tag_id 7 is not a canonical header page tag (allowed: 4, 5, 16..=23, 29..=31, "
        "34..=45)"},
       7},
      {"tag 70000",
       [](Json& s) { s["page_tag_id"] = 70000; },
       {"page_tag_id 70000 is not a canonical header page tag (allowed: 4, 5, 16..=23, 29..=31, "
        "34..=45)"},
       65535},
      {"tag 16.0", [](Json& s) { s["page_tag_id"] = 16.0; }, {"missing numeric page_tag_id"}, 0},
      {"tag -4", [](Json& s) { s["page_tag_id"] = -4; }, {"missing numeric page_tag_id"}, 0},
      {"no spec",
       [&](Json& s) {
         // The box lies far off any sheet, yet only the dimension error is expected: without valid
         // dimensions there are no bounds to measure against.
         s.erase("spec");
         s["hotspots"][0]["box_mm"] = box(500, 500, 10, 10);
       },
       {"invalid spec dimensions (0 x 0 mm)"}},
      {"id reused",
       [&](Json& s) {
         // Ids are trimmed before they are compared, and hotspots and action pads share one set of
         // ids. The later zone gets the error.
         s["action_pads"] = {{{"id", " h1 "}, {"action", "slow"}, {"box_mm", box(1, 1, 5, 5)}}};
       },
       {"action_pads[0]: duplicate zone id 'h1'"}},
      {"1 mm beyond", [&](Json& s) { s["hotspots"][0]["box_mm"] = box(129, 10, 20, 20); }, {}},
      {"2 mm before", [&](Json& s) { s["hotspots"][0]["box_mm"] = box(-2, -2, 20, 20); }, {}},
      {"2.5 mm beyond",
       [&](Json& s) { s["hotspots"][0]["box_mm"] = box(130.5, 10, 20, 20); },
       {"hotspots[0] (h1): box_mm [130.50..150.50, 10.00..30.00] outside [-2.0..150.0, "
        "-2.0..212.0]"}},
      {"w 0",
       [&](Json& s) { s["hotspots"][0]["box_mm"] = box(10, 10, 0, 20); },
       {"hotspots[0] (h1): non-positive box_mm dimensions (0 x 20)"}},
      {"missing id and box",
       [](Json& s) {
         // An element that is not an object is treated like an empty one. A missing id does not
         // end the checks on a zone, so each element yields two errors, the second with empty
         // parentheses where the id would be.
         s["hotspots"] = Json::array({Json::object(), 5});
       },
       {"hotspots[0]: missing or empty zone id", "hotspots[0] (): missing box_mm",
        "hotspots[1]: missing or empty zone id", "hotspots[1] (): missing box_mm"}},
      {"string coordinate",
       [](Json& s) { s["hotspots"][0]["box_mm"]["x"] = "1"; },
       {"hotspots[0] (h1): non-finite or missing box_mm coordinates"}},
      {"zero zones", [](Json& s) { s.erase("hotspots"); }, {"sheet has zero interactive zones"}},
      {"blank texts",
       [](Json& s) {
         // Blank, of the wrong type and absent are three different faults that share one wording.
         s["sheet_id"] = "  ";
         s["title"] = 3;
         s.erase("language");
       },
       {"missing or empty sheet_id", "missing or empty title", "missing or empty language"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid sheet and overwrites the file of the case before. The other 21
    // files stay valid, which gives the 22 or 21 expected below.
    Json sheet = fixture_sheet(0);
    c.change(sheet);
    write(0, sheet);
    const SheetValidationSummary s = validate_all_sheets(dir_.path());
    const ValidatedSheetEntry& e = s.sheets[0];
    EXPECT_EQ(e.errors, c.errors);
    EXPECT_EQ(e.valid, c.errors.empty());
    EXPECT_EQ(e.page_tag_id, c.page_tag);
    ASSERT_EQ(s.errors.size(), c.errors.size());
    // The entry holds the bare message; the summary puts the file name in front of it.
    for (std::size_t i = 0; i < c.errors.size(); ++i)
      EXPECT_EQ(s.errors[i], "a5_sheet_map.json: " + c.errors[i]);
    EXPECT_EQ(s.valid_sheets, c.errors.empty() ? 22u : 21u);
    EXPECT_TRUE(s.shared_page_tag_ids.empty());
  }
}

TEST_F(SheetValidation, UnreadableFilesAreInvalidEntries) {
  // Four ways to be unreadable: absent, cut-off JSON, one byte over the size limit, and a
  // directory in place of the file. Each still counts towards the total, leaving 22 - 4 = 18
  // valid.
  std::filesystem::remove(file(2));
  write_test_file(file(3), "{\"sheet_id\": ");
  write_test_file(file(4), std::string(kSheetMapMaxBytes + 1, ' '));
  std::filesystem::remove(file(5));
  std::filesystem::create_directory(file(5));
  const SheetValidationSummary s = validate_all_sheets(dir_.path());
  EXPECT_EQ(s.total_sheets, 22u);
  EXPECT_EQ(s.valid_sheets, 18u);
  ASSERT_EQ(s.errors.size(), 4u);
  EXPECT_TRUE(s.errors[0].starts_with("a5_sheet_map_en2.json: failed to read file ("))
      << s.errors[0];
  EXPECT_TRUE(s.errors[1].starts_with("a5_sheet_map_jobs.json: invalid JSON (")) << s.errors[1];
  // The oversized file holds only blanks, which would not parse either. The expected read error
  // shows that the size is checked before parsing.
  EXPECT_TRUE(s.errors[2].starts_with("a5_sheet_map_animals.json: failed to read file ("))
      << s.errors[2];
  EXPECT_TRUE(s.errors[3].starts_with("a5_sheet_map_vi_food.json: failed to read file ("))
      << s.errors[3];
  // Sheets 2 to 5 match errors 0 to 3. Unlike the errors of a parsed sheet, these carry the file
  // name in the entry too, so both texts are equal. The template is an empty object rather than
  // null.
  for (std::size_t i = 2; i <= 5; ++i) {
    const ValidatedSheetEntry& e = s.sheets[i];
    EXPECT_EQ(e.errors.size(), 1u);
    EXPECT_EQ(e.errors[0], s.errors[i - 2]);
    EXPECT_EQ(e.answer_by_template, Json::object());
    EXPECT_TRUE(e.compatible_families.empty());
  }
}

// Ids are compared after trimming but with their case, so " jobs " repeats "jobs" while "Jobs" is
// a separate id.
TEST_F(SheetValidation, SharedTagsWarnAndDuplicateIdsNameThePreviousFile) {
  Json a = fixture_sheet(0), b = fixture_sheet(1), c = fixture_sheet(2);
  a["page_tag_id"] = 16;
  b["page_tag_id"] = 16;
  a["sheet_id"] = "jobs";
  b["sheet_id"] = " jobs ";
  c["sheet_id"] = "jobs";
  Json d = fixture_sheet(3);
  d["sheet_id"] = "Jobs";
  write(0, a);
  write(1, b);
  write(2, c);
  write(3, d);
  const SheetValidationSummary s = validate_all_sheets(dir_.path());
  // The tag is listed once although three sheets carry it.
  EXPECT_EQ(s.shared_page_tag_ids, (std::vector<std::uint16_t>{16}));
  const std::string warning =
      "shared page_tag_id #16 across sheets: a5_sheet_map.json, a5_sheet_map_en.json, "
      "a5_sheet_map_en2.json";
  // The fixture's third sheet already carries tag 16.
  for (std::size_t i : {0, 1, 2})
    EXPECT_EQ(s.sheets[i].warnings, std::vector<std::string>{warning});
  // Sharing a page tag is only a warning, and the first user of an id keeps its validity. Later
  // users become invalid, and the message names the latest earlier file with that id: the third
  // sheet points at the second, not the first.
  EXPECT_TRUE(s.sheets[0].valid);
  EXPECT_EQ(s.sheets[1].errors,
            std::vector<std::string>{
                "duplicate sheet_id 'jobs' (already declared in a5_sheet_map.json)"});
  EXPECT_EQ(s.sheets[2].errors,
            std::vector<std::string>{
                "duplicate sheet_id 'jobs' (already declared in a5_sheet_map_en.json)"});
  EXPECT_TRUE(s.sheets[3].valid);
}

// Hotspots alone gave MEDIA, CARD and GAME. With more zone kinds the new families land before and
// between those three, so the list follows a set order and not the order in which zones are found.
// Code that compares the lists can rely on that.
TEST_F(SheetValidation, FamiliesComeInTheFixedOrder) {
  const Json zone = {{"id", "z"}, {"box_mm", {{"x", 1}, {"y", 1}, {"w", 5}, {"h", 5}}}};
  auto with_id = [&](std::string id) {
    Json z = zone;
    z["id"] = std::move(id);
    return z;
  };
  Json sheet = fixture_sheet(0);
  sheet["sheet_id"] = "travel-01";
  sheet["quiz_choices"] = {with_id("c1")};
  sheet["handwriting_boxes"] = {with_id("w1")};
  sheet["action_pads"] = {with_id("a1")};
  write(0, sheet);
  Json pencil = fixture_sheet(1);
  // Without hotspots the sheet loses MEDIA, CARD and GAME. What remains comes from the single
  // action pad.
  pencil.erase("hotspots");
  pencil["action_pads"] = {with_id("a1")};
  pencil["action_pads"][0]["action"] = "retry_pencil";
  write(1, pencil);
  const SheetValidationSummary s = validate_all_sheets(dir_.path());
  EXPECT_EQ(s.sheets[0].compatible_families,
            (std::vector<std::string>{"QN", "MATCH", "TX", "MEDIA", "CARD", "FLOW", "GAME"}));
  EXPECT_EQ(s.sheets[1].compatible_families, (std::vector<std::string>{"MATCH", "FLOW"}));
}

// ---- answer-by template ----

Json choices(std::initializer_list<std::pair<const char*, int>> groups) {
  // Each choice has the same id, so a token such as paper:choice:5 can only come from its
  // position. A null group leaves quiz_group out: {nullptr, 4} makes four ungrouped choices.
  Json out = Json::array();
  for (const auto& [group, count] : groups)
    for (int i = 0; i < count; ++i)
      out.push_back(group ? Json{{"id", "c"}, {"quiz_group", group}} : Json{{"id", "c"}});
  return out;
}

TEST(AnswerByTemplate, SlotMapsFromChoicesAndHotspots) {
  // A null id makes a hotspot without an id that still takes up a position.
  auto hotspots = [](std::initializer_list<const char*> ids) {
    Json out = Json::array();
    for (const char* id : ids) out.push_back(id ? Json{{"id", id}} : Json{{"x", 1}});
    return out;
  };
  struct Case {
    std::string name;
    Json sheet;
    std::size_t quiz_count;
    Json paper_map;
  };
  // Choices fill numbered slots up to six: groups of 6 and 4 and a single group of 8 both end at
  // slot 6. Without choices, the first four hotspots take slots by position; one without an id
  // leaves a gap, so 1, 3 and 4 are filled and the fifth is dropped. With choices, hotspots are
  // keyed by their id instead, and a hotspot named "2" replaces the choice in slot 2. Of prompts
  // and boxes only the first is mapped.
  const std::vector<Case> cases = {
      {"6 + 4 choices",
       {{"quiz_choices", choices({{"q1", 6}, {"q2", 4}})}},
       10,
       {{"1", "paper:choice:1"},
        {"2", "paper:choice:2"},
        {"3", "paper:choice:3"},
        {"4", "paper:choice:4"},
        {"5", "paper:choice:5"},
        {"6", "paper:choice:6"}}},
      {"8 in one group",
       {{"quiz_choices", choices({{"q1", 8}})}},
       8,
       {{"1", "paper:choice:1"},
        {"2", "paper:choice:2"},
        {"3", "paper:choice:3"},
        {"4", "paper:choice:4"},
        {"5", "paper:choice:5"},
        {"6", "paper:choice:6"}}},
      {"ungrouped choices",
       {{"quiz_choices", choices({{nullptr, 4}})}},
       4,
       {{"1", "paper:choice:1"},
        {"2", "paper:choice:2"},
        {"3", "paper:choice:3"},
        {"4", "paper:choice:4"}}},
      {"hotspots by position",
       {{"hotspots", hotspots({"sun", nullptr, "moon", "star", "fifth"})}},
       0,
       {{"1", "paper:hotspot:sun"}, {"3", "paper:hotspot:moon"}, {"4", "paper:hotspot:star"}}},
      {"hotspots by id",
       {{"quiz_choices", choices({{"q1", 2}})}, {"hotspots", hotspots({"sun", "2"})}},
       2,
       {{"1", "paper:choice:1"}, {"2", "paper:hotspot:2"}, {"sun", "paper:hotspot:sun"}}},
      {"first prompt and box",
       {{"quiz_prompts", {{{"id", "p1"}}, {{"id", "p2"}}}},
        {"handwriting_boxes", {{{"id", "w1"}}}}},
       0,
       {{"prompt_1", "paper:quiz_prompt:p1"}, {"write_1", "paper:handwriting:w1"}}},
      {"no zones", Json::object(), 0, Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json t = build_sheet_answer_by_template(c.sheet, "s", "en", 4, c.quiz_count, 0, {});
    const Json& answer_by = t["content"]["answer_by"];
    EXPECT_EQ(answer_by["paper"]["map"], c.paper_map);
    // The expected pad map is derived from the paper map. The prefixes are 13 and 14 characters
    // long, so "paper:choice:3" becomes "pad:tap:choice_3" and "paper:hotspot:sun" becomes
    // "pad:tap:sun". Prompts and handwriting boxes have no pad entry.
    Json pad_map = Json::object();
    for (const auto& [key, token] : c.paper_map.items()) {
      std::string text = token;
      if (text.starts_with("paper:choice:")) pad_map[key] = "pad:tap:choice_" + text.substr(13);
      if (text.starts_with("paper:hotspot:")) pad_map[key] = "pad:tap:" + text.substr(14);
    }
    EXPECT_EQ(answer_by["pad"]["map"], pad_map);
  }
}

TEST(AnswerByTemplate, SettingsFromIdLanguageAndActions) {
  struct Case {
    std::string sheet_id, language;
    std::vector<std::string> actions;
    std::size_t boxes;
    std::string normalized, screen_language, grading;
    Json actions_map;
  };
  // The sheet id is trimmed and lowercased, but the language is matched by case: "vi-VN" gives vi,
  // while "VI", "v" and an empty string give en. Actions must match exactly, so "Grade" and "hint
  // " are ignored. Grading is local for the pencil sheet id, for the grade_pencil action or for
  // one handwriting box; roleplay and retry alone leave it at none.
  const std::vector<Case> cases = {
      {"  Pencil-Lab-01 ", "vi-VN", {}, 0, "pencil-lab-01", "vi", "local", Json::object()},
      {"JOBS",
       "VI",
       {"grade_pencil", "slow"},
       0,
       "jobs",
       "en",
       "local",
       {{"submit", "paper:action:grade"}, {"replay", "paper:action:slow"}}},
      {"jobs",
       "",
       {"Grade", "hint ", "roleplay", "retry"},
       0,
       "jobs",
       "en",
       "none",
       {{"roleplay", "paper:action:roleplay"}, {"retry", "paper:action:retry"}}},
      {"jobs", "v", {"hint"}, 1, "jobs", "en", "local", {{"hint", "paper:action:hint"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet_id + "/" + c.language);
    // The sheet itself is empty, so whatever differs between the cases comes from the other
    // arguments.
    const Json t = build_sheet_answer_by_template(Json::object(), c.sheet_id, c.language, 18, 0,
                                                  c.boxes, c.actions);
    const Json& a = t["content"]["answer_by"];
    EXPECT_EQ(a["paper"]["sheet_id"], c.normalized);
    EXPECT_EQ(a["pad"]["sheet_id"], c.normalized);
    EXPECT_EQ(a["screen_language"], c.screen_language);
    EXPECT_EQ(a["paper"]["pencil_grading"], c.grading);
    EXPECT_EQ(a["actions"], c.actions_map);
    EXPECT_EQ(a["paper"]["page_tag_id"], 18);
  }
  const Json t = build_sheet_answer_by_template(Json::object(), "x", "en", 4, 0, 0, {});
  // The full text fixes the constants, key order and number formats that the checks above do not
  // look at. A changed default has to be changed here as well.
  EXPECT_EQ(
      t.dump(),
      R"({"content":{"answer_by":{"actions":{},"bridge":"auto","hints":true,"lamp":{"beam_feedback":true,"chess_board":false,"map":{"focus":"lamp:beam_focus"},"pointer_kind":"led_dlp_vector"},"modes":["tap","paper","pad","lamp"],"pad":{"map":{},"press_threshold_mn":350,"release_threshold_mn":180,"sheet_id":"x","tdoa_enabled":true},"paper":{"dwell_ms":540,"map":{},"max_touch_height_mm":6,"page_tag_id":4,"pencil_grading":"none","reading_glide":true,"sheet_id":"x","touch_policy":"strict_touch"},"screen_language":"en"}}})");
}

// ---- docs listing and the report ----

TEST(MarkdownDocListing, KnownDocumentsThenOthersInByteOrder) {
  {
    // Without a docs directory the nine known documents are still listed, in table order and
    // marked as absent.
    TempDir dir;
    const Json docs = markdown_doc_listing(dir.path());
    ASSERT_EQ(docs.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(docs[i]["exists"], false);
      EXPECT_EQ(docs[i]["title"], known_docs()[i].title);
    }
  }
  {
    TempDir dir;
    // A single .md file is enough to drop the absent known documents. The title of an unknown file
    // is its name without the extension, with hyphens turned into spaces.
    write_test_file(dir.path() / "docs" / "notes-on-setup.md", "x");
    EXPECT_EQ(markdown_doc_listing(dir.path()),
              Json::array({{{"exists", true},
                            {"filename", "notes-on-setup.md"},
                            {"path", "sorvik/desk-engine/docs/notes-on-setup.md"},
                            {"title", "notes on setup"}}}));
  }
  {
    TempDir dir;
    // ".md" has no name before the extension and "c.MD" has the wrong case, so both are left out.
    // The known document comes first although "B" sorts before "C"; the others follow in byte
    // order, capitals ahead of small letters. The directory folder.md counts as existing.
    for (const char* name : {"B.md", "a.md", ".md", "c.MD", "x.md.md", "CROSS-TEAM-SYNC-V1.md"})
      write_test_file(dir.path() / "docs" / name, "x");
    std::filesystem::create_directory(dir.path() / "docs" / "folder.md");
    const Json docs = markdown_doc_listing(dir.path());
    std::vector<std::string> names, titles;
    for (const Json& d : docs) {
      names.push_back(d["filename"]);
      titles.push_back(d["title"]);
      EXPECT_EQ(d["exists"], true);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"CROSS-TEAM-SYNC-V1.md", "B.md", "a.md", "folder.md",
                                               "x.md.md"}));
    // A known document takes its title from the table and not from its file name. For "x.md.md"
    // both extensions are removed.
    EXPECT_EQ(titles[0], known_docs()[3].title);
    EXPECT_EQ(titles[4], "x");
  }
}

// Walks the whole document and extends "where" on the way down, as in "report.sheets[]", so a
// failure names the object with the misplaced key.
void expect_sorted_keys(const Json& value, const std::string& where) {
  if (value.is_array())
    for (const Json& item : value) expect_sorted_keys(item, where + "[]");
  if (!value.is_object()) return;
  // Serialised order, not the container's: re-parse the dump in order.
  const auto ordered = nlohmann::ordered_json::parse(value.dump());
  // The comparison is strict and starts from an empty string, so an empty key fails as well as one
  // out of order.
  std::string previous;
  for (const auto& [key, item] : ordered.items()) {
    EXPECT_LT(previous, key) << where;
    previous = key;
  }
  for (const auto& [key, item] : value.items()) expect_sorted_keys(item, where + "." + key);
}

TEST(PlatformSpecReport, FixedPartsAndStableOutput) {
  TempDir dir;
  // The installed sheet maps take the place of the fixture sheets here, so the count of valid
  // sheets below checks those maps against the validation rules.
  testing::install_sheet_maps(dir.path());
  const Json report = build_platform_spec_report(dir.path());
  expect_sorted_keys(report, "report");
  EXPECT_EQ(report.size(), 12u);
  EXPECT_EQ(report["ok"], true);
  const Json& kvfw = report["kvfwProtocol"];
  // The frame begins with the magic 4B56 and ends with the bytes 72 BD. That is the checksum
  // 0xBD72 with its low byte first.
  EXPECT_EQ(kvfw["sampleBeamCircleFrameHex"], "4B560110010006004A006900120072BD");
  EXPECT_EQ(kvfw["sampleBeamCircleCrcHex"], "0xBD72");
  EXPECT_EQ(kvfw["magicHex"], "4B56");
  // Option numbers start at one, so choice 2 goes with the letter B. actionCommand is present as
  // null; leaving the key out would fail the comparison.
  EXPECT_EQ(report["vivozozeCatalogV2"]["sampleEnvelope"],
            Json({{"actionCommand", nullptr},
                  {"channel", "paper"},
                  {"domChoiceIndex", 2},
                  {"metadata",
                   {{"kind", "choice_dwell"},
                    {"optionIndex", 2},
                    {"optionLetter", "B"},
                    {"quizGroup", "q1"},
                    {"sheetId", "kavrano-fulla4-jobs-01"}}},
                  {"schema", "kavrano.sorvik.bridge.v1"},
                  {"token", "paper:choice:2"}}));
  EXPECT_EQ(report["vivozozeCatalogV2"]["crossChannelTokens"], Json::array());
  // These are the known documents, the result for a directory without any .md file.
  EXPECT_EQ(report["markdownDocs"].size(), 9u);
  // The report has to hand the catalogue's own comparison rows to the handbook, which keeps
  // whatever it is given.
  EXPECT_EQ(report["unifiedSystemHandbook"]["desktopVsWebAdvantages"],
            OfflineSyncHub::product_versions_catalog()["desktopVsWebAdvantages"]);
  EXPECT_EQ(report["versionGovernance"]["versions"].size(), 32u);
  const Json& sheets = report["sheetValidation"];
  EXPECT_EQ(sheets["totalSheets"], 22);
  EXPECT_EQ(sheets["validSheets"], 22) << sheets["errors"].dump();
  const std::string dumped = report.dump();
  // Searching the text checks how numbers are written: a width keeps its ".0" and the share has no
  // rounding tail.
  EXPECT_NE(dumped.find(R"("widthMm":148.0)"), std::string::npos);
  EXPECT_NE(dumped.find(R"("sharePct":38.1)"), std::string::npos);
  // A second build from the same directory must match byte for byte, so nothing that changes
  // between calls, such as a time, may enter the report.
  EXPECT_EQ(build_platform_spec_report(dir.path()).dump(), dumped);
}

}  // namespace
}  // namespace sorvik::lab::platform_catalog
