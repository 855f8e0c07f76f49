#include "phone_bridge/lan_pairing_listener.hpp"

#include <array>
#include <iostream>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "http/tls_server.hpp"
#include "phone_bridge/lan_discovery.hpp"
#include "phone_bridge/local_tls_cert.hpp"
#include "phone_bridge/phone_routes.hpp"
#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/responses.hpp"
#include "server/router.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_common/threads.hpp"

namespace sorvik::lab {

// A started listener and the task that waits for it to end.
struct LanListener {
  std::uint64_t generation = 0;
  std::unique_ptr<HttpServer> server;
  std::thread serve_task;

  LanListener() = default;
  LanListener(const LanListener&) = delete;
  LanListener& operator=(const LanListener&) = delete;
  ~LanListener() { stop(); }

  // Stops serving at once (open connections are not waited for) and closes
  // the port before returning.
  void stop() {
    if (server) server->stop();
    if (serve_task.joinable()) {
      // The serve task itself drops the last reference when serving ended on its own.
      if (serve_task.get_id() == std::this_thread::get_id())
        serve_task.detach();
      else
        serve_task.join();
    }
    server.reset();
  }
};

namespace {

constexpr const char* kPairCookieName = "sorvik_pair_tok";
constexpr const char* kPairCookieAttributes =
    "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=7200";
constexpr const char* kWindowClosedMessage =
    "LAN phone pairing window is closed. Open Pairing Mode from the Mac workstation first.";
constexpr const char* kInvalidTokenMessage =
    "Valid pairing token required (scan the active QR code from Kavrano Sorvik Vare).";
constexpr std::size_t kListenerIoThreads = 2;
constexpr std::size_t kListenerWorkerThreads = 4;

// The phone's subset of the engine's routes, with their own limits.
constexpr std::array<std::string_view, 10> kListenerPaths = {"/sorvik/ca.cer",
                                                             "/sorvik/phone-cam",
                                                             "/sorvik/camera-lab/{*file}",
                                                             "/sorvik/wasm/sorvik_cv.wasm",
                                                             "/api/sorvik/phone/status",
                                                             "/api/sorvik/phone/meta",
                                                             "/api/sorvik/phone/frame",
                                                             "/api/sorvik/side-cam/live",
                                                             "/api/sorvik/side-cam/calibrate",
                                                             "/ws/sorvik/phone-bridge"};

constexpr std::array<std::string_view, 11> kRedirectedPages = {"/",
                                                               "/sorvik/learner",
                                                               "/sorvik/learner/",
                                                               "/sorvik/leafmark",
                                                               "/sorvik/leafmark/",
                                                               "/sorvik/phone-cam",
                                                               "/sorvik/phone-cam/",
                                                               "/sorvik/camera-lab",
                                                               "/sorvik/camera-lab/",
                                                               "/sorvik/vizu-riride",
                                                               "/sorvik/vizu-riride/"};

const std::vector<RouteSpec>& listener_routes() {
  static const std::vector<RouteSpec> routes = [] {
    std::vector<RouteSpec> out;
    for (const RouteSpec& route_spec : core_route_table())
      for (std::string_view path : kListenerPaths)
        if (route_spec.path == path) out.push_back(route_spec);
    return out;
  }();
  return routes;
}

std::optional<std::string_view> text_header(const HttpRequest& request, std::string_view name) {
  auto value = request.headers.get(name);
  if (!value || !is_visible_ascii_or_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> bearer_token(const HttpRequest& request) {
  auto value = text_header(request, "authorization");
  if (!value || value->size() <= 6) return std::nullopt;
  if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
  const std::string_view rest = trim(value->substr(7));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> cookie_token(const HttpRequest& request) {
  auto value = text_header(request, "cookie");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view part = trim(rest.substr(0, semi));
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && trim(part.substr(0, eq)) == kPairCookieName) {
      const std::string_view token = trim(part.substr(eq + 1));
      if (!token.empty()) return std::string(token);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// An empty query value counts as absent.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::vector<LanEndpoint> discover_for(AppState& state, std::uint16_t port) {
  std::function<std::vector<LanEndpoint>(std::uint16_t)> discover;
  {
    std::lock_guard lock(state.lan_bridge.mutex);
    discover = state.lan_bridge.discover;
  }
  return discover ? discover(port) : discover_lan_endpoints(port);
}

// The same endpoints with their base addresses on `port`.
std::vector<LanEndpoint> on_port(std::vector<LanEndpoint> endpoints, std::uint16_t port) {
  for (LanEndpoint& endpoint : endpoints) endpoint.url = lan_endpoint_url(endpoint.host, port);
  return endpoints;
}

// Clears the controller when it still records the listener of `generation`.
void clear_own_entries(AppState& state, std::uint64_t generation) {
  LanBridgeController& controller = state.lan_bridge;
  std::shared_ptr<LanListener> mine;
  {
    std::lock_guard lock(controller.mutex);
    if (!controller.server_handle || controller.server_handle->generation != generation) return;
    mine = std::move(controller.server_handle);
    controller.tls_config.reset();
    state.phone_bridge->set_bound_pairing_port(0);
  }
  std::cerr << "HTTPS Phone Bridge listener exited: serving stopped\n";
}

}  // namespace

LanBridgeController::~LanBridgeController() {
  std::shared_ptr<LanListener> running;
  {
    std::lock_guard lock(mutex);
    running = std::move(server_handle);
  }
  if (running) running->stop();
}

Status ensure_lan_pairing_listener_started(AppState& state) {
  LanBridgeController& controller = state.lan_bridge;
  {
    std::lock_guard lock(controller.mutex);
    if (controller.server_handle) return {};
  }
  const std::uint16_t port = state.phone_bridge->pairing_port();
  std::vector<LanEndpoint> endpoints = discover_for(state, port);
  state.phone_bridge->update_endpoints(endpoints);
  auto paths = ensure_local_tls_cert(state.runtime_paths.certs_dir, endpoints);
  if (!paths) return fail(std::move(paths.error()));
  auto tls = TlsServerConfig::load_pem(paths->cert_chain, paths->key);
  if (!tls) return fail(std::move(tls.error()).context("load constrained LAN TLS config"));

  RouterOptions router_options;
  router_options.route_guard = lan_pair_token_auth_middleware;
  router_options.guarded_reply = add_pairing_cookie;
  // The state owns the controller, which stops the listener before the state goes.
  auto router =
      std::make_shared<Router>(std::shared_ptr<AppState>(std::shared_ptr<AppState>(), &state),
                               listener_routes(), std::move(router_options));

  std::string bind_address;
  std::uint16_t bound_port = 0;
  {
    std::lock_guard start_stop(controller.start_stop_mutex);
    std::lock_guard lock(controller.mutex);
    // Another start won meanwhile: its listener serves.
    if (controller.server_handle) return {};
    bind_address = controller.bind_address;
    HttpServerOptions options;
    options.bind_address = bind_address;
    options.port = port;
    options.io_threads = kListenerIoThreads;
    options.worker_threads = kListenerWorkerThreads;
    // The side camera's live view is scored here too.
    options.frame_threads = frame_threads_for(usable_cpu_count());
    options.max_connections = kPairingListenerMaxConnections;
    options.max_connections_per_peer = kLanConnectionsPerPeer;
    if (controller.first_request_timeout)
      options.first_request_timeout = *controller.first_request_timeout;
    auto server = HttpServer::bind_tls(options, std::move(router), *tls);
    if (!server)
      return fail(
          std::move(server.error())
              .context("bind pairing listener on " + bind_address + ":" + std::to_string(port)));
    auto listener = std::make_shared<LanListener>();
    listener->generation = ++controller.generation;
    listener->server = std::move(*server);
    // Before anything names the listener: without its serve task, dropping
    // it closes the port and the open fails with nothing set.
    HttpServer* serving = listener->server.get();
    auto serve_task =
        start_thread("pairing serve", [&state, serving, generation = listener->generation] {
          serving->wait();
          clear_own_entries(state, generation);
        });
    if (!serve_task)
      return fail(
          std::move(serve_task.error())
              .context("serve pairing listener on " + bind_address + ":" + std::to_string(port)));
    listener->serve_task = std::move(*serve_task);
    // The port 0 binds one the system picks: the links and lines name the
    // one in use, set before any request can read the listener as running.
    bound_port = listener->server->port();
    state.phone_bridge->set_bound_pairing_port(bound_port);
    if (bound_port != port) state.phone_bridge->update_endpoints(on_port(endpoints, bound_port));
    listener->server->start();
    controller.server_handle = std::move(listener);
    controller.tls_config = std::move(*tls);
  }
  std::cout << "Phone pairing open on https://" << bind_address << ":" << bound_port
            << " (constrained local root CA v2, random pairing token in use)" << std::endl;
  return {};
}

bool shutdown_lan_pairing_listener(AppState& state) {
  state.phone_bridge->stop_bonjour_advertiser();
  LanBridgeController& controller = state.lan_bridge;
  std::shared_ptr<LanListener> taken;
  std::string bind_address;
  std::uint16_t port = 0;
  std::lock_guard start_stop(controller.start_stop_mutex);
  {
    std::lock_guard lock(controller.mutex);
    taken = std::move(controller.server_handle);
    controller.tls_config.reset();
    bind_address = controller.bind_address;
    port = state.phone_bridge->pairing_port();
    state.phone_bridge->set_bound_pairing_port(0);
  }
  if (!taken) return false;
  taken->stop();
  std::cout << "Phone pairing on " << bind_address << ":" << port
            << " closed; back to loopback-only mode" << std::endl;
  return true;
}

bool lan_pairing_listener_running(AppState& state) {
  std::lock_guard lock(state.lan_bridge.mutex);
  return state.lan_bridge.server_handle != nullptr;
}

std::optional<HttpResponse> lan_pair_token_auth_middleware(AppState& state, HttpRequest& request) {
  request.pairing_room.reset();
  if (request.method == "OPTIONS") return std::nullopt;
  // The handlers' own reader: a key spelled with escapes is the key they
  // read, and a key given twice could hide one value behind the other.
  const Result<PhoneRoomQuery> query = read_query<PhoneRoomQuery>(request);
  std::optional<std::string> token;
  if (query) token = non_empty(query->token);
  if (!token) token = bearer_token(request);
  if (!token) token = cookie_token(request);
  // One reading of the window for the check and for the room the handler serves.
  const std::optional<PairingSession> session = state.phone_bridge->pairing_status();
  if (!session) return api_error(403, "pairing_window_closed", kWindowClosedMessage);
  // Compared exactly as given: the cookie set from it carries these bytes.
  const std::string_view candidate = token ? std::string_view(*token) : std::string_view();
  bool accepted = false;
  if (query && !candidate.empty()) {
    // Trimmed as the handlers trim the room they resolve.
    const std::string_view wanted_room = query->room ? trim_unicode(*query->room) : "";
    accepted = constant_time_equal(candidate, session->token) &&
               (wanted_room.empty() || wanted_room == session->room);
  }
  if (!accepted) return api_error(401, "invalid_pair_token", kInvalidTokenMessage);
  request.pairing_room = session->room;
  return std::nullopt;
}

void add_pairing_cookie(const HttpRequest& request, HttpResponse& reply) {
  if (request.path != "/sorvik/phone-cam") return;
  const Result<PhoneRoomQuery> query = read_query<PhoneRoomQuery>(request);
  if (!query) return;
  const std::optional<std::string> token = non_empty(query->token);
  if (!token || !is_visible_ascii_or_blank(*token)) return;
  reply.headers.add("set-cookie",
                    std::string(kPairCookieName) + "=" + *token + kPairCookieAttributes);
}

std::optional<HttpResponse> redirect_lan_http_pages_to_https(AppState& state,
                                                             const HttpRequest& request) {
  const std::string& path = request.path;
  if (std::find(kRedirectedPages.begin(), kRedirectedPages.end(), path) == kRedirectedPages.end())
    return std::nullopt;
  std::string_view query = request.raw_query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    if (iequals_ascii(query.substr(0, amp), "no_https=1")) return std::nullopt;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const std::optional<std::string_view> host_value = text_header(request, "host");
  if (!host_value) return std::nullopt;
  const std::string_view host = extract_host_without_port(*host_value);
  if (host.empty() || is_loopback_host(host)) return std::nullopt;
  // Only a name the leaf may carry becomes a Location: any other Host would
  // make the desk an open redirect.
  if (!is_permitted_local_san(host)) return std::nullopt;
  bool mobile = false;
  if (auto agent = text_header(request, "user-agent")) {
    const std::string lowered = to_ascii_lower(*agent);
    for (std::string_view word : {"ipad", "iphone", "ipod", "android", "mobile"})
      mobile = mobile || lowered.find(word) != std::string::npos;
  }
  const std::string target = path == "/" ? (mobile ? "/sorvik/leafmark" : "/sorvik/camera-lab")
                                         : without_trailing_slashes(path);
  std::string location = "https://" + std::string(host) + ":" +
                         std::to_string(state.phone_bridge->pairing_port()) + target;
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  HttpResponse reply;
  reply.status = 307;
  reply.headers.set("location", std::move(location));
  return reply;
}

void refresh_lan_pairing_listener(AppState& state) {
  if (!state.phone_bridge->pairing_status()) {
    (void)shutdown_lan_pairing_listener(state);
    return;
  }
  std::shared_ptr<TlsServerConfig> config;
  {
    std::lock_guard lock(state.lan_bridge.mutex);
    config = state.lan_bridge.tls_config;
  }
  if (!config) return;
  const std::uint16_t port = state.phone_bridge->pairing_port();
  std::vector<LanEndpoint> endpoints = discover_for(state, port);
  std::vector<LanEndpoint> previous = state.phone_bridge->endpoints_snapshot();
  if (!state.phone_bridge->update_endpoints(endpoints)) return;
  auto paths = ensure_local_tls_cert(state.runtime_paths.certs_dir, endpoints);
  // A failed reload keeps the old certificate in use; the old hosts go back
  // with it, so the next pass sees the change again and retries.
  if (!paths || !config->reload_pem(paths->cert_chain, paths->key))
    (void)state.phone_bridge->update_endpoints(std::move(previous));
}

PeriodicTaskSpec phone_endpoint_refresh_task(std::shared_ptr<AppState> state) {
  return PeriodicTaskSpec{"phone endpoint refresh", task_timing::kPhoneEndpointRefresh,
                          [state = std::move(state)] { refresh_lan_pairing_listener(*state); }};
}

}  // namespace sorvik::lab
