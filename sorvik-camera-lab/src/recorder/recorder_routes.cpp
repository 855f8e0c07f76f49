/*
 * Turns the recorder's HTTP requests into FlightRecorder calls and their results into JSON
 * replies. The routes that feed a session (start, event, frame, video chunk) first read their
 * input, then draw on one shared write allowance, then do the work inside a wrapper that maps
 * error texts to HTTP statuses. Switching recording on or off passes a loopback check before its
 * body is read. The recorder's lock is normally taken inside its own methods; the history and
 * calibration handlers take it themselves, because they call operations that expect it held. Where
 * the behavioral hub's profile is needed, it is copied before that lock is taken.
 */
#include "recorder/recorder_routes.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "build_info.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/session_records.hpp"
#include "recorder/user_calibration.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHistoryPreviewChars = 4000;
// The preview needs at most 4,000 scalar values of four bytes each.
constexpr std::size_t kHistoryPreviewReadBytes = 4 * kHistoryPreviewChars;
// One allowance for all routes that call write_rate_refusal(): 100 frames and 20 video chunks in a
// window use it up together.
constexpr std::size_t kRecorderWritesPerWindow = 120;
// Only reported, not enforced: retention itself works from kRetentionMaxAgeMs (604,800,000 ms = 7
// x 86,400,000), so the two must be changed together.
constexpr std::uint64_t kReportedRetentionDays = 7;
constexpr const char* kPeerMessage = "Recorder changes are restricted to local loopback.";
constexpr const char* kOriginMessage = "Recorder changes require a local loopback Origin.";
constexpr const char* kUnknownFailure = "unknown failure";

struct RecorderConfigRequest {
  // Optional, so that a body without the flag can be told from one that says false; the former
  // changes nothing.
  std::optional<bool> founder_qa_enabled;

  static constexpr const char* json_name = "RecorderConfigRequest";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    return std::tuple{json_field("founderQaEnabled", &RecorderConfigRequest::founder_qa_enabled)};
  }
};

struct SessionIdQuery {
  // Optional although the routes require it, so that read_session_query() can answer a missing id
  // with its own message.
  std::optional<std::string> session_id;
  static constexpr auto query_fields() {
    return std::tuple{query_field("sessionId", &SessionIdQuery::session_id)};
  }
};

struct FrameQuery {
  // Of the three, only the session id is required; a frame without kind or tag is still passed on.
  std::optional<std::string> session_id;
  std::optional<std::string> kind;
  std::optional<std::string> tag;
  static constexpr auto query_fields() {
    return std::tuple{query_field("sessionId", &FrameQuery::session_id),
                      query_field("kind", &FrameQuery::kind), query_field("tag", &FrameQuery::tag)};
  }
};

struct AuditPendingQuery {
  std::optional<std::string> after;
  static constexpr auto query_fields() {
    return std::tuple{query_field("after", &AuditPendingQuery::after)};
  }
};

// A query whose `sessionId` is missing is refused like one that does not read.
template <typename Query>
std::expected<Query, HttpResponse> read_session_query(const HttpRequest& request) {
  // On success session_id is sure to hold a value, which is why the handlers dereference it
  // unchecked. Whether that id is usable is left to the recorder.
  auto query = read_query<Query>(request);
  if (!query) return std::unexpected(query_rejection(query.error()));
  if (!query->session_id)
    return std::unexpected(query_rejection(Error("missing field `sessionId`")));
  return std::move(*query);
}

// Nothing returned means the request may go on; otherwise the 429 reply is ready to send.
std::optional<HttpResponse> write_rate_refusal(AppState& state) {
  if (state.rate_limiter->check(kDiskWriteBucket, kRecorderWritesPerWindow)) return std::nullopt;
  return api_error(429, "rate_limited", "Recorder rate limit exceeded.");
}

// The recorder's work on the worker, with anything that escapes it answered
// as an internal error and `reply` turning its result into the success reply.
template <typename Work, typename Reply>
HttpResponse run_recorder_work(Work&& work, Reply&& reply) {
  // Two layers of failure come back: the outer one for something that escaped the work, the inner
  // one for an error the recorder returned. Both go through the same mapping, and `reply` sees the
  // value only once both layers are known to be good.
  auto done = catch_escaping_failure(kUnknownFailure, std::forward<Work>(work));
  if (!done) return recorder_err_response(done.error());
  if (!*done) return recorder_err_response(done->error().chain());
  return reply(**done);
}

// The behavioral hub's profile, copied (and its lock released) before the
// recorder's lock is taken.
UserCalibrationProfile hub_calibration(const AppState& state) {
  // Without a hub, a default profile stands in, so callers need no special case.
  return state.behavioral_learning ? state.behavioral_learning->calibration()
                                   : UserCalibrationProfile{};
}

// A path's native bytes need not be valid UTF-8, which JSON text has to be.
std::string root_text(const FlightRecorder& recorder) {
  return make_valid_utf8(recorder.root_dir().native());
}

}  // namespace

// Matches whole error texts, so these strings are a contract with the recorder: an error that is
// reworded, or gains a prefix in its chain, falls through to the 500 reply. For instance "invalid
// frame size" gives 400, but the same words with a file name in front would give 500.
HttpResponse recorder_err_response(std::string_view error_text) {
  if (error_text == "recorder_disabled_by_default")
    return api_error(403, "recorder_disabled_by_default",
                     "Session recording is disabled by default for learner privacy. Enable "
                     "Founder QA Lab mode explicitly on loopback.");
  if (error_text == "invalid sessionId" || error_text == "invalid frame size")
    return api_error(400, "invalid_recorder_input", error_text);
  if (error_text == "session not found")
    return api_error(404, "session_not_found", "session not found");
  // The detail, which may include local paths, goes to stderr as a single line; the client gets
  // only the general message.
  std::fprintf(stderr, "FlightRecorder internal error: %s\n",
               sanitize_single_line(error_text, 4096).c_str());
  return api_error(500, "recorder_internal_error", "Local session recorder operation failed.");
}

// Reads the atomic flag without the recorder's lock, so it does not wait for file work in
// progress.
HttpResponse api_recorder_config_get(AppState& state, const HttpRequest&) {
  return json_response(200, Json{{"ok", true},
                                 {"outOfTreeDir", root_text(state.recorder)},
                                 {"recorderEnabled", state.recorder.enabled()},
                                 {"retentionDays", kReportedRetentionDays},
                                 {"retentionMaxSessions", kRetentionMaxSessions}});
}

// Needs only the peer and the headers, so it can be run before a body has arrived. Nothing
// returned means the request passed.
std::optional<HttpResponse> recorder_config_post_guard(const HttpRequest& head) {
  // Recording a child's frames and video is switched on at the desk only, not
  // by another machine or by a page from elsewhere.
  auto checked = verify_loopback_request_origin_and_host(head.peer, head.headers, kPeerMessage,
                                                         kOriginMessage);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

HttpResponse api_recorder_config_post(AppState& state, const HttpRequest& request) {
  // Comes before decoding, so a refused caller's body is never parsed.
  if (auto refused = recorder_config_post_guard(request)) return std::move(*refused);
  auto body = decode_json_body<RecorderConfigRequest>(request);
  if (!body) return std::move(body.error());
  FlightRecorder& recorder = state.recorder;
  // The two directions differ: turn_on() also prepares the sessions folder and the ledger, while
  // switching off only clears the flag and leaves recorded files where they are.
  if (body->founder_qa_enabled) {
    if (*body->founder_qa_enabled)
      recorder.turn_on();
    else
      recorder.set_enabled(false);
  }
  // Reads the flag back instead of echoing the request, so a body without the flag still learns
  // the current state.
  return json_response(200, Json{{"ok", true},
                                 {"outOfTreeDir", root_text(recorder)},
                                 {"recorderEnabled", recorder.enabled()}});
}

HttpResponse api_recorder_start(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<StartSessionRequest>(request);
  if (!body) return std::move(body.error());
  // Checked after decoding, so a malformed body does not use up the write allowance.
  if (auto refused = write_rate_refusal(state)) return std::move(*refused);
  return run_recorder_work([&] { return state.recorder.start_session(*body); },
                           [](const SessionMeta& meta) {
                             return json_response(200, Json{{"ok", true}, {"session", Json(meta)}});
                           });
}

// Accepts three shapes: an object with an "events" array is a batch, any other object is itself
// one event, and any other JSON value is one event without a session. So {"sessionId": "a1",
// "events": [x, y]} gives two events, and {"sessionId": "a1", "event": "near_miss"} gives one.
HttpResponse api_recorder_event(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  if (auto refused = write_rate_refusal(state)) return std::move(*refused);
  std::string session_id;
  std::vector<Json> events;
  if (body->is_object()) {
    // Must be read before the body is moved into the events below.
    if (auto id = json_string(*body, "sessionId")) session_id = std::move(*id);
    // An "events" member that is not an array does not make a batch; the whole object is then
    // taken as a single event.
    if (Json* batch = body->contains("events") ? &(*body)["events"] : nullptr;
        batch != nullptr && batch->is_array())
      events.assign(std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
    else
      events.push_back(std::move(*body));
  } else {
    // There is no place for an id here, so session_id stays empty and session_dir() has no folder
    // to give for it.
    events.push_back(std::move(*body));
  }
  return run_recorder_work([&] { return state.recorder.append_events(session_id, events); },
                           [](std::size_t written) {
                             // Can be lower than the number of events sent, since a full log takes
                             // no more; the reply is still a 200.
                             return json_response(200, Json{{"ok", true}, {"written", written}});
                           });
}

HttpResponse api_recorder_frame(AppState& state, const HttpRequest& request) {
  auto query = read_session_query<FrameQuery>(request);
  if (!query) return std::move(query.error());
  if (auto refused = write_rate_refusal(state)) return std::move(*refused);
  return run_recorder_work(
      [&] {
        // The request body is the picture itself, with its description in the query. Its size is
        // judged by the recorder, whose "invalid frame size" becomes a 400.
        return state.recorder.save_frame(*query->session_id, query->kind.value_or(""),
                                         query->tag.value_or(""), request.body_bytes());
      },
      [](const FlightRecorder::SavedFrame& saved) {
        return json_response(200, Json{{"bytes", saved.bytes}, {"file", saved.file}, {"ok", true}});
      });
}

HttpResponse api_recorder_video_chunk(AppState& state, const HttpRequest& request) {
  auto query = read_session_query<SessionIdQuery>(request);
  if (!query) return std::move(query.error());
  if (auto refused = write_rate_refusal(state)) return std::move(*refused);
  return run_recorder_work(
      [&] { return state.recorder.append_video_chunk(*query->session_id, request.body_bytes()); },
      [](std::uint64_t size) {
        // The size of the whole recording, not of this chunk. A non-empty chunk that leaves it
        // unchanged was dropped at the size limit, which is not reported as an error.
        return json_response(200, Json{{"ok", true}, {"videoBytes", size}});
      });
}

// Does not draw on the write allowance, so a session can still be ended after its frames have used
// that up.
HttpResponse api_recorder_end(AppState& state, const HttpRequest& request) {
  auto query = read_session_query<SessionIdQuery>(request);
  if (!query) return std::move(query.error());
  const UserCalibrationProfile hub = hub_calibration(state);
  return run_recorder_work([&] { return state.recorder.end_session(*query->session_id, hub); },
                           [](const SessionMeta& meta) {
                             return json_response(200, Json{{"ok", true}, {"session", Json(meta)}});
                           });
}

HttpResponse api_recorder_history(AppState& state, const HttpRequest&) {
  FlightRecorder& recorder = state.recorder;
  // Held to the end of the handler, because both the report refresh and the ledger rebuild expect
  // it. Nothing called below may take the lock again.
  std::lock_guard lock(recorder.file_lock());
  std::vector<fs::path> folders = recorder.session_folders_newest_first();
  if (folders.size() > kHistoryAnalysedSessions) folders.resize(kHistoryAnalysedSessions);
  Json sessions = Json::array();
  // A session whose report fails is left out without failing the request, so sessionCount is the
  // number listed, not the number of folders: of 45 folders 40 are analysed, and one failure
  // leaves 39.
  for (const fs::path& folder : folders)
    if (auto meta = recorder.analyze_and_write_session_report(folder, false))
      sessions.push_back(Json(*meta));
  // Runs after the refresh, so that the ledger is built from up-to-date session folders. Unlike a
  // single failed report, a failure here ends the request.
  if (auto rebuilt = recorder.rebuild_master_history_locked(); !rebuilt)
    return recorder_err_response(rebuilt.error().chain());

  const fs::path ledger = recorder.root_dir() / kUsageHistoryName;
  // Reads a bounded head however large the ledger is. The cut may split a character, but that one
  // lies beyond the first 4,000, so the preview never shows it. An unreadable ledger just leaves
  // the preview empty.
  auto text = read_file_head(ledger, kHistoryPreviewReadBytes);
  std::string preview;
  if (text) preview = std::string(utf8_prefix(make_valid_utf8(*text), kHistoryPreviewChars));
  // Taken before the list is moved into the reply.
  const std::size_t count = sessions.size();
  return json_response(200, Json{{"buildNotes", kRecorderBuildNotes},
                                 {"buildVersion", kBuildVersion},
                                 {"ok", true},
                                 {"sessionCount", count},
                                 {"sessions", std::move(sessions)},
                                 {"usageHistoryPath", make_valid_utf8(ledger.native())},
                                 {"usageHistoryPreview", std::move(preview)}});
}

// More than a read: building the summary also rewrites the session reports and the scoreboard
// file.
HttpResponse api_recorder_learning_summary(AppState& state, const HttpRequest&) {
  return run_recorder_work([&] { return state.recorder.build_learning_scoreboard(); },
                           [](const Json& reply) { return json_response(200, reply); });
}

HttpResponse api_recorder_audit_latest(AppState& state, const HttpRequest&) {
  // audit_latest_session() takes the lock itself, so it must not be held here.
  return run_recorder_work([&] { return state.recorder.audit_latest_session(); },
                           [](const Json& reply) { return json_response(200, reply); });
}

HttpResponse api_recorder_audit_pending(AppState& state, const HttpRequest& request) {
  auto query = read_query<AuditPendingQuery>(request);
  if (!query) return query_rejection(query.error());
  const UserCalibrationProfile hub = hub_calibration(state);
  return run_recorder_work(
      [&] {
        // The view points into `query`, which outlives the call because the work finishes before
        // the handler returns.
        return state.recorder.audit_pending_sessions(
            query->after ? std::optional<std::string_view>(*query->after) : std::nullopt, hub);
      },
      [](const Json& reply) { return json_response(200, reply); });
}

// Answers 200 in every case: the hub's profile is the starting point, and the sessions'
// calibration is merged in only when it can be computed.
HttpResponse api_recorder_user_calibration(AppState& state, const HttpRequest&) {
  UserCalibrationProfile merged = hub_calibration(state);
  FlightRecorder& recorder = state.recorder;
  // With recording off, nothing is computed or written, and the hub's profile is returned as it
  // is.
  if (recorder.enabled()) {
    auto computed = catch_escaping_failure(kUnknownFailure, [&] {
      // Scoped to the computation, so the lock is released before the merge and the reply.
      std::lock_guard lock(recorder.file_lock());
      return recorder.compute_and_save_user_calibration_locked(merged);
    });
    // `merged` is moved from only now, after the computation that read it by reference has
    // finished.
    if (computed) merged = merge_user_calibration(std::move(merged), *computed);
  }
  return json_response(200, Json{{"calibration", Json(merged)}, {"ok", true}});
}

}  // namespace sorvik::lab
