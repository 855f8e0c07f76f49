#pragma once
// A JSON POST (or a plain GET) to a public https address of the Derad Oro through the pinned
// client: every resolved address must be public, the connection goes to the
// checked one, no redirects, no proxy, a capped reply. Used where a post
// carries headers of its own (an ingest beta key, an API key), which the cloud
// JSON client does not send. Blocks: call it from the blocking pool.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "offline_sync/cloud_client.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct CloudPostReply {
  std::uint16_t status = 0;
  std::string body;        // raw bytes; empty when not read
  bool body_read = false;  // false when the body passed the cap or could not be read
};

// Any HTTP status is a result; refusals of the address and transport faults are errors.
Result<CloudPostReply> post_json_to_public_https(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    std::string body, std::chrono::seconds timeout, const CloudTransport& transport = {});

// The same exchange as a GET without a body.
Result<CloudPostReply> get_from_public_https(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    std::chrono::seconds timeout, const CloudTransport& transport = {});

}  // namespace sorvik::lab
