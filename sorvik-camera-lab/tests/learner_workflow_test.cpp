// The learner workflow guide's stages, the speech-overlap arbiter's rows and
// the self-test probe over both.
#include <gtest/gtest.h>

#include <span>

#include "learner_workflow/self_test_probe.hpp"
#include "learner_workflow/speech_overlap.hpp"
#include "learner_workflow/workflow_guide.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab::learner_workflow {
namespace {

// Goes through the same two steps for each row: strict parsing, then decoding into the record
// type. Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value. After a failure the row carries on with a default record, so the
// mismatched keys reported next are a consequence of the first message.
template <JsonRecord T>
T request_from(std::string_view text) {
  auto json = parse_json_strict(text);
  EXPECT_TRUE(json) << text;
  // An empty object stands in when parsing failed, so decoding still has an input and the
  // remaining rows still run.
  auto record = decode_record<T>(json.value_or(Json::object()));
  EXPECT_TRUE(record) << text << ": " << (record ? "" : record.error().chain());
  return record.value_or(T{});
}

// A request body and the keys of the reply it must give.
struct Case {
  // Printed with the key of each mismatch, which is how a failing row is found in a long table.
  const char* name;
  // Fields left out keep the record's defaults, so a row lists just the inputs that matter to it.
  const char* request;
  // Need not be the complete reply. A null here is a real expectation: the key has to be present
  // and hold null.
  const char* expected;
};

// Every expected key holds the same value in the reply to each request.
template <JsonRecord Request, typename Decide>
void expect_replies(std::span<const Case> cases, Decide decide) {
  for (const Case& c : cases) {
    // The decision is compared in its JSON form, so the key names and the spelling of stage,
    // action and policy values are tested along with the choice itself.
    const Json actual = Json(decide(request_from<Request>(c.request)));
    const Json expected = parse_json_strict(c.expected).value();
    // Walks the expected keys alone, so extra keys in the reply go unnoticed. A key missing from
    // the reply turns into the text <absent>, which differs from null; without that default, a
    // dropped autoAdvanceToStage could not be told from one that is null.
    for (const auto& [key, value] : expected.items())
      EXPECT_EQ(actual.value(key, Json("<absent>")), value) << c.name << ": " << key;
  }
}

// In the tester edition a running capture wins over everything else. After that the rows climb: no
// camera gives tester_power_cameras, a camera alone gives tester_lock_worksheet, and a locked
// sheet gives either the guided run, when samples are wanted, or the live touch check. The edition
// is trimmed and lowercased, and it forces the advanced complexity even when the request says
// simple. The learning way is echoed back but does not change a tester's stage.
TEST(WorkflowGuide, StagesActionsAndAutoAdvance) {
  // For the computer_key way the active tab picks the stage, and finished work decides where to go
  // next. Empty parts are skipped: with 2 of 2 quizzes solved, no match items and 3 writing items,
  // the next stage is cs_writing; with nothing after the quizzes it is cs_complete. A part with a
  // total of zero is not treated as finished, so the writing tab of an empty deck offers no next
  // stage. cs_complete becomes the current stage when the whole deck is done and the writing tab
  // is open; the same finished deck on the flashcards tab stays on cs_flashcards.
  const Case cases[] = {
      {"empty request", "{}",
       R"j({"edition":"learner","learnerComplexity":"simple","learningWay":"paper_direct",
           "stageId":"camera_off","stepIndex":1,"totalSteps":4,"primaryAction":"start_1cam",
           "visiblePanel":"welcome_intake","ctaLabelEn":"Turn on Camera & Start",
           "autoAdvanceToStage":null,"speechOverlapPolicy":"smart_coalesce","ok":true})j"},
      // Editions.
      {"tester with blanks and capitals",
       R"j({"edition":" Tester ","learnerComplexity":"simple"})j",
       R"j({"edition":"tester","learnerComplexity":"advanced","stageId":"tester_power_cameras",
           "stepIndex":1,"totalSteps":3,"primaryAction":"start_1cam",
           "visiblePanel":"tester_full_lab",
           "headlineEn":"Step 1: Turn on your camera to begin testing","ctaLabelEn":"Start Camera"})j"},
      {"running capture wins", R"j({"edition":"tester","hitlRunning":true})j",
       R"j({"stageId":"tester_follow_hitl_prompt","stepIndex":3,"totalSteps":3,
           "primaryAction":"tester_follow_hitl_prompt","autoAdvanceToStage":null})j"},
      {"tester, sheet locked, 3 samples wanted",
       R"j({"edition":"tester","cam1Active":true,"bookLocked":true,"activeLearningNeededCount":3})j",
       R"j({"stageId":"tester_run_guided_hitl","stepIndex":3,"ctaLabelEn":"Run Guided Test (3)",
           "ctaLabelVi":"Chạy bài đo mẫu (3)",
           "headlineEn":"Step 3: Sheet locked — test live touch or capture 3 quick samples"})j"},
      {"tester, sheet locked", R"j({"edition":"tester","cam1Active":true,"bookLocked":true})j",
       R"j({"stageId":"tester_verify_live_touch","stepIndex":3,"ctaLabelEn":"Open Guided Test"})j"},
      {"tester, camera only", R"j({"edition":"tester","cam1Active":true})j",
       R"j({"stageId":"tester_lock_worksheet","stepIndex":2,"primaryAction":"tester_lock_worksheet"})j"},
      {"tester, two cameras", R"j({"edition":"tester","connectedCameraCount":2})j",
       R"j({"stageId":"tester_power_cameras","primaryAction":"start_2cam_3d",
           "headlineEn":"Step 1: Turn on 2-Cam 3D (2 cameras ready)",
           "headlineVi":"Bước 1: Bật 2-Cam 3D (2 camera sẵn sàng)","ctaLabelEn":"Start 2-Cam 3D"})j"},
      {"tester ignores the way", R"j({"edition":"TESTER","learningWay":"computer_key"})j",
       R"j({"stageId":"tester_power_cameras","learningWay":"computer_key"})j"},
      // Ways.
      {"way2 in capitals", R"j({"learningWay":"WAY2"})j",
       R"j({"learningWay":"computer_key","stageId":"cs_flashcards","stepIndex":1,
           "primaryAction":"cs_focus_card","visiblePanel":"cs_single_focus_card",
           "autoAdvanceToStage":null})j"},
      {"Computer", R"j({"learningWay":"Computer"})j", R"j({"learningWay":"computer_key"})j"},
      {"way3", R"j({"learningWay":"way3"})j", R"j({"learningWay":"paper_direct"})j"},
      // Way 2 deck.
      {"writing tab, deck done",
       R"j({"learningWay":"computer_key","csActiveTab":"writing","csCardsExplored":4,
           "csCardsTotal":4,"csQuizzesSolved":2,"csQuizzesTotal":2,"csMatchCompleted":true,
           "csMatchTotal":3,"csWritingCompleted":1,"csWritingTotal":1})j",
       R"j({"stageId":"cs_complete","stepIndex":4,"primaryAction":"cs_next_lesson",
           "visiblePanel":"cs_lesson_complete","autoAdvanceToStage":null,
           "ctaLabelEn":"Next Lesson"})j"},
      {"flashcards tab, deck done",
       R"j({"learningWay":"computer_key","csActiveTab":"flashcards","csCardsExplored":4,
           "csCardsTotal":4,"csQuizzesSolved":2,"csQuizzesTotal":2,"csMatchCompleted":true,
           "csMatchTotal":3,"csWritingCompleted":1,"csWritingTotal":1})j",
       R"j({"stageId":"cs_flashcards","autoAdvanceToStage":"cs_quizzes"})j"},
      {"quizzes solved, no match",
       R"j({"learningWay":"computer_key","csActiveTab":"quizzes","csQuizzesSolved":2,
           "csQuizzesTotal":2,"csWritingTotal":3})j",
       R"j({"stageId":"cs_quizzes","stepIndex":2,"visiblePanel":"cs_single_quiz",
           "autoAdvanceToStage":"cs_writing","ctaLabelEn":"Continue"})j"},
      {"quizzes solved, nothing after",
       R"j({"learningWay":"computer_key","csActiveTab":"quiz","csQuizzesSolved":2,
           "csQuizzesTotal":2})j",
       R"j({"stageId":"cs_quizzes","autoAdvanceToStage":"cs_complete"})j"},
      {"quizzes unsolved", R"j({"learningWay":"computer_key","csActiveTab":"quizzes",
           "csQuizzesSolved":1,"csQuizzesTotal":2,"csWritingTotal":3})j",
       R"j({"stageId":"cs_quizzes","autoAdvanceToStage":null})j"},
      {"match done", R"j({"learningWay":"computer_key","csActiveTab":"smart_match",
           "csMatchCompleted":true,"csMatchTotal":2,"csWritingTotal":1})j",
       R"j({"stageId":"cs_match","stepIndex":3,"primaryAction":"cs_smart_match",
           "autoAdvanceToStage":"cs_writing"})j"},
      {"write in capitals is the writing tab", R"j({"learningWay":"computer_key",
           "csActiveTab":" WRITE ","csWritingTotal":2})j",
       R"j({"stageId":"cs_writing","stepIndex":4,"autoAdvanceToStage":null})j"},
      {"writing done, cards left", R"j({"learningWay":"computer_key","csActiveTab":"writing",
           "csCardsTotal":5,"csWritingCompleted":2,"csWritingTotal":2})j",
       R"j({"stageId":"cs_writing","autoAdvanceToStage":"cs_complete"})j"},
      {"writing tab, nothing in the deck",
       R"j({"learningWay":"computer_key","csActiveTab":"writing"})j",
       R"j({"stageId":"cs_writing","autoAdvanceToStage":null})j"},
      {"cards is the flashcards tab", R"j({"learningWay":"computer_key","csActiveTab":"cards"})j",
       R"j({"stageId":"cs_flashcards"})j"},
      // Way 1 paper.
      {"camera on, sheet not locked", R"j({"cam1Active":true})j",
       R"j({"stageId":"place_paper","stepIndex":2,"primaryAction":"place_worksheet",
           "visiblePanel":"live_camera_only"})j"},
      {"step absent: point and listen", R"j({"cam1Active":true,"bookLocked":true})j",
       R"j({"stageId":"point_listen","stepIndex":3,"autoAdvanceToStage":null,
           "ctaLabelEn":"Next: Speak with Quiblo"})j"},
      {"no spots, 1 explored",
       R"j({"cam1Active":true,"bookLocked":true,"exploredHotspotsCount":1})j",
       R"j({"stageId":"point_listen","autoAdvanceToStage":"speak"})j"},
      {"2 spots, 1 explored", R"j({"cam1Active":true,"bookLocked":true,"totalHotspotsCount":2,
           "exploredHotspotsCount":1})j",
       R"j({"autoAdvanceToStage":null})j"},
      {"2 spots, 2 explored, writing boxes", R"j({"cam1Active":true,"bookLocked":true,
           "totalHotspotsCount":2,"exploredHotspotsCount":2,"hasWritingBoxes":true})j",
       R"j({"autoAdvanceToStage":"write_grade","ctaLabelEn":"Next: Write & Grade"})j"},
      {"10 spots, 2 explored", R"j({"cam1Active":true,"bookLocked":true,"totalHotspotsCount":10,
           "exploredHotspotsCount":2})j",
       R"j({"autoAdvanceToStage":null})j"},
      {"10 spots, 3 explored", R"j({"cam1Active":true,"bookLocked":true,"totalHotspotsCount":10,
           "exploredHotspotsCount":3})j",
       R"j({"autoAdvanceToStage":"speak"})j"},
      {"1 explored and the quiz solved", R"j({"cam1Active":true,"bookLocked":true,
           "totalHotspotsCount":10,"exploredHotspotsCount":1,"paperQuizSolved":true})j",
       R"j({"autoAdvanceToStage":"speak"})j"},
      {"none explored, quiz solved", R"j({"cam1Active":true,"bookLocked":true,
           "paperQuizSolved":true})j",
       R"j({"autoAdvanceToStage":null})j"},
      {"step 3", R"j({"cam1Active":true,"bookLocked":true,"activePaperStep":3})j",
       R"j({"stageId":"write_grade","stepIndex":4,"primaryAction":"write_and_grade",
           "autoAdvanceToStage":null})j"},
      {"step 3 graded", R"j({"cam1Active":true,"bookLocked":true,"activePaperStep":3,
           "paperWritingGraded":true})j",
       R"j({"stageId":"write_grade","autoAdvanceToStage":"speak"})j"},
      {"step 200", R"j({"cam1Active":true,"bookLocked":true,"activePaperStep":200})j",
       R"j({"stageId":"speak","stepIndex":4,"visiblePanel":"voice_card_only"})j"},
      {"one camera", R"j({"connectedCameraCount":1})j", R"j({"primaryAction":"start_1cam"})j"},
      {"two cameras", R"j({"connectedCameraCount":2})j",
       R"j({"primaryAction":"start_2cam_3d","ctaLabelEn":"Turn on 2-Cam 3D & Start"})j"},
      // Policies and complexity.
      {"let_finish in capitals", R"j({"speechOverlapPolicy":" LET_FINISH "})j",
       R"j({"speechOverlapPolicy":"let_finish"})j"},
      {"unknown policy", R"j({"speechOverlapPolicy":"pro"})j",
       R"j({"speechOverlapPolicy":"smart_coalesce"})j"},
      {"empty policy", R"j({"speechOverlapPolicy":""})j",
       R"j({"speechOverlapPolicy":"smart_coalesce"})j"},
      {"advanced learner", R"j({"learnerComplexity":" Advanced"})j",
       R"j({"learnerComplexity":"advanced"})j"},
      // The probe's four guide cases.
      {"probe 1", R"j({"edition":"learner","learnerComplexity":"simple",
           "learningWay":"paper_direct","connectedCameraCount":2,"activePaperStep":0})j",
       R"j({"stageId":"camera_off","primaryAction":"start_2cam_3d","visiblePanel":"welcome_intake"})j"},
      {"probe 2", R"j({"edition":"learner","learnerComplexity":"simple",
           "learningWay":"paper_direct","cam1Active":true,"bookLocked":true,
           "hasWritingBoxes":true,"activePaperStep":2,"exploredHotspotsCount":3,
           "totalHotspotsCount":4})j",
       R"j({"stageId":"point_listen","autoAdvanceToStage":"write_grade"})j"},
      {"probe 3", R"j({"learningWay":"computer_key","csActiveTab":"flashcards",
           "csCardsExplored":4,"csCardsTotal":4,"csQuizzesTotal":2,"activePaperStep":0})j",
       R"j({"stageId":"cs_flashcards","autoAdvanceToStage":"cs_quizzes",
           "visiblePanel":"cs_single_focus_card"})j"},
      {"probe 4", R"j({"edition":"tester","learnerComplexity":"","learningWay":"",
           "csActiveTab":"","speechOverlapPolicy":"","cam1Active":true,"bookLocked":true,
           "activeLearningNeededCount":3})j",
       R"j({"stageId":"tester_run_guided_hitl","stepIndex":3,"speechOverlapPolicy":"smart_coalesce",
           "learningWay":"paper_direct"})j"},
  };
  // On paper, leaving point_listen depends on the spots explored. With 10 spots, 2 explored is too
  // few and 3 is enough; with 2 spots both are needed; with no spots known, 1 will do. A solved
  // quiz lowers the bar to 1 of 10 but cannot replace exploring, since 0 explored still gives
  // null. Writing boxes send the learner to write_grade, otherwise the next stage is speak. A step
  // of 200 lands on speak instead of failing. The request type is named here because the arguments
  // do not reveal it.
  expect_replies<WorkflowEvaluateRequest>(cases, evaluate_workflow);
}

// The layout figures come back for an empty request, so a client can rely on them before any
// camera or sheet is ready. Three of them reappear as boundaries in the speech table: 170 ms of
// settling, 1100 ms of same-target guard and 140 ms between click sounds.
TEST(WorkflowGuide, FixedContractAndUnusedFields) {
  const WorkflowEvaluation plain = evaluate_workflow({});
  EXPECT_EQ(Json(plain)["layoutStability"],
            parse_json_strict(R"j({"coalesceSettleMs":170,"iframeHeightRatchet":true,
                "paperKeyBarLatched":true,"reservedFeedbackSlots":true,
                "sameTargetFinishGuardMs":1100,"sfxCooldownMs":140,"zeroClsLocked":true})j")
                .value());
  // The whole replies are compared, so neither field may influence any key. In particular,
  // cam2_active on its own does not select the two-camera start; the table's rows get that from
  // connectedCameraCount.
  WorkflowEvaluateRequest other;
  other.active_page_tag_id = 7;
  other.cam2_active = true;
  EXPECT_EQ(Json(evaluate_workflow(other)), Json(plain));
}

// The search looks forward from the named stage through quizzes, match and writing, and returns
// the first one whose total is above zero. Totals are filled in from the back of the deck to the
// front, so each step places a nearer stage in the way and the answer from flashcards moves from
// cs_writing to cs_match to cs_quizzes. Progress counts stay at zero throughout; the totals alone
// change the result.
TEST(WorkflowGuide, NextNonEmptyDeckStage) {
  WorkflowEvaluateRequest r;
  r.cs_writing_total = 2;
  EXPECT_EQ(next_non_empty_cs_stage(r, "flashcards"), "cs_writing");
  // Starting later in the deck gives the same answer, because writing is still ahead of match.
  EXPECT_EQ(next_non_empty_cs_stage(r, "match"), "cs_writing");
  r.cs_match_total = 1;
  EXPECT_EQ(next_non_empty_cs_stage(r, "flashcards"), "cs_match");
  r.cs_quizzes_total = 1;
  EXPECT_EQ(next_non_empty_cs_stage(r, "flashcards"), "cs_quizzes");
  // Nothing follows writing, so the filled quiz and match parts behind it are not offered again.
  EXPECT_EQ(next_non_empty_cs_stage(r, "writing"), "cs_complete");
  // The request field csActiveTab accepts cards as another name for flashcards, but this function
  // does not. An unknown name gives cs_complete even though all three later parts hold items, so a
  // caller has to pass the normalized tab name.
  EXPECT_EQ(next_non_empty_cs_stage(r, "cards"), "cs_complete");
  r.cs_writing_total = 0;
  // Match and quizzes both still have one item here. Completion after match therefore shows that
  // the search neither wraps round nor returns the stage it started from.
  EXPECT_EQ(next_non_empty_cs_stage(r, "match"), "cs_complete");
}

// The rows fix an order of precedence. An explicit stop comes first, but only when something is
// speaking or pending; otherwise the request is spoken like any other. An urgent prompt comes next
// and cancels even the same target. The same-target guard follows and holds under instant_switch
// too, as the 500 ms row shows. The policy rows come after that, and coalescing takes what is
// left. Moving the guard behind the policies would cut off and restart a phrase when the learner
// touches the same spot again.
TEST(SpeechOverlap, ArbitrationRows) {
  // The boundaries are tested one millisecond apart. A click sound is refused at 139 ms and
  // allowed at 140 ms, and an absent gap also refuses it. The same target is left to finish at
  // 1099 ms and coalesced at 1100 ms. A long enough gap does not always allow the sound: the stop
  // row has 900 ms and the same-target row 999 ms, yet both refuse it. Target ids are trimmed
  // before comparison but keep their case, and two blank ids do not count as the same target.
  const Case cases[] = {
      {"silence, no click gap", "{}",
       R"j({"ok":true,"policy":"smart_coalesce","action":"speak_immediate","delayMs":0,
           "cancelActive":false,"interruptReason":null,"updateVisualImmediately":true,
           "allowSfx":false})j"},
      {"silence, 139 ms since a click", R"j({"sinceLastSfxMs":139})j", R"j({"allowSfx":false})j"},
      {"silence, 140 ms since a click", R"j({"sinceLastSfxMs":140})j",
       R"j({"action":"speak_immediate","allowSfx":true})j"},
      {"A1 stop while speaking", R"j({"isExplicitStopToggle":true,"isCurrentlySpeaking":true,
           "sinceLastSfxMs":900})j",
       R"j({"action":"stop_toggle","interruptReason":"user_stop","cancelActive":true,"delayMs":0,
           "updateVisualImmediately":false,"allowSfx":false})j"},
      {"A1 stop while pending", R"j({"isExplicitStopToggle":true,"coalescePending":true})j",
       R"j({"action":"stop_toggle","cancelActive":true})j"},
      {"stop with nothing playing", R"j({"isExplicitStopToggle":true,"sinceLastSfxMs":200})j",
       R"j({"action":"speak_immediate","cancelActive":false,"interruptReason":null,
           "allowSfx":true})j"},
      {"A2 urgent while pending", R"j({"isUrgentSystemPrompt":true,"coalescePending":true})j",
       R"j({"action":"speak_immediate","cancelActive":true,"interruptReason":null})j"},
      {"A2 urgent while speaking", R"j({"isUrgentSystemPrompt":true,"isCurrentlySpeaking":true,
           "activeTargetId":"hs_1","nextTargetId":"hs_1","sinceLastSfxMs":140})j",
       R"j({"action":"speak_immediate","cancelActive":true,"interruptReason":"system_prompt",
           "allowSfx":true})j"},
      {"A4 same target at 1099 ms", R"j({"isCurrentlySpeaking":true,"activeTargetId":"hs_1",
           "nextTargetId":"hs_1","activeSpokenElapsedMs":1099,"sinceLastSfxMs":999})j",
       R"j({"action":"let_current_finish_same_target","cancelActive":false,
           "interruptReason":null,"updateVisualImmediately":true,"allowSfx":false})j"},
      {"A7 same target at 1100 ms", R"j({"isCurrentlySpeaking":true,"activeTargetId":"hs_1",
           "nextTargetId":"hs_1","activeSpokenElapsedMs":1100})j",
       R"j({"action":"coalesce_latest_wins","interruptReason":"rapid_play_coalesce",
           "cancelActive":true,"delayMs":170})j"},
      {"blanks around the ids", R"j({"isCurrentlySpeaking":true,"activeTargetId":" hs_1",
           "nextTargetId":"hs_1 "})j",
       R"j({"action":"let_current_finish_same_target"})j"},
      {"ids differ in case", R"j({"isCurrentlySpeaking":true,"activeTargetId":"HS_1",
           "nextTargetId":"hs_1"})j",
       R"j({"action":"coalesce_latest_wins"})j"},
      {"all-blank active id", R"j({"isCurrentlySpeaking":true,"activeTargetId":"  ",
           "nextTargetId":"  "})j",
       R"j({"action":"coalesce_latest_wins"})j"},
      {"no active id", R"j({"isCurrentlySpeaking":true,"nextTargetId":"hs_1"})j",
       R"j({"action":"coalesce_latest_wins"})j"},
      {"A4 before the policy rows", R"j({"policy":"instant_switch","isCurrentlySpeaking":true,
           "activeTargetId":"hs_1","nextTargetId":"hs_1","activeSpokenElapsedMs":500})j",
       R"j({"action":"let_current_finish_same_target","policy":"instant_switch"})j"},
      {"A5 let_finish while speaking", R"j({"policy":"let_finish","isCurrentlySpeaking":true,
           "activeTargetId":"hs_1","nextTargetId":"hs_2","sinceLastSfxMs":500})j",
       R"j({"action":"let_current_finish_policy","cancelActive":false,"interruptReason":null,
           "allowSfx":false,"updateVisualImmediately":true})j"},
      {"let_finish, only pending", R"j({"policy":"let_finish","coalescePending":true,
           "sinceLastSfxMs":500})j",
       R"j({"action":"coalesce_latest_wins","delayMs":170,"cancelActive":false,
           "interruptReason":null,"allowSfx":true})j"},
      {"A6 instant switch, capitals and blanks", R"j({"policy":" Instant_Switch ",
           "isCurrentlySpeaking":true,"activeTargetId":"hs_1","nextTargetId":"hs_2",
           "activeSpokenElapsedMs":1500,"sinceLastSfxMs":140})j",
       R"j({"policy":"instant_switch","action":"speak_immediate","interruptReason":"next_zone_switch",
           "cancelActive":true,"delayMs":0,"allowSfx":true})j"},
      {"A6 instant switch, only pending", R"j({"policy":"instant_switch","coalescePending":true})j",
       R"j({"action":"speak_immediate","interruptReason":null,"cancelActive":false})j"},
      {"unknown policy", R"j({"policy":"pro","isCurrentlySpeaking":true})j",
       R"j({"policy":"smart_coalesce","action":"coalesce_latest_wins"})j"},
      // The probe's four speech cases.
      {"probe 5", R"j({"policy":"smart_coalesce","nextTargetId":"hs_1","sinceLastSfxMs":500})j",
       R"j({"action":"speak_immediate","delayMs":0})j"},
      {"probe 6", R"j({"policy":"smart_coalesce","activeTargetId":"hs_1","nextTargetId":"hs_1",
           "activeSpokenElapsedMs":240,"sinceLastSfxMs":240,"isCurrentlySpeaking":true})j",
       R"j({"action":"let_current_finish_same_target","cancelActive":false})j"},
      {"probe 7", R"j({"policy":"smart_coalesce","activeTargetId":"hs_1","nextTargetId":"hs_2",
           "activeSpokenElapsedMs":180,"sinceLastSfxMs":60,"isCurrentlySpeaking":true})j",
       R"j({"action":"coalesce_latest_wins","interruptReason":"rapid_play_coalesce",
           "delayMs":170,"cancelActive":true,"allowSfx":false})j"},
      {"probe 8", R"j({"policy":"let_finish","activeTargetId":"hs_1","nextTargetId":"hs_2",
           "activeSpokenElapsedMs":400,"sinceLastSfxMs":400,"isCurrentlySpeaking":true})j",
       R"j({"action":"let_current_finish_policy","cancelActive":false})j"},
  };
  // cancelActive and interruptReason do not always go together. An urgent prompt over pending
  // speech cancels with a null reason, while the same prompt over running speech gives
  // system_prompt. Under let_finish and instant_switch, pending speech alone is neither cancelled
  // nor given a reason. let_finish therefore protects just speech that is already audible: a
  // merely pending phrase is coalesced with the 170 ms delay, as under smart_coalesce.
  expect_replies<SpeechArbitrateRequest>(cases, arbitrate_speech_overlap);
}

TEST(SpeechOverlap, NormalizeEchoesTheTrimmedInput) {
  // Blanks and the tab are trimmed and capitals lowered. The fallback "?" is not a policy name, so
  // an unexpected error shows up as a plain mismatch.
  EXPECT_EQ(normalize_speech_overlap_policy("  Let_Finish\t").value_or("?"), "let_finish");
  EXPECT_EQ(normalize_speech_overlap_policy("instant_switch").value_or("?"), "instant_switch");
  // Starts with the quote that closes the echoed input, so both messages below can be built from
  // it.
  const std::string tail = "': expected 'smart_coalesce', 'let_finish', or 'instant_switch'.";
  // The echo keeps the capitals and the inner blank, so the message shows what the caller wrote
  // and not the lowercased form used for matching. Both tables expect smart_coalesce for an
  // unknown policy, whereas this function reports an error, so the fallback is not part of its own
  // result.
  auto unknown = normalize_speech_overlap_policy("  Pro Mode ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Invalid speechOverlapPolicy 'Pro Mode" + tail);
  // Input that is blank after trimming is an error too, and its message shows an empty pair of
  // quotes.
  auto blank = normalize_speech_overlap_policy(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Invalid speechOverlapPolicy '" + tail);
}

// Calls the probe as a whole and needs just its status. The rows named probe 1 to probe 8 in the
// tables above hold its cases one by one, so when this test fails they help to show which decision
// moved. Change a probe case and its row together, or the two will no longer describe the same
// thing.
TEST(WorkflowSelfTest, ProbeReportsSuccess) {
  const Status probe = run_self_test_probe();
  // The streamed text is evaluated only when the expectation fails, so the error is not read from
  // a successful status.
  EXPECT_TRUE(probe) << probe.error().chain();
}

}  // namespace
}  // namespace sorvik::lab::learner_workflow
