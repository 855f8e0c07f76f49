#pragma once
// The pairing payload the desk page turns into QR codes: the window's room
// and token, the LAN address to use, the page, app and root-certificate
// links, the leaf pin and both codes drawn as SVG.

#include <optional>
#include <string>
#include <string_view>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr const char* kBonjourServiceDomain = "_kavrano-sorvik._tcp.local.";

// "vi" for a trimmed text beginning "vi" in any letter case, else "en".
std::string normalize_phone_qr_lang(std::optional<std::string_view> lang);
// "cam1" for cam1, main or overhead in any letter case, else "cam2".
std::string normalize_phone_qr_mode(std::optional<std::string_view> mode);
// "app" for app, ios, deeplink, flutter or kavrano in any letter case, else "universal".
std::string normalize_phone_qr_target(std::optional<std::string_view> target);

// The text as a level-M QR code of the smallest version, drawn as one SVG
// line with a quiet zone of 3 modules; fails ("encode QR code") when it does
// not fit.
Result<std::string> render_qr_svg(std::string_view text);

// The payload for `session` with the language defaulting to the UI locale and
// the pin of the current leaf certificate.
Json build_phone_qr_payload_for_state(AppState& state, const PairingSession& session,
                                      std::optional<std::string_view> host,
                                      std::optional<std::string_view> mode,
                                      std::optional<std::string_view> lang,
                                      std::optional<std::string_view> target);

}  // namespace sorvik::lab
