// The self-test runner, its precomputed inputs, the suite frame, the routes
// and the start-up run.

#include "lan_test_fleet/self_test_runner.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio_diagnostics/sound_classifier.hpp"
#include "computer_study/partner_sheets.hpp"
#include "computer_study/sheet_map_catalog.hpp"
#include "hitl_flywheel/hitl_self_test_probe.hpp"
#include "http/http_server.hpp"
#include "lan_test_fleet/hitl_sync_probe.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/self_test_routes.hpp"
#include "lan_test_fleet/self_test_suite.hpp"
#include "server/router.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/self_test_support.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempDirOverride;
using testing::wait_until;

TEST(SelfTestSuite, DurationsRoundHalfAwayAndNeverGoNegative) {
  // 2.125 ms is exactly halfway between two hundredths and is exact in binary, so it shows the
  // rule: away from zero gives 2.13, while half-to-even would give 2.12.
  EXPECT_EQ(self_test_duration_ms(std::chrono::nanoseconds(2'125'000)), 2.13);
  EXPECT_EQ(self_test_duration_ms(std::chrono::nanoseconds(1'234'564)), 1.23);
  // A negative span, such as a clock step could produce, is reported as zero.
  EXPECT_EQ(self_test_duration_ms(-5ms), 0.0);
  EXPECT_EQ(self_test_duration_ms(0ms), 0.0);
}

TEST(SelfTestSuite, FailedFlagsGiveTheirFailureTexts) {
  TempDir data("suite-data");
  // The false flags and the empty sheet table each have to show up as a failure text of their own.
  const SelfTestReport report =
      run_automated_self_tests(compiled_source_root(), data.path(), false, Json{}, false, true,
                               false, true, SheetMapTable{});
  // Checks are read by position, so adding or moving one in the suite shifts these indexes.
  EXPECT_EQ(report.checks[3].detail,
            "macOS host detected but Apple Vision ANE probe reported unavailable");
  EXPECT_EQ(report.checks[5].detail,
            "Audio acoustics/explainer probe reported unhealthy (audio_probe_ok=false)");
  // Checks 8 and 10 stand on either side of a failed one and still pass: a failure does not spread
  // to its neighbours.
  EXPECT_TRUE(report.checks[8].passed);
  EXPECT_EQ(report.checks[9].detail, "Offline-first auto-sync outbox synthetic probe failed");
  EXPECT_TRUE(report.checks[10].passed);
  EXPECT_EQ(report.checks[12].detail, "Computer Study probe failed: expected 22 sheets, got 0");
}

TEST(SelfTestInputs, AudioChainHoldsAndAnotherCodeBreaksIt) {
  EXPECT_TRUE(run_audio_glitch_chain());
  int calls = 0;
  // The wrapper passes its arguments to the real classifier and alters a single answer, so the
  // chain can break only where the test chose.
  const SoundEventClassifier off_by_one = [&calls](const AudioDiagnosticIngestRequest& request,
                                                   std::uint64_t at_ms, ActionSequence actions,
                                                   std::optional<std::uint64_t> last,
                                                   std::string_view thermal, double cpu) {
    SoundRootCauseDiagnosis result =
        diagnose_sound_event(request, at_ms, actions, last, thermal, cpu);
    // The count goes up before the comparison, so answers one and two pass through untouched and
    // the third gets the wrong code.
    if (++calls == 3) result.root_cause_code = "delay_tts_engine_warmup";
    return result;
  };
  EXPECT_FALSE(run_audio_glitch_chain(off_by_one));
  EXPECT_EQ(calls, 3);  // the chain stops at the first miss
}

// A probe told to wait is run again; any other failure is the verdict.
TEST(SelfTestInputs, AHitlProbeToldToWaitRunsAgainAndOnlyAFailureFailsIt) {
  using Outcome = Result<Json>;
  const auto ok = [] { return Outcome(Json::object()); };
  const auto busy = [] { return Outcome(fail_busy("decode budget full")); };
  const auto superseded = [] { return Outcome(fail_superseded("newer frame")); };
  const auto broken = [] { return Outcome(fail("regression probe check failed")); };
  // The attempts are the answers the probe gives in turn; runs is how many of them may be asked
  // for before the verdict.
  struct Case {
    const char* name;
    std::vector<std::function<Outcome()>> attempts;
    bool passed;
    std::size_t runs;
  };
  // The "busy every time" case ends with an ok that must not be reached: three waits use up the
  // tries. In the same way, the ok after a real failure is there to show that it is never asked
  // for.
  const Case cases[] = {
      {"passes at once", {ok}, true, 1},
      {"busy, then passes", {busy, ok}, true, 2},
      {"superseded, busy, then passes", {superseded, busy, ok}, true, 3},
      {"busy every time", {busy, busy, busy, ok}, false, 3},
      {"a failure is not retried", {broken, ok}, false, 1},
      {"busy, then a failure", {busy, broken, ok}, false, 2},
  };
  for (const Case& c : cases) {
    std::size_t runs = 0;
    // The index stops at the last entry, so a surplus run repeats that answer and is reported by
    // the count, instead of throwing from at().
    const bool passed = run_hitl_store_probe(
        [&] { return c.attempts.at(std::min(runs++, c.attempts.size() - 1))(); });
    EXPECT_EQ(passed, c.passed) << c.name;
    EXPECT_EQ(runs, c.runs) << c.name;
  }
}

// The real probe, its replay's decodes refused on the first run only.
TEST(SelfTestInputs, AHitlProbeWhoseReplayWasBusyOncePasses) {
  TempDir temp("hitl-probe-retry");
  // The budget is held as long as this optional has a value, so emplace and reset switch the
  // refusal on and off.
  std::optional<sorvik::test_support::HeldDecodeBudget> full;
  int runs = 0;
  // The hook runs inside the probe, just before the replay, and takes the budget on the first run
  // only.
  const ProbeSeams seams{.temp_root = temp.path(), .before_replay = [&] {
                           if (runs == 1) full.emplace();
                         }};
  EXPECT_TRUE(run_hitl_store_probe([&] {
    // The count goes up before the probe starts, so the hook sees 1 during the first run and 2
    // during the second.
    ++runs;
    auto outcome = run_non_mutating_self_test_probe(seams);
    // The budget is given back after the attempt; otherwise the second run would be refused as
    // well.
    full.reset();
    return outcome;
  }));
  EXPECT_EQ(runs, 2);
}

TEST(SelfTestInputs, OutboxCycleHoldsAndARawPathOnDiskBreaksIt) {
  TempDir tmp("outbox-probe-tmp");
  // Declared after the folder, so it is destroyed first and the override is lifted before the
  // folder is removed.
  TempDirOverride override_tmp(tmp.path());
  EXPECT_TRUE(run_offline_outbox_cycle());
  // The cycle must clean up after itself; the second check below asks the same of a cycle that
  // failed.
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // The callback gets the outbox file in the middle of the cycle and appends a raw user path,
  // which the cycle must find on disk and refuse.
  EXPECT_FALSE(run_offline_outbox_cycle([](const fs::path& outbox_file) {
    ASSERT_TRUE(append_bytes_0600(outbox_file, " /Users/probe/Desktop/private.txt"));
  }));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(SelfTestInputs, OutboxCycleFailsWhenTheTemporaryDirectoryCannotBeWritten) {
  TempDir tmp("outbox-probe-tmp");
  // A plain file stands where the directory should be. Nothing can be created beneath it even by
  // root, whom a read-only mode would not stop.
  const fs::path not_a_dir = tmp.path() / "file";
  testing::write_test_file(not_a_dir, "x");
  TempDirOverride override_tmp(not_a_dir);
  EXPECT_FALSE(run_offline_outbox_cycle());
  // The audio chain still holds under the same override, so the broken directory affects the
  // outbox result alone.
  EXPECT_TRUE(run_audio_glitch_chain());
}

TEST(SelfTestInputs, NoTelemetryHubGivesTheNotOkSnapshot) {
  EXPECT_EQ(self_test_machine_snapshot(nullptr), (Json{{"ok", false}}));
}

// The caller's number travels in run_at_ms, so a test can tell from any report which run made it.
// The checks stay empty.
SelfTestReport stub_report(std::uint64_t sequence) {
  SelfTestReport report;
  report.run_at_ms = sequence;
  report.total_duration_ms = 12.5;
  report.build_version = "stub";
  return report;
}

TEST(SelfTestRunner, RunsOneAtATimeAndTheLastToFinishIsLatest) {
  TempDir root("runner");
  auto state = testing::make_test_app_state(root.path());
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<std::uint64_t> sequence{0};
  const SelfTestBlockingBody body = [&](const SelfTestRunInputs&) {
    // The count of bodies inside rises on entry and falls on exit. The sleep keeps a body inside
    // long enough for the other thread to overlap it if the gate let both in, and most would then
    // reach 2.
    most = std::max(most.load(), ++active);
    std::this_thread::sleep_for(50ms);
    // The number is taken at the end of the body, so the higher one belongs to the run that
    // finished last.
    const std::uint64_t n = ++sequence;
    --active;
    return stub_report(n);
  };
  SelfTestReport first, second;
  std::thread a([&] { first = run_self_tests_for_state(*state, body); });
  std::thread b([&] { second = run_self_tests_for_state(*state, body); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  // Either thread may get the gate first, so the two numbers are compared as a set and not by
  // thread.
  EXPECT_EQ(std::set<std::uint64_t>({first.run_at_ms, second.run_at_ms}),
            (std::set<std::uint64_t>{1, 2}));
  auto latest = state->lan_fleet->latest_self_test_report();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->run_at_ms, 2u);
}

TEST(SelfTestRunner, WaitersTakeTheGateInTheOrderTheyCameWithOrWithoutAThread) {
  Gate gate;
  Gate::Hold running = gate.enter();
  std::mutex mutex;
  std::vector<int> order;
  std::optional<Gate::Hold> async_hold;
  // The callback is queued before the blocked thread exists, so its place is ahead of that
  // thread's.
  gate.enter_async([&](Gate::Hold hold) {
    std::lock_guard lock(mutex);
    order.push_back(1);
    // The gate stays taken for as long as a Hold lives. Moving it out of the callback keeps the
    // gate closed after the callback returns, until async_hold is reset.
    async_hold = std::move(hold);
  });
  std::thread blocked([&] {
    Gate::Hold hold = gate.enter();
    std::lock_guard lock(mutex);
    order.push_back(2);
  });
  // Both in line before the gate frees, so the order is the gate's.
  EXPECT_TRUE(wait_until([&] { return gate.waiting() == 2; }));
  EXPECT_FALSE(gate.try_enter());
  running.release();
  {
    std::lock_guard lock(mutex);
    // The async waiter has had its turn by the time release returns, and the thread cannot have
    // followed, because async_hold still keeps the gate.
    EXPECT_EQ(order, std::vector<int>{1});
  }
  // Dropping this hold passes the gate to the blocked thread, which the join then waits for.
  async_hold.reset();
  blocked.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(gate.try_enter());
}

TEST(SelfTestRoutes, ARunThatFindsOneInProgressWaitsWithoutAThreadThenMakesItsOwn) {
  TempDir root("runner");
  auto state = testing::make_test_app_state(root.path());
  // The test itself plays the run in progress by holding the state's gate.
  Gate::Hold running = state->self_test_gate->enter();
  // Answers at once: the wait for the gate holds no thread.
  HttpResponse waiting = api_desktop_self_tests_run(*state, HttpRequest{});
  ASSERT_TRUE(waiting.deferred);
  std::atomic<bool> done{false};
  HttpResponse made;
  // Resolving blocks until the reply exists, so it has a thread of its own. The reply is read only
  // after the join, which makes the plain variable sound to share.
  std::thread resolver([&] {
    made = resolve_deferred_reply(std::move(waiting));
    done = true;
  });
  // The pause only gives a run that ignored the gate time to show itself; a correct one cannot
  // finish here, however long the pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load()) << "ran while another run held the gate";
  running.release();
  resolver.join();
  EXPECT_EQ(made.status, 200);
  const Json report = parse_json_strict(made.body).value();
  EXPECT_EQ(report.value("totalCount", 0), 21);
  auto latest = state->lan_fleet->latest_self_test_report();
  ASSERT_TRUE(latest);
  // The stored report and the answer must come from the same run, which their matching run time
  // shows.
  EXPECT_EQ(latest->run_at_ms, report.value("runAtMs", std::uint64_t{0}));
  EXPECT_TRUE(state->self_test_gate->try_enter()) << "the run released the gate";
}

// The core routes on a real server in process, with a run body the test
// holds: the first run waits until released, and every run counts itself.
class SelfTestRunServer : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::make_test_app_state(root_.path());
    // The run number is counted on entry and returned as runAtMs. Only run 1 waits for the
    // release; later ones return at once.
    state_->self_test_body = [this](const SelfTestRunInputs&) {
      const int n = ++started_;
      if (n == 1) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so a release that came before the run got here
        // is not missed.
        released_cv_.wait(lock, [&] { return released_; });
      }
      return stub_report(static_cast<std::uint64_t>(n));
    };
    HttpServerOptions options;
    options.io_threads = 2;
    options.worker_threads = 4;
    auto bound = HttpServer::bind(options, build_core_app_router(state_));
    ASSERT_TRUE(bound) << bound.error().chain();
    server_ = std::move(*bound);
    server_->start();
  }
  // This also runs after a failed assertion. The release must come first: while the first run
  // waits, its client thread gets no reply and the join would hang. The server goes last, once
  // that thread no longer uses it.
  void TearDown() override {
    release_first_run();
    if (first_.joinable()) first_.join();
    server_.reset();
  }

  // Starts the first run, which keeps the gate until release_first_run.
  void start_first_run() {
    first_ = std::thread([this] { first_reply_ = post_run(); });
    // A count of 1 means the body has been entered, so the gate is certainly held from here on. A
    // failure here leaves only this helper, not the calling test.
    ASSERT_TRUE(wait_until([&] { return started_ == 1; })) << "the first run never started";
  }
  // The flag is set under the mutex, so the change cannot slip in between the waiter's check and
  // its sleep. A second call, as from TearDown, changes nothing.
  void release_first_run() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  Result<testing::HttpReply> post_run() {
    // Each call opens its own connection, so several runs can be asked for at once from different
    // threads.
    auto connection = testing::HttpConnection::open(server_->port(), 120s);
    if (!connection) return fail(connection.error());
    return connection->send({.method = "POST", .target = kRunTarget});
  }
  std::size_t waiting() const { return state_->self_test_gate->waiting(); }
  // Ends the first run: no run started while it held the gate (the latest
  // report is its own), and a client that stays gets the run after it.
  void expect_only_the_first_ran_and_the_next_runs() {
    release_first_run();
    // The reply is written by that thread, so it may be read only after the join.
    first_.join();
    ASSERT_TRUE(first_reply_) << first_reply_.error().chain();
    EXPECT_EQ(first_reply_->status, 200);
    auto latest = state_->lan_fleet->latest_self_test_report();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->run_at_ms, 1u);
    auto next = post_run();
    ASSERT_TRUE(next) << next.error().chain();
    ASSERT_EQ(next->status, 200) << next->body;
    // Number 2 means that no run started between the first and this one; a waiter that had run
    // after all would have taken the 2.
    EXPECT_EQ(parse_json_strict(next->body).value()["runAtMs"], 2);
    EXPECT_EQ(started_.load(), 2);
  }

  static constexpr const char* kRunTarget = "/api/sorvik/desktop/self-tests/run";
  TempDir root_{"self-test-server"};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  // Read and written only with mutex_ held.
  bool released_ = false;
  std::thread first_;
  // It starts as a failure, so a run that never got its reply cannot pass for an answered one.
  Result<testing::HttpReply> first_reply_ = fail("no reply");
};

// A connection that sends a run request and then waits, reading nothing.
class SilentRunRequest {
 public:
  explicit SilentRunRequest(std::uint16_t port) {
    const std::string request =
        "POST /api/sorvik/desktop/self-tests/run HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 0\r\n\r\n";
    auto fd = testing::connect_loopback(port, std::chrono::seconds(30));
    // A constructor has no result to return, so a failed connection leaves fd_ at -1 and sent_
    // false; the tests assert sent() before going on.
    if (!fd) return;
    fd_ = *fd;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A partial send counts as not sent.
    sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  }
  // The object owns the descriptor; a copy would close the same number twice.
  SilentRunRequest(const SilentRunRequest&) = delete;
  SilentRunRequest& operator=(const SilentRunRequest&) = delete;
  ~SilentRunRequest() { close(); }
  bool sent() const { return sent_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Shuts the sending side only; the connection is still read.
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  // What the server sent, and how the read ended: a close, or a limit no
  // healthy server comes near.
  enum class Ended { closed, reset, timed_out, read_error };
  struct Received {
    std::string bytes;
    Ended ended = Ended::read_error;
  };
  Received read_to_end() {
    // The limit applies to each recv and not to the whole read, so a server that keeps sending is
    // not cut off after 30 seconds.
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Received got;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        got.bytes.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // A signal only interrupts the call and says nothing about the connection, so the read is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      // A close with the client's unread bytes in the server's buffer is a reset.
      got.ended = n == 0                                    ? Ended::closed
                  : errno == ECONNRESET                     ? Ended::reset
                  : errno == EAGAIN || errno == EWOULDBLOCK ? Ended::timed_out
                                                            : Ended::read_error;
      return got;
    }
  }
  void close() {
    // The descriptor is swapped for -1 before it is closed, so the destructor after an explicit
    // close() does nothing. Closing twice could hit a number already reused for another socket.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

TEST_F(SelfTestRunServer, WaitingRunsWhoseClientsLeftNeverStart) {
  start_first_run();
  // The requests can be neither copied nor moved, so the vector holds them through pointers.
  std::vector<std::unique_ptr<SilentRunRequest>> left;
  for (std::size_t i = 0; i < kMaxWaitingSelfTestRuns; ++i) {
    left.push_back(std::make_unique<SilentRunRequest>(server_->port()));
    ASSERT_TRUE(left.back()->sent());
  }
  // The clients leave only after the server has queued them all; leaving sooner would not test
  // giving up a place.
  ASSERT_TRUE(wait_until([&] { return waiting() == kMaxWaitingSelfTestRuns; }));
  // Destroying the requests closes their sockets, and that is all the server gets to notice.
  left.clear();
  // Each place is given up as soon as the server sees its client go.
  ASSERT_TRUE(wait_until([&] { return waiting() == 0; })) << waiting() << " still wait";

  expect_only_the_first_ran_and_the_next_runs();
}

// What the client sent after its request does not keep its place once it
// leaves. A half-close counts as leaving (client_gone.hpp): the connection is
// closed without a reply.
TEST_F(SelfTestRunServer, AWaitingClientThatSentMoreAndLeftNeverGetsItsRun) {
  // One way for a waiting client to leave: what it sends on top of its request, and whether it
  // then closes fully or only its sending side.
  struct Leaving {
    const char* name;
    std::string_view more;  // sent after the place is taken
    bool half_close;
  };
  const Leaving ways[] = {
      {"a line end, then a close", "\r\n", false},
      {"a pipelined request, then a close",
       "GET /api/sorvik/desktop/self-tests/latest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"a half-close", "", true},
      {"a line end, then a half-close", "\r\n", true},
  };
  start_first_run();
  for (const Leaving& way : ways) {
    SCOPED_TRACE(way.name);
    SilentRunRequest client(server_->port());
    ASSERT_TRUE(client.sent());
    // Each round ends with nobody waiting, so a count of 1 here is this round's client.
    ASSERT_TRUE(testing::wait_until([&] { return waiting() == 1; }));
    if (!way.more.empty()) {
      std::this_thread::sleep_for(150ms);  // only so that the bytes come on their own
      ASSERT_TRUE(client.send(way.more));
    }
    if (way.half_close) {
      client.half_close();
    } else {
      client.close();
    }
    ASSERT_TRUE(testing::wait_until([&] { return waiting() == 0; })) << "the place was kept";
    if (way.half_close) {
      // Closed by the server without a word, not merely left unanswered.
      const SilentRunRequest::Received got = client.read_to_end();
      EXPECT_EQ(got.bytes, "") << "a reply went to a client counted gone";
      // Either ending will do, as it depends on whether bytes such as the extra line end were
      // still unread at the close. Running into the 30 second limit would mean that the server
      // kept the connection.
      EXPECT_TRUE(got.ended == SilentRunRequest::Ended::closed ||
                  got.ended == SilentRunRequest::Ended::reset)
          << "the connection was left open";
    }
  }
  expect_only_the_first_ran_and_the_next_runs();
}

// The watch for the client's close reads nothing: a request it pipelines
// while it waits is answered after its run.
TEST_F(SelfTestRunServer, ARequestPipelinedWhileWaitingIsAnsweredAfterTheRun) {
  start_first_run();
  SilentRunRequest client(server_->port());
  ASSERT_TRUE(client.sent());
  // The place must be taken before the second request goes out, or it would not arrive during the
  // wait.
  ASSERT_TRUE(testing::wait_until([&] { return waiting() == 1; }));
  std::this_thread::sleep_for(150ms);  // only so that the bytes come on their own
  ASSERT_TRUE(
      client.send("GET /api/sorvik/desktop/self-tests/latest HTTP/1.1\r\n"
                  "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  release_first_run();
  // Reading to the end works without parsing lengths, because the second request asks for the
  // connection to be closed after its reply.
  const SilentRunRequest::Received got = client.read_to_end();
  // The second request asked for the close.
  EXPECT_EQ(got.ended, SilentRunRequest::Ended::closed);
  const std::string& replies = got.bytes;
  auto count = [&](std::string_view text) {
    int n = 0;
    for (auto at = replies.find(text); at != std::string::npos; at = replies.find(text, at + 1))
      ++n;
    return n;
  };
  // The run's own reply, then the latest report, which is that run's.
  EXPECT_EQ(count("HTTP/1.1 200 OK\r\n"), 2) << replies;
  // The first run was number 1, so this client's run is number 2. The text appears once in the
  // run's reply and once in the latest report.
  EXPECT_EQ(count(R"("runAtMs":2)"), 2) << replies;
  // Asking for the latest report starts no run of its own.
  EXPECT_EQ(started_.load(), 2);
}

TEST_F(SelfTestRunServer, AFullQueueAnswers429AtOnce) {
  start_first_run();
  std::vector<std::thread> waiters;
  // The vector has its full size from the start and each thread writes only its own element, so no
  // lock is needed. An entry nobody fills stays a failure.
  std::vector<Result<testing::HttpReply>> replies(kMaxWaitingSelfTestRuns, fail("no reply"));
  for (std::size_t i = 0; i < kMaxWaitingSelfTestRuns; ++i)
    waiters.emplace_back([&, i] { replies[i] = post_run(); });
  ASSERT_TRUE(wait_until([&] { return waiting() == kMaxWaitingSelfTestRuns; }));

  // Answered while the first run still holds the gate.
  auto refused = post_run();
  ASSERT_TRUE(refused) << refused.error().chain();
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body,
            R"({"code":"rate_limited","error":"Self-test queue is full (4 runs already waiting). )"
            R"(Wait briefly and retry.","ok":false})");
  // The refused request did not reach the run body; only the first run has.
  EXPECT_EQ(started_.load(), 1);

  release_first_run();
  for (auto& t : waiters) t.join();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  // With four places this makes five runs: the one that held the gate and one for each waiter. The
  // refused request adds none.
  EXPECT_EQ(started_.load(), 1 + static_cast<int>(kMaxWaitingSelfTestRuns));
  EXPECT_EQ(waiting(), 0u);
}

TEST(SelfTestRunner, AnEscapingFailurePublishesTheRunnerPanic) {
  TempDir root("runner");
  auto state = testing::make_test_app_state(root.path());
  // The body throws instead of returning, so the report has to be made by the runner from the
  // exception's text.
  const SelfTestReport report = run_self_tests_for_state(
      *state, [](const SelfTestRunInputs&) -> SelfTestReport { throw std::runtime_error("boom"); });
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.passed_count, 0u);
  // The total stays at the size of the full suite although the list holds a single entry, so the
  // report cannot read as a complete small run.
  EXPECT_EQ(report.total_count, 21u);
  EXPECT_EQ(report.total_duration_ms, 0.0);
  ASSERT_EQ(report.checks.size(), 1u);
  EXPECT_EQ(report.checks[0].id, "runner_panic");
  EXPECT_EQ(report.checks[0].name, "Self-Test Runner");
  EXPECT_EQ(report.checks[0].detail, "self-test task join error: boom");
  auto latest = state->lan_fleet->latest_self_test_report();
  ASSERT_TRUE(latest);
  // The failure is stored as the latest report too, so it is not hidden behind an older result.
  EXPECT_EQ(self_test_report_json(*latest), self_test_report_json(report));
}

TEST(SelfTestRunner, SummaryGoesToTheOwnNodeOnlyWhenThereIsOne) {
  TempDir root("runner");
  auto state = testing::make_test_app_state(root.path());
  const auto body = [&](const SelfTestRunInputs& inputs) {
    // The same body also checks that the runner hands over the state's own data folder.
    EXPECT_EQ(inputs.data_dir, state->runtime_paths.data_dir);
    return stub_report(7);
  };
  const SelfTestReport report = run_self_tests_for_state(*state, body);
  // With no node known, the run must not create one, yet its report is still stored.
  EXPECT_EQ(state->lan_fleet->node_count(), 0u);
  ASSERT_TRUE(state->lan_fleet->latest_self_test_report());
  EXPECT_EQ(report.run_at_ms, 7u);

  // Now a node is present, and the next run has to put its summary there without adding a second
  // node.
  state->lan_fleet->upsert_heartbeat(LanNodeHeartbeat{});
  (void)run_self_tests_for_state(*state, body);
  const std::vector<LanNodeHeartbeat> nodes = state->lan_fleet->list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].self_test_summary, self_test_summary_json(stub_report(7)));
}

TEST(SelfTestRoutes, StartupLineSaysPassOnlyWhenEverythingPassed) {
  SelfTestReport report;
  report.passed_count = 19;
  report.total_count = 21;
  // The line shows one decimal, so 1234.56 becomes 1234.6 here and 802 becomes 802.0 below.
  report.total_duration_ms = 1234.56;
  EXPECT_EQ(self_test_startup_line(report),
            "  Self-Tests:    19/21 FAIL (1234.6 ms, local automated suite)");
  report.passed_count = 21;
  report.ok = true;
  report.total_duration_ms = 802;
  EXPECT_EQ(self_test_startup_line(report),
            "  Self-Tests:    21/21 PASS (802.0 ms, local automated suite)");
}

TEST(SelfTestRoutes, PendingObjectClaimsNothing) {
  // The text is compared exactly, keys in sorted order and build version included, so a new build
  // version has to be entered here. There is no runAtMs, since nothing has run yet.
  EXPECT_EQ(dump_json(pending_self_test_report_json()),
            R"({"buildVersion":"v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner",)"
            R"("checks":[],"ok":false,"passedCount":0,"pending":true,"totalCount":21,)"
            R"("totalDurationMs":0.0})");
}

TEST(SelfTestRoutes, LatestIsPendingThenTheStartupRunThenWhatRunAnswered) {
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();

  // This is asked right after the start, when the start-up run is not expected to have published a
  // report yet.
  auto pending = testing::http_get(port, "/api/sorvik/desktop/self-tests/latest");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, 200);
  EXPECT_EQ(parse_json_strict(pending->body).value(), pending_self_test_report_json());

  // Group 1 is the passed count, compared with the report further down, and group 2 is the
  // verdict. The total is fixed at 21 and the time must have exactly one decimal.
  const std::regex line(
      R"(  Self-Tests:    (\d+)/21 (PASS|FAIL) \(\d+\.\d ms, local automated suite\)\n)");
  std::string out;
  // A run of the whole suite takes seconds on a quiet machine and far longer
  // under a sanitizer on a loaded one: both waits are for the state, within
  // one deadline well inside the test's own time limit.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (std::chrono::steady_clock::now() < deadline) {
    out = (*engine)->stdout_text();
    if (out.find("Self-Tests:") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, line)) << out;
  EXPECT_EQ(match[2], "FAIL");  // this build does not have every check yet
  // The first and the last find meet at the same place only if the line was printed once.
  EXPECT_EQ(out.find("Self-Tests:"), out.rfind("Self-Tests:"));

  auto after_startup = testing::http_get(port, "/api/sorvik/desktop/self-tests/latest");
  ASSERT_TRUE(after_startup);
  const Json startup_report = parse_json_strict(after_startup->body).value();
  EXPECT_FALSE(startup_report.contains("pending"));
  // The printed line and the stored report must tell of the same run. The default of -1 cannot
  // match a printed count, so a missing field fails.
  EXPECT_EQ(startup_report.value("passedCount", -1), std::stoi(match[1]));
  EXPECT_EQ(startup_report.value("totalCount", 0), 21);

  // The run gets whatever the wait for the start-up line left of the 240 seconds, but at least one
  // second, so that a late start does not give it a zero or negative limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  auto run = testing::http_post_json(port, "/api/sorvik/desktop/self-tests/run", "", {},
                                     std::max(left, std::chrono::milliseconds(1'000)));
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->status, 200);
  const Json ran = parse_json_strict(run->body).value();
  EXPECT_EQ(ran.value("totalCount", 0), 21);
  // Equal times are allowed, because two runs may fall within the same millisecond.
  EXPECT_GE(ran.value("runAtMs", std::uint64_t{0}),
            startup_report.value("runAtMs", std::uint64_t{0}));
  auto latest = testing::http_get(port, "/api/sorvik/desktop/self-tests/latest");
  ASSERT_TRUE(latest);
  // The bodies are compared as text, so the latest route must return the very report that the run
  // answered with, down to its formatting.
  EXPECT_EQ(latest->body, run->body);
}

}  // namespace
}  // namespace sorvik::lab
