/*
 * Lays out a small application bundle on disk that verification accepts, so that a test can then
 * damage it. The BundleFixture constructor makes a unique temporary folder and hands the app path
 * to write_valid_bundle, which takes its paths from BundleLayout and calls write_engine_files for
 * the engine folder. Regular files go through write_test_file, which makes parent folders as
 * needed. Names of sheet maps, curated art and web entries are asked of the functions that list
 * them, so the tree follows those lists.
 */
#include "support/bundle_fixture.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "bundle_verification.hpp"
#include "sorvik_common/release.hpp"

namespace sorvik::desktop::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleExecutable</key>
    <string>Kavrano Sorvik Vare</string>
</dict>
</plist>
)";

// The length is given because the text begins with a zero byte: a view made from the pointer alone
// would be empty.
constexpr std::string_view kWasm{"\0asm\x01\0\0\0", 8};

// The first sheet names a curated photograph and an art file of its own,
// which the second sheet names again.
std::string sheet_map_text(std::string_view name) {
  // The spaces around " sheet_own.png " matter: the name equals that of the art file on disk only
  // once trimmed.
  if (name == "a5_sheet_map.json")
    return R"({"sheet_id":"qb7","hotspots":[{"id":"a","image_file":"qb7_pho_bo.jpg"},)"
           R"({"id":"b","image_file":" sheet_own.png "},{"id":"c","image_file":"   "},)"
           R"({"id":"d","image_file":7},{"id":"e"},"loose"]})";
  if (name == "a5_sheet_map_en.json")
    return R"({"sheet_id":"en1","hotspots":[{"id":"a","image_file":"sheet_own.png"}]})";
  if (name == "a5_sheet_map_en2.json") return R"({"sheet_id":"en2","hotspots":{"a":1}})";
  // The file name doubles as the sheet id, which keeps the ids of these maps distinct. It goes in
  // unescaped, so it must hold no quote or backslash.
  return R"({"sheet_id":")" + std::string(name) + R"(","hotspots":[]})";
}

}  // namespace

std::string_view host_executable_head() {
#ifdef __APPLE__
  return kThinMachOHead;
#else
  return kElfHead;
#endif
}

void write_test_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state that write does not clear, so this check
  // reports it too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_engine_files(const fs::path& engine_root) {
  const fs::path data = engine_root / "data";
  for (std::string_view name : canonical_sheet_map_names())
    write_test_file(data / name, sheet_map_text(name));
  for (std::string_view name : curated_study_art_names())
    write_test_file(data / "art" / name, "art");
  write_test_file(data / "art/sheet_own.png", "art");
  const fs::path web = engine_root / release::kEngineWebDir;
  for (const WebEntrypoint& entry : web_entrypoints()) {
    // Left out here because create_symlink below throws if the name is already taken. It makes no
    // folders either, so the other entries must have created assets/brand first.
    if (entry.path == "assets/brand/favicon-64.png") continue;
    write_test_file(web / entry.path, "page");
  }
  // A link inside the tree, as a release may carry one.
  fs::create_symlink("logo-mark-quiblo.png", web / "assets/brand/favicon-64.png");
  write_test_file(engine_root / "assets/css/sorvik.css", "body{}");
  write_test_file(engine_root / "dist/wasm/sorvik_cv.wasm", kWasm);
}

void write_valid_bundle(const fs::path& app_dir, std::string_view exe_head) {
  const BundleLayout layout = BundleLayout::for_app_dir(app_dir);
  for (const fs::path* exe :
       {&layout.launcher_exe, &layout.backend_exe, &layout.shell_exe, &layout.apple_vision_exe}) {
    // Going through std::string keeps the zero bytes of the head: an 8-byte head gives a 15-byte
    // file.
    write_test_file(*exe, std::string(exe_head) + "program");
    // A stream creates files without execute bits; replace sets exactly this mode, whatever the
    // umask.
    fs::permissions(*exe, static_cast<fs::perms>(0755), fs::perm_options::replace);
  }
  write_test_file(layout.app_icon, std::string_view{"icns\0\0\0\x10", 8});
  write_test_file(layout.info_plist, kInfoPlist);
  write_test_file(layout.resources_dir / "wasm/sorvik_cv.wasm", kWasm);
  write_engine_files(layout.engine_dir);
}

BundleFixture::BundleFixture(std::string_view exe_head) {
  std::string pattern = (fs::temp_directory_path() / "sorvik-bundle-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern must be writable and holds the real folder
  // name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  layout_ = BundleLayout::for_app_dir(root_ / (std::string(release::kProductName) + ".app"));
  try {
    write_valid_bundle(layout_.app_dir, exe_head);
  } catch (...) {
    // No destructor runs for a constructor that throws.
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so the exception that is passed on
    // stays the first one.
    fs::remove_all(root_, ec);
    throw;
  }
}

BundleFixture::~BundleFixture() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

}  // namespace sorvik::desktop::testing
