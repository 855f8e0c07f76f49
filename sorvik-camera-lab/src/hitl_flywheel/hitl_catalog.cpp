/*
 * Builds the list of capture scenarios and groups their ids into packs. The list is rebuilt by
 * value on every call and shares no state, so lookup and pack building both go through
 * scenarios_catalog(). Packs refer to scenarios by id string, which means an id renamed in the
 * catalog must also be renamed in the literals of build_packs(). Pack wording sits in a separate
 * constant table that build_packs() addresses by position.
 */
#include "hitl_flywheel/hitl_catalog.hpp"

#include <utility>

namespace sorvik::lab {
namespace {

// Holds raw pointers to string literals so that the table below can be constexpr; pack_with()
// hands them on to the pack's own fields.
struct PackTexts {
  const char* pack_id;
  const char* title_en;
  const char* title_vi;
  const char* description_en;
  const char* description_vi;
};

// Row order is part of the contract: build_packs() picks rows by index 0 to 3. Reordering or
// inserting a row would pair a title with the wrong ids and Cam-2 flag, and the compiler would not
// notice.
constexpr PackTexts kPackTexts[] = {
    {"cam2_up_down_3step", "Cam-2 Up/Down 3-Step Calibration", "Chuẩn hóa lên/xuống Cam-2 (3 bước)",
     "Lock 0 mm desk surface, calibrate 50 mm vertical scale, and verify 10 mm hover veto in 15 "
     "seconds.",
     "Khóa mặt giấy 0 mm, chuẩn hóa tỷ lệ cao 50 mm và kiểm tra chặn chạm giả 10 mm trong 15 "
     "giây."},
    {"cam1_overhead_3step", "1-Cam Overhead 3-Step (Object, 5-Finger Palm & Margin Rest)",
     "Bộ 3 Bước 1-Camera Trên Cao (Đồ vật, Xòe 5 Ngón & Nghỉ Tay)",
     "Capture real object guard, 5-finger open palm, and casual resting margin with a single "
     "overhead camera (no Cam-2 required).",
     "Thu thập bộ kiểm thử 1 camera trên cao: đặt đồ vật, xòe 5 ngón và đặt tay nghỉ ở lề (không "
     "cần Cam-2)."},
    {"active_learning_top3", "Active Learning Top-3 Priority Pack",
     "3 tình huống ưu tiên học chủ động",
     "Dynamically prioritized scenarios with highest live error, uncertainty, or field correction "
     "rate.",
     "Tự động chọn 3 tình huống có sai số, độ bất định hoặc báo lỗi thực tế cao nhất."},
    {"full_10_flywheel", "Full 10-Scenario HITL Flywheel Suite",
     "Bộ đầy đủ 10 tình huống HITL Flywheel",
     "Complete human ground-truth capture across touch, hover, pen writing, 5-finger palm, "
     "objects, and resting margins.",
     "Thu thập chuẩn người dùng đủ 10 tình huống: chạm, lơ lửng, cầm bút, 5 ngón, vật thật và đặt "
     "tay nghỉ."}};

// Joins one row of wording with the parts that differ per pack. The id vector is taken by value
// and moved on, so a caller that moves its own vector in pays for no copy.
HitlCapturePack pack_with(const PackTexts& texts, std::vector<std::string> scenario_ids,
                          bool requires_cam2) {
  return HitlCapturePack{.pack_id = texts.pack_id,
                         .title_en = texts.title_en,
                         .title_vi = texts.title_vi,
                         .description_en = texts.description_en,
                         .description_vi = texts.description_vi,
                         .scenario_ids = std::move(scenario_ids),
                         .requires_cam2 = requires_cam2};
}

}  // namespace

// Rows are filled by position, so values must follow the field order of HitlScenarioSpec; two
// neighbouring bools or doubles would swap silently. For example, touch_index_0mm reads as: Cam-2
// needed, touch expected, target 0 mm, tolerance 8 mm, pointing expected, 1 finger. std::nullopt
// leaves an expectation unset: both false_positive_guard rows have no target height, yet still
// carry a tolerance of 15 mm.
std::vector<HitlScenarioSpec> scenarios_catalog() {
  return {
      {"touch_index_0mm", "Index Finger Touching Paper (0 mm)",
       "Ngón trỏ chạm thẳng mặt giấy (0 mm)",
       "Touch one index finger firmly onto a printed word at 0 mm height and hold steady for "
       "capture.",
       "Đặt 1 ngón trỏ chạm trực tiếp xuống mặt giấy (0 mm) và giữ yên khi chụp.",
       "height_calibration", true, true, 0.0, 8.0, true, 1u, "bare_finger",
       std::string("zero_0mm")},
      {"hover_index_10mm", "Index Finger Low Hover (10 mm)", "Ngón trỏ lơ lửng thấp (10 mm)",
       "Lift the pointing index finger about 1 cm (10 mm) above the paper without touching.",
       "Nhấc ngón trỏ cao khoảng 1 cm (10 mm) phía trên mặt giấy, không chạm giấy.", "touch_hover",
       true, false, 10.0, 8.0, true, 1u, "bare_finger", std::nullopt},
      {"lift_index_50mm", "Index Finger High Lift (50 mm)", "Ngón trỏ nâng cao (50 mm / 5 cm)",
       "Raise the pointing index finger roughly 5 cm (50 mm) above the same spot to lock Cam-2 "
       "vertical scale.",
       "Nâng ngón trỏ cao khoảng 5 cm (50 mm) ngay phía trên điểm vừa chạm để chuẩn hóa tỷ lệ cao "
       "Cam-2.",
       "height_calibration", true, false, 50.0, 15.0, true, 1u, "bare_finger",
       std::string("hover_50mm")},
      {"up_down_motion_sweep", "Up-Down Vertical Motion Sweep (~35 mm)",
       "Di chuyển ngón tay lên xuống (~35 mm)",
       "Move your pointing finger smoothly up and down above the sheet and capture mid-lift (~35 "
       "mm).",
       "Đưa ngón trỏ lên xuống nhẹ trên trang giấy và chụp ở tầm giữa (~35 mm).", "touch_hover",
       true, false, 35.0, 15.0, true, 1u, "bare_finger", std::nullopt},
      {"pen_hover_10mm", "Pen / Pencil Hovering (10 mm)", "Cầm bút lơ lửng trên giấy (10 mm)",
       "Hold a pen or pencil in a writing grip about 10 mm above the worksheet without touching "
       "paper.",
       "Cầm bút ở tư thế viết cách mặt giấy khoảng 10 mm, chưa đặt ngòi xuống giấy.",
       "tool_disambiguation", true, false, 10.0, 10.0, std::nullopt, std::nullopt, "pen_or_pencil",
       std::nullopt},
      {"pen_touch_write_0mm", "Pen / Pencil Touching Paper to Write (0 mm)",
       "Đặt ngòi bút chạm giấy viết (0 mm)",
       "Place the pen or pencil tip onto the worksheet as if circling or writing an answer (0 mm).",
       "Đặt đầu bút chạm trực tiếp lên trang giấy như đang khoanh tròn hoặc viết bài (0 mm).",
       "tool_disambiguation", true, true, 0.0, 10.0, std::nullopt, std::nullopt, "pen_or_pencil",
       std::nullopt},
      {"five_fingers_open_palm", "Five Fingers Open Palm (~30 mm)",
       "Xòe 5 ngón bàn tay mở (~30 mm)",
       "Hold all five fingers open flat above the worksheet (~30 mm); the system must NOT trigger "
       "touch.",
       "Xòe cả 5 ngón tay cách mặt giấy khoảng 30 mm; hệ thống không được nhận nhầm là chạm.",
       "multi_finger", false, false, 30.0, 20.0, false, 5u, "five_fingers_palm", std::nullopt},
      {"two_fingers_one_touch_one_high", "Two Fingers: One Touching, One Raised",
       "Hai ngón tay: 1 ngón chạm, 1 ngón giơ cao",
       "Extend two fingers with the active finger touching paper (0 mm) while the second finger "
       "stays elevated.",
       "Duỗi 2 ngón với 1 ngón chạm giấy (0 mm) và ngón còn lại giữ cao hơn mặt giấy.",
       "multi_finger", true, true, 0.0, 10.0, true, 2u, "bare_finger", std::nullopt},
      {"real_object_presentation", "Real Object Over Worksheet (No Finger Touch)",
       "Đặt vật thật lên trang giấy (Không chạm tay)",
       "Place a real study object (flashcard, eraser, toy, cup) on or over the sheet with hands "
       "pulled back.",
       "Đặt một vật thật (gôm, thẻ học, đồ vật nhỏ) trên trang giấy và rút tay ra khỏi vùng nhìn.",
       "false_positive_guard", false, false, std::nullopt, 15.0, false, 0u, "real_object",
       std::nullopt},
      {"reading_rest_margin", "Casual Reading / Resting Hand on Margin",
       "Tay đặt nghỉ ở lề giấy khi đọc bài",
       "Rest your relaxed hand or C-curl fingers near the outer paper margin as when reading "
       "quietly.",
       "Đặt tay thả lỏng ở lề ngoài trang giấy như khi đang đọc sách bình thường.",
       "false_positive_guard", false, false, std::nullopt, 15.0, false, std::nullopt,
       "resting_hand", std::nullopt}};
}

// Linear search over a freshly built catalog; an unknown or empty id gives std::nullopt.
std::optional<HitlScenarioSpec> scenario_by_id(std::string_view id) {
  // The temporary vector lives until the loop ends and belongs to this call alone, so the match
  // can be moved out without affecting later lookups.
  for (HitlScenarioSpec& spec : scenarios_catalog())
    if (spec.scenario_id == id) return std::move(spec);
  return std::nullopt;
}

// Ids in `top3` are not validated: one that the catalog lacks stays in the pack and merely cannot
// raise its Cam-2 flag. An empty `top3` gives an empty pack that needs no Cam-2.
std::vector<HitlCapturePack> build_packs(std::vector<std::string> top3) {
  std::vector<std::string> all_ids;
  for (const HitlScenarioSpec& spec : scenarios_catalog()) all_ids.push_back(spec.scenario_id);
  // One Cam-2 scenario is enough. With real_object_presentation followed by pen_hover_10mm, the
  // first leaves the flag false, the second sets it and ends the search.
  bool top3_needs_cam2 = false;
  for (const std::string& id : top3) {
    auto spec = scenario_by_id(id);
    if (spec && spec->requires_cam2) {
      top3_needs_cam2 = true;
      break;
    }
  }
  std::vector<HitlCapturePack> packs;
  // The ids run 0, 50, 10 mm, not in catalog order, to match the three steps named in the pack's
  // description.
  packs.push_back(
      pack_with(kPackTexts[0], {"touch_index_0mm", "lift_index_50mm", "hover_index_10mm"}, true));
  // The flag is written by hand and agrees with the catalog, where none of these three rows needs
  // Cam-2. Changing requires_cam2 on one of them means changing it here too.
  packs.push_back(pack_with(
      kPackTexts[1], {"real_object_presentation", "five_fingers_open_palm", "reading_rest_margin"},
      false));
  // Must stay after the loop above, since the move empties `top3`.
  packs.push_back(pack_with(kPackTexts[2], std::move(top3), top3_needs_cam2));
  packs.push_back(pack_with(kPackTexts[3], std::move(all_ids), true));
  return packs;
}

// The key names come from HitlScenarioSpec::json_fields(), so a renamed key is changed there and
// not here.
Json hitl_scenario_to_json(const HitlScenarioSpec& spec) {
  return Json(spec);
}

}  // namespace sorvik::lab
