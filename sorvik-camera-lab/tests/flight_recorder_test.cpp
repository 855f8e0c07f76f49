#include "recorder/flight_recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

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

  clock_->advance(1ms);
  fs::create_directories(session_ / "frames" / (now() + "_tick_live.jpg"));
  EXPECT_FALSE(save("tick", "live"));
}

}  // namespace
}  // namespace sorvik::lab
