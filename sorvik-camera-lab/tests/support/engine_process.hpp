#pragma once
// Starts the real engine binary for an integration test: its own temporary
// data directory, engine root, workspace root and HOME, port 0 for its
// listeners, and the bound port read back from the start-up banner. Tests
// built with this run in parallel with each other safely. A test that needs
// a port before anything listens on it holds a `test_support::ReservedPort`.
//
//   auto engine = EngineProcess::start();
//   ASSERT_TRUE(engine) << engine.error().chain();
//   auto reply = http_get((*engine)->port(), "/api/sorvik/capabilities");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::lab::testing {

// A fresh directory under the system's temporary directory, removed with all
// its contents on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "sorvik-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Copies the repository's sheet maps and partner sheets into
// engine_root/"data", the files an engine needs to start.
void install_sheet_maps(const std::filesystem::path& engine_root);

// Lowers the process's soft file size limit for its lifetime, with SIGXFSZ
// ignored, so that a write past `bytes` fails even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit();
  // False when the limit could not be lowered.
  bool active() const { return active_; }

 private:
  std::uint64_t old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
  bool active_ = false;
};

// Writes a file, creating its parent directories.
void write_test_file(const std::filesystem::path& path, std::string_view bytes);

// Every entry under dir by relative path: a file's bytes, "<dir>" for a
// folder, "<other>" for anything else. Two equal snapshots mean that nothing
// under dir was added, removed or rewritten.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& dir);

struct EngineOptions {
  // Extra or overriding environment variables for the engine. The engine
  // otherwise sees only PATH, sanitizer options and the variables set here:
  // SORVIK_LAB_PORT=0, SORVIK_HTTPS_PORT=0, SORVIK_APP_DATA_DIR, SORVIK_ENGINE_ROOT,
  // SORVIK_KAVRANO_ROOT and HOME, all under root(). The engine root holds
  // the repository's sheet maps before `prepare` runs.
  std::vector<std::pair<std::string, std::string>> env;
  // Called with root() before the engine starts, to lay out pages or files.
  std::function<void(const std::filesystem::path& root)> prepare;
  // Far past a start on a loaded machine; only a hung start reaches it.
  std::chrono::milliseconds start_timeout{30'000};
  // Descriptor limits (soft, hard) set in the child before the engine runs;
  // the engine raises its soft limit to the hard one itself.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> nofile_limit;
  // Waits, after the bind, for the camera probe start-up begins in the
  // background, so its profile write never lands in the middle of a test.
  bool settle_first_camera_probe = true;
  // Another engine build to run (benchmarks comparing two); empty: this build's.
  std::filesystem::path binary;
};

class EngineProcess {
 public:
  // The binary is the build's engine (the compile definition SORVIK_ENGINE_BINARY)
  // unless the options name another.
  static Result<std::unique_ptr<EngineProcess>> start(EngineOptions options = {});
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  // Kills the engine (it has no graceful shutdown) and removes its directories.
  ~EngineProcess();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Time from spawning the process to reading its bound port.
  std::chrono::microseconds startup_time() const { return startup_time_; }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return root() / "data"; }
  std::filesystem::path engine_root() const { return root() / "engine"; }
  std::filesystem::path workspace_root() const { return root() / "workspace"; }

  std::string stdout_text() const;
  // The port the pairing listener last said it opened on, once it has.
  std::optional<std::uint16_t> announced_pairing_port() const;
  std::string stderr_text() const;

 private:
  EngineProcess() = default;
  TempDir dir_{"sorvik-engine"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::microseconds startup_time_{0};
};

}  // namespace sorvik::lab::testing
