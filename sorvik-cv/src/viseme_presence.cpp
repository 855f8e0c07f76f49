/*
 * Turns text into viseme and reaction classes and back through fixed tables, and writes an
 * alignment result as JSON. The ordinal ties the parts together: parsing finds a table row and
 * passes its index to from_ordinal, and the accessors later use the stored value to index the same
 * tables. Row order is therefore part of the contract, for the sound tables as well. Text that
 * matches no row gives an empty optional, and the tables are not written to once they are set up.
 */
#include "sorvik_cv/viseme_presence.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "sorvik_common/text.hpp"

namespace sorvik_cv {
namespace {

struct VisemeInfo {
  std::string_view code;
  std::string_view long_name;
  // Both upper-case forms must be spelled in ASCII capitals, because from_code folds only the
  // input and compares these as they stand.
  std::string_view upper_long_name;
  std::string_view upper_snake_name;
};

constexpr std::array<VisemeInfo, VisemeClass::kCount> kVisemes = {{
    {"V0", "v0SilenceRest", "V0SILENCEREST", "V0_SILENCE_REST"},
    {"V1", "v1BilabialPbm", "V1BILABIALPBM", "V1_BILABIAL_PBM"},
    {"V2", "v2LabiodentalFvPh", "V2LABIODENTALFVPH", "V2_LABIODENTAL_FV_PH"},
    {"V3", "v3InterdentalTh", "V3INTERDENTALTH", "V3_INTERDENTAL_TH"},
    {"V4", "v4AlveolarCoronal", "V4ALVEOLARCORONAL", "V4_ALVEOLAR_CORONAL"},
    {"V5", "v5PostalveolarShChTr", "V5POSTALVEOLARSHCHTR", "V5_POSTALVEOLAR_SH_CH_TR"},
    {"V6", "v6OpenUnroundedAaEe", "V6OPENUNROUNDEDAAEE", "V6_OPEN_UNROUNDED_AA_EE"},
    {"V7", "v7SpreadFrontIyEuUo", "V7SPREADFRONTIYEUUO", "V7_SPREAD_FRONT_IY_EU_UO"},
    {"V8", "v8RoundedBackOoUuW", "V8ROUNDEDBACKOOUUW", "V8_ROUNDED_BACK_OO_UU_W"},
}};

// Row i is the code of ordinal i. Codes must stay lower case, since from_code lowers the input but
// only strips underscores from these.
constexpr std::array<std::string_view, ReactionClass::kCount> kReactionCodes = {
    "focused",          "confused",        "smiling",        "silent_shadowing",
    "looking_at_paper", "distracted_away", "blinking_tired", "nodding",
    "shaking_head",     "raise_hand",      "writing"};

using SoundTable = std::array<std::vector<std::string_view>, VisemeClass::kCount>;

// Built once, on the first call. The views point at string literals, so they stay valid for the
// whole run.
const SoundTable& english_sounds() {
  static const SoundTable table = {{
      {"rest", "pause"},
      {"p", "b", "m"},
      {"f", "v"},
      {"th (thin)", "th (this)"},
      {"t", "d", "n", "l", "s", "z", "k", "g"},
      {"sh", "ch", "j", "zh", "r"},
      {"aa", "ae", "ah", "eh"},
      {"iy", "ih", "ey", "er"},
      {"oo", "ow", "uw", "w"},
  }};
  return table;
}

const SoundTable& vietnamese_sounds() {
  static const SoundTable table = {{
      {"rest", "pause"},
      {"p", "b", "m"},
      {"ph", "v"},
      {"th"},
      {"t", "d", "\u0111", "n", "l", "s", "x", "nh", "ng"},
      {"tr", "ch", "r", "gi"},
      {"a", "\u0103", "\u00e2", "e"},
      {"i", "y", "\u00ea", "\u01b0", "\u01a1"},
      {"o", "\u00f4", "u", "qu"},
  }};
  return table;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// JSON has no number form for NaN or infinity, so both become null.
sorvik::Json finite_or_null(double v) {
  return std::isfinite(v) ? sorvik::Json(v) : sorvik::Json();
}

}  // namespace

std::optional<VisemeClass> VisemeClass::from_code(std::string_view text) {
  text = sorvik::trim_unicode(text);
  if (text.empty()) return std::nullopt;
  // Only ASCII letters are folded, and the whole text must match: " v1_bilabial_pbm " is trimmed,
  // becomes V1_BILABIAL_PBM and gives ordinal 1.
  const std::string upper = upper_ascii(text);
  for (std::size_t i = 0; i < kVisemes.size(); ++i) {
    const auto& v = kVisemes[i];
    if (upper == v.code || upper == v.upper_long_name || upper == v.upper_snake_name)
      return from_ordinal(i);
  }
  return std::nullopt;
}

std::optional<VisemeClass> VisemeClass::from_ordinal(std::size_t ordinal) {
  if (ordinal >= kCount) return std::nullopt;
  return VisemeClass(static_cast<Value>(ordinal));
}

std::string_view VisemeClass::code() const {
  return kVisemes[value_].code;
}
std::string_view VisemeClass::long_name() const {
  return kVisemes[value_].long_name;
}

// Every language that is_vietnamese_lang rejects, the empty one included, gets the English sounds.
// The views are copied into strings the caller owns.
std::vector<std::string> VisemeClass::possible_sounds(std::string_view lang) const {
  const auto& table = is_vietnamese_lang(lang) ? vietnamese_sounds() : english_sounds();
  const auto& sounds = table[value_];
  return {sounds.begin(), sounds.end()};
}

// Compares letters and digits alone, so case and separators do not matter: "Raise-Hand" becomes
// "raisehand", equals raise_hand without its underscore and gives ordinal 9. Text without an ASCII
// letter or digit gives none.
std::optional<ReactionClass> ReactionClass::from_code(std::string_view text) {
  std::string key;
  for (char c : sorvik::trim_unicode(text)) {
    if (c >= 'A' && c <= 'Z') {
      key += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key += c;
    }
  }
  if (key.empty()) return std::nullopt;
  for (std::size_t i = 0; i < kReactionCodes.size(); ++i) {
    std::string plain;
    for (char c : kReactionCodes[i])
      if (c != '_') plain += c;
    if (key == plain) return from_ordinal(i);
  }
  return std::nullopt;
}

std::optional<ReactionClass> ReactionClass::from_ordinal(std::size_t ordinal) {
  if (ordinal >= kCount) return std::nullopt;
  return ReactionClass(static_cast<Value>(ordinal));
}

std::string_view ReactionClass::code() const {
  return kReactionCodes[value_];
}

// Accepts tags by prefix, such as "vi-VN", and names by substring, such as "Tieng Viet".
bool is_vietnamese_lang(std::string_view lang) {
  const std::string t = sorvik::to_ascii_lower(sorvik::trim_unicode(lang));
  if (t.size() >= 2 && t.starts_with("vi")) return true;
  return t.find("viet") != std::string::npos;
}

void to_json(sorvik::Json& j, const VisemeAlignmentResult& r) {
  // Absent or non-finite scores are written as null rather than left out, so the object has the
  // same keys for every result.
  j = sorvik::Json{
      {"language", r.language},
      {"targetPhrase", r.target_phrase},
      {"expectedVisemes", r.expected_visemes},
      {"observedVisemes", r.observed_visemes},
      {"visualMatch", finite_or_null(r.visual_match)},
      {"acousticScore", r.acoustic_score ? finite_or_null(*r.acoustic_score) : sorvik::Json()},
      {"dtwSimilarity", finite_or_null(r.dtw_similarity)},
      {"combinedScore", finite_or_null(r.combined_score)},
      {"visualOnlyEstimate", r.visual_only_estimate},
      {"homopheneWarning",
       r.homophene_warning ? sorvik::Json(*r.homophene_warning) : sorvik::Json()},
      {"coachingHints", r.coaching_hints},
  };
}

}  // namespace sorvik_cv
