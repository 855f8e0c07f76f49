// The desktop hub's telemetry state, its request parsing and scrubbing, the
// flush target rules and the rotated journals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop_hub/desktop_hub.hpp"
#include "desktop_hub/desktop_routes.hpp"
#include "journal/jsonl_journal.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

TelemetryEventRequest request(std::string level, std::string message = "m") {
  TelemetryEventRequest r;
  r.level = std::move(level);
  r.message = std::move(message);
  return r;
}

class DesktopTelemetry : public ::testing::Test {
 protected:
  testing::TempDir dir_{"sorvik-desktop"};
  DesktopHub hub_{dir_.path() / "engine", dir_.path() / "data", 8788, 8789, false};

  Json record(TelemetryEventRequest r) {
    auto reply = hub_.record_telemetry_event(std::move(r));
    EXPECT_TRUE(reply) << reply.error().chain();
    return reply ? *reply : Json();
  }
};

TEST_F(DesktopTelemetry, LevelsCountersAndBounds) {
  struct Case {
    std::optional<std::string> level;
    const char* expected;
  };
  const Case cases[] = {{" WARNING ", "warn"}, {"Fatal", "error"}, {"err", "error"},
                        {"critical", "info"},  {"", "info"},       {std::nullopt, "info"}};
  for (const Case& c : cases) {
    TelemetryEventRequest r;
    r.level = c.level;
    Json reply = record(r);
    EXPECT_EQ(reply["event"]["level"], c.expected);
    EXPECT_EQ(reply["event"]["severity"], c.expected);
    EXPECT_EQ(reply["event"]["category"], "desktop");
    EXPECT_EQ(reply["event"]["event"], "");
    EXPECT_EQ(reply["event"]["code"], "");
  }
  Json summary = hub_.telemetry_summary();
  EXPECT_EQ(summary["warningCount"], 1);
  EXPECT_EQ(summary["errorCount"], 2);

  for (int i = 0; i < 195; ++i) record(request("info", std::to_string(i)));
  Json last = record(request("info", "last"));
  EXPECT_EQ(last["outboxCount"], 200);
  EXPECT_EQ(last["totalEvents"], 202);
  summary = hub_.telemetry_summary();
  EXPECT_EQ(summary["recentEvents"].size(), 60u);
  EXPECT_EQ(summary["recentEvents"].back()["message"], "last");
  EXPECT_TRUE(summary["lastFlushReceipt"].is_null());

  // Ids differ in their sequence part even within one millisecond.
  Json a = record(request("info"))["event"];
  Json b = record(request("info"))["event"];
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_TRUE(a["id"].get<std::string>().starts_with(
      "evt_" + std::to_string(a["tsMs"].get<std::uint64_t>()) + "_"));

  // The journal got every event, one compact line each, owner-only.
  std::ifstream in(hub_.telemetry_journal_path());
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, 204u);
  struct stat st {};
  ASSERT_EQ(::stat(hub_.telemetry_journal_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A folder in the journal's place: nothing is counted, kept or queued.
TEST_F(DesktopTelemetry, UnjournaledEventIsNotRecorded) {
  record(request("info", "kept"));
  fs::remove(hub_.telemetry_journal_path());
  fs::create_directories(hub_.telemetry_journal_path());
  auto refused = hub_.record_telemetry_event(request("error", "lost"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("journal telemetry event"), std::string::npos);
  Json summary = hub_.telemetry_summary();
  EXPECT_EQ(summary["totalEvents"], 1);
  EXPECT_EQ(summary["errorCount"], 0);
  EXPECT_EQ(summary["outboxCount"], 1);
  ASSERT_EQ(summary["recentEvents"].size(), 1u);
  EXPECT_EQ(summary["recentEvents"][0]["message"], "kept");
}

TEST_F(DesktopTelemetry, PrivacyModesScrubOrKeep) {
  TelemetryEventRequest r;
  r.category = " cam ";
  r.message = "  saved /Users/ana/Desktop/x.mov for ana.tran@example.com  ";
  r.raw_media_path = " /Users/ana/x.mov ";
  r.details = Json{
      {"filePath", "/Users/ana/a"}, {"note", "mail bob@example.org"}, {"file_path", "/home/bo/x"}};
  Json learner = record(r)["event"];
  EXPECT_EQ(learner["category"], "cam");
  EXPECT_EQ(learner["message"], "saved [redacted-path] for [redacted-email]");
  EXPECT_FALSE(learner.contains("rawMediaPath"));
  EXPECT_EQ(learner["redactedZeroPii"], true);
  EXPECT_EQ(learner["metrics"],
            (Json{{"file_path", "[redacted-path]"}, {"note", "mail [redacted-email]"}}));
  EXPECT_EQ(learner["details"], learner["metrics"]);

  hub_.apply_telemetry_settings(std::string(kPrivacyFounderQaLab), std::nullopt);
  Json founder = record(r)["event"];
  EXPECT_EQ(founder["message"], "saved /Users/ana/Desktop/x.mov for ana.tran@example.com");
  EXPECT_EQ(founder["rawMediaPath"], " /Users/ana/x.mov ");
  EXPECT_EQ(founder["redactedZeroPii"], false);
  EXPECT_EQ(founder["privacyMode"], kPrivacyFounderQaLab);
  EXPECT_EQ(founder["metrics"], *r.details);
}

TEST_F(DesktopTelemetry, FailedFlushPutsTheBatchBackInFront) {
  for (int i = 0; i < 150; ++i) record(request("info", "old" + std::to_string(i)));
  TelemetryFlushBatch batch = hub_.take_outbox_for_flush();
  EXPECT_EQ(batch.events.size(), 150u);
  EXPECT_EQ(batch.endpoint, "http://127.0.0.1:8788/api/sorvik/desktop/telemetry/ingest");
  for (int i = 0; i < 100; ++i) record(request("info", "new" + std::to_string(i)));
  hub_.restore_outbox_on_error(std::move(batch.events));
  TelemetryFlushBatch again = hub_.take_outbox_for_flush();
  ASSERT_EQ(again.events.size(), 200u);
  EXPECT_EQ(again.events.front()["message"], "old50");
  EXPECT_EQ(again.events[99]["message"], "old149");
  EXPECT_EQ(again.events.back()["message"], "new99");
  hub_.restore_outbox_on_error({});
  EXPECT_TRUE(hub_.take_outbox_for_flush().events.empty());

  hub_.record_flush_success(Json{{"receiptId", "r1"}});
  Json summary = hub_.telemetry_summary();
  EXPECT_EQ(summary["flushedBatchesCount"], 1);
  EXPECT_EQ(summary["lastFlushReceipt"]["receiptId"], "r1");
}

TEST_F(DesktopTelemetry, BoundPortMovesTheDefaultTarget) {
  DesktopHub hub(dir_.path(), dir_.path() / "d", 0, 8789, false);
  hub.set_bound_http_port(41234);
  EXPECT_EQ(hub.take_outbox_for_flush().endpoint,
            "http://127.0.0.1:41234/api/sorvik/desktop/telemetry/ingest");
}

TEST(DesktopTelemetryRequest, AliasesDuplicatesAndTypes) {
  auto ok = parse_telemetry_event_request(Json{{"severity", "err"},
                                               {"kind", "k"},
                                               {"msg", "x"},
                                               {"metrics", Json{{"a", 1}}},
                                               {"rawMediaPath", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->level, "err");
  EXPECT_EQ(ok->event, "k");
  EXPECT_EQ(ok->message, "x");
  EXPECT_EQ(ok->details, (Json{{"a", 1}}));
  EXPECT_FALSE(ok->raw_media_path);
  EXPECT_FALSE(parse_telemetry_event_request(Json{{"details", nullptr}})->details);

  struct Bad {
    Json body;
    const char* message;
  };
  const Bad bad[] = {
      {Json{{"level", "a"}, {"severity", "b"}}, "duplicate field `level`"},
      {Json{{"event", "a"}, {"code", "b"}}, "duplicate field `event`"},
      {Json{{"details", 1}, {"metrics", 2}}, "duplicate field `details`"},
      {Json{{"message", 5}}, "invalid type for field `message`"},
      {Json{{"category", nullptr}}, "invalid type for field `category`"},
  };
  for (const Bad& b : bad) {
    auto r = parse_telemetry_event_request(b.body);
    ASSERT_FALSE(r) << b.body.dump();
    EXPECT_NE(r.error().message().find(b.message), std::string::npos) << r.error().message();
  }
}

TEST(DesktopTelemetryTarget, EndpointRules) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"/collector/ingest", "http://127.0.0.1:8788/collector/ingest"},
      {"http://127.0.0.1:8788/api/x", "http://127.0.0.1:8788/api/x"},
      {"https://ingest.example.com/api/v1/beta/telemetry/ingest",
       "https://ingest.example.com/api/v1/beta/telemetry/ingest"},
      {"https://8.8.8.8/ingest", "https://8.8.8.8/ingest"},
      {"http://", std::nullopt},
      {"http://collector.lan/ingest", std::nullopt},
      {"http://127.0.0.1:9999/api/x", std::nullopt},
      {"ftp://example.com/x", std::nullopt},
      {"https://10.0.0.5/ingest", std::nullopt},
      {"https://127.0.0.1/ingest", std::nullopt},
      {"https://user@example.com/x", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\r\nX-Evil: 1", std::nullopt},
      {"/a#frag", std::nullopt},
      {"collector", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validate_telemetry_endpoint(c.text, 8788), c.stored) << c.text;
}

TEST(DesktopTelemetryTarget, BetaKeyOnlyForTheConfiguredCloud) {
  const std::string base = "https://cloud.example.com";
  EXPECT_TRUE(should_send_beta_key(base + "/api/v1/beta/telemetry/ingest", base, "key"));
  EXPECT_TRUE(should_send_beta_key(base, base, "key"));
  EXPECT_FALSE(should_send_beta_key("https://cloud.example.com.evil.net/x", base, "key"));
  EXPECT_FALSE(should_send_beta_key("https://cloud.example.community/x", base, "key"));
  EXPECT_FALSE(should_send_beta_key("https://other.example.com/x", base, "key"));
  EXPECT_FALSE(should_send_beta_key(base + "/x", base, ""));
  EXPECT_FALSE(should_send_beta_key(base + "/x", "", "key"));
}

TEST(DesktopTelemetryTarget, FlushReceipt) {
  const std::string json = R"({"acceptedCount":3,"receiptId":"rcpt_1_2"})";
  const std::string text = "accepted";
  EXPECT_EQ(telemetry_flush_receipt(200, &json, 3)["receiptId"], "rcpt_1_2");
  EXPECT_EQ(telemetry_flush_receipt(204, nullptr, 3),
            (Json{{"acceptedCount", 3}, {"ok", true}, {"status", 204}}));
  EXPECT_EQ(telemetry_flush_receipt(202, &text, 2),
            (Json{{"acceptedCount", 2}, {"ok", true}, {"status", 202}}));
}

TEST(TelemetryJournal, TailReadAndRotation) {
  testing::TempDir dir("sorvik-journal");
  const fs::path path = dir.path() / "j.jsonl";
  EXPECT_EQ(rotated_jsonl_path(path), dir.path() / "j.jsonl.1");
  EXPECT_FALSE(read_bounded_jsonl_tail(path));
  testing::write_test_file(path, "");
  EXPECT_EQ(read_bounded_jsonl_tail(path), "");

  std::string exact(kJsonlTailWindow, 'a');
  exact[10] = '\n';
  testing::write_test_file(path, exact);
  EXPECT_EQ(read_bounded_jsonl_tail(path)->size(), kJsonlTailWindow);
  testing::write_test_file(path, "x" + exact);
  EXPECT_EQ(read_bounded_jsonl_tail(path), exact.substr(11));
  testing::write_test_file(path, std::string(kJsonlTailWindow + 5, 'b'));
  EXPECT_EQ(read_bounded_jsonl_tail(path), "");
  testing::write_test_file(path, "ok \xFF\n");
  EXPECT_EQ(read_bounded_jsonl_tail(path), "ok \xEF\xBF\xBD\n");

  // Appends roll over before the cap; one predecessor is kept.
  fs::remove(path);
  const std::string line(99, 'x');  // 100 bytes with its line feed
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(append_jsonl_rotated(path, line, 1000));
  EXPECT_EQ(fs::file_size(path), 1000u);
  EXPECT_FALSE(fs::exists(rotated_jsonl_path(path)));
  ASSERT_TRUE(append_jsonl_rotated(path, "y", 1000));
  EXPECT_EQ(fs::file_size(path), 2u);
  EXPECT_EQ(fs::file_size(rotated_jsonl_path(path)), 1000u);
  // A single line longer than the cap is still written.
  ASSERT_TRUE(append_jsonl_rotated(path, std::string(2000, 'z'), 1000));
  EXPECT_EQ(fs::file_size(path), 2001u);
  EXPECT_EQ(fs::file_size(rotated_jsonl_path(path)), 2u);
}

TEST(TelemetryJournal, EmptiedJournalIsNamedAndTornLinesStayApart) {
  testing::TempDir dir("sorvik-journal");
  const fs::path path = dir.path() / "j.jsonl";
  // A non-empty folder in the predecessor's place defeats both renames.
  testing::write_test_file(rotated_jsonl_path(path) / "keep", "x");
  testing::write_test_file(path, std::string(999, 'x') + "\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(append_jsonl_rotated(path, "new", 1000));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(path.string()), std::string::npos) << said;
  EXPECT_EQ(testing::snapshot_tree(dir.path())["j.jsonl"], "new\n");
  // A line cut short by a kill does not swallow the next one.
  testing::write_test_file(path, "{\"a\":1}\n{\"b\":");
  ASSERT_TRUE(append_jsonl_rotated(path, "{\"c\":3}"));
  EXPECT_EQ(testing::snapshot_tree(dir.path())["j.jsonl"], "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");
}

}  // namespace
}  // namespace sorvik::lab
