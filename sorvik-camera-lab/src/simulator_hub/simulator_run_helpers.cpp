#include "simulator_hub/simulator_run_helpers.hpp"

#include <cmath>

#include "behavioral_learning/zero_pii_text.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/virtual_simulator.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab::simulator_hub {
namespace {

constexpr int kPreviewJpegQuality = 78;
constexpr std::uint64_t kMaxPixelCount = std::uint64_t{1} << 62;

}  // namespace

std::string sanitize_compact_str(std::string_view text, std::size_t limit) {
  // The stored-field scrub is exactly this walk; one copy of it lives there.
  return behavioral_learning::sanitize_stored_field(text, limit);
}

std::optional<std::string> encode_rgba_jpeg_data_url(std::span<const std::uint8_t> rgba,
                                                     std::size_t width, std::size_t height) {
  std::uint64_t count = 0;
  if (width == 0 || height == 0 ||
      __builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &count) ||
      count >= kMaxPixelCount || rgba.size() / 4 < count)
    return std::nullopt;
  // Past the codec's own cap the encoder refuses, and the sides stay within int.
  if (count > static_cast<std::uint64_t>(sorvik_image::kMaxDecodedPixels)) return std::nullopt;

  // The encoder reads the RGBA rows as they are and drops alpha itself, so
  // no RGB copy is made; the JPEG is the same.
  auto jpeg = sorvik_image::encode_jpeg(rgba.first(static_cast<std::size_t>(count) * 4),
                                        static_cast<int>(width), static_cast<int>(height),
                                        sorvik_image::PixelLayout::rgba, kPreviewJpegQuality);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + encode_base64(*jpeg);
}

Json metrics_with_frame_ms_json(const sorvik_cv::VirtualScenarioMetrics& metrics, double frame_ms) {
  Json out;
  try {
    out = metrics;
  } catch (const std::exception&) {
    out = Json::object();
  }
  if (!out.is_object()) return out;
  out["pipelineFrameMs"] = std::isfinite(frame_ms) ? Json(frame_ms) : Json(nullptr);
  return out;
}

}  // namespace sorvik::lab::simulator_hub
