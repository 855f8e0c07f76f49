// The lesson hub's records, journal, tracker model, accumulator and
// operations, called directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image_test_support/ink_jpeg.hpp"
#include "support/engine_process.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
namespace li = lesson_intelligence;
using testing::TempDir;

// Reads in binary mode so that carriage returns and a missing last newline survive; the journal
// tests compare files byte for byte. A path that cannot be opened gives an empty string, not an
// error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Makes the parent folders first, since the journal's folder need not exist yet, and replaces
// whatever the file held. The stream is a temporary, so it is flushed and closed before the next
// statement reads the file.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The sanitizers repair their input and fall back to a given value, while the lesson id check
// refuses anything it cannot take after trimming. An id names stored records, so it is not quietly
// changed into another one.
TEST(LessonTags, SanitizersAndLessonIds) {
  EXPECT_EQ(li::sanitize_short_tag("!!!", "kavrano-sorvik", 32), "kavrano-sorvik");
  EXPECT_EQ(li::sanitize_short_tag(" Grade Three! ", "x", 32), "GradeThree");
  // Twenty letters against a limit of 16: the first 16 are kept and the rest cut, with no fallback
  // to "en".
  EXPECT_EQ(li::sanitize_short_tag("abcdefghijklmnopqrst", "en", 16), "abcdefghijklmnop");
  // The three UTF-8 bytes of the accented letter are dropped one and all, leaving "ting-vi"; no
  // partial character stays behind.
  EXPECT_EQ(li::sanitize_short_tag("ti\xE1\xBA\xBFng-vi", "en", 16), "ting-vi");
  EXPECT_EQ(li::sanitize_actor_role(std::string("  TEACHER ")), "teacher");
  // A role must match as a whole after trimming and lower-casing. "teacher1" is no teacher, and it
  // becomes a learner just as an empty or absent role does.
  for (auto raw : {std::optional<std::string>("teacher1"), std::optional<std::string>(""),
                   std::optional<std::string>()})
    EXPECT_EQ(li::sanitize_actor_role(raw), "learner");
  EXPECT_EQ(li::valid_lesson_id("  lesson_1-a "), "lesson_1-a");
  // 64 characters is the longest id accepted; the list below starts at 65, one past it.
  EXPECT_TRUE(li::valid_lesson_id(std::string(64, 'a')));
  for (std::string bad : {std::string(65, 'a'), std::string(""), std::string("a.b"),
                          std::string("a b"), std::string("le\xC3\xA7on")})
    EXPECT_FALSE(li::valid_lesson_id(bad)) << bad;
}

// Sets a few fields and leaves the rest at their defaults, so tests can look for both given and
// default values in the written line. Callers take a copy and may change it freely.
li::LessonSegmentRecord sample_record() {
  li::LessonSegmentRecord r;
  r.segment_id = "seg-l1-b1-5-1";
  r.lesson_id = "l1";
  r.platform = "kavrano-sorvik";
  r.language = "en";
  r.frame_count = 3;
  r.hand_raise_response_latencies_ms = {120};
  r.confidence = 0.65;
  r.verdict = "steady_participation";
  return r;
}

// Checks the journal line as text at its start, middle and end, because parsing it would hide the
// key order and the number format. It is then read back to show that writing and reading are
// inverse.
TEST(LessonSegmentRecord, JournalLineKeepsDeclaredOrderAndWholeFloats) {
  const std::string line = li::segment_journal_line(sample_record());
  EXPECT_TRUE(line.starts_with(R"({"segmentId":"seg-l1-b1-5-1","lessonId":"l1","platform")"))
      << line;
  // A double that happens to be whole keeps its decimal point, so the field stays a float in the
  // text.
  EXPECT_NE(line.find(R"("attentionScreenRatio":0.0,)"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(R"("confidence":0.65,"verdict":"steady_participation"})")) << line;
  auto back = li::read_segment_record(line);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, sample_record());
  Json reply = li::segment_reply_value(sample_record());
  EXPECT_EQ(reply.size(), 36u);
  // The reply and the journal line carry the same keys and values. This compares parsed values;
  // the text checks above are what hold the order.
  EXPECT_EQ(reply, Json::parse(line));
}

// Splits the record's keys into those that may be absent and those that may not, then gives the
// reader lines with one defect each. A refused line is an error, not a record filled with guesses.
TEST(LessonSegmentRecord, ReaderDefaultsRequiredKeysAndStrictTypes) {
  Json full = Json::parse(li::segment_journal_line(sample_record()));
  Json minimal = full;
  // These keys can be missing from a line and still leave it readable. Starting from a complete
  // line and erasing them proves that the remaining keys are enough.
  for (const char* k :
       {"orgId", "courseId", "blockId", "activityType", "actorRole", "plannedDurationMs",
        "meanConfusionFriction", "activeSpeechMs", "silentShadowingMs", "activeWritingMs",
        "retryCount", "hintRequestCount", "answerSubmitCount", "handRaiseResponseLatenciesMs",
        "unansweredHandRaiseCount"})
    minimal.erase(k);
  auto read = li::read_segment_record(dump_json(minimal));
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->org_id, "default");
  EXPECT_EQ(read->course_id, "default");
  EXPECT_EQ(read->block_id, "block-01");
  EXPECT_EQ(read->activity_type, "general");
  EXPECT_EQ(read->actor_role, "learner");
  EXPECT_TRUE(read->hand_raise_response_latencies_ms.empty());

  // Works on a copy of the full record, so each line built with it differs from a good one in a
  // single value and a refusal can be put down to that value.
  auto with = [&](const char* key, Json value) {
    Json j = full;
    j[key] = std::move(value);
    return dump_json(j);
  };
  Json no_confidence = full;
  no_confidence.erase("confidence");
  Json snake = full;
  snake.erase("lessonId");
  snake["lesson_id"] = "l1";
  std::string line = li::segment_journal_line(sample_record());
  // Covers a missing required key, a float and a negative number for a count, null for a number, a
  // snake-case key, a repeated key, two objects on one line, and a line that is no object. The
  // repeated key is spliced in as text because a parsed Json object cannot hold the same key
  // twice.
  const std::vector<std::string> unreadable = {
      dump_json(no_confidence),
      with("frameCount", 3.0),
      with("frameCount", -1),
      with("meanPerclos", nullptr),
      dump_json(snake),
      line.substr(0, line.size() - 1) + R"(,"frameCount":3})",
      line + line,
      "[]",
  };
  for (const auto& bad : unreadable) EXPECT_FALSE(li::read_segment_record(bad)) << bad;
  // An unknown key is tolerated, so a line with extra fields still reads.
  EXPECT_TRUE(li::read_segment_record(with("extraKey", 1)));
}

// Follows a kinematic sample through reading, label and kind normalising, vector validation and id
// minting. The stored sample leaves out the optional keys to show what the reader puts in their
// place.
TEST(KinematicSamples, ReaderChecksAndLabels) {
  Json sample = {
      {"sampleId", "ks-1"}, {"sampleKind", "reaction"}, {"groundTruthLabel", "focused"},
      {"wasCorrect", true}, {"featureDim", 21},         {"features", std::vector<double>(21, 0.5)},
      {"capturedAtMs", 7}};
  auto read = li::read_sample_record(dump_json(sample));
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->language, "en");
  EXPECT_TRUE(read->meta.is_null());
  EXPECT_FALSE(read->predicted_label);
  EXPECT_FALSE(read->synced_to_cloud);
  // An absent prediction is written as explicit nulls, so the keys stay on the line even when
  // there is no value.
  EXPECT_NE(
      li::sample_journal_line(*read).find(R"("predictedLabel":null,"predictedConfidence":null)"),
      std::string::npos);
  // The declared featureDim stays 21 while the list has 20 entries, so the reader has to look at
  // the list itself.
  Json twenty = sample;
  twenty["features"] = std::vector<double>(20, 0.5);
  Json null_feature = sample;
  null_feature["features"][3] = nullptr;
  Json no_time = sample;
  no_time.erase("capturedAtMs");
  for (const Json& bad : {twenty, null_feature, no_time})
    EXPECT_FALSE(li::read_sample_record(dump_json(bad))) << bad;
  std::string text = dump_json(sample);
  EXPECT_FALSE(li::read_sample_record(text.substr(0, text.size() - 1) + R"(,"capturedAtMs":8})"));

  // Viseme labels are brought to upper case and reaction labels to lower case, both before the
  // lookup. A space inside a label is not turned into an underscore, so "raise hand" finds no
  // match.
  EXPECT_EQ(li::normalize_ground_truth_label("viseme", " v3 "), "V3");
  EXPECT_EQ(li::normalize_ground_truth_label("reaction", "Raise_Hand"), "raise_hand");
  EXPECT_FALSE(li::normalize_ground_truth_label("reaction", "raise hand"));
  EXPECT_FALSE(li::normalize_ground_truth_label("viseme", "V9"));
  EXPECT_EQ(li::normalize_sample_kind(" Viseme "), "viseme");
  EXPECT_FALSE(li::normalize_sample_kind("visemes"));

  // The vector starts at the upper bound and holds one value at the lower bound; both ends are
  // allowed. The next two values test the rounding to five decimals.
  std::vector<double> v(21, 10.0);
  v[1] = -10.0;
  v[2] = 0.123456789;
  v[3] = -0.000001;
  auto ok = li::validate_21d_vector(v);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[2], 0.12346);
  // -0.000001 rounds to a negative zero, which equals 0.0 in a comparison. Only the sign bit shows
  // that the result was turned into a plain zero.
  EXPECT_FALSE(std::signbit((*ok)[3]));
  // 10.000001 would round to 10.0 and pass. It is refused, so the bounds are checked on the value
  // as given, before rounding, and the message shows that value.
  v[5] = 10.000001;
  EXPECT_EQ(li::validate_21d_vector(v).error(),
            "Kinematic feature at index 5 (10.000001) is out of allowed bounds [-10.0, 10.0].");
  EXPECT_EQ(li::validate_21d_vector(std::vector<double>(22, 0)).error(),
            "Kinematic feature vector must contain exactly 21 finite floats, got 22.");

  // An id is the prefix, the kind, the time, a counter and an eight-character tail, joined by
  // dashes. Both ids use the same time, so the counter is what must tell them apart here.
  const std::string a = li::mint_sample_id("ks-", "viseme", 5);
  const std::string b = li::mint_sample_id("cm-", "reaction", 5);
  // Finds the counter from the right, between the last two dashes, so dashes in the prefix do no
  // harm. For "ks-viseme-5-12-abcdefgh" it returns 12.
  auto counter = [](const std::string& id) {
    auto end = id.rfind('-');
    auto start = id.rfind('-', end - 1);
    return std::stoull(id.substr(start + 1, end - start - 1));
  };
  EXPECT_TRUE(a.starts_with("ks-viseme-5-")) << a;
  EXPECT_TRUE(b.starts_with("cm-reaction-5-")) << b;
  // The counter is shared by the prefixes and kinds: a "cm-" reaction id takes the number right
  // after a "ks-" viseme id.
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_EQ(a.size() - a.rfind('-') - 1, 8u);
}

// Gives each sample the same features, so model cases differ by label and by the synced flag. The
// id comes from the label, so two samples with one label would share an id.
li::PresenceKinematicSampleRecord stored_sample(std::string label, bool synced, Json meta = {}) {
  li::PresenceKinematicSampleRecord s;
  s.sample_id = "ks-" + label;
  s.sample_kind = "reaction";
  s.ground_truth_label = std::move(label);
  s.features = std::vector<double>(21, 0.25);
  s.meta = std::move(meta);
  s.synced_to_cloud = synced;
  return s;
}

// The tracker model is built from the local samples and an optional stored document. The version
// string tells which of them were used and how many samples were counted, so the cases are mostly
// told apart by it.
TEST(TrackerModel, FourCasesFromSamplesAndStoredDocument) {
  using sorvik_cv::PresenceLearnedModel;
  const auto builtin = PresenceLearnedModel::seeded_commercial_safe_priors();
  EXPECT_EQ(li::build_cv_learned_model({}, std::nullopt), builtin);

  // The local count is 3: without a cloud model, the synced sample and the one with an unknown
  // label are counted too.
  std::vector<li::PresenceKinematicSampleRecord> three = {stored_sample("focused", false),
                                                          stored_sample("confused", true),
                                                          stored_sample("no_such_label", false)};
  auto local = li::build_cv_learned_model(three, std::nullopt);
  EXPECT_EQ(local.model_version, "v2.29-kinematic-local-3");

  // A document whose source is "local_only" gives the same version as no document at all, even
  // though it has other content.
  Json local_only = {{"source", "local_only"}, {"priorSources", {"a"}}};
  EXPECT_EQ(li::build_cv_learned_model(three, local_only).model_version, "v2.29-kinematic-local-3");

  // The snapshot reports 40 reaction samples of its own. With such a model, samples already synced
  // are left out so that they are not learned twice: "three" has two unsynced samples, hence
  // "+local-2".
  PresenceLearnedModel cloud = builtin;
  cloud.model_version = "r5";
  cloud.total_reaction_samples = 40;
  Json doc = {{"source", "cloud"}, {"cloudModelSnapshot", Json(cloud)}};
  // The one local sample is already synced, so nothing is left to merge and the cloud model comes
  // back unchanged, version included.
  std::vector<li::PresenceKinematicSampleRecord> synced = {stored_sample("focused", true)};
  EXPECT_EQ(li::build_cv_learned_model(synced, doc), cloud);
  auto merged = li::build_cv_learned_model(three, doc);
  EXPECT_EQ(merged.model_version, "r5+local-2");

  // This snapshot keeps the built-in model's sample totals and sits under the "model" key, with no
  // source named. All three samples are counted on top of it, the synced one included, where the
  // snapshot above took two.
  PresenceLearnedModel empty_cloud = builtin;
  empty_cloud.model_version = "r6";
  Json empty_doc = {{"model", Json(empty_cloud)}};
  EXPECT_EQ(li::build_cv_learned_model(three, empty_doc).model_version, "r6+local-3");
}

// One journal is read, passed through an edit that changes nothing, then through one that drops a
// line. Its text mixes line endings, padding, a blank line, an overlong line and a last line with
// no newline, since each is handled differently by the scan and the rewrite.
TEST(LessonJournal, ScanCapsLinesAndRewriteStreamsThemThrough) {
  TempDir dir("lesson-journal");
  const fs::path journal = dir.path() / "j.jsonl";
  // Over 70,000 bytes, which is past the length the scan hands to its callback. The scan skips it,
  // but the rewrite has to carry it over whole, or dropping another line would lose it.
  const std::string long_line =
      "{\"lessonId\":\"keep\",\"pad\":\"" + std::string(70'000, 'x') + "\"}";
  write_text(journal, "a\r\n" + long_line + "\n  b  \n\nc");
  std::vector<std::string> lines;
  ASSERT_TRUE(li::scan_journal_lines(journal, [&](std::string_view l) -> Status {
    lines.emplace_back(l);
    return {};
  }));
  // The scan takes off the line ending, "\r\n" included, but keeps the padding and passes on the
  // blank line. The last line arrives although no newline ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "  b  ", "", "c"}));

  // Compares with a bare "b" while the file holds "  b  ": the rewrite trims a line before showing
  // it to the callback, unlike the scan.
  auto drop_b = [](std::string_view line) {
    return li::JournalLineEdit{
        line == "b" ? li::JournalLineEdit::Action::drop : li::JournalLineEdit::Action::keep, {}};
  };
  // A default edit keeps its line. When no line changes the file is left as it was, so the
  // carriage return, the blank line and the missing last newline are all still there.
  auto none = li::rewrite_journal(journal, [](std::string_view) { return li::JournalLineEdit{}; });
  ASSERT_TRUE(none);
  EXPECT_EQ(read_text(journal), "a\r\n" + long_line + "\n  b  \n\nc");
  auto done = li::rewrite_journal(journal, drop_b);
  ASSERT_TRUE(done) << done.error().chain();
  // The blank line also goes in the rewrite but is not counted; the number covers lines the
  // callback asked to drop.
  EXPECT_EQ(done->dropped, 1u);
  // Once one line is dropped, the kept ones are written with a plain newline each: the carriage
  // return is gone and "c" has gained an ending.
  EXPECT_EQ(read_text(journal), "a\n" + long_line + "\nc\n");
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  // The rewritten file is readable and writable by its owner alone, whatever mode the test's own
  // write gave it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder must hold the journal and nothing else, so any working file of the rewrite would
  // show up here.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "j.jsonl") << "leftover " << e.path();
}

// Builds a frame with a face and just the readings the verdict tests vary. The other fields stay
// at their defaults, so a verdict can be traced to zone, engagement or perclos.
sorvik_cv::PresenceFrameAnalysis face_frame(sorvik_cv::AttentionZone zone, double engagement,
                                            double perclos = 0) {
  sorvik_cv::PresenceFrameAnalysis a;
  a.face_detected = true;
  sorvik_cv::FaceActivity f;
  f.attention_zone = zone;
  f.engagement_proxy = engagement;
  f.perclos = perclos;
  a.face_activity = f;
  return a;
}

// A session made without the hub, so the accumulator can be driven frame by frame with no consent,
// clock or files involved.
li::ActiveLessonSession bare_session() {
  return li::ActiveLessonSession{
      .lesson_id = "l1",
      .platform = "p",
      .language = "en",
      .org_id = "default",
      .course_id = "default",
      .block_id = "b1",
      .activity_type = "general",
      .actor_role = "learner",
      .tracker = sorvik_cv::StatefulPresenceTracker::with_language("en")};
}

// Opening a FIFO for reading normally blocks until some process opens the other end. A lock path
// that is a FIFO must therefore be turned down without such a wait, for the shared and the
// exclusive lock.
TEST(LabFileLock, FifoAtTheLockPathIsRefusedWithoutWaiting) {
  TempDir dir("lesson-lock-fifo");
  const fs::path fifo = dir.path() / "lab.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  li::LabFileLock lock(fifo);
  // Runs on another thread because a blocked open() would stop the whole test program. The
  // future's destructor also waits for that thread, which is why the failure branch has to unblock
  // it first.
  auto shared = std::async(std::launch::async, [&] { auto held = lock.shared(); });
  if (shared.wait_for(testing::kSettleLimit) != std::future_status::ready) {
    // Free the blocked open() so the test reports instead of hanging.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "shared lock waited in open() on a FIFO";
    shared.wait();
    if (writer >= 0) ::close(writer);
  }
  EXPECT_FALSE(lock.exclusive());
}

// Each case feeds its frames to a fresh session and closes one record. The expected confidence is
// compared exactly, so it must come out as 0.65 and not as a nearby sum.
TEST(SegmentAccumulator, VerdictsUseTheRoundedValues) {
  using Z = sorvik_cv::AttentionZone;
  struct Case {
    std::vector<sorvik_cv::PresenceFrameAnalysis> frames;
    std::string verdict;
    double confidence;
  };
  std::vector<sorvik_cv::PresenceFrameAnalysis> on_task;
  // 13 screen, 13 paper, 14 away of 40 face frames: 0.325 + 0.325.
  for (int i = 0; i < 40; ++i)
    on_task.push_back(face_frame(i < 13 ? Z::Screen : i < 26 ? Z::PaperWorksheet : Z::Away, 0.45));
  // Engagement is high at 0.9 and the gaze stays on the screen, yet perclos at 0.35 decides the
  // verdict: the fatigue reading goes before the engagement one.
  std::vector<sorvik_cv::PresenceFrameAnalysis> tired(20, face_frame(Z::Screen, 0.9, 0.35));
  const std::vector<Case> cases = {
      {on_task, "engaged_active_learning", 0.65},
      {tired, "fatigue_or_distraction_risk", 0.65},
      {{sorvik_cv::PresenceFrameAnalysis{}}, "steady_participation", 0.0},
  };
  for (const auto& c : cases) {
    auto s = bare_session();
    // Adds 100 ms per frame with no retries and no event, so nothing but the analysis shapes the
    // verdict.
    for (const auto& f : c.frames) li::accumulate_lesson_frame(s, f, 100, 0, std::nullopt);
    auto r = s.accumulator.build_record(s.identity(), 9);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.confidence, c.confidence);
  }
  // No frames at all has its own verdict. One frame without a face, the last case above, is
  // different: it gives steady participation with zero confidence.
  EXPECT_EQ(li::SegmentAccumulator{}.build_record(bare_session().identity(), 1).verdict,
            "no_frames");
}

// Drives one session through a scripted run of frames, 100 ms each, then overfills its two bounded
// lists. A hand raise is counted when the hand goes up, so lowered frames are needed between
// raises.
TEST(SegmentAccumulator, HandRaisesEventsAndBoundedLists) {
  auto s = bare_session();
  sorvik_cv::PresenceFrameAnalysis up;
  up.raise_hand = true;
  sorvik_cv::PresenceFrameAnalysis down;
  auto frame = [&](const sorvik_cv::PresenceFrameAnalysis& a, std::optional<std::string_view> e,
                   std::uint32_t retry = 0) { li::accumulate_lesson_frame(s, a, 100, retry, e); };
  frame(up, std::nullopt);  // raise at 100
  frame(down, std::nullopt);
  frame(up, std::nullopt);  // second raise, first still pending
  frame(down, "teacher_called_hand");
  frame(down, "teacher_called_hand");  // nothing pending: no latency
  frame(down, "retry", 2);
  frame(down, "retry");
  frame(down, "HINT_requested");  // not normalised here: no effect
  // Frames end at 100, 200 and so on. The hand is up at 100 and again at 300, and the call at 400
  // answers the older raise, giving 400 - 100 = 300. The second raise does not restart the wait.
  auto r = s.accumulator.build_record(s.identity(), 1);
  EXPECT_EQ(r.hand_raise_count, 2u);
  EXPECT_EQ(r.hand_raise_response_latencies_ms, std::vector<std::uint64_t>{300});
  // Two raises with one answer leave one; the second call did not use up the later raise.
  EXPECT_EQ(r.unanswered_hand_raise_count, 1u);
  // The first retry event carries a count of 2 and adds 2; the next carries 0 and still adds 1. An
  // event is worth at least one retry, and a given count is not added on top of it.
  EXPECT_EQ(r.retry_count, 3u);
  EXPECT_EQ(r.duration_ms, 800u);

  // One segment more than the list holds: the oldest, "0", is dropped and "1" moves to the front,
  // so a long unsaved lesson cannot grow without limit.
  for (int i = 0; i < 257; ++i) {
    li::LessonSegmentRecord rec;
    rec.segment_id = std::to_string(i);
    s.push_ephemeral_segment(rec);
  }
  EXPECT_EQ(s.ephemeral_segments.size(), 256u);
  EXPECT_EQ(s.ephemeral_segments.front().segment_id, "1");
  auto peak = face_frame(sorvik_cv::AttentionZone::Screen, 0.5);
  peak.face_activity->confusion_friction = 0.7;
  // The tracker time serves as the hotspot's offset. Of 65 peaks with offsets 0 to 64, the list
  // keeps the latest 64, so the first one left has offset 1. Without the faceless frame in
  // between, the peaks would run together as one.
  for (int i = 0; i < 65; ++i) {
    peak.elapsed_tracker_ms = i;
    frame(peak, std::nullopt);
    frame(down, std::nullopt);  // no face: the peak flag resets
  }
  EXPECT_EQ(s.confusion_hotspots.size(), 64u);
  EXPECT_EQ(s.confusion_hotspots.front().offset_ms, 1u);
  EXPECT_EQ(s.confusion_hotspots.front().reason, "sustained_confusion_friction_proxy");
}

// Gives each test its own folder, clock and hub, with no vision helper to be found. Tests that
// want the real helper turn it on themselves after this setup.
class LessonHubTest : public ::testing::Test {
 protected:
  // Clears the variable and both fallbacks, so a helper installed on the machine cannot change a
  // result. The hub already exists by now, as members are built before SetUp runs.
  void SetUp() override {
    env_.unset("SORVIK_APPLE_VISION_BIN");
    sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
  }

  testing::EnvGuard env_;
  TempDir dir_{"lesson-hub"};
  std::shared_ptr<const Clock> clock_ = std::make_shared<ManualClock>();
  // Built from dir_ and clock_, so it has to be declared after them. Members are destroyed in
  // reverse order, so the hub also goes before its folder does.
  std::shared_ptr<LessonIntelligenceHub> hub_ = LessonIntelligenceHub::create(dir_.path(), clock_);

  // Picks the consent that matches the mode: adult analytics for a lesson that writes segments,
  // ephemeral for one that does not. Asking for persistence with the other consent would be
  // refused.
  li::LessonStartRequest start(std::string id, bool persist = false) {
    li::LessonStartRequest r;
    r.lesson_id = std::move(id);
    r.ephemeral_consent = !persist;
    r.adult_analytics_consent = persist;
    r.persist_segments = persist;
    return r;
  }
  // Goes through the request decoder instead of filling the struct, so key names, defaults and
  // types are tested with the hub. The check is an EXPECT because ASSERT needs a function that
  // returns void.
  std::expected<Json, li::LessonHubError> frame(std::string_view json, bool kids_safe = false) {
    auto request = decode_record<li::PresenceFrameRequest>(Json::parse(json));
    EXPECT_TRUE(request) << json;
    return hub_->ingest_frame(std::move(*request), kids_safe);
  }
};

// The table covers who may start a lesson; the second half checks how text, durations and phrases
// are cleaned. Both look at the reply, and the phrases also at the stored session.
TEST_F(LessonHubTest, StartConsentRulesAndTags) {
  struct Case {
    bool persist, adult, ephemeral, kids_safe;
    int status;  // 200: started
    std::string code;
  };
  // Kids-safe mode refuses persistence even with adult consent. Ephemeral consent does not cover
  // persistence either, and gets the same code with the mode off. With no consent given, the
  // answer is 400 in both modes.
  const std::vector<Case> cases = {
      {true, true, false, true, 403, "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE"},
      {true, true, false, false, 200, ""},
      {true, false, true, false, 403, "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE"},
      {false, false, false, false, 400, "EXPLICIT_CONSENT_REQUIRED"},
      {false, false, false, true, 400, "EXPLICIT_CONSENT_REQUIRED"},
      {false, false, true, true, 200, ""},
  };
  for (const auto& c : cases) {
    li::LessonStartRequest r;
    r.lesson_id = "l1";
    r.persist_segments = c.persist;
    r.adult_analytics_consent = c.adult;
    r.ephemeral_consent = c.ephemeral;
    auto reply = hub_->start_lesson(r, c.kids_safe);
    if (c.status == 200) {
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["kidsSafeMode"], c.kids_safe);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().status, c.status);
      EXPECT_EQ(reply.error().code, c.code);
    }
  }
  auto r = start(" lesson-7 ");
  r.platform = "!!";
  r.org_id = "   ";
  // 100,000,000 ms is more than a day; it is cut to 86,400,000 instead of being refused.
  r.planned_duration_ms = 100'000'000;
  // Forty phrases go in and 31 come out: the first 32 are taken, then the blank one at index 1 is
  // dropped. Filtering before the cap would have given 32.
  for (int i = 0; i < 40; ++i)
    r.target_phrases.push_back(i == 1 ? "  " : i == 2 ? std::string(200, 'p') : "see /home/ann/x");
  auto reply = hub_->start_lesson(r, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["lessonId"], "lesson-7");
  EXPECT_EQ((*reply)["platform"], "kavrano-sorvik");
  EXPECT_EQ((*reply)["orgId"], "default");
  EXPECT_EQ((*reply)["plannedDurationMs"], 86'400'000);
  EXPECT_EQ((*reply)["targetPhraseCount"], 31);
  auto session = hub_->session_copy("lesson-7");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->target_phrases[0], "see [redacted-path]");
  // The 200-letter phrase was third, but moves to index 1 once the blank is gone, and is cut to
  // 160 characters.
  EXPECT_EQ(session->target_phrases[1].size(), 160u);
  // Starting lessons writes nothing to disk, not even the persisting one accepted in the table;
  // the folder is left to the first segment that needs it.
  EXPECT_FALSE(fs::exists(dir_.path() / "lab-sessions"));
}

// The hub holds 32 lessons. A new id at that limit pushes out the one started first, while a known
// id takes its own place again and pushes out nobody.
TEST_F(LessonHubTest, EvictsTheOldestOf32ButReplacesAnExistingId) {
  // The fixture shares the clock as const, but the object was created non-const, so casting that
  // away to move it is allowed.
  auto* clock = const_cast<ManualClock*>(static_cast<const ManualClock*>(clock_.get()));
  for (int i = 0; i < 32; ++i) {
    // Moves the clock before each start so that no two lessons have the same start time and
    // "oldest" has one answer.
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(hub_->start_lesson(start("l" + std::to_string(i)), true));
  }
  clock->advance(std::chrono::milliseconds(1));
  // l5 restarts with the table full. The count stays at 32 and l0 is still present, so a restart
  // is not treated as a new lesson.
  auto again = hub_->start_lesson(start("l5"), true);
  EXPECT_EQ((*again)["activeSessionCount"], 32);
  EXPECT_TRUE(hub_->session_copy("l0"));
  auto fresh = hub_->start_lesson(start("new"), true);
  EXPECT_EQ((*fresh)["activeSessionCount"], 32);
  EXPECT_FALSE(hub_->session_copy("l0"));
  EXPECT_TRUE(hub_->session_copy("l5"));
}

// Works through the refusals with their codes, then the values that are corrected instead of
// refused. The order in the table does not matter, since a refused frame leaves l1 alone.
TEST_F(LessonHubTest, FrameNormalisationAndRefusals) {
  ASSERT_TRUE(hub_->start_lesson(start("l1"), true));
  struct Case {
    std::string body;
    std::string code;  // empty: accepted
    std::string message_start;
  };
  // A space inside the base64 and missing padding are both errors, but an image of nothing but
  // blanks counts as no image and the frame goes on with the client's landmarks. The data URL
  // prefix is taken off first, so what is empty there is the payload.
  const std::vector<Case> cases = {
      {R"({"lessonId":"a.b"})", "INVALID_LESSON_ID", "lessonId must be"},
      {R"({"imageBase64":"data:image/jpeg;base64,"})", "INVALID_IMAGE_BASE64",
       "decoded image payload is empty"},
      {R"({"imageBase64":"QUJD RA"})", "INVALID_IMAGE_BASE64", "invalid base64 image payload: "},
      {R"({"imageBase64":"QUI"})", "INVALID_IMAGE_BASE64", "invalid base64 image payload: "},
      {R"({"lessonId":"nobody"})", "LESSON_NOT_FOUND",
       "Active lesson session 'nobody' was not found; call lesson/start first."},
      {R"({"imageBase64":"   ","dtMs":0})", "", ""},
  };
  for (const auto& c : cases) {
    auto reply = frame(c.body);
    if (c.code.empty()) {
      ASSERT_TRUE(reply) << c.body << ": " << reply.error().message;
      EXPECT_EQ((*reply)["visionSource"], "client_landmarks");
      EXPECT_TRUE((*reply)["lessonId"].is_null());
      continue;
    }
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error().code, c.code) << c.body;
    EXPECT_TRUE(reply.error().message.starts_with(c.message_start)) << reply.error().message;
  }
  // 8,388,612 symbols decode to 6,291,459 bytes.
  auto huge = frame(R"({"imageBase64":")" + std::string(8'388'612, 'A') + "\"}");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "decoded image exceeds 6291456 byte safety cap");

  auto muted = frame(
      R"({"lessonId":" l1 ","muted":true,"dtMs":0.2,"interactionEvent":" Hint_Requested ","plannedDurationMs":100000000})");
  ASSERT_TRUE(muted) << muted.error().message;
  EXPECT_EQ((*muted)["lessonId"], "l1");
  EXPECT_EQ((*muted)["interactionEvent"], "hint_requested");
  // The overlay is left out of the reply unless the request asks for it.
  EXPECT_FALSE(muted->contains("overlayLandmarks"));
  ASSERT_TRUE(frame(R"({"lessonId":"l1","dtMs":60000,"interactionEvent":"dance"})"));
  auto s = hub_->session_copy("l1");
  // The second frame did not mention muted, so the value from the first one stays in force.
  EXPECT_TRUE(s->muted);
  EXPECT_EQ(s->planned_duration_ms, 86'400'000u);
  // The frame times are clamped: 0.2 ms counts as 1 and 60,000 ms as 5,000, which makes 5,001
  // together.
  EXPECT_DOUBLE_EQ(s->elapsed_ms, 5001.0);
  // The hub trims and lower-cases the event before the accumulator sees it, so " Hint_Requested "
  // counts. "dance" is accepted without an error and counts as nothing.
  EXPECT_EQ(s->accumulator.hint_request_count, 1u);

  auto overlay = frame(
      R"({"includeOverlayLandmarks":true,"imageWidth":0,"faces":[{"bbox":{"x":0.1,"y":0.1,"w":0.5,"h":0.5},"confidence":0.8}]})");
  ASSERT_TRUE(overlay);
  // A width of zero is replaced by 1280, so the client's overlay is not scaled against zero.
  EXPECT_EQ((*overlay)["overlayLandmarks"]["imageWidth"], 1280);
  EXPECT_EQ((*overlay)["overlayLandmarks"]["faces"].size(), 1u);
}

// Once a frame has an image, the image is the source: the face the client sent along is not used,
// and with no helper the answer is a frame without a face. The bytes are no picture, yet nothing
// refuses them as nothing decodes them.
TEST_F(LessonHubTest, ImageWithoutHelperIsFacelessAndSaidOnce) {
  ::testing::internal::CaptureStderr();
  auto first = frame(R"({"imageBase64":"QUJD","faces":[{"bbox":[0,0,1,1],"confidence":1}]})");
  auto second = frame(R"({"imageBase64":"QUJD"})");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)["visionSource"], "apple_vision_ane");
  EXPECT_EQ((*first)["analysis"]["faceDetected"], false);
  // Two frames went without a helper but one line was written, so a running lesson does not fill
  // the log.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("no native vision helper"), std::string::npos) << said;
}

// The real helper, with a reply limit a sanitizer build's face model can
// keep, put back as it goes.
struct RealPresenceHelper {
  // Has to run after SetUp, which removes the same variable. The reply limit is process-wide,
  // which is why the destructor puts it back before later tests run.
  explicit RealPresenceHelper(testing::EnvGuard& env) {
    env.set("SORVIK_APPLE_VISION_BIN", SORVIK_REAL_HELPER_BINARY);
    sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::seconds(120));
  }
  ~RealPresenceHelper() {
    sorvik_apple_vision::set_daemon_reply_timeout_for_test(std::chrono::seconds(5));
  }
};

// A missing fixture gives an empty vector instead of an error, so callers must check the result
// before they rely on it.
std::vector<std::uint8_t> astronaut_photo() {
  std::ifstream in(fs::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision" / "astronaut_640x480.jpg",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A body the helper cannot read as a picture is refused and counted nowhere:
// the lesson's next frame reads as it would have without it.
TEST_F(LessonHubTest, RealHelperBodyThatIsNoPictureLeavesTheLessonAsItWas) {
  const RealPresenceHelper helper(env_);
  const std::vector<std::uint8_t> photo = astronaut_photo();
  ASSERT_FALSE(photo.empty());
  auto image_frame = [&](const std::string& lesson, std::span<const std::uint8_t> bytes) {
    return frame(Json{{"lessonId", lesson}, {"imageBase64", encode_base64(bytes)}}.dump());
  };
  ASSERT_TRUE(hub_->start_lesson(start("plain"), true));
  // The tracker carries state from frame to frame, so a reading depends on the frames before it.
  // Two photos go first here and in each case below, which makes the third reading of every lesson
  // comparable.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(image_frame("plain", photo));
  auto plain = image_frame("plain", photo);
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_EQ((*plain)["visionSource"], "apple_vision_ane");
  ASSERT_EQ((*plain)["analysis"]["faceDetected"], true) << "the face's readings are compared";

  const std::string text = "hello, not a picture";
  // FF D8 is how a JPEG begins, so a check of the first bytes alone would take this body for a
  // picture; the rest is zeros.
  std::vector<std::uint8_t> zeros(4096, 0);
  zeros[0] = 0xFF;
  zeros[1] = 0xD8;
  // The photo's headers, its scan's included, and none of the scan: the
  // helper reads the picture's size and cannot decode it.
  std::vector<std::uint8_t> headers;
  // Steps over the JPEG segments after the two opening bytes. A segment is FF, a marker and a
  // two-byte big-endian length that counts itself but not the marker. A segment at 2 with length
  // 16 puts the next at 2 + 2 + 16 = 20. The loop condition keeps the length bytes inside the
  // photo.
  for (std::size_t at = 2; at + 3 < photo.size() && photo[at] == 0xFF;) {
    const std::size_t next = at + 2 + (std::size_t{photo[at + 2]} << 8 | photo[at + 3]);
    // DA starts the scan. Its header is copied too, up to next, and the picture data that follows
    // is left off.
    if (photo[at + 1] == 0xDA) {
      headers.assign(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(next));
      break;
    }
    at = next;
  }
  // Had the walk found no scan, the case would send an empty body and be refused for another
  // reason, so the test stops here.
  ASSERT_FALSE(headers.empty());
  const struct {
    const char* lesson;
    std::vector<std::uint8_t> body;
  } cases[] = {{"text", {text.begin(), text.end()}}, {"zeros", zeros}, {"headers", headers}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lesson);
    const std::string lesson = c.lesson;
    ASSERT_TRUE(hub_->start_lesson(start(lesson), true));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(image_frame(lesson, photo));
    // A copy taken before the bad frame, so the later frame count and elapsed time are held
    // against values that cannot change with the session.
    const auto before = hub_->session_copy(lesson);
    auto refused = image_frame(lesson, c.body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().code, "INVALID_IMAGE_BASE64");
    EXPECT_TRUE(refused.error().message.starts_with("invalid base64 image payload: "))
        << refused.error().message;
    const auto after = hub_->session_copy(lesson);
    EXPECT_EQ(after->accumulator.frame_count, before->accumulator.frame_count);
    EXPECT_EQ(after->elapsed_ms, before->elapsed_ms);
    // A frame of no lesson is refused alike.
    auto still = frame(Json{{"imageBase64", encode_base64(c.body)}}.dump());
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().code, "INVALID_IMAGE_BASE64");
    auto next = image_frame(lesson, photo);
    ASSERT_TRUE(next) << next.error().message;
    // Equal readings show that the tracker's own state was untouched too, which the frame count
    // and elapsed time could not show.
    EXPECT_EQ((*next)["analysis"], (*plain)["analysis"]);
  }
}

// The photo as image editors and print workflows write it in four inks is
// read as the colour photo is: the same face, and a frame of the lesson.
TEST_F(LessonHubTest, RealHelperReadsCmykAndYcckPhotosAsTheColourOne) {
  // The photo is decoded to pixels, written again in each ink format and sent both without a
  // lesson and within one. The reading of the colour photo is the reference for both formats.
  const RealPresenceHelper helper(env_);
  const std::vector<std::uint8_t> photo = astronaut_photo();
  const auto pixels = sorvik_image::decode_rgb(photo);
  ASSERT_TRUE(pixels);
  // Sends no lessonId and asks for the overlay, because the face boxes to compare are found there.
  auto still = [&](std::span<const std::uint8_t> bytes) {
    return frame(
        Json{{"imageBase64", encode_base64(bytes)}, {"includeOverlayLandmarks", true}}.dump());
  };
  auto colour = still(photo);
  ASSERT_TRUE(colour) << colour.error().message;
  ASSERT_EQ((*colour)["analysis"]["faceDetected"], true);
  // Refers into the colour reply instead of copying, so that reply must stay alive through the
  // loop.
  const Json& colour_faces = (*colour)["overlayLandmarks"]["faces"];
  ASSERT_EQ(colour_faces.size(), 1u);
  using sorvik::test_support::InkJpeg;
  const struct {
    const char* lesson;
    InkJpeg kind;
  } cases[] = {{"cmyk", InkJpeg::adobe_cmyk}, {"ycck", InkJpeg::adobe_ycck}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lesson);
    const auto inks = sorvik::test_support::ink_jpeg(pixels->pixels, 640, 480, c.kind);
    auto got = still(inks);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["analysis"]["faceDetected"], true);
    EXPECT_EQ((*got)["analysis"]["hands"]["handCount"],
              (*colour)["analysis"]["hands"]["handCount"]);
    EXPECT_EQ((*got)["overlayLandmarks"]["imageWidth"], 640);
    const Json& faces = (*got)["overlayLandmarks"]["faces"];
    ASSERT_EQ(faces.size(), 1u) << *got;
    // The ink files are new lossy encodings of the same pixels, so the box may shift a little;
    // each side has to stay within 0.02 of the colour photo's.
    for (const char* side : {"x", "y", "w", "h"})
      EXPECT_NEAR(faces[0]["bbox"][side].get<double>(), colour_faces[0]["bbox"][side].get<double>(),
                  0.02)
          << side;
    ASSERT_TRUE(hub_->start_lesson(start(c.lesson), true));
    auto counted = frame(Json{{"lessonId", c.lesson}, {"imageBase64", encode_base64(inks)}}.dump());
    ASSERT_TRUE(counted) << counted.error().message;
    EXPECT_EQ((*counted)["analysis"]["faceDetected"], true);
    // The lesson was just started, so a count of one means that this frame was taken in, not
    // merely answered.
    EXPECT_EQ(hub_->session_copy(c.lesson)->accumulator.frame_count, 1u);
  }
}

// Compares a lesson kept in memory with one that writes to the journal, through the three ways a
// segment closes: a new block, a flush request and ten seconds of frames. A close by block change
// is reported apart from the others, and one frame can cause both.
TEST_F(LessonHubTest, BlockChangeFlushAndTenSecondCloses) {
  ASSERT_TRUE(hub_->start_lesson(start("eph"), false));
  ASSERT_TRUE(hub_->start_lesson(start("keep", true), false));
  // A first frame naming a new block closes nothing.
  auto first = frame(R"({"lessonId":"eph","blockId":"b2","flushSegment":true})");
  EXPECT_TRUE((*first)["flushedBlockSegment"].is_null());
  // Not persisting: no flush close, a block change goes to memory.
  auto moved = frame(R"({"lessonId":"eph","blockId":"b3"})");
  // The closed segment has the old block's id while the reply itself already names the new one.
  EXPECT_EQ((*moved)["flushedBlockSegment"]["blockId"], "b2");
  EXPECT_EQ((*moved)["blockId"], "b3");
  EXPECT_TRUE((*moved)["persistedSegment"].is_null());
  EXPECT_EQ(hub_->session_copy("eph")->ephemeral_segments.size(), 1u);
  // Persisting but kids-safe on: nothing written, blocked flag set.
  auto blocked = frame(R"({"lessonId":"keep","flushSegment":true})", true);
  EXPECT_EQ((*blocked)["persistenceBlockedByKidsSafeMode"], true);
  EXPECT_TRUE((*blocked)["persistedSegment"].is_null());
  EXPECT_FALSE(fs::exists(hub_->segments_path()));
  // One frame closes two segments: the lesson's default block-01, because the block changed, and
  // then b9 at once, because of the flush. Both are written to the journal.
  auto closing = frame(R"({"lessonId":"keep","blockId":"b9","flushSegment":true})");
  EXPECT_EQ((*closing)["flushedBlockSegment"]["blockId"], "block-01");
  EXPECT_EQ((*closing)["persistedSegment"]["blockId"], "b9");
  // The flush started a new segment at zero, so 5,000 ms closes nothing; the next frame brings it
  // to 10,000 and closes it.
  EXPECT_EQ((*frame(R"({"lessonId":"keep","dtMs":5000})"))["persistedSegment"], nullptr);
  auto ten = frame(R"({"lessonId":"keep","dtMs":5000})");
  EXPECT_EQ((*ten)["persistedSegment"]["durationMs"], 10000);
  auto records = hub_->read_segments();
  // Block-01, b9 and the ten-second segment. The frame blocked by kids-safe mode added no record.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(hub_->session_copy("keep")->segments_persisted, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(hub_->segments_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(hub_->lab_sessions_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// When the journal cannot be written the frame reports an error, but what the segment had gathered
// is not thrown away: it moves to the session's in-memory list.
TEST_F(LessonHubTest, FailedAppendKeepsTheSegmentInMemory) {
  ASSERT_TRUE(hub_->start_lesson(start("keep", true), false));
  fs::create_directories(hub_->segments_path());  // a folder where the journal goes
  ASSERT_TRUE(frame(R"({"lessonId":"keep"})"));
  auto failed = frame(R"({"lessonId":"keep","flushSegment":true})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().code, "SEGMENT_PERSIST_FAILED");
  EXPECT_TRUE(failed.error().message.starts_with("Failed to persist Zero-PII lesson segment: "));
  auto s = hub_->session_copy("keep");
  EXPECT_EQ(s->segments_persisted, 0u);
  ASSERT_EQ(s->ephemeral_segments.size(), 1u);
  // Holds both frames, the earlier one and the one whose flush failed; the persisted counter stays
  // at zero as nothing reached the disk.
  EXPECT_EQ(s->ephemeral_segments[0].frame_count, 2u);
}

// The first purge meets the id in several spellings and has to rewrite the journal. The second
// finds no line of the lesson and must leave the file's bytes alone.
TEST_F(LessonHubTest, PurgeRewritesOnlyWhenTheLessonHasLines) {
  const fs::path journal = hub_->segments_path();
  auto record = sample_record();
  record.lesson_id = "gone";
  const std::string mine = li::segment_journal_line(record);
  record.lesson_id = "other";
  const std::string other = li::segment_journal_line(record);
  // The id may be written with escapes, and may be part of another id.
  const std::string original = "  " + mine + "\r\n" + R"({"lesson_id":"gone","x":1})" + "\n" +
                               other + "\n\n" + R"({"lessonId":"\u0067one"})" + "\n" +
                               R"({"lessonId":"gone-too"})" + "\nnot json\n";
  write_text(journal, original);
  // Has a carriage return, padding and a blank line, all of which a rewrite would remove. Finding
  // them still there proves that no rewrite took place.
  const std::string untouched = other + "\r\n\n  " + other + "\n";
  ASSERT_TRUE(hub_->start_lesson(start("gone"), true));
  // Gives the hub a latest snapshot of this lesson, so the check after the purge has something to
  // see removed. The lesson does not persist, so the frame adds no line to the journal.
  ASSERT_TRUE(frame(R"({"lessonId":"gone"})"));
  auto purged = hub_->purge_lesson(" gone ");
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(*purged, (Json{{"lessonId", "gone"},
                           {"ok", true},
                           {"removedActiveSession", true},
                           {"removedSegments", 3}}));
  EXPECT_EQ(read_text(journal), other + "\n" + R"({"lessonId":"gone-too"})" + "\nnot json\n");
  EXPECT_TRUE(hub_->activity_summary(true)["latestSnapshot"].is_null());

  write_text(journal, untouched);
  auto none = hub_->purge_lesson("gone");
  EXPECT_EQ((*none)["removedSegments"], 0);
  EXPECT_EQ((*none)["removedActiveSession"], false);
  EXPECT_EQ(read_text(journal), untouched);
  EXPECT_EQ(hub_->purge_lesson("a.b").error(), std::string(li::kInvalidLessonIdMessage));
}

// A folder in the journal's place cannot be purged: the purge says so
// instead of reporting nothing removed.
TEST_F(LessonHubTest, APurgeFailsWhenTheJournalIsNotAFile) {
  fs::create_directories(hub_->segments_path());
  auto purged = hub_->purge_lesson("gone");
  ASSERT_FALSE(purged);
  EXPECT_NE(purged.error().find("is not a regular file"), std::string::npos) << purged.error();
}

// A frame that has built its segment but not yet stored it when the lesson
// is purged stores nothing, and leaves no snapshot of the purged lesson.
TEST_F(LessonHubTest, APurgeDuringAFrameLeavesNoSegmentOfTheLesson) {
  ASSERT_TRUE(hub_->start_lesson(start("gone", true), false));
  // Both futures are declared outside the block that holds the lock. If a check inside fails and
  // returns, the lock is released first; their destructors wait for the threads, which could not
  // finish while it was held.
  std::future<std::expected<Json, li::LessonHubError>> framed;
  std::future<std::expected<Json, std::string>> purged;
  {
    // Held here, the file lock stops the frame between its sessions step
    // and its append; its language shows it is past the first.
    auto held = hub_->file_lock().exclusive();
    ASSERT_TRUE(held);
    framed = std::async(std::launch::async, [&] {
      return frame(R"({"lessonId":"gone","language":"vi","flushSegment":true})");
    });
    ASSERT_TRUE(testing::wait_until([&] { return hub_->session_copy("gone")->language == "vi"; }));
    // The session disappears while the test still holds the file lock, so the purge removes it
    // before it waits for the file. That order lets the frame, once it gets the lock, find its
    // lesson gone and write nothing.
    purged = std::async(std::launch::async, [&] { return hub_->purge_lesson("gone"); });
    ASSERT_TRUE(testing::wait_until([&] { return !hub_->session_copy("gone"); }));
  }
  auto frame_reply = framed.get();
  ASSERT_TRUE(frame_reply);
  // The frame still succeeds; it just reports no stored segment. This holds whichever of the two
  // threads gets the lock first.
  EXPECT_TRUE((*frame_reply)["persistedSegment"].is_null());
  ASSERT_TRUE(purged.get());
  for (const auto& record : hub_->read_segments()) EXPECT_NE(record.lesson_id, "gone");
  EXPECT_TRUE(hub_->activity_summary(false)["latestSnapshot"].is_null());
}

// Runs alignment with codes from the request, from the lesson, or from neither, then checks how
// single scores are clamped.
TEST_F(LessonHubTest, AlignSourcesAndScoreClamp) {
  ASSERT_TRUE(hub_->start_lesson(start("live"), true));
  struct Case {
    std::optional<std::string> lesson;
    std::vector<std::string> codes;
    std::string language;
    std::string source;
    Json lesson_id;
    std::string used_language;
  };
  // Codes in the request win over the lesson's. A blank language is taken from the lesson. An
  // unknown lesson keeps its id in the reply with an empty language, while an id that is too long
  // counts as no lesson: null id and "en".
  const std::vector<Case> cases = {
      {"live", {"V1", "nope"}, "", "request", "live", "en"},
      {std::nullopt, {"x"}, "vi", "request", nullptr, "vi"},
      {"live", {}, " ", "lesson_session", "live", "en"},
      {"ghost", {}, "", "lesson_not_found", "ghost", ""},
      {std::string(65, 'a'), {}, "", "empty", nullptr, "en"},
  };
  for (const auto& c : cases) {
    Json reply = hub_->align_visemes(c.lesson, {c.language, " hello ", c.codes, std::nullopt});
    EXPECT_EQ(reply["observedSource"], c.source);
    EXPECT_EQ(reply["lessonId"], c.lesson_id);
    EXPECT_EQ(reply["alignment"]["language"], c.used_language);
    EXPECT_EQ(reply["alignment"]["targetPhrase"], "hello");
  }
  auto s = hub_->session_copy("live");
  // The two alignments for "live" each added a score, whether the codes came from the request or
  // the lesson; the other three had no session to add to.
  EXPECT_EQ(s->accumulator.viseme_score_samples, 2u);
  li::SegmentAccumulator c;
  // 1.7 counts as 1 and -0.2 as 0, while the NaN is skipped without being counted. That gives a
  // sum of 1.0 over two samples; one NaN let in would spoil the sum for good.
  c.add_viseme_score(1.7);
  c.add_viseme_score(-0.2);
  c.add_viseme_score(std::nan(""));
  EXPECT_EQ(c.viseme_score_sum, 1.0);
  EXPECT_EQ(c.viseme_score_samples, 2u);
}

// Two child processes append while the parent keeps appending and purging its own lesson. A purge
// replaces the journal's content, so an append that slipped in between its read and its write
// would be lost unless the file lock covers both.
TEST_F(LessonHubTest, TwoProcessesShareTheJournalAndAPurgeLosesNoOtherLine) {
  // The child makes its own hub on the same folder, so the processes share nothing but the files.
  // It leaves through _exit, which skips the fixture's destructors; a normal exit could clean up
  // the folder that the others still use.
  auto append_in_child = [&](std::string lesson, int lines) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto own = LessonIntelligenceHub::create(dir_.path());
      li::LessonStartRequest r = start(lesson, true);
      bool ok = bool(own->start_lesson(r, false));
      for (int i = 0; i < lines && ok; ++i) {
        auto request = decode_record<li::PresenceFrameRequest>(
            Json{{"lessonId", lesson}, {"flushSegment", true}});
        // Each frame flushes, so each adds one record. The first failure ends the loop and shows
        // up in the exit status, which the parent checks.
        ok = request && own->ingest_frame(std::move(*request), false).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  };
  ASSERT_TRUE(hub_->start_lesson(start("victim", true), false));
  pid_t a = append_in_child("alpha", 60);
  pid_t b = append_in_child("beta", 60);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(frame(R"({"lessonId":"victim","flushSegment":true})"));
    ASSERT_TRUE(hub_->purge_lesson("victim"));
    // The purge removed the session, so the lesson has to be started again before the next round.
    // After the last round it gets no frame, so no victim line is left to find.
    ASSERT_TRUE(hub_->start_lesson(start("victim", true), false));
  }
  // Both children must have ended before the journal is read, or the counts could be taken too
  // early.
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, int> per_lesson;
  for (const auto& r : hub_->read_segments()) ++per_lesson[r.lesson_id];
  EXPECT_EQ(per_lesson["alpha"], 60);
  EXPECT_EQ(per_lesson["beta"], 60);
  // Uses count because the [] of a map would add a missing lesson with a zero and hide the
  // difference.
  EXPECT_EQ(per_lesson.count("victim"), 0u);
}

}  // namespace
}  // namespace sorvik::lab
