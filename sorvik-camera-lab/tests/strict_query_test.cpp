/*
 * Checks how a raw URL query string is read into typed records, from splitting and
 * percent-decoding to number parsing and the exact texts of refusals. A local record with one
 * optional member per tested type goes through read_query, and is turned back into text so that a
 * success and an error can be compared in the same way. The later tests use LimitQuery: one shows
 * that the raw query is read and how a refusal becomes an HTTP reply, the other how read_limit
 * applies its default and range.
 */
#include "server/strict_query.hpp"

#include <gtest/gtest.h>

#include <charconv>

namespace sorvik::lab {
namespace {

// Members are optional so that an absent key differs from an empty one: an empty query leaves text
// unset, while "text" without a value sets it to an empty string. The four unsigned widths let
// rows probe each type's own limit, such as 255 against 256.
struct Probe {
  std::optional<std::string> text;
  std::optional<std::uint8_t> small;
  std::optional<std::uint16_t> medium;
  std::optional<std::uint32_t> wide;
  std::optional<std::uint64_t> big;
  std::optional<std::int64_t> offset;
  std::optional<double> max_z_mm;
  std::optional<bool> flag;
  std::optional<std::string> session_id;
  // Ties query keys to members. An entry with two names accepts either, and the first is the one a
  // duplicate error shows, so even sessionId=a&sessionId=a is reported as `session_id`.
  static constexpr auto query_fields() {
    return std::tuple{query_field("text", &Probe::text),
                      query_field("small", &Probe::small),
                      query_field("medium", &Probe::medium),
                      query_field("wide", &Probe::wide),
                      query_field("big", &Probe::big),
                      query_field("offset", &Probe::offset),
                      query_field("max_z_mm", "maxZMm", &Probe::max_z_mm),
                      query_field("flag", &Probe::flag),
                      query_field("session_id", "sessionId", &Probe::session_id)};
  }
};

// The members that were set, as "key=value;" in declared order.
std::string describe(const Probe& p) {
  std::string out;
  auto add = [&](const char* key, const auto& member) {
    // Unset members leave no trace, so an empty result means that no field was read.
    if (!member) return;
    out += key;
    out += '=';
    using V = std::remove_cvref_t<decltype(*member)>;
    // The choice has to be made at compile time, since the number branch would not compile for the
    // other types: std::to_chars takes no string, and its bool overload is deleted.
    if constexpr (std::is_same_v<V, std::string>) {
      out += *member;
    } else if constexpr (std::is_same_v<V, bool>) {
      out += *member ? "true" : "false";
    } else {
      // Large enough for each type here, as a 64-bit integer needs at most 20 characters and the
      // shortest form of a double at most 24. The result's error code is therefore not looked at.
      char buffer[64];
      // std::to_chars writes no terminating zero, so the returned pointer marks where the text
      // ends. It also prints the 8-bit member as a number, where a stream would print a character.
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *member).ptr);
    }
    out += ';';
  };
  // The order of these calls fixes the order in the expected strings, whatever order the query
  // used.
  add("text", p.text);
  add("small", p.small);
  add("medium", p.medium);
  add("wide", p.wide);
  add("big", p.big);
  add("offset", p.offset);
  add("max_z_mm", p.max_z_mm);
  add("flag", p.flag);
  add("session_id", p.session_id);
  return out;
}

TEST(StrictQuery, ReadsTypedFieldsAndRefusesWithTheReason) {
  struct Case {
    const char* query;
    const char* expected;  // the described record, or the error
  };
  // Decoding comes before parsing, which explains the plus signs. In "small=+5" the plus becomes a
  // space and is refused as an invalid digit, while "small=%2B5" decodes to "+5" and gives 5.
  // Out-of-range input differs by type: 256 is refused for the 8-bit member, but 1e400 is accepted
  // as infinity and 1e-400 as 0.
  const std::vector<Case> cases = {
      // Splitting and decoding, as the server's decoded map does.
      {"", ""},
      {"text=a+b%20c", "text=a b c;"},
      {"text=%2B%26%3D", "text=+&=;"},
      {"te%78t=x", "text=x;"},
      {"text", "text=;"},
      {"text=a=b", "text=a=b;"},
      {"&&text=x&", "text=x;"},
      {"text=%FF", "text=\xEF\xBF\xBD;"},
      {"text=%zz", "invalid percent escape in the query string"},
      {"te%7=x", "invalid percent escape in the query string"},
      // Unknown keys are ignored, even repeated or with bad values; letter case matters.
      {"other=1&other=x&Text=3&small=2", "small=2;"},
      // Two spellings, one key.
      {"session_id=s1", "session_id=s1;"},
      {"sessionId=s2", "session_id=s2;"},
      {"session_id=a&sessionId=b", "duplicate field `session_id`"},
      {"sessionId=a&sessionId=a", "duplicate field `session_id`"},
      {"flag=true&flag=true", "duplicate field `flag`"},
      // A repeat is refused before its value is read; a bad value names the key as given.
      {"small=1&small=x", "duplicate field `small`"},
      {"small=x&small=1", "small: invalid digit found in string"},
      {"maxZMm=x", "maxZMm: invalid float literal"},
      // Unsigned integers.
      {"small=255&medium=65535&wide=4294967295&big=18446744073709551615",
       "small=255;medium=65535;wide=4294967295;big=18446744073709551615;"},
      {"small=007", "small=7;"},
      {"small=%2B5", "small=5;"},
      {"small=true", "small: invalid digit found in string"},
      {"small=256", "small: number too large to fit in target type"},
      {"medium=70000", "medium: number too large to fit in target type"},
      {"wide=4294967296", "wide: number too large to fit in target type"},
      {"big=18446744073709551616", "big: number too large to fit in target type"},
      {"small=", "small: cannot parse integer from empty string"},
      {"small", "small: cannot parse integer from empty string"},
      {"small=+5", "small: invalid digit found in string"},
      {"small=-1", "small: invalid digit found in string"},
      {"small=%2B", "small: invalid digit found in string"},
      {"small=1.0", "small: invalid digit found in string"},
      {"small=0x1", "small: invalid digit found in string"},
      // Signed.
      {"offset=-9223372036854775808", "offset=-9223372036854775808;"},
      {"offset=%2B9223372036854775807", "offset=9223372036854775807;"},
      {"offset=9223372036854775808", "offset: number too large to fit in target type"},
      {"offset=-9223372036854775809", "offset: number too small to fit in target type"},
      {"offset=-", "offset: invalid digit found in string"},
      // Booleans.
      {"flag=true", "flag=true;"},
      {"flag=false", "flag=false;"},
      {"flag=1", "flag: provided string was not `true` or `false`"},
      {"flag=TRUE", "flag: provided string was not `true` or `false`"},
      {"flag=", "flag: provided string was not `true` or `false`"},
      // Floating point: decimal forms, special names in any case; callers decide on them.
      {"max_z_mm=1.5", "max_z_mm=1.5;"},
      {"max_z_mm=-.5", "max_z_mm=-0.5;"},
      {"max_z_mm=%2B7.", "max_z_mm=7;"},
      {"max_z_mm=2E-2", "max_z_mm=0.02;"},
      {"max_z_mm=1e%2B3", "max_z_mm=1000;"},
      {"max_z_mm=NaN", "max_z_mm=nan;"},
      {"max_z_mm=-inf", "max_z_mm=-inf;"},
      {"maxZMm=Infinity", "max_z_mm=inf;"},
      {"max_z_mm=1e400", "max_z_mm=inf;"},
      {"max_z_mm=1e-400", "max_z_mm=0;"},
      {"max_z_mm=", "max_z_mm: cannot parse float from empty string"},
      {"max_z_mm=.", "max_z_mm: invalid float literal"},
      {"max_z_mm=1e", "max_z_mm: invalid float literal"},
      {"max_z_mm=0x10", "max_z_mm: invalid float literal"},
      {"max_z_mm=nan(1)", "max_z_mm: invalid float literal"},
      {"max_z_mm=infinit", "max_z_mm: invalid float literal"},
      {"max_z_mm=+1", "max_z_mm: invalid float literal"},
      {"max_z_mm=1,5", "max_z_mm: invalid float literal"},
  };
  for (const auto& c : cases) {
    // One comparison serves both outcomes, so a row also fails when a query is accepted that
    // should be refused, or the other way round.
    auto read = read_query<Probe>(c.query);
    EXPECT_EQ(read ? describe(*read) : read.error().message(), c.expected) << c.query;
  }
}

TEST(StrictQuery, ReadsTheRawQueryAndAnswersRefusalsInPlainText) {
  // The decoded map has lost the first value; the raw query still holds both.
  HttpRequest request;
  request.raw_query = "limit=1&limit=2";
  // Disagrees with the raw query on purpose: a reader using this map would return 2 and never
  // notice the repeat.
  request.query = {{"limit", "2"}};
  auto refused = read_query<LimitQuery>(request);
  ASSERT_FALSE(refused);
  HttpResponse reply = query_rejection(refused.error());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "Failed to deserialize query string: duplicate field `limit`");

  // The map still holds 2 from above, so reading 3 shows again that only the raw text counts.
  request.raw_query = "limit=%2B3";
  auto read = read_query<LimitQuery>(request);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->limit, 3u);
}

TEST(StrictQuery, LimitQueryDefaultsClampsAndRefusesWithExactTexts) {
  struct Case {
    const char* query;
    const char* expected;  // the limit read with default 20 and range 1..100, or the reply body
  };
  // Parsing happens before clamping. 18446744073709551615 still fits 64 bits and is lowered to
  // 100, while one more no longer parses and is refused instead of clamped. A limit of 0 is raised
  // to 1.
  const std::vector<Case> cases = {
      {"", "20"},
      {"other=1&other=x&Limit=3", "20"},
      {"limit=0", "1"},
      {"limit=99999", "100"},
      {"limit=007", "7"},
      {"limit=%2B7", "7"},
      {"limit=18446744073709551615", "100"},
      {"limit=",
       "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit",
       "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit=+7", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=1.5", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=1e3", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=ten", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=18446744073709551616",
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"limit=5&limit=5", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.raw_query = c.query;
    // 20 is returned when the key is absent and 100 is the upper bound; the lower bound of 1 is
    // not an argument.
    auto limit = read_limit(request, 20, 100);
    if (limit) {
      EXPECT_EQ(std::to_string(*limit), c.expected) << c.query;
    } else {
      HttpResponse reply = query_rejection(limit.error());
      EXPECT_EQ(reply.status, 400) << c.query;
      EXPECT_EQ(reply.body, c.expected) << c.query;
    }
  }
}

}  // namespace
}  // namespace sorvik::lab
