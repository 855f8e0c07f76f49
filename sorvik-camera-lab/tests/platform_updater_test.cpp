/*
 * Pins the updater's rules below the HTTP layer: text scrubbing, the saved state file, the status
 * document, and the way from a release manifest to an install decision. The hub tests put a state
 * file in a temporary folder, start a hub on it, and compare the status document, the inner record
 * and the bytes on disk, since a start may repair, rewrite or move that file. The manifest tests
 * follow one chain: wire JSON is decoded, built into a release record against a resolved cloud
 * target, checked for installability, and its version weighed against the current one. Messages
 * and key order are compared exactly, so rewording or reordering fails here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform_updater/cloud_target.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "platform_updater/release_manifest.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab::platform_updater {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_test_file;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order in which the object yields its keys, so comparing the result checks order as
// well as presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A release that passes every installability rule, at the given version.
RemoteReleaseInfo installable(std::string version) {
  RemoteReleaseInfo r;
  // The name has to be built before version is moved from on the next line.
  r.filename = "kavrano-sorvik-desk-" + version + "-macos-arm64.dmg";
  r.version = std::move(version);
  r.platform = "macos-arm64";
  // The address ends in the same file name and the size lies between 1 MiB and 250 MiB. A test
  // that changes the file name must change the address with it, or the address rule fails.
  r.download_url = "https://cloud.example.com/beta/downloads/" + r.filename;
  r.size_bytes = 2'000'000;
  r.sha256 = std::string(64, 'a');
  r.min_macos_version = "13.0";
  return r;
}

TEST(UpdaterText, SingleLineScrubJoinsLinesAndFoldsBlanks) {
  // A line break vanishes without leaving a blank, so a and b join, while a run of blanks shrinks
  // to one and blanks at the ends go.
  EXPECT_EQ(sanitize_single_line_zero_pii("a\nb   c\t", 360), "ab c");
  EXPECT_EQ(sanitize_single_line_zero_pii("  lead", 360), "lead");
  EXPECT_EQ(sanitize_single_line_zero_pii("open /home/ana/x.txt now", 360),
            "open [redacted-path] now");
  // The outbox's e-mail rule is not this scrubber's.
  EXPECT_EQ(sanitize_single_line_zero_pii("ana@example.com", 360), "ana@example.com");
  // The first 5 bytes are "abcd" and a blank; the blank is not left at the end of the cut text.
  EXPECT_EQ(sanitize_single_line_zero_pii("abcd efgh", 5), "abcd");
  // The multi-line form keeps the line break and the tab, turns \r\n into \n, and drops the
  // control byte and the outer blanks.
  EXPECT_EQ(sanitize_multiline_zero_pii(" line1\r\n\tline2 /Users/bo/a \x01"),
            "line1\n\tline2 [redacted-path]");
  EXPECT_EQ(sanitize_multiline_zero_pii(std::string(2000, 'x')).size(), 1024u);
  // make() scrubs the message as a single line, so m and n join before display() puts the code in
  // front.
  EXPECT_EQ(UpdaterError::make(400, "c", "m\nn").display(), "c: mn");
}

// A path is accepted when it is absolute, has no parent step and no control character, and ends in
// the hidden previous or staging name plus a suffix of 1 to 64 letters, digits, hyphens or
// underscores.
TEST(UpdaterText, RollbackBundlePathRule) {
  const std::string prev = "/Applications/.Kavrano Sorvik Vare.app.previous.";
  const std::string staging = "/Applications/.Kavrano Sorvik Vare.app.staging.";
  struct Case {
    std::string path;
    bool safe;
  };
  // The literals after \x7f and \x85 are split because a hex escape takes in every hex digit that
  // follows, and "cations" starts with two. The bytes c2 85 are U+0085, a control character
  // outside ASCII. The row with 480 letters gives a path of 519 bytes, refused although its ending
  // is well formed.
  const std::vector<Case> cases = {
      {prev + "0123456789ab", true},
      {staging + "0123456789ab", true},
      {prev + "A-b_9", true},
      {prev + std::string(64, 'a'), true},
      {prev + std::string(65, 'a'), false},
      {prev, false},
      {prev + "ab.c", false},
      {prev + "ab c", false},
      {"Applications/.Kavrano Sorvik Vare.app.previous.abc", false},
      {"/Applications/../.Kavrano Sorvik Vare.app.previous.abc", false},
      {"/Appli\ncations/.Kavrano Sorvik Vare.app.previous.abc", false},
      {"/Appli\x7f"
       "cations/.Kavrano Sorvik Vare.app.previous.abc",
       false},
      {"/Appli\xc2\x85"
       "cations/.Kavrano Sorvik Vare.app.previous.abc",
       false},
      {prev + "abc/", false},
      {"/Applications/Kavrano Sorvik Vare.app", false},
      {"", false},
      {"/" + std::string(480, 'd') + "/.Kavrano Sorvik Vare.app.previous.abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_rollback_bundle_path(c.path), c.safe) << c.path;
}

// The folder must be empty again after the probe. A missing path and a plain file both answer
// false instead of raising an error.
TEST(UpdaterText, DirWritableProbeLeavesNothingBehind) {
  TempDir dir;
  EXPECT_TRUE(is_dir_writable(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(is_dir_writable(dir.path() / "missing"));
  write_test_file(dir.path() / "file", "x");
  EXPECT_FALSE(is_dir_writable(dir.path() / "file"));
}

class UpdaterStateTest : public ::testing::Test {
 protected:
  fs::path state_path() const { return dir_.path() / "lab-sessions" / kUpdaterStateFileName; }
  // Each call starts a new hub on the same folder, so a second call acts as a restart. The save
  // function can be replaced to make a save fail.
  std::shared_ptr<PlatformUpdaterHub> hub(PersistStateFn persist = persist_state_0600) {
    return PlatformUpdaterHub::new_with_persist_fn(dir_.path(), std::move(persist), clock_);
  }
  // Goes around the hub. Call it before hub(), because the file is read when a hub starts.
  void write_state(const std::string& json) { write_test_file(state_path(), json); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(UpdaterStateTest, AbsentFileGivesDefaultsAndWritesNothing) {
  auto h = hub();
  // The caller supplies both flags, canSelfUpdate first and cloudConfigured second; the hub does
  // not work them out.
  const Json doc = h->status_snapshot(true, false);
  EXPECT_EQ(doc["autoCheckEnabled"], true);
  EXPECT_EQ(doc["checkIntervalSec"], 900);
  EXPECT_EQ(doc["channel"], "beta");
  EXPECT_EQ(doc["statusMessage"], kReadyStatusMessage);
  EXPECT_EQ(doc["phase"], "idle");
  EXPECT_TRUE(doc["latestRelease"].is_null());
  EXPECT_EQ(h->backend_instance_id().size(), 16u);
  // Two hubs on the same folder get different ids, so the id marks one start and not the
  // installation.
  EXPECT_NE(h->backend_instance_id(), hub()->backend_instance_id());
  // Starting and reading the status must not create even the folder; that waits for a save.
  EXPECT_FALSE(fs::exists(dir_.path() / "lab-sessions"));
}

TEST_F(UpdaterStateTest, SavedFileHasEveryKeyInOrderWithNulls) {
  auto h = hub();
  // The 10 seconds are raised to the minimum of 60 before the save, so the file holds 60.
  ASSERT_TRUE(h->update_config({.check_interval_sec = 10}, false));
  const std::string text = read_text(state_path());
  // The whole text is compared, which pins a key order that is not alphabetical, null for unset
  // values, two-space indentation and no line break at the end.
  EXPECT_EQ(text,
            "{\n  \"autoCheckEnabled\": true,\n  \"checkIntervalSec\": 60,\n  \"channel\": "
            "\"beta\",\n  \"dismissedVersion\": null,\n  \"simulateUpdatePreview\": false,\n  "
            "\"lastCheckedAtMs\": null,\n  \"lastCheckError\": null,\n  \"latestRelease\": "
            "null,\n  \"pendingPostUpdateFrom\": null,\n  \"lastInstalledVersion\": null,\n  "
            "\"justUpdatedFromVersion\": null,\n  \"rollbackBundlePath\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Makes sure that the folder has an entry; on an empty one the loop below would pass without
  // checking anything.
  EXPECT_EQ(fs::directory_iterator(state_path().parent_path()) == fs::directory_iterator(), false);
  for (const auto& entry : fs::directory_iterator(state_path().parent_path()))
    EXPECT_EQ(entry.path().filename(), kUpdaterStateFileName);  // no temporary left
}

TEST_F(UpdaterStateTest, StaleSaveTemporariesAreRemovedAtStart) {
  const fs::path old_temp =
      state_path().parent_path() / ".platform-updater-state.json.tmp.aaaaaaaaaaaa";
  const fs::path new_temp =
      state_path().parent_path() / ".platform-updater-state.json.tmp.bbbbbbbbbbbb";
  write_test_file(old_temp, "{");
  write_test_file(new_temp, "{");
  // Age tells the two apart. One file is set back an hour and goes; the other was just written,
  // could belong to a save still running, and stays.
  fs::last_write_time(old_temp, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The hub is dropped at once, since the clean-up is part of starting it.
  hub();
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(new_temp));
}

TEST_F(UpdaterStateTest, ChannelIsRewrittenAtStartButOtherRepairsWaitForTheNextSave) {
  // The capital letter in the channel is what triggers a save at start; the short interval alone
  // would not.
  write_state(R"({"channel":"Beta","checkIntervalSec":5,"rollbackBundlePath":"  "})");
  auto h = hub();
  // The pair holds the automatic check switch and the interval in seconds.
  EXPECT_EQ(h->config_snapshot(), std::make_pair(true, std::uint64_t{60}));
  const Json saved = parse_json_strict(read_text(state_path())).value();
  EXPECT_EQ(saved["channel"], "beta");
  EXPECT_EQ(saved["checkIntervalSec"], 60);  // the save writes the sanitized record

  // Now only the interval is out of range. It is raised to 60 in memory, while the file keeps its
  // bytes until something else causes a save.
  write_state(R"({"checkIntervalSec":5})");
  auto again = hub();
  EXPECT_EQ(again->config_snapshot().second, 60u);
  EXPECT_EQ(read_text(state_path()), R"({"checkIntervalSec":5})");
}

// The running version is 2.29.0-r81, and the outcome depends on whether lastInstalledVersion
// equals it.
TEST_F(UpdaterStateTest, ReconcilesAPendingUpdate) {
  struct Case {
    std::string file;
    std::optional<std::string> just_updated;
    std::string message;
    bool saved;
  };
  // In the first row the installed version is the running one, so the pending update counts as
  // done. In the second it is not: the pending mark and the old note both go and no success is
  // shown. In the third a note left for another version is dropped. The fourth is already settled,
  // so its note is shown again and the file is not written.
  const std::vector<Case> cases = {
      {R"({"pendingPostUpdateFrom":"2.28.0-r70","lastInstalledVersion":"2.29.0-r81"})",
       "2.28.0-r70", "Updated to 2.29.0-r81 (from 2.28.0-r70)", true},
      {R"({"pendingPostUpdateFrom":"2.28.0-r70","lastInstalledVersion":"2.30.0-r90",)"
       R"("justUpdatedFromVersion":"x"})",
       std::nullopt, kReadyStatusMessage, true},
      {R"({"lastInstalledVersion":"2.30.0-r90","justUpdatedFromVersion":"2.28.0"})", std::nullopt,
       kReadyStatusMessage, true},
      {R"({"lastInstalledVersion":"2.29.0-r81","justUpdatedFromVersion":"2.28.0"})", "2.28.0",
       "Updated to 2.29.0-r81 (from 2.28.0)", false},
  };
  for (const auto& c : cases) {
    write_state(c.file);
    auto h = hub();
    const Json doc = h->status_snapshot(true, false);
    EXPECT_EQ(doc["justUpdatedFromVersion"], c.just_updated ? Json(*c.just_updated) : Json(nullptr))
        << c.file;
    EXPECT_EQ(doc["statusMessage"], c.message) << c.file;
    const std::string text = read_text(state_path());
    // Any save changes the layout of these one-line files, so different text means that the hub
    // wrote.
    EXPECT_EQ(text != c.file, c.saved) << c.file;
    if (c.saved) {
      EXPECT_TRUE(parse_json_strict(text).value()["pendingPostUpdateFrom"].is_null()) << c.file;
    }
  }
}

TEST_F(UpdaterStateTest, FailedStartupSaveIsReportedInTheStatus) {
  // This spelling forces a save during the start, and that is the save made to fail below.
  write_state(R"({"channel":"Beta"})");
  // A folder where the state file should be: the rename cannot replace it.
  auto h = hub([](const fs::path& path, const PersistedUpdaterState& state) {
    fs::remove(path);
    fs::create_directories(path / "occupied");
    return persist_state_0600(path, state);
  });
  const Json doc = h->status_snapshot(true, false);
  const std::string message = doc["statusMessage"];
  EXPECT_TRUE(message.starts_with("Updater startup state persistence warning: ")) << message;
  // The limit covers the prefix as well as the system's error text.
  EXPECT_LE(message.size(), 360u);
  // The hub still starts; the failed save shows up in both status fields.
  EXPECT_EQ(doc["lastCheckError"], message);
  EXPECT_TRUE(fs::is_directory(state_path()));
  for (const auto& entry : fs::directory_iterator(state_path().parent_path()))
    EXPECT_EQ(entry.path().filename(), kUpdaterStateFileName);  // the temporary was removed
}

TEST_F(UpdaterStateTest, UnreadableFileIsKeptAsideBeforeAnySave) {
  // Valid JSON, but a channel of the wrong type rejects the whole record. The rollback path beside
  // it would be lost if the next save simply replaced the file.
  const std::string broken =
      R"({"rollbackBundlePath":"/Applications/.Kavrano Sorvik Vare.app.previous.abc","channel":1})";
  // Three ways to be unreadable: a wrong field type, text after the closing brace, and a top level
  // that is not an object.
  for (const std::string& bytes : {broken, std::string("{\"a\":1} x"), std::string("[true]")}) {
    // A clean folder for each round, so that exactly one file is expected below.
    fs::remove_all(dir_.path() / "lab-sessions");
    write_state(bytes);
    ::testing::internal::CaptureStderr();
    auto h = hub();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(kUpdaterWarnPrefix)) << err;
    // The file is moved, not copied, and no replacement is written during the start.
    EXPECT_FALSE(fs::exists(state_path()));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(state_path().parent_path()))
      aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("platform-updater-state.json.corrupt-"));
    EXPECT_EQ(read_text(aside[0]), bytes);
    // Nothing is salvaged from the broken file: the interval is back at its default of 900.
    EXPECT_EQ(h->config_snapshot().second, 900u);
    // The next save writes a fresh file beside the kept one.
    ASSERT_TRUE(h->update_config({}, false));
    EXPECT_EQ(read_text(aside[0]), bytes);
  }
}

TEST_F(UpdaterStateTest, StateFileRulesOnLoad) {
  // Each oddity is settled on its own, without rejecting the file: a blank version counts as none,
  // the error text is scrubbed to one line, a relative rollback path is dropped, and unknown keys
  // are ignored at both levels.
  write_state(
      R"({"dismissedVersion":"  ","lastCheckError":"a\nb","justUpdatedFromVersion":null,)"
      R"("lastInstalledVersion":"2.29.0-r81","rollbackBundlePath":"relative/.Kavrano Sorvik Vare.app.previous.x",)"
      R"("latestRelease":{"version":"2.30.0","sha256":")" +
      std::string(64, 'F') + R"(","unknown":1},"other":true})");
  auto h = hub();
  h->with_inner([](PlatformUpdaterInner& inner) {
    const PersistedUpdaterState& s = inner.state;
    EXPECT_FALSE(s.dismissed_version);
    EXPECT_EQ(s.last_check_error, "ab");
    EXPECT_FALSE(s.rollback_bundle_path);
    // An ASSERT returns from the lambda only, which is enough here because every use of the
    // release follows inside it.
    ASSERT_TRUE(s.latest_release);
    EXPECT_EQ(s.latest_release->sha256, std::string(64, 'f'));
    // The stored release names no platform and gets the default; its missing revision stays
    // absent.
    EXPECT_EQ(s.latest_release->platform, "macos-arm64");
    EXPECT_FALSE(s.latest_release->revision);
  });
}

TEST_F(UpdaterStateTest, ConfigPatchRules) {
  auto h = hub();
  // The interval is capped at 86,400 seconds, one day, and not refused.
  EXPECT_EQ(h->update_config({.check_interval_sec = 999999}, true).value()["checkIntervalSec"],
            86400);
  EXPECT_EQ(h->update_config({.channel = "  BETA "}, true).value()["channel"], "beta");
  for (const char* refused : {"stable", "", "  "}) {
    // The patch also turns automatic checks off. That valid half must not take effect, so a
    // refused patch changes nothing at all. A blank channel is refused too, not taken as left out.
    auto r = h->update_config({.auto_check_enabled = false, .channel = refused}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Only the 'beta' release channel is currently published by Derad Oro.");
    EXPECT_TRUE(h->config_snapshot().first);  // nothing changed
  }
  EXPECT_EQ(h->update_config({.dismiss_version = "3.0.0-r82"}, true).value()["dismissedVersion"],
            "3.0.0-r82");
  // Switching the preview on shows its prompt again.
  EXPECT_TRUE(h->update_config({.simulate_update_preview = true}, true)
                  .value()["dismissedVersion"]
                  .is_null());
  // This dismissed version is not the preview's own 3.0.0-r82, and it survives the next patch. The
  // preview is already on from the patch above.
  ASSERT_TRUE(h->update_config({.dismiss_version = "2.40.0"}, true));
  EXPECT_EQ(h->update_config({.simulate_update_preview = true}, true).value()["dismissedVersion"],
            "2.40.0");
  // An empty string clears the dismissal, while a patch that leaves the field out does not touch
  // it.
  EXPECT_TRUE(
      h->update_config({.dismiss_version = ""}, true).value()["dismissedVersion"].is_null());
}

TEST_F(UpdaterStateTest, ApplyFailureAndAcknowledge) {
  // The installed version is the running one, so the start turns the pending mark into a
  // just-updated note, which the acknowledgement at the end has to clear.
  write_state(R"({"pendingPostUpdateFrom":"2.28.0","lastInstalledVersion":"2.29.0-r81"})");
  auto h = hub();
  h->set_progress("downloading", 40, 10, 20, "Downloading\n/home/x/y");
  // The line break is removed and the path after it redacted, which leaves no blank between the
  // two parts.
  EXPECT_EQ(h->status_snapshot(true, true)["statusMessage"], "Downloading[redacted-path]");
  // Returns the error with a status document attached, taken after the failure was recorded.
  UpdaterError failed =
      h->finalize_apply_failure(UpdaterError::make(502, "invalid_manifest", "bad"), true);
  ASSERT_TRUE(failed.status_attachment);
  EXPECT_EQ((*failed.status_attachment)["phase"], "failed");
  EXPECT_EQ((*failed.status_attachment)["lastCheckError"], "bad");
  // The byte count from the last progress report stays visible after the failure.
  EXPECT_EQ((*failed.status_attachment)["downloadedBytes"], 10);
  // Being up to date ends an apply through the same method but is no failure: the phase goes back
  // to idle and the error left by the call before is cleared.
  UpdaterError same = h->finalize_apply_failure(
      UpdaterError::make(400, "already_up_to_date", "Platform is already on the latest version."),
      true);
  EXPECT_EQ((*same.status_attachment)["phase"], "idle");
  EXPECT_TRUE((*same.status_attachment)["lastCheckError"].is_null());

  // With the phase idle but another message the message stays.
  const Json acked = h->acknowledge_update(true).value();
  EXPECT_TRUE(acked["justUpdatedFromVersion"].is_null());
  EXPECT_EQ(acked["statusMessage"], "Platform is already on the latest version.");
}

TEST_F(UpdaterStateTest, StatusDocumentKeysAndReleaseChoice) {
  auto h = hub();
  const Json fresh = h->status_snapshot(false, true);
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"autoCheckEnabled",
                                                      "backendInstanceId",
                                                      "canSelfUpdate",
                                                      "channel",
                                                      "checkIntervalSec",
                                                      "cloudConfigured",
                                                      "currentBuildVersion",
                                                      "currentRevision",
                                                      "currentShortVersion",
                                                      "currentVersion",
                                                      "dismissedVersion",
                                                      "downgradeDetected",
                                                      "downloadedBytes",
                                                      "inProgress",
                                                      "justUpdatedFromVersion",
                                                      "lastCheckError",
                                                      "lastCheckedAtMs",
                                                      "latestRelease",
                                                      "ok",
                                                      "phase",
                                                      "progressPct",
                                                      "promptVisible",
                                                      "simulateUpdatePreview",
                                                      "simulatedPreview",
                                                      "statusMessage",
                                                      "storagePath",
                                                      "totalBytes",
                                                      "updateAvailable"}));
  // Both values derive from 2.29.0-r81: the revision is the number after r, and the short form
  // keeps major and minor behind a v.
  EXPECT_EQ(fresh["currentRevision"], 81);
  EXPECT_EQ(fresh["currentShortVersion"], "v2.29");
  EXPECT_EQ(fresh["canSelfUpdate"], false);
  EXPECT_EQ(fresh["cloudConfigured"], true);
  EXPECT_EQ(fresh["storagePath"], kUpdaterStoragePath);

  struct Case {
    bool simulate;
    std::optional<std::string> stored;
    std::optional<std::string> dismissed;
    std::string shown;  // empty: none
    bool update, downgrade, prompt, simulated;
  };
  // A newer stored release is shown even with the preview on. The preview steps in only when
  // nothing is stored or the stored one is not newer, so r80 with the preview on shows 3.0.0-r82
  // and reports no downgrade. The flags describe the release shown, and the prompt needs an update
  // whose version has not been dismissed.
  const std::vector<Case> cases = {
      {true, std::nullopt, std::nullopt, "3.0.0-r82", true, false, true, true},
      {true, std::nullopt, "3.0.0-r82", "3.0.0-r82", true, false, false, true},
      {true, "2.30.0-r90", std::nullopt, "2.30.0-r90", true, false, true, false},
      {false, "2.29.0-r81", std::nullopt, "2.29.0-r81", false, false, false, false},
      {false, "2.29.0-r80", std::nullopt, "2.29.0-r80", false, true, false, false},
      {true, "2.29.0-r81", std::nullopt, "3.0.0-r82", true, false, true, true},
      {true, "2.29.0-r80", std::nullopt, "3.0.0-r82", true, false, true, true},
      {false, "2.30.0-r90", "2.30.0-r90", "2.30.0-r90", true, false, false, false},
      {false, std::nullopt, std::nullopt, "", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Writes the record directly, past the checks and the save of update_config. All rows share
    // one hub, so each must set or reset every field that it depends on.
    h->with_inner([&](PlatformUpdaterInner& inner) {
      inner.state.simulate_update_preview = c.simulate;
      inner.state.dismissed_version = c.dismissed;
      inner.state.latest_release.reset();
      if (c.stored) inner.state.latest_release = installable(*c.stored);
    });
    const Json doc = h->status_snapshot(true, true);
    const std::string label = (c.stored ? *c.stored : "none") + (c.simulate ? " sim" : "");
    if (c.shown.empty()) {
      EXPECT_TRUE(doc["latestRelease"].is_null()) << label;
    } else {
      EXPECT_EQ(doc["latestRelease"]["version"], c.shown) << label;
      EXPECT_EQ(
          keys_of(doc["latestRelease"]),
          (std::vector<std::string>{"cloudVersion", "downloadUrl", "filename", "minMacosVersion",
                                    "platform", "releaseNotes", "revision", "sha256",
                                    "shortVersion", "sizeBytes", "updatedAtMs", "version"}));
    }
    EXPECT_EQ(doc["updateAvailable"], c.update) << label;
    EXPECT_EQ(doc["downgradeDetected"], c.downgrade) << label;
    EXPECT_EQ(doc["promptVisible"], c.prompt) << label;
    EXPECT_EQ(doc["simulatedPreview"], c.simulated) << label;
  }
  h->with_inner([](PlatformUpdaterInner& inner) {
    inner.state.simulate_update_preview = true;
    inner.state.latest_release.reset();
  });
  const Json sim = h->status_snapshot(true, true)["latestRelease"];
  EXPECT_EQ(sim["filename"], "Kavrano-Sorvik-Vare-3.0.0-r82-macOS-arm64.dmg");
  EXPECT_EQ(sim["cloudVersion"], "v3.0.0-r82-qa-preview");
  EXPECT_EQ(sim["sizeBytes"], 29360128);
  // The simulated release carries the current clock time as its update time.
  EXPECT_EQ(sim["updatedAtMs"], clock_->unix_ms());
  // The simulated release is never stored.
  h->with_inner([](PlatformUpdaterInner& inner) { EXPECT_FALSE(inner.state.latest_release); });
}

// The unusual port and the path prefix are there to be seen in the built address. The address uses
// the host name, not the pinned IP.
ResolvedCloudTarget pinned_target() {
  ResolvedCloudTarget t;
  t.host = "cloud.example.com";
  t.port = 8443;
  t.path_prefix = "/base";
  t.pinned_address = http::IpAddress::v4(8, 8, 8, 8);
  return t;
}

// Bad JSON and a record that does not decode both come back as a failed result.
Result<CloudReleaseManifestWire> wire_of(const std::string& json) {
  auto parsed = parse_json_strict(json);
  if (!parsed) return fail(parsed.error());
  return decode_record<CloudReleaseManifestWire>(*parsed);
}

TEST(ReleaseManifest, WireNullsAndEmptyManifest) {
  // These three fields may be left out but must not be null, unlike the optional ones further
  // down.
  EXPECT_FALSE(wire_of(R"({"version":null})"));
  EXPECT_FALSE(wire_of(R"({"available":null})"));
  EXPECT_FALSE(wire_of(R"({"sizeBytes":null})"));
  EXPECT_FALSE(wire_of(R"({"revision":-1})"));
  EXPECT_FALSE(wire_of(R"([])"));
  auto nulls = wire_of(
      R"({"shortVersion":null,"filename":null,"downloadUrl":null,"sha256":null,)"
      R"("releaseNotes":null,"updatedAtMs":null,"minMacosVersion":null,"revision":null,"x":[1]})");
  ASSERT_TRUE(nulls) << nulls.error().chain();

  const RemoteReleaseInfo empty = build_release_info_from_manifest(pinned_target(), *wire_of("{}"));
  EXPECT_EQ(empty.version, "");
  EXPECT_EQ(empty.short_version, "");
  EXPECT_EQ(empty.platform, "macos-arm64");
  EXPECT_EQ(empty.min_macos_version, "13.0");
  EXPECT_EQ(empty.size_bytes, 0u);
  // For an optional field null means the same as absent, so both manifests give equal records.
  EXPECT_EQ(build_release_info_from_manifest(pinned_target(), *nulls), empty);
  // The platform has a default and passes, so the file name is the first rule an empty manifest
  // breaks.
  EXPECT_EQ(validate_installable_manifest(empty).error(),
            "Release manifest filename is missing, invalid, or not a .dmg artifact.");
}

TEST(ReleaseManifest, BuildsTheDownloadAddressOnlyUnderThePinnedBase) {
  const std::string file = "kavrano-sorvik-desk-2.30.0-r82-macos-arm64.dmg";
  // The version does not parse and the short version is blank, so both have to come from the file
  // name. The blanks around that name must be trimmed first.
  auto build = [&](const std::string& extra) {
    return build_release_info_from_manifest(
        pinned_target(), *wire_of(R"({"version":"not a version","filename":" )" + file +
                                  R"( ","shortVersion":"   ",)" + extra + "}"));
  };
  const RemoteReleaseInfo relative = build(R"("downloadUrl":" /beta/downloads/)" + file + R"( ")");
  // A relative address is placed under the target: host, port 8443, the /base prefix, then the
  // given path.
  EXPECT_EQ(relative.download_url, "https://cloud.example.com:8443/base/beta/downloads/" + file);
  EXPECT_EQ(relative.version, "2.30.0-r82");
  EXPECT_EQ(relative.short_version, "v2.30");
  EXPECT_EQ(relative.revision, 82u);
  EXPECT_EQ(relative.filename, file);
  EXPECT_EQ(
      build(R"("downloadUrl":"https://evil.example/beta/downloads/)" + file + R"(")").download_url,
      "");
  // On the right host by being relative, but the path names another file than the manifest does,
  // so the address is emptied.
  EXPECT_EQ(build(R"("downloadUrl":"/beta/downloads/other.dmg")").download_url, "");

  RemoteReleaseInfo absolute = installable("2.30.0-r82");
  absolute.download_url = "https://evil.example/beta/downloads/" + absolute.filename;
  EXPECT_TRUE(validate_installable_manifest(absolute));  // an absolute form is valid on its own
  // The same foreign address now goes through the build step, which empties it because the host is
  // not the target's. Validation then fails on the missing address. Validation itself does not
  // compare hosts, so the tie to the target depends on building the record first.
  RemoteReleaseInfo built =
      build(R"("downloadUrl":"https://evil.example/beta/downloads/)" + file +
            R"(","sizeBytes":2000000,"sha256":")" + std::string(64, 'A') + R"(")");
  EXPECT_EQ(validate_installable_manifest(built).error(),
            "Release manifest downloadUrl must contain /beta/downloads/<filename>.");
}

TEST(ReleaseManifest, ScrubsFieldsOnTheWayIn) {
  // In the raw strings \n reaches the JSON parser as an escape and becomes a real line break only
  // when parsed.
  auto info = build_release_info_from_manifest(
      pinned_target(),
      *wire_of(R"({"version":"v2.31","cloudVersion":"c\n/home/me/x","platform":"  ",)"
               R"("sha256":" )" +
               std::string(64, 'B') +
               R"( ","releaseNotes":"a\r\nb",)"
               R"("minMacosVersion":"","revision":7,"updatedAtMs":-5})"));
  // The missing third part of v2.31 is filled with zero.
  EXPECT_EQ(info.version, "2.31.0");
  EXPECT_EQ(info.short_version, "v2.31");
  // The version text has no revision here, so the manifest's separate field supplies it.
  EXPECT_EQ(info.revision, 7u);
  EXPECT_EQ(info.cloud_version, "c[redacted-path]");
  EXPECT_EQ(info.platform, "macos-arm64");
  EXPECT_EQ(info.sha256, std::string(64, 'b'));
  EXPECT_EQ(info.release_notes, "a\nb");
  EXPECT_EQ(info.min_macos_version, "13.0");
  // Negative times are kept as given.
  EXPECT_EQ(info.updated_at_ms, -5);
  // One digit short, one too many, and one that is not hex: the checksum is emptied, and it is
  // left to validation to refuse the release.
  for (const std::string& sha :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_EQ(build_release_info_from_manifest(pinned_target(),
                                               *wire_of(R"({"sha256":")" + sha + R"("})"))
                  .sha256,
              "");
  // A version made of a revision alone has no major and minor to shorten, so the short form is the
  // revision.
  EXPECT_EQ(build_release_info_from_manifest(pinned_target(), *wire_of(R"({"version":"r12"})"))
                .short_version,
            "r12");
  EXPECT_EQ(sanitize_public_https_url(" https://a.example/x "), "https://a.example/x");
  // Only a lower-case https scheme is accepted, and a blank inside the text or a backslash rules
  // the address out.
  for (const char* bad :
       {"http://a.example", "HTTPS://a.example", "https://a b", "https://a\\b", ""})
    EXPECT_EQ(sanitize_public_https_url(bad), "") << bad;
  // 8 characters of scheme plus 505 make 513, which is too long.
  EXPECT_EQ(sanitize_public_https_url("https://" + std::string(505, 'a')), "");
}

TEST(ReleaseManifest, InstallabilityRulesInOrder) {
  struct Case {
    std::function<void(RemoteReleaseInfo&)> change;
    std::optional<std::string> message;  // none: installable
  };
  const std::string platform =
      "Release manifest platform is incompatible (requires macos-arm64 or macos-universal).";
  const std::string name = "Release manifest filename is missing, invalid, or not a .dmg artifact.";
  const std::string artifact =
      "Release artifact filename is incompatible with Kavrano Sorvik Vare macOS arm64/universal.";
  const std::string url = "Release manifest downloadUrl must contain /beta/downloads/<filename>.";
  const std::string size = "Release artifact size is outside allowed bounds (1 MiB..=250 MiB).";
  const std::string sha = "Release manifest is missing a valid 64-hex SHA-256 checksum.";
  const std::string version = "Release manifest version could not be parsed.";
  // Changes name and address together, so a row tests the name rules and does not trip over the
  // address. The inner lambda copies n because it outlives this call.
  auto set_name = [](std::string n) {
    return [n](RemoteReleaseInfo& r) {
      r.filename = n;
      r.download_url = "/beta/downloads/" + n;
    };
  };
  // The artifact name is compared without regard to case but needs the desk prefix and an arm64,
  // aarch64 or universal mark, and the word intel spoils it even beside arm64. Both size limits
  // are inclusive: 1,048,576 and 262,144,000 bytes pass, and one byte beyond either fails.
  const std::vector<Case> cases = {
      {[](RemoteReleaseInfo&) {}, std::nullopt},
      {[](RemoteReleaseInfo& r) { r.platform = " MACOS-UNIVERSAL "; }, std::nullopt},
      {[](RemoteReleaseInfo& r) { r.platform = "macos-x86_64"; }, platform},
      {[](RemoteReleaseInfo& r) { r.filename = "kavrano-sorvik-desk-2.30.0-macos-arm64.pkg"; },
       name},
      {[](RemoteReleaseInfo& r) { r.filename = ".kavrano-sorvik-desk-2.30.0-macos-arm64.dmg"; },
       name},
      {set_name("Kavrano-Sorvik-Vare-2.30.0-r82-macOS-arm64.dmg"), artifact},
      {set_name("kavrano-sorvik-desk-macos-arm64-intel.dmg"), artifact},
      {set_name("kavrano-sorvik-desk-2.30.0-macos.dmg"), artifact},
      {set_name("kavrano-sorvik-desk-.dmg"), artifact},
      {set_name("KAVRANO-SORVIK-DESK-2.30.0-MACOS-AARCH64.DMG"), std::nullopt},
      {set_name("kavrano-sorvik-desk-2.30.0_macos.universal.dmg"), std::nullopt},
      {[](RemoteReleaseInfo& r) { r.download_url = "/beta/downloads/" + r.filename; },
       std::nullopt},
      {[](RemoteReleaseInfo& r) { r.download_url = "/other/" + r.filename; }, url},
      {[](RemoteReleaseInfo& r) { r.download_url = ""; }, url},
      {[](RemoteReleaseInfo& r) { r.size_bytes = 1'048'576; }, std::nullopt},
      {[](RemoteReleaseInfo& r) { r.size_bytes = 262'144'000; }, std::nullopt},
      {[](RemoteReleaseInfo& r) { r.size_bytes = 1'048'575; }, size},
      {[](RemoteReleaseInfo& r) { r.size_bytes = 262'144'001; }, size},
      {[](RemoteReleaseInfo& r) { r.sha256 = std::string(64, 'E'); }, std::nullopt},
      {[](RemoteReleaseInfo& r) { r.sha256 = std::string(63, 'e'); }, sha},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Starts from a fresh valid release each time, so changes do not add up and the row's own
    // change is the only cause of a refusal.
    RemoteReleaseInfo r = installable("2.30.0-r82");
    cases[i].change(r);
    auto outcome = validate_installable_manifest(r);
    if (cases[i].message)
      EXPECT_EQ(outcome ? "installable" : outcome.error(), *cases[i].message) << i;
    else
      EXPECT_TRUE(outcome) << i << ": " << outcome.error();
  }
  RemoteReleaseInfo from_name = installable("2.30.0-r82");
  from_name.version = "unknown";
  // On success validation returns the parsed version. The version field is unusable here, so it is
  // read from the file name.
  EXPECT_EQ(validate_installable_manifest(from_name).value().canonical(), "2.30.0-r82");
  RemoteReleaseInfo no_version = installable("2.30.0-r82");
  // This name passes the artifact rule but holds no version, so with the field unusable too there
  // is nothing left to parse.
  set_name("kavrano-sorvik-desk-macos-arm64.dmg")(no_version);
  no_version.version = "unknown";
  EXPECT_EQ(validate_installable_manifest(no_version).error(), version);
  EXPECT_TRUE(is_compatible_macos_arm64_desk_dmg("kavrano-sorvik-desk-macos-arm64.dmg"));
  // This check does not trim; a leading blank makes the name incompatible.
  EXPECT_FALSE(is_compatible_macos_arm64_desk_dmg(" kavrano-sorvik-desk-macos-arm64.dmg"));
}

TEST(ReleaseManifest, VersionPolicy) {
  const auto current = PlatformVersion::parse("2.29.0-r81").value();
  struct Case {
    const char* candidate;
    bool reinstall;
    const char* code;  // empty: allowed
  };
  // A reinstall request lifts only the refusal for an equal version, never the one for an older
  // version. A version without a revision ranks below the same numbers with one, so 2.29.0 is
  // older than 2.29.0-r81, while 2.29.1 is newer whatever the revision. 2026.12.14-r51 counts as
  // older despite its large first number, so the parts are not simply compared from the left.
  const std::vector<Case> cases = {
      {"2.29.0-r80", false, "downgrade_blocked"},
      {"2.29.0-r80", true, "downgrade_blocked"},
      {"2.29.0-r81", false, "already_up_to_date"},
      {"2.29.0-r81", true, ""},
      {"2.29.1", false, ""},
      {"2.29.0", false, "downgrade_blocked"},
      {"2026.12.14-r51", false, "downgrade_blocked"},
      {"3.0.0", false, ""},
  };
  for (const auto& c : cases) {
    auto outcome = check_version_install_policy(
        current, PlatformVersion::parse(c.candidate).value(), c.reinstall);
    EXPECT_EQ(outcome ? std::string() : outcome.error().code, c.code) << c.candidate;
    if (!outcome) {
      // The two helper tests must agree with the code in both directions, so each is checked on
      // every refusal, including those where it should answer false.
      EXPECT_EQ(is_downgrade_blocked_error(outcome.error()),
                std::string(c.code) == "downgrade_blocked");
      EXPECT_EQ(is_already_up_to_date_error(outcome.error()),
                std::string(c.code) == "already_up_to_date");
      EXPECT_EQ(outcome.error().status, 400);
    }
  }
  EXPECT_EQ(check_version_install_policy(current, PlatformVersion::parse("2.29.0").value(), false)
                .error()
                .message,
            "Refusing to downgrade platform from 2.29.0-r81 to 2.29.0.");
}

}  // namespace
}  // namespace sorvik::lab::platform_updater
