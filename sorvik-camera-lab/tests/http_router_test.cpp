// The route table's shape and routing decisions made before any handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "server/router.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {

// Adding or removing a route means updating these counts. 147 + 13 + 1 makes 161, so no route is
// of a fourth kind.
TEST(RouteTable, HoldsEveryRouteOnce) {
  auto table = core_route_table();
  ASSERT_EQ(table.size(), 161u);
  std::set<std::string_view> paths;
  std::size_t api = 0, pages = 0, sockets = 0;
  for (const RouteSpec& r : table) {
    // Uniqueness is by path alone: a path listed twice fails here even if its methods differ.
    EXPECT_TRUE(paths.insert(r.path).second) << r.path;
    if (r.kind == RouteKind::api) {
      ++api;
      EXPECT_TRUE(r.path.starts_with("/api/sorvik/")) << r.path;
    }
    pages += r.kind == RouteKind::page;
    sockets += r.kind == RouteKind::websocket;
  }
  EXPECT_EQ(api, 147u);
  EXPECT_EQ(pages, 13u);
  EXPECT_EQ(sockets, 1u);
}

TEST(RouteTable, AliasesShareOneHandlerAndLimitsMatch) {
  std::map<std::string_view, const RouteSpec*> by_path;
  // The map keeps pointers to entries after the loop ends, so the table must be a view of lasting
  // storage, not a container built for each call.
  for (const RouteSpec& r : core_route_table()) by_path[r.path] = &r;
  EXPECT_EQ(by_path.at("/sorvik/learner")->first.handler,
            by_path.at("/sorvik/vizu-riride")->first.handler);
  // Two null handlers would also compare equal, so the check above needs this one.
  EXPECT_NE(by_path.at("/sorvik/learner")->first.handler, nullptr);

  const std::vector<std::pair<std::string_view, std::size_t>> limits = {
      {"/api/sorvik/cameras/lease/heartbeat", 16'384},
      {"/api/sorvik/lan-fleet/heartbeat", 32'768},
      {"/api/sorvik/side-cam/usb-frame", 524'288},
      {"/api/sorvik/lan-fleet/viewport", 1'048'576},
      {"/api/sorvik/read-spot", 2'097'152},
      {"/api/sorvik/hitl/field-feedback", 3'145'728},
      {"/api/sorvik/recorder/video-chunk", 4'194'304},
      {"/api/sorvik/privacy-policy", 0}};
  for (const auto& [path, limit] : limits) EXPECT_EQ(by_path.at(path)->body_limit, limit) << path;
}

TEST(Router, PlansBodyLimitsAndWorkerUse) {
  testing::TempDir dir;
  Router router(testing::make_test_app_state(dir.path()), core_route_table());
  // Plans from the method and path alone, with no body, as the limit has to be known before a body
  // is read.
  auto plan = [&](std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    r.raw_path = r.path = std::move(path);
    return router.plan(r);
  };
  EXPECT_EQ(plan("POST", "/api/sorvik/hand-track").body_limit, 4'194'304u);
  // An unknown path still gets a limit, the global one.
  EXPECT_EQ(plan("POST", "/nowhere").body_limit, kGlobalBodyLimit);
  // A blocking plan runs its handler on the worker pool, any other on an I/O thread, where a slow
  // handler would hold up that thread's other connections.
  EXPECT_TRUE(plan("GET", "/sorvik/art/a.png").blocking);
  EXPECT_FALSE(plan("GET", "/api/sorvik/capabilities").blocking);
  EXPECT_TRUE(
      plan("POST", "/api/sorvik/hand-track").blocking);  // the helper frame waits on the pool
  // Both walk the whole segments journal.
  EXPECT_TRUE(plan("GET", "/api/sorvik/intelligence/lesson/l1/report").blocking);
  EXPECT_TRUE(plan("DELETE", "/api/sorvik/intelligence/lesson/l1").blocking);
}

// A PNG's signature and header, declaring `width` × `height`: enough to tell its size.
std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height) {
  // The eight signature bytes, then the header chunk's length, 13, and its type.
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                   0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // Each side goes out as four bytes, highest first: 4000 is 0x0FA0 and becomes 0, 0, 0x0F, 0xA0.
  for (const std::uint32_t side : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(side >> shift));
  // Bit depth 8, colour type 6 (RGBA), three zero method bytes, then four zero bytes where the
  // checksum goes.
  out.insert(out.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return out;
}

TEST(Router, PlansTheLineEachFrameWaitsIn) {
  testing::TempDir dir;
  Router router(testing::make_test_app_state(dir.path()), core_route_table());
  auto line_of = [&](std::string method, std::string path, std::string room = {},
                     std::vector<std::uint8_t> body = {}) -> std::size_t {
    HttpRequest r;
    r.method = std::move(method);
    r.raw_path = r.path = std::move(path);
    if (!room.empty()) r.query["room"] = std::move(room);
    const RequestPlan plan = router.plan(r);
    // The body is attached after planning, so the line is picked by the returned function, which
    // can look at the picture. 0 stands for a request that is no frame.
    r.body.assign(body.begin(), body.end());
    return plan.frame_daemon ? plan.frame_daemon(r) : 0;
  };
  // The live route tells cameras apart by room, so it is given the room that belongs to a USB
  // frame sent without one.
  const std::string usb_room = usb_cam2_room_of(std::nullopt);
  // With a single daemon the lines must still differ, so a line's key cannot simply be the
  // daemon's index.
  for (std::size_t daemons : {1u, 2u}) {
    SCOPED_TRACE(daemons);
    sorvik_apple_vision::set_hand_daemon_count_for_test(daemons);
    const std::size_t overhead = line_of("POST", "/api/sorvik/hand-track");
    const std::size_t side = line_of("POST", "/api/sorvik/side-cam/usb-frame");
    const std::size_t presence = line_of("POST", "/api/sorvik/intelligence/frame");
    EXPECT_NE(overhead, 0u);
    // Each camera's frames are a line of their own, on one daemon or two.
    EXPECT_NE(overhead, side);
    EXPECT_EQ(line_of("GET", "/api/sorvik/side-cam/live", usb_room), side)
        << "the side camera's frames wait in one line whichever route brings them";
    EXPECT_NE(presence, overhead);
    EXPECT_NE(presence, side);
    EXPECT_NE(line_of("POST", "/api/sorvik/analyze-local"), presence);
    EXPECT_EQ(line_of("GET", "/api/sorvik/capabilities"), 0u) << "not a frame";
    // A large picture is served as a still, so it waits in the stills' line.
    const std::size_t large =
        line_of("POST", "/api/sorvik/hand-track", {}, png_declaring(4000, 3000));
    // Route and method match the overhead call, so the declared size alone moves 4000 × 3000 to
    // the stills' line, while 640 × 480 stays in the camera's.
    EXPECT_EQ(large, sorvik_apple_vision::kHandStillsKey);
    EXPECT_EQ(line_of("POST", "/api/sorvik/hand-track", {}, png_declaring(640, 480)), overhead);
  }
  // The count outlives this test, so it is set back to 0 for those that run later in the process.
  sorvik_apple_vision::set_hand_daemon_count_for_test(0);
}

// The lesson frame route's replies are all no-store, its busy answer too.
TEST(Router, TheLessonFrameSlotBusyAnswerIsNoStore) {
  testing::TempDir dir;
  Router router(testing::make_test_app_state(dir.path()), core_route_table());
  HttpRequest r;
  r.method = "POST";
  r.raw_path = r.path = "/api/sorvik/intelligence/frame";
  const RequestPlan plan = router.plan(r);
  // The busy reply is part of the plan because a frame that gets no core never reaches its
  // handler. The lines below dereference it, so the test stops here if it is absent.
  ASSERT_TRUE(plan.slot_busy);
  EXPECT_EQ(plan.slot_busy->status, 429);
  EXPECT_EQ(plan.slot_busy->headers.get("cache-control"), std::optional<std::string>("no-store"));
}

TEST(Router, CapturesArePercentDecoded) {
  // An encoded slash decodes to a real one, so a capture has to be cut from the raw path before
  // decoding, or "a%2Fb" would split into two segments.
  EXPECT_EQ(percent_decode("a%2Fb%20c"), "a/b c");
  // A percent sign without two hex digits after it fails the whole decode instead of passing
  // through as text.
  EXPECT_EQ(percent_decode("100%"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

}  // namespace
}  // namespace sorvik::lab
