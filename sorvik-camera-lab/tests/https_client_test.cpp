#include "http/https_client.hpp"

#include <gtest/gtest.h>

namespace sorvik::lab::http {
namespace {

TEST(HttpsClientAddress, ParsesOnlyStrictLiterals) {
  struct Case {
    const char* text;
    std::optional<const char*> canonical;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", "8.8.8.8"},          {"255.255.255.255", "255.255.255.255"},
      {"2A00:0::1", "2a00::1"},        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"010.0.0.1", std::nullopt},     {"1.2.3", std::nullopt},
      {"256.0.0.1", std::nullopt},     {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},         {"cloud.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.text);
    ASSERT_EQ(ip.has_value(), c.canonical.has_value()) << c.text;
    if (ip) {
      EXPECT_EQ(ip->to_string(), *c.canonical);
    }
  }
  EXPECT_EQ(IpAddress::parse("1.2.3.4"), IpAddress::v4(1, 2, 3, 4));
}

TEST(HttpsClientResolver, ResolvesLiteralsAndHonoursTheDeadline) {
  auto now = std::chrono::steady_clock::now();
  auto literal = system_resolve("127.0.0.1", 443, now + std::chrono::seconds(5));
  ASSERT_TRUE(literal) << literal.error().chain();
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ(literal->front().to_string(), "127.0.0.1");
  // A deadline already past gives up without waiting for the lookup.
  auto late = system_resolve("cloud.invalid", 443, now - std::chrono::seconds(1));
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace sorvik::lab::http
