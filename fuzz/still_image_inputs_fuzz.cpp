// What the still-image routes read from a page before any image work: the
// strict base64 of a body's image, the request records around it, and the
// universal-paper query string.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "apple_vision/analyze_local.hpp"
#include "apple_vision/lab_snapshot.hpp"
#include "apple_vision/universal_paper.hpp"
#include "server/strict_query.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Strict base64 has one spelling per byte string: what decodes encodes
  // back to the same text, and every byte string survives the round trip.
  if (auto decoded = sorvik::decode_base64_strict(text)) {
    require(sorvik::encode_base64(*decoded) == text);
  }
  const std::span<const std::uint8_t> bytes(data, size);
  auto again = sorvik::decode_base64_strict(sorvik::encode_base64(bytes));
  require(again && std::equal(again->begin(), again->end(), bytes.begin(), bytes.end()));
  (void)sorvik::lab::decode_image_base64(text);

  (void)sorvik::lab::read_query<sorvik::lab::UniversalPaperQuery>(text);
  if (auto body = sorvik::parse_json_strict(text)) {
    (void)sorvik::decode_record<sorvik::lab::LocalAnalyzeRequest>(*body);
    (void)sorvik::decode_record<sorvik::lab::LabSnapshotRequest>(*body);
  }
  return 0;
}
