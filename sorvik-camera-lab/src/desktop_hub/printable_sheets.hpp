#pragma once
// The printable study sheets: the fixed catalogue, where each sheet's PDF is
// looked for on disk, how a request names a sheet, and the printer listing
// read from the print service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::lab {

struct PrintableSheet {
  std::string sheet_id;                     // the id the sheet maps use for the same page tag
  std::string title;                        // ends "(Page #NN)"
  std::string language;                     // "vi-VN" or "en-US"
  std::string paper_format;                 // "A5" or "A4"
  std::vector<std::string> pdf_candidates;  // in order of preference
  std::uint16_t page_tag_id = 0;
};

inline constexpr std::size_t kPrintableSheetCount = 22;

// The 22 rows in catalogue order.
std::span<const PrintableSheet> printable_sheets();

// The row a request's sheet text names: its id in any letter case, or its
// page tag alone, after "#", or after "page-"/"page_", with an optional "+".
const PrintableSheet* find_printable_sheet(std::string_view requested);

// The folders searched for sheet PDFs, in order: "output" under the printing
// root, then five Desktop folders when HOME is set to valid UTF-8.
std::vector<std::filesystem::path> sheet_pdf_folders(const std::filesystem::path& printing_root);

// The first candidate that is a regular file (links followed), folder by
// folder; nothing when none is.
std::optional<std::filesystem::path> resolve_sheet_pdf(const std::filesystem::path& printing_root,
                                                       std::span<const std::string> candidates);

// 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_'.
bool is_valid_printer_name(std::string_view name);

struct PrinterEntry {
  std::string name;
  std::string state;  // "idle", "printing", "disabled" or "ready"
  bool is_default = false;
};

struct PrinterListing {
  std::vector<PrinterEntry> printers;  // in output order
  std::optional<std::string> default_printer;
};

// Reads the output of `lpstat -p -d` (English wording).
PrinterListing parse_lpstat_output(std::string_view output);

}  // namespace sorvik::lab
