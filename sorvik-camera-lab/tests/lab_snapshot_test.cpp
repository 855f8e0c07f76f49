// POST "/api/sorvik/lab-snapshot": the admission order, the stored file and
// its name, the prune, the journal line, and the storage failures.
#include "apple_vision/lab_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/rate_limiter.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kStartMs = 1'735'689'600'123;

// The cast to unsigned bytes matters for test data such as 0xFF, which is negative where char is
// signed.
std::string base64_of(std::string_view bytes) {
  return encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the setuid, setgid and sticky bits as well, so a stray one fails the comparison.
// A path that can't be read gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The tests pin the order in which a save can be turned down: body shape (422), rate (429),
// recorder gate (403), snapshots folder (500), image payload (400), file write (500). The journal
// line comes after the stored file. The limiter and the app state share one manual clock, so
// timestamps, file names and the rate window move only when a test moves them.
class LabSnapshotRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->rate_limiter = std::make_shared<SlidingWindowRateLimiter>(clock_);
    // The recorder is off by default, and without this line the saves would end in 403.
    state_->recorder.set_enabled(true);
  }

  HttpResponse call(const Json& body) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/sorvik/lab-snapshot";
    request.raw_path = request.path;
    request.headers.set("content-type", "application/json");
    request.body = dump_json(body);
    return api_lab_snapshot(*state_, request);
  }
  HttpResponse save(std::string_view bytes, std::string_view tag) {
    return call({{"imageBase64", base64_of(bytes)}, {"tag", tag}});
  }
  fs::path snapshots() const { return state_->recorder.snapshots_dir(); }
  // A line that doesn't parse becomes null instead of being dropped, so the number of lines stays
  // right. A missing journal reads as an empty list.
  std::vector<Json> journal() const {
    std::vector<Json> lines;
    std::ifstream in(state_->recorder.events_log_path());
    for (std::string line; std::getline(in, line);)
      lines.push_back(parse_json_strict(line).value_or(Json()));
    return lines;
  }
  // Directory iteration has no defined order, hence the sort. The iterator throws if the folder is
  // missing, so a call here also relies on an earlier request having created it.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(snapshots()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before `state_`, which receives this clock in its initialiser.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStartMs);
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
};

TEST_F(LabSnapshotRoute, RateCheckComesBeforeTheRecorderGateAndCountsItsRefusals) {
  state_->recorder.set_enabled(false);
  // These 120 refusals use up the whole allowance. Once the recorder is on, the next call gets
  // 429, which it could not if the gate came first or if refused calls went uncounted.
  for (int i = 0; i < 120; ++i) {
    HttpResponse reply = save("jpeg", "t");
    ASSERT_EQ(reply.status, 403) << i;
    EXPECT_EQ(reply.body,
              R"({"code":"recorder_disabled_by_default","error":"Local lab snapshot recording )"
              R"(is disabled by default.","ok":false})");
  }
  state_->recorder.set_enabled(true);
  HttpResponse limited = save("jpeg", "t");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            R"({"code":"rate_limited","error":"Snapshot write rate limit exceeded.","ok":false})");
  EXPECT_FALSE(fs::exists(snapshots()));

  // After a full minute the earlier calls have left the window, so saving works again without a
  // reset.
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(save("jpeg", "t").status, 200);
}

TEST_F(LabSnapshotRoute, StoresTheDecodedBytesUnderTheTimeAndTheSafeTag) {
  struct Case {
    Json body;
    std::string file;
    std::string bytes;
    Json event_tag;
    Json meta;
  };
  const std::string fifty(50, 'a');
  // The first payload has a data URL prefix, a space after the comma and a trailing newline, all
  // of which are tolerated. Tags lose their spaces and punctuation and are cut to 36 characters. A
  // tag with nothing left gives the file name "frame", while the journal keeps the empty tag. A
  // missing meta and a null one are both journalled as null, and unknown body keys are ignored.
  const Case cases[] = {
      {{{"imageBase64", "data:image/jpeg;base64, " + base64_of("\xFF\xD8pic") + "\n"},
        {"tag", "Page 3 / left!"},
        {"meta", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}}},
       "1735689600123_Page3left.jpg",
       "\xFF\xD8pic",
       "Page3left",
       {{"a", {{"b", nullptr}, {"y", true}}}, {"z", 1}}},
      {{{"imageBase64", base64_of("\xFF\xD8pic")}, {"tag", "?! /"}, {"extra", 1}},
       "1735689600124_frame.jpg",
       "\xFF\xD8pic",
       "",
       nullptr},
      {{{"imageBase64", base64_of("x")}, {"tag", ""}, {"meta", nullptr}},
       "1735689600125_frame.jpg",
       "x",
       "",
       nullptr},
      {{{"imageBase64", base64_of("long")}, {"tag", fifty}, {"meta", "note"}},
       "1735689600126_" + std::string(36, 'a') + ".jpg",
       "long",
       std::string(36, 'a'),
       "note"},
  };
  std::int64_t ts = kStartMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HttpResponse reply = call(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body,
              dump_json(Json{{"bytes", c.bytes.size()}, {"file", c.file}, {"ok", true}}));
    const fs::path file = snapshots() / c.file;
    EXPECT_EQ(read_text(file), c.bytes);
    EXPECT_EQ(mode_of(file), 0600u);
    const Json expected_event = {{"bytes", c.bytes.size()}, {"event", "snapshot_saved"},
                                 {"file", c.file},          {"meta", c.meta},
                                 {"serverTsMs", ts},        {"tag", c.event_tag}};
    // Stops the test before `back()` is called on an empty vector, which would be undefined.
    ASSERT_FALSE(journal().empty());
    EXPECT_EQ(journal().back(), expected_event);
    clock_->advance(std::chrono::milliseconds(1));
    ++ts;
  }
  EXPECT_EQ(mode_of(snapshots()), 0700u);
  EXPECT_EQ(mode_of(state_->recorder.events_log_path()), 0600u);
  // Each record must end its own line, or the next append would run into it and neither would
  // parse.
  EXPECT_EQ(read_text(state_->recorder.events_log_path()).back(), '\n');
}

TEST_F(LabSnapshotRoute, RefusesPayloadsThatAreNotStrictBase64OrOutOfSize) {
  const std::string largest(kMaxSnapshotBytes, 'j');
  // Besides the two empty payloads, these break one rule each: "QUI" lacks its padding, the next
  // has a newline in the middle, "-_-_" uses the URL alphabet, and "QR==" has non-zero bits after
  // its last byte (the strict form of that byte, "A", is "QQ=="). The last decodes to one byte
  // more than the limit.
  for (const std::string& text :
       {std::string(), std::string("data:image/jpeg;base64,"), std::string("QUI"),
        std::string("QUJD\nREVG"), std::string("-_-_"), std::string("QR=="),
        base64_of(largest + "j")}) {
    // Shortened because the oversized payload would otherwise flood the failure message.
    SCOPED_TRACE(text.substr(0, 16));
    HttpResponse reply = call({{"imageBase64", text}, {"tag", "t"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"code":"invalid_snapshot","error":"Invalid snapshot image.","ok":false})");
  }
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(fs::exists(state_->recorder.events_log_path()));

  HttpResponse accepted = save(largest, "big");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The limit is inclusive: exactly `kMaxSnapshotBytes` is stored in full.
  EXPECT_EQ(fs::file_size(snapshots() / "1735689600123_big.jpg"), kMaxSnapshotBytes);
}

TEST_F(LabSnapshotRoute, BodiesOfTheWrongShapeAreRefusedBeforeTheRateCheck) {
  for (const Json& body : {Json{{"imageBase64", "eA=="}}, Json{{"tag", "t"}},
                           Json{{"imageBase64", "eA=="}, {"tag", 3}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(call(body).status, 422);
  }
  // All 120 saves must pass within the same window. Had the three malformed bodies been counted,
  // 117 would be left and the save at i = 117 would get 429.
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(save("x", "t").status, 200) << i;
    clock_->advance(std::chrono::milliseconds(1));
  }
}

TEST_F(LabSnapshotRoute, KeepsTheNewestFortyAndNeverTouchesFoldersOrWritesInProgress) {
  // "0_keep" sorts before any name that starts with the timestamp, just as the dot file below
  // does. A prune that simply took the first names in order would remove these two first.
  ASSERT_TRUE(fs::create_directories(snapshots() / "0_keep"));
  // What the atomic writer of a concurrent save holds: sorts before any snapshot.
  testing::write_test_file(snapshots() / ".1735689600000_tag.jpg.tmp", "partial");
  std::vector<std::string> saved;
  for (int i = 0; i < 41; ++i) {
    HttpResponse reply = save("frame " + std::to_string(i), "tag");
    ASSERT_EQ(reply.status, 200) << reply.body;
    saved.push_back(parse_json_strict(reply.body)->at("file").get<std::string>());
    clock_->advance(std::chrono::milliseconds(1));
  }
  std::vector<std::string> expected = {".1735689600000_tag.jpg.tmp", "0_keep"};
  // Of the 41 saves only the first is gone, so the limit of 40 counts snapshots alone and not the
  // folder or the file in progress.
  expected.insert(expected.end(), saved.begin() + 1, saved.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(LabSnapshotRoute, ASnapshotSavedAfterTheClockStepsBackIsKept) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(save("frame", "t").status, 200);
    clock_->advance(std::chrono::milliseconds(1));
  }
  // The clock now stands 4960 ms before the first save, so a name built from it would sort as the
  // oldest of 41 and the prune that follows the save would delete the new image. The test takes
  // the name from the reply and doesn't fix what it must be.
  clock_->advance(std::chrono::milliseconds(-5000));
  HttpResponse reply = save("after the step", "t");
  ASSERT_EQ(reply.status, 200);
  const std::string file = parse_json_strict(reply.body)->at("file").get<std::string>();
  EXPECT_EQ(read_text(snapshots() / file), "after the step") << "a 200 stands for a stored image";
}

TEST_F(LabSnapshotRoute, TwoSavesInOneMillisecondKeepBothUnderTheirOwnNames) {
  ASSERT_EQ(save("first", "same").status, 200);
  HttpResponse second = save("second", "same");
  ASSERT_EQ(second.status, 200);
  // The taken name moves the second save one millisecond ahead instead of overwriting the first.
  // The journal's `serverTsMs` moves with it, so the record and the file name still agree.
  EXPECT_EQ(second.body, R"({"bytes":6,"file":"1735689600124_same.jpg","ok":true})");
  EXPECT_EQ(read_text(snapshots() / "1735689600123_same.jpg"), "first");
  EXPECT_EQ(read_text(snapshots() / "1735689600124_same.jpg"), "second");
  const std::vector<Json> lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["file"], "1735689600124_same.jpg");
  EXPECT_EQ(lines[1]["serverTsMs"], kStartMs + 1);
}

TEST_F(LabSnapshotRoute, JournalThatCannotBeAppendedDoesNotUndoTheSave) {
  // A directory at the journal's path makes the append fail whatever the user's permissions are.
  ASSERT_TRUE(fs::create_directories(state_->recorder.events_log_path()));
  HttpResponse reply = save("kept", "t");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(read_text(snapshots() / "1735689600123_t.jpg"), "kept");
}

TEST_F(LabSnapshotRoute, StorageFailuresAreServerErrors) {
  // A file where the snapshots folder belongs.
  testing::write_test_file(snapshots(), "not a folder");
  HttpResponse no_dir = save("x", "t");
  EXPECT_EQ(no_dir.status, 500);
  EXPECT_EQ(no_dir.body,
            R"({"code":"snapshot_dir_error","error":"Failed to prepare local snapshot storage.",)"
            R"("ok":false})");
  fs::remove(snapshots());

  // A file size limit below the image: the write fails even for root.
  ASSERT_EQ(save("", "warm").status, 400);  // creates the folder
  // The lambda limits the file size cap to this one save. It is lifted when the lambda returns,
  // before the checks run or anything else in the process writes a file.
  HttpResponse failed = [&] {
    testing::FileSizeLimit limit(4);
    EXPECT_TRUE(limit.active());
    return save("more than four bytes", "t");
  }();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"code":"snapshot_write_error","error":"Failed to persist snapshot.","ok":false})");
  // A failed write must leave neither a partial image nor a temporary, and no journal line for a
  // file that doesn't exist.
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(journal().empty());
}

}  // namespace
}  // namespace sorvik::lab
