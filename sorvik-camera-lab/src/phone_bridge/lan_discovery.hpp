#pragma once
// The desk's own LAN addresses as a phone should use them: gathered from the
// platform's network facts, ordered with the likeliest reachable first,
// labelled, and never empty.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_platform/lan_interfaces.hpp"

namespace sorvik::lab {

// Keys in declared order: id, label, host, url, isPrimary.
void to_json(Json& j, const LanEndpoint& endpoint);
void to_json(OrderedJson& j, const LanEndpoint& endpoint);

// (id, label) for an address found on an interface.
std::pair<std::string, std::string> label_for_iface_ip_with_wifi(
    std::string_view iface, std::string_view ip, const std::vector<std::string>& wifi_devices);

// Blocks while the facts are gathered; never fails.
std::vector<LanEndpoint> discover_lan_endpoints(std::uint16_t port,
                                                platform::LanInterfaceFacts& facts);
std::vector<LanEndpoint> discover_lan_endpoints(std::uint16_t port);

// The hosts of discover_lan_endpoints, in its order.
std::vector<std::string> discover_lan_ipv4_list(std::uint16_t port);

}  // namespace sorvik::lab
