/*
 * Connects HTTP requests to the lesson intelligence hub. A handler decodes its body or query if it
 * has one, checks that the request comes from the local machine, calls the hub and wraps the
 * result as JSON. Decoding comes before the loopback check, so a malformed request is answered
 * with its decode error first. Answers made from hub results are marked no-store, while decode
 * errors and refusals are returned as their helpers built them. The handlers keep no state of
 * their own; the hub and the privacy policy are reached through AppState.
 */
#include "lesson_intelligence/lesson_routes.hpp"

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "server/app_state.hpp"
#include "server/busy_reply.hpp"
#include "server/escaping_failure.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace li = lesson_intelligence;

namespace {

constexpr std::string_view kLoopbackMessage =
    "Lesson Intelligence endpoints are restricted to local loopback.";
constexpr std::string_view kOriginMessage =
    "Lesson Intelligence endpoints require a local loopback Origin.";

// The result is inverted: a value is the refusal to send, and nullopt means go on. Each handler
// calls this before it touches the hub, and a new handler has to do the same.
std::optional<HttpResponse> refuse_non_loopback(const HttpRequest& request) {
  auto verified = verify_loopback_request_origin_and_host(request.peer, request.headers,
                                                          kLoopbackMessage, kOriginMessage);
  if (!verified) return std::move(verified.error());
  return std::nullopt;
}

// Both filters are optional and can be given under several names. Blank values are accepted here,
// as manager_overview treats them as no filter.
struct ManagerOverviewQuery {
  std::optional<std::string> org;
  std::optional<std::string> course;
  static constexpr auto query_fields() {
    using Q = ManagerOverviewQuery;
    return std::tuple{
        query_field("org", {"orgId", "org_id", "filterOrg", "filter_org"}, &Q::org),
        query_field("course", {"courseId", "course_id", "filterCourse", "filter_course"},
                    &Q::course)};
  }
};

// Asked for on each request and not cached, so the hub is given the setting as it stands at that
// time.
bool kids_safe_mode(const AppState& state) {
  return state.privacy_policy->snapshot().kids_safe_mode;
}

// Turns a hub result into a response. An error that carries not_a_verdict is first offered to
// busy_reply; if that has no answer for it, the error falls through to the ordinary reply with its
// own status, code and message.
HttpResponse hub_reply(std::expected<Json, li::LessonHubError> result) {
  if (!result && result.error().not_a_verdict)
    if (auto answer = busy_reply(*result.error().not_a_verdict)) return with_no_store(*answer);
  if (!result)
    return with_no_store(
        api_error(result.error().status, result.error().code, result.error().message));
  return with_no_store(json_response(200, *result));
}

}  // namespace

HttpResponse api_intelligence_lesson_start(AppState& state, const HttpRequest& request) {
  auto body = decode_json_record_body<li::LessonStartRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_non_loopback(request)) return std::move(*refused);
  return hub_reply(state.lesson_intelligence->start_lesson(*body, kids_safe_mode(state)));
}

HttpResponse api_intelligence_lesson_delete(AppState& state, const HttpRequest& request) {
  if (auto refused = refuse_non_loopback(request)) return std::move(*refused);
  auto it = request.path_params.find("lesson_id");
  // A missing path parameter becomes an empty id, which leaves the decision to the hub's own check
  // instead of needing a second error path here. The report handler does the same.
  std::string id = it == request.path_params.end() ? std::string() : it->second;
  auto purged = state.lesson_intelligence->purge_lesson(id);
  // Every purge failure, a file-system one included, answers with this code.
  if (!purged) return with_no_store(api_error(400, "INVALID_LESSON_ID", purged.error()));
  return with_no_store(json_response(200, *purged));
}

HttpResponse api_intelligence_frame(AppState& state, const HttpRequest& request) {
  auto body = decode_json_record_body<li::PresenceFrameRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_non_loopback(request)) return std::move(*refused);
  // Read outside the guarded call below, so a failure here is not reported as a failed analysis.
  const bool kids_safe = kids_safe_mode(state);
  // The copied shared_ptr keeps the hub alive until the frame is done, even if the state should
  // let go of it meanwhile.
  std::shared_ptr<LessonIntelligenceHub> hub = state.lesson_intelligence;
  // There are two layers of failure. The outer one is a failure that escaped ingest_frame and
  // becomes a 500 here; the inner one is an error the hub returned on purpose and goes through
  // hub_reply. The body is moved into the call, so it must not be used afterwards.
  auto done = catch_escaping_failure(
      "unknown failure", [&] { return hub->ingest_frame(std::move(*body), kids_safe); });
  if (!done)
    return with_no_store(api_error(500, "INTELLIGENCE_TASK_FAILED",
                                   "Presence analysis worker failed: " + done.error()));
  return hub_reply(std::move(*done));
}

HttpResponse api_intelligence_viseme_align(AppState& state, const HttpRequest& request) {
  auto body = decode_json_record_body<li::VisemeAlignRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_non_loopback(request)) return std::move(*refused);
  // Trimming serves the test alone: the phrase is passed on with its outer spaces.
  if (trim_unicode(body->target_phrase).empty())
    return with_no_store(
        api_error(400, "INVALID_TARGET_PHRASE", "targetPhrase must be non-empty."));
  // Moves single members out of the body, which leaves lesson_id intact for the call below. The
  // values must follow the member order of VisemeAlignInput.
  li::VisemeAlignInput input{std::move(body->language), std::move(body->target_phrase),
                             std::move(body->observed_visemes), body->acoustic_score};
  return with_no_store(json_response(
      200, state.lesson_intelligence->align_visemes(std::move(body->lesson_id), std::move(input))));
}

HttpResponse api_intelligence_activity(AppState& state, const HttpRequest& request) {
  if (auto refused = refuse_non_loopback(request)) return std::move(*refused);
  return with_no_store(
      json_response(200, state.lesson_intelligence->activity_summary(kids_safe_mode(state))));
}

// The hub returns a plain object for success and failure alike, so the status is taken from its ok
// field. A reply without that field counts as a failure and gets 400.
HttpResponse api_intelligence_lesson_report(AppState& state, const HttpRequest& request) {
  if (auto refused = refuse_non_loopback(request)) return std::move(*refused);
  auto it = request.path_params.find("lesson_id");
  std::string id = it == request.path_params.end() ? std::string() : it->second;
  Json reply = state.lesson_intelligence->lesson_report(id);
  // The invalid-id reply is the hub's own object, not an api_error body.
  const bool ok = reply.is_object() && reply.value("ok", false);
  return with_no_store(json_response(ok ? 200 : 400, reply));
}

HttpResponse api_intelligence_manager_overview(AppState& state, const HttpRequest& request) {
  auto query = read_query<ManagerOverviewQuery>(request);
  if (!query) return query_rejection(query.error());
  if (auto refused = refuse_non_loopback(request)) return std::move(*refused);
  return with_no_store(json_response(200, state.lesson_intelligence->manager_overview(
                                              std::move(query->org), std::move(query->course))));
}

}  // namespace sorvik::lab
