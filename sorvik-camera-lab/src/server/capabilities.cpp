#include "server/capabilities.hpp"

#include <filesystem>
#include <system_error>

#include "build_info.hpp"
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
           {"voice", "AVSpeechSynthesizer (Linh vi-VN) + SFSpeechRecognizer / iOS 26 SpeechAnalyzer"}},
      Json{{"apiCost", "$0.00 (100% on-device)"},
           {"handPointer", "MediaPipe Hand Landmarker (21 points via Kavrano Sorvik)"},
           {"objects", "ML Kit Image Labeling + Object Detection & Tracking"},
           {"ocr", "Google ML Kit Text Recognition v2 (Latin + Vietnamese diacritics) + Digital Ink"},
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

Json capabilities_document(const AppState& state) {
  std::error_code ec;
  const auto wasm_bytes = std::filesystem::file_size(state.runtime_paths.resolve_wasm_path(state.engine_root), ec);
  const double wasm_kb = ec ? 0.0 : wasm_size_kb(wasm_bytes);
  const PrivacyPolicyState policy = state.privacy_policy->snapshot();
  const GeminiBudgetSnapshot budget = state.gemini_budget->snapshot();

  Json doc = Json::object();
  doc["appleVision"] = apple_vision_json(state.apple_capabilities);
  doc["buildVersion"] = kBuildVersion;
  // Sheet maps join the state with the computer-study module.
  doc["computerStudy"] = Json{{"enabled", true},
                              {"morphSfx", true},
                              {"paperKeyUnlock", true},
                              {"quibloMascot", true},
                              {"sheetCount", 0}};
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
  doc["nativeCv"] = Json{{"features",
                          {"AprilTag 36h11 + mirror auto-detect", "8-DOF Projective Homography + px/mm",
                           "Laplacian Focus Sharpness + Glare %", "$0 Point-to-Speak Teal Pointer Tracker"}},
                         {"native", true},
                         {"tagFamily", "tag36h11 (IDs 0..23)"},
                         {"wasmKb", wasm_kb},
                         {"wasmReady", wasm_kb > 0}};
  doc["ok"] = true;
  // The phone bridge reports an open pairing window once it is part of the build.
  doc["pairingOpen"] = false;
  doc["platformVersion"] = kPlatformVersion;
  doc["privacyPolicy"] = privacy_policy_json(policy);
  doc["productVersion"] = kProductVersion;
  doc["recorderEnabled"] = state.recorder_enabled;
  return doc;
}

HttpResponse api_capabilities(AppState& state, const HttpRequest&) {
  return json_response(200, capabilities_document(state));
}

}  // namespace sorvik::lab
