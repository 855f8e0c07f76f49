#pragma once
// POST "/api/sorvik/lab-snapshot": stores one camera image in the recorder's
// snapshots folder (the newest 40 kept) and notes it in the lab event
// journal, while the session recorder is on.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "server/http_types.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct AppState;

struct LabSnapshotRequest {
  std::string image_base64;
  std::string tag;
  Json meta = nullptr;

  static constexpr auto json_fields() {
    using R = LabSnapshotRequest;
    return std::tuple{json_field("imageBase64", &R::image_base64), json_field("tag", &R::tag),
                      json_field_default("meta", &R::meta)};
  }
};

inline constexpr std::size_t kSnapshotWriteMax = 120;  // per 60 s, shared "disk_write" key
inline constexpr std::size_t kMaxSnapshotBytes = 2'500'000;
inline constexpr std::size_t kSnapshotsKept = 40;
inline constexpr std::size_t kMaxSafeTagChars = 36;

// ASCII letters, digits, "-" and "_" of the tag in order, at most 36.
std::string safe_snapshot_tag(std::string_view tag);

HttpResponse api_lab_snapshot(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
