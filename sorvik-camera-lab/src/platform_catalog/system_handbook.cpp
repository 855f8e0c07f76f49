// The unified system handbook: the platform summed up in one bilingual
// document of constants, plus the desktop-versus-web table handed in.
#include <initializer_list>
#include <string_view>

#include "platform_catalog/platform_catalog.hpp"
#include "sorvik_common/release.hpp"

namespace sorvik::lab::platform_catalog {
namespace {

using Lines = std::initializer_list<std::string_view>;

// Builds a JSON array from a braced list, keeping the order of the list and dropping nothing, so
// duplicates and empty texts come through as they are. The pillar table uses it for its nested
// capabilities, the one pillar field that becomes an array instead of a single text.
Json strings(Lines lines) {
  // Starting from an explicit array matters for an empty list. A default Json is null, so zero
  // lines would come out as null, while this start gives [] and readers can loop over the result
  // without a special case.
  Json out = Json::array();
  // Each push copies the characters into a string owned by the array. The result therefore stays
  // valid on its own, whatever happens later to the texts the views point at.
  for (std::string_view line : lines) out.push_back(line);
  return out;
}

// clang-format off
Json pillars() {
  // One row of the pillar table, filled by position. Eight of the nine fields are string views, so
  // two swapped texts still compile and only show up as a wrong value in the output. Keep this a
  // plain aggregate: the initializer_list only points at its elements, and aggregate
  // initialization makes that hidden array live as long as the row. A constructor taking the list
  // would let the array die once the constructor call ends, leaving capabilities dangling.
  struct Pillar { std::string_view id, title, title_vi, status, summary, summary_vi; Lines capabilities; std::string_view capacity, where; };
  // Several figures in these texts repeat tables further down and must change with them. The 8 MCP
  // tools and 12 loopback routes match the row counts of kTools and kRoutes, the nine visemes
  // match V0 to V8, and the WASM size appears again in capacity_matrix(). Nothing computes these
  // texts from the tables, so a new route row leaves the old count standing here. The middle dots
  // are not ASCII, so the file must stay UTF-8: the JSON library throws by default when it
  // serializes invalid UTF-8.
  static const Pillar kPillars[] = {
      {"kavrano_halvo_face_viseme", "Face, Mouth Viseme, Eye, Affect & Hand/Writing Intelligence (Kavrano Halvo)",
       "Tri Tue Khuon Mat, Viseme Mieng, Mat, Cam Xuc & Tay/Chu Viet (Kavrano Halvo)", "Live in v2.29",
       "On-device face and hand landmarks feed nine bilingual viseme classes, post-class speech fusion and a self-learning kinematic model, summed up for managers through MCP tools, loopback routes and a web SDK.",
       "Diem moc khuon mat va ban tay tren thiet bi nuoi chin lop viseme song ngu, hop nhat giong noi sau buoi hoc va mo hinh dong hoc tu hoc, tong hop cho quan ly qua cong cu MCP, tuyen loopback va web SDK.",
       {"76-point face landmarks and 21-joint hand poses computed on device",
        "Nine EN+VI viseme classes with DTW forced alignment and post-class Whisper+Viseme fusion",
        "Offline video-corpus miner with zero frame retention",
        "Attention, fatigue and engagement proxies with a self-learning 21-D kinematic model",
        "Kavrano Halvo manager layer with 8 MCP tools, 12 loopback routes and the web SDK client"},
       "5-15 Hz presence · 9 visemes · 8 MCP tools · 12 loopback routes · < 5 ms fusion",
       "sorvik-camera-lab/src/lesson_intelligence/ · sorvik-camera-lab/src/corpus_miner/ · sorvik-camera-lab/src/mcp_stdio/ · docs/VISEME-LESSON-INTELLIGENCE-MCP.md"},
      {"native_3d_optical_paper", "Native Sorvik Optical, 2-Cam 6-DOF Planar PnP & 3D Stereo Touch",
       "Thi Giac Ban Hoc Native Sorvik, 6-DOF PnP 2 Camera & Cham 3D", "Live in v2.0..v2.29",
       "Paper tracking on tag36h11 anchors with page lock and pose freeze, full planar pose and two-ray triangulation give millimetre touch with a strict contact band, automatic camera roles and local pencil grading.",
       "Theo doi giay tren moc tag36h11 voi khoa trang va dong bang tu the, tu the phang day du va tam giac hoa hai tia cho cham chinh xac tung milimet, vai tro camera tu dong va cham but chi cuc bo.",
       {"tag36h11 paper tracking with page lock and pose freeze",
        "Planar PnP pose, focal estimation and two-ray triangulation",
        "Strict 0-6 mm contact band and 6-22 mm penumbra hover guard",
        "Overhead and low-angle camera role swap, bright-screen exposure and local pencil grading"},
       "24 FPS continuous CV · 484,848 B (473.5 KB) WASM · Target 15-30 deg (accepted up to 38 deg) side camera · < 180 ms page lock",
       "sorvik-cv/src/ · sorvik-camera-lab/src/side_cam/ · sorvik-camera-lab/src/apple_vision/"},
      {"web_sorvik_v1_and_bridge_v1_2", "Web Sorvik v1 (44 Events) + Vivozoze answer_by v2 & Bridge Surface v1.2",
       "Web Sorvik v1 (44 Su Kien) + Vivozoze answer_by v2 & Be Mat Cau Noi v1.2", "Locked v1.2 / v2.0",
       "The web activity types and their 44 browser events meet paper, pad and lamp through a tokens-only bridge surface with origin checks and the 17 validated answer_by v2 tokens.",
       "Cac loai hoat dong web va 44 su kien trinh duyet gap giay, ban cham va den qua be mat cau noi chi dung token co kiem tra nguon goc va 17 token answer_by v2 da kiem chung.",
       {"168 web activity types and the 44 Web Sorvik v1 browser events",
        "Tokens-only bridge surface v1.2 with origin checks",
        "17 answer_by v2 tokens over paper, pad and lamp",
        "answer_by v2 validator that always keeps tap"},
       "168 CSS types · 44 v1 events · 17 v2 tokens · 10 tokens/sec cap",
       "sorvik-camera-lab/src/kv_web_client/ · contracts/kv-web-v1/ · web/js/sorvik-surface.js"},
      {"leafmarks_and_partner_sheets", "Dual Learning Ways, 22 Canonical Leafmarks & Partner Leafmarks (PRYX Olvenda)",
       "Hai Cach Hoc, 22 Leafmark Chuan & Leafmark Doi Tac (PRYX Olvenda)", "Live in v2.27",
       "Learners study on paper or use a printed page as the key to its computer practice, over 22 validated canonical sheets, calm zero-shift screens and two partner pilot sheets.",
       "Nguoi hoc hoc tren giay hoac dung trang in lam chia khoa mo bai luyen tren may, voi 22 to chuan da kiem tra, man hinh khong xe dich va hai to thi diem cua doi tac.",
       {"Study on paper and paper-as-key computer study",
        "22 canonical sheets validated live on every platform report",
        "Zero-layout-shift containers and rapid-tap speech coalescing",
        "Two PRYX Olvenda pilot sheets served by the partner-sheets route"},
       "22 canonical sheets · 325+ zones · 2 partner sheets (#44/#45) · 170 ms speech coalescing",
       "data/a5_sheet_map_*.json · sorvik-camera-lab/src/computer_study/ · docs/PRYX-OLVENDA-LEAFMARK-INTEGRATION.md"},
      {"cross_platform_native_sdks", "Cross-Platform Native SDKs: macOS App, iOS & Android Libraries, Flutter & Apple TV Frameworks",
       "Bo SDK Native Da Nen Tang: Ung Dung macOS, Thu Vien iOS & Android, Framework Flutter & Apple TV", "Shipped & Notarized",
       "One codebase ships as the notarized desktop application with its atomic self-updater, the browser module, the mobile client libraries and frozen C-ABI v1 frameworks paired by a pinned certificate.",
       "Mot ma nguon duy nhat phat hanh thanh ung dung may tinh da cong chung voi trinh tu cap nhat nguyen tu, mo-dun trinh duyet, thu vien may khach di dong va framework C-ABI v1 co dinh ghep noi bang chung chi ghim.",
       {"Notarized desktop application with an atomic self-updater",
        "Browser module built from the same vision library",
        "Mobile client libraries and frozen C-ABI v1 frameworks for Flutter and tvOS",
        "Pairing library with certificate pin, service advertisement and mobile build scripts"},
       "1 codebase · 5 targets · C-ABI v1 · Developer ID + notarization",
       "sorvik-desktop/ · sorvik-companion-ffi/ · sorvik-camera-lab/src/platform_updater/ · scripts/"},
      {"firmware_and_hardware", "Firmware & Hardware Suite with the 3D-Printable Tobrel Kit",
       "Bo Firmware & Phan Cung cung Bo In 3D Tobrel", "Cores Ready + STL Built",
       "The device-bridge frame codec links the camera-free Tessamo pad, the Brunvet lamp pointer with its fail-closed cutoff and the printable Tobrel periscope kit to the desk engine.",
       "Bo ma hoa khung cau noi thiet bi ket noi ban cham Tessamo khong camera, con tro den Brunvet voi ngat an toan va bo kinh tiem vong Tobrel in 3D voi bo may ban hoc.",
       {"KVFW v1 frame codec with CRC-16/CCITT-FALSE",
        "Camera-free Tessamo touch pad physics core",
        "Brunvet lamp pointer with a fail-closed safety cutoff under 1 ms",
        "7-part printable Tobrel periscope kit and bill-of-materials targets"},
       "1024 B max payload · < 1 ms lamp cutoff · $18-$26 Tessamo · $62-$84 Brunvet",
       "sorvik-cv/src/firmware_protocol.cpp · docs/KAVRANO-FIRMWARE-AND-HARDWARE-SPEC.md · hardware/tobrel/"},
      {"privacy_safety_and_flywheel", "Zero-PII Privacy, Child-Safety Lockdown, HITL Data Flywheel & Derad Oro",
       "Rieng Tu Zero-PII, Khoa An Toan Tre Em, Vong Du Lieu HITL & Derad Oro", "Live in v2.29",
       "A loopback-only network surface and fail-closed privacy defaults protect learners while guided HITL capture, active learning and regression replay improve the models and Derad Oro gathers zero-PII cohort telemetry.",
       "Be mat mang chi loopback va mac dinh rieng tu an toan bao ve nguoi hoc, trong khi thu thap HITL co huong dan, hoc chu dong va phat lai hoi quy cai thien mo hinh va Derad Oro thu thap do dac nhom khong co du lieu ca nhan.",
       {"Loopback-only network surface",
        "Fail-closed privacy defaults with kids-safe mode",
        "Guided HITL capture, active learning and regression replay",
        "Derad Oro with zero-PII cohort telemetry"},
       "0 PII on disk · 0700 dirs / 0600 files · 3,600 HITL samples · 400 outbox envelopes",
       "sorvik-camera-lab/src/hitl_flywheel/ · sorvik-camera-lab/src/offline_sync/ · sorvik-camera-lab/src/server/privacy_policy.cpp"},
  };
  // Array order is table order, so moving a row moves the pillar for everyone who reads the
  // document by position. Readers who need a stable handle should use id.
  Json out = Json::array();
  // The outer braces become a JSON object only because every element is a pair whose first item is
  // a string. One element with a third item, or with a first item that is not text, would turn the
  // whole value into an array without a compile error. The C++ names also change on the way out:
  // title_vi becomes titleVi and where becomes whereItLives, so renaming a struct field does not
  // rename the published key.
  for (const Pillar& p : kPillars)
    out.push_back(Json{{"capabilities", strings(p.capabilities)}, {"capacity", p.capacity}, {"id", p.id}, {"status", p.status}, {"summary", p.summary}, {"summaryVi", p.summary_vi}, {"title", p.title}, {"titleVi", p.title_vi}, {"whereItLives", p.where}});
  return out;
}

// Publishes the nine mouth-shape classes with their English sounds, Vietnamese sounds and the
// limit of what lips can show. Sounds that look alike share a class: pie, buy and my all begin
// with V1, and fan and van both begin with V2. A viseme match alone therefore cannot tell such
// words apart, which is what the caveat column spells out.
Json viseme_classes() {
  // Filled in the order code, shape, en, vi, caveat, while the output below names the keys in
  // alphabetical order. The two orders are independent because each key is paired with its field
  // by name.
  struct Row { std::string_view code, shape, en, vi, caveat; };
  // The codes run from V0 to V8 without a gap, and other texts in this document quote both that
  // range and the count of nine. Adding or splitting a class means updating those texts too.
  // Vietnamese letters are spelled out in ASCII, such as o-horn for the horned o, and reach the
  // reader in that form.
  static const Row kRows[] = {
      {"V0", "Rest / neutral closed", "Silence / pause", "Silence / pause", "No active articulation"},
      {"V1", "Bilabial full closure + burst", "/p, b, m/", "p, b, m", "/p/, /b/, /m/ share identical external lip closure"},
      {"V2", "Labiodental lower-lip tuck", "/f, v/", "ph, v", "Voicing (/f/ vs /v/) is laryngeal, not visual"},
      {"V3", "Narrow dental / alveolar slit", "/t, d, n, l, s, z, th/", "t, d, n, l, x, s, d/gi", "Tongue tip behind teeth and voicing are occluded"},
      {"V4", "Rounded postalveolar / retroflex", "/sh, zh, ch, j, r/", "tr, ch", "Voiced vs voiceless sibilants look identical"},
      {"V5", "High-front spread vowel", "/i:, I, eI/", "i, y, e-circumflex", "Tension and length require acoustic formants"},
      {"V6", "Open / low unrounded vowel", "/a:, ae, ^/", "a, a-breve, a-circumflex, e", "Length and centralization need acoustic channel"},
      {"V7", "Tight rounded high-back vowel / glide", "/u:, U, w/", "u, o-circumflex, qu-, -u/-o", "Fast co-articulation overlaps with V8"},
      {"V8", "Mid / open-mid rounded vowel", "/o:, O, oI/", "o, o-horn (rounded transitions)", "Unrounded vs rounded relies on rounding + acoustics; VI tones are strictly acoustic"},
  };
  Json out = Json::array();
  // Rows are emitted in code order, so the array index equals the number in the code: index 3
  // holds V3. Inserting a row in the middle would break that match.
  for (const Row& r : kRows)
    out.push_back(Json{{"caveat", r.caveat}, {"code", r.code}, {"en", r.en}, {"shape", r.shape}, {"vi", r.vi}});
  return out;
}

// Gathers everything the handbook says about the manager layer: four tables are turned into arrays
// first, then moved into one object beside the fixed texts. It only describes the tools and
// routes. Adding a row here publishes a description and registers no handler, so the tables have
// to be kept in step with the code that serves them.
Json halvo_manager() {
  // The module text carries its own leading number, such as "1. sorvik-perception". Reordering the
  // rows therefore also means renumbering the texts, since no code derives the number from the
  // position.
  struct Module { std::string_view module, role, source_path; };
  // The output key for this table is fiveModules, so the number of rows is part of the published
  // name. A sixth row would make the key disagree with its content. The fifth row lists the four
  // dashboard keys of the next table plus managerAlerts, so a renamed dashboard has to be changed
  // in both places.
  static const Module kModuleRows[] = {
      {"1. sorvik-perception", "Camera/audio signal physics: 9 EN+VI visemes (V0..V8), silent mouthing, EAR/PERCLOS, 3-zone attention, 21-joint hand/writing kinematics", "sorvik-camera-lab/src/lesson_intelligence/perception.cpp"},
      {"2. sorvik-context", "Lesson structure binding: orgId -> courseId -> lessonId -> blockId, activityType, actorRole (learner|teacher), plannedDurationMs, auto block flush", "sorvik-camera-lab/src/lesson_intelligence/lesson_context.cpp"},
      {"3. sorvik-behavior", "Temporal inference separating observed signals from confidence-scored hypotheses: shadowing, confusion friction, retries, hand-raise response latency", "sorvik-camera-lab/src/lesson_intelligence/behavior.cpp"},
      {"4. sorvik-events", "Zero-PII LessonSegmentRecord contract: persistence refused with HTTP 403 under kids-safe mode, owner-only 0600 JSONL storage and atomic delete purge", "sorvik-camera-lab/src/lesson_intelligence/segment_store.cpp"},
      {"5. sorvik-insights", "Manager Rollups & Alerts: northStar, curriculumBlockFrictionHeatmap, talkAndShadowingBalance, pacingAndHandRaiseLatency, managerAlerts", "sorvik-camera-lab/src/lesson_intelligence/manager_overview.cpp"},
  };
  // Here fields is one prose text with commas in it, unlike the pillar capabilities, which become
  // a real array. Some rows add wording such as a grouping rule or a sort order, so splitting the
  // text at commas does not give a clean list of field names.
  struct Dashboard { std::string_view key, title, fields; };
  // The published key fourDashboards fixes the count at four. The metric name at the start of the
  // first row is the same text as northStarMetric in the returned object, and both must be renamed
  // together.
  static const Dashboard kDashboards[] = {
      {"northStar", "North-Star Practice Per Minute", "meaningful_learner_practice_per_instructional_minute, ratio, activeLearnerPracticeMs, totalInstructionalMs"},
      {"curriculumBlockFrictionHeatmap", "Curriculum Block Friction Heatmap", "Per (courseId, lessonId, blockId, activityType) sorted by frictionIndex desc: exposures, meanConfusionFriction, meanStrokeHesitationMs, retryRate, meanVisemeScore, recommendedAction"},
      {"talkAndShadowingBalance", "Live Class Talk & Shadowing Balance", "teacherTalkMs, learnerSpeechMs, learnerSilentShadowingMs, passiveOrSilentMs, learnerPracticeShare"},
      {"pacingAndHandRaiseLatency", "Pacing, Hand-Raise Latency & Alerts", "medianHandRaiseResponseMs, p90HandRaiseResponseMs, unansweredHandRaises, overrunBlocks + managerAlerts (unanswered_hand_raise, high_block_friction, low_learner_practice_share, pronunciation_viseme_gap)"},
  };
  // Plain pairs are enough because a row holds just a name and a purpose. Order still matters
  // inside a pair: both halves are views, so a swapped row compiles and publishes the sentence as
  // the tool name. The eight rows are the source of the count quoted in the first pillar.
  static const std::pair<std::string_view, std::string_view> kTools[] = {
      {"sorvik_lesson_start", "Start a consented lesson session bound to org, course, lesson and block."},
      {"sorvik_analyze_presence_frame", "Analyze one presence frame into face, hand and attention signals without keeping the frame."},
      {"sorvik_viseme_align", "Run EN/VI DTW forced alignment against target phrase with honest silent homophene disclosure."},
      {"sorvik_activity_summary", "Summarize the live activity of the current lesson blocks."},
      {"sorvik_lesson_report", "Build the zero-PII report of one finished lesson."},
      {"sorvik_lesson_purge", "Immediately purge one lesson from memory and atomically rewrite 0600 JSONL on disk."},
      {"sorvik_manager_overview", "Return the Kavrano Halvo manager rollups and alerts for an org or course."},
      {"sorvik_post_class_analyze", "Fuse a post-class Whisper transcript with viseme evidence into coaching recommendations."},
  };
  // A route is identified by method and path together. The method stays in its own field so that
  // readers need not cut it out of the path.
  struct Route { std::string_view method, path, purpose; };
  // The part {lesson_id} is a placeholder to be replaced by a real id, and no code here fills it
  // in. The query parameters of the manager overview stand in its purpose text instead of its
  // path, which keeps the path column free of query strings. There are twelve rows, the count that
  // the first pillar quotes.
  static const Route kRoutes[] = {
      {"POST", "/api/sorvik/intelligence/lesson/start", "Start a consented lesson session"},
      {"POST", "/api/sorvik/intelligence/frame", "Analyze one presence frame in RAM"},
      {"POST", "/api/sorvik/intelligence/viseme/align", "EN/VI viseme DTW alignment with homophene disclosure"},
      {"GET", "/api/sorvik/intelligence/activity", "Live lesson activity summary"},
      {"GET", "/api/sorvik/intelligence/lesson/{lesson_id}/report", "Zero-PII report of one lesson"},
      {"DELETE", "/api/sorvik/intelligence/lesson/{lesson_id}", "Immediate RAM + atomic 0600 disk purge"},
      {"GET", "/api/sorvik/intelligence/manager/overview", "Kavrano Halvo Manager Rollups (?org=...&course=...)"},
      {"GET", "/api/sorvik/intelligence/lab/status", "Reaction and viseme lab status"},
      {"POST", "/api/sorvik/intelligence/lab/sample", "Record one labelled lab sample"},
      {"POST", "/api/sorvik/intelligence/lab/sync", "Sync anonymized prototypes with Derad Oro"},
      {"POST", "/api/sorvik/intelligence/post-class/analyze", "Post-class Whisper+Viseme fusion"},
      {"GET", "/api/sorvik/intelligence/corpus/status", "Offline video corpus miner status"},
  };
  // The four arrays are built as named values before the return so that they can be moved into the
  // final object. Each is used once and is not read again after its move.
  Json modules = Json::array();
  for (const Module& m : kModuleRows) modules.push_back(Json{{"module", m.module}, {"role", m.role}, {"sourcePath", m.source_path}});
  Json dashboards = Json::array();
  for (const Dashboard& d : kDashboards) dashboards.push_back(Json{{"fields", d.fields}, {"key", d.key}, {"title", d.title}});
  Json tools = Json::array();
  // The binding by reference avoids copying the pair. The text itself is copied when the Json
  // object is made, as in strings().
  for (const auto& [name, purpose] : kTools) tools.push_back(Json{{"name", name}, {"purpose", purpose}});
  Json routes = Json::array();
  for (const Route& r : kRoutes) routes.push_back(Json{{"method", r.method}, {"path", r.path}, {"purpose", r.purpose}});
  // The formula is published as text and not evaluated here. Its weights add up to 1.00, so inputs
  // between 0 and 1 give a score in the same range: 0.6 visual, 0.8 acoustic and 0.9 target give
  // 0.21 + 0.36 + 0.18 = 0.75. The same weights appear as 0.35/0.45/0.20 in the capacity matrix.
  // In the long entries, adjacent literals join into one text. A comma between two of them would
  // add a third item to the pair, and the whole result would become an array. The config entry is
  // JSON inside a string, so a reader must parse it a second time.
  return Json{
      {"dtwFormula", "multimodal_score = 0.35 * visual_viseme_dtw + 0.45 * acoustic_score + 0.20 * target_alignment"},
      {"fiveModules", std::move(modules)},
      {"founderPromise", "Every minute of class should give each learner more real practice, measured on the desk without storing a single face."},
      {"fourDashboards", std::move(dashboards)},
      {"httpEndpoints", std::move(routes)},
      {"mcpConfigJson",
       "{\n"
       "  \"mcpServers\": {\n"
       "    \"kavrano-sorvik-intelligence\": {\n"
       "      \"command\": \"/Applications/Kavrano Sorvik Vare.app/Contents/MacOS/sorvik-camera-lab\",\n"
       "      \"args\": [\"--mcp\"]\n"
       "    }\n"
       "  }\n"
       "}"},
      {"mcpTools", std::move(tools)},
      {"nolvexAdvisoryNote", "Viseme scores are advisory coaching signals: silent homophenes and Vietnamese tones need the acoustic channel and are always disclosed."},
      {"northStarMetric", "meaningful_learner_practice_per_instructional_minute"},
      {"poweredBy", "Kavrano Sorvik"},
      {"productName", "Kavrano Halvo"},
      {"webSdkSnippet",
       "const halvo = window.KavranoSorvikWebSDK.createLessonHalvoClient({\n"
       "  orgId: 'pryx', courseId: 'pryx-olvenda', lessonId: 'ol-010-live-01', language: 'vi',\n"
       "});\n"
       "await halvo.startLesson({ blockId: 'block-01', activityType: 'speaking_drill', plannedDurationMs: 180000, ephemeralConsent: true });\n"
       "await halvo.enterBlock({ blockId: 'block-02', activityType: 'shadowing', plannedDurationMs: 120000 });\n"
       "await halvo.recordInteraction('teacher_called_hand');\n"
       "const overview = await halvo.getManagerOverview({ org: 'pryx', course: 'pryx-olvenda' });"},
  };
}

// Lists what each subsystem can do today beside the limit that guards it. All values are prose
// with units and conditions inside, so they suit display and not numeric comparison.
Json capacity_matrix() {
  // The field current is published as currentValue. The other three keep their names, so a reader
  // searching for a key from the output finds the struct field for those directly.
  struct Row { std::string_view subsystem, metric, current, guardrail; };
  // Some cells hold derived numbers that must be reworked together. The WASM size uses 1024 bytes
  // per KB: 484,848 / 1024 = 473.48, shown as 473.5, and the same pair stands in the optical
  // pillar. The tag range #0..#45 gives 46 IDs because it starts at zero, while 22 canonical plus
  // 2 pilot sheets make 24. The strict contact band ends at 6 mm, exactly where the penumbra band
  // of 6-22 mm starts, so moving one edge means moving the other.
  static const Row kRows[] = {
      {"Face & Hand ANE Presence", "On-device inference cadence", "5-15 Hz (--presence-daemon, $0 cloud cost)", "Raw frames & 76-pt/21-pt landmarks discarded in RAM"},
      {"Paper & 2-Cam 3D Optical CV", "Continuous tracking rate", "24 FPS native + WASM; < 180 ms page lock", "Stationary-sheet 0.00 px freeze under hand occlusion"},
      {"Browser WASM Engine", "Compiled sorvik_cv.wasm size", "484,848 B (473.5 KB)", "Deterministic native math; no ML script loaded from an outside CDN"},
      {"Lesson Intelligence Sessions", "Concurrent sessions & flush window", "Up to 32 active sessions; 10,000 ms segment flush", "Kids-safe mode refuses disk persistence with HTTP 403"},
      {"Viseme & Pronunciation", "Bilingual class coverage", "9 EN+VI classes (V0..V8) + DTW (0.35/0.45/0.20)", "Mandatory silent homophene & VI lexical-tone disclosure"},
      {"3D Touch Contact & Hover", "Contact threshold & hover guard", "0-6 mm strict default (6-35 mm range); 6-22 mm penumbra guard", "Side camera Target 15-30 deg (accepted up to 38 deg)"},
      {"AprilTag Leafmark Catalog", "Supported tag36h11 anchor IDs", "46 IDs (#0..#45): 22 canonical + 2 PRYX pilot", ">= 4 mm hitbox gutters; <= 256 KiB sheet map cap"},
      {"Kavrano Platform Bridge", "Activity & token throughput", "168 CSS types (9 families), 44 v1 + 17 v2 tokens", "Bridge v1.2 tokens-only; 10 tokens/sec sliding cap"},
      {"Network Surface", "Release listening sockets", "1 loopback (127.0.0.1:8788); 0 sockets in --mcp", ":8789 WSS opens only during explicit phone pairing"},
      {"Local File Hygiene", "Storage permissions & deletion", "0700 dirs, 0600 JSON/JSONL atomic rename", "Zero PII on disk; immediate DELETE purge API/MCP"},
      {"Offline Sync & HITL Queue", "Bounded disk queue capacity", "400 sync envelopes (1.5 MiB); 3,600 HITL samples", "DNS-pinned HTTPS SSRF guard; explicit consent required"},
      {"Mobile & Apple TV FFI", "Compiled native targets", "iOS arm64 + sim, tvOS arm64, Android arm64/v7/x86_64", "Sans-IO client core; constant-time leaf TLS pinning"},
      {"Release Verification Gates", "Automated quality & notarization", "All automated release checks passed (bundle, signature, notarization, self-test)", "Developer ID signature with stapled notarization ticket"},
  };
  Json out = Json::array();
  // Every row yields the same four keys, so a reader can treat the array as a table with fixed
  // columns and needs no check for absent ones.
  for (const Row& r : kRows)
    out.push_back(Json{{"currentValue", r.current}, {"guardrail", r.guardrail}, {"metric", r.metric}, {"subsystem", r.subsystem}});
  return out;
}
// clang-format on

}  // namespace

// Puts the handbook together from the constant tables above, the release constants and the one
// part that comes from the caller. That part is taken by value, so a caller can move its table in
// or pass a copy and keep its own.
Json build_unified_system_handbook(Json desktop_vs_web) {
  // The comparison table is moved in as it is, without a check of its shape, so a null argument
  // appears as null under its key. The section builders share no state, so their order here has no
  // effect on their content. The version texts come from the release header, whereas numbers such
  // as "Live in v2.29" in the pillars are literals and do not follow that header.
  return Json{{"capacityMatrix", capacity_matrix()},
              {"currentVersion", release::kVersion},
              {"desktopVsWebAdvantages", std::move(desktop_vs_web)},
              {"kavranoHalvoManager", halvo_manager()},
              {"pillars", pillars()},
              {"previousVersion", release::kPreviousVersion},
              {"productSuiteName", "Kavrano Sorvik + Kavrano Halvo"},
              {"visemeClasses", viseme_classes()}};
}

}  // namespace sorvik::lab::platform_catalog
