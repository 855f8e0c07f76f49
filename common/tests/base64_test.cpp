#include "sorvik_common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvik {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Base64, DecodesCanonicalTextAndEncodesBack) {
  struct Case {
    std::string encoded, decoded;
  };
  // RFC 4648 section 10, plus the all-ones trailing symbols that stay canonical.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"Zg==", "f"},
                                         {"Zm8=", "fo"},
                                         {"Zm9v", "foo"},
                                         {"Zm9vYg==", "foob"},
                                         {"Zm9vYmE=", "fooba"},
                                         {"Zm9vYmFy", "foobar"},
                                         {"QQ==", "A"},
                                         {"+/8=", "\xFB\xFF"}}) {
    auto decoded = decode_base64_strict(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().message();
    EXPECT_EQ(as_text(*decoded), c.decoded) << c.encoded;
    const std::vector<std::uint8_t> raw(c.decoded.begin(), c.decoded.end());
    EXPECT_EQ(encode_base64(raw), c.encoded);
  }

  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto back = decode_base64_strict(encode_base64(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(Base64, RefusesWithTheFaultAndItsPosition) {
  struct Case {
    std::string text, message;
  };
  for (const auto& c : std::vector<Case>{
           {"Zm9v-_8=", "invalid character 0x2d '-' at offset 4"},  // URL-safe alphabet
           {"Zm9v\nYmFy", "invalid character 0x0a at offset 4"},    // inner line break
           {" Zm9v", "invalid character 0x20 at offset 0"},
           {"Zg", "missing padding at offset 2"},
           {"Zg=", "missing padding at offset 3"},
           {"Zm8", "missing padding at offset 3"},
           {"Zg===", "extra padding at offset 4"},
           {"Zm9v====", "extra padding at offset 4"},
           {"Zg==Zm8=", "padding misplaced at offset 2"},
           {"Z=g=", "padding misplaced at offset 1"},
           {"Zm9vY", "truncated input: a lone symbol at offset 4"},
           {"Z===", "truncated input: a lone symbol at offset 0"},
           {"QR==", "non-zero trailing bits at offset 1"},
           {"Zm9=", "non-zero trailing bits at offset 2"},
           {"====", "extra padding at offset 0"}}) {
    auto decoded = decode_base64_strict(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.message) << c.text;
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg"},
                                                         {"fo", "Zm8"},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg"},
                                                         {"fooba", "Zm9vYmE"},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xfb\xff", "-_8"},
                                                         {"\xff\xfe\xfd", "__79"}};
  for (const auto& [text, encoded] : vectors) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(encode_base64url_unpadded(bytes), encoded) << encoded;
  }
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff};
  EXPECT_EQ(encode_base64(bytes), "+/8=");
}

}  // namespace
}  // namespace sorvik
