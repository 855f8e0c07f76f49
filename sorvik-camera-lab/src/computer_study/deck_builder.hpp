#pragma once
// Turns one sheet-map document into a study deck (flashcards, quiz questions,
// match pairs, writing tasks) plus the grading data the pages never see.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_study/match_pairs.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

inline constexpr std::string_view kLangEnglish = "en-US";
inline constexpr std::string_view kLangVietnamese = "vi-VN";

struct StudyFlashcard {
  std::string id;
  std::string front_title;
  std::string back_meaning;
  std::string speak_text;
  std::string tone_note;
  std::string card_fill;
  std::optional<std::string> art_url;
  std::string category_badge;
  std::string art_fit;
};

struct StudyQuizChoicePublic {
  std::string id;
  std::string option_letter;
  std::string label;
};

struct StudyQuizQuestion {
  std::string quiz_group;
  std::string prompt;
  std::string speak_text;
  std::vector<StudyQuizChoicePublic> choices;
};

struct StudyWritingTask {
  std::string id;
  std::string subject;
  std::string prompt_vi;
  std::string prompt_en;
  std::string coach_intro;
  std::vector<std::string> starter_chips;
  std::string placeholder_hint;
};

struct ComputerStudyDeck {
  std::uint32_t page_tag_id = 0;
  std::string sheet_id;
  std::string title;
  std::string language;  // kLangEnglish or kLangVietnamese
  std::string subtitle;
  std::string hint_text;
  std::string roleplay_prompt;
  bool is_full_a4 = false;
  std::vector<StudyFlashcard> flashcards;
  std::vector<StudyQuizQuestion> quizzes;
  std::vector<StudyMatchPair> match_pairs;
  std::vector<StudyWritingTask> writing_tasks;
};

struct InternalQuizChoice {
  std::string id;
  std::string quiz_group;
  bool is_correct = false;
  std::string feedback_speak;
  std::string feedback_sub;
};

struct InternalWritingMeta {
  std::string id;
  std::string subject;
  std::string prompt_vi;
  std::string prompt_en;
  std::string expected_answer;
  std::vector<std::string> starter_chips;
  // Every hotspot's Vietnamese then English label: extra vocabulary for grading.
  std::vector<std::string> hotspot_labels;
};

// A deck with its grading data, looked up by id. With repeated ids the later
// entry is the one graded; the public lists keep every entry.
struct DeckEntry {
  ComputerStudyDeck deck;
  std::map<std::string, InternalQuizChoice, std::less<>> quiz_choices;
  std::map<std::string, StudyMatchPair, std::less<>> match_pairs;
  std::map<std::string, InternalWritingMeta, std::less<>> writing_meta;
};

// `key` is the document's sheet-map table key. Nothing when no page tag can
// be had from the document or the key; otherwise always a deck.
std::optional<DeckEntry> build_deck_entry(std::string_view key, const Json& sheet);

// The public deck as sent to the pages (keys in ascending order).
Json deck_to_json(const ComputerStudyDeck& deck);

// "en-US" or "vi-VN" for a writing task, from its subject, its two prompts
// and the deck's language as the fallback.
std::string_view resolve_task_language(std::string_view hint, std::string_view first,
                                       std::string_view second, std::string_view fallback);

// Lower-case words of letters, digits and apostrophes (U+2019 stored as "'"),
// with apostrophes trimmed from each word's ends.
std::vector<std::string> tokenize_words(std::string_view text);

}  // namespace sorvik::lab
