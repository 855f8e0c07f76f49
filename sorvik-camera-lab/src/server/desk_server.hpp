#pragma once
// The desk server: start-up, the loopback listener and its background tasks.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct AppState;
class HttpServer;
class PeriodicTasks;

struct DeskServerOptions {
  std::size_t io_threads = 0;          // 0: one per core, at most 8
  std::size_t worker_threads = 0;      // 0: the waiting handlers' pool's default size
  std::size_t frame_threads = 0;       // 0: from the CPUs the process may use
  std::ostream* banner_out = nullptr;  // nullptr: standard output
};

// A started desk server. The engine keeps it until the process is killed;
// destroying it stops serving (tests and benchmarks run it in process).
class DeskServer {
 public:
  // Runs the whole start-up from the environment, binds 127.0.0.1 on the
  // loopback port (0 binds a free port), prints the banner with the port
  // actually bound and starts serving on background threads.
  static Result<std::unique_ptr<DeskServer>> start(const DeskServerOptions& options = {});
  ~DeskServer();

  std::uint16_t port() const;
  const std::shared_ptr<AppState>& state() const { return state_; }
  // Blocks while the server serves.
  void wait();

 private:
  DeskServer() = default;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<PeriodicTasks> tasks_;
  std::unique_ptr<HttpServer> http_;
};

// The soft descriptor limit the desk server raises itself to: the hard limit,
// at most 65,536, never lower than it is.
std::uint64_t raised_soft_descriptor_limit(std::uint64_t soft, std::uint64_t hard);

// The loopback listener's connection cap for a descriptor limit.
std::size_t loopback_connection_cap(std::uint64_t descriptor_limit);

// Raises the soft descriptor limit to the hard one, builds the application
// state and serves the loopback desk server until the process is killed;
// returns only on a start-up failure.
Status run_desk_server();

}  // namespace sorvik::lab
