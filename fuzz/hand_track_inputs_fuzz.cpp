// The two texts that reach the hand-track road from outside the engine: the
// page's query string and the helper daemons' reply lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apple_vision/hand_track.hpp"
#include "server/strict_query.hpp"
#include "sorvik_apple_vision/daemon_replies.hpp"
#include "sorvik_common/json.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A refusal is always a 400 with its reason; nothing else may escape.
  auto query = sorvik::lab::read_query<sorvik::lab::HandTrackQuery>(text);
  if (!query) require(sorvik::lab::query_rejection(query.error()).status == 400);

  auto hand = sorvik_apple_vision::read_fast_hand_output(text);
  auto presence = sorvik_apple_vision::read_fast_presence_output(text);
  // A presence reply is a hand reply with more required keys.
  if (presence) require(hand.has_value() && hand->raw_hands == presence->raw_hands);
  if (hand) {
    // What was read survives the writer the engine uses for it.
    auto written = sorvik::dump_json(sorvik_cv::raw_hands_to_json(hand->raw_hands));
    auto reread = sorvik_cv::parse_raw_hands(written);
    require(reread.has_value());
  }
  return 0;
}
