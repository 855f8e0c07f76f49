#pragma once
// A complete, valid application bundle in a temporary folder, for tests to
// damage one piece at a time.

#include <filesystem>
#include <string_view>

#include "bundle_files.hpp"

namespace sorvik::desktop::testing {

// First bytes of the bundle's programs: an ELF file, a universal binary and a
// thin 64-bit little-endian Mach-O binary.
inline constexpr std::string_view kElfHead{
    "\x7f"
    "ELF\x02\x01\x01\x00",
    8};
inline constexpr std::string_view kUniversalMachOHead{"\xca\xfe\xba\xbe\x00\x00\x00\x02", 8};
inline constexpr std::string_view kThinMachOHead{"\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8};
// The head this build's verification accepts.
std::string_view host_executable_head();

// Writes bytes to path, creating its parents.
void write_test_file(const std::filesystem::path& path, std::string_view bytes);

// What the engine root of a workspace holds and a bundle's engine folder
// mirrors: the 22 sheet maps (two naming the same art, others with blank,
// non-text or missing art names, no hotspots or an object there), the art,
// the web entry files (one of them a relative link to another), the shared
// stylesheet and dist/wasm/sorvik_cv.wasm.
void write_engine_files(const std::filesystem::path& engine_root);

// A bundle at app_dir that verification passes: the engine files, the four
// programs (mode 0755, beginning with exe_head), an "icns" icon, a valid
// Info.plist and Resources/wasm/sorvik_cv.wasm.
void write_valid_bundle(const std::filesystem::path& app_dir,
                        std::string_view exe_head = host_executable_head());

// A temporary folder, removed with all it holds, with a valid bundle at
// root()/"Kavrano Sorvik Vare.app".
class BundleFixture {
 public:
  explicit BundleFixture(std::string_view exe_head = host_executable_head());
  ~BundleFixture();
  BundleFixture(const BundleFixture&) = delete;
  BundleFixture& operator=(const BundleFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& app_dir() const { return layout_.app_dir; }
  const BundleLayout& layout() const { return layout_; }

 private:
  std::filesystem::path root_;
  BundleLayout layout_;
};

}  // namespace sorvik::desktop::testing
