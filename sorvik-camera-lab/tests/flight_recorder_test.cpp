#include "recorder/flight_recorder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "recorder/session_records.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  const std::string text = read_file_bounded(path, 1 << 20).value();
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FlightRecorderTest : public ::testing::Test {
 protected:
  FlightRecorderTest() {
    recorder_.open(dir_.path(), true, clock_);
    fs::create_directories(session_ / "frames");
  }

  std::string now() const { return std::to_string(clock_->unix_ms()); }
  Result<FlightRecorder::SavedFrame> save(std::string_view kind, std::string_view tag,
                                          std::size_t bytes = 3) {
    const std::vector<std::uint8_t> jpeg(bytes, 0xD8);
    return recorder_.save_frame("s_1", kind, tag, jpeg);
  }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FlightRecorder recorder_;
  fs::path session_ = dir_.path() / "sessions" / "s_1";
};

TEST(FlightRecorderIds, SanitizeId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s_20250307_090501_042", "s_20250307_090501_042"},
      {"../../etc/passwd", "etcpasswd"},
      {"..\\s 1\n", "s1"},
      {"ph\xC3\xB2ng-2", "phng-2"},
      {"./..//", ""},
      {std::string(80, 'a') + "-", std::string(64, 'a')},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_id(text), expected) << text;

  FlightRecorder recorder;
  recorder.open("/srv/lab-sessions", false);
  EXPECT_EQ(recorder.session_dir("../s_1"), fs::path("/srv/lab-sessions/sessions/s_1"));
  EXPECT_EQ(recorder.session_dir("/../"), std::nullopt);
}

TEST_F(FlightRecorderTest, RefusalsInOrder) {
  fs::create_directories(dir_.path() / "sessions" / "no_frames");
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> jpeg(3, 0xD8);
  const std::vector<Json> events{Json{{"event", "x"}}};
  struct Case {
    const char* label;
    std::string session;
    bool enabled;
    std::string events_error;
    std::string frame_error;  // for an empty frame
  };
  const std::vector<Case> cases = {
      {"switch off", "s_1", false, "recorder_disabled_by_default", "recorder_disabled_by_default"},
      {"nothing left of the id", "../..", true, "invalid sessionId", "invalid sessionId"},
      {"climbing out names another session", "../../etc", true, "session not found",
       "session not found"},
      {"session without frames", "no_frames", true, "", "session not found"},
      {"existing session", "s_1", true, "", "invalid frame size"},
  };
  for (const Case& c : cases) {
    recorder_.set_enabled(c.enabled);
    auto appended = recorder_.append_events(c.session, events);
    if (c.events_error.empty())
      EXPECT_EQ(appended.value(), 1u) << c.label;
    else
      EXPECT_EQ(appended.error().message(), c.events_error) << c.label;
    EXPECT_EQ(recorder_.save_frame(c.session, "tick", "live", empty).error().message(),
              c.frame_error)
        << c.label;
  }
  recorder_.set_enabled(false);
  EXPECT_EQ(recorder_.save_frame("s_1", "tick", "live", jpeg).error().message(),
            "recorder_disabled_by_default");
  EXPECT_FALSE(fs::exists(dir_.path() / "etc"));
  EXPECT_TRUE(files_in(session_ / "frames").empty());
}

TEST_F(FlightRecorderTest, FrameSizeLimits) {
  EXPECT_EQ(save("tick", "live", 0).error().message(), "invalid frame size");
  EXPECT_EQ(save("tick", "live", kMaxRecorderFrameBytes + 1).error().message(),
            "invalid frame size");
  auto saved = save("tick", "live", kMaxRecorderFrameBytes);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->bytes, kMaxRecorderFrameBytes);
  EXPECT_EQ(fs::file_size(session_ / "frames" / saved->file), kMaxRecorderFrameBytes);
}

TEST_F(FlightRecorderTest, FrameIsStoredOwnerOnlyAndLogged) {
  auto saved = save("ti ck", "");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->file, now() + "_tick_snap.jpg");
  EXPECT_EQ(saved->bytes, 3u);
  const fs::path file = session_ / "frames" / saved->file;
  EXPECT_EQ(read_file_bounded(file, 16).value(), "\xD8\xD8\xD8");
  EXPECT_EQ(mode_of(file), 0600u);

  clock_->advance(5ms);
  EXPECT_EQ(save("", "")->file, now() + "_stage_snap.jpg");

  const fs::path log = session_ / kLabTelemetryLogName;
  EXPECT_EQ(mode_of(log), 0600u);
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  const std::string first_ms = std::to_string(clock_->unix_ms() - 5);
  EXPECT_EQ(lines[0], R"({"bytes":3,"event":"frame_saved","file":")" + first_ms +
                          R"(_tick_snap.jpg","kind":"ti ck","serverTsMs":)" + first_ms +
                          R"(,"tag":""})");
}

TEST_F(FlightRecorderTest, KeepsThe140NewestTickFrames) {
  ASSERT_TRUE(save("stage", "first"));
  std::vector<std::string> ticks;
  for (int i = 0; i < 140; ++i) {
    clock_->advance(1ms);
    // A tag with "_tick" makes any kind a tick frame.
    auto saved = i == 70 ? save("cam2raw", "x_tick") : save("tick", "live");
    ASSERT_TRUE(saved);
    ticks.push_back(saved->file);
  }
  EXPECT_EQ(files_in(session_ / "frames").size(), 141u) << "nothing pruned at 140";

  // Another save's frame still being written counts for nothing and stays.
  const std::string in_flight = ".1_tick_live.jpg.tmp-0a1b";
  std::ofstream(session_ / "frames" / in_flight) << "partial";
  clock_->advance(1ms);
  ticks.push_back(save("tick", "live")->file);
  auto remaining = files_in(session_ / "frames");
  EXPECT_TRUE(std::ranges::binary_search(remaining, in_flight));
  std::erase(remaining, in_flight);
  EXPECT_EQ(remaining.size(), 141u);
  EXPECT_FALSE(std::ranges::binary_search(remaining, ticks.front()))
      << "the oldest tick frame goes";
  for (std::size_t i = 1; i < ticks.size(); ++i)
    EXPECT_TRUE(std::ranges::binary_search(remaining, ticks[i])) << i;
  EXPECT_EQ(std::ranges::count_if(
                remaining, [](const std::string& f) { return f.ends_with("_stage_first.jpg"); }),
            1)
      << "other frames are never pruned";
}

TEST_F(FlightRecorderTest, EventLinesStampedOnceAndWrittenCompact) {
  const std::vector<Json> events = {
      Json{{"z", 2}, {"a", Json{{"y", 1}, {"b", true}}}},
      Json("bare text"),
      Json(42),
      Json::array({1, "two"}),
      Json{{"serverTsMs", "client"}, {"event", "x"}},
      Json::object(),
  };
  ASSERT_EQ(recorder_.append_events("s_1", events).value(), events.size());
  const std::string ts = now();
  EXPECT_EQ(lines_of(session_ / kLabTelemetryLogName),
            (std::vector<std::string>{R"({"a":{"b":true,"y":1},"serverTsMs":)" + ts + R"(,"z":2})",
                                      R"("bare text")", "42", R"([1,"two"])",
                                      R"({"event":"x","serverTsMs":"client"})",
                                      R"({"serverTsMs":)" + ts + "}"}));
  EXPECT_EQ(mode_of(session_ / kLabTelemetryLogName), 0600u);
}

TEST_F(FlightRecorderTest, WriteFailuresAreReported) {
  // A folder where a file belongs fails the write for root too.
  fs::create_directories(session_ / kLabTelemetryLogName);
  auto appended = recorder_.append_events("s_1", {Json{{"event", "x"}}});
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().message(), "session not found");

  // The frame itself is stored even though its event cannot be logged.
  auto saved = save("tick", "live");
  ASSERT_TRUE(saved) << saved.error().message();

  // A file where the frames folder belongs.
  fs::remove_all(session_ / "frames");
  std::ofstream(session_ / "frames") << "not a folder";
  EXPECT_EQ(save("tick", "live").error().message(), "session not found");
}

TEST_F(FlightRecorderTest, ATakenFrameNameTakesTheNextMillisecond) {
  const std::string first = save("burst", "anomaly")->file;
  // A second frame in the same millisecond, and one whose name a folder holds.
  const std::string second = save("burst", "anomaly")->file;
  EXPECT_EQ(first, now() + "_burst_anomaly.jpg");
  EXPECT_EQ(second, std::to_string(clock_->unix_ms() + 1) + "_burst_anomaly.jpg");
  fs::create_directories(session_ / "frames" /
                         (std::to_string(clock_->unix_ms() + 2) + "_burst_anomaly.jpg"));
  EXPECT_EQ(save("burst", "anomaly")->file,
            std::to_string(clock_->unix_ms() + 3) + "_burst_anomaly.jpg");
  EXPECT_EQ(read_file_bounded(session_ / "frames" / first, 16).value(), "\xD8\xD8\xD8");
  // The logged stamp is the one that named the file.
  const auto lines = lines_of(session_ / kLabTelemetryLogName);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse_json_strict(lines[1])->at("serverTsMs"), clock_->unix_ms() + 1);
}

TEST_F(FlightRecorderTest, NonTickFramesStopAtTheStoreBudget) {
  // What the folder holds from before a restart counts too.
  const fs::path held = session_ / "frames" / "1_stage_snap.jpg";
  std::ofstream(held).close();
  fs::resize_file(held, kMaxSessionFrameBytes - 5);
  EXPECT_TRUE(save("stage", "a", 3));
  EXPECT_EQ(save("stage", "b", 3).error().message(), "invalid frame size");
  EXPECT_TRUE(save("stage", "c", 2));
  EXPECT_TRUE(save("tick", "live", 3)) << "tick frames have a count cap of their own";
}

TEST_F(FlightRecorderTest, AMiddleWriteThatFailsCostsOnlyItsLine) {
  int calls = 0;
  recorder_.set_event_line_writer([&](const fs::path& log, std::string_view line) -> Status {
    if (++calls == 2) return fail("disk full");
    return append_file_0600(log, line);
  });
  const std::vector<Json> events = {Json(1), Json(2), Json(3)};
  EXPECT_EQ(recorder_.append_events("s_1", events).value(), 2u);
  EXPECT_EQ(lines_of(session_ / kLabTelemetryLogName), (std::vector<std::string>{"1", "3"}));
}

TEST_F(FlightRecorderTest, EventLogStopsTakingAppendsAt64MiB) {
  const fs::path log = session_ / kLabTelemetryLogName;
  EXPECT_EQ(recorder_.append_events("s_1", {}).value(), 0u);
  EXPECT_TRUE(fs::is_regular_file(log)) << "an empty batch creates the log";
  fs::resize_file(log, kMaxEventLogBytes - 1);
  EXPECT_EQ(recorder_.append_events("s_1", {Json(1), Json(2)}).value(), 1u);
  EXPECT_EQ(recorder_.append_events("s_1", {Json(3)}).value(), 0u);
  // The line starts on a fresh line after the unterminated padding.
  EXPECT_EQ(fs::file_size(log), kMaxEventLogBytes - 1 + 3);
}

TEST_F(FlightRecorderTest, VideoChunksAppendExactlyUpToTheCap) {
  const fs::path video = session_ / kSessionVideoName;
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(recorder_.append_video_chunk("s_1", empty).value(), 0u);
  EXPECT_FALSE(fs::exists(video));
  const std::vector<std::uint8_t> first = {'a', 'b'};
  const std::vector<std::uint8_t> second = {'c', '\n'};  // a line feed is video data here
  EXPECT_EQ(recorder_.append_video_chunk("s_1", first).value(), 2u);
  EXPECT_EQ(recorder_.append_video_chunk("s_1", second).value(), 4u);
  EXPECT_EQ(read_file_bounded(video, 16).value(), "abc\n");
  EXPECT_EQ(recorder_.append_video_chunk("s_1", empty).value(), 0u);
  EXPECT_EQ(mode_of(video), 0600u);

  fs::resize_file(video, kMaxVideoBytes);
  EXPECT_EQ(recorder_.append_video_chunk("s_1", first).value(), kMaxVideoBytes + 2);
  fs::resize_file(video, kMaxVideoBytes + 1);
  EXPECT_EQ(recorder_.append_video_chunk("s_1", first).value(), kMaxVideoBytes + 1);
  EXPECT_EQ(fs::file_size(video), kMaxVideoBytes + 1);
  recorder_.set_enabled(false);
  EXPECT_EQ(recorder_.append_video_chunk("s_1", first).error().message(),
            "recorder_disabled_by_default");
}

TEST(FlightRecorderStart, SessionsAreNamedInVnTimeAndNeverShareAFolder) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'700'000'000'042);
  FlightRecorder recorder;
  recorder.open(dir.path(), false, clock);
  EXPECT_EQ(recorder.start_session({}).error().message(), "recorder_disabled_by_default");
  recorder.set_enabled(true);

  StartSessionRequest request;
  request.camera_label = "C922";
  request.width = 1280;
  request.height = 720;
  request.client_build = "web-7";
  request.client_id = "tab-1";
  const SessionMeta first = recorder.start_session(request).value();
  const SessionMeta second = recorder.start_session({}).value();
  EXPECT_EQ(first.session_id, "s_20231115_051320_042");
  EXPECT_EQ(second.session_id, "s_20231115_051320_043") << "same millisecond, next id";
  EXPECT_EQ(second.started_at_ms, 1'700'000'000'043u);
  EXPECT_EQ(first.build_version, std::string(kBuildVersion) + " (web-7)");
  EXPECT_EQ(second.build_version, kBuildVersion);
  EXPECT_EQ(std::string_view(kRecorderBuildNotes).size(), 264u);

  const fs::path folder = dir.path() / "sessions" / first.session_id;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "frames"), 0700u);
  EXPECT_EQ(mode_of(folder / kSessionRecordName), 0600u);
  const std::string record = read_file_bounded(folder / kSessionRecordName, 1 << 16).value();
  EXPECT_EQ(record, dump_json_pretty(OrderedJson(first)));
  EXPECT_TRUE(record.starts_with("{\n  \"sessionId\": \"s_20231115_051320_042\",\n"));
  EXPECT_TRUE(record.ends_with("\"active\": true,\n  \"diagnostics\": null\n}"));
  EXPECT_EQ(read_session_meta(folder / kSessionRecordName)->camera_label, "C922");
  EXPECT_EQ(lines_of(folder / kLabTelemetryLogName),
            (std::vector<std::string>{
                R"({"buildVersion":")" + first.build_version +
                R"(","cameraLabel":"C922","clientId":"tab-1","event":"session_started",)"
                R"("height":720,"page":"leafmark","serverTsMs":1700000000042,"studyMode":"desk",)"
                R"("width":1280})"}));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / kUsageHistoryName)) << "start runs the bootstrap";
}

class RetentionTest : public ::testing::Test {
 protected:
  RetentionTest() { recorder_.open(dir_.path(), true, clock_); }

  fs::path make(const std::string& name, std::uint64_t video_bytes = 0) {
    const fs::path folder = dir_.path() / "sessions" / name;
    fs::create_directories(folder / "frames");
    std::ofstream(folder / kSessionRecordName) << "{}";
    std::ofstream(folder / "frames" / "1_tick_live.jpg") << "jpg";
    if (video_bytes > 0) {
      std::ofstream(folder / kSessionVideoName).close();
      fs::resize_file(folder / kSessionVideoName, video_bytes);
    }
    return folder;
  }
  void set_age(const fs::path& folder, std::chrono::milliseconds age) {
    const std::int64_t ms = clock_->unix_ms() - age.count();
    const struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000},
                                      {ms / 1000, (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  }
  std::vector<std::string> left() { return files_in(dir_.path() / "sessions"); }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FlightRecorder recorder_;
};

std::string numbered(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "s_20250307_0905%02d_000", i);
  return name;
}

TEST_F(RetentionTest, KeepsTheNewest35FoldersByName) {
  for (int i = 0; i < 38; ++i) make(numbered(i));
  make("Backup");
  make("tmp");
  recorder_.apply_retention();
  std::vector<std::string> expected;
  for (int i = 4; i < 38; ++i) expected.push_back(numbered(i));
  expected.push_back("tmp");  // sorts after every "s_" name: the newest
  EXPECT_EQ(left(), expected) << "Backup and the four smallest ids go first";
}

TEST_F(RetentionTest, DeletesFoldersOlderThanSevenDays) {
  for (int i = 0; i < 30; ++i) make(numbered(i));
  set_age(dir_.path() / "sessions" / numbered(0), 8 * 24h);
  set_age(dir_.path() / "sessions" / numbered(1), 7 * 24h);
  recorder_.apply_retention();
  EXPECT_EQ(left().size(), 29u);
  EXPECT_FALSE(fs::exists(dir_.path() / "sessions" / numbered(0)));
}

TEST_F(RetentionTest, ShedsVideoAndFramesFromTheOldestUntilWithinBudget) {
  for (int i = 0; i < 20; ++i) make(numbered(i), 30ull << 20);  // 600 MiB of video
  recorder_.apply_retention();
  ASSERT_EQ(left().size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const fs::path folder = dir_.path() / "sessions" / numbered(i);
    EXPECT_EQ(fs::exists(folder / kSessionVideoName), i >= 4) << i;
    EXPECT_EQ(fs::exists(folder / "frames"), i >= 4) << i;
    EXPECT_TRUE(fs::exists(folder / kSessionRecordName)) << i;
  }
  EXPECT_LE(dir_size_bytes(dir_.path() / "sessions"), kSessionsBudgetBytes);
}

TEST_F(RetentionTest, SheddingNeverReachesThroughALinkedFolder) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "frames");
  std::ofstream(outside / "frames" / "keep.jpg") << "jpg";
  std::ofstream(outside / kSessionVideoName) << "webm";
  fs::create_directory_symlink(outside, dir_.path() / "sessions" / "Backup");
  for (int i = 0; i < 20; ++i) make(numbered(i), 30ull << 20);
  recorder_.apply_retention();
  EXPECT_TRUE(fs::exists(outside / "frames" / "keep.jpg"));
  EXPECT_TRUE(fs::exists(outside / kSessionVideoName));
  EXPECT_FALSE(fs::exists(dir_.path() / "sessions" / numbered(3) / kSessionVideoName))
      << "the budget is still met from real folders";
}

}  // namespace
}  // namespace sorvik::lab
