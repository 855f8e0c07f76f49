// The platform catalog routes over HTTP on a real engine, and the document
// route's directory faults called directly.
#include "platform_catalog/platform_catalog_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab::testing {
namespace {
namespace fs = std::filesystem;

// The path climbs out of the fixture directory into the source tree, so the engine serves the HTML
// file kept in the crate. If either directory moves, copy_file below throws.
const fs::path kShippedPage =
    fs::path(SORVIK_FIXTURE_DIR) / "../../crates/sorvik-camera-lab/web/platform-docs.html";

// One engine serves the whole suite. The tests only send GET requests, so they can share it in any
// order. The listing test names each .md file written here, so a new one must be added there too.
class PlatformCatalogRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EngineOptions options;
    options.prepare = [](const fs::path& root) {
      const fs::path docs = root / "engine/docs";
      // The title comes from a heading that is neither on the first line nor flush left, and the
      // blanks around it are trimmed.
      write_test_file(docs / "x.md", "\n  # Getting started  \nbody\n");
      write_test_file(docs / "intro.md", "# Intro\n");
      // "#Main" lacks the space after the hash and is no heading, so the title falls back to the
      // file name with its hyphen turned into a space.
      write_test_file(docs / "setup-guide.md", "no title here\n#Main\n");
      // The level-two heading and "#Main" are passed over. "# Main" matches, and its carriage
      // return must not end up in the title.
      write_test_file(docs / "crlf.md", "## Part one\r\n#Main\r\n# Main\r\n");
      write_test_file(docs / "notes.md.md", "");
      // A lone 0xE9 byte followed by a newline is not valid UTF-8, so the content cannot go into a
      // JSON reply.
      write_test_file(docs / "latin1.md", "caf\xe9\n");
      // One byte more than 4 MiB, that is 4194305 bytes.
      write_test_file(docs / "big.md", std::string((4u << 20) + 1, 'a'));
      write_test_file(root / "engine/outside.md", "# Outside\n");
      // The link points at a readable file inside docs, so its 403 comes from being a link and not
      // from where it leads.
      fs::create_symlink(docs / "intro.md", docs / "link.md");
      fs::create_directory(docs / "folder.md");
      const fs::path web = root / "engine/crates/sorvik-camera-lab/web";
      fs::create_directories(web);
      fs::copy_file(kShippedPage, web / "platform-docs.html");
    };
    auto started = EngineProcess::start(options);
    // ASSERT_TRUE returns from this function on failure, so the move below only sees a started
    // engine.
    ASSERT_TRUE(started) << started.error().chain();
    engine_ = std::move(*started);
  }
  static void TearDownTestSuite() { engine_.reset(); }

  // A transport failure is recorded and yields an empty reply, so the caller's own checks still
  // run. HTTP error statuses are ordinary replies here.
  static HttpReply get(const std::string& target) {
    auto reply = http_get(engine_->port(), target);
    EXPECT_TRUE(reply) << reply.error().chain();
    return reply ? *reply : HttpReply{};
  }

  static inline std::unique_ptr<EngineProcess> engine_;
};

TEST_F(PlatformCatalogRoutes, DocumentRouteAppliesEveryRuleAndNeverCaches) {
  // 93 letters plus ".md" make 96 characters, the longest name accepted below: it gets 404 for a
  // missing file, while 97 characters get 400.
  const std::string name96 = std::string(93, 'a') + ".md";
  struct Case {
    std::string target;  // after /api/sorvik/platform-docs/doc/
    int status;
    std::string code_or_title;
  };
  // Escapes are decoded before the name is checked, so %2F and %5C count as separators. The
  // extension is case-sensitive. A leading blank is legal but not trimmed, so "%20intro.md" finds
  // nothing although intro.md exists.
  const std::vector<Case> cases = {
      {"x.md", 200, "Getting started"},
      {"intro.md", 200, "Intro"},
      {"setup-guide.md", 200, "setup guide"},
      {"crlf.md", 200, "Main"},
      {"notes.md.md", 200, "notes"},
      {".md", 400, "INVALID_DOC_FILENAME"},
      {"guide.MD", 400, "INVALID_DOC_FILENAME"},
      {"a..b.md", 400, "INVALID_DOC_FILENAME"},
      {"..%2Fsecret.md", 400, "INVALID_DOC_FILENAME"},
      {"a%2Fb.md", 400, "INVALID_DOC_FILENAME"},
      {"a%5Cb.md", 400, "INVALID_DOC_FILENAME"},
      {"caf%C3%A9.md", 400, "INVALID_DOC_FILENAME"},
      {"a" + name96, 400, "INVALID_DOC_FILENAME"},
      {name96, 404, "DOC_NOT_FOUND"},
      {"%20intro.md", 404, "DOC_NOT_FOUND"},
      {"link.md", 403, "INVALID_DOC_TARGET"},
      {"folder.md", 403, "INVALID_DOC_TARGET"},
      {"latin1.md", 500, "DOC_READ_FAILED"},
      {"big.md", 500, "DOC_READ_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = get("/api/sorvik/platform-docs/doc/" + c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("cache-control"), "no-store");
    // Comparing one value says nothing about a duplicate, so the copies are counted as well.
    EXPECT_EQ(r.header_count("cache-control"), 1u);
    const Json body = Json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(body["title"], c.code_or_title);
      EXPECT_EQ(body["ok"], true);
    } else {
      EXPECT_EQ(body["code"], c.code_or_title);
      EXPECT_EQ(body["ok"], false);
    }
  }
}

TEST_F(PlatformCatalogRoutes, DocumentReplyCarriesTheFileAsReceived) {
  const HttpReply empty = get("/api/sorvik/platform-docs/doc/notes.md.md");
  // Comparing the raw text also fixes key order and spacing. The path is a display path, not the
  // place on disk.
  EXPECT_EQ(
      empty.body,
      R"({"bytes":0,"content":"","filename":"notes.md.md","ok":true,"path":"sorvik/desk-engine/docs/notes.md.md","title":"notes"})");
  const Json x = Json::parse(get("/api/sorvik/platform-docs/doc/x.md").body);
  EXPECT_EQ(x["content"], "\n  # Getting started  \nbody\n");
  // std::string::size counts bytes, not characters; for x.md both sides are 28.
  EXPECT_EQ(x["bytes"], x["content"].get<std::string>().size());
  const HttpReply error = get("/api/sorvik/platform-docs/doc/.md");
  EXPECT_EQ(
      error.body,
      R"({"code":"INVALID_DOC_FILENAME","error":"Document filename must be a single ASCII .md file inside docs/.","ok":false})");
}

TEST_F(PlatformCatalogRoutes, VersionsReportAndPageReplies) {
  const HttpReply versions = get("/api/sorvik/desktop/versions");
  EXPECT_EQ(versions.status, 200);
  EXPECT_FALSE(versions.header("cache-control"));
  EXPECT_EQ(Json::parse(versions.body)["versions"].size(), 32u);

  const HttpReply report_reply = get("/api/sorvik/platform-spec");
  EXPECT_EQ(report_reply.status, 200);
  EXPECT_FALSE(report_reply.header("cache-control"));
  const Json report = Json::parse(report_reply.body);
  // The total counts the canonical sheet files, whether or not they can be read.
  EXPECT_EQ(report["sheetValidation"]["totalSheets"], 22);
  // Known documents absent on disk are left out once any .md is present.
  std::vector<std::string> listed;
  // The listing goes by name alone: folder.md and link.md appear although the document route
  // answers 403 for both.
  for (const Json& d : report["markdownDocs"]) listed.push_back(d["filename"]);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"big.md", "crlf.md", "folder.md", "intro.md", "latin1.md",
                                      "link.md", "notes.md.md", "setup-guide.md", "x.md"}));
  EXPECT_EQ(get("/api/sorvik/platform-spec").body, report_reply.body);

  const HttpReply page = get("/sorvik/platform-docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_NE(page.body.find("/api/sorvik/platform-spec"), std::string::npos);
}

// The handlers are called without a server, so path_params holds the name already decoded.
TEST(PlatformCatalogHandlers, MissingDocsDirectoryAndPage) {
  TempDir dir;
  auto state = make_test_app_state(dir.path());
  auto doc = [&](std::string name) {
    HttpRequest request;
    request.path_params["name"] = std::move(name);
    return api_platform_doc_markdown(*state, request);
  };
  // The name is checked before the directory: "../secret.md" gets 400 even though there is no docs
  // directory, while " x.md " passes the name rule and gets 404.
  for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{
           {"x.md", 404}, {" x.md ", 404}, {"../secret.md", 400}, {"x.MD", 400}}) {
    const HttpResponse r = doc(name);
    EXPECT_EQ(r.status, status) << name;
    EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    if (status == 404) {
      EXPECT_EQ(Json::parse(r.body)["code"], "DOCS_DIR_NOT_FOUND");
    }
  }
  const HttpResponse page = platform_docs_html(*state, HttpRequest{});
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(page.body.starts_with("Missing Platform Docs UI: ")) << page.body;
  EXPECT_EQ(page.headers.get("content-type"), "text/plain; charset=utf-8");
  // The error reply lacks the cache header that the page itself carries.
  EXPECT_FALSE(page.headers.get("cache-control"));
}

}  // namespace
}  // namespace sorvik::lab::testing
