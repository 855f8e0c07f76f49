// The Linux form of the network facts: interfaces from getifaddrs, Wi-Fi
// devices from /sys/class/net/*/wireless, the default route from
// /proc/net/route and the host name from gethostname.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/lan_interfaces.hpp"

namespace sorvik::platform {
namespace fs = std::filesystem;
namespace {

// Upper bound, 1 MiB, handed to the bounded read of the route table.
constexpr std::size_t kMaxRouteTable = 1 << 20;

// IPv4 addresses of interfaces that are up and running, in the system's order.
std::vector<IfBlock> read_ifaddrs() {
  std::vector<IfBlock> blocks;
  ifaddrs* list = nullptr;
  // A failed call gives the same empty list as a host without interfaces, so callers cannot tell
  // the two apart.
  if (::getifaddrs(&list) != 0) return blocks;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // The system lists one entry per address, so an interface with IPv4 and IPv6 appears several
    // times; entries of one name are merged into a single block.
    auto it = std::find_if(blocks.begin(), blocks.end(),
                           [&](const IfBlock& b) { return b.name == a->ifa_name; });
    if (it == blocks.end()) {
      blocks.push_back(IfBlock{.name = a->ifa_name});
      it = std::prev(blocks.end());
    }
    const bool running = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    // Done before the address filter, so that an interface with IPv6 alone still counts as up. One
    // that is down keeps its block, without addresses.
    it->up = it->up || running;
    if (!running || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) != nullptr)
      it->addresses.emplace_back(text.data());
  }
  ::freeifaddrs(list);
  return blocks;
}

// Nothing is cached: each call reads the system again and so sees an interface that came up since
// the last one.
class LinuxLanFacts final : public LanInterfaceFacts {
 public:
  LinuxLanFacts(fs::path sys_class_net, fs::path proc_net_route)
      : sys_class_net_(std::move(sys_class_net)), proc_net_route_(std::move(proc_net_route)) {}

  std::vector<std::string> wifi_devices() override {
    std::vector<std::string> devices;
    std::error_code ec;
    // A missing directory leaves the iterator at its end, and the list stays empty.
    for (const auto& entry : fs::directory_iterator(sys_class_net_, ec))
      if (fs::exists(entry.path() / "wireless", ec)) devices.push_back(entry.path().filename());
    // Directory order is unspecified; sorting keeps the result stable between calls.
    std::sort(devices.begin(), devices.end());
    return devices;
  }
  std::optional<std::string> default_route_interface() override {
    auto text = read_file_bounded(proc_net_route_, kMaxRouteTable);
    return text ? parse_proc_net_route(*text) : std::nullopt;
  }
  std::string interface_address(const std::string& iface) override {
    // The first IPv4 address in the system's order wins. An unknown interface, or one that is
    // down, gives an empty string.
    for (const IfBlock& block : read_ifaddrs())
      if (block.name == iface && !block.addresses.empty()) return block.addresses.front();
    return {};
  }
  std::vector<IfBlock> interface_blocks() override { return read_ifaddrs(); }
  std::string local_host_name() override {
    std::array<char, 256> name{};
    // One byte is held back so that the zeroed array stays terminated when the name fills it.
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    std::string_view host(name.data());
    // A fully qualified name gives its first label, as a Bonjour name is one label.
    host = host.substr(0, host.find('.'));
    return std::string(trim(host));
  }

 private:
  fs::path sys_class_net_;
  fs::path proc_net_route_;
};

}  // namespace

// Gives the interface of the first route whose destination and mask are both zero. "wlan0 00000000
// 0101A8C0 0003 0 0 600 00000000" has its mask in field 7 and gives wlan0. Metrics are not
// compared, so with two default routes the earlier line wins.
std::optional<std::string> parse_proc_net_route(std::string_view text) {
  bool header = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text moves on before the header is skipped, so the loop advances on that line too; a
    // last line without a newline leaves it empty.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The exchange yields true once, which drops the first line whatever it holds.
    if (std::exchange(header, false)) continue;
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      std::size_t start = line.find_first_not_of(" \t");
      // Blanks at the end of a line leave no further field, and there is no position to cut at.
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t stop = line.find_first_of(" \t");
      fields.push_back(line.substr(0, stop));
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (fields.size() >= 8 && fields[1] == "00000000" && fields[7] == "00000000")
      return std::string(fields[0]);
  }
  return std::nullopt;
}

std::shared_ptr<LanInterfaceFacts> make_linux_lan_facts(fs::path sys_class_net,
                                                        fs::path proc_net_route) {
  return std::make_shared<LinuxLanFacts>(std::move(sys_class_net), std::move(proc_net_route));
}

// The choice is made when the program is built, not at run time.
std::shared_ptr<LanInterfaceFacts> host_lan_facts() {
#if defined(__APPLE__)
  return make_macos_lan_facts(system_command_runner());
#else
  return make_linux_lan_facts();
#endif
}

}  // namespace sorvik::platform
