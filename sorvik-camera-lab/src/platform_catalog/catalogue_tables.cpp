// The fixed catalogue tables of the platform specification report.
#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "platform_catalog/platform_catalog.hpp"

namespace sorvik::lab::platform_catalog {

// clang-format off
Json activity_family_rows() {
  struct Row { std::string_view code, name; std::uint64_t css_types, activities; double share; std::string_view readiness, note; };
  static const Row kRows[] = {
      {"QN", "Quiz & Sequential Choice", 17, 4136, 38.1, "Tier 0 Ready", "Direct paper:choice:1..6, paper:true/false, paper:quiz_prompt:*, and paper:pencil_circle:* onto [data-sorvik-choice] & .quiz-nav."},
      {"TX", "Text Entry, Cloze & Dictation", 22, 2796, 25.8, "Tier 0 Local", "On-device handwriting ROI evaluation (pencil_grading: local) emitting paper:handwriting:<item> with match/no_match/unsure result only."},
      {"MATCH", "Matching, Bucketing & Diagrams", 9, 2287, 21.1, "Tier 0 Ready", "A local 44 mm graphite corridor tracer (trace_mix_match_lines) emits paper:match:<pair> tokens and ignores X cross-out retries."},
      {"ORD", "Ordering & Sentence Building", 7, 614, 5.7, "Tier 0 Ready", "Sequential paper:choice:1..6 tap ordering or handwritten sentence grading mapped to .word-tile / .drag-order-item."},
      {"MEDIA", "Slides, Books, Audio & Reading", 12, 553, 5.1, "Tier 0 Ready", "Hotspot read-aloud, non-interrupting paper:reading_glide:* tokens, and slide-navigation and kids-book page triggers."},
      {"CARD", "Flashcards & Recall Boards", 6, 277, 2.6, "Tier 0 Ready", "Hotspot audio drills + paper:action:roleplay/slow/retry + Tessamo flip/next gestures on .flashcard-wrapper."},
      {"GAME", "Arcade, Board, Puzzle & Canvas", 45, 163, 1.5, "Selective Bridge", "Hotspot games, local-judged pad:tap:<zone>, and 8x8 physical board games via lamp:chess:<uci>."},
      {"FLOW", "Multi-Step Interactive Flow", 1, 11, 0.1, "Native Per-Step", "Every Flow step task.answer_by accepts paper, pad, and lamp channels dispatched to [data-flow-id] / .flow-next."},
      {"CUSTOM", "Whole-Class & Sandboxed Players", 3, 6, 0.1, "Policy Gated", "class_moves stays camera-native; custom_html receives explicit bridge events only when opted in via evidence protocol."},
  };
  Json out = Json::array();
  for (const Row& r : kRows)
    out.push_back(Json{{"code", r.code}, {"cssTypes", r.css_types}, {"name", r.name}, {"productionActivities", r.activities}, {"readiness", r.readiness}, {"sharePct", r.share}, {"vivozozeNote", r.note}});
  return out;
}

Json bridge_token_rows() {
  struct Row { std::string_view token, channel, confirm, description, bridge_action; };
  static const Row kRows[] = {
      {"paper:choice:1..6", "paper", "dwell (380-560 ms)", "Selects printed multiple-choice option 1 through 6 via finger dwell or 2-Cam 3D touch.", "[data-sorvik-choice=\"1..6\"].click()"},
      {"paper:true", "paper", "dwell / 3D touch", "Selects printed True / Yes target zone on Leafmark sheet.", "[data-sorvik-answer=\"true\"].click()"},
      {"paper:false", "paper", "dwell / 3D touch", "Selects printed False / No target zone on Leafmark sheet.", "[data-sorvik-answer=\"false\"].click()"},
      {"paper:hotspot:<id>", "paper", "dwell (380-560 ms)", "Triggers illustrated vocabulary card, dialogue phrase, or audio hotspot by zone id.", "play cached .opus TTS / [data-sorvik-choice]"},
      {"paper:quiz_prompt:<id>", "paper", "dwell (~500-540 ms)", "Reads quiz question stem aloud without marking or grading A/B/C answer choices.", "speak prompt stem (no attempt consumed)"},
      {"paper:pencil_circle:<id>", "paper", "instant (on grade)", "Local $0 graphite circle mark detection (detect_circle_or_crossout) ignoring X cross-outs.", "submit circled choice to QN adapter"},
      {"paper:match:<pair>", "paper", "instant (corridor trace)", "Local $0 graphite line trace across 44 mm white corridor pairing left and right anchors.", "commit pair in .match-item-select / MATCH"},
      {"paper:handwriting:<box_id>", "paper", "dwell (740 ms) / grade", "Judged strictly on-device (pencil_grading: local); sends token and match/no_match/unsure result only, never written text.", "dispatch judged handwriting token to TX"},
      {"paper:reading_glide:<zone_id>", "paper", "continuous (<=0.48 cap)", "Horizontal monotonic finger-guided reading tracker that suppresses TTS interruption.", "track silent reading progress in MEDIA"},
      {"paper:action:grade", "paper", "dwell (540-600 ms)", "Tapping printed GRADE action pad triggers handwriting or full-sheet pencil check.", "[data-sorvik-action=\"submit\"].click()"},
      {"paper:action:retry", "paper", "dwell (540-600 ms)", "Tapping printed RETRY action pad resets wrong items for erased or X-crossed retry.", ".score-retry / retry box focus"},
      {"paper:action:slow", "paper", "dwell (540-600 ms)", "Tapping printed SLOW action pad toggles 0.75x learner playback speed.", "[data-sorvik-action=\"replay\"] @ 0.75x"},
      {"paper:action:roleplay", "paper", "dwell (540-600 ms)", "Tapping printed ROLEPLAY action pad opens hands-free voice conversation turn.", "start role_play / dialogue / Voice Tutor"},
      {"paper:action:hint", "paper", "dwell (540-600 ms)", "Tapping printed HINT action pad reads Socratic non-spoiler coaching guidance.", ".hint-btn / .flow-help readout"},
      {"pad:tap:<zone_id>", "pad", "instant (>=350 mN)", "Camera-free Tessamo FSR barycentric + piezo TDOA physical zone tap.", "dispatch mapped choice/hotspot/action"},
      {"lamp:beam_focus", "lamp", "command / ack", "Projects IEC 62471 RG0 LED Micro-DLP circle or move arrow onto desk paper.", "emit KVFW 0x10/0x11/0x12 over BLE/USB"},
      {"lamp:chess:<uci>", "lamp", "occupancy settle", "Physical 8x8 chessboard move detection and guided opponent light-ring verification.", "submit UCI move (e.g. e2e4) to board game"},
  };
  Json out = Json::array();
  for (const Row& r : kRows)
    out.push_back(Json{{"bridgeAction", r.bridge_action}, {"channel", r.channel}, {"confirm", r.confirm}, {"description", r.description}, {"token", r.token}});
  return out;
}

Json php_touchpoint_rows() {
  static const std::pair<std::string_view, std::string_view> kRows[] = {
      {"includes/sorvik_catalog.php", "Register paper, pad, lamp channels and 17 canonical v2 tokens in single-source registry (06-answer-by.v2.json)"},
      {"includes/activity_sorvik.php", "Extend KAVRANO_SORVIK_MODES & kavranoSorvikValidateAnswerBy() additively (tap always kept; pencil_grading none|local only)"},
      {"api/v1/sorvik_desk_routes.php", "Desk-facing web platform routes for zero-PII telemetry intake and sheets/{sheet_id} lookups"},
      {"assets/js/sorvik/sorvik-surface.js", "Consume kavrano.sorvik.bridge.v1 v1.2 tokens-only port messages alongside sorvik-bridge.js (viewer.js untouched)"},
      {"sql/schema_v103_sorvik_vivozoze.sql", "Adds the sheet-binding and client-telemetry tables without any personal data columns"},
  };
  Json out = Json::array();
  for (const auto& [path, role] : kRows) out.push_back(Json{{"path", path}, {"role", role}});
  return out;
}

Json kvfw_opcode_rows() {
  struct Row { std::uint8_t code; std::string_view name, direction, summary; };
  static const Row kRows[] = {
      {0x01, "heartbeat", "Bidirectional", "100 ms watchdog keepalive carrying uptime, battery/thermal flags, and shutter state"},
      {0x02, "safety_interlock_trip", "Device -> Host", "Fail-closed <1 ms beam cutoff report with bitmask of active LampTripReason faults"},
      {0x10, "beam_circle_cmd", "Host -> Lamp", "Project IEC 62471 RG0 light ring on paper (x_mm u16 LE, y_mm u16 LE, radius_mm u16 LE)"},
      {0x11, "beam_arrow_cmd", "Host -> Lamp", "Project guided directional move arc (from_x, from_y, to_x, to_y in mm u16 LE)"},
      {0x12, "beam_blank_cmd", "Host -> Lamp", "Immediate optical pointer blanking command (zero-byte or duration payload)"},
      {0x20, "tessamo_touch", "Pad -> Host", "Camera-free FSR barycentric + piezo TDOA contact event (x_mm, y_mm, force_mn)"},
      {0x21, "tessamo_stroke_batch", "Pad -> Host", "120 ms compressed stylus/pencil vector batch for local handwriting & trace scoring"},
      {0x30, "nfc_tap_event", "Device -> Host", "Tap on a workbook NFC sticker reporting the printed page it opens"},
      {0x40, "ota_chunk_ack", "Device -> Host", "Signed firmware OTA block acknowledgement with chunk index and CRC verification"},
  };
  Json out = Json::array();
  for (const Row& r : kRows)
    out.push_back(Json{{"code", r.code}, {"codeName", r.name}, {"direction", r.direction}, {"hex", fmt::format("0x{:02X}", r.code)}, {"summary", r.summary}});
  return out;
}

Json firmware_target_rows() {
  struct Row { std::string_view id, name, status, summary, hardware, transport, core, safety, bom; };
  static const Row kRows[] = {
      {"FW-1", "Kavrano NFC Workbook Stickers", "Protocol Ready", "Passive NFC stickers printed into each workbook whose tap opens the matching page on the desk.", "NTAG213 NFC stickers laminated into workbook covers and page corners", "ISO/IEC 14443-A NFC -> CoreNFC (iOS) / WebNFC / KVFW 0x30", "NDEF page-tag record lookup mapped to the canonical sheet catalogue", "Read-only locked stickers carrying a page tag and no personal data", "$0.35 - $0.65 / workbook"},
      {"FW-2", "Kavrano Tessamo", "Physics Core Ready", "100% camera-free A4/A5 tactile clipboard pad fusing 4-corner FSR force sensors and corner piezo TDOA localization.", "nRF52840 / ESP32-S3 + 4x corner FSR load cells + 4x piezo discs + 24-bit ADC", "BLE 5.0 GATT + USB-CDC carrying KVFW v1 (0x20 TessamoTouch, 0x21 StrokeBatch)", "solve_fsr_barycentric (350 mN press / 180 mN release) + solve_piezo_tdoa_mm", "Palm-rest rejection (> max_single_finger_mn) + zero optical camera sensor on desk", "$18 - $26 / unit (1k MOQ)"},
      {"FW-3", "Kavrano Brunvet", "Safety Core Ready", "AI study desk lamp with an overhead camera, an IEC 62471 RG0 Micro-DLP optical pointer, and physical chess and paper guidance.", "ESP32-S3 / Linux-lite SoC + TI DLP2000 Micro-DLP + VL53L5CX ToF + IMU + Hall eyelid shutter", "USB-CDC / Wi-Fi WSS / BLE carrying KVFW v1 (0x01, 0x02, 0x10..0x12)", "evaluate_lamp_safety_tick + BeamHomographyCalibrator + ChessPlaneTracker", "Fail-closed <1 ms cutoff: heartbeat >250 ms, ToF <180 mm, tilt >15 deg, shutter closed, LED >65 C", "$62 - $84 / unit (pilot run)"},
      {"FW-4", "KVFW v1 + Mobile w3c-v2 Bridge", "Live in Vare Engine", "One binary wire codec shared by the device firmware, the desk engine, the browser module, and the iPhone/iPad w3c-v2 camera bridge.", "Any iOS/iPadOS/Android phone + Mac/PC desk host + BLE/USB MCU peripherals", "LAN HTTPS/WSS (:8789) + MessageChannel (kavrano.sorvik.bridge.v1) + KVFW v1 binary", "KvfwFrame encode/decode (CRC-16/CCITT-FALSE) + w3c-v2 gravity sign normalization", "1024-byte max payload cap, strict CRC verification, local Root CA SAN TLS hot-reload", "$0 software bridge (BYOD)"},
  };
  Json out = Json::array();
  for (const Row& r : kRows)
    out.push_back(Json{{"bomEstimate", r.bom}, {"coreAlgorithm", r.core}, {"hardware", r.hardware}, {"id", r.id}, {"name", r.name}, {"safetyInterlock", r.safety}, {"status", r.status}, {"summary", r.summary}, {"transport", r.transport}});
  return out;
}

Json future_possibility_rows() {
  struct Row { std::string_view target, capability, unlocks, readiness, entry; };
  static const Row kRows[] = {
      {"Pestavo (Live 1:1 & Small-Group Classes)", "Kavrano Halvo (V0..V8, silent_mouthing, 3-Zone Attention, raise_hand >= 450 ms, pacingAndHandRaiseLatency)", "Live private teacher pacing cues, shy-learner silent-rehearsal prompts, and school manager dashboards showing talk-vs-shadowing balance and hand-raise latency with zero raw video stored.", "Ready to Embed Now", "KavranoSorvikWebSDK.createLessonHalvoClient + GET /api/sorvik/intelligence/manager/overview"},
      {"PRYX Olvenda (Partner Workbooks)", "Partner sheets #44/#45 + EN/VI V0..V8 lip-rounding contrast with acoustic DTW", "Printable Leafmark sheets for partner lessons with visual lip-rounding coaching beside each exercise.", "Pilot Ready (#44/#45)", "POST /api/olvenda/leafmark/{code}/print-pdf + GET /api/sorvik/partner-sheets/{tag}"},
      {"Morvella (Textbooks & Handwriting)", "PaperWorksheet attention zone + 21-joint pen_writing_cadence_spm + stroke_hesitation_ms + local graphite grading", "Pinpoints exact worksheet blocks where learners stall on Vietnamese spelling or diacritics so curriculum authors add targeted word chips and stroke scaffolds.", "Ready to Pilot", "curriculumBlockFrictionHeatmap (meanStrokeHesitationMs) + answer_by v2 (pencil_grading: local)"},
      {"Kirrup (Kids Stories & Speaking)", "kidsSafeMode=true + RAM-only ephemeralConsent + silent_mouthing + PERCLOS + 18-state Quiblo mascot", "Gentle visual speaking prompts and automatic stretch-break cues for young learners with strictly zero biometric disk persistence.", "Ready to Embed Now", "POST /api/sorvik/intelligence/lesson/start (ephemeralConsent: true, kidsSafeMode: true)"},
      {"Kavrano Web & Flow (168 Activity Types)", "Bridge Surface v1.2 (17 v2 tokens), answer_by v2 validator, Kavrano Halvo per-block friction heatmap", "Automatic blockId/activityType tracking inside Flow steps so authors see which exact slides cause highest confusion friction and retries.", "Contracts 00..07 Locked", "contracts/kv-web-v1/05..06 + KavranoSorvikWebSDK.createSurfaceHostBridge & createLessonHalvoClient"},
      {"Kavrano iOS & Android Native Apps", "Shared client core and companion FFI libraries for iOS and Android + printed-page deep links", "A standalone phone Leafmark scanner and a one-scan wireless second-camera 3D companion sharing the desk engine's verification and pose math.", "FFI Binaries Built", "dist/ffi/ios/*.xcframework + dist/ffi/android/jniLibs/*/*.so"},
      {"Apple TV & Big-Screen Classroom Mode", "sorvik-companion-ffi (tvOS arm64) + Bonjour _kavrano-sorvik._tcp + Web Sorvik v1 class (14 whole-body moves)", "Zero-configuration living-room or classroom TV interactive games paired with an iPhone camera over leaf-pinned local TLS.", "tvOS FFI Ready", "sorvik-companion-ffi/ + docs/KAVRANO-COMPANION-FFI-APPLE-TV-SPEC.md"},
      {"Brunvet, Tessamo & Tobrel Hardware", "FW-1..FW-4 safety cores + KVFW v1 CRC-16 codec + 7-part 3D-printable Tobrel STL kit", "3D-print DIY Tobrel periscope mounts today, then run pilot manufacturing for camera-free Tessamo ($18-$26) and RG0 optical-pointer Brunvet ($62-$84).", "STL & Safety Cores Ready", "sorvik-cv/src/firmware_protocol.cpp + tools/tobrel_stl_generator.py"},
  };
  Json out = Json::array();
  for (const Row& r : kRows)
    out.push_back(Json{{"builtCapabilityUsed", r.capability}, {"integrationEntry", r.entry}, {"readiness", r.readiness}, {"targetPlatform", r.target}, {"whatItUnlocks", r.unlocks}});
  return out;
}

const std::vector<KnownDoc>& known_docs() {
  static const std::vector<KnownDoc> kDocs = {
      {"sorvik/desk-engine/docs/KAVRANO-SORVIK-MASTER-HANDBOOK.md", "Master Handbook: Unified Native Sorvik, Face/Viseme Kavrano Halvo, Capacities, Version Method & Roadmap"},
      {"sorvik/desk-engine/docs/VISEME-LESSON-INTELLIGENCE-MCP.md", "Kavrano Halvo & Viseme/Face/Eye/Hand Lesson Intelligence Engine + Zero-Socket MCP Server"},
      {"sorvik/desk-engine/docs/PRYX-OLVENDA-LEAFMARK-INTEGRATION.md", "PRYX Olvenda Partner Workbooks & Kavrano Sorvik Leafmark Sheet Integration"},
      {"sorvik/desk-engine/docs/CROSS-TEAM-SYNC-V1.md", "Cross-Team Sync Ledger (KV Web, KV iOS, KV Android & Kavrano Sorvik Vare Contracts 00..08)"},
      {"sorvik/desk-engine/docs/KAVRANO-ACTIVITIES-VIVOZOZE-INTEGRATION.md", "Kavrano 168 Activities & Vivozoze answer_by v2 Integration Specification"},
      {"sorvik/desk-engine/docs/KAVRANO-FIRMWARE-AND-HARDWARE-SPEC.md", "Firmware FW-1..FW-4 Architecture, KVFW v1 Codec, Workbook NFC Stickers & Tessamo/Brunvet Safety"},
      {"sorvik/desk-engine/docs/KAVRANO-IOS-COMPANION-SPEC.md", "Native iOS Leafmark Reader & Wireless 3D Companion Specification"},
      {"sorvik/desk-engine/docs/KAVRANO-COMPANION-FFI-APPLE-TV-SPEC.md", "Shared Companion Library for Phone Apps & Apple TV (tvOS) Specification"},
      {"sorvik/desk-engine/docs/TOMORROW-KAVRANO-PLATFORM-HANDOFF.md", "Kavrano Platform Handoff (KV Web / KV Flow / KV App)"},
  };
  return kDocs;
}
// clang-format on

}  // namespace sorvik::lab::platform_catalog
