#pragma once
// The recorder's session record (session.json) and the body of a start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "recorder/session_diagnostics.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// The release headline that every new session record carries.
extern const char* const kRecorderBuildNotes;

struct SessionMeta {
  std::string session_id;
  std::string build_version;
  std::string build_notes;
  std::string page;
  std::string camera_label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> ended_at_ms;
  bool active = true;
  std::optional<SessionDiagnostics> diagnostics;

  static constexpr const char* json_name = "SessionMeta";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using M = SessionMeta;
    return std::tuple{json_field("sessionId", &M::session_id),
                      json_field("buildVersion", &M::build_version),
                      json_field("buildNotes", &M::build_notes),
                      json_field("page", &M::page),
                      json_field("cameraLabel", &M::camera_label),
                      json_field("width", &M::width),
                      json_field("height", &M::height),
                      json_field("startedAtMs", &M::started_at_ms),
                      json_field("endedAtMs", &M::ended_at_ms),
                      json_field("active", &M::active),
                      json_field("diagnostics", &M::diagnostics)};
  }
};

// A record as session.json holds it; diagnostics that do not read (another
// build's) are dropped, since every analysis recomputes them.
Result<SessionMeta> parse_session_meta(Json value);
// Reads and parses a session.json (size-capped).
Result<SessionMeta> read_session_meta(const std::filesystem::path& file);
// The same; *damaged tells a file that was read but is no record (or is
// over the cap) from one that could not be opened or read at all.
Result<SessionMeta> read_session_meta(const std::filesystem::path& file, bool* damaged);
// Pretty JSON in declared key order, no trailing newline.
std::string session_meta_file_text(const SessionMeta& meta);

struct StartSessionRequest {
  std::string page = "leafmark";
  std::string camera_label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string client_build;
  std::string study_mode;
  std::string client_id;

  static constexpr const char* json_name = "StartSessionRequest";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = StartSessionRequest;
    return std::tuple{json_field_default("page", &R::page),
                      json_field_default("cameraLabel", &R::camera_label),
                      json_field_default("width", &R::width),
                      json_field_default("height", &R::height),
                      json_field_default("clientBuild", &R::client_build),
                      json_field_default("studyMode", &R::study_mode),
                      json_field_default("clientId", &R::client_id)};
  }
};

}  // namespace sorvik::lab
