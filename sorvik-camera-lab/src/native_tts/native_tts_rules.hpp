#pragma once
// The pure rules of native speech: languages, text cleaning, speaking rate,
// client session ids, the voice choice from a listing and the bounded
// per-session maps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_platform/speech_program.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kNativeTtsMaxSessions = 64;
inline constexpr std::size_t kMaxClientSessionIdChars = 80;
inline constexpr std::size_t kMaxTtsTextChars = 600;

struct NativeVoiceInventory {
  bool available = false;
  std::optional<std::string> vi_voice;
  std::optional<std::string> en_voice;
  bool operator==(const NativeVoiceInventory&) const = default;
};

enum class TtsLang { vi, en };

// "vi" or "en".
const char* tts_lang_code(TtsLang lang);

// Trimmed and lower-cased: vi, vi-vn, vi_vn, vietnamese; en, en-us, en_us,
// en-gb, en_gb, english.
std::optional<TtsLang> normalize_tts_lang(std::string_view lang);

struct SanitizedTtsText {
  std::string text;
  std::size_t chars = 0;  // Unicode scalars, not bytes
};

// Whitespace runs become one blank, other control characters vanish, at most
// kMaxTtsTextChars characters; nothing when nothing speakable is left.
std::optional<SanitizedTtsText> sanitize_tts_text(std::string_view text);

// Base 182 (vi) or 185 (en) words per minute times the multiplier clamped to
// 0.6..1.6 (1.0 when absent or not finite), in 32-bit floats, kept to 110..300.
int tts_words_per_minute(TtsLang lang, std::optional<float> rate);

// Keeps A-Z, a-z, 0-9, "-" and "_" up to kMaxClientSessionIdChars; an id
// with nothing left counts as absent.
std::optional<std::string> normalize_client_session_id(std::optional<std::string_view> id);

// Vietnamese: Linh, then the first vi voice, never an English one. English:
// Samantha, Ava, Alex, Daniel, then the first US-English, then the first
// English voice.
NativeVoiceInventory choose_native_voices(const std::vector<platform::SpeechVoice>& voices);

}  // namespace sorvik::lab
