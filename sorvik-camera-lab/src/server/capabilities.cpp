#include "server/capabilities.hpp"

#include <chrono>

#include "build_info.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/privacy_policy.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kEngineName = "Kavrano Sorvik Vare Engine (C++23 native build)";

Json apple_vision_json(const AppleCapabilities& caps) {
  return Json{{"available", caps.available},
              {"detectors", caps.detectors},
              {"objectClassifierLabels", caps.object_classifier_labels},
              {"ocrLanguages", caps.ocr_languages},
              {"osVersion", caps.os_version},
              {"speechLocales", caps.speech_locales},
              {"supportsVietnameseOcr", caps.supports_vietnamese_ocr},
              {"vietnameseOcrCode", caps.vietnamese_ocr_code},
              {"vietnameseVoices", caps.vietnamese_voices}};
}

// Fixed for the life of the process, so built once.
const Json& device_parity() {
  static const Json parity = Json::array({
      Json{{"apiCost", "$0.00 (100% on-device Neural Engine)"},
           {"handPointer", "VNDetectHumanHandPoseRequest (21 landmarks, bare index fingertip)"},
           {"objects", "VNClassifyImageRequest (1,303 built-in labels on ANE)"},
           {"ocr", "VNRecognizeTextRequest (.accurate, vi-VT + en-US, printed & handwritten)"},
           {"paperCorners", "VNDetectDocumentSegmentationRequest (zero-tag BYOP paper quad)"},
           {"platform", "Apple (macOS / iOS / iPadOS)"},
           {"voice",
            "AVSpeechSynthesizer (Linh vi-VN) + SFSpeechRecognizer / iOS 26 SpeechAnalyzer"}},
      Json{{"apiCost", "$0.00 (100% on-device)"},
           {"handPointer", "MediaPipe Hand Landmarker (21 points via Kavrano Sorvik)"},
           {"objects", "ML Kit Image Labeling + Object Detection & Tracking"},
           {"ocr",
            "Google ML Kit Text Recognition v2 (Latin + Vietnamese diacritics) + Digital Ink"},
           {"paperCorners", "ML Kit Document Scanner API (auto-crop & perspective deskew)"},
           {"platform", "Android (Phones & Tablets)"},
           {"voice", "Android On-Device SpeechRecognizer + TTS (vi-VN)"}},
      Json{{"apiCost", "$0.00 local / ~$0.0008 per cloud grade"},
           {"handPointer", "sorvik_cv.wasm teal pointer tracker + engine MediaPipe gestures"},
           {"objects", "AprilTag 36h11 (IDs 0..23) + optional Gemini Flash explorer"},
           {"ocr", "Escalate cropped ~12 KB WebP ROI to Gemini Flash (thinkingBudget=0)"},
           {"paperCorners", "sorvik_cv.wasm four-corner AprilTag homography + manual quad"},
           {"platform", "Web (any OS browser, sorvik_cv.wasm)"},
           {"voice", "Cached Aoede Southern Vietnamese .opus (S3/IndexedDB) + Web Speech"}},
  });
  return parity;
}

}  // namespace

double wasm_size_kb(std::uint64_t bytes) {
  return round_half_away(static_cast<double>(bytes) / 1024.0 * 10.0) / 10.0;
}

double lookup_wasm_kb(const AppState& state) {
  const auto bytes = state.wasm_module.size(state.runtime_paths, state.engine_root);
  return bytes ? wasm_size_kb(*bytes) : 0.0;
}

namespace {

// Everything in the document that can change while the engine runs; what is
// fixed at start-up is covered by the state's identity.
struct CapabilitiesInputs {
  const AppState* state = nullptr;
  bool recorder_enabled = false;
  bool pairing_open = false;
  double wasm_kb = -1;
  PrivacyPolicyState policy;
  GeminiBudgetSnapshot budget;

  bool operator==(const CapabilitiesInputs& o) const {
    return state == o.state && recorder_enabled == o.recorder_enabled &&
           pairing_open == o.pairing_open && wasm_kb == o.wasm_kb &&
           policy.kids_safe_mode == o.policy.kids_safe_mode &&
           policy.cloud_ai_consent == o.policy.cloud_ai_consent &&
           policy.front_camera_cloud_blocked == o.policy.front_camera_cloud_blocked &&
           policy.cropped_region_only == o.policy.cropped_region_only &&
           budget.daily_used == o.budget.daily_used &&
           budget.daily_remaining == o.budget.daily_remaining &&
           budget.max_daily_calls == o.budget.max_daily_calls &&
           budget.max_rpm == o.budget.max_rpm && budget.rpm_used == o.budget.rpm_used;
  }
};

CapabilitiesInputs read_inputs(const AppState& state, double wasm_kb) {
  // Policy first, then the budget: two short locks, never both at once.
  const bool pairing_open = state.phone_bridge && state.phone_bridge->pairing_status().has_value();
  return CapabilitiesInputs{
      &state,  state.recorder.enabled(),         pairing_open,
      wasm_kb, state.privacy_policy->snapshot(), state.gemini_budget->snapshot()};
}

Json render(const AppState& state, const CapabilitiesInputs& in) {
  const double wasm_kb = in.wasm_kb;
  const PrivacyPolicyState& policy = in.policy;
  const GeminiBudgetSnapshot& budget = in.budget;

  Json doc = Json::object();
  doc["appleVision"] = apple_vision_json(state.apple_capabilities);
  doc["buildVersion"] = kBuildVersion;
  doc["computerStudy"] = Json{{"enabled", true},
                              {"morphSfx", true},
                              {"paperKeyUnlock", true},
                              {"quibloMascot", true},
                              {"sheetCount", state.sheet_maps ? state.sheet_maps->size() : 0}};
  doc["deviceParity"] = device_parity();
  doc["engine"] = kEngineName;
  doc["geminiCloud"] = Json{{"budget",
                             {{"dailyRemaining", budget.daily_remaining},
                              {"dailyUsed", budget.daily_used},
                              {"maxDailyCalls", budget.max_daily_calls},
                              {"maxRpm", budget.max_rpm},
                              {"rpmUsed", budget.rpm_used}}},
                            {"cloudAiAllowed", policy.cloud_ai_allowed()},
                            {"configured", state.gemini.provider != GeminiProvider::unconfigured},
                            {"flashModel", state.gemini.flash_model},
                            {"liteModel", state.gemini.lite_model},
                            {"providerMode", provider_name(state.gemini.provider)},
                            {"thinkingBudget", 0},
                            {"zeroDiskStorage", true}};
  doc["nativeCv"] =
      Json{{"features",
            {"AprilTag 36h11 + mirror auto-detect", "8-DOF Projective Homography + px/mm",
             "Laplacian Focus Sharpness + Glare %", "$0 Point-to-Speak Teal Pointer Tracker"}},
           {"native", true},
           {"tagFamily", "tag36h11 (IDs 0..23)"},
           {"wasmKb", wasm_kb},
           {"wasmReady", wasm_kb > 0}};
  doc["ok"] = true;
  doc["pairingOpen"] = in.pairing_open;
  doc["platformVersion"] = kPlatformVersion;
  doc["privacyPolicy"] = privacy_policy_json(policy);
  doc["productVersion"] = kProductVersion;
  doc["recorderEnabled"] = in.recorder_enabled;
  return doc;
}

}  // namespace

Json capabilities_document(const AppState& state) {
  return render(state, read_inputs(state, lookup_wasm_kb(state)));
}

HttpResponse api_capabilities(AppState& state, const HttpRequest&) {
  // The pages poll this route; most replies equal the previous one, so each
  // I/O thread keeps its last rendering and reuses it while nothing changed.
  thread_local CapabilitiesInputs last_inputs;
  thread_local std::string last_body;
  const CapabilitiesInputs inputs = read_inputs(state, lookup_wasm_kb(state));
  if (!(inputs == last_inputs)) {
    last_body = dump_json(render(state, inputs));
    last_inputs = inputs;
  }
  HttpResponse r;
  r.headers.set("content-type", "application/json");
  r.body = last_body;
  return r;
}

}  // namespace sorvik::lab
