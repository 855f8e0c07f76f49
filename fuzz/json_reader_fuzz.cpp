// The strict JSON reader and the declared-order record reader on arbitrary
// bytes: a request body or a state file as anyone could write it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sorvik::parse_json_strict_detailed(text);
  if (!parsed) return 0;

  // What the writers give back reads again as the same value.
  auto compact = sorvik::parse_json_strict(sorvik::dump_json(*parsed));
  require(compact && *compact == *parsed);
  auto pretty = sorvik::parse_json_strict(sorvik::dump_json_pretty(*parsed));
  require(pretty && *pretty == *parsed);

  // A settings patch, and its written form decodes to the same patch.
  using sorvik::lab::OfflineSyncConfigPatch;
  if (auto patch = sorvik::decode_record<OfflineSyncConfigPatch>(*parsed)) {
    std::string written = sorvik::dump_json(sorvik::OrderedJson(*patch));
    auto reread = sorvik::parse_json_strict(written);
    require(reread.has_value());
    auto again = sorvik::decode_record<OfflineSyncConfigPatch>(*reread);
    require(again && sorvik::dump_json(sorvik::OrderedJson(*again)) == written);
  }
  (void)sorvik::decode_record<sorvik::lab::OfflineSyncConfig>(*parsed);

  // A hand list, plain and with the path of the first fault.
  auto hands = sorvik_cv::parse_raw_hands(text);
  auto tracked = sorvik_cv::parse_raw_hands_tracked(text);
  require(hands.has_value() == tracked.has_value());
  if (hands) {
    auto written = sorvik::dump_json(sorvik_cv::raw_hands_to_json(*hands));
    auto reread = sorvik_cv::parse_raw_hands(written);
    require(reread && *reread == *hands);
  }
  (void)sorvik_cv::parse_scored_hands_tracked(text);
  return 0;
}
