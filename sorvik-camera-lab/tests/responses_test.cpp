#include <gtest/gtest.h>

#include "server/json_body.hpp"
#include "server/responses.hpp"

namespace sorvik::lab {
namespace {

TEST(ApiError, ThreeKeysInOrder) {
  auto r = api_error(429, "rate_limited", "Telemetry write rate limit exceeded.");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"code":"rate_limited","error":"Telemetry write rate limit exceeded.","ok":false})");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.count("cache-control"), 0u);
  EXPECT_EQ(api_error(400, "x", "").body, R"({"code":"x","error":"","ok":false})");
}

TEST(NoStore, ReplacesCacheControl) {
  HttpResponse r;
  r.headers.add("Cache-Control", "max-age=60");
  r.headers.add("cache-control", "public");
  r = with_no_store(std::move(r));
  EXPECT_EQ(r.headers.count("cache-control"), 1u);
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");

  auto page = html_no_store_response("");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.empty());
  EXPECT_EQ(page.headers.entries().size(), 3u);
  EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(page.headers.get("pragma"), "no-cache");
}

struct Probe {
  std::string name;
  int count = 0;
  static constexpr auto json_fields() {
    return std::tuple{json_field("name", &Probe::name), json_field_default("count", &Probe::count)};
  }
};

TEST(JsonBody, RefusalsArePlainTextWithTheirStatus) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;  // 0: accepted
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"name":"a","count":2})", 0, ""},
      {"Application/JSON; charset=utf-8", R"({"name":"a"})", 0, ""},
      {"application/vnd.api+json", R"({"name":"x"})", 0, ""},
      {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonp", "{}", 415, "Expected"},
      {"application/json", "{\"name\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"name":"a","name":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"count":"two"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", "[1]", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    if (c.content_type) req.headers.set("content-type", *c.content_type);
    req.body = c.body;
    auto decoded = decode_json_body<Probe>(req);
    if (c.status == 0) {
      EXPECT_TRUE(decoded.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.body;
    EXPECT_EQ(decoded.error().status, c.status) << c.body;
    EXPECT_TRUE(decoded.error().body.starts_with(c.prefix)) << decoded.error().body;
    EXPECT_EQ(decoded.error().headers.get("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(body_too_large_response().status, 413);
  EXPECT_EQ(body_too_large_response().body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace sorvik::lab
