/*
 * Turns account input into checked, normalised values and derives the stored form of passwords.
 * The password path is a round trip: compose_password_pbkdf2 writes a '$'-separated string and
 * verify_password_pbkdf2 splits it, repeats the derivation with the stored salt and count, and
 * compares the keys. Both run pbkdf2_hmac_sha256, which folds the password into two SHA-256 states
 * once and starts each HMAC from copies of them. The name, email and locale functions work on
 * their own: each cleans the text first, then tests the cleaned form, and the email and locale
 * checks stop at the first broken rule.
 */
#include "sorvik_cv/auth_crypto.hpp"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sorvik_common/text.hpp"
#include "sorvik_cv/versioning.hpp"

namespace sorvik_cv::auth_crypto {
namespace {

// The span borrows the characters without copying them, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Returns -1 for anything but a hex digit, which lets hex_decode test a whole pair with two sign
// checks.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Covers U+0000 to U+001F, then U+007F and the second control block up to U+009F, which plain
// ASCII checks would miss.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// ---- HMAC with the pad blocks folded in once ----

using Digest = std::array<std::uint8_t, 32>;

// Both states depend on the key alone, so one pair serves any number of messages as long as each
// HMAC works on copies.
struct HmacPadStates {
  Sha256State inner = kSha256InitialState;  // after the key ^ 0x36 block
  Sha256State outer = kSha256InitialState;  // after the key ^ 0x5c block
};

HmacPadStates hmac_pad_states(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 64> block{};
  // A key over 64 bytes is replaced by its 32-byte digest, and a shorter one is filled up with
  // zeros. A 65-byte key thus becomes 32 digest bytes and 32 zeros, while a 64-byte key is used as
  // it is.
  if (key.size() > block.size()) {
    Sha256Hasher h;
    h.update(key);
    Digest d = std::move(h).finalize_bytes();
    std::memcpy(block.data(), d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  HmacPadStates pads;
  std::array<std::uint8_t, 64> pad{};
  for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  sha256_compress(pads.inner, pad.data());
  for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  sha256_compress(pads.outer, pad.data());
  return pads;
}

// Finishes SHA-256 over one already-compressed 64-byte block followed by `message`.
Digest finish_after_pad(Sha256State state, std::span<const std::uint8_t> message) {
  // Must be taken before the loop below shortens `message`, and counts the pad block already in
  // the state: a 32-byte message gives (64 + 32) * 8 = 768 bits.
  const std::uint64_t bit_length = (64 + std::uint64_t{message.size()}) * 8;
  while (message.size() >= 64) {
    sha256_compress(state, message.data());
    message = message.subspan(64);
  }
  // Up to 63 bytes are left here, and they need room for the 0x80 marker and the 8-byte length,
  // hence space for two blocks.
  std::uint8_t tail[128] = {};
  if (!message.empty()) std::memcpy(tail, message.data(), message.size());
  tail[message.size()] = 0x80;
  // With 55 bytes left, 55 + 9 = 64 still fits one block; with 56 the length no longer fits and
  // spills into a second.
  const std::size_t blocks = message.size() + 9 > 64 ? 2 : 1;
  // Writes the length big-endian by filling backwards from the last byte of the final block.
  for (std::size_t i = 0; i < 8; ++i)
    tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
  for (std::size_t b = 0; b < blocks; ++b) sha256_compress(state, tail + 64 * b);
  Digest out{};
  // SHA-256 words are output high byte first, whatever the byte order of the machine.
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  return out;
}

// The states are passed by value, so `pads` stays as it was and can be used for the next message.
Digest hmac_with_pads(const HmacPadStates& pads, std::span<const std::uint8_t> message) {
  Digest inner = finish_after_pad(pads.inner, message);
  return finish_after_pad(pads.outer, inner);
}

// Empty fields are kept and the result has at least one element: "$a" gives "" and "a", and empty
// text gives one empty view. The callers rely on this to notice doubled, leading or trailing
// separators. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool is_lower_alpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Has no upper-case range because the email is lowercased before its local part gets here.
bool is_email_local_char(char c) {
  if (is_lower_alpha(c) || is_digit(c)) return true;
  return std::string_view(".!#$%&'*+-/=?^_{}~`|").find(c) != std::string_view::npos;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Accepts both letter cases, and empty text decodes to no bytes. The even length checked first is
// what keeps text[i + 1] in range.
sorvik::Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return sorvik::fail("hex string must have even length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return sorvik::fail("hex string contains invalid character");
    // For "a7" this is 10 * 16 + 7 = 167.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

sorvik::Status validate_password(std::string_view password) {
  // Lengths are measured in decoded characters, not bytes, so eight two-byte letters meet the
  // minimum.
  const std::u32string chars = sorvik::decode_utf8(password);
  if (chars.size() < 8) return sorvik::fail("password must be at least 8 characters");
  if (chars.size() > 128) return sorvik::fail("password must be at most 128 characters");
  // Stays true only if every character is white space; spaces inside or around other characters
  // are accepted and left in place.
  bool blank = true;
  for (char32_t c : chars) {
    if (is_control(c)) return sorvik::fail("password must not contain control characters");
    if (!sorvik::is_unicode_white_space(c)) blank = false;
  }
  if (blank) return sorvik::fail("password must not be blank or whitespace only");
  return {};
}

// No salt goes in, so equal tokens give equal results and a token can be matched by its hash
// alone.
std::string hash_session_token(std::string_view token) {
  return sha256_hex(token);
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message) {
  return hmac_with_pads(hmac_pad_states(key), message);
}

// Derives a single 32-byte output block, so only block index 1 is needed. The two callers here
// check the iteration range before they call.
std::array<std::uint8_t, 32> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                                std::span<const std::uint8_t> salt,
                                                std::uint32_t iterations) {
  Digest out{};
  if (iterations == 0) return out;
  const HmacPadStates pads = hmac_pad_states(password);
  Bytes first(salt.begin(), salt.end());
  first.insert(first.end(), {0, 0, 0, 1});  // block index 1, big-endian
  Digest u = hmac_with_pads(pads, first);
  out = u;
  if (iterations == 1) return out;

  // Every later HMAC hashes 32 bytes after a pad block: one pre-padded block
  // each for the inner and the outer hash, so an iteration is two compressions.
  std::uint8_t inner_block[64] = {};
  std::uint8_t outer_block[64] = {};
  for (std::uint8_t* b : {inner_block, outer_block}) {
    b[32] = 0x80;
    b[62] = 0x03;  // (64 + 32) * 8 = 768 bits
  }
  std::memcpy(inner_block, u.data(), u.size());
  // Overwrites just the first 32 bytes of a block, so the padding set above stays valid through
  // all rounds.
  auto store_be = [](const Sha256State& st, std::uint8_t* dst) {
    for (std::size_t i = 0; i < 8; ++i) {
      dst[4 * i] = static_cast<std::uint8_t>(st[i] >> 24);
      dst[4 * i + 1] = static_cast<std::uint8_t>(st[i] >> 16);
      dst[4 * i + 2] = static_cast<std::uint8_t>(st[i] >> 8);
      dst[4 * i + 3] = static_cast<std::uint8_t>(st[i]);
    }
  };
  // Starts at 1 because the first HMAC is already in `out`; a count of 3 runs this loop twice.
  // Each half starts from a fresh copy of a pad state, since sha256_compress changes the state in
  // place.
  for (std::uint32_t i = 1; i < iterations; ++i) {
    Sha256State st = pads.inner;
    sha256_compress(st, inner_block);
    store_be(st, outer_block);
    st = pads.outer;
    sha256_compress(st, outer_block);
    store_be(st, inner_block);
    // inner_block now holds this round's HMAC, which is both folded into the result and the
    // message of the next round.
    for (std::size_t k = 0; k < out.size(); ++k) out[k] ^= inner_block[k];
  }
  return out;
}

sorvik::Result<std::string> compose_password_pbkdf2(std::string_view password,
                                                    std::span<const std::uint8_t> salt,
                                                    std::uint32_t iterations) {
  // The limits here match those of verify_password_pbkdf2, so a string composed here is one that
  // it can parse. Loosening one side alone would create hashes that never verify.
  if (salt.size() != kPbkdf2SaltBytes) return sorvik::fail("password salt must be 16 bytes");
  if (iterations < kPbkdf2MinIterations || iterations > kPbkdf2MaxIterations)
    return sorvik::fail("password iteration count must be between 100000 and 1000000");
  const auto key = pbkdf2_hmac_sha256(as_bytes(password), salt, iterations);
  // The layout is "$pbkdf2-sha256$i=100000$", 32 hex digits of salt, "$" and 64 hex digits of key.
  return "$pbkdf2-sha256$i=" + std::to_string(iterations) + "$" + hex_encode(salt) + "$" +
         hex_encode(key);
}

// A malformed stored string gives false just as a wrong password does, so the caller cannot tell
// the two apart.
bool verify_password_pbkdf2(std::string_view password, std::string_view stored) {
  const auto fields = split(stored, '$');
  // The leading '$' produces an empty first field, which is why four visible parts make five
  // fields.
  if (fields.size() != 5 || !fields[0].empty() || fields[1] != "pbkdf2-sha256") return false;
  std::string_view count = fields[2];
  if (!count.starts_with("i=")) return false;
  count.remove_prefix(2);
  if (count.empty()) return false;
  for (char c : count)
    if (!is_digit(c)) return false;
  // The text is all digits by now, so parsing can fail only on overflow, as with 4294967296.
  // Leading zeros pass: "0100000" reads as 100000.
  std::uint32_t iterations = 0;
  auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (ec != std::errc() || ptr != count.data() + count.size()) return false;
  // Checked before the derivation, so a stored count cannot make it run longer than the maximum
  // allows.
  if (iterations < kPbkdf2MinIterations || iterations > kPbkdf2MaxIterations) return false;
  // These lengths mean a 16-byte salt and a 32-byte key after decoding, which keeps (*key)[i] in
  // range in the comparison below.
  if (fields[3].size() != 32 || fields[4].size() != 64) return false;
  auto salt = hex_decode(fields[3]);
  auto key = hex_decode(fields[4]);
  if (!salt || !key) return false;

  const auto derived = pbkdf2_hmac_sha256(as_bytes(password), *salt, iterations);
  // Collects the differences of all 32 bytes and has no early exit, so the time taken does not
  // show where the first mismatch lies.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < derived.size(); ++i)
    diff |= static_cast<std::uint8_t>(derived[i] ^ (*key)[i]);
  return diff == 0;
}

// Turns each run of white space into one space, drops control characters and trims both ends: "
// Ann   Lee " becomes "Ann Lee". The result may be empty, which is not reported as an error.
std::string collapse_clean_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool ends_with_run_space = false;
  for (char32_t c : sorvik::decode_utf8(name)) {
    // Tested before the control check, so a character that is both, such as a tab, separates words
    // instead of vanishing.
    if (sorvik::is_unicode_white_space(c)) {
      if (!out.empty() && !ends_with_run_space) {
        out += ' ';
        ends_with_run_space = true;
      }
    } else if (is_control(c)) {
      continue;  // dropped without ending the white-space run
    } else {
      sorvik::append_utf8(out, c);
      ends_with_run_space = false;
    }
  }
  // A run adds at most one space, so removing one character is enough to trim the end.
  if (ends_with_run_space) out.pop_back();
  return out;
}

sorvik::Result<std::string> normalize_and_validate_email(std::string_view email) {
  // The lowercased, trimmed text is what gets tested and returned, so callers should store the
  // result rather than their input.
  const std::string normalized = sorvik::to_ascii_lower(sorvik::trim_unicode(email));
  const std::u32string chars = sorvik::decode_utf8(normalized);
  if (chars.size() < 3 || chars.size() > 254)
    return sorvik::fail("email must be between 3 and 254 characters");
  for (char32_t c : chars)
    if (sorvik::is_unicode_white_space(c) || is_control(c))
      return sorvik::fail("email must not contain whitespace or control characters");
  // Comes after the white-space test, so a non-ASCII space is reported as white space and not as a
  // foreign character.
  for (char32_t c : chars)
    if (c > 0x7F) return sorvik::fail("email must contain ASCII characters only");

  // ASCII from here on, so bytes are characters.
  const auto at = normalized.find('@');
  if (at == std::string::npos) return sorvik::fail("email must contain an '@' separator");
  if (normalized.find('@', at + 1) != std::string::npos)
    return sorvik::fail("email must contain exactly one '@' separator");
  const std::string_view local = std::string_view(normalized).substr(0, at);
  const std::string_view domain = std::string_view(normalized).substr(at + 1);

  if (local.empty() || local.size() > 64)
    return sorvik::fail("email local part must be between 1 and 64 characters");
  // Reading front() and back() depends on the empty check just above.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return sorvik::fail("email local part has invalid dot placement");
  for (char c : local)
    if (!is_email_local_char(c))
      return sorvik::fail("email local part contains invalid characters");

  if (domain.size() < 3 || domain.size() > 253 || domain.find('.') == std::string_view::npos)
    return sorvik::fail("email domain must be a valid hostname with a top-level domain");
  const auto labels = split(domain, '.');
  // Since split keeps empty parts, "a..com", ".a.com" and "a.com." each yield an empty label and
  // fail here.
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63)
      return sorvik::fail("email domain label length is invalid");
    if (label.front() == '-' || label.back() == '-')
      return sorvik::fail("email domain labels must not start or end with '-'");
    for (char c : label)
      if (!is_lower_alpha(c) && !is_digit(c) && c != '-')
        return sorvik::fail("email domain labels must contain only [a-z0-9-]");
  }
  const std::string_view tld = labels.back();
  bool tld_letters = tld.size() >= 2;
  for (char c : tld) tld_letters = tld_letters && is_lower_alpha(c);
  if (!tld_letters) return sorvik::fail("email top-level domain must be at least 2 ASCII letters");
  return normalized;
}

// ---- user-interface locales ----

sorvik::Result<std::string> validate_bcp47_locale(std::string_view tag) {
  // Lowercases the whole tag and turns '_' into '-', so "en_US" is returned as "en-us".
  std::string normalized = sorvik::to_ascii_lower(sorvik::trim_unicode(tag));
  for (char& c : normalized)
    if (c == '_') c = '-';
  // With every byte below 0x80, the byte count tested next is also the character count.
  bool ascii = true;
  for (char c : normalized) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (normalized.size() < 2 || normalized.size() > 16 || !ascii)
    return sorvik::fail("locale tag must be 2 to 16 ASCII characters");
  const auto subtags = split(normalized, '-');
  if (subtags.size() > 3) return sorvik::fail("locale tag must have 1 to 3 subtags");
  const std::string_view primary = subtags.front();
  // An empty first subtag, as in "-us", fails on its size.
  bool primary_ok = primary.size() == 2 || primary.size() == 3;
  for (char c : primary) primary_ok = primary_ok && is_lower_alpha(c);
  if (!primary_ok)
    return sorvik::fail("locale primary language subtag must be 2 or 3 ASCII letters");
  // A trailing hyphen, as in "en-", leaves an empty subtag that is refused here.
  for (std::size_t i = 1; i < subtags.size(); ++i) {
    bool ok = subtags[i].size() >= 2 && subtags[i].size() <= 8;
    for (char c : subtags[i]) ok = ok && (is_lower_alpha(c) || is_digit(c));
    if (!ok)
      return sorvik::fail("locale subtags must be 2 to 8 lowercase ASCII alphanumeric chars");
  }
  return normalized;
}

// The first value of each row is compared with a lowercased tag, so it must be lower case itself
// or it would never match.
std::vector<UiLocaleDescriptor> supported_ui_locales_catalog() {
  return {
      {"en", "English", "English", "ltr", "en-US", true, "complete"},
      {"vi", "Ti\u1EBFng Vi\u1EC7t", "Vietnamese", "ltr", "vi-VN", false, "complete"},
  };
}

std::string resolve_supported_ui_locale(std::string_view tag) {
  auto normalized = validate_bcp47_locale(tag);
  // An unusable tag falls back to English instead of returning an error.
  if (!normalized) return "en";
  const auto catalog = supported_ui_locales_catalog();
  for (const auto& entry : catalog)
    if (entry.code == *normalized) return entry.code;
  // Tried only after the exact match: "vi_VN" becomes "vi-vn", matches no code, and is then found
  // by "vi". A tag without a hyphen is taken whole.
  const std::string_view primary = std::string_view(*normalized).substr(0, normalized->find('-'));
  for (const auto& entry : catalog)
    if (entry.code == primary) return entry.code;
  return "en";
}

}  // namespace sorvik_cv::auth_crypto
