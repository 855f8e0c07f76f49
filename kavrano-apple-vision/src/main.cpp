// kavrano-apple-vision: runs the platform's vision, camera and speech services
// on images from standard input and prints JSON (see modes.hpp).

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/hand_pose_model.hpp"
#include "linux/linux_platform.hpp"
#include "modes.hpp"
#include "sorvik_common/cpus.hpp"
#include "wire_io.hpp"

namespace {

// One-shot output goes through the process's buffered standard output.
class StdoutSink final : public kavrano_vision::ByteSink {
 public:
  bool write_all(std::string_view bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Standard output is the wire: before any other OpenCV call.
  kavrano_vision::linux_backend::silence_opencv_logging();
  // The helper never writes to standard error; the libraries it uses might.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
  // A reader that has gone makes a write fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv, argv + argc);
  auto threads = kavrano_vision::inference_threads(args, sorvik::usable_cpu_count());
  // A thread count the helper cannot take ends it at once, with nothing on the wire.
  if (!threads) return 2;
  auto settings = kavrano_vision::linux_backend::settings_from_environment();
  settings.inference_threads = *threads;
  auto platform = kavrano_vision::linux_backend::make_linux_platform(std::move(settings));
  kavrano_vision::FdSource input(STDIN_FILENO);
  StdoutSink oneshot;
  kavrano_vision::FdSink daemon(STDOUT_FILENO);
  int status = kavrano_vision::run_helper(args, *platform, {input, oneshot, daemon},
                                          kavrano_vision::linux_backend::kLinuxVisionService);
  std::fflush(stdout);
  return status;
}
