#pragma once
// Requests to a fleet collector, shared by the outbox flush and the heartbeat
// push: the collector's host is looked up once within a deadline, every
// address must be an allowed collector address, and the request goes to the
// first one only (pinned), with no proxy and no redirects followed.
//
// Both calls block; run them on the blocking worker pool or a background task.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/https_client.hpp"
#include "lan_test_fleet/collector_target.hpp"

namespace sorvik::lab::lan_test_fleet {

// An IP literal is its own address; a name goes through the resolver (empty:
// the system's) within the deadline. Nothing when the lookup fails or finds
// nothing, or when any address found is not an allowed collector address.
std::optional<http::IpAddress> resolve_pinned_collector_address(const LanCollectorTarget& target,
                                                                const http::HostResolver& resolver,
                                                                http::Deadline deadline);

struct CollectorPost {
  std::string path;  // origin-form, the target's base path included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Replaces the Host header the client would write (which leaves out a default port).
  std::optional<std::string> host_value;
  http::Deadline deadline;
};

struct CollectorConnection {
  http::TcpConnector connector;                 // empty: system_connect
  std::optional<std::string> trust_anchor_pem;  // https collectors
};

// One POST over http or https to the pinned address; the reply is capped.
std::expected<http::HttpsResponse, http::HttpsFailure> post_to_pinned_collector(
    const LanCollectorTarget& target, const http::IpAddress& address, CollectorPost post,
    const CollectorConnection& connection);

}  // namespace sorvik::lab::lan_test_fleet
