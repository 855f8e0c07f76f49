#include "bundle_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "release_commands.hpp"
#include "support/bundle_fixture.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

namespace fs = std::filesystem;
using testing::BundleFixture;
using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::write_test_file;

// Every entry below root by its relative path: "file", "dir" or "-> target".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink())
      tree[name] = "-> " + fs::read_symlink(entry.path()).string();
    else
      tree[name] = entry.is_directory() ? "dir" : "file";
  }
  return tree;
}

std::string message_of(const Status& status) {
  return status ? std::string("(passed)") : status.error().message();
}

TEST(BundleFiles, LayoutOfAnAppFolder) {
  const BundleLayout l = BundleLayout::for_app_dir("/d/X.app");
  EXPECT_EQ(l.app_dir, "/d/X.app");
  EXPECT_EQ(l.contents_dir, "/d/X.app/Contents");
  EXPECT_EQ(l.macos_dir, "/d/X.app/Contents/MacOS");
  EXPECT_EQ(l.resources_dir, "/d/X.app/Contents/Resources");
  EXPECT_EQ(l.engine_dir, "/d/X.app/Contents/Resources/engine");
  EXPECT_EQ(l.launcher_exe, "/d/X.app/Contents/MacOS/Kavrano Sorvik Vare");
  EXPECT_EQ(l.backend_exe, "/d/X.app/Contents/MacOS/sorvik-camera-lab");
  EXPECT_EQ(l.shell_exe, "/d/X.app/Contents/MacOS/kavrano-desk-shell");
  EXPECT_EQ(l.apple_vision_exe, "/d/X.app/Contents/MacOS/kavrano-apple-vision");
  EXPECT_EQ(l.info_plist, "/d/X.app/Contents/Info.plist");
  EXPECT_EQ(l.app_icon, "/d/X.app/Contents/Resources/AppIcon.icns");
}

TEST(BundleFiles, JunkNames) {
  for (const char* junk : {".DS_Store", "._x", "._", "._.DS_Store"})
    EXPECT_TRUE(is_macos_junk_name(junk)) << junk;
  for (const char* kept : {"a", ".", "_", ".x", ".DS_Store2", "x._", "DS_Store"})
    EXPECT_FALSE(is_macos_junk_name(kept)) << kept;
}

TEST(BundleFiles, CopyKeepsModesAndInsideLinksAndSkipsJunk) {
  BundleFixture scratch;
  const fs::path src = scratch.root() / "src";
  write_test_file(src / "a", "1");
  write_test_file(src / "tool", "#!");
  fs::permissions(src / "tool", static_cast<fs::perms>(0750), fs::perm_options::replace);
  write_test_file(src / ".DS_Store", "junk");
  write_test_file(src / "._a", "junk");
  write_test_file(src / "._", "junk");
  write_test_file(src / "sub/deep/file.txt", "text");
  write_test_file(src / "sub/._file.txt", "junk");
  fs::create_directories(src / "._folder/inner");
  fs::create_symlink("sub/deep/file.txt", src / "link");
  fs::create_symlink("../a", src / "sub/up");
  fs::create_symlink("missing", src / "dangling");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  const fs::path dst = scratch.root() / "out/dst";

  ASSERT_TRUE(copy_dir_recursive(src, dst)) << copy_dir_recursive(src, dst).error().chain();

  EXPECT_EQ(tree_of(dst), (std::map<std::string, std::string>{
                              {"a", "file"},
                              {"tool", "file"},
                              {"sub", "dir"},
                              {"sub/deep", "dir"},
                              {"sub/deep/file.txt", "file"},
                              {"sub/up", "-> ../a"},
                              {"link", "-> sub/deep/file.txt"},
                              {"dangling", "-> missing"},
                          }));
  EXPECT_EQ(fs::status(dst / "tool").permissions(), static_cast<fs::perms>(0750));
  EXPECT_EQ(fs::file_size(dst / "sub/deep/file.txt"), 4u);
}

TEST(BundleFiles, CopyRefusesALinkThatLeavesTheTree) {
  struct Case {
    const char* name;
    const char* link;  // below src
    const char* target;
  };
  const Case cases[] = {
      {"absolute", "art", "/home/dev/art"},
      {"climbing out", "art", "../outside"},
      {"climbing out from below", "sub/art", "../../outside"},
      {"out and back in", "art", "../src/a"},
      // "here" is the tree itself, so the text stays inside but the path
      // leads to the tree's parent.
      {"through a link", "art", "here/../outside"},
      // Back in through the tree's own name: dangles once copied elsewhere.
      {"out through a link and back in", "art", "here/../src/a"},
      {"out through a link into a loop", "art", "here/../loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture scratch;
    const fs::path src = scratch.root() / "src";
    write_test_file(src / "a", "1");
    write_test_file(scratch.root() / "outside", "2");
    fs::create_directories(src / "sub");
    fs::create_symlink(".", src / "here");
    fs::create_symlink("loop", scratch.root() / "loop");
    fs::create_symlink(c.target, src / c.link);
    const fs::path dst = scratch.root() / "dst";
    EXPECT_EQ(message_of(copy_dir_recursive(src, dst)),
              "copy " + (src / c.link).string() + " -> " + (dst / c.link).string() +
                  ": link points outside the source tree");
  }
}

TEST(BundleFiles, CopyFailures) {
  BundleFixture scratch;
  write_test_file(scratch.root() / "a-file", "x");
  const Status into_file = copy_dir_recursive(scratch.app_dir(), scratch.root() / "a-file/dst");
  EXPECT_EQ(message_of(into_file), "create dir " + (scratch.root() / "a-file/dst").string());
  const Status missing = copy_dir_recursive(scratch.root() / "nothing", scratch.root() / "dst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read dir " + (scratch.root() / "nothing").string());
  EXPECT_EQ(missing.error().root_message(), "No such file or directory (os error 2)");
  // A folder where a copied file must go.
  write_test_file(scratch.root() / "src/f", "x");
  fs::create_directories(scratch.root() / "dst/f");
  EXPECT_EQ(
      message_of(copy_dir_recursive(scratch.root() / "src", scratch.root() / "dst")),
      "copy " + (scratch.root() / "src/f").string() + " -> " + (scratch.root() / "dst/f").string());
}

TEST(BundleFiles, ExecutableModeIsExactly0755) {
  BundleFixture scratch;
  const fs::path program = scratch.layout().backend_exe;
  fs::permissions(program, static_cast<fs::perms>(04700), fs::perm_options::replace);
  ASSERT_TRUE(set_executable_mode(program));
  struct stat meta {};
  ASSERT_EQ(::stat(program.c_str(), &meta), 0);
  EXPECT_EQ(meta.st_mode & 07777, 0755u);
  EXPECT_EQ(message_of(set_executable_mode(scratch.root() / "none")),
            "read metadata for " + (scratch.root() / "none").string());
}

TEST(BundleFiles, RemovesJunkEverywhereButBehindLinks) {
  BundleFixture scratch;
  const fs::path root = scratch.root() / "tree";
  write_test_file(root / ".DS_Store", "");
  write_test_file(root / "._", "");
  write_test_file(root / "a", "");
  write_test_file(root / "sub/._a", "");
  write_test_file(root / "._folder/inner/file", "");
  fs::create_symlink("a", root / "._link");
  write_test_file(scratch.root() / "elsewhere/.DS_Store", "");
  fs::create_symlink(scratch.root() / "elsewhere", root / "linked");

  const auto removed = remove_macos_junk_files(root);

  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(*removed, 5u);
  EXPECT_EQ(tree_of(root), (std::map<std::string, std::string>{
                               {"a", "file"},
                               {"sub", "dir"},
                               {"linked", "-> " + (scratch.root() / "elsewhere").string()},
                           }));
  EXPECT_TRUE(fs::exists(scratch.root() / "elsewhere/.DS_Store"));
  EXPECT_EQ(remove_macos_junk_files(root / "a").value_or(99), 0u);
  EXPECT_EQ(remove_macos_junk_files(scratch.root() / "none").value_or(99), 0u);
}

TEST(BundleFiles, DittoReplacesAnExistingBundleOrFile) {
  BundleFixture scratch;
  const fs::path mirror = scratch.root() / "Desktop/Kavrano Sorvik Vare.app";
  write_test_file(mirror / "Contents/stale", "old");
  ASSERT_TRUE(ditto_copy_bundle(scratch.app_dir(), mirror));
  EXPECT_EQ(tree_of(mirror), tree_of(scratch.app_dir()));

  fs::remove_all(mirror);
  write_test_file(mirror, "a plain file");
  const Status onto_file = ditto_copy_bundle(scratch.app_dir(), mirror);
  ASSERT_TRUE(onto_file) << onto_file.error().chain();
  EXPECT_EQ(tree_of(mirror), tree_of(scratch.app_dir()));
}

// A Desktop that is a link to the dist folder: the mirror is the bundle.
TEST(BundleFiles, DittoNeverRemovesItsOwnSource) {
  BundleFixture scratch;
  fs::create_symlink(scratch.root(), scratch.root() / "Desktop");
  const fs::path mirror = scratch.root() / "Desktop" / scratch.app_dir().filename();
  const auto before = tree_of(scratch.app_dir());
  EXPECT_EQ(message_of(ditto_copy_bundle(scratch.app_dir(), mirror)),
            "copy bundle " + scratch.app_dir().string() + " -> " + mirror.string() +
                ": the destination is the bundle itself or holds it");
  EXPECT_EQ(tree_of(scratch.app_dir()), before);

  // A mirror that is only a link to the bundle is replaced by a real copy.
  fs::remove(scratch.root() / "Desktop");
  fs::create_directories(scratch.root() / "Desktop");
  fs::create_symlink(scratch.app_dir(), mirror);
  const Status replaced = ditto_copy_bundle(scratch.app_dir(), mirror);
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_FALSE(fs::is_symlink(mirror));
  EXPECT_EQ(tree_of(mirror), before);
  EXPECT_EQ(tree_of(scratch.app_dir()), before);
}

TEST(BundleFiles, DittoFailures) {
  BundleFixture scratch;
  const fs::path src = scratch.app_dir();
  const fs::path dst = scratch.root() / "mirror/X.app";
  const std::string command = "/usr/bin/ditto " + src.string() + " -> " + dst.string();

  auto tools = std::make_shared<FakeReleaseTools>();
  tools->on(
      platform::kDittoProgram, {},
      FakeToolReply{.exit_code = 1, .stdout_text = " partial\n", .stderr_text = "no space\n"});
  {
    ScopedReleaseTools guard(tools);
    EXPECT_EQ(message_of(ditto_copy_bundle(src, dst)),
              command + " failed (exit status: 1): partial no space");
  }
  EXPECT_EQ(tools->calls_to(platform::kDittoProgram),
            (std::vector<std::vector<std::string>>{{src.string(), dst.string()}}));

  auto missing = std::make_shared<FakeReleaseTools>();
  missing->on(platform::kDittoProgram, {}, FakeToolReply{.not_started = true});
  ScopedReleaseTools guard(missing);
  const Status not_started = ditto_copy_bundle(src, dst);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().message(), "execute " + command);
  EXPECT_EQ(not_started.error().root_message(), "No such file or directory (os error 2)");
  // A file where the mirror's parent must be.
  write_test_file(scratch.root() / "blocked", "x");
  EXPECT_EQ(message_of(ditto_copy_bundle(src, scratch.root() / "blocked/X.app")),
            "create parent dir " + (scratch.root() / "blocked").string());
}

TEST(BundleFiles, SizeCountsLinksByTheirOwnSize) {
  BundleFixture scratch;
  const fs::path root = scratch.root() / "tree";
  write_test_file(root / "big", std::string(100, 'x'));
  write_test_file(root / "sub/small", std::string(10, 'y'));
  fs::create_symlink("../big", root / "sub/to-big");  // 6 bytes of target text
  fs::create_symlink("sub", root / "to-sub");         // 3, and not followed

  const auto size = dir_size_bytes(root);

  ASSERT_TRUE(size) << size.error().chain();
  EXPECT_EQ(*size, 100u + 10u + 6u + 3u);
  const auto missing = dir_size_bytes(scratch.root() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "scan dir " + (scratch.root() / "none").string());
}

TEST(BundleFiles, TempFileGuardRemovesItsFileOnEveryPath) {
  BundleFixture scratch;
  const fs::path file = scratch.root() / ".notary-app.zip";
  {
    TempFileGuard guard(file);
    write_test_file(file, "zip");
  }
  EXPECT_FALSE(fs::exists(file));
  { TempFileGuard never_written(file); }  // nothing to remove is no error
}

}  // namespace
}  // namespace sorvik::desktop
