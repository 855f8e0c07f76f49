/*
 * Runs the desktop supervisor inside the test process against a fake engine and a fake shell, and
 * checks what it launches, reuses, refuses, kills and records. The fixture builds a bundle-like
 * folder and passes instructions to the fakes through environment variables; the fakes leave their
 * arguments and environment in files that the tests read back. An engine already on the port must
 * be started before the supervisor runs, which then blocks until its shell ends or the launch is
 * refused. The telemetry journal and the error texts are compared afterwards. The last test covers
 * the lookup of a program on its own.
 */
#include "supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/jsonl.hpp"
#include "sorvik_test_support/eventually.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "status_probe.hpp"

namespace sorvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::testing::EnvGuard;
using test_support::eventually;
using test_support::kPatience;

// Healthy but of another version, so the supervisor may neither attach to it nor treat the port as
// free.
const char* const kOtherVersionBody = R"({"ok":true,"platformVersion":"2.28.0-r80"})";

// A file that cannot be opened gives an empty string, so tests that need to know whether a file
// exists ask the file system instead.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses one document per line, in the order written. A missing file gives an empty list, which
// the size checks in the tests then catch.
std::vector<Json> journal(const fs::path& path) {
  std::vector<Json> lines;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Something listens on the loopback port; no request is sent.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is the whole answer. If no socket could be made, connect fails on the
  // invalid descriptor and the result is false.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

constexpr uid_t kNobody = 65534;

// Whether `nobody` may run `program`: a child of that user asks the kernel.
bool nobody_may_run(const fs::path& program) {
  // The change of user happens in a child because it cannot be undone; the test process has to
  // stay root.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused. A process
    // that is not root fails here and exits with 2, which counts as no. Leaving through _exit
    // keeps the child from flushing the parent's buffers or running its exit handlers.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a child ended by a signal and any exit status other than 0 all count as no.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A copy of `program` that `nobody` may run, in a fresh folder of a
// temporary directory every user may enter: the build itself may sit in a
// home folder that only its owner may enter.
class CopyForNobody {
 public:
  // Tries the system's temporary directory and then /tmp, and keeps the first folder whose copy
  // nobody can really run. The permission bits alone do not settle that: a parent folder may be
  // closed, or the file system may be mounted without execution. If neither works, path() stays
  // empty and the caller can skip.
  explicit CopyForNobody(const fs::path& program) {
    std::error_code ec;
    fs::path system_temp = fs::temp_directory_path(ec);
    for (const fs::path& base : {system_temp, fs::path("/tmp")}) {
      // The lookup of the temporary directory returns an empty path on error; joined with the name
      // it would put the folder in the current directory.
      if (base.empty()) continue;
      // A mutable string, because mkdtemp writes the chosen name over the six X's in place.
      std::string dir = (base / "sorvik-for-nobody-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) continue;
      dir_ = dir;
      const fs::path copy = dir_ / program.filename();
      const auto open_to_all = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
      // mkdtemp makes the folder for its owner alone (0700), so nobody could not enter it before
      // this. The call also resets ec on success, so an error from the previous round does not
      // carry over.
      fs::permissions(dir_, open_to_all, ec);
      if (!ec && fs::copy_file(program, copy, ec)) fs::permissions(copy, open_to_all, ec);
      if (!ec && nobody_may_run(copy)) {
        // Set last, after the check as nobody has passed. The destructor takes a set path as the
        // sign that there is a folder to remove.
        path_ = copy;
        return;
      }
      // Noted before the removal, so that the skip message can name folders which no longer exist.
      tried_ += (tried_.empty() ? "" : ", ") + dir_.string();
      fs::remove_all(dir_, ec);
    }
    dir_.clear();
  }
  // Not copyable: the destructor deletes the folder, and a second object would lose its program
  // with the first.
  CopyForNobody(const CopyForNobody&) = delete;
  CopyForNobody& operator=(const CopyForNobody&) = delete;
  ~CopyForNobody() {
    std::error_code ignored;
    if (path_) fs::remove_all(dir_, ignored);
  }

  const std::optional<fs::path>& path() const { return path_; }
  // The folders tried, for the reason of a skip.
  const std::string& tried() const { return tried_; }

 private:
  fs::path dir_;
  std::optional<fs::path> path_;
  std::string tried_;
};

// Keeps the permission and special bits and drops the file type. If stat fails the zeroed
// structure gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A bundle-like folder whose launcher has the fake engine and the fake shell
// beside it, a home, a data folder and a free port.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder distinct, so tests running in parallel do not share
    // engines' records or journals.
    root_ = fs::path(::testing::TempDir()) /
            ("supervisor-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    macos_ = root_ / "app" / "Contents" / "MacOS";
    fs::create_directories(macos_);
    // The fakes stand under the real program names beside the launcher, where the supervisor looks
    // first.
    fs::create_symlink(DESKTOP_FAKE_ENGINE, macos_ / kEngineProgram);
    fs::create_symlink(DESKTOP_FAKE_SHELL, macos_ / kShellProgram);
    bundled_engine_ = root_ / "app" / "Contents" / "Resources" / "engine";
    fs::create_directories(bundled_engine_ / "data");
    std::ofstream(bundled_engine_ / "data" / "a5_sheet_map.json") << "{}";
    // The fake shell leaves its arguments and its copy of the state file here.
    fs::create_directories(root_ / "shell");
    port_ = reserved_.port();

    // Cleared so that neither the developer's settings nor a value meant for one fake reaches a
    // test that did not set it.
    for (const char* name : {"SORVIK_KAVRANO_ROOT", "SORVIK_ENGINE_ROOT", "SORVIK_BUILD_OUTPUT_DIR",
                             "SORVIK_APPLE_VISION_BIN", "SORVIK_CLOUD_BETA_CONFIG",
                             "FAKE_ENGINE_BODY", "FAKE_ENGINE_ANSWERS", "FAKE_ENGINE_DELAY_MS",
                             "FAKE_SHELL_EXIT", "FAKE_SHELL_EXIT_STAMP"})
      env_.unset(name);
    env_.set("HOME", (root_ / "home").string());
    env_.set("SORVIK_APP_DATA_DIR", (root_ / "data").string());
    env_.set("FAKE_ENGINE_RECORD", (root_ / "engine-record").string());
    env_.set("FAKE_SHELL_RECORD", (root_ / "shell").string());
    // The supervisor removes its state file when it ends, so the shell copies it while running;
    // shell_saw_state reads that copy.
    env_.set("FAKE_SHELL_SUPERVISOR", (lab() / kSupervisorFileName).string());
  }
  void TearDown() override {
    // Engines go first, so that none is still running while its folder is deleted.
    for (auto& engine : engines_) engine.kill_and_reap();
    fs::remove_all(root_);
  }

  fs::path lab() const { return root_ / "data" / "lab-sessions"; }
  fs::path telemetry() const { return lab() / "desktop-telemetry.jsonl"; }

  // Resolves the paths anew on each call, so changes a test made to the environment count. It runs
  // in this process and blocks until the supervisor returns.
  Status run_supervisor() {
    auto paths = DesktopPaths::resolve();
    EXPECT_TRUE(paths);
    // The shell candidate does not exist, so a shell that starts was found beside the launcher.
    // The long health wait leaves room for a slow machine.
    return run_gui_supervisor(*paths, port_,
                              {.launcher_executable = macos_ / "sorvik-desktop",
                               .shell_candidate = root_ / "no-shell-here",
                               .engine_health_wait = kPatience});
  }

  // An engine that was running before the launcher, answering `body` (only
  // `answers` times when not "0", then gone).
  ChildProcess& start_engine_before(const std::string& body, const std::string& answers = "0") {
    auto child = ChildProcess::spawn({.program = DESKTOP_FAKE_ENGINE,
                                      .env = {{"SORVIK_LAB_PORT", std::to_string(port_)},
                                              {"FAKE_ENGINE_BODY", body},
                                              {"FAKE_ENGINE_ANSWERS", answers}},
                                      .null_stdio = true});
    EXPECT_TRUE(child);
    // The vector owns the process until TearDown. The returned reference points into it, so it
    // holds until another engine is added and the vector may grow.
    engines_.push_back(std::move(*child));
    // Listening is enough: a probe here would spend one of its answers.
    EXPECT_TRUE(eventually([&] { return accepts_connections(port_); }))
        << "the engine never listened";
    return engines_.back();
  }

  std::string shell_args() const { return slurp(root_ / "shell" / "args"); }
  Json shell_saw_state() const { return Json::parse(slurp(root_ / "shell" / "supervisor.json")); }
  // One argument per line, with a line feed after the last as well, as the fake shell records
  // them.
  std::string expected_shell_args() const {
    return "--url\nhttp://127.0.0.1:" + std::to_string(port_) +
           "/sorvik/vizu-riride?client=desktop-macos\n--title\nKavrano Sorvik Vare\n";
  }

  EnvGuard env_;
  fs::path root_;
  fs::path macos_;
  fs::path bundled_engine_;
  // The port the launcher is told to use, held so that no other test's
  // socket takes it before an engine binds it.
  test_support::ReservedPort reserved_;
  std::uint16_t port_ = 0;
  // Holds the engines a test starts itself. Those started by the supervisor are for its own
  // teardown to end.
  std::vector<ChildProcess> engines_;
};

TEST_F(SupervisorTest, AMatchingEngineIsReusedAndLeftRunning) {
  // The suffix '-x' after the version is still a match, so reuse does not require equal texts.
  ChildProcess& running = start_engine_before(R"({"ok":true,"buildVersion":"v2.29.0-r81-x"})");
  ASSERT_TRUE(run_supervisor());

  EXPECT_EQ(shell_args(), expected_shell_args());
  const std::string state_text = slurp(root_ / "shell" / "supervisor.json");
  const Json state = Json::parse(state_text);
  // The supervisor runs in the test process, so its id is the test's own.
  EXPECT_EQ(state["supervisorPid"], ::getpid());
  EXPECT_GT(state["shellPid"].get<int>(), 0);
  // The state file writes null when no engine was started, while the journal leaves the key out
  // altogether.
  EXPECT_TRUE(state["spawnedBackendPid"].is_null());
  EXPECT_EQ(state["port"], port_);
  EXPECT_EQ(state["version"], "2.29.0-r81");
  // Declared key order, two-space indentation, no final line feed.
  EXPECT_TRUE(state_text.starts_with("{\n  \"supervisorPid\": ")) << state_text;
  // Key order is checked on the raw text, since looking up keys in a parsed document does not show
  // it.
  EXPECT_LT(state_text.find("\"shellPid\""), state_text.find("\"spawnedBackendPid\""));
  EXPECT_LT(state_text.find("\"version\""), state_text.find("\"startedAtMs\""));
  EXPECT_TRUE(state_text.ends_with("}"));
  EXPECT_FALSE(fs::exists(lab() / kSupervisorFileName));

  const auto events = journal(telemetry());
  ASSERT_EQ(events.size(), 2u);
  const Json& launch = events[0];
  EXPECT_EQ(launch["event"], "desktop_launch");
  EXPECT_EQ(launch["backendReused"], true);
  EXPECT_EQ(launch["backendVersionMismatch"], false);
  EXPECT_EQ(launch["runningBackendVersion"], "v2.29.0-r81-x");
  EXPECT_FALSE(launch.contains("spawnedBackendPid"));
  EXPECT_EQ(launch["shellPath"], (macos_ / kShellProgram).string());
  EXPECT_EQ(launch["url"], "http://127.0.0.1:" + std::to_string(port_) +
                               "/sorvik/vizu-riride?client=desktop-macos");
  const Json& exit = events[1];
  EXPECT_EQ(exit["event"], "desktop_exit");
  EXPECT_EQ(exit["backendReused"], true);
  EXPECT_EQ(exit["shellExitCode"], 0);
  EXPECT_FALSE(exit.contains("terminatedBackendPid"));
  EXPECT_FALSE(exit.contains("shellPath"));
  // An empty status means the process has not ended: the supervisor leaves running what it did not
  // start.
  EXPECT_EQ(*running.try_wait(), std::nullopt);
  EXPECT_EQ(mode_of(telemetry()), 0600u);
}

TEST_F(SupervisorTest, AStartedEngineGetsItsEnvironmentAndIsKilledAfterTheShell) {
  // Created beforehand with default permissions; the supervisor is still expected to leave it at
  // 0700.
  fs::create_directories(lab());
  // One byte over the cap, so the old log has to move to '.1' before the new engine writes.
  std::ofstream(lab() / kBackendLogName) << std::string(kBackendLogCapBytes + 1, 'o');
  // The blanks and the line feed make cap - 10 + 1 = cap - 9 bytes. The journal is still under its
  // cap, but the next record does not fit in the 9 bytes left, so it must be rotated first.
  std::ofstream(telemetry()) << std::string(kJournalCapBytes - 10, ' ') << "\n";
  std::ofstream(macos_ / "kavrano-apple-vision") << "helper";
  env_.set("SORVIK_KAVRANO_ROOT", (root_ / "workspace").string());
  // Started by the launcher itself, a differing engine is still used.
  env_.set("FAKE_ENGINE_BODY", R"({"ok":true,"buildVersion":"v2.29.0-r810"})");
  env_.set("FAKE_ENGINE_DELAY_MS", "300");
  ASSERT_TRUE(run_supervisor());

  const Json state = shell_saw_state();
  ASSERT_TRUE(state["spawnedBackendPid"].is_number());
  const auto engine_pid = state["spawnedBackendPid"].get<pid_t>();
  // Signal 0 tests for existence without sending anything. A killed child that nobody waited for
  // would still exist, so the failure shows that it was reaped too.
  EXPECT_NE(::kill(engine_pid, 0), 0);  // killed and reaped
  EXPECT_FALSE(fs::exists(lab() / kSupervisorFileName));

  // Pins what the child receives: the bundled folder as working directory and engine root, the
  // workspace unchanged although it was never created, the helper found beside the launcher, and a
  // standard input that ends at once.
  EXPECT_EQ(slurp(root_ / "engine-record"),
            "cwd=" + bundled_engine_.string() + "\nSORVIK_ENGINE_ROOT=" + bundled_engine_.string() +
                "\nSORVIK_KAVRANO_ROOT=" + (root_ / "workspace").string() +
                "\nSORVIK_LAB_PORT=" + std::to_string(port_) +
                "\nSORVIK_APPLE_VISION_BIN=" + (macos_ / "kavrano-apple-vision").string() +
                "\nSORVIK_CLOUD_BETA_CONFIG=<unset>\nstdin_eof=yes\n");
  // Holds just this run's lines; the old content is in the rotated file.
  EXPECT_EQ(slurp(lab() / kBackendLogName), "fake engine started\nfake engine warning\n");
  EXPECT_EQ(fs::file_size(lab() / (std::string(kBackendLogName) + ".1")), kBackendLogCapBytes + 1);
  EXPECT_EQ(fs::file_size(rotated_jsonl_path(telemetry())), kJournalCapBytes - 9);
  EXPECT_EQ(mode_of(lab()), 0700u);
  EXPECT_EQ(mode_of(lab() / kBackendLogName), 0600u);

  const auto events = journal(telemetry());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["backendReused"], false);
  // A mismatch is recorded, yet the launch goes on because the supervisor started this engine
  // itself. The digit after r81 makes it another version.
  EXPECT_EQ(events[0]["backendVersionMismatch"], true);
  EXPECT_EQ(events[0]["runningBackendVersion"], "v2.29.0-r810");
  EXPECT_EQ(events[0]["spawnedBackendPid"], engine_pid);
  EXPECT_EQ(events[1]["terminatedBackendPid"], engine_pid);
  EXPECT_FALSE(events[1].contains("spawnedBackendPid"));
  EXPECT_EQ(events[1]["shellExitCode"], 0);
}

TEST_F(SupervisorTest, AShellThatFailsOrIsKilledEndsTheLauncherWithItsStatus) {
  // Started once for both rounds: a reused engine survives the first run and is there for the
  // second.
  start_engine_before(R"({"ok":true,"platformVersion":"2.29.0-r81"})");
  struct Case {
    const char* ending;
    const char* message;
    std::optional<int> exit_code;
  };
  // A shell ended by a signal has no exit code, so the journal omits shellExitCode rather than
  // writing a made-up number.
  const Case cases[] = {
      {"3", "desktop shell exited with status exit status: 3", 3},
      {"kill", "desktop shell exited with status signal: 9 (SIGKILL)", std::nullopt},
  };
  for (const auto& [ending, message, exit_code] : cases) {
    env_.set("FAKE_SHELL_EXIT", ending);
    // The journal is appended to, so without this the second round would find four events.
    fs::remove(telemetry());
    const Status ran = run_supervisor();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().chain(), message);
    const auto events = journal(telemetry());
    ASSERT_EQ(events.size(), 2u);
    if (exit_code)
      EXPECT_EQ(events[1]["shellExitCode"], *exit_code);
    else
      EXPECT_FALSE(events[1].contains("shellExitCode"));
  }
}

// A stop signal to the launcher ends the shell, and the teardown then the
// engine it started: nothing is left running.
TEST_F(SupervisorTest, AStopSignalEndsTheShellAndTheEngine) {
  env_.set("FAKE_ENGINE_BODY", R"({"ok":true,"platformVersion":"2.29.0-r81"})");
  // The fake shell stays until it is signalled, so the run cannot end by itself.
  env_.set("FAKE_SHELL_EXIT", "wait");
  // Runs on another thread because the call blocks, while this one waits for the state file and
  // sends the signal.
  auto ran = std::async(std::launch::async, [&] { return run_supervisor(); });
  // The state file marks the moment when shell and engine are running. It must also be read before
  // the signal, because the supervisor deletes it on the way out. The signal goes to the test
  // process itself, so it has to arrive while the supervisor is handling it.
  ASSERT_TRUE(eventually([&] { return fs::exists(lab() / kSupervisorFileName); }));
  const Json state = Json::parse(slurp(lab() / kSupervisorFileName));
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  const Status status = ran.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), "desktop shell exited with status signal: 15 (SIGTERM)");
  // Neither id may exist any more, so both children were ended and reaped before the call
  // returned.
  EXPECT_NE(::kill(state["shellPid"].get<pid_t>(), 0), 0);
  EXPECT_NE(::kill(state["spawnedBackendPid"].get<pid_t>(), 0), 0);
  EXPECT_FALSE(fs::exists(lab() / kSupervisorFileName));
}

TEST_F(SupervisorTest, AnOlderEngineThatExitsIsReplaced) {
  // Gone once the launcher has seen its version.
  start_engine_before(kOtherVersionBody, "1");
  ::testing::internal::CaptureStderr();
  // The captured text is fetched before the assertions, since an early return would leave standard
  // error redirected.
  const Status ran = run_supervisor();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_EQ(err, "[sorvik-desktop] Previous backend version 2.28.0-r80 exited on port " +
                     std::to_string(port_) + "; spawning bundled 2.29.0-r81 backend.\n");
  const auto events = journal(telemetry());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].contains("spawnedBackendPid"));
  // Describes the engine finally used. The bundled one answers with its default body, because
  // SetUp cleared FAKE_ENGINE_BODY, and that version matches.
  EXPECT_EQ(events[0]["backendVersionMismatch"], false);
}

TEST_F(SupervisorTest, AnEngineWithoutAVersionThatStaysIsRefused) {
  // Healthy without a version counts as incompatible and appears as 'unknown' in the messages and
  // the journal.
  start_engine_before(R"({"ok":true})");
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const Status ran = run_supervisor();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ran);
  // The refusal comes after the full grace period, which the engine in the previous test used to
  // leave the port.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3000ms);
  const std::string port = std::to_string(port_);
  EXPECT_EQ(ran.error().chain(),
            "refusing to attach to incompatible backend version unknown still holding port " +
                port + " after 3000 ms (expected 2.29.0-r81); quit the older backend and relaunch");
  EXPECT_EQ(err, "[sorvik-desktop] ERROR: Port " + port +
                     " still held by incompatible backend version unknown after 3000 ms (expected "
                     "2.29.0-r81); refusing to attach.\n");
  const auto events = journal(telemetry());
  // A refused launch writes a single event and no desktop_exit, as no shell was started.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "desktop_launch_blocked_version_mismatch");
  EXPECT_EQ(events[0]["backendReused"], false);
  EXPECT_EQ(events[0]["backendVersionMismatch"], true);
  EXPECT_EQ(events[0]["runningBackendVersion"], "unknown");
  EXPECT_FALSE(events[0].contains("shellPath"));
  EXPECT_FALSE(fs::exists(root_ / "shell" / "args"));
}

TEST_F(SupervisorTest, AFileInPlaceOfLabSessionsOnlyCostsTheRecords) {
  // A regular file under the folder's name makes creating the folder fail even for root, which a
  // permission change would not.
  fs::create_directories(root_ / "data");
  std::ofstream(lab()) << "not a folder";
  // There will be no state file for the shell to copy.
  env_.unset("FAKE_SHELL_SUPERVISOR");
  ::testing::internal::CaptureStderr();
  const Status ran = run_supervisor();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().chain();
  // Compares the start alone, because the system's own error text follows.
  EXPECT_TRUE(
      err.starts_with("[sorvik-desktop] WARN: failed to write desktop-supervisor.json: "
                      "create supervisor state dir " +
                      lab().string() + ": "))
      << err;
  EXPECT_EQ(shell_args(), expected_shell_args());
  // The file in the way must be left as it is, not replaced by a folder.
  EXPECT_TRUE(fs::is_regular_file(lab()));
}

TEST_F(SupervisorTest, AnEngineOfAnotherUserIsNeverAttached) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's engine needs root";
  // Declared before the fork and kept to the end of the test, so the program file outlives the
  // process running it.
  const CopyForNobody engine(DESKTOP_FAKE_ENGINE);
  if (!engine.path())
    GTEST_SKIP() << "no copy of the fake engine that nobody may run could be made; tried: "
                 << engine.tried();
  const std::string program = engine.path()->string();
  // The fake engine, started as nobody, answers as a matching engine would.
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    const std::string port = "SORVIK_LAB_PORT=" + std::to_string(port_);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // This is the whole environment of the engine, so it answers with its default body and without
    // a limit on the number of answers.
    char* const envp[] = {const_cast<char*>(port.c_str()), nullptr};
    // Output goes to /dev/null, as the engine would otherwise write into the standard error that
    // is compared below.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // Group before user again, and the program starts only if both changes worked; otherwise the
    // child exits with 127 instead of going on with the test.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  // A real probe does no harm here, as the answers are not limited, and it proves that the engine
  // would be attached if the owner did not matter.
  ASSERT_TRUE(eventually([&] { return probe_backend_healthy(port_).has_value(); }));

  ::testing::internal::CaptureStderr();
  const Status ran = run_supervisor();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
  ASSERT_FALSE(ran);
  const std::string port = std::to_string(port_);
  EXPECT_EQ(ran.error().chain(), "port " + port + " is held by a process of another user");
  EXPECT_EQ(err, "[sorvik-desktop] ERROR: Port " + port +
                     " is held by a process of another user; refusing to attach.\n");
  EXPECT_FALSE(fs::exists(root_ / "shell" / "args"));
  const auto events = journal(telemetry());
  ASSERT_EQ(events.size(), 1u);
  // The journal uses the same event name as for a version mismatch; the error text tells the two
  // apart.
  EXPECT_EQ(events[0]["event"], "desktop_launch_blocked_version_mismatch");
}

TEST_F(SupervisorTest, AMissingEngineProgramIsNamed) {
  // Removes the symlink beside the launcher. Nothing listens on the port either, so the supervisor
  // has to look for an engine to start.
  fs::remove(macos_ / kEngineProgram);
  const Status ran = run_supervisor();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().chain(), "cannot locate sorvik-camera-lab in bundle sibling or " +
                                     (root_ / "home/Library/Caches/com.kavrano.sorvik.desk/"
                                              "build-output")
                                         .string());
  // The lookup fails before any event is written, so there is no journal at all.
  EXPECT_FALSE(fs::exists(telemetry()));
}

TEST(RuntimeBinary, TheLaunchersFolderComesFirstThenTheCandidates) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("runtime-binary-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  // A folder with the right name must not be taken for the program.
  fs::create_directories(root / "dir-named-like-it" / "tool");
  // An ordinary file without execute permission is enough for the lookup.
  std::ofstream(root / "candidate") << "x";
  const fs::path launcher = root / "bin" / "sorvik-desktop";
  // The launcher itself is never created; just its folder is used. The empty candidate and the
  // folder are passed over, which leaves the third.
  EXPECT_EQ(resolve_runtime_binary(launcher, "tool",
                                   {"", root / "dir-named-like-it" / "tool", root / "candidate"}),
            root / "candidate");
  // With a file beside the launcher the same candidate now loses.
  std::ofstream(root / "bin" / "tool") << "x";
  EXPECT_EQ(resolve_runtime_binary(launcher, "tool", {root / "candidate"}), root / "bin" / "tool");
  EXPECT_EQ(resolve_runtime_binary(launcher, "other", {root / "missing"}), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace sorvik::desktop
