#pragma once
// Who owns the listening socket on a loopback port: a running engine is
// reused only when it belongs to the launcher's own user, so another local
// user cannot stand in for the engine. Linux reads /proc/net/tcp and tcp6;
// macOS asks lsof.

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace sorvik::desktop {

// The owners of the listening entries on `port` that a connection to
// 127.0.0.1 can reach (bound to 127.0.0.1, the wildcard address, or their
// IPv6 forms), from the text of /proc/net/tcp (ipv6 false) or tcp6.
std::vector<uid_t> proc_net_listener_uids(std::string_view table, bool ipv6, std::uint16_t port);

// The user ids of lsof's "-F u" output ("u501" lines).
std::vector<uid_t> lsof_listener_uids(std::string_view output);

// True when at least one such listener exists and every one belongs to `uid`.
bool loopback_port_owned_by(std::uint16_t port, uid_t uid);

}  // namespace sorvik::desktop
