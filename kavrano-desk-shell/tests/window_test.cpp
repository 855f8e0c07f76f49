// The real shell in a virtual display, once through its wiring: the window
// and its page, the keys, the bridge from the engine's origin and from
// another one, and quitting. Runs inside dbus-run-session (see CMakeLists).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sorvik_common/files.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_test_support/eventually.hpp"
#include "support/page_server.hpp"

namespace kavrano_shell::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::test_support::eventually;
using sorvik::test_support::kPatience;
using Clock = std::chrono::steady_clock;

// The first window and its page wait for the web engine's own processes to
// start, which a busy machine delays most.
constexpr std::chrono::minutes kWebEngineStart{4};

constexpr std::string_view kTitle = "Desk Shell Window Test";

// The end of the shell's log, which shows how it ended.
constexpr std::size_t kShellLogBytes = 1 << 20;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "desk-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class WindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = sorvik::ChildProcess::spawn(
        {.program = SHELL_XVFB,
         .args = {"-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-displayfd", "1"},
         .env = sorvik::minimal_environment()});
    ASSERT_TRUE(xvfb) << xvfb.error().chain();
    xvfb_.emplace(std::move(*xvfb));
    sorvik::LineRead line = xvfb_->read_line(Clock::now() + kPatience, 64);
    ASSERT_EQ(line.outcome, sorvik::LineOutcome::line) << "Xvfb gave no display";
    display_ = ":" + std::string(sorvik::trim(line.line));

    env_ = sorvik::inherited_environment();
    std::erase_if(env_, [](const auto& entry) {
      return entry.first == "DISPLAY" || entry.first == "WAYLAND_DISPLAY" ||
             entry.first.starts_with("XDG_") || entry.first == "GDK_BACKEND" ||
             entry.first == "LSAN_OPTIONS" || entry.first == "AT_SPI_BUS_ADDRESS";
    });
    auto home = [&](const char* name, const char* folder) {
      std::filesystem::create_directories(temp_.path() / folder);
      std::filesystem::permissions(temp_.path() / folder, std::filesystem::perms::owner_all);
      env_.emplace_back(name, (temp_.path() / folder).string());
    };
    home("XDG_RUNTIME_DIR", "run");
    home("XDG_CACHE_HOME", "cache");
    home("XDG_DATA_HOME", "data");
    home("XDG_CONFIG_HOME", "config");
    env_.emplace_back("DISPLAY", display_);
    env_.emplace_back("GDK_BACKEND", "x11");
    // Xvfb has no GPU: draw in software.
    env_.emplace_back("LIBGL_ALWAYS_SOFTWARE", "1");
    // No accessibility bus to start for a test display. Without an address
    // the web engine asks the session bus for one before the first window
    // shows, and that starts the bus launcher, its own bus daemon and the
    // registry: processes a loaded machine is slowest to bring up, waited
    // for on the shell's main thread.
    env_.emplace_back("NO_AT_BRIDGE", "1");
    env_.emplace_back("AT_SPI_BUS_ADDRESS", "unix:path=" + (temp_.path() / "no-a11y-bus").string());
    // Under the leak checker, the toolkit's own leaks are not the shell's.
    env_.emplace_back("LSAN_OPTIONS", "suppressions=" SHELL_LEAK_SUPPRESSIONS);
  }

  void TearDown() override {
    if (shell_) shell_->kill_and_reap();
    if (xvfb_) xvfb_->kill_and_reap();
    if (shell_log_ >= 0) ::close(shell_log_);
    // What the shell and its web processes said tells a hang from a crash.
    if (HasFailure()) {
      auto said = sorvik::read_file_tail(shell_log_path(), kShellLogBytes);
      std::cout << "---- the shell's output ----\n"
                << (said ? *said : "(unreadable: " + said.error().chain() + ")")
                << "\n---- end of the shell's output ----\n";
    }
  }

  std::filesystem::path shell_log_path() const { return temp_.path() / "shell.log"; }

  // The shell with its standard output and error in the test's log file.
  void start_shell(std::vector<std::string> args) {
    shell_log_ = ::open(shell_log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(shell_log_, 0) << "cannot open " << shell_log_path();
    auto shell = sorvik::ChildProcess::spawn({.program = SHELL_BINARY,
                                              .args = std::move(args),
                                              .env = env_,
                                              .null_stdio = true,
                                              .stdout_fd = shell_log_,
                                              .stderr_fd = shell_log_});
    ASSERT_TRUE(shell) << shell.error().chain();
    shell_.emplace(std::move(*shell));
  }

  sorvik::ProcessResult run_tool(const char* program, std::vector<std::string> args) {
    auto result = sorvik::system_command_runner()->run(
        {.program = program, .args = std::move(args), .env = env_, .timeout = kPatience});
    EXPECT_TRUE(result) << program;
    return result ? *result : sorvik::ProcessResult{};
  }

  // The ids of the visible windows with the shell's title.
  std::string visible_window() {
    return std::string(sorvik::trim(run_tool(SHELL_XDOTOOL, {"search", "--onlyvisible", "--name",
                                                             "^" + std::string(kTitle) + "$"})
                                        .stdout_text));
  }

  // A shell that has ended shows nothing more: the wait stops there.
  bool wait_visible(bool visible, std::chrono::milliseconds limit = kPatience) {
    bool ended = false;
    const bool seen = eventually(
        [&] {
          ended = !running();
          return ended || visible_window().empty() != visible;
        },
        limit, 100ms);
    EXPECT_FALSE(ended) << "the shell ended: " << ended_text();
    return seen && !ended;
  }

  void press(const std::string& window, const std::string& keys) {
    sorvik::ProcessResult pressed =
        run_tool(SHELL_XDOTOOL, {"windowfocus", "--sync", window, "key", keys});
    EXPECT_EQ(pressed.exit_code, 0) << pressed.stderr_text;
  }

  bool running() {
    auto ended = shell_->try_wait();
    return ended && !ended->has_value();
  }

  std::string ended_text() {
    auto ended = shell_->try_wait();
    if (!ended) return ended.error().chain();
    return *ended ? sorvik::exit_status_text(**ended) : "still running";
  }

  TempDir temp_;
  std::optional<sorvik::ChildProcess> xvfb_;
  std::optional<sorvik::ChildProcess> shell_;
  int shell_log_ = -1;
  std::string display_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(WindowRun, ShowsThePageHidesOnCloseObeysOnlyTheEngineAndQuits) {
  PageServer engine;
  PageServer foreign;
  std::string engine_url =
      "http://127.0.0.1:" + std::to_string(engine.port()) + "/sorvik/vizu-riride";
  std::string foreign_url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/elsewhere";

  ASSERT_NO_FATAL_FAILURE(
      start_shell({"--url", engine_url, "--title", "Wrong", "--title", std::string(kTitle)}));

  ASSERT_TRUE(wait_visible(true, kWebEngineStart)) << "no window titled " << kTitle;
  ASSERT_TRUE(engine.wait_for_ack("loaded", kWebEngineStart)) << "the page did not load";
  std::string window = visible_window();

  // The page is drawn: the middle of the screen is the page's blue.
  std::filesystem::create_directories(SHELL_ARTEFACT_DIR);
  std::string shot = std::string(SHELL_ARTEFACT_DIR) + "/shell-window.png";
  const bool blue = eventually(
      [&] {
        sorvik::ProcessResult pixel = run_tool(
            SHELL_IMPORT, {"-window", "root", "-crop", "1x1+800+500", "-depth", "8", "txt:-"});
        return pixel.stdout_text.find("#1E90FF") != std::string::npos;
      },
      kPatience, 200ms);
  EXPECT_TRUE(blue) << "the page is not shown";
  EXPECT_EQ(run_tool(SHELL_IMPORT, {"-window", "root", shot}).exit_code, 0);

  // Closing hides the window; the program keeps running.
  press(window, "ctrl+w");
  EXPECT_TRUE(wait_visible(false));
  EXPECT_TRUE(running());

  // The engine's page may show and hide the window.
  engine.push_step(R"({"cmd":"show_window"})");
  EXPECT_TRUE(wait_visible(true));
  engine.push_step(R"({"cmd":"hide_eyes_free"})");
  EXPECT_TRUE(wait_visible(false));
  engine.push_step(R"({"cmd":"show_window"})");
  EXPECT_TRUE(wait_visible(true));
  // The Eyes-Free menu key, a shifted one.
  press(visible_window(), "ctrl+shift+e");
  EXPECT_TRUE(wait_visible(false));
  engine.push_step(R"({"cmd":"show_window"})");
  EXPECT_TRUE(wait_visible(true));

  // Another origin may not, even on loopback.
  engine.push_step("go:" + foreign_url);
  ASSERT_TRUE(foreign.wait_for_ack("loaded", kPatience));
  foreign.push_step(R"({"cmd":"hide_eyes_free"})");
  ASSERT_TRUE(foreign.wait_for_ack(R"({"cmd":"hide_eyes_free"})", kPatience));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(visible_window().empty()) << "a foreign page hid the window";

  press(visible_window(), "ctrl+q");
  std::optional<int> status = shell_->wait_for_exit(Clock::now() + kPatience);
  ASSERT_TRUE(status.has_value()) << "Ctrl+Q did not end the shell";
  EXPECT_EQ(*status, 0);
  shell_.reset();
}

// The toolkit has no request timeout of its own; the shell stops a load that
// has gone on for a minute.
TEST_F(WindowRun, StopsALoadThatDoesNotFinish) {
  PageServer engine;
  std::string url = "http://127.0.0.1:" + std::to_string(engine.port()) + "/hang";
  const Clock::time_point spawned = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start_shell({"--url", url}));

  // The request is never answered and the toolkit has no timeout of its
  // own, so its end while the shell still runs is the shell's stop. A busy
  // machine delays the load's start and the stop's way to the network (the
  // request has been seen dropped over half a minute after the stop): the
  // wait is only a safety net.
  std::optional<Clock::time_point> ended = engine.wait_for_hung_request(1min + kWebEngineStart);
  ASSERT_TRUE(ended.has_value()) << "the load was never stopped";
  const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*ended - spawned);
  // A shell that ended took its load with it: that is no stop.
  EXPECT_TRUE(running()) << "the shell ended: " << ended_text() << ", the load " << after_ms.count()
                         << " ms after the spawn";
  // Not before its time: the limit counts from the load's start, after the
  // spawn, and a busy machine only delays the stop. The toolkit's
  // whole-second timers may end it a quarter second early.
  EXPECT_GE(after_ms, 59s) << "the load ended " << after_ms.count() << " ms after the spawn";
}

}  // namespace
}  // namespace kavrano_shell::testing
