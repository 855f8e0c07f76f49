#include "behavioral_learning/zero_pii_text.hpp"

#include <cstddef>

#include "sorvik_common/text.hpp"

namespace sorvik::lab::behavioral_learning {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Case-insensitive match of `word` (lower-case ASCII) at text[at].
bool matches_folded(std::string_view text, std::size_t at, std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i)
    if (fold(text[at + i]) != word[i]) return false;
  return true;
}

bool starts_home_path(std::string_view text, std::size_t at) {
  const std::size_t r = text.size() - at;
  if (r >= 7 && matches_folded(text, at, "/users/")) return true;
  if (r >= 6 && matches_folded(text, at, "/home/")) return true;
  return r >= 9 && is_ascii_letter(text[at]) && text[at + 1] == ':' && is_separator(text[at + 2]) &&
         matches_folded(text, at + 3, "users") && is_separator(text[at + 8]);
}

}  // namespace

bool is_path_token_terminator(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'':
    case ')': case ',': case ';': case '<': case '>': case ']': case '|': case '}':
      return true;
    default:
      return false;
  }
}

std::string sanitize_zero_pii_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A path start is pure ASCII and never begins on a UTF-8 continuation byte,
  // so testing every byte position equals testing every character position.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!starts_home_path(text, i)) {
      // Copy up to the next byte that could begin a path: "/" or a drive letter.
      const std::size_t from = i++;
      while (i < text.size() && text[i] != '/' && !(i + 1 < text.size() && text[i + 1] == ':')) ++i;
      out.append(text, from, i - from);
      continue;
    }
    out.append(kRedactedPathMarker);
    std::size_t end = i + 1;
    while (end < text.size() && !is_path_token_terminator(text[end])) ++end;
    i = end;
  }
  return out;
}

std::string sanitize_stored_field(std::string_view text, std::size_t limit) {
  const std::string scrubbed = sanitize_zero_pii_text(text);
  std::string out;
  out.reserve(scrubbed.size());
  std::size_t written = 0;
  for (const char32_t c : decode_utf8(scrubbed)) {
    if (written >= limit) break;
    // Control characters vanish: they neither count nor part words.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (is_unicode_white_space(c)) {
      if (written == 0 || out.back() == ' ') continue;
      out.push_back(' ');
    } else {
      append_utf8(out, c);
    }
    ++written;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace sorvik::lab::behavioral_learning
