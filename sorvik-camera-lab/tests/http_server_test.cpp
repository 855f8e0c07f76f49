// The listener's own deadlines: a quiet or stalled connection is closed, one
// that keeps asking stays open past the idle time.
#include "http/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {

using namespace std::chrono_literals;
using testing::HttpCall;
using testing::HttpConnection;

class OkService final : public HttpService {
 public:
  RequestPlan plan(const HttpRequest&) const override { return {.body_limit = 1024, .blocking = false}; }
  HttpResponse handle(HttpRequest) const override {
    HttpResponse r;
    r.body = "ok";
    return r;
  }
};

TEST(HttpServerDeadlines, QuietAndStalledConnectionsCloseWhileActiveOnesStay) {
  HttpServerOptions options;
  options.idle_timeout = 1s;
  options.transfer_timeout = 1s;
  auto server = HttpServer::bind(options, std::make_shared<OkService>());
  ASSERT_TRUE(server) << server.error().chain();
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  // Requests 400 ms apart for well past the idle time, on one connection.
  auto active = HttpConnection::open(port);
  ASSERT_TRUE(active);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(400ms);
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
  auto reply = stalled->send_raw("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_FALSE(reply) << "a body that stopped half way was answered";
}

}  // namespace
}  // namespace sorvik::lab
