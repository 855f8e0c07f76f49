#pragma once
// The pages' one-way "kavranoDesk" message bridge: what a message asks for,
// and the status titles it can lead to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavrano_shell {

inline constexpr std::string_view kBridgeHandlerName = "kavranoDesk";
// Far above any real message; a larger body is ignored unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxBadgeClusters = 32;

inline constexpr std::string_view kStatusTitle = "KV Sorvik";
inline constexpr std::string_view kStatusTitleEyesFree = "KV Sorvik [Eyes-Free]";
// "KV Sorvik [badge]", or the plain title when the badge is empty.
std::string status_title_with_badge(std::string_view badge);

// Drops control and format characters (Cc, Cf) and line breaks, trims white
// space, and keeps at most the first 32 grapheme clusters.
std::string sanitize_badge_text(std::string_view text);

struct HideEyesFree {};
struct ShowWindow {};
struct SetBadge {
  std::string badge;  // already sanitised
};
struct OpenExternal {
  std::string url;  // an http or https address
};
using BridgeCommand = std::variant<HideEyesFree, ShowWindow, SetBadge, OpenExternal>;

// The command in a message body (JSON text); nullopt for anything malformed,
// unknown or not to be acted on, all of which the shell ignores.
std::optional<BridgeCommand> parse_bridge_message(std::string_view body_json);

}  // namespace kavrano_shell
