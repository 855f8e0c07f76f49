#pragma once
// An image analysis that the helper's line had no room for is answered 429
// through api_error, like the engine's other "wait and retry" refusals.

#include <optional>

#include "server/http_types.hpp"
#include "server/responses.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline std::optional<HttpResponse> one_shot_busy_reply(const Error& error) {
  if (!sorvik_apple_vision::is_one_shot_busy(error)) return std::nullopt;
  return api_error(429, "rate_limited", error.message());
}

}  // namespace sorvik::lab
