#pragma once
// Where the engine keeps its files, and the owner-only file helpers every hub uses.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/files.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct RuntimePaths {
  std::filesystem::path data_dir;
  std::filesystem::path certs_dir;
  std::filesystem::path lab_sessions_dir;
  std::filesystem::path config_env_path;
  std::filesystem::path build_cache_dir;

  // Resolves the layout from the environment; creates nothing and never fails.
  // `root` is the engine root (the desk server) or "." (the MCP and miner modes).
  static RuntimePaths resolve(const std::filesystem::path& root);

  // The browser module "sorvik_cv.wasm": the first candidate that is a regular
  // file, else the engine root's dist/wasm copy (which may not exist).
  std::filesystem::path resolve_wasm_path(const std::filesystem::path& engine_root) const;
  // The places resolve_wasm_path looks, in its order: SORVIK_WASM_PATH when
  // usable, the app bundle's copy, dist/wasm, then the two build outputs.
  std::vector<std::filesystem::path> wasm_path_candidates(
      const std::filesystem::path& engine_root) const;
};

// Environment variable that names the browser-module build's output directory.
inline constexpr const char* kBuildOutputDirEnv = release::kBuildOutputDirEnv;

namespace runtime_paths {

using sorvik::ensure_dir_0700;
using sorvik::write_secret_file_0600;

// Fills `out` from the system's secure random source.
Status random_bytes(std::span<std::uint8_t> out);
// 2n lowercase hexadecimal digits from the same source.
Result<std::string> random_hex(std::size_t n_bytes);

}  // namespace runtime_paths

// Joins a relative path onto base without ever leaving it: "..", a leading "/"
// or any root refuse the join. Works on the text only.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                               std::string_view relative);

}  // namespace sorvik::lab
