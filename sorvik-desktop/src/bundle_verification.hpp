#pragma once
// The outside check of one installed copy of the application bundle.

#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

#include "bundle_files.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

// Whether the first bytes of a file are those of a Mach-O or universal
// binary (either byte order), or of an ELF file. Fewer than four bytes never
// are.
bool is_macho_signature(std::span<const unsigned char> head);
bool is_elf_signature(std::span<const unsigned char> head);

// The executable format the bundle's four programs must have.
struct ExecutableFormat {
  std::string_view name;  // as the messages show it
  bool (*accepts)(std::span<const unsigned char> head);
};
inline constexpr ExecutableFormat kMachOExecutables{"Mach-O", &is_macho_signature};
inline constexpr ExecutableFormat kElfExecutables{"ELF", &is_elf_signature};
// Mach-O on macOS; the programs this build makes elsewhere.
const ExecutableFormat& host_executable_format();

// Prints "[PASS] {label}: …" on out; an error's outermost message is the
// one-line "[FAIL] {label}: …" text.
Status verify_single_bundle(std::string_view label, const std::filesystem::path& app_dir,
                            std::FILE* out);
// The same with the programs judged by `format`.
Status verify_single_bundle(std::string_view label, const std::filesystem::path& app_dir,
                            std::FILE* out, const ExecutableFormat& format);
Status verify_bundle_resources(std::string_view label, const BundleLayout& layout);
Status require_non_empty_bundle_file(std::string_view label, std::string_view description,
                                     const std::filesystem::path& path);

// What a complete bundle's engine holds: the canonical sheet maps below
// data, the curated study-deck art below data/art, and the page files below
// the web-page directory.
struct WebEntrypoint {
  std::string_view description;
  std::string_view path;
};
std::span<const std::string_view> canonical_sheet_map_names();
std::span<const std::string_view> curated_study_art_names();
std::span<const WebEntrypoint> web_entrypoints();

}  // namespace sorvik::desktop
