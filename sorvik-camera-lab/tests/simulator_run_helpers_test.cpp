// The simulator run helpers: compact text, JPEG data URLs of RGBA frames and
// the metrics object with the frame time.

#include "simulator_hub/simulator_run_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/virtual_simulator.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab::simulator_hub {
namespace {

TEST(SimulatorRunHelpers, CompactTextCollapsesCutsAndTrims) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"  a\tb   c  ", 10, "ab c"},
      {"abcdef", 3, "abc"},
      {"ab cdef", 3, "ab"},
      {"\u3000x\u00a0\u2003y\u0085z", 10, "x yz"},
      {"see /Users/lan/Desktop/notes.txt now", 20, "see [redacted-path]"},
      {"\xc3\xa9t\xc3\xa9 ok", 3, "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_compact_str(c.text, c.limit), c.expected) << c.text;
  }
}

TEST(SimulatorRunHelpers, JpegDataUrlNeedsAWholeFrame) {
  const std::vector<std::uint8_t> fifteen(15, 200);
  EXPECT_FALSE(encode_rgba_jpeg_data_url(fifteen, 2, 2));
  EXPECT_FALSE(encode_rgba_jpeg_data_url(fifteen, 0, 2));
  EXPECT_FALSE(encode_rgba_jpeg_data_url(fifteen, SIZE_MAX, 3));  // the size overflows

  // Red with alpha 0 stays red: alpha is dropped, not applied.
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {250, 0, 0, 0});
  rgba.push_back(7);  // a trailing byte is ignored
  const auto url = encode_rgba_jpeg_data_url(rgba, 2, 2);
  ASSERT_TRUE(url);
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url->starts_with(prefix + "/9j/")) << *url;
  const auto jpeg = decode_base64_strict(std::string_view(*url).substr(prefix.size()));
  ASSERT_TRUE(jpeg) << jpeg.error().chain();
  const auto decoded = sorvik_image::decode_rgb(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 2);
  EXPECT_GT(decoded->pixels[0], 200);
  EXPECT_LT(decoded->pixels[1], 40);
}

TEST(SimulatorRunHelpers, MetricsCarryTheFrameTimeOrNull) {
  sorvik_cv::VirtualScenarioMetrics metrics;
  metrics.page_locked = true;
  metrics.detected_page_tag_id = 18;
  metrics.homography_reproj_err_mm = 0.42;
  const Json finite = metrics_with_frame_ms_json(metrics, 12.34);
  EXPECT_EQ(finite["pipelineFrameMs"], 12.34);
  EXPECT_EQ(finite.size(), 15u);
  EXPECT_TRUE(finite["sideCamMeasuredZMm"].is_null());
  EXPECT_TRUE(dump_json(finite).starts_with("{\"brightnessMean\":"));
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    const Json j = metrics_with_frame_ms_json(metrics, bad);
    EXPECT_TRUE(j.contains("pipelineFrameMs"));
    EXPECT_TRUE(j["pipelineFrameMs"].is_null());
  }
}

}  // namespace
}  // namespace sorvik::lab::simulator_hub
