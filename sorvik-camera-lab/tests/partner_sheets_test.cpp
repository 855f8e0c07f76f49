// The partner sheets route: the candidate folders, its refusals and its guard.
#include "computer_study/partner_sheets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

constexpr const char* kSheet44 = "a5_sheet_map_pryx_ol010.json";

// The order is the priority, since the first copy found is the one served. From
// /App/Contents/MacOS/engine the two bundle folders come out under /App/Contents/Resources. With
// no executable path, or one directly under the root, just the two engine folders and the source
// folder remain, hence 3.
TEST(PartnerSheets, CandidateFolders) {
  const auto with_exe =
      partner_sheet_candidate_dirs("/e", fs::path("/App/Contents/MacOS/engine"), "/src");
  EXPECT_EQ(with_exe,
            (std::vector<fs::path>{
                "/e/crates/sorvik-camera-lab/data/partner_sheets", "/e/data/partner_sheets",
                "/App/Contents/Resources/data/partner_sheets",
                "/App/Contents/Resources/engine/data/partner_sheets", "/src/data/partner_sheets"}));
  EXPECT_EQ(partner_sheet_candidate_dirs("/e", std::nullopt, "/src").size(), 3u);
  EXPECT_EQ(partner_sheet_candidate_dirs("/e", fs::path("/engine"), "/src").size(), 3u);
}

// The steps share one folder tree and build on each other, so their order matters. From the second
// step on dirs[2] holds a loadable sheet, which is what gives the later 500s their meaning.
TEST(PartnerSheets, FirstRegularFileWinsAndItsFailureIsFinal) {
  testing::TempDir root;
  const std::vector<fs::path> dirs = {root.path() / "one", root.path() / "two",
                                      root.path() / "three"};
  auto reply = [&](std::uint32_t tag) { return partner_sheet_reply(tag, dirs); };

  // None of the three folders exists yet. The tag is registered but its file is missing, so the
  // answer is 500 and not 404.
  HttpResponse none = reply(44);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body,
            std::string(R"({"code":"PARTNER_SHEET_LOAD_FAILED","error":"partner sheet asset ')") +
                kSheet44 + R"(' not found","ok":false})");
  EXPECT_EQ(none.headers.get("cache-control"), "no-store");

  testing::write_test_file(dirs[2] / kSheet44, R"({"b":1,"a":[2]})");
  testing::write_test_file(dirs[1] / kSheet44, R"({"from":"two"})");
  fs::create_directories(dirs[0] / kSheet44);  // a folder under the file's name is skipped
  HttpResponse found = reply(44);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body,
            R"({"ok":true,"pageTagId":44,"product":"pryx-olvenda","sheet":{"from":"two"}})");
  EXPECT_EQ(found.headers.get("cache-control"), "no-store");

  // The first copy found decides, even when a later one would load.
  testing::write_test_file(dirs[1] / kSheet44, "{\"title\":\"\xc3\x28\"}");
  // In UTF-8 the byte C3 needs a continuation byte after it and 28 is not one, so this counts as a
  // failed read rather than malformed JSON.
  HttpResponse unreadable = reply(44);
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_NE(unreadable.body.find("\"error\":\"failed reading partner sheet " +
                                 (dirs[1] / kSheet44).string() + ": "),
            std::string::npos)
      << unreadable.body;
  // The object is complete; the text after it is what makes the file malformed.
  testing::write_test_file(dirs[1] / kSheet44, R"({"a":1} trailing)");
  HttpResponse malformed = reply(44);
  EXPECT_EQ(malformed.status, 500);
  EXPECT_NE(malformed.body.find("\"error\":\"malformed partner sheet JSON " +
                                (dirs[1] / kSheet44).string() + ": "),
            std::string::npos)
      << malformed.body;

  // Tag 4 has no registered sheet and gets 404, unlike 44 above, whose missing file gave 500.
  HttpResponse canonical = reply(4);
  EXPECT_EQ(canonical.status, 404);
  EXPECT_EQ(
      canonical.body,
      R"({"code":"PARTNER_SHEET_NOT_FOUND","error":"No partner Leafmark sheet is registered for page_tag_id 4.","ok":false})");
}

TEST(PartnerSheets, RouteOverTheEngine) {
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  // Candidate 1 beats the copy every engine root has in candidate 2.
  testing::write_test_file(
      (*engine)->engine_root() / "crates/sorvik-camera-lab/data/partner_sheets" / kSheet44,
      R"({"page_tag_id":44,"from":"candidate one"})");
  auto ok = testing::http_get(port, "/api/sorvik/partner-sheets/44");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body)["sheet"]["from"], "candidate one");
  EXPECT_EQ(ok->header("cache-control"), "no-store");
  auto other = testing::http_get(port, "/api/sorvik/partner-sheets/45");
  ASSERT_TRUE(other);
  EXPECT_EQ(Json::parse(other->body)["sheet"]["page_tag_id"], 45);

  // Bad segments are refused before the guard looks at the foreign Origin.
  for (const char* bad : {"70000", "abc"}) {
    // 70000 is a plain number yet gets 400, not the 404 of an unregistered tag, so the segment has
    // an upper bound too. With this Origin a valid tag gives 403, which is how a 400 shows the
    // order of the checks.
    auto reply = testing::http_get(port, std::string("/api/sorvik/partner-sheets/") + bad,
                                   {{"Origin", "https://example.com"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << bad;
  }
  auto foreign =
      testing::http_get(port, "/api/sorvik/partner-sheets/44", {{"Origin", "https://example.com"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(
      foreign->body,
      R"({"code":"csrf_origin_blocked","error":"Partner Leafmark sheet access requires a local loopback Origin.","ok":false})");
}

// Calls the handler directly, because a request sent to the engine over loopback could not carry a
// foreign peer address. A loopback Host header does not make up for the peer.
TEST(PartnerSheets, ForeignPeerIsRefused) {
  testing::TempDir dir;
  auto state = testing::make_test_app_state(dir.path());
  HttpRequest request;
  request.peer = PeerAddress{"192.168.1.20", 5000};
  request.headers.set("host", "127.0.0.1:8788");
  // No router runs here, so the path parameter is filled in by hand.
  request.path_params["page_tag_id"] = "44";
  HttpResponse refused = api_partner_sheet_get(*state, request);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["code"], "loopback_admin_only");
  EXPECT_EQ(refused.headers.get("cache-control"), "no-store");
}

}  // namespace
}  // namespace sorvik::lab
