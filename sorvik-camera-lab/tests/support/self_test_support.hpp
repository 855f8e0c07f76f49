#pragma once
// Shared by the self-test tests: the repository's sheet maps loaded once,
// and the system temporary directory pointed elsewhere for one test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "computer_study/partner_sheets.hpp"
#include "computer_study/sheet_map_catalog.hpp"

namespace sorvik::lab::testing {

inline const SheetMapTable& canonical_maps() {
  static const SheetMapTable table = [] {
    auto loaded = load_canonical_sheet_maps(compiled_source_root());
    EXPECT_TRUE(loaded) << loaded.error().chain();
    return loaded ? *loaded : SheetMapTable{};
  }();
  return table;
}

class TempDirOverride {
 public:
  explicit TempDirOverride(const std::filesystem::path& dir) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirOverride() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  TempDirOverride(const TempDirOverride&) = delete;
  TempDirOverride& operator=(const TempDirOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace sorvik::lab::testing
