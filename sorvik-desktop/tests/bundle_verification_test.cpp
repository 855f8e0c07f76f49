#include "bundle_verification.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "release_commands.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/sheet_maps.hpp"
#include "support/bundle_fixture.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

namespace fs = std::filesystem;
using testing::BundleFixture;
using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::write_test_file;

// plutil and codesign both pass.
std::shared_ptr<FakeReleaseTools> passing_tools() {
  auto tools = std::make_shared<FakeReleaseTools>();
  tools->on(platform::kPlutilProgram, {"-lint"}, FakeToolReply{.stdout_text = "OK\n"});
  tools->on(platform::kCodesignProgram, {"--verify"}, FakeToolReply{});
  return tools;
}

struct Verified {
  Status status;
  std::string out;
};

Verified verify(const fs::path& app_dir,
                const ExecutableFormat& format = host_executable_format()) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  Verified result{verify_single_bundle("dist-bundle", app_dir, out, format), {}};
  std::fclose(out);
  result.out.assign(buffer, size);
  std::free(buffer);
  return result;
}

std::string failure(const Verified& verified) {
  return verified.status ? std::string("(passed)") : verified.status.error().message();
}

std::string format_name() {
  return std::string(host_executable_format().name);
}

TEST(BundleVerification, PassesTheValidBundleAndPrintsOneLine) {
  BundleFixture bundle;
  // 2.5 MiB in all, give or take the fixture's few kilobytes.
  write_test_file(bundle.layout().resources_dir / "padding", "");
  fs::resize_file(bundle.layout().resources_dir / "padding", 2621440);
  auto tools = passing_tools();
  ScopedReleaseTools guard(tools);

  const Verified verified = verify(bundle.app_dir());

  ASSERT_TRUE(verified.status) << verified.status.error().chain();
  EXPECT_EQ(verified.out, "[PASS] dist-bundle: " + bundle.app_dir().string() + " (4 " +
                              format_name() +
                              " +x, 22 sheet maps + art + web entrypoints + WASM, AppIcon.icns, "
                              "plutil -lint, codesign --verify --deep --strict, 2.50 MB)\n");
  ASSERT_EQ(tools->calls().size(), 2u);
  EXPECT_EQ(tools->calls()[0].args,
            (std::vector<std::string>{"-lint", bundle.layout().info_plist.string()}));
  EXPECT_EQ(tools->calls()[1].program, platform::kCodesignProgram);
  EXPECT_EQ(tools->calls()[1].args, (std::vector<std::string>{"--verify", "--deep", "--strict",
                                                              bundle.app_dir().string()}));
}

TEST(BundleVerification, BothMachOFormsPassTheMacosRuleAndElfDoesNot) {
  for (std::string_view head : {testing::kUniversalMachOHead, testing::kThinMachOHead}) {
    BundleFixture bundle(head);
    ScopedReleaseTools guard(passing_tools());
    const Verified verified = verify(bundle.app_dir(), kMachOExecutables);
    EXPECT_TRUE(verified.status) << failure(verified);
    EXPECT_NE(verified.out.find("(4 Mach-O +x, "), std::string::npos);
  }
  BundleFixture elf(testing::kElfHead);
  ScopedReleaseTools guard(passing_tools());
  EXPECT_EQ(failure(verify(elf.app_dir(), kMachOExecutables)),
            "[FAIL] dist-bundle: launcher is not a valid Mach-O binary at " +
                elf.layout().launcher_exe.string());
}

TEST(BundleVerification, ExecutableSignatures) {
  struct Case {
    std::string_view head;
    bool macho;
    bool elf;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"\xca\xfe\xba\xbe"sv, true, false},
      {"\xbe\xba\xfe\xca"sv, true, false},
      {"\xfe\xed\xfa\xce"sv, true, false},
      {"\xfe\xed\xfa\xcf"sv, true, false},
      {"\xce\xfa\xed\xfe"sv, true, false},
      {"\xcf\xfa\xed\xfe\x07"sv, true, false},
      {"\x7f"
       "ELF"sv,
       false, true},
      {"#!/bin/sh\n"sv, false, false},
      {"\xca\xfe\xba"sv, false, false},
      {"\x7f"
       "EL"sv,
       false, false},
      {"\xcf\xfa\xed\xfd"sv, false, false},
  };
  for (const Case& c : cases) {
    const std::span<const unsigned char> head(reinterpret_cast<const unsigned char*>(c.head.data()),
                                              c.head.size());
    EXPECT_EQ(is_macho_signature(head), c.macho) << c.head.size();
    EXPECT_EQ(is_elf_signature(head), c.elf) << c.head.size();
  }
}

TEST(BundleVerification, EachDamageFailsWithItsOwnMessage) {
  const std::string prefix = "[FAIL] dist-bundle: ";
  struct Case {
    const char* name;
    // Damages the bundle and gives the message expected.
    std::function<std::string(const BundleLayout&)> damage;
  };
  const auto data = [](const BundleLayout& l) { return l.engine_dir / "data"; };
  const auto web = [](const BundleLayout& l) { return l.engine_dir / release::kEngineWebDir; };
  const Case cases[] = {
      {"no bundle",
       [](const BundleLayout& l) {
         fs::remove_all(l.app_dir);
         return "bundle directory missing at " + l.app_dir.string();
       }},
      {"no Contents",
       [](const BundleLayout& l) {
         fs::remove_all(l.contents_dir);
         return "Contents directory missing at " + l.contents_dir.string();
       }},
      {"no engine",
       [](const BundleLayout& l) {
         fs::remove(l.backend_exe);
         return "missing backend executable at " + l.backend_exe.string();
       }},
      {"a folder for the shell",
       [](const BundleLayout& l) {
         fs::remove(l.shell_exe);
         fs::create_directory(l.shell_exe);
         return "missing shell executable at " + l.shell_exe.string();
       }},
      {"no execute bit",
       [](const BundleLayout& l) {
         fs::permissions(l.apple_vision_exe, static_cast<fs::perms>(0644),
                         fs::perm_options::replace);
         return "apple-vision executable is not +x at " + l.apple_vision_exe.string();
       }},
      {"a script for the engine",
       [](const BundleLayout& l) {
         write_test_file(l.backend_exe, "#!/bin/sh\nexec true\n");
         return "backend is not a valid " + format_name() + " binary at " + l.backend_exe.string();
       }},
      {"a program shorter than its signature",
       [](const BundleLayout& l) {
         write_test_file(l.launcher_exe, std::string(testing::host_executable_head().substr(0, 3)));
         return "launcher is not a valid " + format_name() + " binary at " +
                l.launcher_exe.string();
       }},
      {"an icon that is no icns",
       [](const BundleLayout& l) {
         write_test_file(l.app_icon, "\x89PNG\r\n");
         return "invalid or missing AppIcon.icns at " + l.app_icon.string();
       }},
      {"no icon",
       [](const BundleLayout& l) {
         fs::remove(l.app_icon);
         return "invalid or missing AppIcon.icns at " + l.app_icon.string();
       }},
      {"a zero-byte sheet map",
       [&](const BundleLayout& l) {
         const fs::path map = data(l) / "a5_sheet_map_vi_food.json";
         write_test_file(map, "");
         return "invalid or empty canonical sheet map (a5_sheet_map_vi_food.json) at " +
                map.string();
       }},
      {"no sheet map",
       [&](const BundleLayout& l) {
         const fs::path map = data(l) / "a5_sheet_map_en_mystery43.json";
         fs::remove(map);
         return "missing canonical sheet map (a5_sheet_map_en_mystery43.json) at " + map.string();
       }},
      {"a sheet map that does not parse",
       [&](const BundleLayout& l) {
         const fs::path map = data(l) / "a5_sheet_map_jobs.json";
         write_test_file(map, R"({"hotspots":[)");
         return "invalid JSON in canonical sheet map (a5_sheet_map_jobs.json) at " + map.string();
       }},
      {"a sheet map that is not text",
       [&](const BundleLayout& l) {
         const fs::path map = data(l) / "a5_sheet_map_jobs.json";
         write_test_file(map, "{\"title\":\"caf\xE9\",\"hotspots\":[]}");
         return "failed to read canonical sheet map (a5_sheet_map_jobs.json) at " + map.string();
       }},
      {"a sheet map larger than the engine reads",
       [&](const BundleLayout& l) {
         const fs::path map = data(l) / "a5_sheet_map_jobs.json";
         write_test_file(map, "{\"pad\":\"" + std::string(kSheetMapMaxBytes, 'x') + "\"}");
         return "failed to read canonical sheet map (a5_sheet_map_jobs.json) at " + map.string();
       }},
      {"a sheet map that is an array",
       [&](const BundleLayout& l) {
         const fs::path map = data(l) / "a5_sheet_map_pencil.json";
         write_test_file(map, "[]");
         return "canonical sheet map (a5_sheet_map_pencil.json) root must be a JSON object at " +
                map.string();
       }},
      {"art of a sheet missing",
       [&](const BundleLayout& l) {
         const fs::path art = data(l) / "art/sheet_own.png";
         fs::remove(art);
         return "missing referenced sheet art (sheet_own.png from a5_sheet_map.json) at " +
                art.string();
       }},
      // Named by the first sheet and the curated list: checked once, as
      // the sheet's art.
      {"art of a sheet and the curated list missing",
       [&](const BundleLayout& l) {
         const fs::path art = data(l) / "art/qb7_pho_bo.jpg";
         fs::remove(art);
         return "missing referenced sheet art (qb7_pho_bo.jpg from a5_sheet_map.json) at " +
                art.string();
       }},
      {"curated art missing",
       [&](const BundleLayout& l) {
         const fs::path art = data(l) / "art/guide_setup1_overhead_lock.webp";
         fs::remove(art);
         return "missing curated computer study deck art (guide_setup1_overhead_lock.webp) at " +
                art.string();
       }},
      {"a folder for a font",
       [&](const BundleLayout& l) {
         const fs::path font = web(l) / "assets/fonts/nunito-vietnamese.woff2";
         fs::remove(font);
         fs::create_directory(font);
         return "invalid or empty nunito vietnamese font at " + font.string();
       }},
      {"a dangling link for a font",
       [&](const BundleLayout& l) {
         const fs::path font = web(l) / "assets/fonts/baloo-2-latin.woff2";
         fs::remove(font);
         fs::create_symlink("gone.woff2", font);
         return "missing baloo 2 latin font at " + font.string();
       }},
      {"no stylesheet",
       [](const BundleLayout& l) {
         const fs::path css = l.engine_dir / "assets/css/sorvik.css";
         fs::remove(css);
         return "missing shared sorvik stylesheet (assets/css/sorvik.css) at " + css.string();
       }},
      {"no WASM in the resources",
       [](const BundleLayout& l) {
         const fs::path wasm = l.resources_dir / "wasm/sorvik_cv.wasm";
         write_test_file(wasm, "");
         return "invalid or empty resources wasm binary at " + wasm.string();
       }},
      {"no WASM in the engine",
       [](const BundleLayout& l) {
         const fs::path wasm = l.engine_dir / "dist/wasm/sorvik_cv.wasm";
         fs::remove(wasm);
         return "missing engine wasm binary at " + wasm.string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture bundle;
    const std::string expected = prefix + c.damage(bundle.layout());
    auto tools = passing_tools();
    ScopedReleaseTools guard(tools);
    const Verified verified = verify(bundle.app_dir());
    EXPECT_EQ(failure(verified), expected);
    EXPECT_EQ(verified.out, "");
    EXPECT_TRUE(tools->calls().empty());
  }
}

TEST(BundleVerification, AMissingFileCarriesTheSystemReason) {
  BundleFixture bundle;
  fs::remove(bundle.layout().engine_dir / "dist/wasm/sorvik_cv.wasm");
  const Status status = verify_bundle_resources("desktop-bundle", bundle.layout());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().root_message(), "No such file or directory (os error 2)");
}

TEST(BundleVerification, RefusesUnsafeArtNames) {
  for (const char* name : {"../x.png", "sub/x.png", ".x.png", "a..b.png", "a\\\\b.png"}) {
    SCOPED_TRACE(name);
    BundleFixture bundle;
    write_test_file(bundle.layout().engine_dir / "data/a5_sheet_map_travel2.json",
                    std::string(R"({"hotspots":[{"image_file":")") + name + "\"}]}");
    const Status status = verify_bundle_resources("dist-bundle", bundle.layout());
    const std::string shown = std::string(name) == "a\\\\b.png" ? "a\\b.png" : name;
    EXPECT_EQ(status ? "(passed)" : status.error().message(),
              "[FAIL] dist-bundle: unsafe image_file '" + shown +
                  "' referenced by a5_sheet_map_travel2.json");
  }
}

TEST(BundleVerification, RefusesALinkThatLeavesTheBundle) {
  struct Case {
    const char* name;
    std::function<fs::path(const BundleFixture&)> target;
  };
  const Case cases[] = {
      {"absolute, into the build machine",
       [](const BundleFixture& b) {
         write_test_file(b.root() / "font.woff2", "font");
         return b.root() / "font.woff2";
       }},
      {"absolute, into the bundle itself",
       [](const BundleFixture& b) {
         return b.layout().engine_dir / release::kEngineWebDir / "assets/fonts/nunito-latin.woff2";
       }},
      {"relative, climbing out",
       [](const BundleFixture& b) {
         write_test_file(b.root() / "font.woff2", "font");
         return fs::path("../../../../../../../../../font.woff2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture bundle;
    const fs::path font = bundle.layout().engine_dir / release::kEngineWebDir /
                          "assets/fonts/baloo-2-vietnamese.woff2";
    const fs::path target = c.target(bundle);
    fs::remove(font);
    fs::create_symlink(target, font);
    ScopedReleaseTools guard(passing_tools());
    EXPECT_EQ(failure(verify(bundle.app_dir())),
              "[FAIL] dist-bundle: symbolic link " + font.string() +
                  " points outside the bundle (" + target.string() + ")");
  }
}

TEST(BundleVerification, CommandFailuresEndTheCheck) {
  BundleFixture bundle;
  auto tools = std::make_shared<FakeReleaseTools>();
  tools->on(platform::kPlutilProgram, {"-lint"},
            FakeToolReply{.exit_code = 1, .stderr_text = "Info.plist: Encountered unknown tag\n"});
  ScopedReleaseTools guard(tools);
  EXPECT_EQ(failure(verify(bundle.app_dir())),
            "/usr/bin/plutil -lint " + bundle.layout().info_plist.string() +
                " failed (exit status: 1):  Info.plist: Encountered unknown tag");
  EXPECT_TRUE(tools->calls_to(platform::kCodesignProgram).empty());

  auto unsigned_tools = std::make_shared<FakeReleaseTools>();
  unsigned_tools->on(platform::kPlutilProgram, {"-lint"}, FakeToolReply{});
  unsigned_tools->on(platform::kCodesignProgram, {"--verify"},
                     FakeToolReply{.exit_code = 1, .stderr_text = "code object is not signed\n"});
  ScopedReleaseTools unsigned_guard(unsigned_tools);
  EXPECT_EQ(failure(verify(bundle.app_dir())),
            "/usr/bin/codesign --verify --deep --strict " + bundle.app_dir().string() +
                " failed (exit status: 1):  code object is not signed");
}

#ifndef __APPLE__
// Here the plist is parsed for real and the signature cannot be checked:
// the bundle never passes.
TEST(BundleVerification, OnThisPlatformTheSignatureCheckIsUnavailable) {
  BundleFixture bundle;
  const Verified verified = verify(bundle.app_dir());
  EXPECT_EQ(failure(verified), "/usr/bin/codesign --verify --deep --strict " +
                                   bundle.app_dir().string() +
                                   ": unavailable on this platform (needs /usr/bin/codesign)");
  EXPECT_EQ(verified.out, "");
}
#endif

}  // namespace
}  // namespace sorvik::desktop
