#pragma once
// The machine's network facts that LAN endpoint discovery orders and labels:
// Wi-Fi devices, the default-route interface, interface addresses and the
// local host name. The macOS form runs the system's network commands
// (absolute paths, 2 s each); the Linux form reads getifaddrs, /sys and /proc.
// Both may block.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/process.hpp"

namespace sorvik::platform {

// One interface as the system lists it, addresses in its order (raw texts).
struct IfBlock {
  std::string name;
  bool up = false;
  bool inactive = false;
  std::vector<std::string> addresses;
  bool operator==(const IfBlock&) const = default;
};

class LanInterfaceFacts {
 public:
  virtual ~LanInterfaceFacts() = default;
  // Wi-Fi device names in order, without repeats; may be empty.
  virtual std::vector<std::string> wifi_devices() = 0;
  virtual std::optional<std::string> default_route_interface() = 0;
  // The interface's primary IPv4 address text; empty when it has none.
  virtual std::string interface_address(const std::string& iface) = 0;
  virtual std::vector<IfBlock> interface_blocks() = 0;
  // The single-label local host name (without ".local"); empty when unknown.
  virtual std::string local_host_name() = 0;
};

// Parsers of the macOS commands' outputs.
std::vector<std::string> parse_wifi_hardware_ports(std::string_view networksetup_output);
std::optional<std::string> parse_route_interface(std::string_view route_output);
std::vector<IfBlock> parse_ifconfig_blocks(std::string_view ifconfig_output);

std::shared_ptr<LanInterfaceFacts> make_macos_lan_facts(std::shared_ptr<CommandRunner> runner);

// The Linux form; the roots let tests point /sys/class/net and /proc/net at
// built folders.
std::shared_ptr<LanInterfaceFacts> make_linux_lan_facts(
    std::filesystem::path sys_class_net = "/sys/class/net",
    std::filesystem::path proc_net_route = "/proc/net/route");
// Parses /proc/net/route: the interface of the first default route (destination 0, mask 0).
std::optional<std::string> parse_proc_net_route(std::string_view text);

// The form for the machine the engine runs on.
std::shared_ptr<LanInterfaceFacts> host_lan_facts();

}  // namespace sorvik::platform
