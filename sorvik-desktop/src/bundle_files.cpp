/*
 * Gives the steps that build and ship the application bundle their file operations: the bundle's
 * path layout, a tree copy that refuses escaping links, junk removal, size totals, and a mirror
 * made by running ditto. The recursive walks list a folder completely before acting on its entries
 * and look at entries without following links, so they never descend through one. The first error
 * ends an operation and travels up as a failed Status or Result carrying the path concerned, and
 * work done before it is not undone. Apart from the counter behind the temporary names, nothing
 * here keeps state between calls.
 */
#include "bundle_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "release_commands.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/release_tools.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

// A system error returned as it is, with no message of ours around it.
Error bare_error(int err) {
  // For ENOENT this reads like "No such file or directory (os error 2)".
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

// Compares text only, so links and ".." must be resolved by the caller beforehand. Whole
// components are matched: "/a/bc" is not within "/a/b", while "/a/b" is within itself.
bool path_is_within(const fs::path& inner, const fs::path& base) {
  auto i = inner.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++i) {
    // The base "/a/b/" iterates as "/", "a", "b" and an empty last part; without this stop,
    // "/a/b/c" would fail when "c" is compared with that empty part.
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *b) return false;
  }
  return true;
}

namespace {

// The entries of a folder, read before any of them is touched.
Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir, const std::string& what) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(errno_error(ec.value(), what + " " + shown_path(dir)));
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(*it);
    it.increment(ec);
    // A failed increment turns the iterator into the end iterator, so the error has to be caught
    // here or a partial listing would pass as a complete one.
    if (ec) return fail(bare_error(ec.value()));
  }
  return entries;
}

// root stays the top of the source tree through the whole recursion while src and dst move down,
// because a link may point anywhere inside the tree, not just inside its own folder. Existing
// files in dst are overwritten, but a link whose name is already taken there makes the copy fail.
Status copy_tree(const fs::path& root, const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return fail(errno_error(ec.value(), "create dir " + shown_path(dst)));
  auto entries = list_dir(src, "read dir");
  if (!entries) return fail(std::move(entries).error());
  for (const fs::directory_entry& entry : *entries) {
    const fs::path name = entry.path().filename();
    // Tested before the type, so a folder with a junk name is left out together with all it holds.
    if (is_macos_junk_name(make_valid_utf8(name.string()))) continue;
    const fs::path from = entry.path();
    const fs::path to = dst / name;
    // The entry's own type is needed here: following links would turn a linked folder into a
    // second full copy.
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return fail(bare_error(ec.value()));
    switch (own.type()) {
      case fs::file_type::symlink: {
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) return fail(errno_error(ec.value(), "read symlink " + shown_path(from)));
        // Such a link would dangle once the copy ships to another machine.
        if (!link_stays_inside(root, from, target))
          return fail("copy " + shown_path(from) + " -> " + shown_path(to) +
                      ": link points outside the source tree");
        fs::create_symlink(target, to, ec);
        if (ec)
          return fail(errno_error(
              ec.value(), "create symlink " + shown_path(to) + " -> " + shown_path(target)));
        break;
      }
      case fs::file_type::regular: {
        const std::string what = "copy " + shown_path(from) + " -> " + shown_path(to);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(errno_error(ec.value(), what));
        const fs::file_status status = fs::status(from, ec);
        if (ec) return fail(bare_error(ec.value()));
        // Replaces the mode outright, so a file that was already at the destination ends up with
        // the source's permission bits and not its old ones.
        fs::permissions(to, status.permissions() & fs::perms::mask, fs::perm_options::replace, ec);
        if (ec) return fail(errno_error(ec.value(), what));
        break;
      }
      case fs::file_type::directory:
        SORVIK_TRY_STATUS(copy_tree(root, from, to));
        break;
      default:  // sockets, FIFOs and devices have no place in a bundle
        break;
    }
  }
  return {};
}

// A junk folder is deleted whole and counts as one, however much it holds; only folders with
// ordinary names are searched further.
Result<std::uint64_t> remove_junk_below(const fs::path& dir) {
  auto entries = list_dir(dir, "scan dir");
  if (!entries) return fail(std::move(entries).error());
  std::uint64_t removed = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : *entries) {
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return fail(bare_error(ec.value()));
    const bool is_dir = own.type() == fs::file_type::directory;
    if (is_macos_junk_name(make_valid_utf8(entry.path().filename().string()))) {
      if (is_dir) {
        fs::remove_all(entry.path(), ec);
        if (ec)
          return fail(errno_error(ec.value(), "remove macOS junk dir " + shown_path(entry.path())));
      } else {
        fs::remove(entry.path(), ec);
        if (ec)
          return fail(
              errno_error(ec.value(), "remove macOS junk file " + shown_path(entry.path())));
      }
      ++removed;
    } else if (is_dir) {
      auto below = remove_junk_below(entry.path());
      if (!below) return below;
      removed += *below;
    }
  }
  return removed;
}

}  // namespace

// Each path is built on one set above it, so the order of the assignments matters. For "X.app" the
// engine folder becomes "X.app/Contents/Resources/engine".
BundleLayout BundleLayout::for_app_dir(const fs::path& app_dir) {
  BundleLayout layout;
  layout.app_dir = app_dir;
  layout.contents_dir = app_dir / "Contents";
  layout.macos_dir = layout.contents_dir / "MacOS";
  layout.resources_dir = layout.contents_dir / "Resources";
  layout.engine_dir = layout.resources_dir / "engine";
  layout.launcher_exe = layout.macos_dir / release::kProductName;
  layout.backend_exe = layout.macos_dir / "sorvik-camera-lab";
  layout.shell_exe = layout.macos_dir / "kavrano-desk-shell";
  layout.apple_vision_exe = layout.macos_dir / "kavrano-apple-vision";
  layout.info_plist = layout.contents_dir / "Info.plist";
  layout.app_icon = layout.resources_dir / "AppIcon.icns";
  return layout;
}

bool is_macos_junk_name(std::string_view name) {
  return name == ".DS_Store" || name.starts_with("._");
}

// With root "/s" and the link "/s/a/l", the target "../b/x" starts at [a], drops to [] and ends at
// [b, x], which is inside. The target "../../x" needs a second step up from [] and is refused.
bool link_stays_inside(const fs::path& root, const fs::path& link, const fs::path& target) {
  if (target.empty() || target.has_root_path()) return false;
  // The result is "." for a link directly in root, empty when no relative path can be formed, and
  // begins with ".." when the link lies outside root.
  const fs::path from = link.parent_path().lexically_relative(root).lexically_normal();
  if (from.empty() || *from.begin() == "..") return false;
  // Walk the target one component at a time, resolving each link met on the
  // way, and refuse as soon as the walk climbs above root: comparing only
  // where it ends would let "d/../<root's own name>/x" (with d -> ".") back
  // in, a path that breaks once the tree is copied under another name.
  std::vector<fs::path> at;
  for (const fs::path& part : from)
    if (part != ".") at.push_back(part);
  std::deque<fs::path> pending(target.begin(), target.end());
  // Counts links followed, not components. With a -> b and b -> a the pending list would never run
  // empty, so the count is what ends the walk.
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // An empty list means the walk stands at root itself, so one more step up leaves it.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    fs::path here = root;
    for (const fs::path& step : at) here /= step;
    std::error_code ec;
    // A component that is missing or can't be examined is taken as a plain name, so a dangling
    // target is judged by its text alone.
    if (!fs::is_symlink(fs::symlink_status(here, ec)) || ec) continue;
    // Every step so far stayed inside: a loop inside is broken everywhere
    // alike, not an escape.
    if (++hops > 40) return true;
    const fs::path inner = fs::read_symlink(here, ec);
    if (ec || inner.empty() || inner.has_root_path()) return false;
    // A link's target is relative to the folder holding the link, so the link's own name comes off
    // first. Its parts then go ahead of what is left: with d -> "x/y", the rest [z] becomes [x, y,
    // z].
    at.pop_back();
    pending.insert(pending.begin(), inner.begin(), inner.end());
  }
  return true;
}

// src is passed twice: as the boundary for links and as the first folder to copy.
Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  return copy_tree(src, src, dst);
}

Status set_executable_mode(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return fail(errno_error(ec.value(), "read metadata for " + shown_path(path)));
  // Sets exactly rwxr-xr-x, dropping whatever other bits the file had.
  fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return fail(errno_error(ec.value(), "chmod +x " + shown_path(path)));
  return {};
}

Result<std::uint64_t> remove_macos_junk_files(const fs::path& root) {
  std::error_code ec;
  // The error code is ignored on purpose of the result: a root that is missing or can't be queried
  // counts as nothing to remove.
  if (!fs::is_directory(root, ec)) return 0;
  return remove_junk_below(root);
}

// Every check that can refuse the copy must stay ahead of the removal of the old dst, since
// nothing brings that copy back afterwards.
Status ditto_copy_bundle(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (const fs::path parent = dst.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(errno_error(ec.value(), "create parent dir " + shown_path(parent)));
  }
  // Through a linked folder (a Desktop that is the dist folder) the old copy
  // removed below could be the source itself, or hold it.
  // Only dst's folder is followed: a link at dst itself is what gets removed.
  const fs::path real_src = fs::weakly_canonical(src, ec);
  const fs::path real_dst =
      ec ? fs::path() : fs::weakly_canonical(dst.parent_path(), ec) / dst.filename();
  if (ec)
    return fail(
        errno_error(ec.value(), "copy bundle " + shown_path(src) + " -> " + shown_path(dst)));
  // Both directions matter: removing dst "/d" would delete a source at "/d/A.app", and a dst
  // inside the source would have the bundle copied into itself.
  if (path_is_within(real_dst, real_src) || path_is_within(real_src, real_dst))
    return fail("copy bundle " + shown_path(src) + " -> " + shown_path(dst) +
                ": the destination is the bundle itself or holds it");
  // ditto merges into an existing folder; the mirror must be the bundle alone.
  const fs::file_status existing = fs::symlink_status(dst, ec);
  if (fs::exists(existing)) {
    if (existing.type() == fs::file_type::directory) {
      fs::remove_all(dst, ec);
      if (ec) return fail(errno_error(ec.value(), "remove existing bundle " + shown_path(dst)));
    } else {
      fs::remove(dst, ec);
      if (ec) return fail(errno_error(ec.value(), "remove existing file " + shown_path(dst)));
    }
  }
  const fs::path program = platform::kDittoProgram;
  const std::vector<std::string> args{src.string(), dst.string()};
  const std::string command =
      shown_path(program) + " " + shown_path(src) + " -> " + shown_path(dst);
  platform::ReleaseToolRun run = release_tools().run(program, args);
  // Only the "ran" outcome leaves the switch, so the exit result is read only when the tool really
  // ran.
  switch (run.outcome) {
    case platform::ReleaseToolOutcome::unavailable:
      return fail(command + ": " + run.unavailable_reason);
    case platform::ReleaseToolOutcome::not_started:
      return fail(std::move(run.start_error).context("execute " + command));
    case platform::ReleaseToolOutcome::ran:
      break;
  }
  if (!run.result.succeeded())
    return fail(command + " failed (" + release_run_status_text(run, program, args) + "): " +
                clean_stream(run.result.stdout_text) + " " + clean_stream(run.result.stderr_text));
  return {};
}

Status create_dirs(const fs::path& dir, const std::string& what) {
  std::error_code ec;
  // A folder that already exists is not an error, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return fail(errno_error(ec.value(), what));
  return {};
}

Status copy_file_over(const fs::path& from, const fs::path& to, const std::string& what) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(errno_error(ec.value(), what));
  return {};
}

// 1,572,864 bytes give 1.5, shown as "1.50".
std::string megabytes_text(std::uint64_t bytes) {
  return format_fixed(static_cast<double>(bytes) / 1048576.0, 2);
}

// Only makes a name and creates no file. The first call for "a.img" in process 812 at millisecond
// 1000 gives ".a.img.812.1000.0.tmp"; the atomic counter keeps names apart across threads too.
std::string unique_temp_name(std::string_view file_name) {
  static std::atomic<std::uint64_t> counter{0};
  return "." + std::string(file_name) + "." + std::to_string(::getpid()) + "." +
         std::to_string(now_unix_ms_or_zero()) + "." + std::to_string(counter.fetch_add(1)) +
         ".tmp";
}

// Adds up file lengths, not disk blocks used; folders add only their contents, so an empty one
// counts 0.
Result<std::uint64_t> dir_size_bytes(const fs::path& dir) {
  auto entries = list_dir(dir, "scan dir");
  if (!entries) return fail(std::move(entries).error());
  std::uint64_t total = 0;
  for (const fs::directory_entry& entry : *entries) {
    struct stat own {};
    // A link counts with its own size, never with its target's.
    if (::lstat(entry.path().c_str(), &own) != 0) return fail(bare_error(errno));
    if (S_ISDIR(own.st_mode)) {
      auto below = dir_size_bytes(entry.path());
      if (!below) return below;
      total += *below;
    } else {
      total += static_cast<std::uint64_t>(own.st_size);
    }
  }
  return total;
}

// The error_code form keeps a failed removal from throwing out of the destructor. A file already
// moved away is simply not found, so renaming it into place before the guard ends is fine.
TempFileGuard::~TempFileGuard() {
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace sorvik::desktop
