// The recorder's write routes over HTTP on an in-process server, and an
// engine killed in the middle of ending sessions.
#include "recorder/recorder_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "http/http_server.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/session_records.hpp"
#include "recorder/user_calibration.hpp"
#include "recorder_test_support.hpp"
#include "server/router.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpCall;
using testing::HttpReply;
using testing::read_text;

constexpr const char* kConfig = "/api/sorvik/recorder/config";
constexpr const char* kStart = "/api/sorvik/recorder/start";
constexpr const char* kEvent = "/api/sorvik/recorder/event";

// The core router over a test state with the rate limiter on the test clock,
// served on a free loopback port.
class RecorderRoutesTest : public ::testing::Test {
 protected:
  // The limiter is replaced before the router is built and the server starts, so requests are
  // counted on the test clock from the first one. A failed bind throws because the fatal gtest
  // assertions cannot be used in a constructor.
  RecorderRoutesTest() {
    state_->rate_limiter = std::make_shared<SlidingWindowRateLimiter>(clock_);
    HttpServerOptions http;
    http.worker_threads = 2;
    auto server = HttpServer::bind(http, build_core_app_router(state_));
    if (!server) throw std::runtime_error(server.error().chain());
    server_ = std::move(*server);
    server_->start();
  }

  HttpReply call(HttpCall request) {
    auto reply = testing::http_call(server_->port(), request);
    EXPECT_TRUE(reply) << reply.error().chain();
    // A failed connection is recorded as a test failure and yields a default reply, so callers can
    // go on without checking.
    return reply ? *reply : HttpReply{};
  }
  HttpReply post_json(const std::string& target, const std::string& body,
                      testing::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call({.method = "POST", .target = target, .headers = headers, .body = body});
  }
  HttpReply post_bytes(const std::string& target, std::string body) {
    return call({.method = "POST",
                 .target = target,
                 .headers = {{"Content-Type", "image/jpeg"}},
                 .body = std::move(body)});
  }
  // The reply's JSON, after checking its status.
  static Json json_of(const HttpReply& reply, int status = 200) {
    // A wrong status does not stop the test here; a body that is not JSON makes the parse throw,
    // which does.
    EXPECT_EQ(reply.status, status) << reply.body;
    return Json::parse(reply.body);
  }
  // Works only while the recorder is on; otherwise the start is answered 403 and there is no
  // session to read.
  std::string start_session() { return json_of(post_json(kStart, "{}"))["session"]["sessionId"]; }
  fs::path folder_of(const std::string& id) const { return state_->recorder.sessions_dir() / id; }

  // The order of these members matters. The state needs the directory and the clock, and since
  // members are destroyed in reverse, the server goes first, while the state and files it serves
  // still exist.
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
  std::unique_ptr<HttpServer> server_;
};

TEST_F(RecorderRoutesTest, ConfigSwitchesOnlyFromTheDesk) {
  const Json initial = json_of(call({.target = kConfig}));
  EXPECT_EQ(initial, (Json{{"ok", true},
                           {"outOfTreeDir", state_->runtime_paths.lab_sessions_dir.string()},
                           {"recorderEnabled", false},
                           {"retentionDays", 7},
                           {"retentionMaxSessions", 35}}));

  EXPECT_TRUE(json_of(post_json(kConfig, R"({"founderQaEnabled":true})"))["recorderEnabled"]);
  // Switching on already creates the sessions folder and the usage history, before any session is
  // started.
  EXPECT_TRUE(fs::is_directory(state_->recorder.sessions_dir()));
  EXPECT_TRUE(fs::is_regular_file(state_->recorder.root_dir() / kUsageHistoryName));
  (void)start_session();
  // Taken after a session has started, so there are session files that switching off could lose.
  const auto files = testing::snapshot_tree(state_->recorder.root_dir());

  struct Case {
    const char* name;
    std::string body;
    testing::HeaderList headers;
    int status;
    bool enabled_after;
    const char* text;
  };
  // The cases run in order on one recorder that starts switched on, so each row but the last must
  // leave it on. A missing or null value is accepted and changes nothing, while the string "false"
  // is refused with 422 and is not read as a boolean.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}, 200, true, ""},
      {"null", R"({"founderQaEnabled":null})", {}, 200, true, ""},
      {"string", R"({"founderQaEnabled":"false"})", {}, 422, true, ""},
      {"maker's web page",
       R"({"founderQaEnabled":false})",
       {{"Origin", "https://kavrano.com"}},
       403,
       true,
       "Recorder changes require a local loopback Origin."},
      {"rebound host",
       R"({"founderQaEnabled":false})",
       {{"Host", "recorder.example"}},
       403,
       true,
       ""},
      {"loopback page",
       R"({"founderQaEnabled":false})",
       {{"Origin", "http://127.0.0.1:8788"}},
       200,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = post_json(kConfig, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // An empty text is found in any body, so rows without an expected message pass this check.
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    EXPECT_EQ(state_->recorder.enabled(), c.enabled_after);
  }
  // Switching off deletes nothing.
  EXPECT_EQ(testing::snapshot_tree(state_->recorder.root_dir()), files);

  // Another machine is refused before anything changes.
  HttpRequest remote;
  // Built by hand and given straight to the handler, because the test client connects over
  // loopback and could not show another peer address. The Host is a loopback one, so the refusal
  // must come from the peer address alone.
  remote.method = "POST";
  remote.peer = PeerAddress{"192.168.1.9", 50000};
  remote.headers.add("Host", "127.0.0.1:8788");
  remote.headers.add("Content-Type", "application/json");
  remote.body = R"({"founderQaEnabled":true})";
  const HttpResponse refused = api_recorder_config_post(*state_, remote);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Recorder changes are restricted to local loopback."),
            std::string::npos);
  // The last case left the recorder off, so this shows that the refused request to switch it on
  // had no effect.
  EXPECT_FALSE(state_->recorder.enabled());
}

TEST_F(RecorderRoutesTest, StartNeedsTheSwitchAndWritesShareOneWindow) {
  const Json off = json_of(post_json(kStart, "{}"), 403);
  EXPECT_EQ(off["code"], "recorder_disabled_by_default");
  EXPECT_EQ(off["error"],
            "Session recording is disabled by default for learner privacy. Enable Founder QA Lab "
            "mode explicitly on loopback.");

  // Switched on directly and not over HTTP, so this adds nothing to the write count.
  state_->recorder.turn_on();
  const Json started = json_of(post_json(kStart, R"({"cameraLabel":"C922","width":1280})"));
  const std::string id = started["session"]["sessionId"];
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(s_\d{8}_\d{6}_\d{3})"))) << id;
  EXPECT_EQ(started["session"]["active"], true);
  EXPECT_EQ(started["session"]["cameraLabel"], "C922");

  // The start while off counted; one of each writer, the lab telemetry route
  // included, makes 6 of 120.
  json_of(post_json(kEvent, Json{{"sessionId", id}, {"event", "x"}}.dump()));
  json_of(post_bytes("/api/sorvik/recorder/frame?sessionId=" + id, "jpg"));
  json_of(post_bytes("/api/sorvik/recorder/video-chunk?sessionId=" + id, "webm"));
  json_of(post_json("/api/sorvik/telemetry", R"({"event":"lab"})"));
  // A refusal before the handler costs nothing.
  EXPECT_EQ(post_json(kStart, "[1,2]").status, 422);
  // These 114 writes and the 6 before them fill the window of 120, so the next write is the first
  // to be refused.
  for (int i = 0; i < 114; ++i) json_of(post_json(kEvent, Json{{"sessionId", id}}.dump()));

  const Json limited = json_of(post_json(kEvent, Json{{"sessionId", id}}.dump()), 429);
  EXPECT_EQ(
      limited,
      (Json{{"code", "rate_limited"}, {"error", "Recorder rate limit exceeded."}, {"ok", false}}));
  EXPECT_EQ(post_bytes("/api/sorvik/recorder/frame?sessionId=" + id, "jpg").status, 429);
  // With the recorder off, a start that got past the limiter would be answered 403, so a 429 shows
  // which check runs first.
  state_->recorder.set_enabled(false);
  EXPECT_EQ(post_json(kStart, "{}").status, 429);  // the limit speaks before the switch

  // Refusals did not count: the window opens once the first writes are 60 s old.
  clock_->advance(59'999ms);
  EXPECT_EQ(post_json(kStart, "{}").status, 429);
  clock_->advance(1ms);
  EXPECT_EQ(post_json(kStart, "{}").status, 403);
}

TEST_F(RecorderRoutesTest, EventBodiesFramesAndVideo) {
  state_->recorder.turn_on();
  const std::string id = start_session();
  const fs::path log = folder_of(id) / kLabTelemetryLogName;
  // With no log on disk, the first case shows that even an empty batch creates one, and the line
  // count can begin at 0.
  fs::remove(log);

  struct Case {
    const char* name;
    Json body;
    int status;
    std::size_t written;
    std::vector<std::string> lines;  // the lines added to the log
  };
  // An event without serverTsMs is stamped with the test clock's time, while one that brings its
  // own keeps it, even the string "x". A body with no "events" is logged whole as a single line,
  // sessionId included. A missing, empty or non-string sessionId is refused and adds no line.
  const std::vector<Case> cases = {
      {"empty batch creates the log", {{"sessionId", id}, {"events", Json::array()}}, 200, 0, {}},
      {"batch",
       {{"sessionId", id}, {"events", {{{"event", "a"}}, {{"event", "b"}, {"serverTsMs", "x"}}}}},
       200,
       2,
       {R"({"event":"a","serverTsMs":1700000000000})", R"({"event":"b","serverTsMs":"x"})"}},
      {"whole object",
       {{"sessionId", id}, {"event", "c"}},
       200,
       1,
       {R"({"event":"c","serverTsMs":1700000000000,"sessionId":")" + id + R"("})"}},
      {"no sessionId", {{"event", "d"}}, 400, 0, {}},
      {"empty sessionId", {{"sessionId", ""}, {"events", {1}}}, 400, 0, {}},
      {"numeric sessionId", {{"sessionId", 7}, {"events", {1}}}, 400, 0, {}},
      {"bare string", "free text", 400, 0, {}},
  };
  std::size_t lines_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = json_of(post_json(kEvent, c.body.dump()), c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply["written"], c.written);
    } else {
      EXPECT_EQ(reply["code"], "invalid_recorder_input");
    }
    const std::string text = read_text(log);
    std::vector<std::string> added;
    for_each_log_line(text, [&](std::string_view line) { added.emplace_back(line); });
    // The log is read whole each time, so the lines of earlier cases are dropped first. After the
    // batch case lines_before is 2, and the whole-object case compares only the third line.
    added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(lines_before));
    EXPECT_EQ(added, c.lines);
    lines_before += added.size();
  }

  const std::string frame = "/api/sorvik/recorder/frame?kind=stage&tag=snap&sessionId=" + id;
  struct FrameCase {
    const char* name;
    std::string target;
    std::size_t bytes;
    int status;
  };
  // The limit of 4,194,304 bytes is inclusive, and one byte more gives 413. A well-formed but
  // unknown id gives 404, whereas "..%2F", which decodes to "../", is refused as bad input with
  // 400.
  const std::vector<FrameCase> frames = {
      {"empty", frame, 0, 400},
      {"at the limit", frame, 4'194'304, 200},
      {"over the limit", frame, 4'194'305, 413},
      {"unknown session", "/api/sorvik/recorder/frame?sessionId=s_19990101_000000_000", 3, 404},
      {"punctuation id", "/api/sorvik/recorder/frame?sessionId=..%2F", 3, 400},
      {"no sessionId", "/api/sorvik/recorder/frame?kind=stage", 3, 400},
  };
  for (const FrameCase& c : frames) {
    SCOPED_TRACE(c.name);
    // The body is one byte value repeated, not a real JPEG, and is still accepted at the limit:
    // the route stores what it is sent without decoding it.
    const HttpReply reply = post_bytes(c.target, std::string(c.bytes, '\xD8'));
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.status == 200) {
      const Json body = Json::parse(reply.body);
      EXPECT_EQ(body["bytes"], c.bytes);
      // Compares the size on disk with the size sent, so a frame that was cut short would show
      // even if the reply reported the full count.
      EXPECT_EQ(fs::file_size(folder_of(id) / "frames" / body["file"].get<std::string>()), c.bytes);
    }
  }

  const std::string video = "/api/sorvik/recorder/video-chunk?sessionId=" + id;
  EXPECT_EQ(json_of(post_bytes(video, "abcd"))["videoBytes"], 4);
  // videoBytes is the size of this chunk and not a running total: the empty chunk reports 0 while
  // the file keeps its 4 bytes.
  EXPECT_EQ(json_of(post_bytes(video, ""))["videoBytes"], 0);
  EXPECT_EQ(fs::file_size(folder_of(id) / kSessionVideoName), 4u);
}

TEST_F(RecorderRoutesTest, EndFinalisesOnceAndWorksWhileOff) {
  state_->recorder.turn_on();
  const std::string id = start_session();
  clock_->advance(90s);
  const std::string end = "/api/sorvik/recorder/end?sessionId=" + id;
  const Json first = json_of(post_json(end, ""))["session"];
  EXPECT_EQ(first["active"], false);
  EXPECT_EQ(first["endedAtMs"], clock_->unix_ms());
  EXPECT_TRUE(first["diagnostics"].is_object());
  EXPECT_TRUE(fs::is_regular_file(folder_of(id) / kSessionReportName));
  EXPECT_TRUE(fs::is_regular_file(state_->recorder.root_dir() / kSessionsIndexName));
  EXPECT_TRUE(fs::is_regular_file(state_->recorder.root_dir() / kUserCalibrationName));

  // Ending must work with the recorder off, so that a session already open can still be closed.
  state_->recorder.set_enabled(false);
  // Moves the clock so that finalising a second time would show as an end time 30 s later.
  clock_->advance(30s);
  const Json again = json_of(post_json(end, ""))["session"];
  EXPECT_EQ(again["endedAtMs"], first["endedAtMs"]);

  // "s_1" is accepted as an id but matches no session, hence 404. "%2E%2E" decodes to ".." and is
  // refused as an id, as is a missing one.
  EXPECT_EQ(json_of(post_json("/api/sorvik/recorder/end?sessionId=s_1", ""), 404)["code"],
            "session_not_found");
  EXPECT_EQ(json_of(post_json("/api/sorvik/recorder/end?sessionId=%2E%2E", ""), 400)["code"],
            "invalid_recorder_input");
  EXPECT_EQ(post_json("/api/sorvik/recorder/end", "").status, 400);
}

// An engine killed while it ends sessions leaves every recorder file whole:
// the next engine starts on them and reads them.
TEST(RecorderEngineCrash, KilledDuringEndsRestartsOnWholeFiles) {
  testing::TempDir data;
  testing::EngineOptions options;
  // Every engine in this test gets the same data folder, so each start meets the files the
  // previous engine left. The recorder is switched on through the environment, with no config
  // request needed.
  options.env = {{"SORVIK_APP_DATA_DIR", data.path().string()}, {"SORVIK_QA_RECORDER", "1"}};
  std::vector<std::string> ids;
  {
    auto engine = testing::EngineProcess::start(options);
    ASSERT_TRUE(engine) << engine.error().chain();
    const std::uint16_t port = (*engine)->port();
    // Each session logs 3000 events over zones zone_0 to zone_6. Odd i gives one event name and
    // even i the other, and since 2 and 7 share no factor, every zone receives both kinds within
    // 14 events.
    Json events = Json::array();
    for (int i = 0; i < 3000; ++i)
      events.push_back({{"event", i % 2 ? "soft_snap_trigger" : "leafmark_trigger"},
                        {"id", "zone_" + std::to_string(i % 7)},
                        {"dxMm", 1.5},
                        {"dyMm", -1}});
    for (int s = 0; s < 8; ++s) {
      auto started = testing::http_post_json(port, kStart, "{}");
      ASSERT_TRUE(started && started->status == 200);
      ids.push_back(Json::parse(started->body)["session"]["sessionId"]);
      auto posted = testing::http_post_json(
          port, kEvent, Json{{"sessionId", ids.back()}, {"events", events}}.dump());
      ASSERT_TRUE(posted && posted->status == 200);
    }
    // One clean end first, so every file is there before the kills (a slow
    // build may otherwise be killed before any end has written one).
    auto ended = testing::http_post_json(port, "/api/sorvik/recorder/end?sessionId=" + ids[0], "");
    ASSERT_TRUE(ended && ended->status == 200);
    ASSERT_TRUE(fs::exists(data.path() / "lab-sessions" / kUserCalibrationName));
  }
  for (int round = 0; round < 4; ++round) {
    auto engine = testing::EngineProcess::start(options);
    ASSERT_TRUE(engine) << engine.error().chain();
    const std::uint16_t port = (*engine)->port();
    // Ends the sessions in turn, wrapping round after the eighth, until a request fails outright;
    // an error status does not stop it. It holds ids by reference, so it must be joined before ids
    // goes away.
    std::thread ender([port, &ids] {
      for (int i = 0;; ++i) {
        auto reply = testing::http_post_json(
            port, "/api/sorvik/recorder/end?sessionId=" + ids[i % ids.size()], "");
        if (!reply) return;  // the engine is gone
      }
    });
    // The kill comes after 150, 220, 290 and 360 ms in the four rounds, so it falls at different
    // points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    // Must come before the join: the thread returns only once its requests fail, so joining first
    // would wait for ever.
    engine->reset();  // kills the engine mid-way
    ender.join();
  }

  const fs::path root = data.path() / "lab-sessions";
  EXPECT_TRUE(parse_user_calibration(read_text(root / kUserCalibrationName)));
  EXPECT_TRUE(parse_json_strict(read_text(root / kSessionsIndexName)));
  // The history is a table whose rows close with a bar and a newline, so a last row cut short
  // would fail here.
  EXPECT_TRUE(read_text(root / kUsageHistoryName).ends_with("|\n"));
  std::size_t reports = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const fs::path folder = root / "sessions" / id;
    EXPECT_TRUE(read_session_meta(folder / kSessionRecordName));
    // A session whose end was cut off may have no report yet, which is allowed. A report that does
    // exist must be complete, and its closing line, the path of the raw event log, is the part
    // that would be missing from a partial write.
    if (!fs::exists(folder / kSessionReportName)) continue;
    ++reports;
    const std::string report = read_text(folder / kSessionReportName);
    EXPECT_TRUE(
        report.ends_with("- Raw events: `" + (folder / kLabTelemetryLogName).string() + "`\n"));
  }
  // Session ids[0] was ended before the kills, so at least one report must exist; without this
  // check the loop could pass having examined none.
  EXPECT_GT(reports, 0u);
  auto engine = testing::EngineProcess::start(options);
  ASSERT_TRUE(engine) << engine.error().chain();
  auto calibration = testing::http_get((*engine)->port(), "/api/sorvik/recorder/user-calibration");
  ASSERT_TRUE(calibration && calibration->status == 200);
  // Parsing is not enough: the restarted engine must also serve calibration values taken from the
  // logged events, not an empty set.
  EXPECT_GT(Json::parse(calibration->body)["calibration"]["zoneExtraPadMm"].size(), 0u);
}

}  // namespace
}  // namespace sorvik::lab
