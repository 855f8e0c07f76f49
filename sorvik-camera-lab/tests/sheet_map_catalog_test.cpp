// The canonical sheet-map catalogue, its two routes and its place in start-up.
#include "computer_study/sheet_map_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "computer_study/partner_sheets.hpp"
#include "server/capabilities.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// Paired by index with kCanonicalSheetMapFiles: entry 0 gives the first file tag 4, entry 5 gives
// the sixth file tag 29. The values must stay distinct, because a repeat lowers the loaded count
// below 22 and the load fails. The last four are lower than their neighbours, so file order is not
// tag order.
constexpr std::array<std::uint32_t, 22> kTags = {4,  16, 17, 18, 19, 29, 30, 31, 34, 35, 36,
                                                 37, 38, 39, 40, 41, 42, 43, 20, 21, 22, 23};

// An engine root whose 22 files are minimal documents with distinct tags.
void write_minimal_catalogue(const fs::path& root) {
  // The loop runs to the length of the file list, so kTags needs an entry for each listed file;
  // the two arrays have to grow together.
  for (std::size_t i = 0; i < kCanonicalSheetMapFiles.size(); ++i)
    testing::write_test_file(root / "data" / kCanonicalSheetMapFiles[i],
                             "{\"page_tag_id\":" + std::to_string(kTags[i]) + "}");
}

fs::path repo_root() {
  return compiled_source_root();
}

// Each case starts from a complete catalogue and breaks one file, so the error can only come from
// that change. The repeated tag gives file 1 the tag 4 that file 0 already holds, leaving 21 keys.
// It is the one error that names no file, since no single document is at fault.
TEST(SheetMapCatalog, RefusesEveryBrokenEngineRoot) {
  struct Case {
    const char* name;
    std::size_t file;      // which file is changed
    const char* text;      // its new text; nullptr removes it
    std::string expected;  // the error; {path} stands for the file's path
  };
  const std::vector<Case> cases = {
      {"repeated tag", 1, R"({"page_tag_id":4})",
       "canonical sheet map count mismatch: loaded 21, expected 22"},
      {"fraction", 3, R"({"page_tag_id":4.0})", "missing integer page_tag_id in {path}"},
      {"negative", 3, R"({"page_tag_id":-4})", "missing integer page_tag_id in {path}"},
      {"string", 3, R"({"page_tag_id":"4"})", "missing integer page_tag_id in {path}"},
      {"missing tag", 3, R"({"sheet_id":"x"})", "missing integer page_tag_id in {path}"},
      {"array", 3, R"([{"page_tag_id":4}])", "missing integer page_tag_id in {path}"},
      {"empty file", 5, "", "malformed JSON in canonical sheet map {path}"},
      {"trailing text", 5, R"({"page_tag_id":29} x)",
       "malformed JSON in canonical sheet map {path}"},
      {"leading zero", 5, R"({"page_tag_id":029})", "malformed JSON in canonical sheet map {path}"},
      {"invalid UTF-8", 5, "{\"page_tag_id\":29,\"title\":\"\xff\"}",
       "missing canonical sheet map {path}"},
      {"missing 22nd", 21, nullptr, "missing canonical sheet map {path}"},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps one case's broken file from reaching the next.
    testing::TempDir root;
    write_minimal_catalogue(root.path());
    const fs::path path = root.path() / "data" / kCanonicalSheetMapFiles[c.file];
    // Null and "" are different cases: null deletes the file and expects "missing", while ""
    // leaves a file of zero bytes and expects "malformed JSON".
    if (c.text == nullptr)
      fs::remove(path);
    else
      testing::write_test_file(path, c.text);
    auto table = load_canonical_sheet_maps(root.path());
    ASSERT_FALSE(table) << c.name;
    std::string expected = c.expected;
    // The temporary root is only known at run time, so the path is filled in here; 6 is the length
    // of "{path}". The count mismatch text has no placeholder and is compared as it stands.
    if (auto at = expected.find("{path}"); at != std::string::npos)
      expected.replace(at, 6, path.string());
    EXPECT_EQ(table.error().message(), expected) << c.name;
  }
}

// The table is keyed by the tag written as text, and keys the loader does not know are kept, down
// to nested objects.
TEST(SheetMapCatalog, KeysByTagTextAndKeepsUnknownKeys) {
  testing::TempDir root;
  write_minimal_catalogue(root.path());
  // Replaces the document that held tag 4. The count stays 22 because 0 is not used by another
  // file, and it shows that tag 0 counts as a real tag.
  testing::write_test_file(root.path() / "data" / kCanonicalSheetMapFiles[0],
                           R"({"page_tag_id":0,"z_unknown":{"b":1,"a":2}})");
  auto table = load_canonical_sheet_maps(root.path());
  ASSERT_TRUE(table) << table.error().chain();
  ASSERT_EQ(table->size(), 22u);
  EXPECT_EQ(table->begin()->first, "0");
  EXPECT_EQ(std::next(table->begin())->first, "16");
  EXPECT_EQ(table->at("0")["z_unknown"]["a"], 2);

  auto state = testing::make_test_app_state(root.path());
  // The table is moved from here, so every check on it has to come before this line.
  state->sheet_maps = std::make_shared<const SheetMapTable>(std::move(*table));
  // No document carries the default tag 4 any more.
  HttpResponse one = api_sheet_map(*state, {});
  // An absent default sheet is answered with status 200 and an empty object, not with an error
  // status.
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "{}");
  EXPECT_EQ(one.headers.get("cache-control"), std::nullopt);
  HttpResponse all = api_sheet_maps(*state, {});
  // The file has "b" before "a" and the reply has "a" before "b", so nested objects are sorted
  // too.
  EXPECT_NE(all.body.find(R"("0":{"page_tag_id":0,"z_unknown":{"a":2,"b":1}})"), std::string::npos)
      << all.body;
}

// Loads the real documents from the source tree, while the state itself sits on an empty temporary
// root; the routes answer from state->sheet_maps.
TEST(SheetMapCatalog, RoutesServeTheShippedDocumentsSorted) {
  auto table = load_canonical_sheet_maps(repo_root());
  ASSERT_TRUE(table) << table.error().chain();
  testing::TempDir dir;
  auto state = testing::make_test_app_state(dir.path());
  state->sheet_maps = std::make_shared<const SheetMapTable>(std::move(*table));

  HttpResponse all = api_sheet_maps(*state, {});
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.headers.get("content-type"), "application/json");
  auto doc = parse_json_strict(all.body);
  ASSERT_TRUE(doc) << doc.error().chain();
  // A sorted JSON value written compactly gives the same bytes only when
  // every object in the reply already has its keys in ascending order.
  EXPECT_EQ(dump_json(*doc), all.body);
  EXPECT_TRUE(
      all.body.starts_with(R"({"defaultPageTag":4,"ok":true,"sheetCount":22,"sheets":{"16":)"));
  // Keys sort as text, so "16" comes before "4" because '1' is less than '4'. A numeric sort would
  // turn this round.
  EXPECT_LT(all.body.find("\"16\":{"), all.body.find("\"4\":{"));

  // With no tag in the request the single-sheet route falls back to tag 4 and must give the same
  // bytes as that entry in the full reply.
  HttpResponse one = api_sheet_map(*state, {});
  EXPECT_EQ(one.body, dump_json((*doc)["sheets"]["4"]));
  EXPECT_EQ((*doc)["sheets"]["4"]["sheet_id"], "qb7_saigon_street_food");
}

TEST(SheetMapCatalog, ShippedDocumentsFitThePlatformCatalogsReadCap) {
  // A listed file that is absent also fails here, because this form of file_size throws when it
  // cannot read the size.
  for (std::string_view name : kCanonicalSheetMapFiles)
    EXPECT_LE(fs::file_size(repo_root() / "data" / name), kSheetMapMaxBytes) << name;
}

TEST(SheetMapCatalog, EngineRefusesToStartOnABrokenCatalogue) {
  // The hook changes the root before the engine starts. That root lies one level above the engine
  // root, hence "engine/data" where the tests above use "data".
  auto engine = testing::EngineProcess::start({.prepare = [](const fs::path& root) {
    fs::remove(root / "engine/data" / kCanonicalSheetMapFiles[7]);
  }});
  ASSERT_FALSE(engine);
  const std::string error = engine.error().chain();
  EXPECT_NE(error.find(
                "failed to load canonical 12-sheet Leafmark catalog: missing canonical sheet map "),
            std::string::npos)
      << error;
  // The file name is looked for on its own because the directory in front of it is temporary and
  // differs from run to run.
  EXPECT_NE(error.find(std::string(kCanonicalSheetMapFiles[7])), std::string::npos) << error;
}

// Asks a running engine over HTTP, so the count is checked after the whole start-up path. Both
// routes must report the same 22.
TEST(SheetMapCatalog, RunningEngineReportsTheRealSheetCount) {
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  auto maps = testing::http_get((*engine)->port(), "/api/sorvik/sheet-maps");
  ASSERT_TRUE(maps) << maps.error().chain();
  EXPECT_EQ(maps->status, 200);
  EXPECT_EQ(Json::parse(maps->body)["sheetCount"], 22);
  auto caps = testing::http_get((*engine)->port(), "/api/sorvik/capabilities");
  ASSERT_TRUE(caps) << caps.error().chain();
  EXPECT_EQ(Json::parse(caps->body)["computerStudy"]["sheetCount"], 22);
}

}  // namespace
}  // namespace sorvik::lab
