#pragma once
// Announcing a service on the local network through DNS Service Discovery.
// macOS registers it with /usr/bin/dns-sd, Linux with avahi-publish-service
// (which needs a running avahi-daemon); where neither can start, nothing is
// announced. The announcement lives as long as its child process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvik_common/process.hpp"

namespace sorvik::platform {

struct ServiceAnnouncement {
  std::string instance_name;
  std::string service_type;  // "_name._tcp"
  std::string domain;        // "local."
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" entries in order
};

// dns-sd's register form: "-R", name, type, domain, port, then the TXT entries.
std::vector<std::string> dns_sd_register_args(const ServiceAnnouncement& announcement);
// avahi-publish-service's form: name, type, port, then the TXT entries
// (its domain is the local one).
std::vector<std::string> avahi_publish_args(const ServiceAnnouncement& announcement);

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // The publishing child with every stream on the null device, or nothing
  // when no publisher can start on this machine.
  virtual std::optional<ChildProcess> start(const ServiceAnnouncement& announcement) = 0;
};

// A publisher taking dns-sd's arguments at `program`.
std::shared_ptr<ServiceAdvertiser> make_dns_sd_advertiser(
    std::filesystem::path program = "/usr/bin/dns-sd");
// A publisher taking avahi-publish-service's arguments at `program`, started
// only while the daemon's socket exists (empty path: not checked).
std::shared_ptr<ServiceAdvertiser> make_avahi_advertiser(
    std::filesystem::path program = "/usr/bin/avahi-publish-service",
    std::filesystem::path daemon_socket = "/run/avahi-daemon/socket");

// The form for the machine the engine runs on.
std::shared_ptr<ServiceAdvertiser> host_service_advertiser();

}  // namespace sorvik::platform
