// The self-test probes against their real hubs on scratch folders, and the
// small steps the suite's probes share.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "computer_study/partner_sheets.hpp"
#include "computer_study/sheet_map_catalog.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "lan_test_fleet/hitl_sync_probe.hpp"
#include "lan_test_fleet/lease_page_probe.hpp"
#include "lan_test_fleet/scratch_dir.hpp"
#include "lan_test_fleet/self_test_steps.hpp"
#include "lan_test_fleet/study_probe.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_cv/versioning.hpp"
#include "support/engine_process.hpp"
#include "support/self_test_support.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::canonical_maps;
using testing::TempDir;
using testing::write_test_file;

// The victim folder lies outside both scratch folders, so its file survives only if removing a
// scratch folder deletes the link inside it and not what the link points to.
TEST(PrivateScratchDir, IsOwnerOnlyUniqueAndRemovedWithoutFollowingLinks) {
  TempDir victim("scratch-victim");
  write_test_file(victim.path() / "keep.txt", "keep");
  fs::path first_path;
  {
    // Both objects are alive at once with the same prefix, so the difference in their paths must
    // come from what PrivateScratchDir adds to the prefix.
    PrivateScratchDir first("kavrano_sorvik_selftest_cstudy_", true);
    PrivateScratchDir second("kavrano_sorvik_selftest_cstudy_", true);
    ASSERT_FALSE(first.path().empty());
    ASSERT_FALSE(second.path().empty());
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(first.path().filename().string().starts_with("kavrano_sorvik_selftest_cstudy_"));
    struct stat st {};
    ASSERT_EQ(::stat(first.path().c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits with the nine permission
    // bits, so the match is exact: 0750 or 01700 would fail.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::create_directory_symlink(victim.path(), first.path() / "link");
    // The path is copied out because the object, and the folder with it, is gone by the time the
    // checks after the block run.
    first_path = first.path();
  }
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(first_path)));
  EXPECT_TRUE(fs::exists(victim.path() / "keep.txt"));
}

TEST(StudyProbe, PassesOnTheCanonicalSheetsInAMissingOrEmptyFolder) {
  TempDir dir("study-probe");
  // The first folder is never made by the test, so the probe has to cope with a path that does not
  // exist. The second is the TempDir itself, which does.
  for (const fs::path& scratch : {dir.path() / "fresh", dir.path()}) {
    auto outcome = run_computer_study_probe(scratch, canonical_maps());
    ASSERT_TRUE(outcome) << outcome.error();
    // The whole text is compared, so a change to the probe's wording or to the number of sheets
    // has to be made here too.
    EXPECT_EQ(*outcome,
              "22/22 sheet decks verified; paper_camera_key unlock (#18/#20), quiz/full-board "
              "match/math grading & Zero-PII 0600 persistence passed");
  }
}

TEST(StudyProbe, NamesTheSheetAndCountsOfAThinDeck) {
  SheetMapTable maps = canonical_maps();
  // This is a reference into the local table, so the erase below thins the very deck that the
  // probe is given.
  Json& hotspots = maps.at("18")["hotspots"];
  // Entries 0 and 1 stay and the rest go, which is where fc=2 in the expected error comes from.
  // The deck must hold at least two hotspots for begin() + 2 to be valid.
  hotspots.erase(hotspots.begin() + 2, hotspots.end());
  TempDir dir("study-probe");
  auto outcome = run_computer_study_probe(dir.path(), maps);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("sheet #18 deck incomplete (fc=2, qz="))
      << outcome.error();
}

TEST(StudyProbe, CountsTheSheetsItFinds) {
  SheetMapTable maps = canonical_maps();
  // One sheet fewer than 22 gives the 21 in the message. If key 43 were not in the table, the
  // erase would do nothing and the probe's success would fail the test.
  maps.erase("43");
  TempDir dir("study-probe");
  auto outcome = run_computer_study_probe(dir.path(), maps);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "expected 22 sheets, got 21");
}

TEST(StudyProbe, SavedProgressMustBeOwnerOnlyAndFreeOfTypedAnswers) {
  TempDir dir("study-probe");
  const fs::path file = dir.path() / "lab-sessions" / "computer-study-progress.json";
  // Nothing has been written yet, so the stat itself fails. Only the start of the message is
  // compared; the reason after it is left open.
  EXPECT_TRUE(
      check_study_progress_file(dir.path()).error().starts_with("stat persisted progress json: "));

  write_test_file(file, R"({"answers":[]})");
  // The mode is set outright, so the result does not hang on the umask of whoever runs the tests.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(check_study_progress_file(dir.path()).error(),
            "expected 0600 permissions on computer-study-progress.json, got 0644");

  // The content is the same as in the refused case, so the mode alone decides between the two
  // results.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(check_study_progress_file(dir.path()));
  write_test_file(file, R"({"typed":"10*6*5"})");
  // The mode is set again after the rewrite, so that only the content can be the cause of the
  // failure below.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(check_study_progress_file(dir.path()).error(),
            "Zero-PII violation: typedAnswer leaked into persisted JSON");
}

// Stands in for guided capture: stores sessions and samples the way the
// hub loads them back (session.json, the Cam 1 frame, the upload queue).
HitlProbeCaptureOps fake_capture_ops(bool corrupt_recorded_digest = false) {
  HitlProbeCaptureOps ops;
  ops.start_session = [](HitlFlywheelHub& hub, std::string_view pack, std::string_view label,
                         std::string_view build) -> Result<Json> {
    HitlSessionRecord session;
    session.session_id = "ses_probe_1";
    session.pack_id = std::string(pack);
    session.label = std::string(label);
    session.build_version = std::string(build);
    // Fixed times keep the stored session the same on every run, whatever the clock says.
    session.started_at_ms = session.updated_at_ms = 1'000;
    session.max_touch_height_mm = 10;
    // The lock covers both the change in memory and the write of session.json, so no other holder
    // of it can find one without the other.
    auto lock = hub.lock();
    hub.inner().sessions.push_back(session);
    write_test_file(hub.sessions_dir() / session.session_id / "session.json",
                    write_hitl_session_file(session));
    return Json{{"sessionId", session.session_id}};
  };
  // The flag is captured by value because the callback outlives the call to fake_capture_ops; a
  // reference to the parameter would dangle.
  ops.capture_sample = [corrupt_recorded_digest](
                           HitlFlywheelHub& hub, std::string_view session_id,
                           std::string_view scenario, const std::string& data_url,
                           std::string_view build) -> Result<HitlProbeCapture> {
    // Everything up to the first comma is dropped: "data:image/jpeg;base64,AAAA" leaves "AAAA".
    // Without a comma, npos + 1 wraps to 0 and the whole string is decoded.
    auto bytes = decode_base64_strict(std::string_view(data_url).substr(data_url.find(',') + 1));
    // Bad base64 returns here, before the lock is taken and before a sample, frame or queue entry
    // exists.
    if (!bytes) return fail(bytes.error());
    auto lock = hub.lock();
    // The newest session is taken without comparing ids, so start_session must have run first:
    // back() on an empty list is undefined.
    HitlSessionRecord& session = hub.inner().sessions.back();
    HitlSampleRecord sample;
    // The number is the count before the push plus one, so the first two samples are smp_probe_1
    // and smp_probe_2, with times 2000 and 2001.
    sample.sample_id = "smp_probe_" + std::to_string(session.samples.size() + 1);
    sample.session_id = std::string(session_id);
    sample.scenario_id = std::string(scenario);
    sample.ts_ms = 2'000 + session.samples.size();
    sample.build_version = std::string(build);
    sample.cam1_rel_path = session_frame_rel_path(session_id, sample.sample_id + "_cam1.jpg");
    // The digest is taken over the decoded bytes, the same ones written to the frame file below,
    // and not over the base64 text.
    sample.cam1_sha256 = sorvik_cv::sha256_hex(std::span<const std::uint8_t>(*bytes));
    sample.cam1_width = 320;
    sample.cam1_height = 240;
    const fs::path frame = hub.data_dir() / sample.cam1_rel_path;
    write_test_file(frame, std::string(bytes->begin(), bytes->end()));
    // The session gets a copy, so later changes to the local sample do not reach the store.
    session.samples.push_back(sample);
    write_test_file(hub.sessions_dir() / session.session_id / "session.json",
                    write_hitl_session_file(session));
    // The id is added to a clone, which is then handed over whole; the hub's own queue is not
    // edited in place here.
    PersistedCloudUploadQueue queue = hub.inner().cloud_queue.clone();
    queue.enqueue_sample_id(sample.sample_id);
    const bool persisted = hub.commit_cloud_upload_queue(std::move(queue)).has_value();
    // By now the session, its file and the queue are done with the true digest. Only the returned
    // record carries the wrong one, so the probe has to notice that the two disagree.
    if (corrupt_recorded_digest) sample.cam1_sha256 = std::string(64, 'a');
    return HitlProbeCapture{sample, frame, !persisted};
  };
  return ops;
}

TEST(HitlSyncProbe, PassesOnAPrivateStore) {
  TempDir dir("hitl-probe");
  auto outcome = run_hitl_offline_sync_probe(dir.path() / "scratch", fake_capture_ops());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->starts_with("Verified 1-Cam offline HITL disk back-cache"));
}

TEST(HitlSyncProbe, PassesWithTheBuildsGuidedCapture) {
  TempDir dir("hitl-probe");
  auto outcome = run_hitl_offline_sync_probe(dir.path(), built_in_hitl_probe_capture_ops());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->starts_with("Verified 1-Cam offline HITL disk back-cache"));
}

TEST(HitlSyncProbe, FailsHonestlyWithoutGuidedCapture) {
  TempDir dir("hitl-probe");
  // Neither step is set in these ops, so the probe has to report the fixed text instead of trying
  // to capture.
  auto outcome = run_hitl_offline_sync_probe(dir.path(), HitlProbeCaptureOps{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kHitlProbeCaptureUnavailable);
}

TEST(HitlSyncProbe, ABatchFrameOfAnotherDigestThanCapturedFails) {
  TempDir dir("hitl-probe");
  auto outcome = run_hitl_offline_sync_probe(dir.path(), fake_capture_ops(true));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("upload batch SHA-256 mismatch: computed="))
      << outcome.error();
  // The message may show the digest it computed, but not the run of 64 letters that the capture
  // recorded.
  EXPECT_EQ(outcome.error().find(std::string(64, 'a')), std::string::npos);
}

TEST(HitlSyncProbe, LegacyReceiptsCreditAllOrNone) {
  // One of two counted credits neither; both counted credits both.
  EXPECT_TRUE(check_probe_ingest_receipts("smp_a", "smp_b"));
}

TEST(HitlSyncProbe, SyntheticFramesAreDistinctJpegs) {
  auto one = synthetic_probe_cam1_jpeg(1);
  auto two = synthetic_probe_cam1_jpeg(2);
  ASSERT_TRUE(one && two);
  // The size is asserted first because the next two lines index the bytes. 0xFF 0xD8 is the marker
  // that opens every JPEG.
  ASSERT_GT(one->size(), 2u);
  EXPECT_EQ((*one)[0], 0xFF);
  EXPECT_EQ((*one)[1], 0xD8);
  // Equal frames would share one SHA-256 digest, and mixing up the two samples could then go
  // unnoticed.
  EXPECT_NE(*one, *two);
}

TEST(LeasePageProbe, PassesWithTheUpsideDownSheetLocked) {
  auto outcome = run_camera_lease_and_page_probe();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome,
            "Verified CameraLeaseHub claim/preempt/heartbeat/release lifecycle and 180-deg rotated "
            "10-anchor Sheet #18 lock (fresh_page_tag_id=18, anchors=10, "
            "sheet=kavrano-fulla4-jobs-01)");
}

TEST(LeasePageProbe, PageVerdictNamesWhatTheTrackerMissed) {
  // Each step below mends just what the last verdict named, which pins the order of the checks:
  // lock, then page tag, then anchor count.
  sorvik_cv::PaperPoseUpdate update;
  EXPECT_EQ(judge_upside_down_page_update(update).error(),
            "180-deg 10-anchor Sheet #18 failed to lock");
  update.page.locked = true;
  EXPECT_EQ(judge_upside_down_page_update(update).error(),
            "expected fresh_page_tag_id == Some(18), got None");
  update.page.fresh_page_tag_id = 4;
  EXPECT_EQ(judge_upside_down_page_update(update).error(),
            "expected fresh_page_tag_id == Some(18), got Some(4)");
  update.page.fresh_page_tag_id = 18;
  update.anchor_count = 9;
  EXPECT_EQ(judge_upside_down_page_update(update).error(), "expected anchor_count == 10, got 9");
  update.anchor_count = 10;
  EXPECT_TRUE(judge_upside_down_page_update(update));
}

TEST(SelfTestSteps, WebAssetCheckNamesTheFirstMissingMarker) {
  TempDir dir("web-assets");
  const WebAssetMarkers& row = learner_tier_web_markers()[0];
  // The page holds two markers but not dsHeaderWaySlot, so that one must be named as the first
  // missing.
  write_test_file(dir.path() / "vizu-riride.html",
                  R"(<div class="ds-learner-simple" id="btnLearnerComplexityToggle">)");
  EXPECT_EQ(check_web_asset_markers(dir.path(), row, "v2.9"),
            R"(web asset 'vizu-riride.html' missing required v2.9 marker 'id="dsHeaderWaySlot"')");

  // Letter case counts.
  write_test_file(dir.path() / "leafmark.html", "LM-LEARNER-SIMPLE");
  EXPECT_EQ(check_web_asset_set(dir.path(), {learner_tier_web_markers()[1]}, "v2.9"),
            "web asset 'leafmark.html' missing required v2.9 marker 'lm-learner-simple'");

  // A missing file names its full path.
  const fs::path missing = dir.path() / "sorvik-i18n.js";
  EXPECT_EQ(check_web_asset_markers(dir.path(), guided_speech_web_markers()[1], "v2.10"),
            "read web asset '" + missing.string() + "': No such file or directory");

  write_test_file(dir.path() / "vizu-riride.js",
                  "/api/sorvik/desktop/tts/speak selHitlVoiceLang "
                  "setHitlLiveInstructionForScenario ng\u00f3n tr\u1ecf ch\u1ea1m");
  EXPECT_EQ(check_web_asset_markers(dir.path(), guided_speech_web_markers()[0], "v2.10"),
            std::nullopt);
  // The same words without their Vietnamese marks must not count as the marker, so the text is
  // matched as written and not folded to plain letters.
  write_test_file(dir.path() / "vizu-riride.js",
                  "/api/sorvik/desktop/tts/speak selHitlVoiceLang "
                  "setHitlLiveInstructionForScenario ngon tro cham");
  EXPECT_EQ(check_web_asset_markers(dir.path(), guided_speech_web_markers()[0], "v2.10"),
            "web asset 'vizu-riride.js' missing required v2.10 marker 'ng\u00f3n tr\u1ecf "
            "ch\u1ea1m'");
}

TEST(SelfTestSteps, BundleLocatorReadsOnlyThePath) {
  // Only the first path has a bundle, three levels above the program. The others each spoil one
  // thing: the letter case of a folder or suffix, or the bundle folder itself. None of the paths
  // is created by the test.
  const std::vector<std::pair<const char*, std::optional<fs::path>>> cases{
      {"/Applications/X.app/Contents/MacOS/x", fs::path("/Applications/X.app")},
      {"/usr/local/bin/x", std::nullopt},
      {"/Applications/X.app/Contents/macos/x", std::nullopt},
      {"/Applications/X.app/contents/MacOS/x", std::nullopt},
      {"/Applications/X.App/Contents/MacOS/x", std::nullopt},
      {"Contents/MacOS/x", std::nullopt},
      {"x", std::nullopt}};
  for (const auto& [path, expected] : cases) EXPECT_EQ(locate_app_bundle(path), expected) << path;
}

TEST(SelfTestSteps, SyntheticWebcamsDifferOnlyInTheirIds) {
  auto a = synthetic_webcam_record("selftest-c922-a", true);
  auto b = synthetic_webcam_record("selftest-c922-b", true);
  EXPECT_EQ(a.model_id, "UVC Camera VendorID_1133 ProductID_2140");
  EXPECT_NE(a.unique_id, b.unique_id);
  // With the ids made equal, comparing the whole JSON shows up a difference in any other field it
  // carries.
  b.unique_id = a.unique_id;
  EXPECT_EQ(Json(a), Json(b));
  EXPECT_FALSE(synthetic_webcam_record("selftest-c922-disconnected", false).is_connected);
}

TEST(SelfTestSteps, BrowserCameraTestWantsAConnectedLowerCaseKey) {
  auto profile = [](const char* key, bool connected) {
    CameraProfileRecord record;
    record.camera_key = key;
    record.currently_connected = connected;
    return record;
  };
  EXPECT_FALSE(has_connected_browser_camera({}));
  // One record has the right key but is disconnected, the other is connected but not a browser
  // camera. Both conditions must hold for the same record, so two separate searches over the list
  // would wrongly say yes.
  const std::vector<CameraProfileRecord> disconnected{profile("browser:cam1", false),
                                                      profile("native:c922", true)};
  EXPECT_FALSE(has_connected_browser_camera(disconnected));
  const std::vector<CameraProfileRecord> capitalised{profile("Browser:cam1", true)};
  EXPECT_FALSE(has_connected_browser_camera(capitalised));
  const std::vector<CameraProfileRecord> connected{profile("browser:cam1", true)};
  EXPECT_TRUE(has_connected_browser_camera(connected));
}

}  // namespace
}  // namespace sorvik::lab
