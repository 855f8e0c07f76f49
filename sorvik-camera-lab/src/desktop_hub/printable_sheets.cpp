/*
 * Holds the fixed list of study sheets and answers three questions about it: which sheet a request
 * means, which file names its PDF may have, and where the first of those files is found. The
 * constant rows are expanded once into owned records, and the lookups hand out views and pointers
 * into that one list. Apart from the list, it checks printer names and turns the print service's
 * text into a printer listing, letting through only names that pass the check.
 */
#include "desktop_hub/printable_sheets.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;

namespace {

struct SheetRow {
  std::uint16_t page_tag_id;
  const char* sheet_id;
  const char* title;
  const char* language;
  const char* paper_format;
};

// Keep the number of rows equal to kPrintableSheetCount: an extra row does not compile, but a
// missing one leaves a row of null pointers that catalogue would turn into strings. Ids and tags
// should stay unique, since a lookup returns the first match.
constexpr std::array<SheetRow, kPrintableSheetCount> kRows = {{
    {4, "qb7_saigon_street_food", "Saigon Street Food", "vi-VN", "A5"},
    {16, "en1_cafe_talk", "Cafe Talk", "en-US", "A5"},
    {17, "en2_travel_tech", "Airport and Tech Talk", "en-US", "A5"},
    {18, "en_jobs_people", "Jobs and People", "en-US", "A4"},
    {19, "en_animals_colors", "Animals and Colours", "en-US", "A4"},
    {20, "math_grade5", "Grade 5 Maths Quest", "en-US", "A4"},
    {21, "travel_airport_day", "Travel Day: At the Airport", "en-US", "A4"},
    {22, "travel_hotel_stay", "Travel Day: At the Hotel", "en-US", "A4"},
    {23, "travel_city_business", "Travel Day: In the City", "en-US", "A4"},
    {29, "vi_food_order", "Gọi món Việt", "vi-VN", "A4"},
    {30, "vi_story_khe", "Chuyện con khế", "vi-VN", "A4"},
    {31, "vi_pencil_food", "Luyện viết bút chì", "vi-VN", "A4"},
    {34, "vi_beg_greetings", "Chào hỏi kiểu Sài Gòn", "vi-VN", "A4"},
    {35, "vi_beg_family", "Gia đình của tôi", "vi-VN", "A4"},
    {36, "vi_beg_market", "Đi chợ Bến Thành", "vi-VN", "A4"},
    {37, "en_beg_daily_routine", "My Daily Routine", "en-US", "A4"},
    {38, "en_beg_food_drinks", "Food and Drinks", "en-US", "A4"},
    {39, "en_beg_hobbies_weather", "Hobbies and Weather", "en-US", "A4"},
    {40, "vi_neighborhood_map", "Bản đồ khu phố", "vi-VN", "A4"},
    {41, "vi_phin_coffee", "Pha cà phê phin", "vi-VN", "A4"},
    {42, "en_story_rainy_delivery", "The Rainy Book Delivery", "en-US", "A4"},
    {43, "en_story_workbench_mystery", "The Workbench Mystery", "en-US", "A4"},
}};

// A5 sheets prefer the A4 print layout, then the page itself; tags up to 39
// prefer the full page, the later ones the numbered export.
std::vector<std::string> candidates_for(const SheetRow& row) {
  // Tags are padded to two digits, so tag 4 gives "Page_04_qb7_saigon_street_food.pdf".
  const std::string numbered = fmt::format("Page_{:02}_{}.pdf", row.page_tag_id, row.sheet_id);
  const std::string id = row.sheet_id;
  // The string_view makes this a comparison of text; two const char pointers would be compared by
  // address.
  if (std::string_view(row.paper_format) == "A5")
    return {id + "_A5_on_A4.pdf", id + "_A5.pdf", numbered};
  if (row.page_tag_id <= 39) return {id + "_A4.pdf", numbered};
  return {numbered, id + "_A4.pdf"};
}

// Built on the first call, which C++ makes safe between threads, and never changed afterwards, so
// the spans and pointers given out stay valid until the program exits.
const std::vector<PrintableSheet>& catalogue() {
  static const std::vector<PrintableSheet> sheets = [] {
    std::vector<PrintableSheet> out;
    out.reserve(kRows.size());
    for (const SheetRow& row : kRows)
      out.push_back(
          PrintableSheet{row.sheet_id, fmt::format("{} (Page #{:02})", row.title, row.page_tag_id),
                         row.language, row.paper_format, candidates_for(row), row.page_tag_id});
    return out;
  }();
  return sheets;
}

// Accepts a whole number with leading zeros, so "04" and "+4" both give 4. The plus sign is
// removed by hand because from_chars does not take one, and the digit check then refuses a second
// sign.
std::optional<std::uint16_t> page_tag_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing text such as "4a", and numbers above 65,535, which from_chars reports as out
  // of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::span<const PrintableSheet> printable_sheets() {
  return catalogue();
}

const PrintableSheet* find_printable_sheet(std::string_view requested) {
  const std::string_view text = trim_unicode(requested);
  if (text.empty()) return nullptr;
  // Ids are tried before tags, so a text that equals an id is never read as a number.
  for (const PrintableSheet& sheet : catalogue())
    if (iequals_ascii(sheet.sheet_id, text)) return &sheet;
  std::string_view tag = text;
  // One prefix at most is removed, and only in lower case: "page-04" and "#4" both find tag 4,
  // while "PAGE-4" and "page-#4" find nothing.
  if (tag.starts_with("page-") || tag.starts_with("page_"))
    tag.remove_prefix(5);
  else if (tag.starts_with('#'))
    tag.remove_prefix(1);
  const auto number = page_tag_text(tag);
  if (!number) return nullptr;
  for (const PrintableSheet& sheet : catalogue())
    if (sheet.page_tag_id == *number) return &sheet;
  return nullptr;
}

std::vector<fs::path> sheet_pdf_folders(const fs::path& printing_root) {
  std::vector<fs::path> folders{printing_root / "output"};
  const auto home = env_var("HOME");
  // Without a usable HOME the list still holds the "output" folder, so callers never get an empty
  // one.
  if (!home || !is_valid_utf8(*home)) return folders;
  const fs::path desktop = fs::path(*home) / "Desktop";
  for (const char* name : {"PRYX-KAVRANO-FEATURE-PACK", "PRYX-KAVRANO-STARTER-PACK",
                           "PRYX-KAVRANO-DESK-KIT/print-sheets", "PRYX-KAVRANO-TABLET-PDFS",
                           "Kavrano-Leafmark-Tablet-PDFs"})
    folders.push_back(desktop / name);
  return folders;
}

// The folder outranks the file name: a second-choice name in "output" is returned before a
// first-choice name in a Desktop folder.
std::optional<fs::path> resolve_sheet_pdf(const fs::path& printing_root,
                                          std::span<const std::string> candidates) {
  for (const fs::path& folder : sheet_pdf_folders(printing_root))
    for (const std::string& name : candidates)
      if (fs::path path = folder / name; regular_file_size(path)) return path;
  return std::nullopt;
}

bool is_valid_printer_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    // The ranges are spelled out so that the locale has no say; spaces, slashes and the bytes of
    // non-ASCII letters are all refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

PrinterListing parse_lpstat_output(std::string_view output) {
  constexpr std::string_view kDefaultPrefix = "system default destination:";
  constexpr std::string_view kPrinterPrefix = "printer ";
  // Every view below points into this cleaned copy, so it must outlive the loop; names are copied
  // into strings before they are kept.
  const std::string text = make_valid_utf8(output);
  PrinterListing listing;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still read, and then the empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = trim_unicode(line);
    if (line.size() > 26 && line.starts_with(kDefaultPrefix)) {
      const std::string_view name = trim_unicode(line.substr(kDefaultPrefix.size()));
      // A line that ends at the colon gives an empty name, which the check refuses, so the default
      // stays unset. If several lines name a default, the last valid one wins.
      if (is_valid_printer_name(name)) listing.default_printer = std::string(name);
      continue;
    }
    if (line.size() < 8 || !line.starts_with(kPrinterPrefix)) continue;
    const std::string_view body = line.substr(kPrinterPrefix.size());
    // For "printer Office is idle." the name is "Office" and the tail "is idle."; without a space
    // the whole body is the name and the tail is empty.
    const std::size_t space = body.find(' ');
    const std::string_view name = trim_unicode(body.substr(0, space));
    const std::string_view tail =
        space == std::string_view::npos ? std::string_view() : trim_unicode(body.substr(space + 1));
    if (!is_valid_printer_name(name)) continue;
    // Stays "ready" when no known wording is found; otherwise the first match in this order
    // decides.
    std::string state = "ready";
    if (tail.find("is idle") != std::string_view::npos)
      state = "idle";
    else if (tail.find("now printing") != std::string_view::npos)
      state = "printing";
    else if (tail.find("disabled") != std::string_view::npos)
      state = "disabled";
    listing.printers.push_back(PrinterEntry{std::string(name), std::move(state), false});
  }
  // Done after the loop because the default line may follow the printer lines. A default that is
  // not in the list marks no printer.
  if (listing.default_printer)
    for (PrinterEntry& printer : listing.printers)
      printer.is_default = printer.name == *listing.default_printer;
  return listing;
}

}  // namespace sorvik::lab
