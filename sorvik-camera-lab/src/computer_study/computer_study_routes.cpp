#include "computer_study/computer_study_routes.hpp"

#include <charconv>

#include "computer_study/computer_study_hub.hpp"
#include "server/app_state.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

HttpResponse api_computer_study_status(AppState& state, const HttpRequest&) {
  return json_response(200, state.computer_study->status_snapshot());
}

HttpResponse api_computer_study_deck(AppState& state, const HttpRequest& request) {
  // The router has checked that the segment is an unsigned 32-bit number.
  const auto page_tag = static_cast<std::uint32_t>(request.path_number("page_tag_id").value_or(0));
  auto payload = state.computer_study->get_deck_payload(page_tag);
  if (!payload) return api_error(404, "unknown_sheet", payload.error().message());
  return json_response(200, *payload);
}

}  // namespace sorvik::lab
