#include "recorder/flight_recorder.hpp"

#include <system_error>

namespace sorvik::lab {

void FlightRecorder::open(std::filesystem::path root_dir, bool enabled) {
  root_dir_ = std::move(root_dir);
  set_enabled(enabled);
  if (enabled) {
    std::error_code ec;
    std::filesystem::create_directories(root_dir_ / "sessions", ec);
  }
}

}  // namespace sorvik::lab
