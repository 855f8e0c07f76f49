// The engine over HTTP with hostile files in its folders: FIFOs where pages,
// served files, state files and journals belong, and temporary files left by
// writers that were killed before their rename.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab::testing {
namespace {
namespace fs = std::filesystem;

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void make_old(const fs::path& path) {
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A FIFO has no writer, so opening it for reading would wait forever: each
// one reads as missing and the workers stay free. A regression runs into the
// client's time limit instead of hanging the test.
TEST(EngineFileFaults, FifosReadAsMissing) {
  auto engine = EngineProcess::start({.prepare = [](const fs::path& root) {
    const fs::path web = root / "engine/crates/sorvik-camera-lab/web";
    make_fifo(web / "index.html");
    make_fifo(web / "app.js");
    make_fifo(root / "engine/data/art/pipe.png");
    make_fifo(root / "engine/assets/pipe.css");
    make_fifo(root / "data/lab-sessions/offline-sync-config.json");
    make_fifo(root / "data/lab-sessions/events.jsonl");
    write_test_file(web / "leafmark.html", "<html>leaf</html>");
  }});
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  auto get = [&](const std::string& target) {
    auto r = http_get(port, target);
    EXPECT_TRUE(r) << target << ": " << r.error().chain();
    return r ? *r : HttpReply{};
  };
  HttpReply page = get("/sorvik/camera-lab");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "Missing UI: No such file or directory (os error 2)");
  for (const char* target :
       {"/sorvik/camera-lab/app.js", "/sorvik/art/pipe.png", "/assets/pipe.css"}) {
    HttpReply r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "Not found") << target;
  }
  HttpReply summary = get("/api/sorvik/telemetry/summary");
  EXPECT_EQ(summary.status, 200);
  auto doc = parse_json_strict(summary.body);
  ASSERT_TRUE(doc) << summary.body;
  EXPECT_EQ((*doc)["totalEvents"], 0);
  EXPECT_EQ(get("/sorvik/leafmark").body, "<html>leaf</html>");
}

// Stores loading at start remove their own leftovers once they are old
// enough; young ones and those of other writers in the folder stay.
TEST(EngineFileFaults, StoresRemoveOnlyTheirOwnStaleTemporaryFiles) {
  const std::string hex = "0123456789abcdef";
  const struct {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".offline-sync-outbox.json.tmp-" + hex, true, true},
      {".offline-sync-outbox.json.tmp-fedcba9876543210", false, false},
      {".offline-sync-config.json.tmp-" + hex, true, true},
      {".lan-fleet-config.json.tmp-" + hex, true, true},
      {".lan-fleet-config.json.tmp-fedcba9876543210", false, false},
      {".mcp-session-state.json.tmp-" + hex, true, false},
  };
  auto engine = EngineProcess::start({.prepare = [&](const fs::path& root) {
    for (const auto& c : cases) {
      const fs::path path = root / "data/lab-sessions" / c.name;
      write_test_file(path, "{\"partial\":");
      if (c.old) make_old(path);
    }
  }});
  ASSERT_TRUE(engine) << engine.error().chain();
  const fs::path lab = (*engine)->data_dir() / "lab-sessions";
  for (const auto& c : cases) EXPECT_EQ(fs::exists(lab / c.name), !c.removed) << c.name;
}

}  // namespace
}  // namespace sorvik::lab::testing
