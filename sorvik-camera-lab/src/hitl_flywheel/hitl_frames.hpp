#pragma once
// Camera frames of the HITL store: base64 or data-URL text to bytes, bytes to
// one canonical JPEG (at most 640 × 640, RGB at quality 80), and the way back
// from a stored frame file, checked against its digest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kFrameBase64MaxChars = 6'291'456;
inline constexpr std::size_t kFrameMaxBytes = 4'194'304;
inline constexpr std::uint32_t kFrameMinSide = 16;
inline constexpr std::uint32_t kFrameMaxSide = 1920;
inline constexpr std::uint64_t kFrameMaxPixels = 2'100'000;
inline constexpr std::uint32_t kCanonicalFrameSide = 640;
inline constexpr int kCanonicalJpegQuality = 80;

// One frame in canonical form. `rgba` and `gray` are always decoded from
// `jpeg_bytes` themselves, so a fresh capture and a later re-read of the
// stored file see the same pixels.
struct NormalizedJpeg {
  std::vector<std::uint8_t> jpeg_bytes;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> gray;
};

// The label names the request field and starts every message
// ("cam1JpegBase64 is empty.").
Result<std::vector<std::uint8_t>> decode_jpeg_base64_input(std::string_view label,
                                                           std::string_view text);

// Checks sizes and dimensions before any full decode, then scales to fit
// 640 × 640 and re-encodes; messages begin with the label.
Result<NormalizedJpeg> validate_and_normalize_jpeg_bytes(std::span<const std::uint8_t> bytes,
                                                         std::string_view label);

// A stored frame whose decode found no room in time (the budget was busy):
// nothing is known about the file, and its reader answers wait and retry.
inline constexpr std::string_view kStoredFrameDecodeBusy = "decode_busy";

// The stored bytes as they are, or one of the codes "artifact_size_out_of_bounds",
// "corrupt_jpeg_missing_soi", "sha256_mismatch", "corrupt_jpeg_wrong_format",
// "corrupt_jpeg_invalid_dimensions", "corrupt_jpeg_dimensions_out_of_bounds",
// "corrupt_jpeg_decode_failed", checked in that order, or kStoredFrameDecodeBusy
// after one try that waited a camera frame's time for decode room.
std::expected<NormalizedJpeg, std::string_view> decode_stored_canonical_jpeg_bytes(
    std::vector<std::uint8_t> bytes, std::string_view expected_sha256);

// A stored relative path to its file, never outside the session's frames
// folder; codes "invalid_session_id", "invalid_artifact_rel_path",
// "invalid_artifact_filename". Only computes the path.
std::expected<std::filesystem::path, std::string_view> resolve_session_frame_path_in_dir(
    const std::filesystem::path& sessions_dir, std::string_view session_id,
    std::string_view rel_path);

// "lab-sessions/hitl-dataset/sessions/<session>/frames/<file name>".
std::string session_frame_rel_path(std::string_view session_id, std::string_view file_name);

// "data:image/jpeg;base64," and the padded standard base64 of the bytes.
std::string jpeg_to_data_url(std::span<const std::uint8_t> jpeg_bytes);

// (77 r + 150 g + 29 b) / 256 per complete RGBA group, at most width × height.
std::vector<std::uint8_t> rgba_to_gray(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace sorvik::lab
