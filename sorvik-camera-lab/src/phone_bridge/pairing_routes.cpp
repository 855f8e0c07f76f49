/*
 * Handles the desk's requests to open, show, close and query a phone pairing window, and publishes
 * the contract a companion app works from. The four control handlers run a guard first and return
 * its refusal unchanged before touching any state. Opening by POST and opening by QR decode
 * different inputs into one request record and then share a single start routine, which opens the
 * window, starts the listener, builds the payload and begins advertising, in that order. The
 * session, the room status and the advertiser all live in the hub that the application state
 * points to.
 */
#include "phone_bridge/pairing_routes.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "http/local_ca.hpp"
#include "phone_bridge/lan_pairing_listener.hpp"
#include "phone_bridge/local_tls_cert.hpp"
#include "phone_bridge/pairing_payload.hpp"
#include "phone_bridge/phone_records.hpp"
#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kPeerMessage =
    "Host administrative and capture controls are restricted to local loopback.";
constexpr const char* kOriginMessage = "Pairing controls require a local loopback Origin.";
constexpr const char* kQrSiteMessage =
    "Pairing QR requests must come from the desk page; use POST /api/sorvik/phone/pair/open.";
constexpr const char* kListenerFailedMessage = "Could not start LAN HTTPS pairing listener.";

// Each field may be missing, so a default-constructed record is a valid request: the hub then uses
// its default window length and keeps a live session instead of rotating it.
struct PairOpenRequest {
  std::optional<std::uint64_t> ttl_secs;
  bool rotate = false;
  std::optional<std::string> host;
  std::optional<std::string> mode;
  std::optional<std::string> lang;
  std::optional<std::string> target;
  // Pairs each JSON key with the member it fills; the target is also accepted under the key
  // "qrTarget".
  static constexpr auto json_fields() {
    using R = PairOpenRequest;
    return std::tuple{
        json_field("ttlSecs", &R::ttl_secs), json_field_default("rotate", &R::rotate),
        json_field("host", &R::host),        json_field("mode", &R::mode),
        json_field("lang", &R::lang),        json_field_alias("target", "qrTarget", &R::target)};
  }
};

// The query form of the same request. Here rotate is optional, and the QR handler turns a missing
// value into false.
struct PhoneQrQuery {
  std::optional<std::string> host;
  std::optional<std::uint64_t> ttl_secs;
  std::optional<bool> rotate;
  std::optional<std::string> mode;
  std::optional<std::string> lang;
  std::optional<std::string> target;
  static constexpr auto query_fields() {
    using Q = PhoneQrQuery;
    return std::tuple{
        query_field("host", &Q::host),     query_field("ttlSecs", &Q::ttl_secs),
        query_field("rotate", &Q::rotate), query_field("mode", &Q::mode),
        query_field("lang", &Q::lang),     query_field("target", "qrTarget", &Q::target)};
  }
};

// The standard-error prefixes and the 500 text of a failed open, per route.
struct StartTexts {
  const char* open_failed_line;
  const char* open_failed_message;
  const char* listener_failed_line;
};

// The view borrows the caller's string, so the optional passed in must outlive every use of the
// result. In the start routine the request is held by reference until the payload is built.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Open or reuse the window, keep a listener running, build the payload and
// advertise its host.
HttpResponse run_pairing_start(AppState& state, const PairOpenRequest& request,
                               const StartTexts& texts) {
  // A live session comes back with the same room and token unless rotation was asked for. The hub
  // also limits the requested time, so a ttlSecs of 10 opens for 60 seconds.
  auto session = state.phone_bridge->open_pairing_window(request.ttl_secs, request.rotate);
  if (!session) {
    std::cerr << texts.open_failed_line << session.error().chain() << '\n';
    return api_error(500, "pairing_open_failed", texts.open_failed_message);
  }
  // The listener must be running before a payload is handed out, because the phone connects to it
  // with the links in that payload.
  if (Status started = ensure_lan_pairing_listener_started(state); !started) {
    std::cerr << texts.listener_failed_line << started.error().chain() << '\n';
    // Without a listener no phone could use the window, so it is withdrawn. This ends a session
    // that was reused as well as one just created, and marks its room disconnected.
    state.phone_bridge->close_pairing_window();
    return api_error(500, "tls_listener_failed", kListenerFailedMessage);
  }
  Json payload = build_phone_qr_payload_for_state(state, *session, view_of(request.host),
                                                  view_of(request.mode), view_of(request.lang),
                                                  view_of(request.target));
  // Advertising needs a chosen host. When the payload holds none, this step is skipped and the
  // reply still succeeds; a missing pin only means that the advertiser is started without one.
  if (const Json& host = payload["selectedHost"]; host.is_string()) {
    const Json& pin = payload["leafCertSha256"];
    state.phone_bridge->start_bonjour_advertiser(
        host.get_ref<const std::string&>(),
        pin.is_string() ? std::optional<std::string_view>(pin.get_ref<const std::string&>())
                        : std::nullopt);
  }
  return json_response(200, payload);
}

// A browser's request from the desk page itself, or one typed in the address bar.
bool is_same_site_fetch(const HttpRequest& head) {
  // When the browser sends fetch metadata, that header alone decides and the Referer is not
  // consulted. A repeated header is refused because its values could disagree, and values such as
  // "cross-site" or "same-site" are refused too.
  if (head.headers.count("sec-fetch-site") != 0) {
    if (head.headers.count("sec-fetch-site") != 1) return false;
    const std::string site = to_ascii_lower(trim(*head.headers.get("sec-fetch-site")));
    return site == "same-origin" || site == "none";
  }
  // Browsers without fetch metadata: the page's Referer must be a loopback one.
  if (head.headers.count("referer") != 1) return false;
  const std::string_view referer = trim(*head.headers.get("referer"));
  // Reduces the Referer to its origin. With scheme http, host localhost:8080 and path /desk, the
  // separator is found at 4, the search starts at 7 and stops at 21, which leaves scheme, host and
  // port. Without a path the whole text is kept.
  const std::size_t scheme_end = referer.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::size_t authority_end = referer.find_first_of("/?#", scheme_end + 3);
  const std::string_view origin = referer.substr(0, authority_end);
  // Text before an '@' is user information and not the host, so a loopback name placed there would
  // say nothing about where the page came from.
  if (origin.find('@') != std::string_view::npos) return false;
  return is_loopback_origin_value(origin);
}

// Computed from the certificate path on each call and not cached here, so a replaced certificate
// shows up in the next contract. An empty result becomes a JSON null there.
std::optional<std::string> leaf_pin(AppState& state) {
  return compute_leaf_cert_sha256_hex(state.runtime_paths.certs_dir / kLanCertFile);
}

}  // namespace

// An empty result means the request may go on; otherwise the value is the finished refusal, which
// the handler returns as it is.
std::optional<HttpResponse> pairing_control_guard(const HttpRequest& head) {
  auto checked = verify_loopback_request_origin_and_host(head.peer, head.headers, kPeerMessage,
                                                         kOriginMessage);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

// The loopback check comes first, so the site check and its 403 are reached only by requests that
// passed it.
std::optional<HttpResponse> pairing_qr_guard(const HttpRequest& head) {
  if (auto refused = pairing_control_guard(head)) return refused;
  if (!is_same_site_fetch(head)) return api_error(403, "csrf_origin_blocked", kQrSiteMessage);
  return std::nullopt;
}

HttpResponse api_phone_pair_open(AppState& state, const HttpRequest& request) {
  if (auto refused = pairing_control_guard(request)) return std::move(*refused);
  PairOpenRequest body;
  if (!trim(request.body).empty()) {
    // An unreadable body opens with the defaults, as the desk page expects.
    auto parsed = parse_json_strict(request.body);
    // A parse error is wrapped in the same result type as a decode error, so both end in the one
    // logging branch below. The body is replaced only by a completely decoded record, so a failure
    // in one field drops the others as well.
    auto record = parsed ? decode_record<PairOpenRequest>(*parsed)
                         : Result<PairOpenRequest>(std::unexpected(std::move(parsed.error())));
    if (record)
      body = std::move(*record);
    else
      std::cerr << "pair/open: body ignored, opening with defaults: " << record.error().chain()
                << '\n';
  }
  return run_pairing_start(
      state, body,
      {"Failed to open pairing window: ", "Failed to initialize pairing session.",
       "Failed to start LAN HTTPS pairing listener: "});
}

HttpResponse api_phone_qr(AppState& state, const HttpRequest& request) {
  if (auto refused = pairing_qr_guard(request)) return std::move(*refused);
  auto query = read_query<PhoneQrQuery>(request);
  // Unlike the POST route, a query that cannot be read is refused here, before any window is
  // opened.
  if (!query) return query_rejection(query.error());
  // The values are matched by position, so this list must follow the member order of
  // PairOpenRequest. The last four share one type, and swapping two of them would still compile.
  PairOpenRequest start{query->ttl_secs,        query->rotate.value_or(false),
                        std::move(query->host), std::move(query->mode),
                        std::move(query->lang), std::move(query->target)};
  return run_pairing_start(
      state, start,
      {"Failed to open pairing window via QR: ", "Failed to generate pairing QR.",
       "Failed to start LAN HTTPS listener via QR: "});
}

HttpResponse api_phone_pair_close(AppState& state, const HttpRequest& request) {
  if (auto refused = pairing_control_guard(request)) return std::move(*refused);
  // The window goes first, then the listener. Closing when nothing is open also answers 200, with
  // a null closedRoom.
  const std::optional<PairingSession> closed = state.phone_bridge->close_pairing_window();
  const bool listener_closed = shutdown_lan_pairing_listener(state);
  return json_response(200, Json{{"closedRoom", closed ? Json(closed->room) : Json(nullptr)},
                                 {"listenerClosed", listener_closed},
                                 {"ok", true},
                                 {"pairingOpen", false}});
}

HttpResponse api_phone_pair_status(AppState& state, const HttpRequest& request) {
  if (auto refused = pairing_control_guard(request)) return std::move(*refused);
  // Asking for the status can itself retire an expired session, so this call may be the one that
  // ends it.
  const std::optional<PairingSession> session = state.phone_bridge->pairing_status();
  if (!session)
    return json_response(
        200,
        Json{{"expiresAtMs", nullptr}, {"ok", true}, {"pairingOpen", false}, {"room", nullptr}});
  // While a streaming phone keeps the session in its grace period, expiresAtMs may already lie in
  // the past although pairingOpen is true.
  return json_response(
      200, Json{{"expiresAtMs", session->expires_at_ms},
                {"ok", true},
                {"pairingOpen", true},
                {"room", session->room},
                {"status", phone_status_json(state.phone_bridge->get_status(session->room))}});
}

HttpResponse api_phone_companion_contract(AppState& state, const HttpRequest&) {
  const std::optional<std::string> pin = leaf_pin(state);
  const bool pairing_open = state.phone_bridge->pairing_status().has_value();
  // In these nested braces a list made up of pairs that start with a string becomes a JSON object,
  // and other lists become arrays: "wireProtocol" is an object, "inboundCommands" an array. Room
  // and token appear as placeholders, not as the live session's values.
  Json contract = {
      {"bonjourService", kBonjourServiceDomain},
      {"ffiAbiVersion", 1},
      {"ffiPackage", "sorvik-companion-ffi"},
      {"ffiVersion", "2.29.0-r81"},
      {"leafCertSha256", pin ? Json(*pin) : Json(nullptr)},
      {"ok", true},
      {"pairingOpen", pairing_open},
      {"qrTemplates",
       {{"appDeepLink",
         "kavrano://sorvik/<cam1|cam2>?host=<lan-host>&port=8789&room=<room>&token=<token>"
         "&mode=<cam1|cam2>&lang=<en|vi>&cert_sha256=<64-hex>"},
        {"universal",
         "https://<lan-host>:8789/sorvik/phone-cam?room=<room>&token=<token>&mode=cam2&lang=en"
         "&cert_sha256=<64-hex>"}}},
      {"recommendedMobileStack",
       {{"appleCameraPlugin",
         "Thin Swift camera plug-in over ARKit (LiDAR depth), AVFoundation (0.5x, 1x, 2x and "
         "front lenses) and CoreMotion, gravity convention w3c-v2"},
        {"appleTv",
         "Phase 1: AirPlay 2 16:9 external display driven from the iOS/iPadOS app; phase 2: a "
         "native tvOS receiver linking the same companion library with tvOS 17+ Continuity "
         "Camera"},
        {"core",
         "sorvik-companion-ffi and the sorvik_cv vision library built as one static library "
         "behind a C ABI for the app"},
        {"ui", "Flutter (iOS, iPadOS, macOS)"}}},
      {"specDoc", "sorvik-companion-ffi/README.md"},
      {"supportedReceivers", {"desktop", "apple_tv"}},
      {"targetDevice", "desktop"},
      {"wireProtocol",
       {{"frameFallbackPost",
         "https://<lan-host>:8789/api/sorvik/phone/frame?room=<room>&token=<token>"},
        {"inboundCommands", {"hud", "lens", "torch", "zoom", "focus", "ping", "stop_camera"}},
        {"metaFallbackPost",
         "https://<lan-host>:8789/api/sorvik/phone/meta?room=<room>&token=<token>"},
        {"wss",
         "wss://<lan-host>:8789/ws/sorvik/phone-bridge?room=<room>&token=<token>&role=phone"}}},
      {"zeroProductionImpact",
       {{"kavranoWebDbMigrations", 0},
        {"kavranoWebPhpEdits", 0},
        {"lanPeerToPeerPort", state.phone_bridge->pairing_port()},
        {"rejectsBonjourTokenBroadcast", true},
        {"rejectsPublicHosts", true}}}};
  return json_response(200, contract);
}

}  // namespace sorvik::lab
