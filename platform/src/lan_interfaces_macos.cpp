// The macOS form of the network facts: networksetup, route, ipconfig,
// ifconfig and scutil, each by absolute path with a short time limit, since
// start-up waits for discovery before it serves.
#include <algorithm>
#include <chrono>

#include "sorvik_common/text.hpp"
#include "sorvik_platform/lan_interfaces.hpp"
#include "text_lines.hpp"

namespace sorvik::platform {
namespace {

constexpr std::chrono::milliseconds kCommandTimeout{2'000};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Each method runs one command, and all but two hand its text to a parser below. A failed command
// looks like empty output, so the parsers must accept empty text and answer with an empty list or
// no value.
class MacLanFacts final : public LanInterfaceFacts {
 public:
  explicit MacLanFacts(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  std::vector<std::string> wifi_devices() override {
    return parse_wifi_hardware_ports(run_trim("/usr/sbin/networksetup", {"-listallhardwareports"}));
  }
  std::optional<std::string> default_route_interface() override {
    return parse_route_interface(run_trim("/sbin/route", {"-n", "get", "default"}));
  }
  std::string interface_address(const std::string& iface) override {
    // The output is used as it stands, without a parser; a failed run gives an empty string.
    return run_trim("/usr/sbin/ipconfig", {"getifaddr", iface});
  }
  std::vector<IfBlock> interface_blocks() override {
    return parse_ifconfig_blocks(run_trim("/sbin/ifconfig", {}));
  }
  std::string local_host_name() override {
    return run_trim("/usr/sbin/scutil", {"--get", "LocalHostName"});
  }

 private:
  // The command's standard output, trimmed, when it exited with 0; else empty.
  std::string run_trim(const char* program, std::vector<std::string> args) {
    // Without a runner the facts are empty, which callers see as a failed command.
    if (!runner_) return {};
    auto result = runner_->run(ProcessSpec{.program = program,
                                           .args = std::move(args),
                                           .env = minimal_environment(),
                                           .timeout = kCommandTimeout,
                                           .max_stdout_bytes = 1 << 20});
    if (!result || !result->succeeded()) return {};
    return std::string(trim(make_valid_utf8(result->stdout_text)));
  }

  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

// Keeps one bit of state between lines: a Wi-Fi port line sets in_wifi, and the next device line
// is taken and clears it. "Hardware Port: Wi-Fi" and then "Device: en0" gives en0, while a device
// under "Hardware Port: Ethernet" is passed over.
std::vector<std::string> parse_wifi_hardware_ports(std::string_view output) {
  std::vector<std::string> devices;
  bool in_wifi = false;
  for_each_line(output, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    constexpr std::string_view kPort = "Hardware Port:";
    constexpr std::string_view kDevice = "Device:";
    if (line.starts_with(kPort)) {
      std::string_view kind = trim(line.substr(kPort.size()));
      // Assigned on every port line, so a Wi-Fi port without a device cannot claim the device of
      // the port after it.
      in_wifi = iequals_ascii(kind, "wi-fi") || iequals_ascii(kind, "airport");
      return;
    }
    if (!in_wifi) return;
    if (line.starts_with(kDevice)) {
      std::string device(trim(line.substr(kDevice.size())));
      // A device named twice is kept once, in the place where it first appeared.
      if (!device.empty() && std::find(devices.begin(), devices.end(), device) == devices.end())
        devices.push_back(std::move(device));
      in_wifi = false;
    } else if (line.empty() || line.starts_with("===")) {
      // A blank line or a row of equals signs closes the section even when no device was seen.
      in_wifi = false;
    }
  });
  return devices;
}

std::optional<std::string> parse_route_interface(std::string_view output) {
  std::optional<std::string> found;
  for_each_line(output, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    constexpr std::string_view kInterface = "interface:";
    // The first match wins. A line with nothing after the colon gives an empty string, not an
    // empty optional.
    if (!found && line.starts_with(kInterface))
      found = std::string(trim(line.substr(kInterface.size())));
  });
  return found;
}

// A line that starts in the first column closes the open block and, if it has a colon, opens the
// next; indented lines add to the open one. Unlike the Linux reader, this keeps the addresses of
// an interface that is not up, and it takes the UP flag alone as up, without asking for RUNNING.
std::vector<IfBlock> parse_ifconfig_blocks(std::string_view output) {
  std::vector<IfBlock> blocks;
  std::optional<IfBlock> current;
  for_each_line(output, [&](std::string_view line) {
    // The untrimmed line is tested, since the leading blank is what tells a detail from a header.
    if (!line.empty() && is_space(line.front())) {
      if (!current) return;
      std::string_view text = trim(line);
      if (text == "status: inactive") {
        current->inactive = true;
      } else if (text.starts_with("inet ")) {
        // The blank after "inet" keeps inet6 lines out. Just the first word that follows is
        // stored, without the netmask.
        std::string_view rest = text.substr(5);
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !is_space(rest[end])) ++end;
        if (end > 0) current->addresses.emplace_back(rest.substr(0, end));
      }
      return;
    }
    if (current) blocks.push_back(std::move(*current));
    // A moved-from optional still holds a value. Without the reset, a line that has no colon would
    // leave the emptied block to be pushed a second time.
    current.reset();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    IfBlock block;
    block.name = std::string(trim(line.substr(0, colon)));
    std::string_view after = line.substr(colon + 1);
    std::size_t open = after.find('<');
    if (open != std::string_view::npos) {
      std::string_view flags = after.substr(open + 1);
      flags = flags.substr(0, flags.find('>'));
      while (true) {
        std::size_t comma = flags.find(',');
        // Names are compared whole between commas: "<UP,BROADCAST>" sets up, while a longer name
        // that merely contains UP does not.
        if (flags.substr(0, comma) == "UP") block.up = true;
        if (comma == std::string_view::npos) break;
        flags.remove_prefix(comma + 1);
      }
    }
    current = std::move(block);
  });
  // No header follows the last block, so it is pushed here.
  if (current) blocks.push_back(std::move(*current));
  return blocks;
}

std::shared_ptr<LanInterfaceFacts> make_macos_lan_facts(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<MacLanFacts>(std::move(runner));
}

}  // namespace sorvik::platform
