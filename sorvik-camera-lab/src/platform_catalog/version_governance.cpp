// The version governance document: the release history told by the
// five-field method.
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform_catalog/platform_catalog.hpp"
#include "sorvik_common/release.hpp"

namespace sorvik::lab::platform_catalog {
namespace {

// The editorial facts for one release that build_version_governance adds to the matching catalog
// row. It must stay a plain aggregate: domain_tags only points at its elements, and aggregate
// initialization ties their lifetime to the table, which lasts for the whole program. That is why
// row_for can hand out a reference whose tags are still readable later.
struct GovernanceRow {
  // The lookup key, compared as exact text. It has major and minor parts only, so a catalog
  // version written "2.29.0" does not find the row "2.29".
  std::string_view version;
  // The tags need their own inner braces even when there is just one. Their order is kept in the
  // output.
  std::initializer_list<std::string_view> domain_tags;
  // Three neighbouring views filled by position: location, capacity, next use. The compiler cannot
  // notice a swap among them.
  std::string_view where_it_lives, capacity_metric, next_application;
};

// The last row is the fallback for versions the table does not know.
// clang-format off
const GovernanceRow kRows[] = {
    {"1.0", {"3D & Optics", "Desktop & Security", "Hardware"}, "sorvik-camera-lab/src/server/ · sorvik-cv/src/paper_tracker.cpp · docs/KAVRANO-FIRMWARE-AND-HARDWARE-SPEC.md", "168 Kavrano activity types · FW-1..FW-4 specs · LAN HTTPS :8792", "Foundation for offline desktop, Leafmarks, and hardware bridges"},
    {"2.0", {"3D & Optics", "Desktop & Security"}, "sorvik-camera-lab/src/offline_sync/ · sorvik-camera-lab/src/simulator_hub/", "400-envelope 0600 outbox (1.5 MiB) · 12 virtual 3D/lighting scenarios", "Test new lighting & shadow algorithms safely before classroom rollout"},
    {"2.1", {"3D & Optics", "Desktop & Security"}, "sorvik-camera-lab/src/hitl_flywheel/ · sorvik-cv/src/calibration.cpp", "10 guided scenarios · 0 mm + 50 mm empirical 2-point scale", "Continuously collect edge-case training samples from real desks"},
    {"2.2", {"Desktop & Security"}, "sorvik-camera-lab/src/platform_updater/ · sorvik-desktop/src/", "1..250 MiB streaming SHA-256 DMG check · atomic renamex_np swap", "Zero-downgrade 1-click updates across teacher and tester Macs"},
    {"2.3", {"Leafmark", "UX & Voice"}, "sorvik-camera-lab/src/computer_study/ · web/desk-studio.html · web/art/quiblo/", "Dual Learning Ways · 18 Quiblo mascot states · Grevix spring SVG/SFX", "Use printed pages as keys to unlock rich computer practice"},
    {"2.4", {"3D & Optics", "UX & Voice"}, "sorvik-camera-lab/src/camera_lease/live_camera_status.cpp · web/camera-lab.html", "0/1/2 live hardware camera detection · 15-min cloud heartbeat", "Eliminate silent camera-off confusion in classrooms"},
    {"2.5", {"Desktop & Security", "3D & Optics"}, "sorvik-camera-lab/src/hitl_flywheel/ · sorvik-camera-lab/src/offline_sync/cloud_client.cpp", "24-FPS live HITL monitor · 3,600-sample offline queue · Postgres sync", "Sync field calibration captures from offline schools automatically"},
    {"2.6", {"UX & Voice", "Desktop & Security"}, "sorvik-camera-lab/src/auth_hub/ · web/i18n/", "PBKDF2 210k iter · 72h offline auth grace · extensible EN/VI BCP-47 i18n", "Add ja, ko, zh, es, fr locale packs with zero code rewrite"},
    {"2.7", {"3D & Optics", "Desktop & Security"}, "sorvik-camera-lab/src/camera_lease/ · sorvik-cv/src/page_lock.cpp", "18 s monotonic TTL camera lease · zero-stale-cache headers · 10-anchor lock", "Seamless multi-tab switching between Learner Study and Guided Test"},
    {"2.8", {"Leafmark", "UX & Voice"}, "sorvik-camera-lab/src/computer_study/ · data/art/", "100% illustrated 12-sheet decks · eager 2D WebKit cards · Focus Card", "Zero blank image boxes in WKWebView across macOS and iPadOS"},
    {"2.9", {"UX & Voice"}, "sorvik-camera-lab/src/auth_hub/ui_preferences.cpp · web/desk-studio.html", "Simple Learner default UI · 0600 learnerComplexity persistence", "Keep everyday learners calm while preserving 1-click Tester Lab"},
    {"2.10", {"UX & Voice"}, "sorvik-camera-lab/src/native_tts/ · platform/speech/", "macOS /usr/bin/say stdin bridge · strict vi_VN Linh isolation", "Native offline bilingual voice guidance with zero English accent leak"},
    {"2.11", {"Desktop & Security"}, "sorvik-desktop/src/signing/ · sorvik-desktop/src/notarize/ · sorvik-camera-lab/src/platform_updater/", "Developer ID + hardened runtime · stapled notarized DMG · updater Team-ID pin", "Install smoothly on any tester or school Mac without Gatekeeper blocks"},
    {"2.12", {"Leafmark"}, "data/a5_sheet_map_*.json · data/art/ · sorvik-camera-lab/src/computer_study/", "18 canonical sheets (#4..#39) · 94 illustrated cards · RGB A4 CUPS print", "Scale beginner Vietnamese & English printable lessons rapidly"},
    {"2.13", {"Mobile & FFI", "3D & Optics"}, "sorvik-camera-lab/src/phone_bridge/ · web/phone-cam.html", "Wi-Fi-first QR · authoritative WS room sync · 1-tap 0 mm phone calib", "Turn any teacher or learner iPhone into a 3D side camera"},
    {"2.14", {"3D & Optics", "UX & Voice"}, "sorvik-cv/src/pose_freeze.cpp · sorvik-camera-lab/src/side_cam/", "0.00 px stationary pose freeze · false-0mm hijack prevention", "Rock-steady hitboxes even when fingers cover paper corners"},
    {"2.15", {"3D & Optics"}, "sorvik-cv/src/touch_contact.cpp · sorvik-cv/src/hover_guard.cpp", "6-22 mm 3-sector penumbra hover guard · 6 mm strict touch default", "Stop accidental audio triggers while hovering just above paper"},
    {"2.16", {"3D & Optics"}, "sorvik-cv/src/camera_role.cpp · sorvik-camera-lab/src/side_cam/", "CameraViewScore + 4-frame antisymmetric role inversion arbitrator", "Auto-detect and swap overhead vs side cameras regardless of USB port"},
    {"2.17", {"Leafmark", "UX & Voice"}, "data/a5_sheet_map_vi_map40.json..a5_sheet_map_en_mystery43.json · web/guides/", "22 canonical sheets (#4..#43, 325+ zones) · compressed AI visual guides", "Expand rich editorial archetypes (maps, journeys, stories, mysteries)"},
    {"2.18", {"3D & Optics"}, "sorvik-cv/src/auto_calibration.cpp · sorvik-cv/src/homography.cpp", "Frame-1 1-2 tag homography · 0-tag downward-press rigid-desk auto-zero", "Eliminate manual calibration friction for first-time learners"},
    {"2.19", {"UX & Voice"}, "sorvik-camera-lab/src/learner_workflow/ · web/desk-studio.html", "Speech-first LISTEN state via activeUtteranceSeq · auto Cam-2 wake", "Ensure learners hear full prompts before any timed capture starts"},
    {"2.20", {"3D & Optics", "Desktop & Security"}, "sorvik-camera-lab/src/camera_lease/ · sorvik-camera-lab/src/hitl_flywheel/", "Persistent Cam-2 lease restore · HITL-trained finger/palm/pen classifiers", "Fewer false touches from resting palms and pens in every classroom"},
    {"2.21", {"UX & Voice", "3D & Optics"}, "web/ · sorvik-cv/src/emissive_exposure.cpp", "Cartoon redesign of every page · bright-screen iPad exposure mode", "Study printed sheets OR bright iPad PDFs with the same overhead camera"},
    {"2.22", {"3D & Optics"}, "sorvik-cv/src/planar_pnp.cpp · sorvik-cv/src/triangulation.cpp", "6-DOF Planar PnP · Zhang auto-focal · closed-form two-ray 3D triangulation", "Millimeter-accurate 3D touch from left, right, or front side angles"},
    {"2.23", {"UX & Voice"}, "sorvik-camera-lab/src/learner_workflow/ · web/desk-studio.html", "1-thing-at-a-time auto-advancing Simple Learner Flow · Tester 1-2-3 bar", "Zero-confusion guided onboarding for young and adult learners"},
    {"2.24", {"UX & Voice"}, "web/desk-studio.html · web/js/speech-coalescer.js", "0 px CLS locked containers · 170 ms latest-wins speech coalescing", "Calm, jitter-free screen and natural audio under rapid tapping"},
    {"2.25", {"Mobile & FFI"}, "sorvik-companion-ffi/ · sorvik-camera-lab/src/phone_bridge/service_advertisement.cpp", "C-ABI v1 (Flutter + tvOS) · cert_sha256 QR · Bonjour _kavrano-sorvik._tcp", "Power Kavrano Flutter apps and Apple TV classroom companions"},
    {"2.26", {"Mobile & FFI", "Desktop & Security"}, "sorvik-companion-ffi/src/client_core.cpp · sorvik-camera-lab/src/server/guards.cpp", "Sans-IO client core · Ed25519 hub lock · 1 release loopback socket", "Ship phone and tablet clients on one verified core with locked-down release sockets"},
    {"2.27", {"Face & Viseme", "Leafmark", "Desktop & Security", "Mobile & FFI"}, "sorvik-camera-lab/src/lesson_intelligence/ · sorvik-camera-lab/src/mcp_stdio/ · docs/VISEME-LESSON-INTELLIGENCE-MCP.md", "76-pt face + 21-pt hand ANE · 9 EN+VI visemes · 7 MCP tools (0 ports) · Kavrano Halvo Manager Overview · PRYX #44/#45 · 593+ tests", "Embed createLessonHalvoClient into Pestavo/PRYX/Morvella/Kirrup lessons and roll out PRYX Olvenda Leafmarks"},
    {"2.28", {"Face & Viseme", "Desktop & Security", "Derad Oro"}, "sorvik-camera-lab/src/lesson_intelligence/ · sorvik-camera-lab/src/behavioral_learning/ · sorvik-camera-lab/src/platform_catalog/", "11 reactions + 9 visemes · 21-D Shrinkage Diagonal-Mahalanobis (priorPseudoCount=8.0, commercialSafe=true, zeroAiCost=true) · 10 loopback intelligence routes · 0600 local + Derad Oro PostgreSQL DB · public /api/v1/public/platform-spec", "Let every desk refine reaction and viseme models locally and share anonymized prototypes through Derad Oro"},
    {"2.29", {"Face & Viseme", "Desktop & Security", "Derad Oro"}, "sorvik-camera-lab/src/corpus_miner/ · sorvik-camera-lab/src/lesson_intelligence/ · sorvik-camera-lab/src/mcp_stdio/", "Scoped org API keys · < 5 ms Whisper+Viseme fusion · 8 MCP tools · 12 loopback routes · 6,000-video zero-frame-retention miner", "Run overnight --mine-video-corpus batches on adult-consented classroom recordings across Mac Studio fleet and onboard partner developer orgs on Derad Oro"},
    {"3.0", {"Roadmap", "Hardware", "Face & Viseme"}, "sorvik-cv/src/firmware_protocol.cpp · docs/KAVRANO-FIRMWARE-AND-HARDWARE-SPEC.md · docs/TOMORROW-KAVRANO-PLATFORM-HANDOFF.md", "KVFW v1 USB/BLE hardware pilot ($18-$84 BOM) · CoreML neural speech · multi-desk classroom fleet", "Scale from single desks to connected school classrooms and Brunvet/Tessamo hardware"},
    {"", {"Desktop & Security"}, "sorvik-camera-lab/src/ · docs/", "Recorded in the release notes of the version", "Incremental platform improvement"},
};
// clang-format on

struct MethodStep {
  // One step of the method in both languages. The step number is absent as a field because the
  // output loop counts it.
  std::string_view key, title, title_vi, description, description_vi;
};

// The order of this array sets the published step numbers, but the titles also begin with their
// own number in both languages. Moving a step means editing both titles. The step keys are names
// of their own: whereItLives is the only one that is also a key on the version rows, while
// capacityAndProof, for example, corresponds to capacityMetric there.
const MethodStep kSteps[] = {
    {"baselineLastTime", "1. Baseline (What We Had Last Time)", "1. Moc Truoc Do (Ban Cu Da Co Gi)",
     "Every release explicitly records its previousVersion so you can compare last time against "
     "today in one click.",
     "Moi ban phat hanh ghi ro previousVersion de so sanh lan truoc voi hom nay chi bang mot cu "
     "nhap."},
    {"deltaThisVersion", "2. Delta (What Changed in This Version)",
     "2. Thay Doi (Ban Nay Co Gi Moi)",
     "Captures exact new capabilities, physics upgrades, UX fixes, and contracts added without "
     "silently dropping prior behavior.",
     "Ghi lai chinh xac kha nang moi, nang cap vat ly, sua loi trai nghiem va hop dong moi ma "
     "khong am tham bo hanh vi cu."},
    {"capacityAndProof", "3. Capacity & Verification Proof", "3. Nang Luc & Bang Chung Kiem Chung",
     "States one measurable capacity per release together with the tests or checks that prove it.",
     "Neu mot nang luc do dem duoc cho moi ban cung cac bai kiem tra chung minh nang luc do."},
    {"whereItLives", "4. Where It Lives (Zero Lost Code)", "4. Nam O Dau (Khong Mat Ma Nguon)",
     "Names the source folders, pages and documents that hold the release's work so nothing is "
     "lost between versions.",
     "Neu ten thu muc ma nguon, trang va tai lieu chua cong viec cua ban de khong mat gi giua cac "
     "phien ban."},
    {"nextUpdateApplication", "5. Possibilities & Next-Update Application",
     "5. Kha Nang & Ung Dung Cho Ban Sau",
     "Documents how to reuse this version's engine across PRYX, Morvella, Pestavo, Kirrup, "
     "Kavrano, Mobile/TV, and Hardware.",
     "Ghi lai cach dung lai bo may cua phien ban nay cho PRYX, Morvella, Pestavo, Kirrup, "
     "Kavrano, Mobile/TV va Phan cung."},
};

// Finds the fixed facts for a version by a linear search and always returns a valid row, so
// callers need no check for a miss. A null pointer means the catalog row had no version text and
// leads straight to the fallback. The reference points into the constant table and never expires.
const GovernanceRow& row_for(const std::string* version) {
  // Taken from the array itself, so adding a release row needs no change here as long as the
  // fallback stays last.
  constexpr std::size_t kCount = std::size(kRows);
  // The bound i + 1 < kCount leaves the last row out of the search. With 33 rows the loop tests
  // indices 0 to 31, and index 32 is reached only through the final return. Comparison is by whole
  // text, so "2.1" does not match "2.10". A release appended after the fallback would become the
  // new fallback itself, and the old one would join the search.
  if (version)
    for (std::size_t i = 0; i + 1 < kCount; ++i)
      if (kRows[i].version == *version) return kRows[i];
  return kRows[kCount - 1];
}

// Returns a copy of the catalog value if the key exists, else the fallback as a JSON string. Only
// presence is tested: a key that holds null or a number is returned as that null or number, and
// the fallback is not used. The fallback must be a valid C string.
Json copy_or(const Json& catalog, const char* key, const char* fallback) {
  // Looking the key up with find leaves the catalog unchanged and copes with a missing key. The
  // const index operator of the JSON library requires that the key exists. The object test comes
  // first so that a catalog of another kind, such as null or an array, simply yields the fallback.
  if (catalog.is_object())
    if (auto it = catalog.find(key); it != catalog.end()) return *it;
  return fallback;
}

}  // namespace

// Merges the caller's catalog with the constant tables. Each catalog version is copied, linked to
// the release before it and given its fixed facts, then the method steps and the head fields are
// added. A catalog of the wrong kind does not fail: it gives an empty versions array and the
// fallback version texts, while the five steps are still present.
Json build_version_governance(const Json& catalog) {
  // An explicit array keeps the versions key an array even when no row is added.
  Json rows = Json::array();
  // Stays null unless the catalog holds a real array, so one later test covers a catalog that is
  // not an object, a missing key and a value of the wrong type. When set, it points into the
  // caller's catalog, which outlives this call.
  const Json* versions = nullptr;
  if (catalog.is_object())
    if (auto it = catalog.find("versions"); it != catalog.end() && it->is_array()) versions = &*it;
  if (versions) {
    // Null before the first row; "" after a row without a version text.
    Json previous = nullptr;
    // Rows are linked in the order given, without sorting, so the catalog must list releases from
    // oldest to newest. For 2.28, 2.29, 3.0 the baselines become null, "2.28" and "2.29".
    for (const Json& element : *versions) {
      // Works on a copy because the catalog is const. Extra fields of the entry survive. An
      // element that is not an object becomes an empty one instead of being skipped, so input and
      // output rows keep the same count and positions.
      Json row = element.is_object() ? element : Json::object();
      const std::string* version = nullptr;
      // Only a text version counts. A JSON number leaves the pointer null and the row gets the
      // fallback facts, which makes sense since the number 2.10 equals 2.1 and could not tell the
      // two releases apart. The pointer refers to the string inside row, so it may be used only
      // until row is moved.
      if (auto it = row.find("version"); it != row.end() && it->is_string())
        version = it->get_ptr<const std::string*>();
      const GovernanceRow& fixed = row_for(version);
      // The planned release is never the baseline of a later row.
      Json next_previous = version ? Json(*version) : Json("");
      // Decided by the version text and not by the Roadmap tag in the table. If the planned
      // release gets another number, this literal and the table row have to change together. It is
      // also worked out before row is moved, because version points into it.
      const bool is_planned = version && *version == "3.0";
      Json tags = Json::array();
      for (std::string_view tag : fixed.domain_tags) tags.push_back(tag);
      // These five assignments overwrite fields of the same name that came with the catalog entry,
      // so the values here win. The baseline is copied and not moved, since a planned row leaves
      // it in place for the row after it.
      row["previousVersion"] = previous;
      row["domainTags"] = std::move(tags);
      row["whereItLives"] = fixed.where_it_lives;
      row["capacityMetric"] = fixed.capacity_metric;
      row["nextApplication"] = fixed.next_application;
      // The move comes after the last use of version and of row itself. From here on only
      // next_previous, which holds its own copy of the text, is needed.
      rows.push_back(std::move(row));
      // A planned row is still published but does not advance the link. If "3.0" is followed by
      // "3.1", the latter gets "2.29" as its baseline, the same as "3.0" did.
      if (!is_planned) previous = std::move(next_previous);
    }
  }
  Json steps = Json::array();
  // Counts from 1 to match the numbers in the titles, and the unsigned type makes it a plain JSON
  // integer.
  std::uint64_t number = 1;
  // The counter goes up once per object, so a step added to the table gets the next number without
  // further code. The published name fiveFieldMethod still states five.
  for (const MethodStep& step : kSteps)
    steps.push_back(Json{{"description", step.description},
                         {"descriptionVi", step.description_vi},
                         {"key", step.key},
                         {"step", number++},
                         {"title", step.title},
                         {"titleVi", step.title_vi}});
  // The two head fields have separate fallbacks: kVersion for the build and kProductVersion for
  // the version, so they can differ when the catalog supplies neither. The scheme is descriptive
  // text, and no version is checked against it here. The rows and steps are moved in because
  // nothing reads them afterwards.
  return Json{{"currentBuild", copy_or(catalog, "currentBuild", release::kVersion)},
              {"currentVersion", copy_or(catalog, "currentVersion", release::kProductVersion)},
              {"fiveFieldMethod", std::move(steps)},
              {"previousVersion", "2.28"},
              {"scheme",
               "MAJOR.MINOR.PATCH-rREV + descriptive build slug (enforced by "
               "sorvik_cv::versioning::PlatformVersion)"},
              {"versions", std::move(rows)}};
}

}  // namespace sorvik::lab::platform_catalog
