// The corpus miner: discovery, frame folders and ffmpeg, the track and hand
// rules, transcript sidecars, and whole runs against the scripted fake
// helper and, once, real ffmpeg with the real helper.
#include "corpus_miner/corpus_miner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "corpus_miner/corpus_tracks.hpp"
#include "env_guard.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/files.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
namespace cm = corpus_miner;
namespace li = lesson_intelligence;

// Parent folders are made first, so a nested name such as "b/2.mp4" needs no setup of its own. An
// existing file is truncated, which lets the sidecar test replace clip.whisper.json by calling
// this again.
void touch(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing fixture shows up later, when
// the caller parses the text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const fs::path kFixtures = SORVIK_FIXTURE_DIR;

// Stands in for ffmpeg: records the call and writes `frames` JPEG files
// through the output pattern, or fails as told.
class FakeFfmpeg final : public CommandRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& command) override {
    // The call is recorded before any failure is played out, so a test can count attempts whether
    // or not they succeed.
    calls.push_back(command);
    if (spawn_error) return fail(Error("No such file or directory (os error 2)").context("run"));
    // The miner passes the output pattern as the last argument. The fake takes just its folder and
    // numbers the files itself, from 1 as ffmpeg does; it does not turn a doubled "%%" in the
    // folder back into "%".
    const fs::path pattern = command.args.back();
    for (int n = 1; n <= frames; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%06d.jpg", n);
      touch(pattern.parent_path() / name, frame_bytes);
    }
    // A file that is no frame lies in the same folder. Tests that expect exactly 3 or 6 analyzed
    // frames therefore also show that it is not counted, and that the folder can be removed with
    // it inside.
    if (!frames_only) touch(pattern.parent_path() / "notes.txt");
    ProcessResult result;
    result.exit_code = exit_code;
    result.stderr_text = stderr_text;
    return result;
  }

  std::vector<ProcessSpec> calls;
  int frames = 3;
  std::string frame_bytes = "jpeg";
  int exit_code = 0;
  std::string stderr_text;
  bool spawn_error = false;
  bool frames_only = false;
};

class CorpusMiner : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("SORVIK_APPLE_VISION_BIN");
    env_.unset("KAVRANO_FAKE_HELPER_SCRIPT");
    // An existing program lets the ffmpeg lookup succeed. It is not started, because the commands
    // go to the fake runner set below.
    env_.set("SORVIK_FFMPEG_BIN", "/bin/true");
    // With the variable unset and both fallbacks absent no helper can be found. Tests that want
    // presence answers set the variable or services_.presence themselves; in the others the
    // frames' queries fail, which is a video error and not a failed run.
    sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
    // A daemon kept from an earlier test would have been started with that test's helper and
    // script, so it is dropped before this test starts its own.
    sorvik_apple_vision::drop_daemons_for_test();
    fs::create_directories(temp_);
    services_.runner = ffmpeg_;
    services_.temp_dir = temp_;
    config_.adult_consented = true;
    config_.input_path = corpus_;
    hub_ = LessonIntelligenceHub::create(dir_.path() / "data");
    fs::create_directories(dir_.path() / "data" / "lab-sessions");
  }
  void TearDown() override {
    sorvik_apple_vision::drop_daemons_for_test();
    sorvik_apple_vision::set_helper_fallbacks_for_test(fs::path(), fs::path());
  }

  // The fake helper answers every presence frame with this reply.
  void fake_helper_replies(const Json& reply) {
    // Call this before mine(): the helper and its script are picked up through the two environment
    // variables set here.
    const fs::path script = dir_.path() / "script.json";
    std::ofstream(script) << Json{{"presenceDaemon", {{{"reply", reply}}}}}.dump();
    env_.set("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY);
    env_.set("KAVRANO_FAKE_HELPER_SCRIPT", script.string());
  }
  // For runs that should yield a report. A refused run is noted as a failure and replaced by an
  // empty report, so the test can go on; tests that expect a refusal call mine_video_corpus
  // directly. The streamed error() is evaluated only when the expectation fails, so it is not read
  // from a good result.
  CorpusMiningReport mine() {
    auto report = cm::mine_video_corpus(config_, *hub_, services_);
    EXPECT_TRUE(report.has_value()) << report.error().chain();
    return report.value_or(CorpusMiningReport{});
  }
  bool temp_is_empty() { return fs::is_empty(temp_); }

  testing::EnvGuard env_;
  // Must stay declared before corpus_ and temp_, whose initialisers call dir_.path(); members are
  // initialised in order of declaration.
  testing::TempDir dir_{"corpus-miner"};
  fs::path corpus_ = dir_.path() / "corpus";
  fs::path temp_ = dir_.path() / "tmp";
  // services_.runner shares this object, so a test sees the recorded calls through ffmpeg_, and
  // assigning a fresh FakeFfmpeg to *ffmpeg_ resets the runner the miner uses.
  std::shared_ptr<FakeFfmpeg> ffmpeg_ = std::make_shared<FakeFfmpeg>();
  cm::MinerServices services_;
  CorpusMinerConfig config_;
  std::shared_ptr<LessonIntelligenceHub> hub_;
};

Json astronaut_face() {
  return Json::parse(read_text(kFixtures / "corpus_miner" / "astronaut_face.json"));
}

// The face moved sideways so that its box centre sits at x.
Json face_centred_at(double x) {
  Json face = astronaut_face();
  const double dx = x - (face["bbox"]["x"].get<double>() + face["bbox"]["w"].get<double>() / 2);
  // The box is an object, not an array, so the loop below passes it by and it has to be moved
  // here. The loop expects each array in the fixture to hold points with an "x"; scalar fields
  // stay as they are.
  face["bbox"]["x"] = face["bbox"]["x"].get<double>() + dx;
  for (auto& [key, value] : face.items())
    if (value.is_array())
      for (auto& point : value) point["x"] = point["x"].get<double>() + dx;
  return face;
}

Json presence_reply(Json faces, Json hands = Json::array()) {
  return {{"ok", true},         {"elapsedMs", 1.0},  {"imageWidth", 640},
          {"imageHeight", 480}, {"rawFaces", faces}, {"rawHands", hands}};
}

// Extensions match in any letter case (c.MOV, e.WebM). Names that start with a dot are left out,
// and so is what lies in a folder named that way; "f." and "mkv" have no usable extension. The
// result is sorted by path, although b/2.mp4 is created first.
TEST_F(CorpusMiner, DiscoveryOrderFiltersAndLimit) {
  for (const char* name : {"b/2.mp4", "b/1.mp4", "a.mp4", "c.MOV", "d.avi", "notes.txt",
                           ".hidden.mp4", "._a.mp4", ".dot/x.mp4", "e.WebM", "f.", "mkv"})
    touch(corpus_ / name);
  // The walk follows neither link: link.mp4 and linked/1.mp4 are absent from the expected list, so
  // a video is not mined twice. Asked about directly, link.mp4 still counts as a supported file in
  // the table below.
  fs::create_symlink(corpus_ / "a.mp4", corpus_ / "link.mp4");
  fs::create_directory_symlink(corpus_ / "b", corpus_ / "linked");
  std::vector<fs::path> found;
  cm::collect_videos_recursive(corpus_, found);
  std::vector<fs::path> expected;
  for (const char* name : {"a.mp4", "b/1.mp4", "b/2.mp4", "c.MOV", "e.WebM"})
    expected.push_back(corpus_ / name);
  EXPECT_EQ(found, expected);

  struct Case {
    const char* path;
    bool supported;
  } cases[] = {{"c.MOV", true},    {"d.avi", false},   {"notes.txt", false},  {"b", false},
               {"._a.mp4", false}, {"link.mp4", true}, {"missing.mp4", false}};
  for (const auto& c : cases)
    EXPECT_EQ(cm::is_supported_video_file(corpus_ / c.path), c.supported) << c.path;

  // The limit applies after sorting, so the two videos are a.mp4 and b/1.mp4. The input path is
  // argument 4, right after "-i".
  config_.max_videos = 2;
  CorpusMiningReport limited = mine();
  EXPECT_EQ(limited.videos_discovered, 2u);
  ASSERT_EQ(ffmpeg_->calls.size(), 2u);
  EXPECT_EQ(ffmpeg_->calls[1].args[4], (corpus_ / "b/1.mp4").string());

  // The input may also be a single file. An unsupported one gives an empty report with no videos,
  // not a refused run.
  config_.input_path = corpus_ / "c.MOV";
  config_.max_videos.reset();
  EXPECT_EQ(mine().videos_discovered, 1u);
  config_.input_path = corpus_ / "d.avi";
  EXPECT_EQ(mine().videos_discovered, 0u);
}

TEST_F(CorpusMiner, StemTimestampsAndTheFfmpegCall) {
  // The stem goes into a folder name, so just ASCII letters, digits, "-" and "_" survive. It is
  // cut to 24 characters, and a name with nothing left becomes "video". The last extension is
  // removed before the remaining dots are dropped, hence "a-b_cd" from "a-b_c.d.mkv".
  struct Case {
    const char* file;
    const char* stem;
  } cases[] = {{"Lớp 3 (tiết 2).mp4", "Lp3tit2"},
               {"abcdefghijklmnopqrstuvwxyzabcd.mp4", "abcdefghijklmnopqrstuvwx"},
               {"!!! ().mp4", "video"},
               {"a-b_c.d.mkv", "a-b_cd"}};
  for (const auto& c : cases) EXPECT_EQ(cm::frame_dir_stem(c.file), c.stem) << c.file;

  // The frame index counts from 0 and the time is index * 1000 / fps: 4 * 1000 / 3 is 1333.3,
  // given as 1333, and 1 * 1000 / 0.5 is 2000.
  EXPECT_EQ(cm::frame_timestamp_ms(4, 3.0), 1333u);
  EXPECT_EQ(cm::frame_timestamp_ms(1, 0.5), 2000u);
  EXPECT_EQ(cm::frame_timestamp_ms(0, 10.0), 0u);

  touch(corpus_ / "Lớp 3 (tiết 2).mp4");
  // The source is asked for a number of bytes and returns two hex digits for each. The 12 digits
  // expected in the folder name thus mean a request for 6 bytes.
  services_.random_hex = [](std::size_t n) { return Result<std::string>(std::string(2 * n, 'a')); };
  config_.fps = 0.2;  // mining clamps again
  mine();
  ASSERT_EQ(ffmpeg_->calls.size(), 1u);
  const ProcessSpec& command = ffmpeg_->calls[0];
  EXPECT_EQ(command.program, "/bin/true");
  const std::string dir =
      (temp_ / ("kavrano_corpus_miner_Lp3tit2_" + std::to_string(::getpid()) + "_aaaaaaaaaaaa"))
          .string();
  // The requested rate of 0.2 reaches ffmpeg as 0.500, written with three decimals. The video path
  // is one argument of its own, so its spaces, brackets and accented letters need no quoting. The
  // scale filter fixes the height at 480 and picks an even width that keeps the aspect ratio.
  EXPECT_EQ(command.args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-i",
                                                    (corpus_ / "Lớp 3 (tiết 2).mp4").string(),
                                                    "-vf", "fps=0.500,scale=-2:480", "-q:v", "4",
                                                    dir + "/frame_%06d.jpg"}));
  EXPECT_EQ(command.timeout, std::chrono::minutes(30));
  // No helper is set up, so the presence queries fail here; the frame folder has to go on that
  // path as well.
  EXPECT_TRUE(temp_is_empty());
}

// A '%' in the temporary folder's path is no part of ffmpeg's pattern.
TEST_F(CorpusMiner, APercentInTheFolderIsNotAPattern) {
  touch(corpus_ / "clip.mp4");
  const fs::path odd = temp_ / "q%d";
  fs::create_directories(odd);
  services_.temp_dir = odd;
  services_.random_hex = [](std::size_t n) { return Result<std::string>(std::string(2 * n, 'c')); };
  mine();
  // In an ffmpeg pattern "%%" stands for one "%", so the folder's "q%d" must arrive as "q%%d"
  // while the "%06d" of the file name stays. The fake writes into a folder literally named "q%%d",
  // which is why this test looks at the argument and not at the frames or the clean-up.
  ASSERT_EQ(ffmpeg_->calls.size(), 1u);
  EXPECT_EQ(ffmpeg_->calls[0].args.back(),
            (temp_ / "q%%d").string() + "/kavrano_corpus_miner_clip_" + std::to_string(::getpid()) +
                "_cccccccccccc/frame_%06d.jpg");
}

TEST_F(CorpusMiner, FrameFolderAndFfmpegFailuresAreVideoErrors) {
  touch(corpus_ / "clip.mp4");
  // A fixed suffix makes the folder name predictable, so the "name taken" case can create that
  // folder before the miner does. The process id matches because mining runs inside the test
  // process.
  auto fixed_suffix = [](std::size_t n) { return Result<std::string>(std::string(2 * n, 'b')); };
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string error;
  };
  const fs::path taken =
      temp_ / ("kavrano_corpus_miner_clip_" + std::to_string(::getpid()) + "_bbbbbbbbbbbb");
  const std::vector<Case> cases = {
      {"empty stderr", [&] { ffmpeg_->exit_code = 1; },
       "video[0]: ffmpeg frame extraction exited with exit status: 1: unknown error"},
      {"stderr text",
       [&] {
         ffmpeg_->exit_code = 69;
         // The message is trimmed at both ends, and the byte 0xff, which is not valid UTF-8, comes
         // out as the replacement character EF BF BD. With empty stderr the text "unknown error"
         // takes its place.
         ffmpeg_->stderr_text = "  clip.mp4: Invalid data found \xff\n";
       },
       "video[0]: ffmpeg frame extraction exited with exit status: 69: clip.mp4: Invalid data "
       "found \xEF\xBF\xBD"},
      {"spawn", [&] { ffmpeg_->spawn_error = true; },
       "video[0]: failed to spawn ffmpeg: No such file or directory (os error 2)"},
      {"random source",
       [&] {
         services_.random_hex = [](std::size_t) -> Result<std::string> {
           return fail("no entropy");
         };
       },
       "video[0]: failed to create temp frame dir: no entropy"},
      {"name taken",
       [&] {
         services_.random_hex = fixed_suffix;
         // A folder that already exists must be an error, not be reused: it could hold someone
         // else's files, which would then be read as frames and deleted. The 17 is EEXIST.
         fs::create_directory(taken);
       },
       "video[0]: failed to create temp frame dir: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    *ffmpeg_ = FakeFfmpeg{};
    // Cleared for each case, since an earlier one may have left a failing or fixed source behind;
    // when none is set the miner uses its own.
    services_.random_hex = nullptr;
    c.arrange();
    CorpusMiningReport report = mine();
    EXPECT_EQ(report.video_errors, std::vector<std::string>{c.error}) << c.label;
    EXPECT_EQ(report.videos_processed, 0u) << c.label;
    // A video that fails is listed in video_errors and not counted as processed, but the run as a
    // whole still reports ok.
    EXPECT_TRUE(report.ok);
    // The folder the test made itself goes first, so the next check sees just what the miner left.
    // In the other cases the path does not exist and remove_all does nothing.
    fs::remove_all(taken);
    EXPECT_TRUE(temp_is_empty()) << c.label;
  }
}

TEST_F(CorpusMiner, FrameFolderIsPrivateAndGoneAfterward) {
  touch(corpus_ / "clip.mp4");
  std::optional<fs::perms> seen;
  // The hook takes the helper's place and runs while the frames are on disk, the one moment at
  // which a test can look at the folder's permissions from inside the run.
  services_.presence = [&](std::span<const std::uint8_t>) {
    for (const auto& entry : fs::directory_iterator(temp_)) seen = entry.status().permissions();
    return Result<sorvik_apple_vision::FastPresenceResult>(
        sorvik_apple_vision::FastPresenceResult{.ok = true});
  };
  CorpusMiningReport report = mine();
  ASSERT_TRUE(seen.has_value());
  // owner_all is mode 0700: other users of the machine can neither list nor open the extracted
  // frames.
  EXPECT_EQ(*seen, fs::perms::owner_all);
  // The hook's replies are ok but hold no faces. Such frames still count as analyzed and the video
  // as processed.
  EXPECT_EQ(report.frames_analyzed, 3u);
  EXPECT_EQ(report.videos_processed, 1u);
  EXPECT_EQ(report.raw_frames_retained, 0u);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CorpusMiner, GatesEndTheRunBeforeAnythingIsTouched) {
  touch(corpus_ / "clip.mp4");
  config_.adult_consented = false;
  auto refused = cm::mine_video_corpus(config_, *hub_, services_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Gate #14 blocked: --adult-consented-corpus"));
  config_.adult_consented = true;
  config_.input_path = corpus_ / "nowhere";
  EXPECT_EQ(cm::mine_video_corpus(config_, *hub_, services_).error().message(),
            "Input corpus path does not exist.");
  // Covers both refusals above: neither the missing consent nor the missing path got as far as
  // ffmpeg.
  EXPECT_TRUE(ffmpeg_->calls.empty());
}

TEST_F(CorpusMiner, FfmpegFoundOnlyOnPathIsRunByItsFullPath) {
  // The fixed locations are searched before PATH, so an ffmpeg installed there would be found
  // first and the PATH part could not be tested.
  for (const char* fixed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"})
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists here";
  const fs::path bin = dir_.path() / "bin";
  touch(bin / "ffmpeg");
  fs::create_directories(dir_.path() / "decoy" / "ffmpeg");  // a folder is no program
  env_.set("SORVIK_FFMPEG_BIN", "  " + (dir_.path() / "decoy" / "ffmpeg").string() + " ");
  // The empty entry before the first colon and the folder named "ffmpeg" in decoy are both passed
  // over, and the search goes on to bin.
  env_.set("PATH", ":" + (dir_.path() / "decoy").string() + ":" + bin.string());
  EXPECT_EQ(cm::resolve_ffmpeg_binary(), bin / "ffmpeg");
  touch(corpus_ / "clip.mp4");
  mine();
  ASSERT_EQ(ffmpeg_->calls.size(), 1u);
  EXPECT_EQ(ffmpeg_->calls[0].program, bin / "ffmpeg");

  // With just the decoy left nothing is found. That refuses the whole run with one error, unlike a
  // failed ffmpeg call, which is charged to its video.
  env_.set("PATH", (dir_.path() / "decoy").string());
  EXPECT_EQ(cm::resolve_ffmpeg_binary(), std::nullopt);
  EXPECT_EQ(cm::mine_video_corpus(config_, *hub_, services_).error().message(),
            "ffmpeg binary not found (checked SORVIK_FFMPEG_BIN, /opt/homebrew/bin/ffmpeg, "
            "/usr/local/bin/ffmpeg, and PATH).");
}

TEST(CorpusTracks, FacesBecomeTracksByMidlineAndScore) {
  // x is the left edge, so face(0.6, 0.2) has its centre at 0.7. All heights are 0.3, which leaves
  // width and confidence to set the score.
  auto face = [](double x, double w, double conf = 0.9) {
    sorvik_cv::RawFaceLandmarks f;
    f.bbox = {x, 0.2, w, 0.3};
    f.confidence = conf;
    return f;
  };
  using Ids = std::vector<std::pair<std::string_view, std::size_t>>;
  struct Case {
    const char* label;
    std::vector<sorvik_cv::RawFaceLandmarks> faces;
    Ids expected;
  };
  // At most two faces get a track, those with the best scores. On different sides of the midline
  // they become left and right, in whatever order they were listed; on the same side they become
  // primary and secondary by score. In "both left: by score" the centres are 0.05 and 0.3, and the
  // wider second face is primary.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {face(0.6, 0.2)}, {{"track_primary", 0}}},
      {"either side", {face(0.2, 0.2), face(0.6, 0.2)}, {{"track_left", 0}, {"track_right", 1}}},
      {"right listed first",
       {face(0.6, 0.2), face(0.2, 0.2)},
       {{"track_left", 1}, {"track_right", 0}}},
      {"both left: by score",
       {face(0.0, 0.1), face(0.2, 0.2)},
       {{"track_primary", 1}, {"track_secondary", 0}}},
      {"equal scores keep order",
       {face(0.0, 0.2), face(0.1, 0.2)},
       {{"track_primary", 0}, {"track_secondary", 1}}},
      {"third face untracked",
       {face(0.45, 0.05), face(0.2, 0.2), face(0.6, 0.2)},
       {{"track_left", 1}, {"track_right", 2}}},
      {"floor on confidence",
       {face(0.6, 0.2, 0.0), face(0.1, 0.2, 0.04)},
       {{"track_left", 1}, {"track_right", 0}}},
      {"pixel boxes: half the widest edge",
       {face(100, 200), face(500, 200)},
       {{"track_left", 0}, {"track_right", 1}}},
      {"pixel boxes both left",
       {face(10, 100), face(150, 100), face(700, 50)},
       {{"track_primary", 0}, {"track_secondary", 1}}},
  };
  // For pixel boxes the midline comes from all faces, even one without a track. In the last case
  // the right edges are 110, 250 and 750, so the midline is 375 and the centres 60 and 200 are
  // both left. Taken from the two tracked faces alone it would be 125 and would split them.
  for (const auto& c : cases) {
    Ids got;
    // face_index points into the list as it was passed in, not into a sorted copy, so callers can
    // use it on their own faces.
    for (const auto& e : cm::assign_tracks(c.faces)) got.emplace_back(e.track_id, e.face_index);
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

TEST(CorpusTracks, HandsGoToTheNearestTrackByWristKnuckleOrTip) {
  std::vector<sorvik_cv::RawFaceLandmarks> faces(3);
  faces[0].bbox = {0.2, 0.2, 0.2, 0.3};   // centre 0.3
  faces[1].bbox = {0.6, 0.2, 0.2, 0.3};   // centre 0.7
  faces[2].bbox = {0.44, 0.2, 0.1, 0.3};  // centre 0.49, untracked
  const std::vector<cm::TrackEntry> entries = {{"track_left", 0}, {"track_right", 1}};
  auto joint = [](double x) { return sorvik_cv::Joint2D{.x = x, .y = 0.5}; };
  std::vector<sorvik_cv::RawHandPose> hands(6);
  hands[0].wrist = joint(0.75);
  hands[0].middle.mcp = joint(0.1);  // the wrist decides
  hands[1].middle.mcp = joint(0.66);
  hands[1].index.tip = joint(0.1);
  hands[2].index.tip = joint(0.55);
  hands[3].thumb_tip = joint(0.9);  // none of the three joints: the first track
  hands[4].wrist = joint(0.5);      // a tie: the first track
  hands[5].wrist = joint(0.51);     // under the untracked face: still the nearest track
  // The results are positions in entries, not in faces. Hand 2 has just an index tip at 0.55,
  // which is 0.25 from the left centre and 0.15 from the right one, so it goes to entry 1.
  EXPECT_EQ(cm::assign_hands(entries, faces, hands), (std::vector<std::size_t>{1, 1, 1, 0, 0, 1}));
  const std::vector<cm::TrackEntry> single = {{"track_primary", 1}};
  // With one track each hand goes to entry 0, even though that entry refers to face 1.
  EXPECT_EQ(cm::assign_hands(single, faces, hands), std::vector<std::size_t>(6, 0));
}

// A segment counts from a confidence of 0.3 and reaches 150 ms past each end. For 100 to 200 ms
// that makes 350 heard and 351 not; 5500 lies inside the second segment, whose 0.29 is too low. At
// time 0 the early edge, 100 - 150, must stop at 0, as unsigned values would wrap round.
TEST(CorpusTracks, SpeechOverlapHonoursConfidenceAndSlack) {
  std::vector<li::LocalWhisperSegment> segments(2);
  segments[0] = {.start_ms = 100, .end_ms = 200, .text = "a", .acoustic_confidence = 0.3};
  segments[1] = {.start_ms = 5000, .end_ms = 6000, .text = "b", .acoustic_confidence = 0.29};
  for (auto [ms, heard] : std::vector<std::pair<std::uint64_t, bool>>{
           {0, true}, {350, true}, {351, false}, {5500, false}})
    EXPECT_EQ(cm::speech_overlaps(segments, ms), heard) << ms;
  // Adding the slack to the largest possible end must saturate; if it wrapped round, the end would
  // fall before the start and the speech would be missed.
  segments[0].end_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(cm::speech_overlaps(segments, std::numeric_limits<std::uint64_t>::max()));
}

TEST(WhisperSidecar, SegmentFieldsTakeTheFirstSpellingPresent) {
  struct Case {
    const char* element;
    std::optional<li::LocalWhisperSegment> expected;
  };
  using S = li::LocalWhisperSegment;
  // "start" and "end" are seconds, the Ms spellings milliseconds, with 1500.5 rounded to 1501. A
  // negative startMs gives way to "start", other negative times become 0, and an end before its
  // start is raised to it: 7 and 3 give 7 and 7. Confidence is 0.8 when nothing states it and is
  // kept within 0.05 and 1. For the role the first key present decides, even when its value is
  // unusable.
  const std::vector<Case> cases = {
      {R"({"text":"  hi ","start":1.5,"end":2})", S{1500, 2000, "hi", 0.8, {}}},
      {R"({"text":"a","startMs":1500.5})", S{1501, 1501, "a", 0.8, {}}},
      {R"({"text":"a","start_ms":7,"end_ms":3})", S{7, 7, "a", 0.8, {}}},
      {R"({"text":"a","start":-3,"end":-1})", S{0, 0, "a", 0.8, {}}},
      {R"({"text":"a","startMs":-4,"start":2})", S{2000, 2000, "a", 0.8, {}}},
      {R"({"text":"a","startMs":"9","endMs":12})", S{0, 12, "a", 0.8, {}}},
      {R"({"text":"a","avg_logprob":-10})", S{0, 0, "a", 0.05, {}}},
      {R"({"text":"a","no_speech_prob":0.99})", S{0, 0, "a", 0.05, {}}},
      {R"({"text":"a","confidence":1.7,"avg_logprob":-0.1})", S{0, 0, "a", 1.0, {}}},
      {R"({"text":"a","confidence":"x","noSpeechProb":0.25})", S{0, 0, "a", 0.75, {}}},
      {R"({"text":"a","speakerRole":" teacher ","speaker":"x"})", S{0, 0, "a", 0.8, "teacher"}},
      {R"({"text":"a","speakerRole":5,"speaker":"x"})", S{0, 0, "a", 0.8, {}}},
      {R"({"text":"a","speaker_role":"  ","speaker":"x"})", S{0, 0, "a", 0.8, {}}},
      {R"({"start":1})", std::nullopt},
      {R"({"text":" \t "})", std::nullopt},
      {R"({"text":3})", std::nullopt},
      {R"(["text"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cm::parse_whisper_segment_value(Json::parse(c.element));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.element;
    // The assertion above made both sides agree, so an empty result here was expected and has no
    // fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->text, c.expected->text) << c.element;
    EXPECT_EQ(got->start_ms, c.expected->start_ms) << c.element;
    EXPECT_EQ(got->end_ms, c.expected->end_ms) << c.element;
    EXPECT_NEAR(got->acoustic_confidence, c.expected->acoustic_confidence, 1e-9) << c.element;
    EXPECT_EQ(got->speaker_role, c.expected->speaker_role) << c.element;
  }
  // A log probability becomes a confidence through the exponential: exp(-0.1) is about 0.905,
  // while exp(-10) in the table falls below the floor and gives 0.05.
  auto logprob = cm::parse_whisper_segment_value(Json::parse(R"({"text":"a","avg_logprob":-0.1})"));
  EXPECT_NEAR(logprob->acoustic_confidence, 0.905, 0.001);
}

TEST(WhisperSidecar, SearchOrderArrayFormsAndSizeCap) {
  testing::TempDir dir("whisper");
  const fs::path video = dir.path() / "videos" / "clip.mp4";
  const fs::path extra = dir.path() / "whisper";
  touch(video);
  // Also checks on each call that matched says the same as the segment list: a sidecar that yields
  // no segment is no match.
  auto texts = [&](const std::optional<fs::path>& whisper_dir) {
    std::vector<std::string> out;
    auto found = cm::find_whisper_sidecar(video, whisper_dir);
    for (const auto& s : found.segments) out.push_back(s.text);
    EXPECT_EQ(found.matched, !out.empty());
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(extra), Texts{});

  // The extra folder is searched just when it is passed in, so the same file is missed without it.
  touch(extra / "clip.json", R"([{"text":"extra"}])");
  EXPECT_EQ(texts(std::nullopt), Texts{});
  EXPECT_EQ(texts(extra), Texts{"extra"});

  // A sidecar beside the video wins over the extra folder. Segments are sorted by start time and
  // equal starts keep their file order, so "early" stays ahead of "tie".
  touch(
      video.parent_path() / "clip.json",
      R"({"segments":[{"text":"late","start":2},{"text":"early","start":1},{"text":"tie","start":1}]})");
  EXPECT_EQ(texts(extra), (Texts{"early", "tie", "late"}));

  touch(video.parent_path() / "clip.whisper.json",
        R"({"whisperSegments":null,"segments":[{"text":"no"}]})");
  EXPECT_EQ(texts(extra), (Texts{"early", "tie", "late"})) << "a null first key makes it unusable";
  touch(video.parent_path() / "clip.whisper.json", R"({"whisper_segments":[{"text":""},7]})");
  EXPECT_EQ(texts(extra), (Texts{"early", "tie", "late"})) << "no segment: the next file";
  // With a usable segment clip.whisper.json comes before clip.json, and a bare array is accepted
  // as well as an object.
  touch(video.parent_path() / "clip.whisper.json", R"([{"text":"whisper"}])");
  EXPECT_EQ(texts(extra), Texts{"whisper"});

  // Past the cap the file is passed over, however valid.
  std::string big = R"([{"text":"big"})";
  // Blanks before the closing bracket keep the JSON valid while the file grows past the cap, so
  // size is the one reason to pass it over.
  big.append(cm::kMaxSidecarBytes, ' ');
  big += "]";
  touch(video.parent_path() / "clip.whisper.json", big);
  EXPECT_EQ(texts(extra), (Texts{"early", "tie", "late"}));
}

TEST_F(CorpusMiner, FakeHelperFacesAtBothSidesBecomeLeftAndRightTracks) {
  touch(corpus_ / "clip.mp4");
  ffmpeg_->frames = 6;
  fake_helper_replies(presence_reply({face_centred_at(0.3), face_centred_at(0.7)}));
  CorpusMiningReport report = mine();
  // video_errors[0] is evaluated only if the expectation fails, so an empty list is not indexed.
  EXPECT_TRUE(report.video_errors.empty()) << report.video_errors[0];
  EXPECT_EQ(report.frames_analyzed, 6u);
  EXPECT_EQ(report.tracks_observed, 2u);
  std::set<std::string> tracks;
  // Reads the samples back from the hub, so this checks what was stored and not just the report's
  // counters.
  for (const auto& sample : hub_->load_all_lab_samples())
    tracks.insert(sample.meta["trackId"].get<std::string>());
  EXPECT_EQ(tracks, (std::set<std::string>{"track_left", "track_right"}));
  EXPECT_GT(report.harvested_viseme_vectors + report.harvested_reaction_vectors, 0u);
  EXPECT_EQ(report.model_version, hub_->current_cv_model().model_version);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CorpusMiner, EveryPresenceQueryFailingIsAVideoError) {
  touch(corpus_ / "a.mp4");
  touch(corpus_ / "b.mp4");
  // No helper at all, then one that answers garbage to every frame.
  CorpusMiningReport none = mine();
  // The index in each message counts videos from 0, and the failure of the first does not keep the
  // second from being tried.
  EXPECT_EQ(none.video_errors,
            (std::vector<std::string>{"video[0]: presence query failed for every frame",
                                      "video[1]: presence query failed for every frame"}));
  EXPECT_EQ(none.videos_processed, 0u);
  const fs::path script = dir_.path() / "garbage.json";
  std::ofstream(script) << R"({"presenceDaemon":[{"misbehave":"garbage"}]})";
  env_.set("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY);
  env_.set("KAVRANO_FAKE_HELPER_SCRIPT", script.string());
  config_.max_videos = 1;
  CorpusMiningReport crashed = mine();
  EXPECT_EQ(crashed.video_errors,
            std::vector<std::string>{"video[0]: presence query failed for every frame"});
  EXPECT_EQ(crashed.frames_analyzed, 0u);
  EXPECT_TRUE(temp_is_empty());

  // No readable frame means no query: processed, nothing harvested.
  ffmpeg_->frames = 0;
  // The folder still holds the fake's notes.txt, so this also shows that a file which is no frame
  // causes no query.
  CorpusMiningReport empty = mine();
  EXPECT_TRUE(empty.video_errors.empty());
  EXPECT_EQ(empty.videos_processed, 1u);
}

// A frame told busy is asked again; one still busy after every try ends the
// video unrecorded, never as a harvest without that frame.
TEST_F(CorpusMiner, AFrameToldBusyIsAskedAgainOrTheVideoIsNotRecorded) {
  touch(corpus_ / "clip.mp4");
  ffmpeg_->frames = 6;
  fake_helper_replies(presence_reply({face_centred_at(0.3), face_centred_at(0.7)}));
  const struct {
    const char* label;
    std::size_t busy_frame;  // 1-based
    int busy_tries;
    bool recorded;
  } cases[] = {{"busy on all but the last try", 3, cm::kPresenceTries - 1, true},
               {"the last frame busy on every try", 6, cm::kPresenceTries, false},
               {"the first frame busy on every try", 1, cm::kPresenceTries, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sorvik_apple_vision::drop_daemons_for_test();
    // The three busy_frame values differ, so each case gets a data folder of its own. Samples
    // stored by the recorded case would otherwise break the later checks for an empty hub.
    const fs::path data = dir_.path() / ("data-" + std::to_string(c.busy_frame));
    hub_ = LessonIntelligenceHub::create(data);
    fs::create_directories(data / "lab-sessions");
    // Every frame's bytes are alike: a frame is the next one unless the
    // last answer was busy.
    std::size_t frame = 0;
    int busy_left = c.busy_tries, asked = 0;
    bool last_busy = false;
    services_.presence = [&](std::span<const std::uint8_t> image)
        -> Result<sorvik_apple_vision::FastPresenceResult> {
      ++asked;
      // Frame 3 shows how this counts: the third call moves to frame 3 and is told busy, the
      // repeats leave the number alone, and the try that finds busy_left at 0 is answered. The
      // call after that moves on to frame 4.
      if (!last_busy) ++frame;
      last_busy = frame == c.busy_frame && busy_left > 0;
      if (last_busy) {
        --busy_left;
        return fail_busy("Presence tracking is busy. Wait briefly and retry.");
      }
      return sorvik_apple_vision::track_presence_fast(image, "corpus:test");
    };
    CorpusMiningReport report = mine();
    // A recorded video costs one call for each of the 6 frames plus the busy ones. Otherwise the
    // calls stop at the busy frame: with the last frame busy that is 5 answered calls plus
    // kPresenceTries, with the first frame busy just kPresenceTries.
    EXPECT_EQ(asked,
              c.recorded ? 6 + c.busy_tries : static_cast<int>(c.busy_frame) - 1 + c.busy_tries);
    if (c.recorded) {
      EXPECT_TRUE(report.video_errors.empty()) << report.video_errors[0];
      EXPECT_EQ(report.frames_analyzed, 6u);
      EXPECT_GT(report.harvested_viseme_vectors + report.harvested_reaction_vectors, 0u);
      EXPECT_FALSE(hub_->load_all_lab_samples().empty());
    } else {
      // Even when five frames were answered before the busy one, nothing of the video is counted
      // or stored.
      EXPECT_EQ(report.video_errors,
                std::vector<std::string>{"video[0]: " + std::string(cm::kPresenceStayedBusy)});
      EXPECT_EQ(report.videos_processed, 0u);
      EXPECT_EQ(report.frames_analyzed, 0u);
      EXPECT_TRUE(hub_->load_all_lab_samples().empty());
    }
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(CorpusMiner, RefusedVectorsCountTheVideoAsProcessedWithItsError) {
  touch(corpus_ / "clip.mp4");
  touch(corpus_ / "clip.json", R"([{"text":"hello there","start":0,"end":1}])");
  fake_helper_replies(presence_reply({astronaut_face()}));
  // A folder where the samples journal goes: the hub cannot store them.
  fs::create_directories(hub_->kinematic_samples_path());
  // Read before the run, to show at the end that a harvest the hub refused leaves the model
  // version as it was.
  const std::string version = hub_->current_cv_model().model_version;
  CorpusMiningReport report = mine();
  ASSERT_EQ(report.video_errors.size(), 1u);
  EXPECT_TRUE(report.video_errors[0].starts_with("video[0]: ")) << report.video_errors[0];
  // The prefix "video[0]: " is 10 characters long, so this asks for some error text after it.
  EXPECT_GT(report.video_errors[0].size(), 12u);
  // Extraction and presence had succeeded by the time storing failed, so the video counts as
  // processed, unlike in the ffmpeg and presence failures. The harvested vectors stay at 0 because
  // none were kept.
  EXPECT_EQ(report.videos_processed, 1u);
  EXPECT_EQ(report.whisper_sidecars_matched, 1u);
  EXPECT_EQ(report.harvested_viseme_vectors + report.harvested_reaction_vectors, 0u);
  EXPECT_EQ(report.model_version, version);
}

TEST_F(CorpusMiner, RealFfmpegAndHelperMineAClipWithoutLeavingFrames) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(ffmpeg)) GTEST_SKIP() << "ffmpeg is installed by scripts/install-deps.sh";
  fs::create_directories(corpus_);
  // Turns one still photo into a clip of 2.5 seconds at 10 frames a second, so the face is the
  // same throughout and a single track is expected.
  auto made = system_command_runner()->run(
      {.program = ffmpeg,
       .args = {"-hide_banner", "-loglevel", "error", "-loop", "1", "-i",
                (kFixtures / "kavrano-apple-vision" / "astronaut_640x480.jpg").string(), "-t",
                "2.5", "-r", "10", "-c:v", "mpeg4", "-pix_fmt", "yuv420p",
                (corpus_ / "astronaut.mp4").string()},
       .env = minimal_environment(),
       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(made && made->succeeded()) << (made ? made->stderr_text : made.error().chain());
  env_.set("SORVIK_FFMPEG_BIN", ffmpeg.string());
  env_.set("SORVIK_APPLE_VISION_BIN", SORVIK_REAL_HELPER_BINARY);
  // The face model in a sanitizer build can take longer than a reply's
  // usual limit on each frame.
  sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::seconds(60));
  // The limit outlives this test, so a destructor puts it back; that also happens when an
  // assertion below returns early.
  struct RestoreLimit {
    ~RestoreLimit() {
      sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::seconds(5));
    }
  } restore_limit;
  // Without a runner of the test's own the miner starts real processes.
  services_.runner = nullptr;
  CorpusMiningReport report = mine();
  EXPECT_TRUE(report.video_errors.empty()) << report.video_errors[0];
  EXPECT_EQ(report.videos_processed, 1u);
  EXPECT_GE(report.frames_analyzed, 7u);
  EXPECT_EQ(report.tracks_observed, 1u);
  EXPECT_GT(report.harvested_viseme_vectors + report.harvested_reaction_vectors, 0u);
  EXPECT_EQ(report.raw_frames_retained, 0u);
  auto samples = hub_->load_all_lab_samples();
  ASSERT_FALSE(samples.empty());
  // One face alone is track_primary wherever it stands. The lesson id numbers videos from 1, while
  // the error messages count from 0.
  for (const auto& s : samples) {
    EXPECT_EQ(s.meta["trackId"], "track_primary");
    EXPECT_EQ(s.meta["lessonId"], "corpus-v00001");
  }
  EXPECT_TRUE(temp_is_empty());
}

// Ctrl+C while ffmpeg extracts: the miner ends ffmpeg (which the terminal's
// signal does not reach, in its own process group), removes the frames and
// exits with the signal's status.
TEST(CorpusMinerStop, AStopSignalEndsFfmpegAndLeavesNoFrames) {
  testing::TempDir dir("corpus-stop");
  const fs::path corpus = dir.path() / "corpus", temp = dir.path() / "tmp";
  touch(corpus / "a.mp4");
  fs::create_directories(temp);
  const fs::path pid_file = dir.path() / "ffmpeg.pid";
  const fs::path fake = dir.path() / "ffmpeg";
  // The loop leaves the last argument, the output pattern, in $last. The frame is written before
  // the process id, so once the pid file exists there is something to clean up. The id goes to a
  // .part file and is renamed, so the test cannot read half a number, and exec keeps that id for
  // the sleep.
  touch(fake,
        "#!/bin/sh\nfor last; do :; done\nprintf x > \"$(dirname \"$last\")/frame_000001.jpg\"\n"
        "echo $$ > " +
            pid_file.string() + ".part\nmv " + pid_file.string() + ".part " + pid_file.string() +
            "\nexec sleep 60\n");
  // The file is created without execute permission, and the miner has to be able to start it.
  fs::permissions(fake, fs::perms::owner_all);
  auto miner = ChildProcess::spawn(
      {.program = SORVIK_ENGINE_BINARY,
       .args = {"--mine-video-corpus", corpus.string(), "--adult-consented-corpus"},
       .env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", dir.path().string()},
               {"TMPDIR", temp.string()},
               {"SORVIK_APP_DATA_DIR", (dir.path() / "data").string()},
               {"SORVIK_FFMPEG_BIN", fake.string()}}});
  ASSERT_TRUE(miner) << miner.error().chain();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file)) << "the fake ffmpeg never started";
  // This is the fake's own process id, not the miner's; the signal below goes to the miner alone.
  const pid_t ffmpeg = std::stoi(read_text(pid_file));
  ASSERT_EQ(::kill(miner->pid(), SIGINT), 0);
  const auto exit_code =
      miner->wait_for_exit(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(exit_code.has_value()) << "the miner did not stop";
  // 128 plus signal number 2, the usual shell convention for a process ended by SIGINT.
  EXPECT_EQ(*exit_code, 130);
  const LineRead line =
      miner->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(5), 4096);
  EXPECT_NE(line.line.find("corpus mining stopped by signal: 2 (SIGINT)"), std::string::npos)
      << line.line;
  // Signal 0 delivers nothing and just asks whether the process exists, so a result other than 0
  // means the fake is gone.
  EXPECT_NE(::kill(ffmpeg, 0), 0) << "ffmpeg still runs";
  EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace sorvik::lab
