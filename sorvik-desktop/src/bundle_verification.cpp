/*
 * Checks one installed application bundle and prints a pass line when every check succeeds.
 * verify_single_bundle drives the run: directories, the four programs, the icon, the engine's
 * files, symbolic links, then the system tools for the property list and the signature. The steps
 * return a Status, and the first failure ends the run. The tables at the top say which art and web
 * files must exist. The sheet maps name further art as they are read; they are walked before the
 * curated table and share one set of names with it.
 */
#include "bundle_verification.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

#include "release_commands.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/sheet_maps.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/release_tools.hpp"

namespace sorvik::desktop {
namespace fs = std::filesystem;

namespace {

// The first four are the photographs of the Vietnamese starter sheet (page
// tag 4), named with its product code as the study decks name them.
constexpr auto kCuratedArt = std::to_array<std::string_view>({
    "qb7_pho_bo.jpg",
    "qb7_banh_mi.jpg",
    "qb7_ca_phe_sua_da.jpg",
    "qb7_xin_chao.jpg",
    "en1_hows_it_going.jpg",
    "en1_latte_order.jpg",
    "en1_could_you_repeat.jpg",
    "en1_worth_a_shot.jpg",
    "en2_gate_12.jpg",
    "en2_smart_gadgets.jpg",
    "en2_ai_saves_time.jpg",
    "color_red_card.svg",
    "color_yellow_card.svg",
    "color_blue_card.svg",
    "color_green_card.svg",
    "gram_job_ask.svg",
    "gram_job_answer.svg",
    "math_frac_of_number.svg",
    "math_find_height.svg",
    "travel_checkin_seat.svg",
    "travel_boarding_baggage.svg",
    "travel_breakfast_dining.svg",
    "travel_wakeup_checkout.svg",
    "travel_street_routes.svg",
    "travel_keep_in_touch.svg",
    "vi_gram_order_formula.svg",
    "vi_gram_customize_ask.svg",
    "khe_gram_cause_effect.svg",
    "khe_moral_proverb.svg",
    "vi_gram_xung_ho.svg",
    "vi_gram_ten_quoc_tich.svg",
    "vi_gram_gia_dinh_co.svg",
    "vi_gram_hoi_tuoi.svg",
    "vi_gram_mua_tra_gia.svg",
    "vi_gram_chi_duong_sg.svg",
    "en_gram_daily_time.svg",
    "en_gram_freq_adverbs.svg",
    "en_gram_polite_order.svg",
    "en_gram_likes_food.svg",
    "en_gram_weather_today.svg",
    "en_gram_hobby_ing.svg",
    "vi40_neighborhood_map.jpg",
    "vi41_phin_coffee_journey.jpg",
    "en42_rainy_book_delivery.jpg",
    "en43_workbench_before.jpg",
    "en43_workbench_after.jpg",
    "guide_fig1_dual_cam_desk.webp",
    "guide_fig2_topdown_3zones.webp",
    "guide_fig3_hover_vs_touch.webp",
    "guide_fig4_troubleshoot_steps.webp",
    "guide_setup1_overhead_lock.webp",
});
// The count is written out so that adding or dropping a name without changing it stops the build.
// Otherwise a stray edit could shorten the list and the bundle check would quietly cover less.
static_assert(kCuratedArt.size() == 51);

// Paths are relative to the engine's web directory, and the descriptions appear in failure
// messages. The table is walked from the top, so with several files missing the report names the
// topmost one.
constexpr auto kWebEntrypoints = std::to_array<WebEntrypoint>({
    {"camera lab page", "index.html"},
    {"camera lab stylesheet", "camera-lab.css"},
    {"camera lab script", "camera-lab.js"},
    {"leafmark page", "leafmark.html"},
    {"leafmark stylesheet", "leafmark.css"},
    {"leafmark script", "leafmark.js"},
    {"vizu riride page", "vizu-riride.html"},
    {"vizu riride stylesheet", "vizu-riride.css"},
    {"vizu riride script", "vizu-riride.js"},
    {"sorvik web sdk script", "kavrano-sorvik-web-sdk.js"},
    {"i18n engine script", "sorvik-i18n.js"},
    {"morph sfx script", "sorvik-morph-sfx.js"},
    {"quiblo mascot stylesheet", "sorvik-quiblo-mascot.css"},
    {"quiblo mascot script", "sorvik-quiblo-mascot.js"},
    {"quiblo mascot sprite sheet", "assets/mascot/quiblo-mascot-sprite.webp"},
    {"quiblo mascot emotions sheet", "assets/mascot/quiblo-mascot-emotions.webp"},
    {"quiblo mascot moments sheet", "assets/mascot/quiblo-mascot-moments.webp"},
    {"official kavrano wordmark", "assets/brand/kavrano-logo.webp"},
    {"official quiblo mark webp", "assets/brand/quiblo-mark.webp"},
    {"official quiblo mark png", "assets/brand/logo-mark-quiblo.png"},
    {"official quiblo favicon", "assets/brand/favicon-64.png"},
    {"baloo 2 latin font", "assets/fonts/baloo-2-latin.woff2"},
    {"baloo 2 latin-ext font", "assets/fonts/baloo-2-latin-ext.woff2"},
    {"baloo 2 vietnamese font", "assets/fonts/baloo-2-vietnamese.woff2"},
    {"nunito latin font", "assets/fonts/nunito-latin.woff2"},
    {"nunito latin-ext font", "assets/fonts/nunito-latin-ext.woff2"},
    {"nunito vietnamese font", "assets/fonts/nunito-vietnamese.woff2"},
});
static_assert(kWebEntrypoints.size() == 27);

std::string fail_text(std::string_view label, std::string_view what) {
  return "[FAIL] " + std::string(label) + ": " + std::string(what);
}

// The first bytes of an open file (fewer when it is shorter).
Result<std::string> read_head(const fs::path& path, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno, "open " + shown_path(path)));
  std::string head(count, '\0');
  std::size_t got = 0;
  // read may return less than asked for, so the loop adds up until count is reached or the file
  // ends. With count 4 and a first read of 3, the next call asks for 1 byte at offset 3.
  while (got < count) {
    const ssize_t n = ::read(fd, head.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may set errno itself, so the read's error is kept before the descriptor is released.
      const int err = errno;
      ::close(fd);
      return fail(errno_error(err, "open " + shown_path(path)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// A view, not a copy: the string must outlive the span. The cast gives the signature tests
// unsigned bytes, since values above 0x7F would be negative where char is signed.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

bool is_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Goes from presence to mode to content, so the message names the first thing that is wrong. A
// text file with mode 0755 passes the first two tests and fails at the signature; the same file
// with 0644 stops at the mode.
Status verify_executable(std::string_view label, std::string_view name, const fs::path& path,
                         const ExecutableFormat& format) {
  const std::string at = std::string(name) + " executable";
  if (!is_file_followed(path))
    return fail(fail_text(label, "missing " + at + " at " + shown_path(path)));
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) {
    // Found a moment ago: whatever happened since is the system's to say.
    const int err = errno;
    return fail(Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"));
  }
  // One execute bit out of the three is enough: mode 0744 passes on the owner's bit, 0644 has none
  // and fails. The test is about the mode, not about whether the current user may run the file.
  if ((meta.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return fail(fail_text(label, at + " is not +x at " + shown_path(path)));
  auto head = read_head(path, 4);
  if (!head) return fail(std::move(head).error());
  if (!format.accepts(bytes_of(*head)))
    return fail(fail_text(label, std::string(name) + " is not a valid " + std::string(format.name) +
                                     " binary at " + shown_path(path)));
  return {};
}

// One text covers a missing icon and one with the wrong start, so it is built before the checks. A
// failed open or read is passed on with its own error instead.
Status verify_icon(std::string_view label, const fs::path& icon) {
  const std::string invalid =
      fail_text(label, "invalid or missing AppIcon.icns at " + shown_path(icon));
  if (!is_file_followed(icon)) return fail(invalid);
  auto head = read_head(icon, 4);
  if (!head) return fail(std::move(head).error());
  if (*head != "icns") return fail(invalid);
  return {};
}

// A link that leaves the bundle works on the build machine only.
Status verify_links_inside(std::string_view label, const fs::path& app_dir) {
  std::error_code ec;
  // The iterator does not enter linked directories by default, so a link is judged as a link and
  // its target is not walked; a link cycle cannot trap the scan.
  fs::recursive_directory_iterator it(app_dir, ec);
  if (ec)
    return fail(errno_error(ec.value(), fail_text(label, "cannot scan " + shown_path(app_dir))));
  for (const fs::recursive_directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    if (entry.is_symlink(ec)) {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (ec)
        return fail(errno_error(ec.value(),
                                fail_text(label, "cannot read link " + shown_path(entry.path()))));
      if (!link_stays_inside(app_dir, entry.path(), target))
        return fail(fail_text(label, "symbolic link " + shown_path(entry.path()) +
                                         " points outside the bundle (" + shown_path(target) +
                                         ")"));
    }
    // On an error, increment turns the iterator into the end iterator. Without the test right
    // after it the loop would stop there and a half-read bundle would pass.
    it.increment(ec);
    if (ec)
      return fail(errno_error(ec.value(), fail_text(label, "cannot scan " + shown_path(app_dir))));
  }
  return {};
}

// A name must be one plain component, because it is joined to the art directory. The test for two
// dots looks at the whole name, so "map..v2.jpg" is refused as well as "../map.jpg". The backslash
// is refused although it is an ordinary character on POSIX systems.
bool is_unsafe_art_name(std::string_view name) {
  return name.starts_with('.') || name.find("..") != std::string_view::npos ||
         name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

// Checks one map and then the art its hotspots name. checked_art belongs to the caller and carries
// names from map to map, so a picture used by two maps costs one stat, and a missing one is blamed
// on the first map that names it.
Status verify_sheet_map(std::string_view label, std::string_view sheet, const fs::path& data,
                        const fs::path& art, std::set<std::string>& checked_art) {
  const fs::path path = data / sheet;
  const std::string description = "canonical sheet map (" + std::string(sheet) + ")";
  SORVIK_TRY_STATUS(require_non_empty_bundle_file(label, description, path));
  const std::string where = description + " at " + shown_path(path);
  auto text = read_file_bounded(path, kSheetMapMaxBytes);
  // Read as text: bytes that are not UTF-8 fail the read, as in the engine.
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text)
    return fail(std::move(text).error().context(fail_text(label, "failed to read " + where)));
  auto root = parse_json_strict(*text);
  if (!root)
    return fail(std::move(root).error().context(fail_text(label, "invalid JSON in " + where)));
  if (!root->is_object())
    return fail(
        fail_text(label, description + " root must be a JSON object at " + shown_path(path)));
  const Json* hotspots = json_member(*root, "hotspots");
  // A map without hotspots, or with something other than an array there, passes and names no art.
  if (hotspots == nullptr || !hotspots->is_array()) return {};
  for (const Json& spot : *hotspots) {
    // Entries of another shape are passed over, as are those without a text image_file: this check
    // is about art that is named, not about the map's schema.
    if (!spot.is_object()) continue;
    const Json* image = json_member(spot, "image_file");
    if (image == nullptr || !image->is_string()) continue;
    // Surrounding blanks do not count: " cat.jpg " is looked up as "cat.jpg", and a name of blanks
    // alone means no picture.
    const std::string name(trim_unicode(image->get_ref<const std::string&>()));
    if (name.empty()) continue;
    // Has to come before the name is joined below. With std::filesystem an absolute right-hand
    // side replaces the left one, so art / "/etc/x" would leave the bundle.
    if (is_unsafe_art_name(name))
      return fail(fail_text(label, "unsafe image_file '" + make_valid_utf8(name) +
                                       "' referenced by " + std::string(sheet)));
    if (!checked_art.insert(name).second) continue;
    SORVIK_TRY_STATUS(require_non_empty_bundle_file(
        label, "referenced sheet art (" + name + " from " + std::string(sheet) + ")", art / name));
  }
  return {};
}

}  // namespace

bool is_macho_signature(std::span<const unsigned char> head) {
  static constexpr std::array<std::array<unsigned char, 4>, 6> kMagics{{
      {0xCA, 0xFE, 0xBA, 0xBE},
      {0xBE, 0xBA, 0xFE, 0xCA},
      {0xFE, 0xED, 0xFA, 0xCE},
      {0xFE, 0xED, 0xFA, 0xCF},
      {0xCE, 0xFA, 0xED, 0xFE},
      {0xCF, 0xFA, 0xED, 0xFE},
  }};
  // Needed before the comparison: std::equal is given no end for the head and would read past a
  // shorter one.
  if (head.size() < 4) return false;
  return std::any_of(kMagics.begin(), kMagics.end(), [&](const auto& magic) {
    return std::equal(magic.begin(), magic.end(), head.begin());
  });
}

bool is_elf_signature(std::span<const unsigned char> head) {
  static constexpr std::array<unsigned char, 4> kMagic{0x7F, 'E', 'L', 'F'};
  return head.size() >= 4 && std::equal(kMagic.begin(), kMagic.end(), head.begin());
}

const ExecutableFormat& host_executable_format() {
#ifdef __APPLE__
  return kMachOExecutables;
#else
  return kElfExecutables;
#endif
}

std::span<const std::string_view> canonical_sheet_map_names() {
  return kCanonicalSheetMapFiles;
}
std::span<const std::string_view> curated_study_art_names() {
  return kCuratedArt;
}
std::span<const WebEntrypoint> web_entrypoints() {
  return kWebEntrypoints;
}

// stat follows links, so a link to a full file passes and one to nothing fails as missing. A
// directory is refused too, even though its size may not be zero.
Status require_non_empty_bundle_file(std::string_view label, std::string_view description,
                                     const fs::path& path) {
  const std::string where = std::string(description) + " at " + shown_path(path);
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0)
    return fail(errno_error(errno, fail_text(label, "missing " + where)));
  if (!S_ISREG(meta.st_mode) || meta.st_size == 0)
    return fail(fail_text(label, "invalid or empty " + where));
  return {};
}

Status verify_bundle_resources(std::string_view label, const BundleLayout& layout) {
  const fs::path data = layout.engine_dir / "data";
  const fs::path art = data / "art";
  // Art named by several sheets, or by a sheet and the curated list, is
  // checked once.
  std::set<std::string> checked_art;
  for (std::string_view sheet : kCanonicalSheetMapFiles)
    SORVIK_TRY_STATUS(verify_sheet_map(label, sheet, data, art, checked_art));
  for (std::string_view name : kCuratedArt) {
    // Skips a curated picture that some map has already named and that was found then: if a map
    // lists "qb7_pho_bo.jpg", the insert fails here and no second stat is made.
    if (!checked_art.insert(std::string(name)).second) continue;
    SORVIK_TRY_STATUS(require_non_empty_bundle_file(
        label, "curated computer study deck art (" + std::string(name) + ")", art / name));
  }
  const fs::path web = layout.engine_dir / release::kEngineWebDir;
  for (const WebEntrypoint& entry : kWebEntrypoints)
    SORVIK_TRY_STATUS(require_non_empty_bundle_file(label, entry.description, web / entry.path));
  SORVIK_TRY_STATUS(
      require_non_empty_bundle_file(label, "shared sorvik stylesheet (assets/css/sorvik.css)",
                                    layout.engine_dir / "assets/css/sorvik.css"));
  SORVIK_TRY_STATUS(require_non_empty_bundle_file(label, "resources wasm binary",
                                                  layout.resources_dir / "wasm/sorvik_cv.wasm"));
  SORVIK_TRY_STATUS(require_non_empty_bundle_file(label, "engine wasm binary",
                                                  layout.engine_dir / "dist/wasm/sorvik_cv.wasm"));
  return {};
}

Status verify_single_bundle(std::string_view label, const fs::path& app_dir, std::FILE* out) {
  return verify_single_bundle(label, app_dir, out, host_executable_format());
}

Status verify_single_bundle(std::string_view label, const fs::path& app_dir, std::FILE* out,
                            const ExecutableFormat& format) {
  std::error_code ec;
  if (!fs::is_directory(app_dir, ec))
    return fail(fail_text(label, "bundle directory missing at " + shown_path(app_dir)));
  const BundleLayout layout = BundleLayout::for_app_dir(app_dir);
  if (!fs::is_directory(layout.contents_dir, ec))
    return fail(
        fail_text(label, "Contents directory missing at " + shown_path(layout.contents_dir)));
  const std::array<std::pair<std::string_view, const fs::path*>, 4> executables{{
      {"launcher", &layout.launcher_exe},
      {"backend", &layout.backend_exe},
      {"shell", &layout.shell_exe},
      {"apple-vision", &layout.apple_vision_exe},
  }};
  for (const auto& [name, path] : executables)
    SORVIK_TRY_STATUS(verify_executable(label, name, *path, format));
  SORVIK_TRY_STATUS(verify_icon(label, layout.app_icon));
  SORVIK_TRY_STATUS(verify_bundle_resources(label, layout));
  SORVIK_TRY_STATUS(verify_links_inside(label, app_dir));
  // The tools come after the file checks, so a missing file is named plainly before a signature
  // failure caused by it can hide the reason. Their output is not read; success is what counts.
  auto lint = run_command_checked(platform::kPlutilProgram, {"-lint"}, layout.info_plist);
  if (!lint) return fail(std::move(lint).error());
  auto signature =
      run_command_checked(platform::kCodesignProgram, {"--verify", "--deep", "--strict"}, app_dir);
  if (!signature) return fail(std::move(signature).error());
  auto size = dir_size_bytes(app_dir);
  if (!size) return fail(std::move(size).error());
  const std::string line =
      "[PASS] " + std::string(label) + ": " + shown_path(app_dir) + " (4 " +
      std::string(format.name) +
      " +x, 22 sheet maps + art + web entrypoints + WASM, AppIcon.icns, plutil -lint, codesign "
      "--verify --deep --strict, " +
      megabytes_text(*size) + " MB)\n";
  std::fputs(line.c_str(), out);
  return {};
}

}  // namespace sorvik::desktop
