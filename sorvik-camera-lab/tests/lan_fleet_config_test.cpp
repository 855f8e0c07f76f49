#include "lan_test_fleet/lan_fleet_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lan_test_fleet/collector_target.hpp"
#include "sorvik_common/files.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using http::IpAddress;
using lan_test_fleet::LanCollectorTarget;

IpAddress ip(const char* text) {
  return IpAddress::parse(text).value();
}

TEST(CollectorTarget, AcceptsOnlyLoopbackAndPrivateNetworkAddresses) {
  struct Case {
    std::string url;
    std::optional<LanCollectorTarget> expected;
  };
  const std::vector<Case> cases = {
      {" http://192.168.1.20:8793/ ", LanCollectorTarget{"http", "192.168.1.20", 8793, ""}},
      {"HTTPS://Lab-Mac.Local/fleet/hub/",
       LanCollectorTarget{"https", "lab-mac.local", 443, "/fleet/hub"}},
      {"http://[FD12::5]:8793", LanCollectorTarget{"http", "fd12::5", 8793, ""}},
      {"http://[::ffff:10.1.2.3]", LanCollectorTarget{"http", "::ffff:10.1.2.3", 80, ""}},
      {"http://localhost", LanCollectorTarget{"http", "localhost", 80, ""}},
      {"http://10.0.0.1:08793", LanCollectorTarget{"http", "10.0.0.1", 8793, ""}},
      {"http://10.0.0.1:65535", LanCollectorTarget{"http", "10.0.0.1", 65535, ""}},
      {"http://10.0.0.1///", LanCollectorTarget{"http", "10.0.0.1", 80, ""}},
      {"http://100.64.0.1", LanCollectorTarget{"http", "100.64.0.1", 80, ""}},
      {"http://100.127.255.255", LanCollectorTarget{"http", "100.127.255.255", 80, ""}},
      {"http://172.31.0.1", LanCollectorTarget{"http", "172.31.0.1", 80, ""}},
      {"http://127.0.0.2", LanCollectorTarget{"http", "127.0.0.2", 80, ""}},
      {"http://[fe80::1]", std::nullopt},
      {"http://[::]", std::nullopt},
      {"http://fd12::5:8793", std::nullopt},
      {"http://[::ffff:8.8.8.8]", std::nullopt},
      {"http://[fd12::5%en0]", std::nullopt},
      {"http://localhost.", std::nullopt},
      {"http://lab.example.com", std::nullopt},
      {"http://10.0.0.010", std::nullopt},
      {"http://100.128.0.1", std::nullopt},
      {"http://172.32.0.1", std::nullopt},
      {"http://169.254.1.1", std::nullopt},
      {"http://224.0.0.1", std::nullopt},
      {"http://255.255.255.255", std::nullopt},
      {"http://0.0.0.0", std::nullopt},
      {"http://8.8.8.8", std::nullopt},
      {"ftp://10.0.0.1", std::nullopt},
      {"10.0.0.1:8793", std::nullopt},
      {"http://", std::nullopt},
      {"http://10.0.0.1:0", std::nullopt},
      {"http://10.0.0.1:65536", std::nullopt},
      {"http://10.0.0.1:", std::nullopt},
      {"http://10.0.0.1:+80", std::nullopt},
      {"http://user@10.0.0.1", std::nullopt},
      {"http://10.0.0.1/a?b", std::nullopt},
      {"http://10.0.0.1/a#b", std::nullopt},
      {"http://10.0.0.1/a//b", std::nullopt},
      {"http://10.0.0.1/a/./b", std::nullopt},
      {"http://10.0.0.1/../b", std::nullopt},
      {"http://10.0.0.1/a b", std::nullopt},
      {"http://10.0.0.1/a\\b", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lan_test_fleet::parse_and_validate_collector_target(c.url), c.expected) << c.url;

  const std::string prefix = "http://10.0.0.1/";
  EXPECT_TRUE(lan_test_fleet::parse_and_validate_collector_target(
      prefix + std::string(512 - prefix.size(), 'p')));
  EXPECT_FALSE(lan_test_fleet::parse_and_validate_collector_target(
      prefix + std::string(513 - prefix.size(), 'p')));
}

TEST(CollectorTarget, AddressAndNameClassifiers) {
  for (const char* allowed : {"10.0.0.0", "127.255.255.255", "192.168.0.1", "::1", "fc00::1",
                              "fdff::1", "::ffff:192.168.3.4"})
    EXPECT_TRUE(lan_test_fleet::is_allowed_collector_ip(ip(allowed))) << allowed;
  for (const char* refused : {"9.255.255.255", "192.169.0.1", "::", "ff02::1", "fe80::1",
                              "::10.0.0.1", "2a00::1", "::ffff:169.254.3.4"})
    EXPECT_FALSE(lan_test_fleet::is_allowed_collector_ip(ip(refused))) << refused;

  // The peer classifier also takes link-local forms.
  EXPECT_TRUE(lan_test_fleet::is_private_lan_or_loopback_ipv6(ip("fe80::1")));
  EXPECT_TRUE(lan_test_fleet::is_private_lan_or_loopback_ipv6(ip("::ffff:169.254.3.4")));
  EXPECT_FALSE(lan_test_fleet::is_private_lan_or_loopback_ipv6(ip("::")));
  EXPECT_FALSE(lan_test_fleet::is_private_lan_or_loopback_ipv6(ip("2a00::1")));

  EXPECT_TRUE(lan_test_fleet::is_valid_mdns_local_hostname("lab-mac.local"));
  EXPECT_TRUE(lan_test_fleet::is_valid_mdns_local_hostname("desk.room-07.local"));
  for (const char* bad : {".local", "a..local", "-a.local", "a_b.local", "Lab.local", "a.lan"})
    EXPECT_FALSE(lan_test_fleet::is_valid_mdns_local_hostname(bad)) << bad;
  std::string name;
  while (name.size() + 62 < 253 - 6) name += std::string(61, 'a') + ".";
  name += std::string(253 - 6 - name.size(), 'b') + ".local";
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(lan_test_fleet::is_valid_mdns_local_hostname(name));
  EXPECT_FALSE(lan_test_fleet::is_valid_mdns_local_hostname("c" + name));
  EXPECT_FALSE(lan_test_fleet::is_valid_mdns_local_hostname(std::string(64, 'a') + ".local"));
}

class FleetConfigLoad : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / kLanFleetConfigFileName; }
  void write(const std::string& text) { testing::write_test_file(path(), text); }
  std::string read() const { return read_file_bounded(path(), 1 << 20).value(); }
  unsigned mode() const {
    struct stat st {};
    ::stat(path().c_str(), &st);
    return st.st_mode & 0777;
  }
  LanFleetConfig load() { return lan_test_fleet::load_lan_fleet_config(dir_.path()); }

  static bool lower_hex32(const std::string& t) {
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  testing::TempDir dir_{"sorvik-fleet"};
};

TEST_F(FleetConfigLoad, AMissingOrEmptyFileGivesDefaultsWithANewTokenAndIsWritten) {
  for (std::optional<std::string> content :
       {std::optional<std::string>(), std::optional<std::string>("{}")}) {
    fs::remove(path());
    if (content) write(*content);
    LanFleetConfig config = load();
    EXPECT_TRUE(lower_hex32(config.fleet_token)) << config.fleet_token;
    LanFleetConfig expected;
    expected.fleet_token = config.fleet_token;
    EXPECT_EQ(config, expected);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(
        read(),
        "{\n  \"lanTestModeEnabled\": true,\n  \"lanHttpsPort\": 8792,\n  \"lanHttpPort\": 8793,\n"
        "  \"allowViewportShare\": false,\n  \"allowNativeScreenCapture\": false,\n"
        "  \"collectorHubUrl\": \"\",\n  \"nodeLabel\": \"Kavrano-Mac-Node\",\n  \"fleetToken\": "
        "\"" +
            config.fleet_token + "\"\n}");
  }
}

TEST_F(FleetConfigLoad, AnInvalidTokenIsReplacedAndTheRepairsWritten) {
  for (const std::string& token :
       {std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + "g"}) {
    write(
        R"({"lanHttpPort":0,"nodeLabel":"  Desk  ","collectorHubUrl":"http://8.8.8.8","fleetToken":")" +
        token + "\"}");
    LanFleetConfig config = load();
    EXPECT_TRUE(lower_hex32(config.fleet_token));
    EXPECT_EQ(config.lan_http_port, 8793);
    EXPECT_EQ(config.node_label, "Desk");
    EXPECT_EQ(config.collector_hub_url, "");
    Json stored = parse_json_strict(read()).value();
    EXPECT_EQ(stored["fleetToken"], config.fleet_token);
    EXPECT_EQ(stored["lanHttpPort"], 8793);
    EXPECT_EQ(stored["nodeLabel"], "Desk");
  }
}

TEST_F(FleetConfigLoad, AValidTokenKeepsTheFileAsWrittenAndRepairsOnlyInMemory) {
  const std::string token(64, 'F');
  const std::string file =
      R"({"lanHttpsPort":0,"collectorHubUrl":"  http://lab-mac.local:8793///  ",)"
      R"("nodeLabel":")" +
      std::string(100, 'n') + R"(","fleetToken":" )" + token + R"( ","extra":[1,2]})";
  write(file);
  ::chmod(path().c_str(), 0644);
  LanFleetConfig config = load();
  EXPECT_EQ(config.fleet_token, token);
  EXPECT_EQ(config.lan_https_port, 8792);
  EXPECT_EQ(config.collector_hub_url, "http://lab-mac.local:8793");
  EXPECT_EQ(config.node_label, std::string(64, 'n'));
  EXPECT_EQ(read(), file);
  EXPECT_EQ(mode(), 0600u);

  write(R"({"nodeLabel":" \t ","fleetToken":")" + token + "\"}");
  EXPECT_EQ(load().node_label, "Kavrano-Mac-Node");

  // The array form holds the values in field order; missing ones take defaults.
  write(R"([false,9000,9001,true,false,"http://10.0.0.5","Bench",")" + token + "\"]");
  config = load();
  EXPECT_FALSE(config.lan_test_mode_enabled);
  EXPECT_EQ(config.lan_https_port, 9000);
  EXPECT_TRUE(config.allow_viewport_share);
  EXPECT_EQ(config.collector_hub_url, "http://10.0.0.5");
  EXPECT_EQ(config.node_label, "Bench");
  write("[false]");
  config = load();
  EXPECT_FALSE(config.lan_test_mode_enabled);
  EXPECT_EQ(config.lan_http_port, 8793);
}

TEST_F(FleetConfigLoad, AnUnreadableFileIsReplacedByDefaults) {
  const std::string token(32, 'a');
  for (const std::string& bad :
       {R"({"nodeLabel":"a","nodeLabel":"b","fleetToken":")" + token + "\"}",
        R"({"fleetToken":")" + token + "\"} x",
        R"({"lanHttpPort":70000,"fleetToken":")" + token + "\"}",
        R"({"lanTestModeEnabled":"yes","fleetToken":")" + token + "\"}", std::string("\xff\xfe"),
        R"([true,1,2,false,false,"","l",")" + token + "\",9]"}) {
    write(bad);
    LanFleetConfig config = load();
    EXPECT_NE(config.fleet_token, token) << bad;
    EXPECT_EQ(config.node_label, "Kavrano-Mac-Node");
    EXPECT_NE(read(), bad);
  }
}

}  // namespace
}  // namespace sorvik::lab
