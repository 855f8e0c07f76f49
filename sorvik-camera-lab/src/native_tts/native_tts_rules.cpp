#include "native_tts/native_tts_rules.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Only these separate words; vertical tab, form feed and U+0085 are dropped
// as control characters instead.
bool is_tts_white_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\r':
    case U' ':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool locale_in(std::string_view locale, std::string_view lang) {
  return locale == lang || (locale.size() > lang.size() && locale.starts_with(lang) &&
                            (locale[lang.size()] == '_' || locale[lang.size()] == '-'));
}

// The first voice named `wanted`, exactly, then ignoring ASCII case.
const std::string* find_named(const std::vector<std::string>& voices, std::string_view wanted) {
  for (const std::string& v : voices)
    if (v == wanted) return &v;
  for (const std::string& v : voices)
    if (iequals_ascii(v, wanted)) return &v;
  return nullptr;
}

}  // namespace

const char* tts_lang_code(TtsLang lang) {
  return lang == TtsLang::vi ? "vi" : "en";
}

std::optional<TtsLang> normalize_tts_lang(std::string_view lang) {
  const std::string value = to_ascii_lower(trim_unicode(lang));
  for (std::string_view vi : {"vi", "vi-vn", "vi_vn", "vietnamese"})
    if (value == vi) return TtsLang::vi;
  for (std::string_view en : {"en", "en-us", "en_us", "en-gb", "en_gb", "english"})
    if (value == en) return TtsLang::en;
  return std::nullopt;
}

std::optional<SanitizedTtsText> sanitize_tts_text(std::string_view text) {
  SanitizedTtsText out;
  bool after_blank = false;
  for (char32_t c : decode_utf8(text)) {
    if (is_tts_white_space(c)) {
      if (out.chars == 0 || after_blank) continue;
      if (out.chars == kMaxTtsTextChars) break;
      out.text.push_back(' ');
      ++out.chars;
      after_blank = true;
      continue;
    }
    if (is_control(c)) continue;
    if (out.chars == kMaxTtsTextChars) break;
    append_utf8(out.text, c);
    ++out.chars;
    after_blank = false;
  }
  while (!out.text.empty() && out.text.back() == ' ') {
    out.text.pop_back();
    --out.chars;
  }
  if (out.chars == 0) return std::nullopt;
  return out;
}

int tts_words_per_minute(TtsLang lang, std::optional<float> rate) {
  const float multiplier = rate && std::isfinite(*rate) ? std::clamp(*rate, 0.6F, 1.6F) : 1.0F;
  const float base = lang == TtsLang::vi ? 182.0F : 185.0F;
  const float wpm = base * multiplier;
  return std::clamp(static_cast<int>(round_half_away(static_cast<double>(wpm))), 110, 300);
}

std::optional<std::string> normalize_client_session_id(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  std::string kept;
  for (char c : *id) {
    if (kept.size() == kMaxClientSessionIdChars) break;
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (allowed) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

NativeVoiceInventory choose_native_voices(const std::vector<platform::SpeechVoice>& voices) {
  std::vector<std::string> vi;
  std::vector<std::string> en;
  std::vector<std::string> en_us;
  for (const platform::SpeechVoice& voice : voices) {
    const std::string locale = to_ascii_lower(voice.locale);
    if (locale_in(locale, "vi")) {
      vi.push_back(voice.name);
    } else if (locale_in(locale, "en")) {
      en.push_back(voice.name);
      if (locale == "en_us" || locale == "en-us") en_us.push_back(voice.name);
    }
  }
  NativeVoiceInventory inventory;
  if (const std::string* linh = find_named(vi, "Linh")) {
    inventory.vi_voice = *linh;
  } else if (!vi.empty()) {
    inventory.vi_voice = vi.front();
  }
  for (std::string_view wanted : {"Samantha", "Ava", "Alex", "Daniel"}) {
    if (const std::string* named = find_named(en, wanted)) {
      inventory.en_voice = *named;
      break;
    }
  }
  if (!inventory.en_voice && !en_us.empty()) inventory.en_voice = en_us.front();
  if (!inventory.en_voice && !en.empty()) inventory.en_voice = en.front();
  inventory.available = inventory.vi_voice.has_value() || inventory.en_voice.has_value();
  return inventory;
}

}  // namespace sorvik::lab
