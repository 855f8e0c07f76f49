#pragma once
// The presence vocabulary: the nine viseme classes (mouth shapes) and eleven
// learner-reaction classes, their codes and parsing, the sounds behind each
// viseme per language, and the record of a viseme-sequence alignment.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik_cv {

class VisemeClass {
 public:
  // The ordinal indexes every per-viseme table (model classes, training lists).
  enum Value : std::uint8_t { V0, V1, V2, V3, V4, V5, V6, V7, V8 };
  static constexpr std::size_t kCount = 9;

  constexpr VisemeClass(Value v) : value_(v) {}  // NOLINT: implicit by design

  // The code or long name in any letter case, with or without underscores
  // ("V3", "v0SilenceRest", "V2_LABIODENTAL_FV_PH"); surrounding white space ignored.
  static std::optional<VisemeClass> from_code(std::string_view text);
  static std::optional<VisemeClass> from_ordinal(std::size_t ordinal);

  constexpr std::size_t ordinal() const { return value_; }
  constexpr Value value() const { return value_; }
  std::string_view code() const;       // "V0" … "V8"
  std::string_view long_name() const;  // "v0SilenceRest" …
  // The sounds of this class in the language's table (Vietnamese or English).
  std::vector<std::string> possible_sounds(std::string_view lang) const;

  friend constexpr bool operator==(VisemeClass, VisemeClass) = default;

 private:
  Value value_;
};

class ReactionClass {
 public:
  enum Value : std::uint8_t {
    Focused,
    Confused,
    Smiling,
    SilentShadowing,
    LookingAtPaper,
    DistractedAway,
    BlinkingTired,
    Nodding,
    ShakingHead,
    RaiseHand,
    Writing,
  };
  static constexpr std::size_t kCount = 11;

  constexpr ReactionClass(Value v) : value_(v) {}  // NOLINT: implicit by design

  // Letters and digits only are compared, case-insensitively: "Looking-At-Paper",
  // "raise hand!" and "LOOKING_AT_PAPER" all name their class.
  static std::optional<ReactionClass> from_code(std::string_view text);
  static std::optional<ReactionClass> from_ordinal(std::size_t ordinal);

  constexpr std::size_t ordinal() const { return value_; }
  constexpr Value value() const { return value_; }
  std::string_view code() const;  // "focused", "silent_shadowing", …

  friend constexpr bool operator==(ReactionClass, ReactionClass) = default;

 private:
  Value value_;
};

// True for tags beginning "vi" or holding "viet" (case-insensitive, trimmed).
// Any text beginning "vi" counts, even a word such as "video".
bool is_vietnamese_lang(std::string_view lang);

struct VisemeAlignmentResult {
  std::string language;
  std::string target_phrase;
  std::vector<std::string> expected_visemes;  // short codes "V0" … "V8"
  std::vector<std::string> observed_visemes;
  double visual_match = 0;
  std::optional<double> acoustic_score;
  double dtw_similarity = 0;
  double combined_score = 0;
  bool visual_only_estimate = true;
  std::optional<std::string> homophene_warning;
  std::vector<std::string> coaching_hints;
};

// All eleven keys, absent and non-finite values as null.
void to_json(sorvik::Json& j, const VisemeAlignmentResult& result);

// Appends the hint unless an entry equal to it byte for byte is already there.
void push_unique_hint(std::vector<std::string>& hints, std::string_view hint);

// Each run of equal neighbours kept once.
std::vector<VisemeClass> collapse_consecutive_visemes(std::span<const VisemeClass> visemes);

// The mouth shapes a phrase should produce under the language's letter rules
// (Vietnamese or English), with no two equal neighbours.
std::vector<VisemeClass> target_phrase_to_visemes(std::string_view phrase, std::string_view lang);

// The alignment uses at most this many expected and observed (non-rest) classes,
// which bounds its tables whatever the caller passes.
inline constexpr std::size_t kMaxAlignedVisemes = 4096;

// Scores the observed mouth shapes against the phrase's; an acoustic score that
// is not finite counts as none. Never fails.
VisemeAlignmentResult align_viseme_sequence(std::span<const VisemeClass> observed,
                                            std::string_view target_phrase, std::string_view lang,
                                            std::optional<double> acoustic_score = std::nullopt);

}  // namespace sorvik_cv
