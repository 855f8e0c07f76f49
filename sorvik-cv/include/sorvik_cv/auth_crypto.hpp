#pragma once
// Account helpers: hexadecimal coding, password rules and PBKDF2-HMAC-SHA-256
// password hashing with its stored form, session-token digests, display-name
// and e-mail tidying, and the user-interface locale tags and catalog.
//
// Validators return their normalised result or a short lower-case message that
// the account routes show to the user as it is.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik_cv::auth_crypto {

using Bytes = std::vector<std::uint8_t>;

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts either letter case; the empty text gives no bytes.
sorvik::Result<Bytes> hex_decode(std::string_view text);

// Length 8..128 scalar values, no control characters, not blank.
sorvik::Status validate_password(std::string_view password);

// SHA-256 of the token's bytes as 64 lowercase hexadecimal digits.
std::string hash_session_token(std::string_view token);

// HMAC-SHA-256 (RFC 2104).
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message);

// PBKDF2 (RFC 8018) with HMAC-SHA-256, one 32-byte block. A count of 0 gives
// zeros, which is why a stored form is never composed with a count outside the
// verifier's range.
std::array<std::uint8_t, 32> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                                std::span<const std::uint8_t> salt,
                                                std::uint32_t iterations);

// Stored form "$pbkdf2-sha256$i=<count>$<salt hex>$<key hex>".
inline constexpr std::uint32_t kPbkdf2MinIterations = 100'000;
inline constexpr std::uint32_t kPbkdf2MaxIterations = 1'000'000;
inline constexpr std::uint32_t kPbkdf2StoredIterations = 210'000;
inline constexpr std::size_t kPbkdf2SaltBytes = 16;

// Composes a stored form from a caller-supplied random salt of 16 bytes (the
// library has no random source); counts outside the verifier's range are refused.
sorvik::Result<std::string> compose_password_pbkdf2(
    std::string_view password, std::span<const std::uint8_t> salt,
    std::uint32_t iterations = kPbkdf2StoredIterations);

// True only for a well-formed stored form whose key the password derives to;
// the key comparison takes the same time wherever the keys differ.
bool verify_password_pbkdf2(std::string_view password, std::string_view stored);

// White-space runs become one space, control characters vanish, ends trimmed.
std::string collapse_clean_name(std::string_view name);

// Trimmed, ASCII-lower-cased address, or the first failing check's message.
sorvik::Result<std::string> normalize_and_validate_email(std::string_view email);

// ---- user-interface locales ----

struct UiLocaleDescriptor {
  std::string code;
  std::string native_name;
  std::string english_name;
  std::string direction;
  std::string speech_lang;
  bool is_default = false;
  std::string status;

  friend bool operator==(const UiLocaleDescriptor&, const UiLocaleDescriptor&) = default;
  static constexpr const char* json_name = "UiLocaleDescriptor";
  static constexpr auto json_fields() {
    using D = UiLocaleDescriptor;
    using sorvik::json_field;
    return std::tuple{json_field("code", &D::code),
                      json_field("nativeName", &D::native_name),
                      json_field("englishName", &D::english_name),
                      json_field("direction", &D::direction),
                      json_field("speechLang", &D::speech_lang),
                      json_field("isDefault", &D::is_default),
                      json_field("status", &D::status)};
  }
};

// Trimmed, lower-cased, "_" as "-", checked for the BCP 47 shape (1 to 3 subtags).
sorvik::Result<std::string> validate_bcp47_locale(std::string_view tag);

// English first (the default), then Vietnamese.
std::vector<UiLocaleDescriptor> supported_ui_locales_catalog();

// A catalog code for any tag; "en" when nothing matches.
std::string resolve_supported_ui_locale(std::string_view tag);

}  // namespace sorvik_cv::auth_crypto
