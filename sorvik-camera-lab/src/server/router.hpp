#pragma once
// The one HTTP router: exact path matching over the route table, HEAD for GET
// routes, 404/405/400/413 before any handler, the CORS allowlist around it all
// and, on the loopback listener, the loopback Host check outside that.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/http_server.hpp"
#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

using RouteHandler = HttpResponse (*)(AppState&, const HttpRequest&);
// A route's own check that needs only the request head (peer, headers). The
// router runs it before any body is read or 100 Continue is sent; the
// handler runs it again, so a handler called directly stays guarded.
using HeadGuard = std::optional<HttpResponse> (*)(const HttpRequest& head);

// The line at its daemon a frame route's request waits in
// (sorvik_apple_vision's numbering, 0 for none), told from the whole request.
using FrameDaemon = std::size_t (*)(AppState&, const HttpRequest& request);

// Every request body is capped at this unless its route sets its own limit.
inline constexpr std::size_t kGlobalBodyLimit = 2'097'152;

enum class RouteKind { page, api, websocket };

struct RouteMethod {
  std::string_view method;         // empty: no method in this slot
  RouteHandler handler = nullptr;  // null: the route's module is not built yet (501)
  HeadGuard head_guard = nullptr;
};

struct RouteSpec {
  // Segments match exactly. "{name}" captures one segment as text,
  // "{name:u32}" / "{name:u16}" as an unsigned number, "{*name}" the rest of
  // the path; captures are percent-decoded and must be valid UTF-8.
  std::string_view path;
  RouteMethod first;
  RouteMethod second;
  std::size_t body_limit = 0;  // 0: kGlobalBodyLimit
  RouteKind kind = RouteKind::api;
  // Run on the worker pool. Handlers that only copy in-memory state set it false.
  bool blocking = true;
  // A blocking handler that computes on a camera frame (decode, scoring):
  // it runs on the frame pool, sized from the CPUs, so that handlers that
  // wait on files, helper runs or the network cannot hold its workers.
  bool frame_work = false;
  FrameDaemon frame_daemon = nullptr;
  std::string_view owner;  // the module that owns the handler
  // Reachable by private-network peers through the LAN fleet listeners. Off
  // unless a route is known to be safe for other machines to call.
  bool lan_fleet = false;
};

struct RouterOptions {
  // Refuse every request whose Host is not a loopback name (loopback listener).
  bool require_loopback_host = false;
  // WebSocket upgrades come only from loopback pages or from clients that
  // send no Origin (loopback listener; on the pairing listener the token
  // decides). A browser sends Origin on every upgrade and the CORS layer
  // lets GET through, so without this any LAN page could open the camera.
  bool loopback_origin_for_websocket = false;
  // Runs before anything else, the Host check included (the loopback
  // listener's redirect of LAN page requests); none passes the request on.
  std::function<std::optional<HttpResponse>(AppState&, const HttpRequest&)> outer_layer;
  // Inside the CORS layer, in front of every route and of the not-found
  // answer (the pairing listener's token guard); preflights skip it. Also
  // run on a copy of the request head, so a refused request's body is never
  // read. What it notes on a request it passes (the pairing room) is what
  // the handler sees.
  std::function<std::optional<HttpResponse>(AppState&, HttpRequest&)> route_guard;
  // Sees each reply of a request that passed route_guard.
  std::function<void(const HttpRequest&, HttpResponse&)> guarded_reply;
};

class Router final : public HttpService {
 public:
  Router(std::shared_ptr<AppState> state, std::span<const RouteSpec> routes,
         RouterOptions options = {});

  RequestPlan plan(const HttpRequest& head) const override;
  HttpResponse handle(HttpRequest request) const override;
  // The entry a raw path selects, by the same match that routes requests.
  const RouteSpec* find_route(std::string_view raw_path) const;

 private:
  struct Segment {
    enum class Kind { literal, text, u32, u16, rest } kind = Kind::literal;
    std::string text;  // the literal, or the capture's name
  };
  struct Compiled {
    const RouteSpec* route_spec = nullptr;
    std::vector<Segment> segments;
  };
  struct Match {
    const Compiled* route = nullptr;
    std::map<std::string, std::string> params;
    std::string bad_param;  // non-empty: the 400 text
  };

  Match match(std::string_view raw_path) const;
  HttpResponse route(HttpRequest request) const;
  HttpResponse route_matched(HttpRequest& request) const;

  std::shared_ptr<AppState> state_;
  RouterOptions options_;
  std::vector<Compiled> routes_;
  std::unordered_map<std::string_view, std::size_t> static_routes_;
  std::vector<std::size_t> pattern_routes_;
};

// The full table of the loopback API, pages and assets.
std::span<const RouteSpec> core_route_table();

std::shared_ptr<Router> build_core_app_router(std::shared_ptr<AppState> state,
                                              RouterOptions options = {});

// 501 for a route whose module is not part of this build yet.
HttpResponse api_not_implemented(const HttpRequest& request);

// Percent-decoding of a path piece; nothing for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace sorvik::lab
