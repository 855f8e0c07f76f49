#pragma once
// Small HITL stores laid out on disk for the hub's start-up and route tests.

#include <filesystem>
#include <string>
#include <vector>

#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_records.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab::testing {

inline std::filesystem::path hitl_root(const std::filesystem::path& data_dir) {
  return data_dir / "lab-sessions" / "hitl-dataset";
}

// A session folder whose samples each have a Cam 1 frame file (its bytes do
// not matter to the queue, only that it is there).
inline HitlSessionRecord write_hitl_session(const std::filesystem::path& data_dir,
                                            const std::string& session_id,
                                            std::uint64_t started_at_ms,
                                            const std::vector<std::string>& sample_ids) {
  HitlSessionRecord session;
  session.session_id = session_id;
  session.pack_id = "full_10_flywheel";
  session.started_at_ms = started_at_ms;
  session.updated_at_ms = started_at_ms;
  session.max_touch_height_mm = 10;
  const std::filesystem::path dir = hitl_root(data_dir) / "sessions" / session_id;
  for (const std::string& id : sample_ids) {
    HitlSampleRecord sample;
    sample.sample_id = id;
    sample.session_id = session_id;
    sample.scenario_id = "touch_index_0mm";
    sample.ts_ms = started_at_ms + 1;
    sample.cam1_rel_path = session_frame_rel_path(session_id, id + "_cam1.jpg");
    sample.cam1_sha256 = std::string(64, '0');
    sample.cam1_width = 640;
    sample.cam1_height = 480;
    write_test_file(dir / "frames" / (id + "_cam1.jpg"), "jpeg");
    session.samples.push_back(std::move(sample));
  }
  write_test_file(dir / "session.json", write_hitl_session_file(session));
  return session;
}

}  // namespace sorvik::lab::testing
