// Parsers of the macOS probe commands' outputs. Pure functions, tested on
// recorded outputs; the Linux form reuses the df parser.
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/machine_probe.hpp"

namespace sorvik::platform {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The pieces are views into the given text, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// Lines split at "\n", a "\r" before it removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <= an empty text, or the end of a text that closes with a newline, still yields a line:
  // "a\n" gives "a" and "". Callers have to cope with the empty one.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The whole text must be a number, so "1.5x" fails. from_chars takes no leading plus, hence its
// removal, but it does accept "inf" and "nan", which callers have to test for.
std::optional<double> parse_double_exact(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Takes digits after at most one plus: "+7" gives 7, while "-7", "++7", " 7" and empty text give
// nothing. A number too large for 64 bits is refused, not cut.
std::optional<std::uint64_t> parse_unsigned_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Goes through the 64-bit parser, so that a value past 4294967295 is seen and refused before the
// cast.
std::optional<std::uint32_t> parse_unsigned_u32(std::string_view text) {
  auto value = parse_unsigned_u64(text);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<ProcessLoad> parse_ps_cpu_rss(std::string_view output) {
  // A copy is needed for changing the commas, and it must stay alive as long as the pieces, which
  // point into it.
  std::string text(output);
  // Some locales print a decimal comma. "2,5 10240" becomes 2.5 percent and 10240 / 1024 = 10 MB.
  for (char& c : text)
    if (c == ',') c = '.';
  auto pieces = split_ws(text);
  if (pieces.size() < 2) return std::nullopt;
  auto cpu = parse_double_exact(pieces[0]);
  auto rss_kib = parse_double_exact(pieces[1]);
  if (!cpu || !rss_kib || !std::isfinite(*cpu) || !std::isfinite(*rss_kib)) return std::nullopt;
  ProcessLoad load;
  load.cpu_pct = round_half_away(*cpu > 0 ? *cpu : 0.0, 2);
  // Adding 0.0 turns a negative zero, which max lets through, into a plain zero.
  load.rss_mb = round_half_away(std::max(*rss_kib / 1024.0, 0.0), 2) + 0.0;
  return load;
}

std::optional<double> parse_vm_stat_free_gb(std::string_view output) {
  constexpr std::string_view kPageSize = "page size of ";
  // Used when the output names no page size, or one that is zero or unreadable.
  std::uint64_t page_size = 4096;
  std::uint64_t pages = 0;
  bool found = false;
  for (std::string_view line : split_lines(output)) {
    // The page size stands in a heading that has a colon of its own, so the line is finished here
    // and not read as a count.
    if (auto at = line.find(kPageSize); at != std::string_view::npos) {
      auto pieces = split_ws(line.substr(at + kPageSize.size()));
      if (!pieces.empty())
        if (auto size = parse_unsigned_u64(pieces[0]); size && *size != 0) page_size = *size;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view label = trim(line.substr(0, colon));
    // These four kinds are summed as free memory; others, such as active and wired pages, are left
    // out.
    if (label != "Pages free" && label != "Pages inactive" && label != "Pages speculative" &&
        label != "Pages purgeable")
      continue;
    // Counts end in a full stop, which the number parser would refuse. "Pages free: 65536." with
    // pages of 16384 bytes gives 65536 * 16384 / 1024^3 = 1 GB.
    std::string_view value = trim(line.substr(colon + 1));
    while (value.ends_with('.')) value.remove_suffix(1);
    if (auto count = parse_unsigned_u64(value)) {
      // The sum stops at the largest value instead of wrapping round; the room left is compared
      // first, since the addition itself could overflow.
      pages = count.value() > std::numeric_limits<std::uint64_t>::max() - pages
                  ? std::numeric_limits<std::uint64_t>::max()
                  : pages + *count;
      found = true;
    }
  }
  // Output without a known count means unknown, not zero memory.
  if (!found) return std::nullopt;
  const double gb = static_cast<double>(pages) * static_cast<double>(page_size) / kGiB;
  return std::isfinite(gb) ? round_half_away(gb, 2) : 0.0;
}

std::optional<double> parse_df_available_gb(std::string_view output) {
  auto lines = split_lines(output);
  std::optional<std::string_view> data;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) data = lines[i];
  if (!data) return std::nullopt;
  auto pieces = split_ws(*data);
  if (pieces.size() < 4) return std::nullopt;
  // Field 3 is the available space in KiB: 52428800 / 1048576 = 50 GB.
  auto kib = parse_unsigned_u64(pieces[3]);
  if (!kib) return std::nullopt;
  return round_half_away(static_cast<double>(*kib) / (1024.0 * 1024.0), 2);
}

// Each line is cut at commas and semicolons, and each piece read as "key = value" or "key: value".
// "CPU_Speed_Limit = 80" gives a limit of 80. Pieces with another key or without a plain number
// are passed over, and a later value replaces an earlier one.
ThermalPressure parse_pmset_therm(std::string_view output) {
  ThermalPressure out;
  for (std::string_view line : split_lines(output)) {
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t end = line.find_first_of(",;", start);
      std::string_view segment = trim(
          line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      // Set before the skips below, so that a piece without a value cannot stall the loop. One
      // past the size ends it, as start may equal the size.
      start = end == std::string_view::npos ? line.size() + 1 : end + 1;
      std::size_t sep = segment.find('=');
      if (sep == std::string_view::npos) sep = segment.find(':');
      if (sep == std::string_view::npos) continue;
      const std::string key = to_ascii_lower(trim(segment.substr(0, sep)));
      std::string_view value = segment.substr(sep + 1);
      while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
      while (value.ends_with('%')) value.remove_suffix(1);
      auto number = parse_unsigned_u32(value);
      if (!number) continue;
      if (key == "cpu_speed_limit")
        out.speed_limit_pct = std::min<std::uint32_t>(*number, 100);
      else if (key == "thermal_level" || key == "thermal_warning_level")
        out.thermal_level = *number;
    }
  }
  return out;
}

BatteryState parse_pmset_batt(std::string_view output) {
  BatteryState out;
  if (trim(output).empty()) return out;
  std::optional<std::uint32_t> internal_pct;
  std::optional<std::uint32_t> fallback_pct;
  for (std::string_view raw_line : split_lines(output)) {
    const std::string line = to_ascii_lower(raw_line);
    if (!out.on_ac_power) {
      if (line.find("ac power") != std::string::npos)
        out.on_ac_power = true;
      else if (line.find("battery power") != std::string::npos)
        out.on_ac_power = false;
    }
    std::optional<std::uint32_t> found;
    for (std::string_view piece : split_ws(line)) {
      // Takes off the punctuation round a word, so that "85%;" and "(85%)" both end in the percent
      // sign.
      auto strip = [](char c) { return c == '(' || c == ')' || c == ',' || c == ';'; };
      while (!piece.empty() && strip(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && strip(piece.back())) piece.remove_suffix(1);
      if (!piece.ends_with('%')) continue;
      piece.remove_suffix(1);
      std::size_t digits = 0;
      // Digits are counted from the end, so letters glued to the front of the number do not spoil
      // it.
      while (digits < piece.size() && piece[piece.size() - 1 - digits] >= '0' &&
             piece[piece.size() - 1 - digits] <= '9')
        ++digits;
      if (digits == 0) continue;
      auto pct = parse_unsigned_u32(piece.substr(piece.size() - digits));
      // An impossible percentage does not end the search; the next word is tried.
      if (!pct || *pct > 100) continue;
      found = pct;
      break;
    }
    if (!found) continue;
    // A line for the internal battery is preferred to another supply that also shows a percentage,
    // whichever comes first.
    if (line.find("internalbattery") != std::string::npos && !internal_pct)
      internal_pct = found;
    else if (!fallback_pct)
      fallback_pct = found;
  }
  if (!out.on_ac_power) {
    // When both phrases occur the attached adapter decides, because it is tested first.
    const std::string all = to_ascii_lower(output);
    if (all.find("ac attached") != std::string::npos)
      out.on_ac_power = true;
    else if (all.find("discharging") != std::string::npos)
      out.on_ac_power = false;
  }
  out.pct = internal_pct ? internal_pct : fallback_pct;
  return out;
}

// Takes the number after the first "sec" and "=". "{ sec = 1700000000, usec = 5 }" with a present
// time of 1700003600 gives 3600 seconds. The seconds come before "usec", so the first match is the
// right one.
std::optional<std::uint64_t> parse_kern_boottime_uptime(std::string_view output,
                                                        std::uint64_t now_unix_sec) {
  auto sec = output.find("sec");
  if (sec == std::string_view::npos) return std::nullopt;
  auto eq = output.find('=', sec + 3);
  if (eq == std::string_view::npos) return std::nullopt;
  std::size_t i = eq + 1;
  while (i < output.size() && is_space(output[i])) ++i;
  std::size_t start = i;
  while (i < output.size() && output[i] >= '0' && output[i] <= '9') ++i;
  auto boot = parse_unsigned_u64(output.substr(start, i - start));
  // A boot time after the present would make the unsigned subtraction wrap. A present time of 0
  // thus gives no result.
  if (!boot || *boot < 1 || *boot > now_unix_sec) return std::nullopt;
  return now_unix_sec - *boot;
}

}  // namespace sorvik::platform
