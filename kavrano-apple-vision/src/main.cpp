// kavrano-apple-vision: runs the platform's vision, camera and speech services
// on images from standard input and prints JSON (see modes.hpp).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrano_vision/pixel_slot.hpp"
#include "linux/hand_pose_model.hpp"
#include "linux/linux_platform.hpp"
#include "linux/pointwise_conv.hpp"
#include "modes.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_common/heap.hpp"
#include "sorvik_common/shared_memory.hpp"
#include "wire_io.hpp"

namespace {

// One-shot output goes through the process's buffered standard output.
class StdoutSink final : public kavrano_vision::ByteSink {
 public:
  bool write_all(std::string_view bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  }
};

// "inference threads N" on the standard error the helper was started with,
// for a caller that asks by name; nothing else is ever written there.
void report_threads(int fd, int threads) {
  if (fd < 0) return;
  const std::string line = "inference threads " + std::to_string(threads) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is the wire: before any other OpenCV call.
  kavrano_vision::linux_backend::silence_opencv_logging();
  std::vector<std::string_view> args(argv, argv + argc);
  const int report_fd = std::ranges::find(args, "--report-threads") != args.end()
                            ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)
                            : -1;
  // The helper never writes to standard error; the libraries it uses might.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
  // A reader that has gone makes a write fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto threads = kavrano_vision::inference_threads(args, sorvik::usable_cpu_count());
  // A thread count the helper cannot take ends it at once, with nothing on the wire.
  if (!threads) return 2;
  report_threads(report_fd, *threads);
  // A narrower kernel than the CPU's widest, to measure one against the other.
  if (auto kernels = std::ranges::find(args, "--kernels"); kernels != args.end())
    if (std::next(kernels) == args.end() ||
        !kavrano_vision::linux_backend::choose_process_kernel(*std::next(kernels)))
      return 2;
  auto settings = kavrano_vision::linux_backend::settings_from_environment();
  settings.inference_threads = *threads;
  auto platform = kavrano_vision::linux_backend::make_linux_platform(std::move(settings));
  // A daemon's frames and the models' buffers leave freed blocks and heap
  // behind: a sleeping trimmer hands back what a period left unused.
  std::optional<sorvik::HeapTrimmer> heap_trimmer;
  if (const auto mode = kavrano_vision::select_mode(args).mode;
      mode == kavrano_vision::HelperMode::hand_daemon ||
      mode == kavrano_vision::HelperMode::presence_daemon)
    heap_trimmer.emplace();
  // The engine's pixel slot, mapped here once for the daemon's life; without
  // it (or when it cannot be mapped) every frame is decoded here.
  std::optional<sorvik::SharedMemory> slot;
  if (std::ranges::find(args, kavrano_vision::kPixelSlotSwitch) != args.end())
    if (auto mapped = sorvik::SharedMemory::map(kavrano_vision::kPixelSlotFd, false))
      slot.emplace(std::move(*mapped));
  kavrano_vision::PixelSlotView slot_view;
  if (slot) slot_view.bytes = slot->bytes();
  kavrano_vision::FdSource input(STDIN_FILENO);
  StdoutSink oneshot;
  kavrano_vision::FdSink daemon(STDOUT_FILENO);
  int status = kavrano_vision::run_helper(args, *platform, {input, oneshot, daemon, slot_view},
                                          kavrano_vision::linux_backend::kLinuxVisionService);
  std::fflush(stdout);
  return status;
}
