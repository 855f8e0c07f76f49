#include "phone_bridge/lan_discovery.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

bool is_usable_ipv4(std::string_view text) {
  auto o = parse_ipv4_strict(text);
  if (!o) return false;
  const auto& a = *o;
  if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) return false;
  return a != std::array<std::uint8_t, 4>{0, 0, 0, 0} &&
         a != std::array<std::uint8_t, 4>{255, 255, 255, 255};
}

bool is_cgnat(std::string_view ip) {
  auto o = parse_ipv4_strict(ip);
  return o && (*o)[0] == 100 && (*o)[1] >= 64 && (*o)[1] <= 127;
}

class EndpointList {
 public:
  explicit EndpointList(std::uint16_t port) : port_(port) {}
  void add(std::string id, std::string label, std::string host) {
    if (host.empty() || std::ranges::any_of(list_, [&](const auto& e) { return e.host == host; }))
      return;
    std::string url = lan_endpoint_url(host, port_);
    const bool primary = list_.empty();
    list_.push_back(
        LanEndpoint{std::move(id), std::move(label), std::move(host), std::move(url), primary});
  }
  void add_address(std::string_view iface, const std::string& ip,
                   const std::vector<std::string>& wifi) {
    if (!is_usable_ipv4(ip)) return;
    auto [id, label] = label_for_iface_ip_with_wifi(iface, ip, wifi);
    add(std::move(id), std::move(label), ip);
  }
  std::vector<LanEndpoint> take() && {
    if (list_.empty()) return fallback_lan_endpoints(port_);
    return std::move(list_);
  }

 private:
  std::uint16_t port_;
  std::vector<LanEndpoint> list_;
};

template <typename J>
void write_endpoint(J& j, const LanEndpoint& e) {
  j = J::object();
  j["id"] = e.id;
  j["label"] = e.label;
  j["host"] = e.host;
  j["url"] = e.url;
  j["isPrimary"] = e.is_primary;
}

}  // namespace

void to_json(Json& j, const LanEndpoint& endpoint) {
  write_endpoint(j, endpoint);
}
void to_json(OrderedJson& j, const LanEndpoint& endpoint) {
  write_endpoint(j, endpoint);
}

std::pair<std::string, std::string> label_for_iface_ip_with_wifi(
    std::string_view iface, std::string_view ip, const std::vector<std::string>& wifi_devices) {
  const std::string name(iface);
  const std::string addr(ip);
  if (is_cgnat(ip))
    return {iface.starts_with("utun") ? "tailscale" : name, "Tailscale (" + addr + ")"};
  if (std::ranges::find(wifi_devices, name) != wifi_devices.end())
    return {name, "Wi-Fi (" + addr + ")"};
  if (iface == "en0" || iface == "en1" || iface == "en2") return {name, "LAN (" + addr + ")"};
  if (iface.starts_with("bridge")) return {name, "Bridge " + name + " (" + addr + ")"};
  if (iface.starts_with("utun")) return {name, "Tunnel " + name + " (" + addr + ")"};
  if (iface.starts_with("en")) return {name, "LAN " + name + " (" + addr + ")"};
  return {name, name + " (" + addr + ")"};
}

std::vector<LanEndpoint> discover_lan_endpoints(std::uint16_t port,
                                                platform::LanInterfaceFacts& facts) {
  std::vector<std::string> wifi = facts.wifi_devices();
  if (wifi.empty()) wifi = {"en1"};

  std::vector<std::string> candidates;
  auto add_candidate = [&](std::string_view name) {
    std::string trimmed(trim(name));
    if (!trimmed.empty() && std::ranges::find(candidates, trimmed) == candidates.end())
      candidates.push_back(std::move(trimmed));
  };
  for (const std::string& device : wifi) add_candidate(device);
  if (auto iface = facts.default_route_interface()) add_candidate(*iface);
  for (auto name : {"en0", "en1", "en2"}) add_candidate(name);

  EndpointList list(port);
  for (const std::string& candidate : candidates)
    list.add_address(candidate, std::string(trim(facts.interface_address(candidate))), wifi);
  for (const platform::IfBlock& block : facts.interface_blocks()) {
    if (!block.up || block.inactive) continue;
    for (const std::string& ip : block.addresses) list.add_address(block.name, ip, wifi);
  }
  std::string local_name(trim(facts.local_host_name()));
  if (!local_name.empty()) {
    std::string host = local_name + ".local";
    list.add("bonjour", "Bonjour (" + host + ")", host);
  }
  return std::move(list).take();
}

std::vector<LanEndpoint> discover_lan_endpoints(std::uint16_t port) {
  auto facts = platform::host_lan_facts();
  return discover_lan_endpoints(port, *facts);
}

std::vector<std::string> discover_lan_ipv4_list(std::uint16_t port) {
  std::vector<std::string> hosts;
  for (LanEndpoint& e : discover_lan_endpoints(port)) hosts.push_back(std::move(e.host));
  return hosts;
}

}  // namespace sorvik::lab
