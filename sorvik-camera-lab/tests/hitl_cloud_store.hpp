#pragma once
// HITL stores whose samples carry real frame files and digests, for the
// cloud upload tests.

#include <filesystem>
#include <string>
#include <vector>

#include "hitl_test_store.hpp"
#include "sorvik_cv/versioning.hpp"

namespace sorvik::lab::testing {

inline std::string frame_bytes_of(const std::string& sample_id, std::string_view cam) {
  return "\xFF\xD8 frame of " + sample_id + " " + std::string(cam);
}

// One session of samples named `<prefix>0`, `<prefix>1`, … with a verified
// Cam 1 frame each and, when asked, a verified Cam 2 frame.
inline HitlSessionRecord write_cloud_session(const std::filesystem::path& data_dir,
                                             const std::string& session_id,
                                             std::uint64_t started_at_ms,
                                             const std::vector<std::string>& sample_ids,
                                             bool with_cam2 = false) {
  HitlSessionRecord session = write_hitl_session(data_dir, session_id, started_at_ms, sample_ids);
  const std::filesystem::path frames = hitl_root(data_dir) / "sessions" / session_id / "frames";
  for (HitlSampleRecord& sample : session.samples) {
    const std::string cam1 = frame_bytes_of(sample.sample_id, "cam1");
    write_test_file(frames / (sample.sample_id + "_cam1.jpg"), cam1);
    sample.cam1_sha256 = sorvik_cv::sha256_hex(std::string_view(cam1));
    sample.build_version = "v-test";
    sample.prediction.predicted_touch = true;
    if (with_cam2) {
      const std::string cam2 = frame_bytes_of(sample.sample_id, "cam2");
      write_test_file(frames / (sample.sample_id + "_cam2.jpg"), cam2);
      sample.cam2_rel_path = session_frame_rel_path(session_id, sample.sample_id + "_cam2.jpg");
      sample.cam2_sha256 = sorvik_cv::sha256_hex(std::string_view(cam2));
      sample.cam2_width = 320;
      sample.cam2_height = 240;
    }
  }
  write_test_file(hitl_root(data_dir) / "sessions" / session_id / "session.json",
                  write_hitl_session_file(session));
  return session;
}

inline std::vector<std::string> numbered_ids(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
  return ids;
}

}  // namespace sorvik::lab::testing
