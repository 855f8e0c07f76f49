/*
 * Tests the health probe from its parts up to a real engine: parsing a raw HTTP response, decoding
 * chunked bodies, choosing and matching the reported version, then probing over a loopback socket.
 * The parsing tests are tables of exact bytes and need no network. The socket tests use a scripted
 * server to force the limits on size and time. The last test starts the built engine and checks
 * its answer, its version and the owner of its port.
 */
#include "status_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "port_owner.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_test_support/eventually.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/scripted_server.hpp"

namespace sorvik::desktop {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReply;
using testing::ScriptedServer;

const std::string kOkBody = R"({"ok":true,"platformVersion":"2.29.0-r81"})";

TEST(StatusParse, AcceptsOnlyA2xxResponseWhoseBodyIsAnObjectWithOkTrue) {
  struct Case {
    std::string response;
    bool healthy;
  };
  // A chunked body counts when its zero-size chunk has arrived. In the rows using this head, 'a'
  // announces the 10 bytes {"ok":true and '1' the closing brace; the same bytes without the final
  // '0' are refused.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Content-Length is not applied: the first row announces 3 bytes and the longer body is still
  // read whole. Bare line feeds, '+201' and an empty version after 'HTTP/' pass, but the slash, a
  // status code and the blank line before the body are required. The string "true" does not count
  // as true.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + kOkBody, true},
      {"HTTP/1.0 200 OK\r\n\r\n" + kOkBody, true},
      {"HTTP/1.1 +201 Created\r\n\r\n" + kOkBody, true},
      {"HTTP/1.1 200 OK\n\n  " + kOkBody + "\n", true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false},
      {"HTTP/1.1 302 Found\r\n\r\n" + kOkBody, false},
      {"HTTP/1.1\r\n\r\n" + kOkBody, false},
      {"HTTP 200 OK\r\n\r\n" + kOkBody, false},
      {"HTTP/ 200 OK\r\n\r\n" + kOkBody, true},
      {"HTTP/1.1 200 OK\r\n" + kOkBody, false},
      {"HTTP/1.1 200 OK\r\n\r\n[]", false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"ok\":\"true\"}", false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"ok\":false}", false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"ok\":true", false},
      {chunked_head + "a;x=1\r\n{\"ok\":true\r\n1\r\n}\r\n0\r\n\r\n", true},
      {chunked_head + "a;x=1\r\n{\"ok\":true\r\n1\r\n}\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\nb\r\n{\"ok\":true}\r\n0\r\n\r\n",
       true},
      // Only a header named transfer-encoding counts.
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n" + kOkBody, true},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\nb\r\n{\"ok\":true}\r\n0\r\n\r\n",
       false},
  };
  for (const auto& [response, healthy] : cases)
    EXPECT_EQ(parse_http_json_body(response).has_value(), healthy) << response;
}

TEST(StatusParse, ChunkedBodiesDecodeLeniently) {
  struct Case {
    std::string body;
    // Absent means refused, which differs from a body that decodes to an empty string.
    std::optional<std::string> decoded;
  };
  // Data may run straight into the next size, so 'abc2' ends one chunk and starts a 2-byte one. In
  // '5\r\nabc\r\n' the line end is taken as data, 3 + 2 = 5 bytes, and then the closing chunk is
  // absent. The size of 17 hex digits is 2^64, one more than 64 bits hold. The bytes c3 28 are not
  // valid UTF-8.
  const Case cases[] = {
      {"a;x=1\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"a;x=1\r\n0123456789\r\n", std::nullopt},
      {"+3\nabc\n0\n", "abc"},
      {"3\r\nabc2\r\nde0\r\ntrailer: x\r\n\r\n", "abcde"},
      {" A \r\n0123456789\r\n0\r\n", "0123456789"},
      {"5\r\nabc\r\n", std::nullopt},
      {"x\r\nabc\r\n0\r\n", std::nullopt},
      {"+\r\n0\r\n", std::nullopt},
      {"-3\r\nabc\r\n0\r\n", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},
      {"2\r\n\xc3\x28\r\n0\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, decoded] : cases) EXPECT_EQ(decode_chunked_body(body), decoded) << body;
}

TEST(StatusVersion, ReportedVersionAndTheMatchRule) {
  struct Case {
    const char* document;
    std::optional<std::string> reported;
    bool matches;
  };
  // The first non-blank string among platformVersion, buildVersion and version is reported,
  // trimmed but otherwise as written. Matching ignores case and leading v's. After the version a
  // '-', '_', '+' or space may follow in buildVersion or version, but not a digit: r810 is not
  // r81. A platformVersion ending in '-dev' fails even with an equal buildVersion beside it.
  const Case cases[] = {
      {R"({"platformVersion":"2.29.0-r81"})", "2.29.0-r81", true},
      {R"({"platformVersion":"  v2.29.0-R81 "})", "v2.29.0-R81", true},
      {R"({"platformVersion":"vV2.29.0-r81"})", "vV2.29.0-r81", true},
      {R"({"platformVersion":"2.29.0-r81-dev","buildVersion":"2.29.0-r81"})", "2.29.0-r81-dev",
       false},
      {R"({"buildVersion":"v2.29.0-r81-org-dev"})", "v2.29.0-r81-org-dev", true},
      {R"({"buildVersion":"2.29.0-r810"})", "2.29.0-r810", false},
      {R"({"version":"2.29.0-r81_dev"})", "2.29.0-r81_dev", true},
      {R"({"version":"2.29.0-r81+x"})", "2.29.0-r81+x", true},
      {R"({"version":"2.29.0-r81 x"})", "2.29.0-r81 x", true},
      {R"({"version":"2.29.0-r8"})", "2.29.0-r8", false},
      {R"({"platformVersion":42,"version":"2.29.0-r81"})", "2.29.0-r81", true},
      {R"({"platformVersion":" ","buildVersion":"","version":"2.29.0-R81"})", "2.29.0-R81", true},
      {R"({"buildVersion":"vvv"})", "vvv", false},
      {R"({"ok":true})", std::nullopt, false},
      {R"(["2.29.0-r81"])", std::nullopt, false},
  };
  for (const auto& [text, reported, matches] : cases) {
    const Json document = Json::parse(text);
    EXPECT_EQ(extract_backend_reported_version(document), reported) << text;
    EXPECT_EQ(backend_status_matches_app_version(document), matches) << text;
  }
  // Both sides are empty once the v's and blanks are gone, and two empty versions must not count
  // as a match.
  EXPECT_FALSE(backend_status_matches_version(Json::parse(R"({"version":"v"})"), " v "));
}

TEST(StatusProbe, SendsTheRequestAndReadsTheAnswerOfALoopbackServer) {
  ScriptedServer server({.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kOkBody});
  const auto document = probe_backend_healthy(server.port());
  ASSERT_TRUE(document);
  EXPECT_EQ(extract_backend_reported_version(*document), "2.29.0-r81");
  EXPECT_EQ(server.last_request(), kStatusRequest);
  EXPECT_EQ(kStatusRequest.size(), 79u);

  ScriptedServer empty({.bytes = "HTTP/1.1 204 No Content\r\n\r\n"});
  EXPECT_FALSE(probe_backend_healthy(empty.port()));
  // The port is held but nothing serves it, so the probe has to report failure by itself.
  const test_support::ReservedPort nobody_there;
  EXPECT_FALSE(probe_backend_healthy(nobody_there.port()));
}

TEST(StatusProbe, ReadingStopsPastTheCapWhileThePeerHoldsTheConnection) {
  // Healthy only when the read stops within 2048 bytes past the cap: the
  // bytes after that point would spoil the JSON.
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}";
  // JSON allows trailing blanks, so a read that ends anywhere in this padding still parses. The
  // next resize adds x's up to 300,000 bytes, which requires the cap plus one chunk to stay below
  // that size.
  reply.resize(kProbeReadCap + kProbeReadChunk, ' ');
  reply.resize(300'000, 'x');
  // With the connection kept open there is no end of stream to stop the read; the cap must do it.
  ScriptedServer server({.bytes = reply, .keep_open = true});
  EXPECT_TRUE(probe_backend_healthy(server.port()));
}

TEST(StatusProbe, APeerThatTricklesBytesGivesNothingAtTheDeadline) {
  // Each byte comes far inside the per-read timeout, even on a loaded
  // machine, and the whole reply takes several times the probe's deadline:
  // only that deadline ends the read.
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, ' ') + "{\"ok\":true}";
  // The reply has 19 + 100 + 11 = 130 bytes, so at 25 ms each it takes about 3.25 s. It would be
  // healthy if read whole, so a failure can come from the deadline.
  ScriptedServer server({.bytes = reply, .per_byte = 25ms});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_backend_healthy(server.port()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kProbeDeadline);
}

TEST(StatusProbe, TheBuiltEngineAnswersAsAMatchingEngineOfThisUser) {
  const std::filesystem::path data =
      std::filesystem::path(::testing::TempDir()) / ("probe-engine-" + std::to_string(::getpid()));
  const test_support::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  auto engine = ChildProcess::spawn({.program = DESKTOP_ENGINE_BINARY,
                                     .env = {{"PATH", "/usr/bin:/bin"},
                                             {"HOME", (data / "home").string()},
                                             {"SORVIK_LAB_PORT", std::to_string(port)},
                                             {"SORVIK_APP_DATA_DIR", data.string()},
                                             {"SORVIK_ENGINE_ROOT", DESKTOP_SOURCE_DIR}},
                                     .null_stdio = true});
  ASSERT_TRUE(engine) << engine.error().chain();
  // A sanitizer build on a loaded machine takes a while to start.
  std::optional<Json> document;
  // The result is not checked here: the last document stays in the captured variable and is
  // asserted after the engine is gone.
  sorvik::test_support::eventually(
      [&] {
        document = probe_backend_healthy(port);
        return document.has_value();
      },
      2 * sorvik::test_support::kPatience);
  // Must be asked while the engine still runs, since the port has no owner afterwards.
  const bool owned = loopback_port_owned_by(port, ::geteuid());
  // Stops the engine and clears its data before the assertions, because a failed ASSERT returns at
  // once and would leave both behind.
  engine->kill_and_reap();
  std::filesystem::remove_all(data);
  ASSERT_TRUE(document);
  EXPECT_TRUE(owned);
  EXPECT_EQ(extract_backend_reported_version(*document), "2.29.0-r81");
  EXPECT_TRUE(backend_status_matches_app_version(*document));
}

}  // namespace
}  // namespace sorvik::desktop
