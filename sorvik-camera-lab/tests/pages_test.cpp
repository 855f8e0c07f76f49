// Pages, file trees and assets served from the engine root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "server/static_pages.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab::testing {
namespace {
namespace fs = std::filesystem;

// Only the part after the last dot is looked up, so data.tar.gz counts as gz. Unknown extensions,
// a trailing dot and names without a dot share the octet-stream fallback.
TEST(ContentType, ByLastExtensionIgnoringCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.js", "application/javascript; charset=utf-8"}, {"x.MJS", "application/javascript; charset=utf-8"},
      {"PHOTO.JPG", "image/jpeg"},                         {"a.jpeg", "image/jpeg"},
      {"style.css", "text/css; charset=utf-8"},            {"m.wasm", "application/wasm"},
      {"data.tar.gz", "application/octet-stream"},         {".env", "application/octet-stream"},
      {"name.", "application/octet-stream"},               {"README", "application/octet-stream"},
      {"f.woff2", "font/woff2"},                           {"d.json", "application/json; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

// One engine and one file tree serve the whole suite, so a file rewritten by one test stays
// rewritten for the next. Definition order matters: site.css is read with its first content before
// a later test replaces it.
class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EngineOptions options;
    options.prepare = [](const fs::path& root) {
      // The web directory answers under /sorvik/camera-lab, engine/data/art under /sorvik/art, and
      // engine/assets under /assets with workspace/assets as the second choice. secret.txt lies
      // outside all of them.
      const fs::path web = root / "engine/crates/sorvik-camera-lab/web";
      write_test_file(web / "vizu-riride.html", "<html>vizu</html>");
      write_test_file(web / "js/app.js", "console.log(1);");
      write_test_file(web / "sub/PHOTO.JPG", "jpg");
      write_test_file(root / "engine/data/art/mascot.png", "png");
      write_test_file(root / "engine/assets/site.css", "body{}");
      write_test_file(root / "workspace/assets/only-here.txt", "workspace");
      write_test_file(root / "workspace/assets/escape.txt", "workspace copy");
      write_test_file(root / "secret.txt", "secret");
      // The link leads out of the engine tree while the workspace holds a file of the same name,
      // so a refusal can be told apart from a fallback.
      fs::create_symlink(root / "secret.txt", root / "engine/assets/escape.txt");
      write_test_file(root / "engine/assets/img/logo.svg", "<svg/>");
      // The link is named .png but points to an SVG, so the reported type reveals which name was
      // used. This target is absolute; the next link's is relative.
      fs::create_symlink(root / "engine/assets/img/logo.svg", root / "engine/assets/logo.png");
      fs::create_symlink("img/logo.svg", root / "engine/assets/icon.png");
      fs::create_directory_symlink("img", root / "engine/assets/linked");
      // A directory with a file's name: it must not hide the workspace file called shadow.txt.
      fs::create_directories(root / "engine/assets/shadow.txt");
      write_test_file(root / "workspace/assets/shadow.txt", "workspace shadow");
      // A plain open for reading on a FIFO blocks until a writer appears, so a server that opened
      // it that way would hang. A failed assertion here leaves only the lambda.
      ASSERT_EQ(::mkfifo((root / "engine/assets/pipe.txt").c_str(), 0600), 0);
    };
    auto started = EngineProcess::start(options);
    ASSERT_TRUE(started) << started.error().chain();
    // Ownership passes from the smart pointer to a static raw pointer, which TearDownTestSuite
    // deletes. If the start fails, the pointer stays null.
    engine_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  // Turns a failed engine start into a plain test failure, since get would otherwise dereference a
  // null pointer.
  void SetUp() override { ASSERT_NE(engine_, nullptr); }

  // A failed call is recorded without ending the test, and the empty reply lets later checks fail
  // without reading a missing value.
  static HttpReply get(const std::string& target, const std::string& method = "GET") {
    auto r = http_call(engine_->port(), {.method = method, .target = target});
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : HttpReply{};
  }
  static inline EngineProcess* engine_ = nullptr;
};

TEST_F(Pages, PagesAreServedUncachedAndAliasesAgree) {
  HttpReply vizu = get("/sorvik/vizu-riride");
  EXPECT_EQ(vizu.status, 200);
  EXPECT_EQ(vizu.body, "<html>vizu</html>");
  EXPECT_EQ(vizu.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(vizu.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(vizu.header("pragma"), "no-cache");
  EXPECT_EQ(get("/sorvik/learner").body, vizu.body);

  // HEAD must announce the length that GET would send, without sending the body.
  HttpReply head = get("/sorvik/vizu-riride", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-length"), std::to_string(vizu.body.size()));

  // No file for this page was laid out, so the route exists but answers 500 with the system's
  // error text.
  HttpReply missing = get("/sorvik/camera-lab");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.starts_with("Missing UI: No such file or directory")) << missing.body;

  // A page changed on disk is served anew without a restart.
  write_test_file(engine_->engine_root() / "crates/sorvik-camera-lab/web/vizu-riride.html", "<html>v2</html>");
  EXPECT_EQ(get("/sorvik/learner").body, "<html>v2</html>");
}

TEST_F(Pages, FileTreesServeWithTheirTypeAndCacheRule) {
  HttpReply js = get("/sorvik/camera-lab/js/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.header("pragma"), "no-cache");

  HttpReply jpg = get("/sorvik/camera-lab/sub/PHOTO.JPG");
  EXPECT_EQ(jpg.header("content-type"), "image/jpeg");
  EXPECT_EQ(jpg.header("cache-control"), "no-cache");
  EXPECT_FALSE(jpg.header("pragma"));

  EXPECT_EQ(get("/sorvik/art/mascot.png").body, "png");
  EXPECT_EQ(get("/assets/site.css").body, "body{}");
  // The file exists only in the workspace, so this covers the fallback, and it shows that a "./"
  // segment is accepted.
  EXPECT_EQ(get("/assets/./only-here.txt").body, "workspace");
  EXPECT_EQ(get("/sorvik/camera-lab/sub").status, 404);  // a directory, not a listing
  EXPECT_EQ(get("/sorvik/wasm/sorvik_cv.wasm").status, 404);
  EXPECT_EQ(get("/sorvik/camera-lab/nothing.js").body, "Not found");
}

TEST_F(Pages, AssetsFollowLinksInsideTheTreeAndTheDisk) {
  const struct {
    std::string target;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      // Links that stay inside: served with their target's type.
      {"/assets/logo.png", 200, "<svg/>", "image/svg+xml"},
      {"/assets/icon.png", 200, "<svg/>", "image/svg+xml"},
      {"/assets/linked/logo.svg", 200, "<svg/>", "image/svg+xml"},
      // Not a regular file under the engine: the workspace is tried next.
      {"/assets/shadow.txt", 200, "workspace shadow", "application/octet-stream"},
      {"/assets/pipe.txt", 404, "Not found", "text/plain; charset=utf-8"},
      {"/assets/img", 404, "Not found", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.type);
  }
  // The new content must appear without a restart, so assets may not be answered from a copy kept
  // in memory.
  write_test_file(engine_->engine_root() / "assets/site.css", "body{color:red}");
  EXPECT_EQ(get("/assets/site.css").body, "body{color:red}");
}

// The same escape is tried as plain and percent-encoded dots, encoded slashes, a backslash, an
// embedded NUL, a doubled slash that yields an absolute path, and a byte that is not valid UTF-8.
// The last row is the counterpart: a well-formed name that does not exist gives 404, so 400 is
// reserved for bad paths.
TEST_F(Pages, PathsLeavingTheirTreeAreRefused) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/sorvik/camera-lab/../../../secret.txt", 400},
      {"/sorvik/camera-lab/index.html%00.png", 400},
      {"/sorvik/camera-lab/%2e%2e/%2e%2e/%2e%2e/secret.txt", 400},
      {"/sorvik/camera-lab/js%2F..%2F..%2F..%2F..%2Fsecret.txt", 400},
      {"/sorvik/art/%2E%2E/%2E%2E/%2E%2E/secret.txt", 400},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 400},
      {"/assets/..%5Csecret.txt", 400},
      {"/assets/site%00.css", 400},
      {"/assets//etc/passwd", 400},
      {"/assets/escape.txt", 400},  // a link out of the engine tree, even though the workspace has the name
      {"/sorvik/art/%FF", 400},
      {"/assets/none.txt", 404},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    HttpReply r = get(target);
    EXPECT_EQ(r.status, status);
    // The word is both the file's content and part of many targets, so this rules out leaking the
    // file as well as echoing the requested path.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    if (status == 400) {
      // A 400 body may be any text starting with "Invalid URL", in which case it is compared with
      // itself; otherwise it must be exactly "Invalid path".
      EXPECT_EQ(r.body, r.body.starts_with("Invalid URL") ? r.body : "Invalid path");
    }
  }
}

}  // namespace
}  // namespace sorvik::lab::testing
