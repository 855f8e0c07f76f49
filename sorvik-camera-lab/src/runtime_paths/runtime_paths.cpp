#include "runtime_paths/runtime_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "build_info.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/executable_path.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;

namespace {

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// The running program does not move, so its folder is read once.
const std::optional<fs::path>& executable_dir() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    const auto exe = platform::current_executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
  }();
  return dir;
}

// TMPDIR as set (the user's own temporary folder on macOS), else /tmp. Not
// checked for being there: the data directory is made at start-up, and it
// must not move to /tmp for a run that finds the folder missing.
fs::path system_temp_dir() {
  if (usable_env_var("TMPDIR")) return *env_var("TMPDIR");
  return "/tmp";
}

}  // namespace

RuntimePaths RuntimePaths::resolve(const fs::path& root) {
  RuntimePaths paths;
  auto home = usable_env_var("HOME");
  // HOME is used as set; "usable" only decides whether the rule applies.
  auto home_raw = env_var("HOME");

  if (auto dir = usable_env_var("SORVIK_APP_DATA_DIR")) {
    paths.data_dir = *dir;
  } else if (home) {
    paths.data_dir = fs::path(*home_raw) / "Library" / "Application Support" / kBundleIdentifier;
  } else if (auto xdg = usable_env_var("XDG_DATA_HOME")) {
    paths.data_dir = fs::path(*env_var("XDG_DATA_HOME")) / kBundleIdentifier;
  } else {
    paths.data_dir = system_temp_dir() / kBundleIdentifier;
  }

  if (auto out = usable_env_var(kBuildOutputDirEnv)) {
    paths.build_cache_dir = *out;
  } else if (home) {
    paths.build_cache_dir = fs::path(*home_raw) / "Library" / "Caches" / kBundleIdentifier /
                            release::kBuildOutputFolder;
  } else {
    paths.build_cache_dir = root / "target";
  }

  paths.certs_dir = paths.data_dir / "certs";
  paths.lab_sessions_dir = paths.data_dir / "lab-sessions";
  paths.config_env_path = paths.data_dir / "config.env";
  return paths;
}

std::vector<fs::path> RuntimePaths::wasm_path_candidates(const fs::path& engine_root) const {
  std::vector<fs::path> out;
  if (auto env = usable_env_var("SORVIK_WASM_PATH")) out.emplace_back(*env);
  if (auto dir = executable_dir())
    out.push_back(*dir / ".." / "Resources" / "wasm" / "sorvik_cv.wasm");
  out.push_back(engine_root / "dist/wasm/sorvik_cv.wasm");
  out.push_back(build_cache_dir / "wasm32-unknown-unknown/release/sorvik_cv.wasm");
  out.push_back(engine_root / "target/wasm32-unknown-unknown/release/sorvik_cv.wasm");
  return out;
}

fs::path RuntimePaths::resolve_wasm_path(const fs::path& engine_root) const {
  for (fs::path& candidate : wasm_path_candidates(engine_root))
    if (is_existing_file(candidate)) return std::move(candidate);
  return engine_root / "dist/wasm/sorvik_cv.wasm";
}

namespace runtime_paths {

Status random_bytes(std::span<std::uint8_t> out) {
  const std::size_t n_bytes = out.size();
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno, "open /dev/urandom"));
  std::size_t got = 0;
  while (got < n_bytes) {
    ssize_t n = ::read(fd, out.data() + got, n_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_error(err, "read CSPRNG bytes"));
    }
    if (n == 0) {
      ::close(fd);
      return fail(Error("unexpected end of file").context("read CSPRNG bytes"));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

Result<std::string> random_hex(std::size_t n_bytes) {
  std::vector<std::uint8_t> bytes(n_bytes);
  SORVIK_TRY_STATUS(random_bytes(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n_bytes * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace runtime_paths

std::optional<fs::path> safe_join(const fs::path& base, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  // The system cuts a path at NUL: "a.html\0.png" would open a.html.
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path out = base;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t next = relative.find('/', pos);
    if (next == std::string_view::npos) next = relative.size();
    std::string_view part = relative.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= std::string(part);
  }
  return out;
}

}  // namespace sorvik::lab
