// The apply job against a local HTTPS release server with fake bundle tools
// and a temporary Applications folder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform_updater/apply_job.hpp"
#include "platform_updater/updater_routes.hpp"
#include "sorvik_common/files.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/updater_world.hpp"

namespace sorvik::lab::platform_updater {
namespace {
namespace fs = std::filesystem;
using testing::UpdaterWorld;

std::string raw_reply(const std::string& head_extra, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head_extra + "Connection: close\r\n\r\n" + body;
}

class UpdaterApply : public ::testing::Test {
 protected:
  UpdaterApply() : world_(dir_.path()) {
    testing::write_test_bundle(world_.target(), "2.29.0", "81", "old 2.29.0-r81");
    hub_ = world_.make_hub([this](std::string_view stage) { on_stage(stage); });
  }

  virtual void on_stage(std::string_view stage) {
    if (stage == "download_chunk")
      pcts_.push_back(hub_->status_snapshot(true, true)["progressPct"].get<int>());
    if (stage == "verified" && throw_when_verified_) throw std::runtime_error("job crashed");
  }

  ApplyOutcome apply(UpdaterApplyRequest request = {.skip_relaunch = true}) {
    ApplyJobSpec spec;
    spec.request = request;
    spec.base_url = "https://cloud.test";
    spec.cloud_configured = true;
    spec.transport = world_.transport();
    return apply_update(hub_, std::move(spec));
  }

  PersistedUpdaterState saved_state() const {
    auto bytes = read_file_bounded(hub_->state_path(), 1 << 20);
    return decode_record<PersistedUpdaterState>(parse_json_strict(bytes.value()).value()).value();
  }

  std::vector<std::string> staging_files() const {
    return UpdaterWorld::listing(world_.updates_dir() / "staging");
  }

  testing::TempDir dir_;
  UpdaterWorld world_;
  std::shared_ptr<PlatformUpdaterHub> hub_;
  std::vector<int> pcts_;
  bool throw_when_verified_ = false;
};

TEST_F(UpdaterApply, SkipRelaunchInstallsAndKeepsTheOldBundleUnderItsRollbackName) {
  auto outcome = apply();
  ASSERT_TRUE(outcome) << outcome.error().display();
  const Json& reply = *outcome;
  EXPECT_EQ(reply["installedVersion"], "2.30.0-r82");
  EXPECT_EQ(reply["message"], "Installed 2.30.0-r82 (relaunch skipped).");
  EXPECT_EQ(reply["relaunchScheduled"], false);
  EXPECT_EQ(reply["previewOnly"], false);
  EXPECT_TRUE(reply["persistenceWarning"].is_null());
  EXPECT_EQ(reply["status"]["phase"], "completed");
  EXPECT_EQ(reply["status"]["progressPct"], 100);
  EXPECT_EQ(reply["status"]["inProgress"], false);

  EXPECT_EQ(world_.installed_marker(), "new 2.30.0-r82");
  EXPECT_TRUE(fs::is_symlink(world_.target() / "Contents" / "Resources" / "current"));
  const PersistedUpdaterState state = saved_state();
  EXPECT_EQ(state.pending_post_update_from, "2.29.0-r81");
  EXPECT_EQ(state.last_installed_version, "2.30.0-r82");
  EXPECT_FALSE(state.pending_install);
  ASSERT_TRUE(state.rollback_bundle_path);
  EXPECT_TRUE(is_safe_rollback_bundle_path(*state.rollback_bundle_path));
  EXPECT_TRUE(fs::path(*state.rollback_bundle_path)
                  .filename()
                  .string()
                  .starts_with(".Kavrano Sorvik Vare.app.previous."));
  std::ifstream old(fs::path(*state.rollback_bundle_path) / "Contents" / "MacOS" / "marker");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old 2.29.0-r81");

  // Nothing left: no image, no partial file, no mount point, no staged copy.
  EXPECT_TRUE(staging_files().empty());
  EXPECT_TRUE(UpdaterWorld::listing(world_.updates_dir() / "mnt").empty());
  EXPECT_EQ(UpdaterWorld::listing(world_.applications()).size(),
            UpdaterWorld::listing(world_.target()).size() * 2 + 2);
  EXPECT_EQ(world_.tools().attaches, 1);
  EXPECT_EQ(world_.tools().detaches, 1);

  // Progress rose from 10 to 68 without falling back.
  ASSERT_FALSE(pcts_.empty());
  EXPECT_TRUE(std::is_sorted(pcts_.begin(), pcts_.end()));
  EXPECT_GE(pcts_.front(), 10);
  EXPECT_EQ(pcts_.back(), 68);
}

TEST_F(UpdaterApply, RelaunchGetsTheInstalledBundleAndTheLogExists) {
  auto outcome = apply({});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ((*outcome)["relaunchScheduled"], true);
  EXPECT_EQ((*outcome)["status"]["phase"], "restarting");
  ASSERT_EQ(world_.tools().relaunches.size(), 1u);
  const auto& args = world_.tools().relaunches[0];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], world_.target().string());
  EXPECT_EQ(args[1], std::to_string(::getpid()));
  EXPECT_EQ(args[2], "");
  const fs::path log = world_.data_dir() / "lab-sessions" / "updater-relaunch.log";
  EXPECT_EQ(args[3], log.string());
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdaterApply, ARelaunchThatCannotStartLeavesTheInstallInPlace) {
  auto env = std::make_shared<InstallEnvironment>(world_.environment());
  env->tools.relauncher = platform::make_linux_bundle_tools().relauncher;
  hub_ = PlatformUpdaterHub::new_with_persist_fn(world_.data_dir(), persist_state_0600,
                                                 system_clock(), env);
  auto outcome = apply({});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ((*outcome)["relaunchScheduled"], false);
  EXPECT_EQ((*outcome)["status"]["phase"], "installed_restart_required");
  EXPECT_EQ(
      (*outcome)["message"],
      "Installed 2.30.0-r82, but automatic relaunch failed to start (the application cannot "
      "be reopened on this system). Please quit and reopen Kavrano Sorvik Vare.app manually.");
  EXPECT_EQ(world_.installed_marker(), "new 2.30.0-r82");
}

TEST_F(UpdaterApply, DownloadFaultsLeaveNoFileAndTheBundleUntouched) {
  const std::string& image = world_.image();
  std::string wrong_digest(64, 'a');
  struct Case {
    const char* name;
    std::function<std::string()> reply;
    bool wrong_digest;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"Content-Length one over",
       [&] {
         return raw_reply("Content-Length: " + std::to_string(image.size() + 1) + "\r\n",
                          image + "x");
       },
       false, 502, "size_mismatch",
       "Installer Content-Length (" + std::to_string(image.size() + 1) +
           " bytes) does not match manifest size (" + std::to_string(image.size()) + " bytes)."},
      {"body one over", [&] { return raw_reply("", image + "x"); }, false, 400, "size_mismatch",
       "Downloaded installer exceeded expected manifest byte length and was discarded."},
      {"body one short", [&] { return raw_reply("", image.substr(1)); }, false, 400,
       "size_mismatch",
       "Downloaded " + std::to_string(image.size() - 1) + " bytes but manifest declared " +
           std::to_string(image.size()) + " bytes."},
      {"wrong digest",
       {},
       true,
       400,
       "sha256_mismatch",
       "Downloaded installer failed SHA-256 integrity verification and was discarded."},
      {"HTTP 503", [] { return testing::TlsTestServer::reply(503, "{}"); }, false, 502,
       "download_http_error", "Derad Oro returned HTTP 503 while downloading installer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.set_download_reply(c.reply);
    world_.set_manifest(c.wrong_digest ? wrong_digest : sorvik_cv::sha256_hex(image), image.size());
    auto outcome = apply();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, c.status);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    ASSERT_TRUE(outcome.error().status_attachment);
    EXPECT_EQ((*outcome.error().status_attachment)["phase"], "failed");
    EXPECT_EQ((*outcome.error().status_attachment)["inProgress"], false);
    EXPECT_TRUE(staging_files().empty());
    EXPECT_EQ(world_.installed_marker(), "old 2.29.0-r81");
    EXPECT_EQ(world_.tools().attaches, 0);
  }
  // An uppercase digest of the same bytes verifies.
  world_.set_download_reply({});
  std::string upper = sorvik_cv::sha256_hex(image);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  world_.set_manifest(upper, image.size());
  EXPECT_TRUE(apply());
}

class BlockingApply : public UpdaterApply {
 protected:
  void on_stage(std::string_view stage) override {
    if (stage != block_at_ || reached_) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reached_.load(); });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string block_at_ = "download_chunk";
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> reached_{false};
  bool released_ = false;
};

// Another engine starting on the same data directory while a job runs.
TEST_F(BlockingApply, ASecondStartLeavesARunningJobsFilesAndRecordAlone) {
  for (const char* stage : {"download_chunk", "before_exchange"}) {
    SCOPED_TRACE(stage);
    block_at_ = stage;
    reached_ = false;
    released_ = false;
    ApplyOutcome first = std::unexpected(UpdaterError{});
    std::thread runner([&] { first = apply(); });
    wait_reached();
    const std::vector<std::string> staged = staging_files();
    auto second = world_.make_hub();
    EXPECT_EQ(staging_files(), staged);
    second->with_inner([&](PlatformUpdaterInner& inner) {
      EXPECT_EQ(inner.state.pending_install.has_value(), block_at_ == "before_exchange");
    });
    release();
    runner.join();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(world_.installed_marker(), "new 2.30.0-r82");
    EXPECT_FALSE(saved_state().pending_install);
    EXPECT_EQ(saved_state().last_installed_version, "2.30.0-r82");
    fs::remove_all(world_.target());
    fs::remove_all(*saved_state().rollback_bundle_path);
    testing::write_test_bundle(world_.target(), "2.29.0", "81", "old 2.29.0-r81");
  }
}

TEST_F(BlockingApply, SecondApplyWhileOneRunsIs409AndTheFirstEndsNormally) {
  ApplyOutcome first = std::unexpected(UpdaterError{});
  std::thread runner([&] { first = apply(); });
  wait_reached();
  auto second = apply();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409);
  EXPECT_EQ(second.error().code, "update_in_progress");
  EXPECT_EQ(second.error().message, "A platform update is already in progress.");
  ASSERT_TRUE(second.error().status_attachment);
  EXPECT_EQ((*second.error().status_attachment)["inProgress"], true);
  EXPECT_EQ((*second.error().status_attachment)["phase"], "downloading");
  release();
  runner.join();
  EXPECT_TRUE(first) << first.error().display();
}

TEST_F(UpdaterApply, PreviewTouchesNoFileAndClearsTheSimulationFlag) {
  hub_->with_inner([](PlatformUpdaterInner& inner) { inner.state.simulate_update_preview = true; });
  auto outcome = apply({});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ((*outcome)["previewOnly"], true);
  EXPECT_EQ((*outcome)["relaunchScheduled"], false);
  EXPECT_EQ((*outcome)["installedVersion"], "2.29.0-r81");
  EXPECT_EQ((*outcome)["status"]["phase"], "idle");
  EXPECT_FALSE(fs::exists(world_.updates_dir()));
  EXPECT_EQ(world_.installed_marker(), "old 2.29.0-r81");
  EXPECT_FALSE(saved_state().simulate_update_preview);
  EXPECT_EQ(saved_state().latest_release->version, "2.30.0-r82");
  EXPECT_TRUE(world_.tools().relaunches.empty());
}

TEST_F(UpdaterApply, AJobThatEndsAbnormallyAnswersApplyTaskAborted) {
  throw_when_verified_ = true;
  auto outcome = apply();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status, 500);
  EXPECT_EQ(outcome.error().code, "apply_task_aborted");
  EXPECT_EQ(outcome.error().message, "Background platform update task ended unexpectedly.");
  const Json status = hub_->status_snapshot(true, true);
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["statusMessage"], "Platform update job terminated unexpectedly.");
  EXPECT_EQ(status["inProgress"], false);
  EXPECT_EQ(world_.installed_marker(), "old 2.29.0-r81");
}

TEST_F(UpdaterApply, RealLinuxLayersStopAtTheMountAndLeaveNothing) {
  auto env = std::make_shared<InstallEnvironment>(world_.environment());
  env->tools = platform::make_linux_bundle_tools();
  hub_ = PlatformUpdaterHub::new_with_persist_fn(world_.data_dir(), persist_state_0600,
                                                 system_clock(), env);
  auto outcome = apply();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status, 500);
  EXPECT_EQ(outcome.error().code, "dmg_mount_failed");
  EXPECT_TRUE(outcome.error().message.starts_with("Failed to execute hdiutil attach: "))
      << outcome.error().message;
  EXPECT_TRUE(staging_files().empty());
  EXPECT_TRUE(UpdaterWorld::listing(world_.updates_dir() / "mnt").empty());
  EXPECT_EQ(world_.installed_marker(), "old 2.29.0-r81");
  EXPECT_FALSE(saved_state().pending_install);
  EXPECT_EQ(saved_state().last_installed_version, std::nullopt);
}

TEST(UpdaterApplyRoute, RefusesUnconfirmedRequestsAndAnswersErrorsWithTheStatus) {
  testing::TempDir dir;
  auto state = testing::make_test_app_state(dir.path());
  HttpRequest request;
  request.method = "POST";
  request.path = "/api/sorvik/desktop/updater/apply";
  request.peer = PeerAddress{"127.0.0.1", 5000};
  HttpResponse refused = api_desktop_updater_apply(*state, request);
  EXPECT_EQ(refused.status, 403);

  request.headers.set(kUpdaterConfirmHeader, "1");
  HttpResponse no_cloud = api_desktop_updater_apply(*state, request);
  EXPECT_EQ(no_cloud.status, 400);
  const Json body = parse_json_strict(no_cloud.body).value();
  EXPECT_EQ(body["code"], "cloud_not_configured");
  EXPECT_EQ(body["error"], "Davod Ized Odi URL is not configured.");
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["status"]["cloudConfigured"], false);

  request.headers.set("content-type", "application/json");
  request.body = R"({"skipRelaunch":1})";
  EXPECT_EQ(api_desktop_updater_apply(*state, request).status, 422);
}

}  // namespace
}  // namespace sorvik::lab::platform_updater
