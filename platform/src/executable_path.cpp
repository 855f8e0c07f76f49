/*
 * Finds the path of the running executable through dyld on macOS and through the /proc/self/exe
 * link elsewhere, and turns a failed lookup into an empty optional.
 */
#include "sorvik_platform/executable_path.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#endif

#include <system_error>

namespace sorvik::platform {
namespace fs = std::filesystem;

std::optional<fs::path> current_executable_path() {
  std::error_code ec;
#ifdef __APPLE__
  // With no buffer the first call just stores the needed length, terminator included, in size.
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(buffer.find('\0'));
  // The path it was started by; resolved like the Linux link.
  fs::path exe = fs::canonical(buffer, ec);
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#endif
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace sorvik::platform
