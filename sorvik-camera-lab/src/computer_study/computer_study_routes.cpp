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
  std::uint32_t page_tag = 0;
  auto it = request.path_params.find("page_tag_id");
  if (it != request.path_params.end())
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), page_tag);
  auto payload = state.computer_study->get_deck_payload(page_tag);
  if (!payload) return api_error(404, "unknown_sheet", payload.error().message());
  return json_response(200, *payload);
}

}  // namespace sorvik::lab
