#pragma once
// The one strict base64 codec: the standard alphabet ("+" and "/"), "="
// padding required and canonical, the leftover bits of the last symbol zero,
// and no other characters (no white space inside). Encoding also speaks the
// URL alphabet ("-" and "_") without padding, as PKCE and JWTs use it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik {

// Fails with a description of the first fault (what and where).
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64url_unpadded(std::span<const std::uint8_t> bytes);

}  // namespace sorvik
