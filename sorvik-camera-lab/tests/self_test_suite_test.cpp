// The self-test suite: its frame (order, timing, sums, clocks), its
// temporary folders, and checks 1 to 15 on good and faulty observations.

#include "lan_test_fleet/self_test_suite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "computer_study/partner_sheets.hpp"
#include "lan_test_fleet/scratch_dir.hpp"
#include "platform_updater/bundle_signature.hpp"
#include "server/static_pages.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/versioning.hpp"
#include "support/engine_process.hpp"
#include "support/self_test_support.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::canonical_maps;
using testing::TempDir;
using testing::TempDirOverride;
using testing::write_test_file;

// Every reading of the monotonic clock moves it by `step`; the wall clock stands.
class SteppingClock final : public Clock {
 public:
  // A negative `step` is allowed and makes the monotonic clock run backwards, which the timing
  // test uses to reach the zero floor of the durations.
  SteppingClock(std::chrono::nanoseconds step, std::int64_t unix_ms)
      : step_(step), unix_ms_(unix_ms) {}
  std::int64_t unix_ms() const override { return unix_ms_; }
  // The step is added before the value is returned, so two consecutive readings differ by exactly
  // one step. A duration measured here therefore counts readings: a reading added to or removed
  // from the frame changes the expected numbers in the timing test.
  SteadyTime steady() const override {
    now_ += step_;
    return now_;
  }

 private:
  std::chrono::nanoseconds step_;
  std::int64_t unix_ms_;
  // Mutable because `steady()` is const in the Clock interface yet has to advance. The start at
  // ten hours leaves room for steps below zero without the time point turning negative.
  mutable SteadyTime now_{std::chrono::hours(10)};
};

// The expected ids in table order: the entry at index i belongs to check number i + 1. The frame
// test compares index by index, so moving, adding or renaming a check has to be mirrored here,
// along with the literal 21 in the tests.
const std::vector<std::string> kIds{"cv_apriltag_and_homography",
                                    "cv_ultrawide_lens_undistort",
                                    "cv_dwell_reanchor_guard",
                                    "apple_vision_ane_probe",
                                    "machine_specs_and_thermal_probe",
                                    "audio_acoustics_and_explainer",
                                    "canonical_sheets_and_wasm_integrity",
                                    "lan_fleet_and_storage_health",
                                    "virtual_desk_simulator_probe",
                                    "offline_sync_outbox_probe",
                                    "hitl_flywheel_regression_probe",
                                    "platform_updater_version_and_sha256_probe",
                                    "computer_study_paper_key_and_grading_probe",
                                    "dual_camera_presence_and_off_state_probe",
                                    "hitl_offline_cache_and_cloud_sync_queue_probe",
                                    "postgres_auth_crypto_session_and_i18n_probe",
                                    "cross_tab_camera_lease_and_180deg_10anchor_page_id_probe",
                                    "computer_study_all_12_decks_100pct_illustrated_assets_probe",
                                    "simple_learner_default_and_advanced_tier_probe",
                                    "guided_capture_bilingual_tts_and_voice_sync_probe",
                                    "apple_developer_id_notarization_and_team_pin_probe"};

// Builds a full table of stub bodies so that the frame can be tested without running a real check.
// The numbers are the 1-based check numbers, not indexes; each must lie between 1 and the table
// size, because 0 would wrap around in `number - 1`.
SelfTestCheckBodies bodies_failing(const std::vector<std::size_t>& failing_numbers) {
  SelfTestCheckBodies bodies;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    bodies[i] = [] { return SelfTestCheckRun({true, "ok"}); };
  // Runs after the passing stubs are in place and overwrites them, so a number given twice does no
  // harm and an empty list leaves every check passing.
  for (std::size_t number : failing_numbers)
    bodies[number - 1] = [] { return SelfTestCheckRun({false, "broken"}); };
  return bodies;
}

TEST(SelfTestFrame, SumsUpInTableOrderAndOkOnlyWhenAllPass) {
  std::vector<std::size_t> all(21);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i + 1;
  // The three rows cover none, one and no failures: with 21 checks, failing number 7 leaves 20
  // passed and `ok` false, since one failure is enough to turn the whole report down.
  const struct {
    std::vector<std::size_t> failing;
    std::uint32_t passed;
    bool ok;
  } cases[] = {{all, 0, false}, {{7}, 20, false}, {{}, 21, true}};
  ManualClock clock;
  for (const auto& c : cases) {
    const SelfTestReport report = run_self_test_frame(bodies_failing(c.failing), clock);
    ASSERT_EQ(report.checks.size(), 21u);
    for (std::size_t i = 0; i < kIds.size(); ++i) EXPECT_EQ(report.checks[i].id, kIds[i]);
    EXPECT_EQ(report.passed_count, c.passed);
    EXPECT_EQ(report.total_count, 21u);
    EXPECT_EQ(report.ok, c.ok);
  }
  // A default-built table holds no bodies at all. The frame must still give each such slot a row
  // with a fixed text instead of calling an empty function; index 20 is the last check.
  EXPECT_EQ(run_self_test_frame(SelfTestCheckBodies{}, clock).checks[20].detail,
            "not available in this build");
}

TEST(SelfTestFrame, TimesEachCheckOnTheMonotonicClock) {
  // 2.125 ms between readings: each check and the 43 readings of the whole run.
  const SteppingClock forward(std::chrono::microseconds(2125), 1'800'000'000'123);
  // A check is read once before and once after its body, so it lasts one step: 2.125 ms, rounded
  // to two decimals as 2.13. The whole run spans 43 steps, 42 from the 21 pairs plus one to the
  // closing reading: 43 × 2.125 = 91.375, shown as 91.38. The total is thus rounded from its own
  // span and is not the sum of the rounded rows, which would be 44.73.
  const SelfTestReport report = run_self_test_frame(bodies_failing({}), forward);
  for (const SelfTestCheck& check : report.checks) EXPECT_EQ(check.duration_ms, 2.13);
  EXPECT_EQ(report.total_duration_ms, 91.38);
  EXPECT_EQ(report.run_at_ms, 1'800'000'000'123u);
  EXPECT_EQ(report.build_version, "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner");

  // With -3 ms per reading each raw difference is negative. The report has to show 0.0 in that
  // case, for single checks and for the total alike.
  const SteppingClock backwards(-std::chrono::milliseconds(3), 0);
  const SelfTestReport back = run_self_test_frame(bodies_failing({}), backwards);
  for (const SelfTestCheck& check : back.checks) EXPECT_EQ(check.duration_ms, 0.0);
  EXPECT_EQ(back.total_duration_ms, 0.0);
}

TEST(SelfTestFrame, ScratchFolderGoesAfterTheEndTime) {
  TempDir tmp("suite-frame-tmp");
  // Declared after `tmp` so that it is destroyed first, while the folder it points at still
  // exists. The same order is kept wherever the two are used together.
  TempDirOverride override_tmp(tmp.path());
  // Written by the body at index 12 and read by the one at index 13. Both capture it by reference,
  // so the test relies on the frame running bodies one after another in table order.
  fs::path seen;
  SelfTestCheckBodies bodies;
  bodies[12] = [&] {
    auto dir = PrivateScratchDir::create_exact("frame_probe");
    EXPECT_TRUE(dir);
    seen = (*dir)->path();
    // Ownership of the folder moves into the returned run, so it outlives the body and the frame
    // decides when it is removed. Kept as a local, it would be deleted on leaving the lambda, and
    // the test would no longer exercise the frame's cleanup.
    return SelfTestCheckRun({true, "ok"}, std::move(*dir));
  };
  bodies[13] = [&] {
    EXPECT_FALSE(fs::exists(seen));  // gone before the next check starts
    return SelfTestCheckRun({true, "ok"});
  };
  // The other slots stay empty, so only index 12 creates anything; an empty temp root afterwards
  // shows that its folder was the last trace.
  run_self_test_frame(bodies, ManualClock());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// An engine root holding the A5 sheet map and a browser module.
struct EngineRootFixture {
  TempDir root{"suite-engine-root"};
  // The default size is 100 × 1024 + 1 bytes, one more than the largest size the module check
  // turns down. For `sidecar`, "lower" stands for the matching digest, other text is written as it
  // is, and nullopt leaves the file out.
  explicit EngineRootFixture(std::size_t module_bytes = 102'401,
                             std::optional<std::string> sidecar = std::string("lower")) {
    // `copy_file` does not create parent folders, so `data` has to exist before the sheet map is
    // copied in.
    fs::create_directories(root.path() / "data");
    fs::copy_file(compiled_source_root() / "data" / "a5_sheet_map.json",
                  root.path() / "data" / "a5_sheet_map.json");
    std::string module(module_bytes, 'x');
    // The explicit length 4 is needed because the header starts with a NUL byte: a view built from
    // the bare literal would end there and be empty. Replacing four bytes by four keeps the module
    // at `module_bytes`, provided that is at least 4.
    module.replace(0, 4, std::string_view("\0asm", 4));
    write_test_file(root.path() / "dist/wasm/sorvik_cv.wasm", module);
    // Taken after the header is in place, so the digest covers exactly the bytes written to disk.
    // Hashing the filler alone would make the "lower" sidecar a mismatch.
    digest = sorvik_cv::sha256_hex(std::string_view(module));
    if (sidecar == "lower") write_sidecar(digest);
    if (sidecar && *sidecar != "lower") write_sidecar(*sidecar);
  }
  void write_sidecar(std::string_view text) const {
    write_test_file(root.path() / "dist/wasm/sorvik_cv.wasm.sha256", text);
  }
  // Kept as a member so that tests can write their own spellings of the right digest after the
  // fixture has been built.
  std::string digest;
};

// What the engine hands in on this Linux host, with the helper found.
Json linux_machine_snapshot() {
  // `physicalSpec` is present but empty, so length and weight both read as 0. That alone fails
  // check 5, although the other two values are good.
  return Json{{"nativePureBackend", true},
              {"physicalSpec", Json::object()},
              {"thermal", {{"thermalState", "nominal"}}}};
}

TEST(SelfTestSuite, GoodInputsPassAllButTheChecksThisHostCannotMeet) {
  TempDir tmp("suite-tmp");
  TempDir data("suite-data");
  EngineRootFixture engine;
  TempDirOverride override_tmp(tmp.path());
  const SelfTestReport report =
      run_automated_self_tests(engine.root.path(), data.path(), true, linux_machine_snapshot(),
                               true, true, true, true, canonical_maps());
  // An assert rather than an expect, because the lambda below indexes up to 20 and a shorter
  // report would be read out of bounds.
  ASSERT_EQ(report.checks.size(), 21u);
  auto check = [&](std::size_t number) -> const SelfTestCheck& {
    return report.checks[number - 1];
  };
  // Sixteen numbers: 5 is left out because of the empty machine snapshot, and 18 to 21 are looked
  // at one by one below, since their outcome depends on files or a build setting.
  for (std::size_t number : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})
    EXPECT_TRUE(check(number).passed) << number << ": " << check(number).detail;
  EXPECT_EQ(check(5).detail,
            "Incomplete machine telemetry: nativePureBackend=true, lengthMm=0, weightGrams=0, "
            "thermalState='nominal'");
  EXPECT_EQ(check(13).detail,
            "22/22 sheet decks verified; paper_camera_key unlock (#18/#20), quiz/full-board "
            "match/math grading & Zero-PII 0600 persistence passed");
  EXPECT_TRUE(check(15).detail.starts_with("Verified 1-Cam offline HITL disk back-cache"))
      << check(15).detail;
  // This root has one sheet map and no web pages; the build has no signing pin.
  const std::string web = (engine.root.path() / kWebPagesRelDir).string();
  // Only the start of the text is compared; what follows the named step is not pinned here.
  EXPECT_TRUE(
      check(18).detail.starts_with("Computer Study 100%-illustrated deck assets probe "
                                   "failed: load canonical 22-sheet maps"))
      << check(18).detail;
  EXPECT_EQ(check(19).detail,
            "Simple Learner default & Advanced tier probe failed: read web asset '" + web +
                "/vizu-riride.html': No such file or directory");
  EXPECT_EQ(check(20).detail,
            "Guided Capture Bilingual TTS & Voice Sync probe failed: read web "
            "asset '" +
                web + "/vizu-riride.js': No such file or directory");
  // The expected team id is a property of the build, so both outcomes of check 21 are legitimate
  // and the test picks its expectation from the same function. The choice carries into the sum: 16
  // passes without a pin, 17 with one.
  const bool pinned = !platform_updater::expected_apple_team_id().empty();
  if (pinned)
    EXPECT_TRUE(check(21).passed) << check(21).detail;
  else
    EXPECT_TRUE(
        check(21).detail.starts_with("Apple Developer ID Signing, Notarization & Team-ID "
                                     "Pin probe failed: valid  Developer ID synthetic"))
        << check(21).detail;
  EXPECT_EQ(report.passed_count, pinned ? 17u : 16u);
  // False with or without the pin, since checks 5, 18, 19 and 20 fail on this host either way.
  EXPECT_FALSE(report.ok);
  // Every private folder is gone and the storage probe left only lab-sessions.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // `is_empty` throws if the path does not exist, so this line also proves that the storage probe
  // created the folder.
  EXPECT_TRUE(fs::is_empty(data.path() / "lab-sessions"));
}

TEST(SelfTestSuite, ATakenFolderNameFailsItsCheckAndTheNextRunUsesAnother) {
  TempDir tmp("suite-tmp");
  TempDir data("suite-data");
  TempDirOverride override_tmp(tmp.path());
  // A wall clock before 1970: names and runAtMs read 0, and the report stays whole.
  const ManualClock clock(-86'400'000);
  // Draws one value from the process-wide counter to learn where it stands. The next draws give
  // `seq + 1`, `seq + 2` and so on, which makes the folder names of the coming run predictable.
  const std::uint64_t seq = next_lan_fleet_temp_seq();
  std::vector<fs::path> planted;
  for (const char* area :
       {"dualcam_", "hitl_sync_", "auth_i18n_", "cstudy_art_", "learner_tier_"}) {
    // Each of the five areas gets eight candidate names, 40 folders in all, so the test need not
    // know which check draws which number. The window must cover the draws of these checks in the
    // first run, yet end before those the second run makes for them; a new check that draws from
    // the counter can upset that balance.
    for (std::uint64_t k = 1; k <= 8; ++k) {
      planted.push_back(tmp.path() /
                        (std::string("kavrano_sorvik_selftest_") + area +
                         std::to_string(::getpid()) + "_0_" + std::to_string(seq + k)));
      fs::create_directory(planted.back());
    }
  }
  // The clock is shared by both runs and stands still, so the time part of the names stays 0 and
  // only the counter can tell the second run's folders from the first's.
  const auto run = [&] {
    return run_automated_self_tests(compiled_source_root(), data.path(), false, Json{}, false,
                                    false, false, false, canonical_maps(), clock);
  };
  const SelfTestReport first = run();
  ASSERT_EQ(first.checks.size(), 21u);
  EXPECT_EQ(first.run_at_ms, 0u);
  const std::string taken = "temp dir already exists: " + tmp.path().string();
  // Indexes are zero-based, so 13 is check 14. The comparison stops after the area because the
  // process id and the counter value behind it vary.
  EXPECT_TRUE(first.checks[13].detail.starts_with("Dual-camera presence probe failed: " + taken +
                                                  "/kavrano_sorvik_selftest_dualcam_"))
      << first.checks[13].detail;
  EXPECT_TRUE(first.checks[14].detail.starts_with("HITL offline cache & cloud sync probe failed: " +
                                                  taken + "/kavrano_sorvik_selftest_hitl_sync_"))
      << first.checks[14].detail;
  // None of the planted names belongs to check 13, so it passes between failing neighbours: a
  // taken folder fails the check that wanted it and does not stop the run.
  EXPECT_TRUE(first.checks[12].passed) << first.checks[12].detail;
  // `index` is zero-based as well: 15, 17 and 18 stand for checks 16, 18 and 19. They share the
  // error text and differ only in their lead and area.
  const struct {
    std::size_t index;
    const char* lead;
    const char* area;
  } late[] = {{15, "PostgreSQL auth crypto, session & i18n probe failed: ", "auth_i18n_"},
              {17, "Computer Study 100%-illustrated deck assets probe failed: ", "cstudy_art_"},
              {18, "Simple Learner default & Advanced tier probe failed: ", "learner_tier_"}};
  for (const auto& check : late)
    EXPECT_TRUE(first.checks[check.index].detail.starts_with(
        std::string(check.lead) + taken + "/kavrano_sorvik_selftest_" + check.area))
        << first.checks[check.index].detail;

  // Same millisecond, next counter values: a fresh name.
  const SelfTestReport second = run();
  EXPECT_TRUE(second.checks[13].passed) << second.checks[13].detail;
  EXPECT_TRUE(second.checks[14].passed) << second.checks[14].detail;
  EXPECT_TRUE(second.checks[15].passed) << second.checks[15].detail;
  // Counts the top-level entries only. Exactly 40 must be left: fewer would mean that a run
  // deleted a folder it had not created, more that it left one of its own behind.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    (void)entry;
    ++left;
  }
  EXPECT_EQ(left, planted.size());
}

TEST(SelfTestScratch, ExactNameIsOwnerOnlyAndNeverReused) {
  TempDir tmp("scratch-tmp");
  TempDirOverride override_tmp(tmp.path());
  // `first` stays alive to the end of the test, so the folder still exists when the same name is
  // asked for again.
  auto first = PrivateScratchDir::create_exact("probe_dir");
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat((*first)->path().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be 0700
  // exactly and not merely include it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto again = PrivateScratchDir::create_exact("probe_dir");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "temp dir already exists: " + (tmp.path() / "probe_dir").string());

  // Points the temp root at a folder that does not exist, which makes creation fail for a reason
  // other than a taken name.
  TempDirOverride not_a_dir(tmp.path() / "probe_dir" / "missing");
  const auto broken = PrivateScratchDir::create_exact("x");
  ASSERT_FALSE(broken);
  // Only the lead is fixed, because the rest of this error differs from the "already exists" case
  // and its wording is not pinned here.
  EXPECT_TRUE(broken.error().starts_with("create temp dir: ")) << broken.error();
}

// ---- checks 1 to 3 ----

TEST(SelfTestVisionChecks, TagsAndHomographyVerdict) {
  EXPECT_TRUE(tag_codes_match_exactly(kTag36h11FirstCodes));
  auto off_by_one = kTag36h11FirstCodes;
  // Flips a single bit in the third of the codes. That has to be enough to fail, since the
  // comparison is exact and allows no bit errors.
  off_by_one[2] ^= 1u << 7;
  EXPECT_FALSE(tag_codes_match_exactly(off_by_one));

  const HomographyRoundTrip real = sheet_homography_round_trip();
  EXPECT_TRUE(real.ok);
  const CheckVerdict pass = check_apriltag_and_homography();
  EXPECT_TRUE(pass.passed);
  EXPECT_TRUE(pass.detail.starts_with(
      "tag36h11 IDs 0..4 exact match; A5 & A4 homography roundtrip max error = 0.0000"))
      << pass.detail;

  // Each row breaks one condition alone. In the second the round trip reports ok with an error of
  // 0.01 mm and still fails, so the verdict applies its own limit on top of the flag, and 0.01 is
  // already outside it.
  const struct {
    bool tags_ok;
    HomographyRoundTrip trip;
    const char* detail;
  } failing[] = {
      {false, {true, 0}, "tags_ok=false, homography_ok=true, max_err_mm=0.000000"},
      {true, {true, 0.01}, "tags_ok=true, homography_ok=true, max_err_mm=0.010000"},
      {true, {false, 0.5}, "tags_ok=true, homography_ok=false, max_err_mm=0.500000"},
  };
  for (const auto& c : failing) {
    const CheckVerdict verdict = apriltag_homography_verdict(c.tags_ok, c.trip);
    EXPECT_FALSE(verdict.passed);
    EXPECT_EQ(verdict.detail, c.detail);
  }
}

TEST(SelfTestVisionChecks, UltrawideLensVerdict) {
  // One real observation serves as the base; the cases below copy it and change a single field, so
  // a failure can only come from that field.
  const UltrawideLensObservation seen = observe_ultrawide_lens();
  const CheckVerdict pass = ultrawide_lens_verdict(seen);
  EXPECT_TRUE(pass.passed) << pass.detail;
  EXPECT_TRUE(pass.detail.starts_with("0.5x 13mm corner_unbow=+")) << pass.detail;
  EXPECT_TRUE(pass.detail.ends_with("effective_lidar_active=false")) << pass.detail;

  UltrawideLensObservation wrong_method = seen;
  wrong_method.pose->depth_method = "overhead_shadow_deceleration";
  // The verdict depends on the depth method although the text leaves it out, so a failing check
  // can carry the same detail as a passing one. Only `passed` tells them apart.
  const CheckVerdict method = ultrawide_lens_verdict(wrong_method);
  EXPECT_FALSE(method.passed);
  EXPECT_EQ(method.detail, pass.detail);  // the text does not show the method

  UltrawideLensObservation lidar = seen;
  // For this lens the lidar flag must be false; the text shows its value, so here the detail
  // changes together with the verdict.
  lidar.pose->effective_lidar_active = true;
  const CheckVerdict with_lidar = ultrawide_lens_verdict(lidar);
  EXPECT_FALSE(with_lidar.passed);
  EXPECT_TRUE(with_lidar.detail.ends_with("effective_lidar_active=true"));

  UltrawideLensObservation no_pose = seen;
  // Without a pose there is nothing to format, so the verdict must return its fixed text before
  // reading any pose field.
  no_pose.pose.reset();
  EXPECT_EQ(ultrawide_lens_verdict(no_pose).detail, "Failed to compute oblique A4 test homography");
}

// Answers the given states in turn, committing "cell_a" where the state is "triggered".
DwellProbeStepper scripted_stepper(std::vector<std::string> states) {
  // The position lives behind a shared pointer because the lambda is not mutable and captures by
  // copy: the pointed-to count can still advance, and copies of the stepper continue one script
  // instead of each starting over.
  auto next = std::make_shared<std::size_t>(0);
  // The sample is ignored, so the verdict can be fed state sequences that the real dwell engine
  // need not produce.
  return [states, next](const DwellProbeSample&) {
    // Steps beyond the end of the script answer "idle", so a short script cannot read out of
    // bounds.
    const std::string state = *next < states.size() ? states[*next] : "idle";
    ++*next;
    DwellProbeStep step{state, std::nullopt};
    if (state == "triggered") step.committed_zone_id = "cell_a";
    return step;
  };
}

TEST(SelfTestVisionChecks, DwellSettleGuard) {
  const CheckVerdict real = check_dwell_reanchor_guard(dwell_engine_probe_stepper());
  EXPECT_TRUE(real.passed) << real.detail;
  EXPECT_EQ(real.detail,
            "48px reanchor shift paused commit across full 180ms settle window and resumed "
            "cleanly afterward");

  // Each script has nine steps, and the `states` text shows the fourth to sixth, the settle
  // window. The first script triggers before the window and holds through it, but stays latched
  // afterwards, so the missing second trigger fails it. The second has no trigger in its first
  // three steps, leaves the settle state too early and commits on the sixth step, inside the
  // window.
  const struct {
    std::vector<std::string> states;
    const char* detail;
  } cases[] = {
      {{"dwelling", "dwelling", "triggered", "reanchor_settle", "reanchor_settle",
        "reanchor_settle", "latched", "latched", "latched"},
       "pre_triggered=true, suppressed_during_settle=true, post_settle_triggered=false, "
       "states=(reanchor_settle,reanchor_settle,reanchor_settle)"},
      {{"dwelling", "dwelling", "dwelling", "reanchor_settle", "dwelling", "triggered", "latched",
        "latched", "latched"},
       "pre_triggered=false, suppressed_during_settle=false, post_settle_triggered=false, "
       "states=(reanchor_settle,dwelling,triggered)"},
  };
  for (const auto& c : cases) {
    const CheckVerdict verdict = check_dwell_reanchor_guard(scripted_stepper(c.states));
    EXPECT_FALSE(verdict.passed);
    EXPECT_EQ(verdict.detail, c.detail);
  }
}

// ---- checks 5, 7 and 8 ----

TEST(SelfTestHostChecks, MachineSnapshot) {
  // The rows fix how values are read. " nominal " is trimmed and passes, while three blanks trim
  // to nothing and fail. The string "304" is not converted to a number and counts as 0. Keys that
  // are missing altogether read as false, 0 and an empty text, so a snapshot without any of them
  // gives a verdict and not an exception.
  const struct {
    Json snapshot;
    bool passed;
    const char* detail;
  } cases[] = {
      {{{"nativePureBackend", true},
        {"physicalSpec", {{"lengthMm", 304.1}, {"weightGrams", 1240}}},
        {"thermal", {{"thermalState", " nominal "}}}},
       true,
       "nativePureBackend=true, lengthMm=304.1, weightGrams=1240, thermalState=nominal"},
      {{{"nativePureBackend", true},
        {"physicalSpec", {{"lengthMm", "304"}, {"weightGrams", 1240}}},
        {"thermal", {{"thermalState", "nominal"}}}},
       false,
       "Incomplete machine telemetry: nativePureBackend=true, lengthMm=0, weightGrams=1240, "
       "thermalState='nominal'"},
      {{{"nativePureBackend", true},
        {"physicalSpec", {{"lengthMm", 304.5}, {"weightGrams", 1240}}},
        {"thermal", {{"thermalState", "   "}}}},
       false,
       "Incomplete machine telemetry: nativePureBackend=true, lengthMm=304.5, weightGrams=1240, "
       "thermalState=''"},
      {Json{{"ok", false}}, false,
       "Incomplete machine telemetry: nativePureBackend=false, lengthMm=0, weightGrams=0, "
       "thermalState=''"},
  };
  for (const auto& c : cases) {
    const CheckVerdict verdict = check_machine_specs_and_thermal(c.snapshot);
    EXPECT_EQ(verdict.passed, c.passed) << c.detail;
    EXPECT_EQ(verdict.detail, c.detail);
  }
}

TEST(SelfTestHostChecks, SheetMapAndBrowserModule) {
  const std::string kb = "100.0 KB";  // 102,401 bytes
  // The size must be above 102,400 bytes: that exact size fails and one byte more passes, though
  // both print as 100.0 KB. A sidecar may be in upper case, end in a newline or carry a file name
  // after the digest, and may be missing; but one that is present and wrong fails the check, and
  // `expected_len=12` is the length of "not-a-digest".
  const struct {
    std::size_t bytes;
    std::optional<std::string> sidecar;  // "lower": the right digest; "upper", "named": variants
    bool passed;
    std::string detail_part;
  } cases[] = {
      {102'401, "lower", true, "sorvik_cv.wasm valid (" + kb + ", \\0asm ok); sha256 verified ("},
      {102'401, "upper", true, "sha256 verified ("},
      {102'401, "named", true, "sha256 verified ("},
      {102'401, std::nullopt, true, "; sha256 sidecar absent (skipped)"},
      {102'401, "not-a-digest", false, ", expected_len=12)"},
      {102'400, "lower", false,
       "sheet_ok=true, wasm_kb=100.0, wasm_magic_ok=true, sha256 verified"},
  };
  for (const auto& c : cases) {
    const bool variant = c.sidecar && (*c.sidecar == "upper" || *c.sidecar == "named");
    // The "upper" and "named" variants are built from the digest, which is known only once the
    // fixture has written the module. The fixture therefore starts without a sidecar, and the test
    // adds it afterwards.
    EngineRootFixture engine(c.bytes, variant ? std::nullopt : c.sidecar);
    if (c.sidecar == "upper") {
      std::string upper = engine.digest;
      // The cast to unsigned char is required: `toupper` is undefined for negative values, which a
      // plain char may hold.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      engine.write_sidecar(upper + "\n");
    }
    if (c.sidecar == "named") engine.write_sidecar(engine.digest + "  sorvik_cv.wasm\n");
    const CheckVerdict verdict = check_canonical_sheets_and_wasm(engine.root.path());
    EXPECT_EQ(verdict.passed, c.passed) << verdict.detail;
    EXPECT_NE(verdict.detail.find(c.detail_part), std::string::npos) << verdict.detail;
  }

  // A missing sidecar is skipped but does not make up for a missing sheet map or module; both
  // count as failed, with a size of 0.0.
  TempDir empty("suite-no-engine");
  EXPECT_EQ(check_canonical_sheets_and_wasm(empty.path()).detail,
            "sheet_ok=false, wasm_kb=0.0, wasm_magic_ok=false, sha256 sidecar absent (skipped)");
}

TEST(SelfTestHostChecks, LanGuardAndStorage) {
  TempDir data("suite-data");
  const CheckVerdict pass = check_lan_fleet_and_storage(data.path());
  EXPECT_TRUE(pass.passed) << pass.detail;
  EXPECT_TRUE(fs::is_empty(data.path() / "lab-sessions"));  // the probe file is gone
  struct stat st {};
  ASSERT_EQ(::stat((data.path() / "lab-sessions").c_str(), &st), 0);
  // The test did not create `lab-sessions`, so the owner-only mode comes from the check itself.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  TempDir blocked("suite-data-blocked");
  // A plain file under the folder's name makes the storage step fail. The three network answers
  // stay true in the text, which shows that the parts are judged separately.
  write_test_file(blocked.path() / "lab-sessions", "a file where the folder belongs");
  EXPECT_EQ(check_lan_fleet_and_storage(blocked.path()).detail,
            "private_allowed=true, public_blocked=true, imds_blocked=true, storage_ok=false");
}

// ---- checks 12 and 14 ----

TEST(SelfTestHubChecks, UpdaterProbeAndItsVerdicts) {
  TempDir tmp("suite-tmp");
  TempDirOverride override_tmp(tmp.path());
  const CheckVerdict pass = check_platform_updater_probe();
  EXPECT_TRUE(pass.passed) << pass.detail;
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  const auto labels = updater_probe_version_labels();
  // A separate list of views, so that swapping two entries leaves `labels` in its proper order for
  // the passing case.
  std::vector<std::string_view> swapped(labels.begin(), labels.end());
  std::swap(swapped[1], swapped[2]);  // "Beta-r50" after "2026.12.14-r51"
  EXPECT_TRUE(version_labels_strictly_ascending(labels));
  EXPECT_FALSE(version_labels_strictly_ascending(swapped));

  // The fields are filled by position, so reordering the struct would silently change what this
  // row means.
  const InstallPolicyObservation good{"downgrade_blocked", "downgrade_blocked",
                                      "already_up_to_date", "", ""};
  EXPECT_TRUE(install_policy_holds(good));
  InstallPolicyObservation downgrade = good;
  // One missing answer is enough to fail the policy: a downgrade has to be blocked in this case
  // too.
  downgrade.older_with_reinstall.clear();
  EXPECT_FALSE(install_policy_holds(downgrade));

  TempDir dir("suite-updater-state");
  // The content stays the same throughout and only the mode changes, so the two results below
  // depend on permissions alone: 0644 is refused because others can read the file, 0600 is
  // accepted.
  const fs::path state = dir.path() / "platform-updater-state.json";
  write_test_file(state, "{}");
  ::chmod(state.c_str(), 0644);
  EXPECT_FALSE(updater_state_file_is_private(state));
  ::chmod(state.c_str(), 0600);
  EXPECT_TRUE(updater_state_file_is_private(state));

  Json status{{"canSelfUpdate", false},        {"channel", "beta"},
              {"backendInstanceId", "abc123"}, {"simulateUpdatePreview", true},
              {"simulatedPreview", true},      {"updateAvailable", true},
              {"promptVisible", false}};
  EXPECT_TRUE(updater_status_holds(status, dir.path()));
  // The same status held a line earlier; adding a path below the given folder is the only change,
  // and it must turn the status down.
  status["statePath"] = state.string();
  EXPECT_FALSE(updater_status_holds(status, dir.path()));
}

TEST(SelfTestHubChecks, DualCameraProbeAndTheProfilerFaults) {
  TempDir dir("suite-dualcam");
  const ProbeOutcome real = run_dual_camera_presence_probe(dir.path());
  // An assert, because the text is read through `*real` below, and on failure the outcome holds an
  // error instead.
  ASSERT_TRUE(real) << real.error();
  EXPECT_TRUE(real->starts_with("Verified ")) << *real;

  // The fault functions return nothing when all is well and a message otherwise, so false is the
  // good result here. Their second argument reports a camera that is still or again connected.
  const Json none{{"stateCode", "no_camera_detected"}, {"connectedCount", 0}};
  EXPECT_FALSE(empty_browser_merge_fault(none, false));
  EXPECT_FALSE(cv_sample_resurrection_fault(none, false));
  // Both cameras share a model name and differ only in the "#1" and "#2" suffix; two entries and a
  // count of 2 are what a correct profiler reports.
  const Json pair{
      {"stateCode", "dual_camera_detected_cam2_off"},
      {"connectedCount", 2},
      {"dualCameraDetected", true},
      {"connectedCameraNames", {"C922 Pro Stream Webcam (#1)", "C922 Pro Stream Webcam (#2)"}}};
  const Json snap{{"activeCameraCount", 2}, {"dualCameraDetected", true}};
  EXPECT_FALSE(identical_pair_fault(pair, snap));

  // Two cameras of one model counted as one.
  const Json merged{{"stateCode", "single_camera_detected"},
                    {"connectedCount", 1},
                    {"dualCameraDetected", false},
                    {"connectedCameraNames", {"C922 Pro Stream Webcam"}}};
  const auto one = identical_pair_fault(merged, Json{{"activeCameraCount", 1}});
  ASSERT_TRUE(one);
  // The expected text is built with `dump_json`, so it follows the serializer's key order and
  // spacing instead of repeating them by hand. The small snapshot is spelled out and fixes the
  // compact form.
  EXPECT_EQ(*one, "identical-VID/PID 2-cam OFF check failed: summary=" + dump_json(merged) +
                      ", snap={\"activeCameraCount\":1}");
  // A browser camera kept connected after an empty list.
  EXPECT_EQ(empty_browser_merge_fault(none, true),
            "empty merge_browser_cameras clear check failed: summary=" + dump_json(none) +
                ", still_connected=true");
  // A camera reconnected by a live vision sample.
  const Json revived{{"stateCode", "single_camera_detected"}, {"connectedCount", 1}};
  // Both the summary and the flag are bad here, and the message must carry both so that a failed
  // probe can be understood from its text alone.
  EXPECT_EQ(
      cv_sample_resurrection_fault(revived, true),
      "CV non-resurrection check failed: summary=" + dump_json(revived) + ", any_resurrected=true");
}

}  // namespace
}  // namespace sorvik::lab
