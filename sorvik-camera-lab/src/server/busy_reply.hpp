#pragma once
// A busy or superseded outcome is an answer, never a verdict (see
// Error::not_a_verdict): a route that meets one changes nothing and answers
// it here, in one form for every route.
// - busy (the decode room, the large-picture lane, the helper's line or a
//   daemon's turn not free in time): 429 "rate_limited" with the wait's own
//   "... Wait briefly and retry." message, like the engine's other
//   "wait and retry" refusals;
// - superseded (a newer frame of the same stream took this one's place):
//   409 "frame_superseded"; retrying the older frame would only queue behind
//   the newer one.

#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "server/responses.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// A frame that found every core computing other frames for the server's
// frame slot wait.
inline constexpr std::string_view kFrameCoresBusyMessage =
    "Too many frames are being computed at once. Wait briefly and retry.";

// The answer's parts, for a caller with a reply form of its own (a tool's
// error payload) that must say the same.
struct NotAVerdictAnswer {
  int status = 0;
  std::string_view code;
  std::string message;
};

inline std::optional<NotAVerdictAnswer> not_a_verdict_answer(const Error& error) {
  if (error.busy()) return NotAVerdictAnswer{429, "rate_limited", error.root_message()};
  if (error.superseded()) return NotAVerdictAnswer{409, "frame_superseded", error.root_message()};
  return std::nullopt;
}

// The busy answer, for a wait whose refusal is known without an Error.
inline HttpResponse busy_reply(std::string_view message) {
  return api_error(429, "rate_limited", message);
}

inline std::optional<HttpResponse> busy_reply(const Error& error) {
  auto answer = not_a_verdict_answer(error);
  if (!answer) return std::nullopt;
  return api_error(answer->status, answer->code, answer->message);
}

}  // namespace sorvik::lab
