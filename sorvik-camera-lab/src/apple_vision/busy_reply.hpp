#pragma once
// A busy refusal (the helper's line full, the decode budget or a helper's
// turn not free in time) is answered 429 through api_error, like the
// engine's other "wait and retry" refusals.

#include <optional>

#include "server/http_types.hpp"
#include "server/responses.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline std::optional<HttpResponse> busy_reply(const Error& error) {
  if (!error.busy()) return std::nullopt;
  return api_error(429, "rate_limited", error.root_message());
}

}  // namespace sorvik::lab
