#pragma once
// Whole-screen capture into a JPEG file. The contract of every form: given a
// path, write a JPEG of the whole screen there and report success only when
// the grabber program ran and exited with status 0. macOS runs
// screencapture; Linux runs ImageMagick's import on the X display named by
// DISPLAY. No display, no program or a refusal all read as "no screenshot".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sorvik_common/process.hpp"

namespace sorvik::platform {

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  virtual bool capture_jpeg(const std::filesystem::path& path) = 0;
};

// /usr/sbin/screencapture -x (no shutter sound) -t jpg <path>.
ProcessSpec macos_screencapture_spec(const std::filesystem::path& path);
// /usr/bin/import -window root jpeg:<path>, with DISPLAY (and XAUTHORITY when
// given) in the child's environment.
ProcessSpec linux_import_spec(const std::filesystem::path& path, const std::string& display,
                              const std::optional<std::string>& xauthority);

std::shared_ptr<ScreenGrabber> make_macos_screen_grabber(std::shared_ptr<CommandRunner> runner);
// display and xauthority empty: read DISPLAY and XAUTHORITY at each capture.
std::shared_ptr<ScreenGrabber> make_linux_screen_grabber(
    std::shared_ptr<CommandRunner> runner, std::optional<std::string> display = std::nullopt,
    std::optional<std::string> xauthority = std::nullopt);

// The form for the machine the engine runs on.
std::shared_ptr<ScreenGrabber> host_screen_grabber();

}  // namespace sorvik::platform
