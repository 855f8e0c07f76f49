#pragma once
// The size of the browser module as it is on disk now, without searching for
// it on every call: inotify watches every place the search looks, and the
// search and the size are read again only after one of them changed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime_paths/runtime_paths.hpp"

namespace sorvik::lab {

class WasmModuleWatch {
 public:
  WasmModuleWatch() = default;
  WasmModuleWatch(const WasmModuleWatch&) = delete;
  WasmModuleWatch& operator=(const WasmModuleWatch&) = delete;
  ~WasmModuleWatch();

  // Size in bytes of the file paths.resolve_wasm_path(engine_root) names,
  // nothing when it cannot be read. Pass the same arguments on every call.
  // Safe from several threads; the common case is one system call and no lock.
  std::optional<std::uintmax_t> size(const RuntimePaths& paths,
                                     const std::filesystem::path& engine_root) const;

 private:
  static constexpr std::int64_t kUnreadable = -1;

  bool arm(const std::vector<std::filesystem::path>& candidates) const;
  bool add_watch(const std::filesystem::path& path, std::uint32_t mask,
                 const std::string& relevant_name) const;
  bool drain_relevant_events() const;
  void remove_watches() const;

  // Lock-free reads: the fast path answers size_ while current_ is set and no
  // event is pending. Cleared before any event is consumed, so a concurrent
  // caller never trusts a size whose change another thread has just read.
  mutable std::atomic<bool> current_{false};
  mutable std::atomic<std::int64_t> size_{kUnreadable};
  mutable std::atomic<int> fd_{-1};
  // Set for good when a place cannot be watched (a symbolic link on the way,
  // no inotify): every call then searches and reads the size itself.
  mutable std::atomic<bool> plain_{false};

  mutable std::mutex mutex_;  // the rest: the slow path only
  mutable bool armed_ = false;
  // Per watch: the entry names under it that lead to a candidate. A watch on
  // a candidate file itself has none: any event on it counts.
  mutable std::unordered_map<int, std::vector<std::string>> watches_;
};

}  // namespace sorvik::lab
