/*
 * Turns the raw facts a platform probe reports into a tidy description of the machine, including
 * its size, weight, screen and whether it has a fan. Control starts in probe_static_hardware,
 * which cleans strings, fills gaps with defaults and then hands the model and chip brand to
 * resolve_physical_spec. That lookup tries an exact catalogue match first, then an estimate from
 * the model's family, then a generic description, and spec_source records which of the three
 * answered. Nothing here keeps state between calls, and the catalogue is constant.
 */
#include "machine_telemetry/machine_probe.hpp"

#include <array>
#include <thread>

#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/machine_probe.hpp"

namespace sorvik::lab {
namespace {

// One catalogue entry. Rows are filled by position, so the field order matters: swapping two of
// the neighbouring doubles would still compile and silently exchange dimensions. The text pointers
// refer to string literals, which live as long as the program, so a row can be copied freely.
struct CatalogRow {
  const char* model;
  const char* name;
  const char* form_factor;
  double length_mm;
  double width_mm;
  double height_mm;
  std::uint32_t grams;
  // Empty for machines without a built-in display, such as the Mac Studio and Mac mini rows.
  std::optional<double> screen;
  bool fan;
};

// The array size must equal the number of rows. A smaller size fails to compile, while a larger
// one adds blank rows whose model pointer is null, and the lookup would then compare against
// those. Keep models unique, because the search stops at the first match.
const std::array<CatalogRow, 47> kCatalog = {{
    {"Mac13,1", "Mac Studio (M1 Max)", "desktop_studio", 197.0, 197.0, 95.0, 2700, std::nullopt,
     true},
    {"Mac13,2", "Mac Studio (M1 Ultra)", "desktop_studio", 197.0, 197.0, 95.0, 3600, std::nullopt,
     true},
    {"Mac14,13", "Mac Studio (M2 Max)", "desktop_studio", 197.0, 197.0, 95.0, 2700, std::nullopt,
     true},
    {"Mac14,14", "Mac Studio (M2 Ultra)", "desktop_studio", 197.0, 197.0, 95.0, 3600, std::nullopt,
     true},
    {"Mac16,9", "Mac Studio (M4 Max)", "desktop_studio", 197.0, 197.0, 95.0, 2740, std::nullopt,
     true},
    {"Mac17,14", "Mac Studio (M5 Max)", "desktop_studio", 197.0, 197.0, 95.0, 2740, std::nullopt,
     true},
    {"Mac15,14", "Mac Studio (M3 Ultra)", "desktop_studio", 197.0, 197.0, 95.0, 3640, std::nullopt,
     true},
    {"MacBookAir10,1", "MacBook Air 13-inch (M1)", "laptop_macbook_air", 212.4, 304.1, 16.1, 1290,
     13.3, false},
    {"Mac14,2", "MacBook Air 13-inch (M2)", "laptop_macbook_air", 215.0, 304.1, 11.3, 1240, 13.6,
     false},
    {"Mac15,12", "MacBook Air 13-inch (M3)", "laptop_macbook_air", 215.0, 304.1, 11.3, 1240, 13.6,
     false},
    {"Mac16,12", "MacBook Air 13-inch (M4)", "laptop_macbook_air", 215.0, 304.1, 11.3, 1240, 13.6,
     false},
    {"Mac14,15", "MacBook Air 15-inch (M2)", "laptop_macbook_air", 237.6, 340.4, 11.5, 1510, 15.3,
     false},
    {"Mac15,13", "MacBook Air 15-inch (M3)", "laptop_macbook_air", 237.6, 340.4, 11.5, 1510, 15.3,
     false},
    {"Mac16,13", "MacBook Air 15-inch (M4)", "laptop_macbook_air", 237.6, 340.4, 11.5, 1510, 15.3,
     false},
    {"MacBookPro17,1", "MacBook Pro 13-inch (M1)", "laptop_macbook_pro", 212.4, 304.1, 15.6, 1400,
     13.3, true},
    {"Mac14,7", "MacBook Pro 13-inch (M2)", "laptop_macbook_pro", 212.4, 304.1, 15.6, 1400, 13.3,
     true},
    {"MacBookPro18,3", "MacBook Pro 14-inch (M1 Pro)", "laptop_macbook_pro", 221.2, 312.6, 15.5,
     1550, 14.2, true},
    {"MacBookPro18,4", "MacBook Pro 14-inch (M1 Max)", "laptop_macbook_pro", 221.2, 312.6, 15.5,
     1600, 14.2, true},
    {"Mac14,9", "MacBook Pro 14-inch (M2 Pro)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1550,
     14.2, true},
    {"Mac14,5", "MacBook Pro 14-inch (M2 Max)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1600,
     14.2, true},
    {"Mac15,3", "MacBook Pro 14-inch (M3)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1550, 14.2,
     true},
    {"Mac15,6", "MacBook Pro 14-inch (M3 Pro)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1550,
     14.2, true},
    {"Mac15,8", "MacBook Pro 14-inch (M3 Max)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1600,
     14.2, true},
    {"Mac15,10", "MacBook Pro 14-inch (M3 Max)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1600,
     14.2, true},
    {"Mac16,1", "MacBook Pro 14-inch (M4)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1550, 14.2,
     true},
    {"Mac16,8", "MacBook Pro 14-inch (M4 Pro)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1550,
     14.2, true},
    {"Mac16,6", "MacBook Pro 14-inch (M4 Max)", "laptop_macbook_pro", 221.2, 312.6, 15.5, 1600,
     14.2, true},
    {"MacBookPro18,1", "MacBook Pro 16-inch (M1 Pro)", "laptop_macbook_pro", 248.1, 355.7, 16.8,
     2140, 16.2, true},
    {"MacBookPro18,2", "MacBook Pro 16-inch (M1 Max)", "laptop_macbook_pro", 248.1, 355.7, 16.8,
     2140, 16.2, true},
    {"Mac14,10", "MacBook Pro 16-inch (M2 Pro)", "laptop_macbook_pro", 248.1, 355.7, 16.8, 2140,
     16.2, true},
    {"Mac14,6", "MacBook Pro 16-inch (M2 Max)", "laptop_macbook_pro", 248.1, 355.7, 16.8, 2140,
     16.2, true},
    {"Mac15,7", "MacBook Pro 16-inch (M3 Pro)", "laptop_macbook_pro", 248.1, 355.7, 16.8, 2140,
     16.2, true},
    {"Mac15,9", "MacBook Pro 16-inch (M3 Max)", "laptop_macbook_pro", 248.1, 355.7, 16.8, 2140,
     16.2, true},
    {"Mac15,11", "MacBook Pro 16-inch (M3 Max)", "laptop_macbook_pro", 248.1, 355.7, 16.8, 2140,
     16.2, true},
    {"Mac16,7", "MacBook Pro 16-inch (M4 Pro)", "laptop_macbook_pro", 248.1, 355.7, 16.8, 2140,
     16.2, true},
    {"Mac16,5", "MacBook Pro 16-inch (M4 Max)", "laptop_macbook_pro", 248.1, 355.7, 16.8, 2140,
     16.2, true},
    {"Macmini9,1", "Mac mini (M1)", "desktop_mini", 197.0, 197.0, 35.8, 1180, std::nullopt, true},
    {"Mac14,3", "Mac mini (M2)", "desktop_mini", 197.0, 197.0, 35.8, 1180, std::nullopt, true},
    {"Mac14,12", "Mac mini (M2 Pro)", "desktop_mini", 197.0, 197.0, 35.8, 1180, std::nullopt, true},
    {"Mac16,10", "Mac mini (M4)", "desktop_mini", 127.0, 127.0, 50.0, 670, std::nullopt, true},
    {"Mac16,11", "Mac mini (M4 Pro)", "desktop_mini", 127.0, 127.0, 50.0, 670, std::nullopt, true},
    {"iMac21,1", "iMac 24-inch (M1)", "all_in_one_imac", 147.0, 547.0, 461.0, 4430, 23.5, true},
    {"iMac21,2", "iMac 24-inch (M1)", "all_in_one_imac", 147.0, 547.0, 461.0, 4430, 23.5, true},
    {"Mac15,4", "iMac 24-inch (M3)", "all_in_one_imac", 147.0, 547.0, 461.0, 4430, 23.5, true},
    {"Mac15,5", "iMac 24-inch (M3)", "all_in_one_imac", 147.0, 547.0, 461.0, 4430, 23.5, true},
    {"Mac16,2", "iMac 24-inch (M4)", "all_in_one_imac", 147.0, 547.0, 461.0, 4430, 23.5, true},
    {"Mac16,3", "iMac 24-inch (M4)", "all_in_one_imac", 147.0, 547.0, 461.0, 4430, 23.5, true},
}};

// The model is passed separately from the row because estimates use rows with an empty model field
// and must report the identifier that was asked for.
AppleMacPhysicalSpec spec_from(const CatalogRow& row, std::string model, const char* source) {
  AppleMacPhysicalSpec s;
  s.model_identifier = std::move(model);
  s.marketing_name = row.name;
  s.form_factor = row.form_factor;
  s.length_mm = row.length_mm;
  s.width_mm = row.width_mm;
  s.height_mm = row.height_mm;
  s.weight_grams = row.grams;
  // Derived from the gram figure so that the two weights differ by rounding at most: 1290 g gives
  // 1.29 kg.
  s.weight_kg = round_half_away(row.grams / 1000.0, 2);
  s.screen_inches = row.screen;
  s.has_active_cooling_fan = row.fan;
  s.spec_source = source;
  return s;
}

// "mac" + digit + a comma somewhere after "mac": the Mac<major>,<minor> form.
bool is_numbered_mac(std::string_view lower) {
  // The length test comes before lower[3] so that a bare "mac" isn't indexed past its end. The
  // text must already be lower case: "mac16,9" passes, "macbookpro18,3" fails at the "b", and
  // "mac16" fails for want of a comma.
  return lower.starts_with("mac") && lower.size() > 3 && lower[3] >= '0' && lower[3] <= '9' &&
         lower.find(',', 3) != std::string_view::npos;
}

}  // namespace

Json physical_spec_json(const AppleMacPhysicalSpec& s) {
  Json j = Json::object();
  j["modelIdentifier"] = s.model_identifier;
  j["marketingName"] = s.marketing_name;
  j["formFactor"] = s.form_factor;
  j["lengthMm"] = s.length_mm;
  j["widthMm"] = s.width_mm;
  j["heightMm"] = s.height_mm;
  j["weightGrams"] = s.weight_grams;
  j["weightKg"] = s.weight_kg;
  // An empty screen size becomes an explicit null, so the key is present for desktops too.
  j["screenInches"] = s.screen_inches ? Json(*s.screen_inches) : Json(nullptr);
  j["hasActiveCoolingFan"] = s.has_active_cooling_fan;
  j["specSource"] = s.spec_source;
  return j;
}

AppleMacPhysicalSpec resolve_physical_spec(std::string_view model_identifier,
                                           std::string_view chip_brand) {
  const std::string model = sanitize_single_line(model_identifier, 64);
  const std::string brand = sanitize_single_line(chip_brand, 120);
  // Matching ignores ASCII case and a hit reports the catalogue's spelling, so "mac16,9" comes
  // back as "Mac16,9". The chip brand plays no part in an exact match.
  for (const CatalogRow& row : kCatalog)
    if (iequals_ascii(row.model, model))
      return spec_from(row, row.model, "exact_apple_model_catalog");

  const std::string lower = to_ascii_lower(model);
  const std::string lower_brand = to_ascii_lower(brand);
  auto estimate = [&](CatalogRow row) { return spec_from(row, model, "apple_family_estimate"); };
  // Identifiers that spell out the family are settled by prefix alone, whatever the chip. An
  // uncatalogued "MacBookAir9,1", for example, gets the 13.6-inch figures and keeps its own
  // identifier.
  if (lower.starts_with("macbookair"))
    return estimate({"", "MacBook Air (Family Estimate)", "laptop_macbook_air", 215, 304.1, 11.3,
                     1240, 13.6, false});
  if (lower.starts_with("macbookpro"))
    return estimate({"", "MacBook Pro (Family Estimate)", "laptop_macbook_pro", 221.2, 312.6, 15.5,
                     1550, 14.2, true});
  if (lower.starts_with("macmini"))
    return estimate({"", "Mac mini (Family Estimate)", "desktop_mini", 197, 197, 35.8, 1180,
                     std::nullopt, true});
  if (lower.starts_with("imac"))
    return estimate(
        {"", "iMac (Family Estimate)", "all_in_one_imac", 147, 547, 461, 4430, 23.5, true});
  // The numbered form doesn't name the family, so the chip brand decides instead. An uncatalogued
  // "Mac99,1" whose brand contains "Max" is described as a MacBook Pro, even though some
  // catalogued Max machines are desktops; the result is only an estimate.
  if (is_numbered_mac(lower)) {
    if (lower_brand.find("ultra") != std::string::npos)
      return estimate({"", "Mac Studio (Apple Silicon Estimate)", "desktop_studio", 197, 197, 95,
                       3640, std::nullopt, true});
    if (lower_brand.find("max") != std::string::npos ||
        lower_brand.find("pro") != std::string::npos)
      return estimate({"", "MacBook Pro (Apple Silicon Estimate)", "laptop_macbook_pro", 221.2,
                       312.6, 15.5, 1600, 14.2, true});
    // No known chip tier in the brand: the form factor stays generic and the screen empty, since
    // this could be a desktop or a laptop.
    return estimate({"", "Apple Mac (Family Estimate)", "desktop_or_laptop_generic", 215, 304.1, 15,
                     1400, std::nullopt, true});
  }
  // Dimensions and weights keep their zero defaults here, which stand for unknown. Setting the fan
  // flag keeps the fanless rules of the thermal verdict from applying to an unidentified machine.
  AppleMacPhysicalSpec s;
  s.model_identifier = model.empty() ? "unknown" : model;
  s.marketing_name = "Generic Workstation";
  s.form_factor = "desktop_or_laptop_generic";
  s.has_active_cooling_fan = true;
  s.spec_source = "generic_fallback";
  return s;
}

double memory_gib_one_decimal(std::optional<std::uint64_t> bytes) {
  if (!bytes) return 0;
  // Scaling by ten before rounding and back afterwards keeps one decimal: 8.25 GiB becomes 82.5,
  // then 83, then 8.3. The unit is binary, so 17179869184 bytes give 16.0.
  return round_half_away(static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0) * 10.0) / 10.0;
}

StaticHardwareInfo probe_static_hardware(platform::MachineProbe& probe) {
  const platform::StaticMachineFacts facts = probe.static_facts();
  // A missing fact and one that is empty after cleaning both become nullopt, so the value_or
  // defaults below cover either case.
  auto cleaned = [](const std::optional<std::string>& raw,
                    std::size_t max) -> std::optional<std::string> {
    if (!raw) return std::nullopt;
    std::string text = sanitize_single_line(*raw, max);
    if (text.empty()) return std::nullopt;
    return text;
  };
  StaticHardwareInfo info;
  info.os_name = facts.os_name;
  info.arch = facts.arch;
  info.os_version = cleaned(facts.os_version, 64).value_or("unknown");
  // The fallback is built from the architecture, for example "arm64 CPU".
  info.chip_brand = cleaned(facts.chip_brand, 120).value_or(facts.arch + " CPU");
  const std::string model = cleaned(facts.model_identifier, 64).value_or("unknown");
  if (facts.logical_cores) {
    info.logical_cores = *facts.logical_cores;
  } else {
    // The standard library may return 0 when it can't determine the count, so this fallback
    // reports at least one core.
    const unsigned parallel = std::thread::hardware_concurrency();
    info.logical_cores = parallel == 0 ? 1 : parallel;
  }
  info.perf_cores = facts.perf_cores;
  info.eff_cores = facts.eff_cores;
  info.total_ram_gb = memory_gib_one_decimal(facts.memory_bytes);
  // Must come after chip_brand is set, because the family estimate reads it. A model of "unknown"
  // matches no row or prefix and ends at the generic fallback.
  info.physical_spec = resolve_physical_spec(model, info.chip_brand);
  return info;
}

}  // namespace sorvik::lab
