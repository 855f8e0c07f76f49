// The listener's own deadlines: a quiet or stalled connection is closed, one
// that keeps asking stays open past the idle time.
#include "http/http_server.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/client_gone.hpp"
#include "sorvik_common/threads.hpp"
#include "support/http_client.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

using namespace std::chrono_literals;
using testing::HttpCall;
using testing::HttpConnection;

class OkService final : public HttpService {
 public:
  RequestPlan plan(const HttpRequest&) const override {
    return {.body_limit = 1024, .blocking = false};
  }
  HttpResponse handle(HttpRequest) const override {
    HttpResponse r;
    r.body = "ok";
    return r;
  }
};

TEST(HttpServerDeadlines, QuietAndStalledConnectionsCloseWhileActiveOnesStay) {
  HttpServerOptions options;
  options.first_request_timeout = 1s;
  // Far more idle time than the gap between requests, so a stalled moment
  // on a loaded machine cannot close the active connection.
  options.idle_timeout = 4s;
  options.transfer_timeout = 1s;
  auto server = HttpServer::bind(options, std::make_shared<OkService>());
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  // Requests 100 ms apart, a fortieth of the idle time, for more than twice
  // the idle time on one connection.
  auto active = HttpConnection::open(port);
  ASSERT_TRUE(active);
  const auto until = std::chrono::steady_clock::now() + 2 * options.idle_timeout + 1s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    std::this_thread::sleep_for(100ms);
    auto r = active->send(HttpCall{.target = "/"});
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().chain();
    EXPECT_EQ(r->body, "ok");
  }

  // The read in closed_by_peer waits up to its 10 s socket timeout; the
  // server's 1 s deadline ends it first with the close.
  auto quiet = HttpConnection::open(port);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->closed_by_peer()) << "an idle connection outlived its deadline";

  auto stalled = HttpConnection::open(port);
  ASSERT_TRUE(stalled);
  auto reply =
      stalled->send_raw("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_FALSE(reply) << "a body that stopped half way was answered";
}

// A new connection has far less time for its first request head than a
// kept-alive one has between requests, however it spends it.
TEST(HttpServerDeadlines, FirstRequestHeadIsDueSoonAfterAccept) {
  EXPECT_LE(HttpServerOptions{}.first_request_timeout, 10s);
  HttpServerOptions options;
  options.first_request_timeout = 1s;
  ASSERT_EQ(options.idle_timeout, 120s);
  auto server = HttpServer::bind(options, std::make_shared<OkService>());
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  // The client's read limit lies between the two deadlines: a close before
  // it came from the first-request deadline, whatever the load.
  auto asked = HttpConnection::open(port, 60s);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(asked->send(HttpCall{.target = "/"}));
  for (const char* sent : {"", "GET / HTTP/1.1\r\nHost: localhost\r\n"}) {
    SCOPED_TRACE(sent);
    auto silent = HttpConnection::open(port, 60s);
    ASSERT_TRUE(silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent->send_raw(sent)) << "answered without a whole head";
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kSettleLimit);
  }
  // Past the first deadline, the kept-alive connection still answers.
  auto again = asked->send(HttpCall{.target = "/"});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->body, "ok");
}

// Past its share, a peer's new connection is closed as it is accepted; other
// peers, and the same peer once it has let one go, are still served.
TEST(HttpServerPeers, OnePeerCannotHoldMoreThanItsShare) {
  HttpServerOptions options;
  options.max_connections_per_peer = kLanConnectionsPerPeer;
  auto server = HttpServer::bind(options, std::make_shared<OkService>());
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  auto held = testing::open_idle_connections(port, kLanConnectionsPerPeer, "127.0.0.2", 5s);
  ASSERT_TRUE(held) << held.error().chain();
  for (auto& c : *held) ASSERT_TRUE(c.send(HttpCall{.target = "/"}));
  // Read for less than the first-request deadline (10 s), which would close
  // a kept connection too.
  auto extra = HttpConnection::open(port, 5s, "127.0.0.2");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->closed_by_peer()) << "a ninth connection from one peer was kept";
  for (const char* other : {"127.0.0.1", "127.0.0.3"}) {
    auto c = HttpConnection::open(port, 5s, other);
    ASSERT_TRUE(c);
    auto r = c->send(HttpCall{.target = "/"});
    EXPECT_TRUE(r) << other << ": " << r.error().chain();
  }
  held->pop_back();
  const bool served = testing::wait_until([&] {
    auto c = HttpConnection::open(port, 5s, "127.0.0.2");
    return c && c->send(HttpCall{.target = "/"});
  });
  EXPECT_TRUE(served) << "a slot given back was not reused";
}

// Handlers that take their time: "/worker" on the worker pool, longer than
// the transfer deadline; "/inline" on an I/O thread, until the test lets it
// go (or a limit no test waits for passes).
class SlowService final : public HttpService {
 public:
  RequestPlan plan(const HttpRequest& head) const override {
    if (head.path == "/throw") throw std::runtime_error("plan failed");
    return {.body_limit = 1024, .blocking = head.path == "/worker"};
  }
  HttpResponse handle(HttpRequest request) const override {
    HttpResponse r;
    if (request.path == "/worker") std::this_thread::sleep_for(1500ms);
    if (request.path == "/inline") {
      std::unique_lock lock(mutex);
      inline_entered = true;
      released.wait_for(lock, 2 * testing::kSettleLimit, [&] { return inline_released; });
    }
    r.body = request.path;
    return r;
  }
  bool inline_running() const {
    std::lock_guard lock(mutex);
    return inline_entered;
  }
  void release_inline() const {
    std::lock_guard lock(mutex);
    inline_released = true;
    released.notify_all();
  }
  mutable std::mutex mutex;
  mutable std::condition_variable released;
  mutable bool inline_entered = false;
  mutable bool inline_released = false;
};

TEST(HttpServerDeadlines, HandlerTimeIsNotTheClientsAndAcceptsDoNotWaitForIt) {
  HttpServerOptions options;
  options.io_threads = 2;
  options.idle_timeout = 120s;
  options.transfer_timeout = 1s;
  auto service = std::make_shared<SlowService>();
  auto server = HttpServer::bind(options, service);
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  // A worker-pool handler longer than the transfer deadline still answers.
  auto slow = testing::http_get(port, "/worker");
  ASSERT_TRUE(slow) << slow.error().chain();
  EXPECT_EQ(slow->body, "/worker");

  // While one I/O thread is busy in a handler, a new connection (dealt to
  // the other thread) is accepted and answered. Connections are dealt in
  // turn: after this one, the busy one goes to the first thread.
  ASSERT_TRUE(testing::http_get(port, "/quick"));
  // The busy handler is let go only after the answer, so a connection that
  // waited for the busy thread has no answer.
  std::thread busy([&] { (void)testing::http_get(port, "/inline"); });
  EXPECT_TRUE(testing::wait_until([&] { return service->inline_running(); }));
  auto quick = testing::http_get(port, "/quick");
  service->release_inline();
  busy.join();
  ASSERT_TRUE(quick) << "the new connection waited for the busy thread: " << quick.error().chain();

  // A session that ends by an exception closes its connection at once, not
  // at the idle deadline (120 s, past this client's read limit).
  auto failing = HttpConnection::open(port, testing::kSettleLimit);
  ASSERT_TRUE(failing);
  auto failed = failing->send(HttpCall{.target = "/throw"});
  ASSERT_FALSE(failed);
  const std::string why = failed.error().chain();
  EXPECT_TRUE(why.find("connection closed") != std::string::npos ||
              why.find("reset") != std::string::npos)
      << why;
  auto after = HttpConnection::open(port, testing::kSettleLimit);
  ASSERT_TRUE(after);
  auto r = after->send(HttpCall{.target = "/quick"});
  ASSERT_TRUE(r) << r.error().chain();
}

// "/wait" answers once the test lets it, through a deferred reply; anything
// else answers at once. Every request runs on the worker pool.
class GateService final : public HttpService {
 public:
  RequestPlan plan(const HttpRequest&) const override { return {.body_limit = 1024}; }
  HttpResponse handle(HttpRequest request) const override {
    HttpResponse placeholder;
    if (request.path != "/wait") {
      placeholder.body = "quick";
      return placeholder;
    }
    placeholder.headers.set("x-layer", "kept");
    if (request.client_gone) request.client_gone->on_gone([this] { ++clients_gone; });
    auto deferred = std::make_shared<DeferredReply>();
    deferred->wait = [this](std::function<void()> ready) {
      std::lock_guard lock(mutex);
      waiting.push_back(std::move(ready));
    };
    deferred->make = [] {
      HttpResponse made;
      made.headers.set("content-type", "text/plain");
      made.body = "made";
      return made;
    };
    placeholder.deferred = std::move(deferred);
    return placeholder;
  }
  std::size_t waiting_count() {
    std::lock_guard lock(mutex);
    return waiting.size();
  }
  void let_all_go() {
    std::vector<std::function<void()>> go;
    {
      std::lock_guard lock(mutex);
      go.swap(waiting);
    }
    for (auto& ready : go) ready();
  }
  mutable std::mutex mutex;
  mutable std::vector<std::function<void()>> waiting;
  mutable std::atomic<int> clients_gone{0};
};

TEST(HttpServerDeferred, AWaitingReplyHoldsNoWorker) {
  HttpServerOptions options;
  options.worker_threads = 1;
  auto service = std::make_shared<GateService>();
  auto server = HttpServer::bind(options, service);
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  std::vector<std::thread> waiting;
  std::vector<Result<testing::HttpReply>> replies(3, fail("not answered"));
  for (std::size_t i = 0; i < replies.size(); ++i)
    waiting.emplace_back([&, i] { replies[i] = testing::http_get(port, "/wait"); });
  testing::wait_until([&] { return service->waiting_count() >= replies.size(); });
  ASSERT_EQ(service->waiting_count(), replies.size());
  // The one worker is free while three replies wait.
  auto connection = HttpConnection::open(port, testing::kSettleLimit);
  ASSERT_TRUE(connection);
  auto quick = connection->send(HttpCall{.target = "/quick"});
  ASSERT_TRUE(quick) << quick.error().chain();
  EXPECT_EQ(quick->body, "quick");

  service->let_all_go();
  for (auto& thread : waiting) thread.join();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->body, "made");
    EXPECT_EQ(reply->header("x-layer"), "kept");
  }

  // A server that stops while a reply waits ends that session without it.
  std::thread abandoned([&] {
    if (auto open = HttpConnection::open(port, 3s)) (void)open->send(HttpCall{.target = "/wait"});
  });
  testing::wait_until([&] { return service->waiting_count() > 0; });
  server->reset();
  abandoned.join();
  service->let_all_go();
}

// This process's epoll sets by descriptor, each with the descriptors it
// watches and for what.
struct EpollEntry {
  int fd;
  unsigned events;
};
std::map<int, std::vector<EpollEntry>> epoll_sets() {
  std::map<int, std::vector<EpollEntry>> sets;
  std::error_code ec;
  // Other threads open and close descriptors meanwhile: one gone is skipped.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec) != "anon_inode:[eventpoll]") continue;
    const std::string name = it->path().filename().string();
    std::ifstream info("/proc/self/fdinfo/" + name);
    std::vector<EpollEntry>& entries = sets[std::stoi(name)];
    for (std::string line; std::getline(info, line);) {
      EpollEntry entry{};
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &entry.fd, &entry.events) == 2)
        entries.push_back(entry);
    }
  }
  return sets;
}

// The set of a deferred reply's close watch: one descriptor, watched for
// nothing but its peer's end.
std::optional<int> close_watch_set() {
  std::optional<int> found;
  for (const auto& [set, entries] : epoll_sets())
    if (entries.size() == 1 && entries[0].events == (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
      if (found) return std::nullopt;
      found = set;
    }
  return found;
}

bool some_set_watches(int fd) {
  for (const auto& [set, entries] : epoll_sets())
    for (const EpollEntry& entry : entries)
      if (entry.fd == fd) return true;
  return false;
}

// A wake of the close watch is no verdict: while the client is still there
// its reply still comes, and its close later is still seen. The wake is made
// by a descriptor of the test's own added to the watch's set, as a stray
// event of the reactor would wake it.
TEST(HttpServerDeferred, AStrayWakeOfTheCloseWatchLeavesTheClientWaiting) {
  auto service = std::make_shared<GateService>();
  auto server = HttpServer::bind({}, service);
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();
  const int stray = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stray, 0);

  auto wait_then_wake_the_watch = [&](int client) {
    const std::string_view request =
        "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::optional<int> set;
    ASSERT_TRUE(testing::wait_until([&] { return (set = close_watch_set()).has_value(); }));
    epoll_event readable{};
    readable.events = EPOLLIN;
    ASSERT_EQ(::epoll_ctl(*set, EPOLL_CTL_ADD, stray, &readable), 0);
    ASSERT_EQ(::eventfd_write(stray, 1), 0);
    // The watch has taken the wake once it has let that set go.
    ASSERT_TRUE(testing::wait_until([&] { return !some_set_watches(stray); }));
    eventfd_t drained = 0;
    (void)::eventfd_read(stray, &drained);
  };

  auto answered = testing::connect_loopback(port, testing::kSettleLimit);
  ASSERT_TRUE(answered) << answered.error().chain();
  ASSERT_NO_FATAL_FAILURE(wait_then_wake_the_watch(*answered));
  ASSERT_EQ(service->waiting_count(), 1u);
  service->let_all_go();
  std::string got;
  std::array<char, 4096> chunk{};
  for (ssize_t n; (n = ::recv(*answered, chunk.data(), chunk.size(), 0)) > 0;)
    got.append(chunk.data(), static_cast<std::size_t>(n));
  ::close(*answered);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("made")) << got;
  EXPECT_EQ(service->clients_gone.load(), 0);

  auto leaving = testing::connect_loopback(port, testing::kSettleLimit);
  ASSERT_TRUE(leaving) << leaving.error().chain();
  ASSERT_NO_FATAL_FAILURE(wait_then_wake_the_watch(*leaving));
  ::close(*leaving);
  EXPECT_TRUE(testing::wait_until([&] { return service->clients_gone.load() == 1; }))
      << "the close after the stray wake went unseen";
  service->let_all_go();
  ::close(stray);
}

// "/hold" waits until the test opens the latch, "/free" until its own gate
// opens (neither past a limit no test waits for); "/sync" answers at once on the I/O thread. Counts
// what was planned and what has started, so the test knows where each request stands.
class LatchService final : public HttpService {
 public:
  RequestPlan plan(const HttpRequest& head) const override {
    std::lock_guard lock(mutex);
    if (head.path == "/hold") ++holds_planned;
    return {.body_limit = 1024, .blocking = head.path != "/sync"};
  }
  HttpResponse handle(HttpRequest request) const override {
    std::unique_lock lock(mutex);
    if (request.path == "/hold") {
      ++holds_started;
      changed.wait_for(lock, 2 * testing::kSettleLimit, [&] { return latch_open; });
    } else if (request.path == "/free") {
      free_started = true;
      changed.notify_all();
      changed.wait_for(lock, 2 * testing::kSettleLimit,
                       [&] { return free_gate_open || latch_open; });
    }
    HttpResponse r;
    r.body = request.path;
    return r;
  }
  template <class Condition>
  bool reached(Condition condition) const {
    return testing::wait_until([&] {
      std::lock_guard lock(mutex);
      return condition();
    });
  }
  void open(bool& gate) const {
    std::lock_guard lock(mutex);
    gate = true;
    changed.notify_all();
  }
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable int holds_planned = 0;
  mutable int holds_started = 0;
  mutable bool free_started = false;
  mutable bool free_gate_open = false;
  mutable bool latch_open = false;
};

TEST(HttpServerWorkers, AFinishedHandlersReplyDoesNotWaitForQueuedOnes) {
  constexpr int kWorkers = 2;
  constexpr int kHeld = kWorkers - 1 + 3;  // the other worker, and three queued for one
  HttpServerOptions options;
  options.io_threads = 1;
  options.worker_threads = kWorkers;
  auto service = std::make_shared<LatchService>();
  auto server = HttpServer::bind(options, service);
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  Result<testing::HttpReply> free_reply = fail("not answered");
  std::jthread free_client([&] { free_reply = testing::http_get(port, "/free"); });
  ASSERT_TRUE(service->reached([&] { return service->free_started; }));
  std::vector<Result<testing::HttpReply>> held(kHeld, fail("not answered"));
  std::vector<std::jthread> held_clients;
  for (int i = 0; i < kHeld; ++i)
    held_clients.emplace_back([&, i] { held[i] = testing::http_get(port, "/hold"); });
  ASSERT_TRUE(service->reached(
      [&] { return service->holds_planned == kHeld && service->holds_started == kWorkers - 1; }));
  // The one I/O thread hands a request to the pool in the same step that
  // plans it, so once it has answered this, every held request is queued.
  ASSERT_TRUE(testing::http_get(port, "/sync"));

  service->open(service->free_gate_open);
  free_client.join();  // the held requests are still held: only the test opens their latch
  service->open(service->latch_open);
  for (auto& client : held_clients) client.join();
  ASSERT_TRUE(free_reply) << "the finished handler's reply waited: " << free_reply.error().chain();
  EXPECT_EQ(free_reply->body, "/free");
  for (const auto& reply : held) {
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->body, "/hold");
  }
}

// "/hold" waits on a worker until the test opens its gate, "/frame-hold"
// likewise as frame work, and "/frame-lend" as frame work whose core is lent
// meanwhile; "/frame" is frame work for the same daemon and "/frame-other"
// for another, and each answers with the name of the thread it
// ran on, or its plan's busy reply; "/sync" answers at once on the I/O thread.
class PoolsService final : public HttpService {
 public:
  RequestPlan plan(const HttpRequest& head) const override {
    RequestPlan plan{.body_limit = 1024, .blocking = head.path != "/sync"};
    plan.frame_work = head.path.starts_with("/frame");
    if (head.path == "/frame") {
      std::lock_guard lock(mutex);
      ++frames_planned;
    }
    if (plan.frame_work)
      plan.frame_daemon = [](const HttpRequest& request) -> std::size_t {
        return request.path == "/frame-other" ? 2 : 1;
      };
    plan.slot_busy = HttpResponse{.status = 429, .body = "no core"};
    return plan;
  }
  HttpResponse handle(HttpRequest request) const override {
    HttpResponse r;
    if (request.path == "/frame-lend") {
      const WaitingScope lent;
      hold();
      return r;
    }
    if (request.path == "/hold" || request.path == "/frame-hold") {
      hold();
      return r;
    }
    std::array<char, 16> name{};
    (void)::pthread_getname_np(::pthread_self(), name.data(), name.size());
    r.body = name.data();
    return r;
  }
  void hold() const {
    {
      std::unique_lock lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait_for(lock, 2 * testing::kSettleLimit, [&] { return released; });
    }
  }
  void release() const {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable int holding = 0;
  mutable int frames_planned = 0;
  mutable bool released = false;
};

TEST(HttpServerWorkers, HandlersThatWaitHoldNoFrameWorker) {
  struct Case {
    std::size_t frame_threads;
    const char* ran_on;  // where a frame runs while every waiting worker is held
  };
  for (const Case& c : {Case{1, kFrameWorkerThreadName}, Case{0, nullptr}}) {
    SCOPED_TRACE(c.frame_threads);
    HttpServerOptions options;
    options.worker_threads = 2;
    options.frame_threads = c.frame_threads;
    auto service = std::make_shared<PoolsService>();
    auto server = HttpServer::bind(options, service);
    ASSERT_TRUE(server) << server.error().chain();
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    std::vector<std::jthread> holders;
    for (int i = 0; i < 2; ++i)
      holders.emplace_back([port] {
        (void)testing::http_call(port, {.target = "/hold"}, 3 * testing::kSettleLimit);
      });
    const bool held = testing::wait_until([&] {
      std::lock_guard lock(service->mutex);
      return service->holding == 2;
    });
    if (c.ran_on != nullptr && held) {
      auto frame = testing::http_call(port, {.target = "/frame"});
      ASSERT_TRUE(frame) << "a frame waited behind handlers that wait";
      EXPECT_EQ(frame->body, c.ran_on);
    } else if (held) {
      // Without a frame pool, frames share the one pool.
      service->release();
      auto frame = testing::http_call(port, {.target = "/frame"});
      ASSERT_TRUE(frame) << frame.error().chain();
      EXPECT_EQ(frame->body, kWorkerThreadName);
    }
    service->release();
    ASSERT_TRUE(held);
  }
}

TEST(HttpServerWorkers, AFrameWithNoCoreByTheSlotWaitGetsItsPlansBusyReplyUnhandled) {
  struct Case {
    const char* holder;  // the frame on the one core
    const char* frame;
    int status;
  };
  for (const Case& c :
       {Case{"/frame-hold", "/frame", 429}, Case{"/frame-hold", "/frame-other", 429},
        // A frame that waits holds no core, whatever the other frame's daemon.
        Case{"/frame-lend", "/frame", 200}, Case{"/frame-lend", "/frame-other", 200}}) {
    SCOPED_TRACE(std::string(c.holder) + " " + c.frame);
    HttpServerOptions options;
    // Three frame workers: a pool's last one is kept for a daemon with
    // nothing begun, and "/frame" waits for the holder's.
    options.worker_threads = 2;
    options.frame_threads = 1;
    options.frame_slot_wait = std::chrono::milliseconds(0);
    auto service = std::make_shared<PoolsService>();
    auto server = HttpServer::bind(options, service);
    ASSERT_TRUE(server) << server.error().chain();
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    std::jthread holder([port, &c] {
      (void)testing::http_call(port, {.target = c.holder}, 3 * testing::kSettleLimit);
    });
    const bool held = testing::wait_until([&] {
      std::lock_guard lock(service->mutex);
      return service->holding == 1;
    });
    Result<testing::HttpReply> frame = fail("never held");
    if (held) frame = testing::http_call(port, {.target = c.frame});
    service->release();
    ASSERT_TRUE(frame) << frame.error().chain();
    EXPECT_EQ(frame->status, c.status);
    EXPECT_EQ(frame->body, c.status == 429 ? "no core" : kFrameWorkerThreadName);
  }
}

// The server gives its frame pool the slot wait it was told: a frame that
// finds the core free before it is computed, one that never does is
// answered busy once it is over.
TEST(HttpServerWorkers, AFrameWaitsForACoreAsLongAsTheServersSlotWait) {
  struct Case {
    std::chrono::milliseconds slot_wait;
    bool release_first;  // the core comes free while the frame waits
    int status;
  };
  // With no wait at all, a frame that found the core held is answered at
  // once, though the core comes free soon after.
  for (const Case& c : {Case{std::chrono::hours(1), true, 200},
                        Case{std::chrono::milliseconds(50), false, 429},
                        Case{std::chrono::milliseconds(0), true, 429}}) {
    SCOPED_TRACE(c.slot_wait.count());
    HttpServerOptions options;
    options.io_threads = 1;
    options.worker_threads = 2;
    options.frame_threads = 1;
    options.frame_slot_wait = c.slot_wait;
    auto service = std::make_shared<PoolsService>();
    auto server = HttpServer::bind(options, service);
    ASSERT_TRUE(server) << server.error().chain();
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    std::jthread holder([port] {
      (void)testing::http_call(port, {.target = "/frame-hold"}, 3 * testing::kSettleLimit);
    });
    ASSERT_TRUE(testing::wait_until([&] {
      std::lock_guard lock(service->mutex);
      return service->holding == 1;
    }));
    Result<testing::HttpReply> frame = fail("not answered");
    std::jthread framer(
        [&] { frame = testing::http_call(port, {.target = "/frame"}, 3 * testing::kSettleLimit); });
    if (c.release_first) {
      ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(service->mutex);
        return service->frames_planned == 1;
      }));
      // The one I/O thread queues a frame in the step that plans it: once it
      // has answered this, the frame waits for the core.
      ASSERT_TRUE(testing::http_get(port, "/sync"));
      service->release();
    }
    framer.join();
    service->release();
    ASSERT_TRUE(frame) << frame.error().chain();
    EXPECT_EQ(frame->status, c.status);
    EXPECT_EQ(frame->body, c.status == 429 ? "no core" : kFrameWorkerThreadName);
  }
}

}  // namespace
}  // namespace sorvik::lab
