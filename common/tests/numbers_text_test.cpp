#include <gtest/gtest.h>

#include "sorvik_common/numbers.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik {
namespace {

TEST(Numbers, RoundsHalfAwayFromZero) {
  struct Case {
    double value;
    int places;
    double expected;
  };
  for (const auto& c : std::vector<Case>{{2.5, 0, 3.0},
                                         {-2.5, 0, -3.0},
                                         {0.125, 2, 0.13},
                                         {-0.125, 2, -0.13},
                                         {1.04999, 1, 1.0},
                                         {12.3456, 3, 12.346}}) {
    EXPECT_DOUBLE_EQ(round_half_away(c.value, c.places), c.expected) << c.value;
  }
  EXPECT_EQ(format_fixed(2.25, 1), "2.3");
  EXPECT_EQ(format_fixed(-0.04, 1), "0.0");
  EXPECT_EQ(format_shortest(0.1), "0.1");
  EXPECT_EQ(format_shortest(3.0), "3");
}

TEST(Text, Utf8AndTrimming) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_TRUE(is_valid_utf8("Vi\xE1\xBB\x87t"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
  EXPECT_EQ(make_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_length("Vi\xE1\xBB\x87t"), 4u);
  EXPECT_EQ(utf8_prefix("Vi\xE1\xBB\x87t", 3), "Vi\xE1\xBB\x87");
  EXPECT_TRUE(iequals_ascii("HTTPS", "https"));
}

TEST(Text, UnicodeWhiteSpace) {
  // U+3000, U+00A0 and U+0085 around; U+200B (zero-width space) is not White_Space.
  EXPECT_EQ(trim_unicode("\xE3\x80\x80\xC2\xA0 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode("\xE2\x80\xA8"), "");
  EXPECT_EQ(decode_utf8("a\xE1\xBB\x87\xFF"), (std::u32string{U'a', U'\u1EC7', U'\uFFFD'}));
}

TEST(Errors, ChainListsOutermostFirst) {
  Error e = errno_error(2, "open state.json");
  e.context("loading outbox");
  EXPECT_EQ(e.message(), "loading outbox");
  EXPECT_EQ(e.chain(), "loading outbox: open state.json: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sorvik
