/*
 * Turns a snapshot of the page's state into the one stage to show, with its step, action, panel
 * and texts in English and Vietnamese. evaluate_workflow first normalises the free-text settings,
 * then hands over to the tester, computer or paper rules, each an ordered chain whose first
 * fitting branch fills the result through set_stage. No state is kept between calls, so the caller
 * must send its progress each time. The learner rules may also name a stage to move on to, but the
 * evaluation does not move there itself.
 */
#include "learner_workflow/workflow_guide.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sorvik_common/text.hpp"

namespace sorvik::lab::learner_workflow {

std::string default_cs_tab() {
  return "flashcards";
}

// Blanks the text settings and the paper step whatever defaults the type gives them; the other
// fields keep theirs. evaluate_workflow reads such blanks as a simple learner on paper with the
// "smart_coalesce" policy.
WorkflowEvaluateRequest blank_workflow_request() {
  WorkflowEvaluateRequest r;
  r.edition.clear();
  r.learner_complexity.clear();
  r.learning_way.clear();
  r.active_paper_step = 0;
  r.cs_active_tab.clear();
  r.speech_overlap_policy.clear();
  return r;
}

namespace {

bool names(std::string_view text, std::string_view word) {
  return iequals_ascii(trim_unicode(text), word);
}

// Refuses nothing: blank or unknown text means paper, so a new way needs its own spelling here
// before evaluate_workflow can route to it.
std::string normalize_learning_way(std::string_view text) {
  const std::string way = to_ascii_lower(trim_unicode(text));
  return way == "computer_key" || way == "computer" || way == "way2" ? "computer_key"
                                                                     : "paper_direct";
}

// Folds the accepted spellings to the names that computer_stage and next_non_empty_cs_stage
// compare with. Stage ids are not among them: "cs_quizzes" sent back as a tab would read as
// flashcards.
std::string normalize_cs_tab(std::string_view text) {
  const std::string tab = to_ascii_lower(trim_unicode(text));
  if (tab == "quiz" || tab == "quizzes") return "quizzes";
  if (tab == "match" || tab == "smart_match") return "match";
  if (tab == "write" || tab == "writing") return "writing";
  return default_cs_tab();
}

struct Texts {
  std::string headline_en, headline_vi, sub_en, sub_vi, cta_en, cta_vi;
};

// Leaves total_steps and auto_advance_to_stage alone, so a branch that wants either changed must
// set it itself.
void set_stage(WorkflowEvaluation& e, const char* stage_id, std::uint8_t step,
               std::string primary_action, const char* panel, Texts texts) {
  e.stage_id = stage_id;
  e.step_index = step;
  e.primary_action = std::move(primary_action);
  e.visible_panel = panel;
  e.headline_en = std::move(texts.headline_en);
  e.headline_vi = std::move(texts.headline_vi);
  e.sub_en = std::move(texts.sub_en);
  e.sub_vi = std::move(texts.sub_vi);
  e.cta_label_en = std::move(texts.cta_en);
  e.cta_label_vi = std::move(texts.cta_vi);
}

std::string start_action(const WorkflowEvaluateRequest& r) {
  return r.connected_camera_count <= 1 ? "start_1cam" : "start_2cam_3d";
}

// Works down from the most advanced state: a running guided capture wins over camera and lock,
// then comes a locked sheet, then an unlocked one, and last the camera being off. No branch here
// sets auto_advance_to_stage.
void tester_stage(const WorkflowEvaluateRequest& r, WorkflowEvaluation& e) {
  e.total_steps = 3;
  constexpr const char* kPanel = "tester_full_lab";
  // A lock counts only while Camera 1 is on, so a book_locked still set with the camera off does
  // not skip the earlier steps.
  const bool locked = r.cam1_active && r.book_locked;
  if (r.hitl_running) {
    set_stage(e, "tester_follow_hitl_prompt", 3, "tester_follow_hitl_prompt", kPanel,
              {"Guided Test capture in progress", "Đang ghi mẫu kiểm thử có hướng dẫn",
               "Follow the spoken prompt, wait for the 3-second countdown, and hold your hand "
               "pose steady.",
               "Làm theo hướng dẫn đọc, chờ đếm ngược 3 giây và giữ yên tư thế tay.",
               "View Guided Test", "Xem bài đo mẫu"});
  } else if (locked && r.active_learning_needed_count > 0) {
    const std::uint64_t n = r.active_learning_needed_count;
    set_stage(e, "tester_run_guided_hitl", 3, "tester_run_guided_hitl", kPanel,
              {fmt::format("Step 3: Sheet locked — test live touch or capture {} quick samples", n),
               fmt::format("Bước 3: Đã khóa trang — thử chạm trực tiếp hoặc ghi {} mẫu nhanh", n),
               "Point or write on paper to inspect Z-height, or run the 15-second Guided Test "
               "to improve calibration.",
               "Chỉ hoặc viết lên giấy để kiểm tra độ cao Z, hoặc chạy bài đo mẫu 15 giây để "
               "cải thiện độ chuẩn.",
               fmt::format("Run Guided Test ({})", n), fmt::format("Chạy bài đo mẫu ({})", n)});
  } else if (locked) {
    set_stage(e, "tester_verify_live_touch", 3, "tester_verify_live_touch", kPanel,
              {"Step 3: Sheet locked — verify touch, hover, writing, or run self-tests",
               "Bước 3: Đã khóa trang — kiểm tra chạm, lơ lửng, viết hoặc chạy tự kiểm tra",
               "Test pointing and writing on paper directly, or inspect Telemetry and Guided "
               "Test accuracy.",
               "Thử chỉ và viết trực tiếp trên giấy, hoặc mở Telemetry và bài đo mẫu để kiểm tra "
               "độ chính xác.",
               "Open Guided Test", "Mở bài đo mẫu"});
  } else if (r.cam1_active) {
    set_stage(e, "tester_lock_worksheet", 2, "tester_lock_worksheet", kPanel,
              {"Step 2: Place any Leafmark worksheet flat under Camera 1",
               "Bước 2: Đặt phẳng tờ Leafmark dưới Camera 1",
               "Keep the 4 corner tags visible for 1 second to lock sheet pose and 3D height.",
               "Giữ 4 mã góc rõ nét trong 1 giây để tự khóa trang và độ cao 3D.",
               "Open Guided Test", "Mở bài đo mẫu"});
  } else if (r.connected_camera_count <= 1) {
    set_stage(
        e, "tester_power_cameras", 1, start_action(r), kPanel,
        {"Step 1: Turn on your camera to begin testing", "Bước 1: Bật camera để bắt đầu kiểm thử",
         "Turn on Camera 1 so Leafmark can lock your worksheet on the desk.",
         "Bật Camera 1 để Leafmark khóa trang bài học trên bàn.", "Start Camera", "Bật camera"});
  } else {
    const std::uint64_t n = r.connected_camera_count;
    set_stage(e, "tester_power_cameras", 1, start_action(r), kPanel,
              {fmt::format("Step 1: Turn on 2-Cam 3D ({} cameras ready)", n),
               fmt::format("Bước 1: Bật 2-Cam 3D ({} camera sẵn sàng)", n),
               "Start overhead + side 3D tracking now, or use 1 overhead camera.",
               "Bật camera trên cao kết hợp camera cạnh 3D, hoặc chạy 1 camera trên cao.",
               "Start 2-Cam 3D", "Bật 2-Cam 3D"});
  }
}

// An activity with a total of 0 counts as finished, but a deck with no content at all does not.
// For example, 4 of 4 cards and 2 of 2 quizzes with no match or writing is done.
bool deck_done(const WorkflowEvaluateRequest& r) {
  // "Not adding up to 0" means some total is non-zero; a sum could wrap.
  const bool any_content = r.cs_cards_total != 0 || r.cs_quizzes_total != 0 ||
                           r.cs_match_total != 0 || r.cs_writing_total != 0;
  return any_content && r.cs_cards_explored >= r.cs_cards_total &&
         r.cs_quizzes_solved >= r.cs_quizzes_total &&
         (r.cs_match_total == 0 || r.cs_match_completed) &&
         (r.cs_writing_total == 0 || r.cs_writing_completed >= r.cs_writing_total);
}

// `stage` is built before the test, so callers work out the next stage even when it is then
// dropped; that costs only a lookup that changes nothing.
std::optional<std::string> advance_when(bool finished, std::string stage) {
  if (finished) return stage;
  return std::nullopt;
}

void computer_stage(const WorkflowEvaluateRequest& r, WorkflowEvaluation& e) {
  const std::string tab = normalize_cs_tab(r.cs_active_tab);
  // Completion shows only on the writing tab, so it must be tested before the plain writing branch
  // at the end. A learner who finished the deck and goes back to the flashcards still sees the
  // cards.
  if (tab == "writing" && deck_done(r)) {
    set_stage(e, "cs_complete", 4, "cs_next_lesson", "cs_lesson_complete",
              {"Lesson complete — great work!", "Hoàn thành bài học — rất xuất sắc!",
               "You finished every activity in this lesson. Continue to the next worksheet "
               "whenever ready.",
               "Bạn đã hoàn thành toàn bộ hoạt động trong bài này. Bấm tiếp tục để sang bài mới.",
               "Next Lesson", "Bài học tiếp theo"});
  } else if (tab == "flashcards") {
    set_stage(e, "cs_flashcards", 1, "cs_focus_card", "cs_single_focus_card",
              {"Step 1: Listen and flip each card", "Bước 1: Nghe đọc và lật từng thẻ",
               "Finish the cards to move straight into the Quick Quiz automatically.",
               "Xem xong các thẻ sẽ tự động chuyển sang Trắc nghiệm nhanh.", "Next Card",
               "Thẻ tiếp theo"});
    // The total must be non-zero, or 0 of 0 cards would count as finished and name a next stage at
    // once.
    e.auto_advance_to_stage =
        advance_when(r.cs_cards_total > 0 && r.cs_cards_explored >= r.cs_cards_total,
                     next_non_empty_cs_stage(r, "flashcards"));
  } else if (tab == "quizzes") {
    set_stage(e, "cs_quizzes", 2, "cs_focus_quiz", "cs_single_quiz",
              {"Step 2: Pick the best answer", "Bước 2: Chọn đáp án đúng nhất",
               "Each correct answer automatically opens the next question.",
               "Chọn đúng đáp án sẽ tự động chuyển sang câu tiếp theo.", "Continue", "Tiếp tục"});
    e.auto_advance_to_stage =
        advance_when(r.cs_quizzes_total > 0 && r.cs_quizzes_solved >= r.cs_quizzes_total,
                     next_non_empty_cs_stage(r, "quizzes"));
  } else if (tab == "match") {
    set_stage(e, "cs_match", 3, "cs_smart_match", "cs_match_board",
              {"Step 3: Match each pair", "Bước 3: Nối đúng từng cặp từ",
               "Match all pairs to advance automatically to Writing Studio.",
               "Nối xong toàn bộ cặp sẽ tự chuyển sang phần Luyện viết.", "Continue", "Tiếp tục"});
    // The match board reports a finished flag rather than a count, so the total serves here only
    // to rule out an empty board.
    e.auto_advance_to_stage = advance_when(r.cs_match_total > 0 && r.cs_match_completed,
                                           next_non_empty_cs_stage(r, "match"));
  } else {
    set_stage(
        e, "cs_writing", 4, "cs_focus_writing", "cs_single_writing",
        {"Step 4: Write your answer", "Bước 4: Viết câu trả lời của bạn",
         "Tap a starter chip or type your sentence, then press Grade.",
         "Chạm cụm từ gợi ý hoặc gõ câu của bạn rồi bấm Chấm bài.", "Grade Answer", "Chấm bài"});
    e.auto_advance_to_stage = advance_when(
        r.cs_writing_total > 0 && r.cs_writing_completed >= r.cs_writing_total, "cs_complete");
  }
}

// Camera and lock are checked before the page's step, so losing either takes the learner back to
// that stage whatever active_paper_step says. Past them, steps up to 2 listen, 3 writes and
// anything higher speaks.
void paper_stage(const WorkflowEvaluateRequest& r, WorkflowEvaluation& e) {
  if (!r.cam1_active) {
    const bool one = r.connected_camera_count <= 1;
    set_stage(e, "camera_off", 1, start_action(r), "welcome_intake",
              {"Start your paper lesson", "Bắt đầu bài học trên giấy",
               "Have your printed worksheet ready and turn on the camera to begin right away.",
               "Chuẩn bị sẵn tờ bài học rồi bấm Bật camera để bắt đầu học ngay.",
               one ? "Turn on Camera & Start" : "Turn on 2-Cam 3D & Start",
               one ? "Bật camera & Bắt đầu" : "Bật 2-Cam 3D & Bắt đầu"});
  } else if (!r.book_locked) {
    set_stage(e, "place_paper", 2, "place_worksheet", "live_camera_only",
              {"Place your worksheet flat under the camera", "Đặt phẳng tờ bài học dưới camera",
               "Hold hands clear for 1 second — your lesson opens automatically.",
               "Giữ tay ra ngoài 1 giây — bài học sẽ tự động mở ngay.", "Waiting for worksheet...",
               "Đang chờ nhận tờ giấy..."});
  } else if (r.active_paper_step <= 2) {
    // On a sheet without writing boxes the writing stage is passed over: both the button text and
    // the advance target point to speaking.
    const bool boxes = r.has_writing_boxes;
    set_stage(e, "point_listen", 3, "point_and_listen", "mission_card_only",
              {"Point at any word on your worksheet to listen",
               "Chỉ ngón trỏ vào từ bất kỳ trên giấy để nghe đọc",
               "Explore a few phrases and the next step will open automatically.",
               "Nghe vài cụm từ và hệ thống sẽ tự động chuyển sang bước tiếp theo.",
               boxes ? "Next: Write & Grade" : "Next: Speak with Quiblo",
               boxes ? "Tiếp theo: Viết & Chấm" : "Tiếp theo: Nói cùng Quiblo"});
    // Asks for 1 to 3 hotspots, and no more than the sheet has unless it reports none: totals of
    // 0, 2 and 4 give 1, 2 and 3.
    const std::uint64_t threshold =
        r.total_hotspots_count == 0 ? 1 : std::min<std::uint64_t>(r.total_hotspots_count, 3);
    // A solved quiz shortens the exploring but does not replace it: 1 of 5 hotspots with the quiz
    // solved advances, 0 of 5 with it solved does not.
    const bool explored = r.explored_hotspots_count >= threshold ||
                          (r.explored_hotspots_count > 0 && r.paper_quiz_solved);
    e.auto_advance_to_stage = advance_when(explored, boxes ? "write_grade" : "speak");
  } else if (r.active_paper_step == 3) {
    set_stage(e, "write_grade", 4, "write_and_grade", "writing_card_only",
              {"Write your answer on paper, then grade", "Viết câu trả lời lên giấy rồi chấm bài",
               "Lift your hand when done and tap Grade (or point at GRADE on paper).",
               "Viết xong nhấc tay ra và bấm Chấm bài (hoặc chỉ ô GRADE trên giấy).",
               "Grade Writing Now", "Chấm bài viết ngay"});
    e.auto_advance_to_stage = advance_when(r.paper_writing_graded, "speak");
  } else {
    // Shares step 4 with writing and ends the paper path, so no advance is set.
    set_stage(e, "speak", 4, "speak_with_tutor", "voice_card_only",
              {"Speak with your AI tutor", "Nói chuyện trực tiếp với gia sư AI",
               "Tap the mic button to practice speaking aloud about your worksheet.",
               "Bấm nút micro để luyện nói trực tiếp về bài học trên giấy.", "Tap to Speak",
               "Bấm để nói"});
  }
}

}  // namespace

// Expects a tab name as normalize_cs_tab returns it, since the comparison is exact.
std::string next_non_empty_cs_stage(const WorkflowEvaluateRequest& request, std::string_view tab) {
  struct Activity {
    std::string_view after;
    std::uint64_t total;
    const char* stage;
  };
  // Each activity with the tab it follows, in deck order.
  const Activity order[] = {{"flashcards", request.cs_quizzes_total, "cs_quizzes"},
                            {"quizzes", request.cs_match_total, "cs_match"},
                            {"match", request.cs_writing_total, "cs_writing"}};
  // A tab that no activity follows, such as "writing", leaves `from` at the end, so the loop does
  // not run and the answer is "cs_complete".
  const auto* from = std::find_if(std::begin(order), std::end(order),
                                  [&](const Activity& a) { return a.after == tab; });
  // Starts at the activity right after the tab and passes over totals of 0: from "flashcards" with
  // 0 quizzes and 5 pairs to match, the result is "cs_match".
  for (const auto* a = from; a != std::end(order); ++a)
    if (a->total != 0) return a->stage;
  return "cs_complete";
}

// Unrecognised text does not fail; each setting has a fallback. The learning way must be settled
// before the dispatch below, which reads it from the result.
WorkflowEvaluation evaluate_workflow(const WorkflowEvaluateRequest& request) {
  WorkflowEvaluation e;
  const bool tester = names(request.edition, "tester");
  e.edition = tester ? "tester" : "learner";
  e.learner_complexity =
      tester || names(request.learner_complexity, "advanced") ? "advanced" : "simple";
  e.learning_way = normalize_learning_way(request.learning_way);
  // The policy is only reported back to the caller; it does not affect which stage is chosen.
  auto policy = normalize_speech_overlap_policy(request.speech_overlap_policy);
  e.speech_overlap_policy = policy ? std::move(*policy) : default_speech_overlap_policy();
  if (tester)
    tester_stage(request, e);
  else if (e.learning_way == "computer_key")
    computer_stage(request, e);
  else
    paper_stage(request, e);
  return e;
}

}  // namespace sorvik::lab::learner_workflow
