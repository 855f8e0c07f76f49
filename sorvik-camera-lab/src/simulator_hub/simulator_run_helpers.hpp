#pragma once
// What the simulator runs need to turn one rendered scenario into a stored
// run record and a reply: cleaned free text, a camera frame as a JPEG data
// URL, and the scenario metrics with the pipeline frame time added.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik_cv {
struct VirtualScenarioMetrics;
}

namespace sorvik::lab::simulator_hub {

// Home paths redacted, control characters dropped, white space runs made one
// blank, at most `limit` characters (Unicode scalar values), ends trimmed.
std::string sanitize_compact_str(std::string_view text, std::size_t limit);

// "data:image/jpeg;base64,..." of the first width x height RGBA pixels
// (alpha dropped, quality 78); nothing for an impossible size, too few bytes
// or an encoder failure.
std::optional<std::string> encode_rgba_jpeg_data_url(std::span<const std::uint8_t> rgba,
                                                     std::size_t width, std::size_t height);

// The metrics object (keys sorted) with `pipelineFrameMs`, null when the
// frame time is not finite.
Json metrics_with_frame_ms_json(const sorvik_cv::VirtualScenarioMetrics& metrics, double frame_ms);

}  // namespace sorvik::lab::simulator_hub
