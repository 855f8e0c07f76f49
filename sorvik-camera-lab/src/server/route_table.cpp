// The one route table of the loopback API, the pages and the assets, in the
// order in which it is mounted. A null handler marks a route whose module is
// not part of the build yet; the router answers it with 501.
#include <array>

#include "apple_vision/analyze_local.hpp"
#include "apple_vision/hand_track.hpp"
#include "apple_vision/lab_snapshot.hpp"
#include "apple_vision/read_spot.hpp"
#include "apple_vision/universal_paper.hpp"
#include "audio_diagnostics/audio_routes.hpp"
#include "auth_hub/auth_routes.hpp"
#include "behavioral_learning/behavioral_routes.hpp"
#include "bug_reports/bug_reports.hpp"
#include "camera_lease/camera_lease_routes.hpp"
#include "camera_lease/live_camera_status.hpp"
#include "computer_study/computer_study_routes.hpp"
#include "computer_study/partner_sheets.hpp"
#include "computer_study/sheet_map_catalog.hpp"
#include "desktop_hub/desktop_routes.hpp"
#include "desktop_hub/mic_test.hpp"
#include "device_profiler/camera_benchmark.hpp"
#include "device_profiler/device_profile_routes.hpp"
#include "gemini/gemini_routes.hpp"
#include "hitl_flywheel/hitl_guided_routes.hpp"
#include "hitl_flywheel/hitl_regression_routes.hpp"
#include "hitl_flywheel/hitl_routes.hpp"
#include "kv_web_client/kv_web_client_routes.hpp"
#include "lab_telemetry/lab_telemetry_log.hpp"
#include "lan_test_fleet/fleet_access_guard.hpp"
#include "lan_test_fleet/fleet_config_route.hpp"
#include "lan_test_fleet/fleet_routes.hpp"
#include "lan_test_fleet/self_test_routes.hpp"
#include "learner_workflow/workflow_routes.hpp"
#include "lesson_intelligence/lab_routes.hpp"
#include "lesson_intelligence/lesson_routes.hpp"
#include "lesson_intelligence/post_class_routes.hpp"
#include "machine_telemetry/machine_telemetry_hub.hpp"
#include "native_tts/native_tts_routes.hpp"
#include "offline_sync/cloud_sync_route.hpp"
#include "offline_sync/offline_sync_routes.hpp"
#include "phone_bridge/local_tls_cert.hpp"
#include "phone_bridge/pairing_routes.hpp"
#include "phone_bridge/phone_routes.hpp"
#include "phone_bridge/phone_sockets.hpp"
#include "platform_catalog/platform_catalog_routes.hpp"
#include "platform_updater/updater_routes.hpp"
#include "recorder/recorder_routes.hpp"
#include "server/capabilities.hpp"
#include "server/frame_daemons.hpp"
#include "server/privacy_policy.hpp"
#include "server/router.hpp"
#include "server/static_pages.hpp"
#include "side_cam/side_cam_routes.hpp"
#include "simulator_hub/simulator_routes.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t k16KiB = 16'384;
constexpr std::size_t k32KiB = 32'768;
constexpr std::size_t k512KiB = 524'288;
constexpr std::size_t k1MiB = 1'048'576;
constexpr std::size_t k2MiB = 2'097'152;
constexpr std::size_t k3MiB = 3'145'728;
constexpr std::size_t k4MiB = 4'194'304;

constexpr RouteSpec page(std::string_view path, RouteHandler handler, std::string_view owner) {
  return RouteSpec{
      .path = path, .first = {"GET", handler}, .kind = RouteKind::page, .owner = owner};
}
constexpr RouteSpec get(std::string_view path, RouteHandler handler, std::string_view owner) {
  return RouteSpec{.path = path, .first = {"GET", handler}, .owner = owner};
}
constexpr RouteSpec post(std::string_view path, RouteHandler handler, std::string_view owner,
                         std::size_t body_limit = 0) {
  return RouteSpec{
      .path = path, .first = {"POST", handler}, .body_limit = body_limit, .owner = owner};
}
constexpr RouteSpec del(std::string_view path, RouteHandler handler, std::string_view owner) {
  return RouteSpec{.path = path, .first = {"DELETE", handler}, .owner = owner};
}
constexpr RouteSpec get_post(std::string_view path, RouteHandler get_handler,
                             RouteHandler post_handler, std::string_view owner,
                             std::size_t body_limit = 0) {
  return RouteSpec{.path = path,
                   .first = {"GET", get_handler},
                   .second = {"POST", post_handler},
                   .body_limit = body_limit,
                   .owner = owner};
}
// The route's own head check for the method, run before the body is read.
constexpr RouteSpec head_guarded(RouteSpec route_spec, std::string_view method, HeadGuard guard) {
  for (RouteMethod* m : {&route_spec.first, &route_spec.second})
    if (m->method == method) m->head_guard = guard;
  return route_spec;
}
// Open to private-network peers on the LAN fleet listeners.
constexpr RouteSpec lan(RouteSpec route_spec) {
  route_spec.lan_fleet = true;
  return route_spec;
}
// Handlers that only copy in-memory state answer on the I/O thread.
constexpr RouteSpec in_place(RouteSpec route_spec) {
  route_spec.blocking = false;
  return route_spec;
}

// A camera frame's decode and scoring, on the frame pool, waiting for the
// daemon `daemon` names. A helper run or a cloud call waits for seconds and
// stays off it (read-spot, universal-paper, the stills and pictures).
constexpr RouteSpec frame(RouteSpec route_spec, FrameDaemon daemon) {
  route_spec.frame_work = true;
  route_spec.frame_daemon = daemon;
  return route_spec;
}

constexpr std::string_view kServer = "server";

const std::array kRoutes = std::to_array<RouteSpec>({
    // Pages, assets and the root certificate.
    in_place(page("/", root_redirect, kServer)),
    lan(page("/sorvik/ca.cer", sorvik_root_ca_cer, "phone_bridge")),
    lan(page("/sorvik/leafmark", leafmark_html, kServer)),
    lan(page("/sorvik/vizu-riride", desk_studio_html, kServer)),
    lan(page("/sorvik/learner", desk_studio_html, kServer)),
    page("/sorvik/phone-cam", phone_cam_html, kServer),
    page("/sorvik/brunvet-blueprint", brunvet_blueprint_html, kServer),
    page("/sorvik/platform-docs", platform_docs_html, "platform_catalog"),
    page("/sorvik/camera-lab", camera_lab_html, kServer),
    lan(page("/sorvik/camera-lab/{*file}", camera_lab_web, kServer)),
    lan(page("/sorvik/art/{*file}", sorvik_art_file, kServer)),
    lan(page("/sorvik/wasm/sorvik_cv.wasm", sorvik_wasm, kServer)),
    lan(page("/assets/{*rel}", kavrano_assets, kServer)),
    // Capabilities, cameras and the camera lease.
    lan(in_place(get("/api/sorvik/capabilities", api_capabilities, kServer))),
    get("/api/sorvik/cameras/live-status", api_cameras_live_status, "camera_lease"),
    in_place(get("/api/sorvik/cameras/lease/status", api_cameras_lease_status, "camera_lease")),
    in_place(
        post("/api/sorvik/cameras/lease/claim", api_cameras_lease_claim, "camera_lease", k16KiB)),
    in_place(post("/api/sorvik/cameras/lease/heartbeat", api_cameras_lease_heartbeat,
                  "camera_lease", k16KiB)),
    in_place(post("/api/sorvik/cameras/lease/release", api_cameras_lease_release, "camera_lease",
                  k16KiB)),
    // Computer study, privacy policy and sheet maps.
    lan(in_place(
        get("/api/sorvik/computer-study/status", api_computer_study_status, "computer_study"))),
    lan(in_place(get("/api/sorvik/computer-study/deck/{page_tag_id:u32}", api_computer_study_deck,
                     "computer_study"))),
    post("/api/sorvik/computer-study/unlock", api_computer_study_unlock, "computer_study"),
    post("/api/sorvik/computer-study/grade", api_computer_study_grade, "computer_study"),
    post("/api/sorvik/computer-study/preferences", api_computer_study_preferences,
         "computer_study"),
    post("/api/sorvik/computer-study/reset/{page_tag_id:u32}", api_computer_study_reset,
         "computer_study"),
    in_place(head_guarded(get_post("/api/sorvik/privacy-policy", api_privacy_policy_get,
                                   api_privacy_policy_post, kServer),
                          "POST", privacy_policy_post_guard)),
    lan(in_place(get("/api/sorvik/sheet-map", api_sheet_map, "computer_study"))),
    lan(get("/api/sorvik/sheet-maps", api_sheet_maps, "computer_study")),
    get("/api/sorvik/partner-sheets/{page_tag_id:u16}", api_partner_sheet_get, "computer_study"),
    // Lesson intelligence and lesson reports.
    post("/api/sorvik/intelligence/lesson/start", api_intelligence_lesson_start,
         "lesson_intelligence"),
    frame(post("/api/sorvik/intelligence/frame", api_intelligence_frame, "lesson_intelligence",
               k4MiB),
          presence_daemon),
    post("/api/sorvik/intelligence/viseme/align", api_intelligence_viseme_align,
         "lesson_intelligence"),
    get("/api/sorvik/intelligence/activity", api_intelligence_activity, "lesson_intelligence"),
    get("/api/sorvik/intelligence/manager/overview", api_intelligence_manager_overview,
        "lesson_reports"),
    get("/api/sorvik/intelligence/lesson/{lesson_id}/report", api_intelligence_lesson_report,
        "lesson_reports"),
    del("/api/sorvik/intelligence/lesson/{lesson_id}", api_intelligence_lesson_delete,
        "lesson_intelligence"),
    get("/api/sorvik/intelligence/lab/status", api_intelligence_lab_status, "lesson_reports"),
    post("/api/sorvik/intelligence/lab/sample", api_intelligence_lab_sample, "lesson_reports"),
    post("/api/sorvik/intelligence/lab/sync", api_intelligence_lab_sync, "lesson_reports"),
    post("/api/sorvik/intelligence/post-class/analyze", api_intelligence_post_class_analyze,
         "lesson_reports", k4MiB),
    get("/api/sorvik/intelligence/corpus/status", api_intelligence_corpus_status, "lesson_reports"),
    get("/api/sorvik/platform-spec", api_platform_spec, "platform_catalog"),
    get("/api/sorvik/platform-docs/doc/{name}", api_platform_doc_markdown, "platform_catalog"),
    lan(get("/api/sorvik/workflow/status", api_workflow_status, "learner_workflow")),
    lan(in_place(post("/api/sorvik/workflow/evaluate", api_workflow_evaluate, "learner_workflow"))),
    lan(in_place(post("/api/sorvik/workflow/speech-arbitrate", api_workflow_speech_arbitrate,
                      "learner_workflow"))),
    // Desktop status, diagnostics, self-tests and the simulator.
    lan(get("/api/sorvik/desktop/status", api_desktop_status, "desktop_hub")),
    post("/api/sorvik/desktop/mode", api_desktop_mode, "desktop_hub"),
    post("/api/sorvik/desktop/state", api_desktop_state, "desktop_hub"),
    lan(get("/api/sorvik/desktop/machine-telemetry", api_desktop_machine_telemetry,
            "machine_telemetry")),
    in_place(get("/api/sorvik/desktop/audio-diagnostics", api_desktop_audio_diagnostics,
                 "audio_diagnostics")),
    post("/api/sorvik/desktop/audio-diagnostics/ingest", api_desktop_audio_diagnostics_ingest,
         "audio_diagnostics"),
    in_place(get("/api/sorvik/desktop/actions", api_desktop_actions, "audio_diagnostics")),
    post("/api/sorvik/desktop/actions/ingest", api_desktop_actions_ingest, "audio_diagnostics"),
    lan(in_place(get("/api/sorvik/desktop/self-tests/latest", api_desktop_self_tests_latest,
                     "lan_test_fleet"))),
    post("/api/sorvik/desktop/self-tests/run", api_desktop_self_tests_run, "lan_test_fleet"),
    get("/api/sorvik/desktop/simulator/presets", api_desktop_simulator_presets, "simulator_hub"),
    post("/api/sorvik/desktop/simulator/run-single", api_desktop_simulator_run_single,
         "simulator_hub"),
    post("/api/sorvik/desktop/simulator/run-suite", api_desktop_simulator_run_suite,
         "simulator_hub"),
    get("/api/sorvik/desktop/simulator/history", api_desktop_simulator_history, "simulator_hub"),
    // Offline outbox, versions and the updater.
    get("/api/sorvik/desktop/offline-sync/status", api_desktop_offline_sync_status, "offline_sync"),
    post("/api/sorvik/desktop/offline-sync/config", api_desktop_offline_sync_config,
         "offline_sync"),
    post("/api/sorvik/desktop/offline-sync/flush", api_desktop_offline_sync_flush, "offline_sync"),
    get("/api/sorvik/desktop/versions", api_desktop_versions, "platform_catalog"),
    lan(get("/api/sorvik/desktop/updater/status", api_desktop_updater_status, "platform_updater")),
    lan(post("/api/sorvik/desktop/updater/check", api_desktop_updater_check, "platform_updater")),
    post("/api/sorvik/desktop/updater/config", api_desktop_updater_config, "platform_updater"),
    post("/api/sorvik/desktop/updater/apply", api_desktop_updater_apply, "platform_updater"),
    post("/api/sorvik/desktop/updater/ack-updated", api_desktop_updater_ack_updated,
         "platform_updater"),
    // Accounts, locale, preferences and speech.
    get("/api/sorvik/auth/status", api_auth_status, "auth_hub"),
    post("/api/sorvik/auth/register", api_auth_register, "auth_hub"),
    post("/api/sorvik/auth/login", api_auth_login, "auth_hub"),
    post("/api/sorvik/auth/verify", api_auth_verify, "auth_hub"),
    post("/api/sorvik/auth/logout", api_auth_logout, "auth_hub"),
    lan(get("/api/sorvik/i18n/status", api_i18n_status, "auth_hub")),
    post("/api/sorvik/i18n/locale", api_i18n_locale, "auth_hub"),
    get_post("/api/sorvik/ui/preferences", api_ui_preferences_get, api_ui_preferences_post,
             "auth_hub"),
    get("/api/sorvik/desktop/tts/status", api_desktop_tts_status, "native_tts"),
    post("/api/sorvik/desktop/tts/speak", api_desktop_tts_speak, "native_tts"),
    post("/api/sorvik/desktop/tts/stop", api_desktop_tts_stop, "native_tts"),
    // HITL dataset, active learning, regression and cloud upload.
    get("/api/sorvik/hitl/catalog", api_hitl_catalog, "hitl_flywheel"),
    get("/api/sorvik/hitl/overview", api_hitl_overview, "hitl_flywheel"),
    post("/api/sorvik/hitl/session/start", api_hitl_session_start, "hitl_flywheel"),
    post("/api/sorvik/hitl/session/finish", api_hitl_session_finish, "hitl_flywheel"),
    post("/api/sorvik/hitl/session/end", api_hitl_session_finish, "hitl_flywheel"),
    post("/api/sorvik/hitl/sample/capture", api_hitl_sample_capture, "hitl_flywheel", k3MiB),
    get("/api/sorvik/hitl/sessions", api_hitl_sessions, "hitl_flywheel"),
    get("/api/sorvik/hitl/active-learning", api_hitl_active_learning, "hitl_flywheel"),
    get("/api/sorvik/hitl/active-learning/queue", api_hitl_active_learning, "hitl_flywheel"),
    post("/api/sorvik/hitl/active-learning/observe", api_hitl_active_learning_observe,
         "hitl_flywheel"),
    post("/api/sorvik/hitl/active-learning/config", api_hitl_active_learning_config,
         "hitl_flywheel"),
    get_post("/api/sorvik/hitl/field-feedback", api_hitl_field_feedback_recent,
             api_hitl_field_feedback_submit, "hitl_flywheel", k3MiB),
    get("/api/sorvik/hitl/field-feedback/recent", api_hitl_field_feedback_recent, "hitl_flywheel"),
    get("/api/sorvik/hitl/field-feedback/summary", api_hitl_field_feedback_recent, "hitl_flywheel"),
    post("/api/sorvik/hitl/regression/run", api_hitl_regression_run, "hitl_flywheel"),
    get("/api/sorvik/hitl/regression/latest", api_hitl_regression_latest, "hitl_flywheel"),
    get("/api/sorvik/hitl/regression", api_hitl_regression_latest, "hitl_flywheel"),
    get("/api/sorvik/hitl/cloud-sync/status", api_hitl_cloud_sync_status, "hitl_flywheel"),
    post("/api/sorvik/hitl/cloud-sync/flush", api_hitl_cloud_sync_flush, "hitl_flywheel"),
    // LAN test fleet.
    lan(get("/api/sorvik/lan-fleet/status", api_lan_fleet_status, "lan_test_fleet")),
    head_guarded(post(kLanFleetConfigPath, api_lan_fleet_config, "lan_test_fleet"), "POST",
                 lan_fleet_config_guard),
    lan(in_place(get("/api/sorvik/lan-fleet/nodes", api_lan_fleet_nodes, "lan_test_fleet"))),
    lan(post("/api/sorvik/lan-fleet/heartbeat", api_lan_fleet_heartbeat, "lan_test_fleet", k32KiB)),
    lan(post("/api/sorvik/lan-fleet/viewport", api_lan_fleet_viewport_upload, "lan_test_fleet",
             k1MiB)),
    post("/api/sorvik/lan-fleet/capture-screen", api_lan_fleet_capture_screen, "lan_test_fleet"),
    lan(in_place(get("/api/sorvik/lan-fleet/viewport/{install_id}", api_lan_fleet_viewport_get,
                     "lan_test_fleet"))),
    // Desktop: microphone, web platform, telemetry, printing, device profile, sync, bugs.
    post("/api/sorvik/desktop/mic-test", api_desktop_mic_test, "audio_diagnostics"),
    get("/api/sorvik/desktop/kv-web/contract-status", api_desktop_kv_web_contract_status,
        "kv_web_client"),
    post("/api/sorvik/desktop/kv-web/pkce-start", api_desktop_kv_web_pkce_start, "kv_web_client"),
    get("/api/sorvik/desktop/telemetry/summary", api_desktop_telemetry_summary, "desktop_hub"),
    post("/api/sorvik/desktop/telemetry/mode", api_desktop_telemetry_mode, "desktop_hub"),
    post("/api/sorvik/desktop/telemetry/event", api_desktop_telemetry_event, "desktop_hub"),
    post("/api/sorvik/desktop/telemetry/ingest", api_desktop_telemetry_ingest, "desktop_hub"),
    post("/api/sorvik/desktop/telemetry/flush", api_desktop_telemetry_flush, "desktop_hub"),
    get("/api/sorvik/desktop/printers", api_desktop_printers, "desktop_hub"),
    post("/api/sorvik/desktop/print-sheet", api_desktop_print_sheet, "desktop_hub"),
    get("/api/sorvik/desktop/device-profile", api_desktop_device_profile, "device_profiler"),
    get("/api/sorvik/desktop/diy-hardware-blueprint", api_desktop_diy_hardware_blueprint,
        "desktop_hub"),
    post("/api/sorvik/desktop/cameras/register-browser", api_desktop_cameras_register_browser,
         "device_profiler"),
    post("/api/sorvik/desktop/cameras/benchmark", api_desktop_cameras_benchmark, "device_profiler",
         k4MiB),
    head_guarded(post("/api/sorvik/desktop/cloud/sync", api_desktop_cloud_sync, "offline_sync"),
                 "POST", cloud_sync_guard),
    post("/api/sorvik/desktop/bugs/report", api_desktop_bugs_report, "bug_reports"),
    get("/api/sorvik/desktop/behavioral-anomalies", api_desktop_behavioral_anomalies,
        "behavioral_learning"),
    get("/api/sorvik/desktop/behavioral-anomalies/summary", api_desktop_behavioral_anomalies,
        "behavioral_learning"),
    post("/api/sorvik/desktop/behavioral-anomalies/ingest", api_desktop_behavioral_anomalies_ingest,
         "behavioral_learning"),
    post("/api/sorvik/desktop/behavioral-anomalies/reset-calibration",
         api_desktop_behavioral_reset_calibration, "behavioral_learning"),
    // Phone bridge and side camera.
    head_guarded(post("/api/sorvik/phone/pair/open", api_phone_pair_open, "phone_bridge"), "POST",
                 pairing_control_guard),
    head_guarded(post("/api/sorvik/phone/pair/close", api_phone_pair_close, "phone_bridge"), "POST",
                 pairing_control_guard),
    head_guarded(get("/api/sorvik/phone/pair/status", api_phone_pair_status, "phone_bridge"), "GET",
                 pairing_control_guard),
    head_guarded(get("/api/sorvik/phone/qr", api_phone_qr, "phone_bridge"), "GET",
                 pairing_qr_guard),
    get("/api/sorvik/phone/companion-contract", api_phone_companion_contract, "phone_bridge"),
    in_place(get("/api/sorvik/phone/status", api_phone_status, "phone_bridge")),
    post("/api/sorvik/phone/meta", api_phone_meta, "phone_bridge", kMaxPhoneMetaBytes),
    in_place(post("/api/sorvik/phone/frame", api_phone_frame, "phone_bridge", k4MiB)),
    in_place(post("/api/sorvik/phone/command", api_phone_command, "phone_bridge")),
    frame(get("/api/sorvik/side-cam/live", api_side_cam_live, "side_cam"), side_cam_hand_daemon),
    frame(post("/api/sorvik/side-cam/usb-frame", api_side_cam_usb_frame, "side_cam", k512KiB),
          usb_side_hand_daemon),
    post("/api/sorvik/side-cam/usb-disconnect", api_side_cam_usb_disconnect, "side_cam"),
    get("/api/sorvik/side-cam/flat-sheet", api_side_cam_flat_sheet, "side_cam"),
    post("/api/sorvik/side-cam/calibrate", api_side_cam_calibrate, "side_cam"),
    RouteSpec{.path = "/ws/sorvik/phone-bridge",
              .first = {"GET", ws_phone_bridge},
              .kind = RouteKind::websocket,
              .blocking = false,
              .owner = "phone_bridge"},
    // Local vision, voice, lab telemetry and snapshots.
    lan(frame(post("/api/sorvik/analyze-local", api_analyze_local, "apple_vision", k4MiB),
              one_shot_helper)),
    lan(post("/api/sorvik/universal-paper", api_universal_paper, "apple_vision", k4MiB)),
    lan(post("/api/sorvik/read-spot", api_read_spot, "apple_vision", k2MiB)),
    lan(frame(post("/api/sorvik/hand-track", api_hand_track, "apple_vision", k4MiB),
              overhead_hand_daemon)),
    post("/api/sorvik/voice-chat", api_voice_chat, "gemini"),
    post("/api/sorvik/telemetry", api_telemetry_log, "lab_telemetry"),
    post("/api/sorvik/lab-snapshot", api_lab_snapshot, "apple_vision", k4MiB),
    get("/api/sorvik/telemetry/summary", api_telemetry_summary, "lab_telemetry"),
    // Session recorder.
    head_guarded(get_post("/api/sorvik/recorder/config", api_recorder_config_get,
                          api_recorder_config_post, "recorder"),
                 "POST", recorder_config_post_guard),
    post("/api/sorvik/recorder/start", api_recorder_start, "recorder"),
    post("/api/sorvik/recorder/event", api_recorder_event, "recorder"),
    post("/api/sorvik/recorder/frame", api_recorder_frame, "recorder", k4MiB),
    post("/api/sorvik/recorder/video-chunk", api_recorder_video_chunk, "recorder", k4MiB),
    post("/api/sorvik/recorder/end", api_recorder_end, "recorder"),
    get("/api/sorvik/recorder/history", api_recorder_history, "recorder"),
    get("/api/sorvik/recorder/audit-latest", api_recorder_audit_latest, "recorder"),
    get("/api/sorvik/recorder/audit-pending", api_recorder_audit_pending, "recorder"),
    get("/api/sorvik/recorder/learning-summary", api_recorder_learning_summary, "recorder"),
    get("/api/sorvik/recorder/user-calibration", api_recorder_user_calibration, "recorder"),
    post("/api/sorvik/analyze-gemini", api_analyze_gemini, "gemini"),
});

static_assert(kRoutes.size() == 161);

}  // namespace

std::span<const RouteSpec> core_route_table() {
  return kRoutes;
}

}  // namespace sorvik::lab
