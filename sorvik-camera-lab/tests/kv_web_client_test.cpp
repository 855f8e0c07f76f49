#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kv_web_client/kv_web_client_hub.hpp"
#include "kv_web_client/kv_web_client_routes.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "server/app_state.hpp"
#include "sorvik_common/base64.hpp"
#include "support/app_state_fixture.hpp"

namespace sorvik::lab {
namespace {
using namespace kv_web_client;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(KvWebClient, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(pkce_code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(KvWebClient, PercentEncodingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"/", "%2F"},
      {"\xC3\xA9", "%C3%A9"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"kavrano-sorvik://auth/callback", "kavrano-sorvik%3A%2F%2Fauth%2Fcallback"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [text, encoded] : cases)
    EXPECT_EQ(percent_encode_query_component(text), encoded);
}

TEST(KvWebClient, AppVersionTables) {
  for (const char* valid : {"2.29.0", "2.29.0-r81", "1234.12.12-r1234", "0.0.0"})
    EXPECT_TRUE(is_valid_app_version(valid)) << valid;
  for (const char* invalid : {"2.29.0-rc1", "12345.0.0", "1.123.0", "1.2.3.4", "1.2.3-r", "1.2",
                              "+1.2.3", "1.2.3 ", "1..3", "1.2.3-r12345", ""})
    EXPECT_FALSE(is_valid_app_version(invalid)) << invalid;

  const std::pair<std::string, std::string> tags[] = {
      {"3.1.4-r7-feature-x", "3.1.4-r7"},
      {"v3.1.4-r7-feature-x", "3.1.4-r7"},
      {"  v2.30.1  ", "2.30.1"},
      {"V2.30.1", "2.29.0-r81"},
      {"3.1.4-dirty", "3.1.4"},
      {"3.1.4-rc1", "3.1.4"},
      {"", "2.29.0-r81"},
      {"main", "2.29.0-r81"},
  };
  for (const auto& [tag, version] : tags)
    EXPECT_EQ(normalize_app_version_from_build(tag), version) << tag;
}

TEST(KvWebClient, BaseAddressFromTheEnvironment) {
  const std::string builtin = resolve_web_base_url(std::nullopt);
  EXPECT_TRUE(builtin.starts_with("https://"));
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://web.example//", "https://web.example"},
      {" https://web.example/ / ", "https://web.example"},
      {"http://web.example", builtin},
      {"HTTPS://web.example", builtin},
      {"   ", builtin},
      {"https://web.\xff", builtin},
  };
  for (const auto& [env, url] : cases) EXPECT_EQ(resolve_web_base_url(env), url) << *env;
}

// Counts up from `seed`, so every start is predictable and different.
RandomFill counting_random(std::uint8_t seed = 0) {
  return [next = seed](std::span<std::uint8_t> out) mutable -> Status {
    for (auto& b : out) b = next++;
    return {};
  };
}

TEST(KvWebClient, StartGivesTheSessionAndItsAuthorizeAddress) {
  auto clock = std::make_shared<ManualClock>(kNow);
  KvWebClientHub hub("https://web.example", "2.29.0", clock, counting_random());
  auto started = hub.start_pkce();
  ASSERT_TRUE(started) << started.error().message();
  std::vector<std::uint8_t> verifier_bytes(48), state_bytes(24);
  for (std::size_t i = 0; i < 48; ++i) verifier_bytes[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 24; ++i) state_bytes[i] = static_cast<std::uint8_t>(48 + i);
  const std::string verifier = encode_base64url_unpadded(verifier_bytes);
  ASSERT_EQ(verifier.size(), 64u);
  EXPECT_EQ(started->state, encode_base64url_unpadded(state_bytes));
  EXPECT_EQ(started->state.size(), 32u);
  EXPECT_EQ(started->code_challenge, pkce_code_challenge_s256(verifier));
  EXPECT_EQ(started->authorize_url,
            "https://web.example/auth/mobile.php?response_type=code&client_id=kavrano-sorvik-desk"
            "&redirect_uri=kavrano-sorvik%3A%2F%2Fauth%2Fcallback&scope=sorvik_desk&state=" +
                started->state + "&code_challenge=" + started->code_challenge +
                "&code_challenge_method=S256");
  EXPECT_EQ(dump_json(OrderedJson(*started)).substr(0, 40),
            R"({"ok":true,"contract_version":"1.0.0","c)");

  // An endpoint already given is used as it is; the contract appends once more.
  KvWebClientHub ready("https://web.example/auth/mobile.php", "2.29.0", clock);
  EXPECT_TRUE(ready.start_pkce()->authorize_url.starts_with(
      "https://web.example/auth/mobile.php?response_type=code&"));
  EXPECT_EQ(ready.contract_status()["pkce"]["authorize_endpoint"],
            "https://web.example/auth/mobile.php/auth/mobile.php");
}

TEST(KvWebClient, RealStartsDifferAndUseTheUrlAlphabet) {
  KvWebClientHub hub("https://web.example", "2.29.0");
  std::set<std::string> states, challenges;
  for (int i = 0; i < 2; ++i) {
    auto started = hub.start_pkce();
    ASSERT_TRUE(started);
    for (const std::string* text : {&started->state, &started->code_challenge})
      EXPECT_EQ(text->find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    EXPECT_EQ(started->code_challenge.size(), 43u);
    states.insert(started->state);
    challenges.insert(started->code_challenge);
  }
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(challenges.size(), 2u);
}

TEST(KvWebClient, PendingSessionsAreCappedAndExpire) {
  auto clock = std::make_shared<ManualClock>(kNow);
  KvWebClientHub hub("https://web.example", "2.29.0", clock, counting_random());
  auto pending = [&] { return hub.contract_status()["pkce"]["pending_sessions"].get<int>(); };
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(hub.start_pkce());
    clock->advance(1s);
  }
  EXPECT_EQ(pending(), 16);
  // The oldest kept one started at kNow + 1 s; now is kNow + 17 s.
  clock->advance(283s);
  EXPECT_EQ(pending(), 16) << "299 s old stays";
  clock->advance(1s);
  EXPECT_EQ(pending(), 15) << "300 s old goes";
  // A clock set back leaves sessions from the future behind.
  clock->advance(-3600s);
  EXPECT_EQ(pending(), 0);
}

TEST(KvWebClient, FailuresStoreNothing) {
  auto clock = std::make_shared<ManualClock>(kNow);
  struct Case {
    std::string base;
    RandomFill random;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"https://web.example",
       [](std::span<std::uint8_t>) -> Status { return fail("csprng_failed"); }, "csprng_failed"},
      {"http://web.example", counting_random(),
       "authorize base URL must be a valid https:// origin"},
      {"https://web example", counting_random(),
       "authorize base URL must be a valid https:// origin"},
      {"https://web\\example", counting_random(),
       "authorize base URL must be a valid https:// origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    AppState state;
    state.kv_web = std::make_shared<KvWebClientHub>(c.base, "2.29.0", clock, c.random);
    const HttpResponse r = api_desktop_kv_web_pkce_start(state, HttpRequest{});
    EXPECT_EQ(r.status, 500);
    const Json body = parse_json_strict(r.body).value();
    EXPECT_EQ(body["code"], "pkce_start_failed");
    EXPECT_EQ(body["error"], c.message);
    EXPECT_FALSE(r.headers.get("cache-control"));
    EXPECT_EQ(state.kv_web->contract_status()["pkce"]["pending_sessions"], 0);
  }
}

TEST(KvWebClient, ContractDocument) {
  AppState state;
  state.kv_web = std::make_shared<KvWebClientHub>("https://web.example", "2.29.0",
                                                  std::make_shared<ManualClock>(kNow));
  ASSERT_EQ(api_desktop_kv_web_pkce_start(state, HttpRequest{}).status, 200);
  const HttpResponse r = api_desktop_kv_web_contract_status(state, HttpRequest{});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.get("cache-control"));
  EXPECT_TRUE(r.body.starts_with(R"({"api_base_url":"https://web.example/api/v1","base_url":)"));
  const Json body = parse_json_strict(r.body).value();
  EXPECT_EQ(body["hub_base_url"], kBuiltInCloudHubBaseUrl);
  EXPECT_EQ(body["telemetry_enabled"], true);
  EXPECT_EQ(body["telemetry_queue_depth"], 0);
  EXPECT_EQ(body["sheet_cache"], (Json{{"entries", 0}, {"etag_header", "If-None-Match"}}));
  EXPECT_EQ(body["pkce"]["authenticated"], false);
  EXPECT_EQ(body["pkce"]["pending_sessions"], 1);
  EXPECT_EQ(body["pkce"]["refresh_token_storage"], "os_keychain_only");
  EXPECT_EQ(body["telemetry"]["ring_capacity"], 200);
  // The verifier never leaves the engine.
  EXPECT_EQ(r.body.find("verifier"), std::string::npos);
}

}  // namespace
}  // namespace sorvik::lab
