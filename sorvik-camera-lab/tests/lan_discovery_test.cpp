// LAN endpoint discovery: order, labels, dedupe and fallback over built
// facts and recorded macOS outputs, this machine once, and the hub's change
// detection.
#include "phone_bridge/lan_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

struct BuiltFacts final : platform::LanInterfaceFacts {
  std::vector<std::string> wifi;
  std::optional<std::string> route;
  std::map<std::string, std::string> ipconfig;
  std::vector<platform::IfBlock> blocks;
  std::string host_name;

  std::vector<std::string> wifi_devices() override { return wifi; }
  std::optional<std::string> default_route_interface() override { return route; }
  std::string interface_address(const std::string& iface) override {
    auto it = ipconfig.find(iface);
    return it == ipconfig.end() ? "" : it->second;
  }
  std::vector<platform::IfBlock> interface_blocks() override { return blocks; }
  std::string local_host_name() override { return host_name; }
};

std::vector<std::string> rows(const std::vector<LanEndpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    out.push_back(e.id + "|" + e.label + "|" + e.host + "|" + e.url + (e.is_primary ? "|*" : ""));
  return out;
}

TEST(LanDiscovery, LabelsFollowTheFirstMatchingRule) {
  const std::vector<std::string> wifi = {"en1", "wlan0"};
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"utun3", "100.101.0.1", "tailscale", "Tailscale (100.101.0.1)"},
      {"en1", "100.64.0.1", "en1", "Tailscale (100.64.0.1)"},
      {"en1", "10.0.0.1", "en1", "Wi-Fi (10.0.0.1)"},
      {"wlan0", "10.0.0.1", "wlan0", "Wi-Fi (10.0.0.1)"},
      {"en0", "10.0.0.1", "en0", "LAN (10.0.0.1)"},
      {"bridge0", "10.0.0.1", "bridge0", "Bridge bridge0 (10.0.0.1)"},
      {"utun4", "10.0.0.1", "utun4", "Tunnel utun4 (10.0.0.1)"},
      {"en5", "10.0.0.1", "en5", "LAN en5 (10.0.0.1)"},
      {"awdl0", "10.0.0.1", "awdl0", "awdl0 (10.0.0.1)"}};
  for (const auto& [iface, ip, id, label] : cases)
    EXPECT_EQ(label_for_iface_ip_with_wifi(iface, ip, wifi), std::make_pair(id, label)) << iface;
}

TEST(LanDiscovery, BuiltFactsOrderedDedupedAndFallingBack) {
  EXPECT_EQ(rows(discover_lan_endpoints(8789, *std::make_shared<BuiltFacts>())),
            (std::vector<std::string>{
                "localhost|Localhost (127.0.0.1)|127.0.0.1|https://127.0.0.1:8789|*"}));

  // No Wi-Fi port: en1 stands in, is asked first and gets the Wi-Fi label.
  BuiltFacts facts;
  facts.ipconfig = {{"en0", "10.0.0.5"}, {"en1", "10.0.0.4\n"}, {"en2", "192.168.1.5 extra"}};
  facts.blocks = {{"en0", true, false, {"10.0.0.5", "0.0.0.0", "255.255.255.255"}},
                  {"eth9", true, false, {"10.0.0.9"}}};
  facts.host_name = "desk";
  EXPECT_EQ(rows(discover_lan_endpoints(4443, facts)),
            (std::vector<std::string>{
                "en1|Wi-Fi (10.0.0.4)|10.0.0.4|https://10.0.0.4:4443|*",
                "en0|LAN (10.0.0.5)|10.0.0.5|https://10.0.0.5:4443",
                "eth9|eth9 (10.0.0.9)|10.0.0.9|https://10.0.0.9:4443",
                "bonjour|Bonjour (desk.local)|desk.local|https://desk.local:4443"}));
}

// The macOS form over recorded outputs: ipconfig answers only for en0.
class ReplayRunner final : public CommandRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& spec) override {
    ProcessResult result;
    result.exit_code = 0;
    const std::string p = spec.program.string();
    if (p == "/usr/sbin/networksetup")
      result.stdout_text = fixture("networksetup_listallhardwareports.txt");
    else if (p == "/sbin/route")
      result.stdout_text = fixture("route_get_default.txt");
    else if (p == "/sbin/ifconfig")
      result.stdout_text = fixture("ifconfig.txt");
    else if (p == "/usr/sbin/scutil")
      result.stdout_text = "Studio-Mac\n";
    else if (p == "/usr/sbin/ipconfig" && spec.args.at(1) == "en0")
      result.stdout_text = "192.168.1.20\n";
    else
      result.exit_code = 1;
    return result;
  }
  static std::string fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(SORVIK_FIXTURE_DIR) / "lan" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(LanDiscovery, RecordedMacosOutputs) {
  auto facts = platform::make_macos_lan_facts(std::make_shared<ReplayRunner>());
  EXPECT_EQ(
      rows(discover_lan_endpoints(8789, *facts)),
      (std::vector<std::string>{
          "en0|LAN (192.168.1.20)|192.168.1.20|https://192.168.1.20:8789|*",
          "en0|LAN (192.168.1.21)|192.168.1.21|https://192.168.1.21:8789",
          "bridge0|Bridge bridge0 (10.0.7.1)|10.0.7.1|https://10.0.7.1:8789",
          "tailscale|Tailscale (100.101.102.103)|100.101.102.103|https://100.101.102.103:8789",
          "utun4|Tunnel utun4 (10.8.0.2)|10.8.0.2|https://10.8.0.2:8789",
          "awdl0|awdl0 (192.168.99.4)|192.168.99.4|https://192.168.99.4:8789",
          "en8|LAN en8 (10.0.8.8)|10.0.8.8|https://10.0.8.8:8789",
          "bonjour|Bonjour (Studio-Mac.local)|Studio-Mac.local|https://Studio-Mac.local:8789"}));
}

TEST(LanDiscovery, ThisMachineGivesOnePrimaryAndUniqueHosts) {
  const auto list = discover_lan_endpoints(8789);
  ASSERT_FALSE(list.empty());
  std::set<std::string> hosts;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].is_primary, i == 0);
    EXPECT_EQ(list[i].url, "https://" + list[i].host + ":8789");
    EXPECT_TRUE(hosts.insert(list[i].host).second) << list[i].host;
  }
  EXPECT_EQ(discover_lan_ipv4_list(8789).size(), list.size());
}

TEST(LanDiscovery, EndpointJsonKeepsDeclaredOrder) {
  OrderedJson j = LanEndpoint{"en0", "LAN (10.0.0.5)", "10.0.0.5", "https://10.0.0.5:8789", true};
  const std::string expected =
      R"j({"id":"en0","label":"LAN (10.0.0.5)","host":"10.0.0.5","url":"https://10.0.0.5:8789","isPrimary":true})j";
  EXPECT_EQ(j.dump(), expected);
}

TEST(LanDiscovery, UpdateEndpointsReportsOnlyHostSetChanges) {
  PhoneBridgeHub hub(system_clock(),
                     {{"en0", "a", "10.0.0.1", "u", true}, {"en1", "b", "10.0.0.2", "u", false}});
  const std::vector<std::pair<std::vector<LanEndpoint>, bool>> steps = {
      {{{"en1", "b", "10.0.0.2", "u", true}, {"en0", "a", "10.0.0.1", "u", false}}, false},
      {{{"x", "relabelled", "10.0.0.2", "v", true}, {"y", "z", "10.0.0.1", "v", false}}, false},
      {{{"x", "", "10.0.0.2", "v", true},
        {"y", "", "10.0.0.1", "v", false},
        {"z", "", "10.0.0.3", "v", false}},
       true},
      {{{"z", "", "10.0.0.3", "v", true}}, true}};
  for (const auto& [list, changed] : steps) {
    EXPECT_EQ(hub.update_endpoints(list), changed);
    EXPECT_EQ(rows(hub.endpoints_snapshot()), rows(list));
  }
}

}  // namespace
}  // namespace sorvik::lab
