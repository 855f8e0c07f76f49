// Page texts go into the tutor prompts as the page sent them, unescaped: the
// page is the desk's own and the schema bounds what comes back.
#include "gemini/voice_tutor.hpp"

#include "gemini/gemini_upstream.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Used by chat_directly only; the body built for the proxy carries no generation settings. A model
// reply cut off at the token cap is no longer whole JSON, so the turn ends with the default reply.
constexpr GenerationSettings kTutorSettings{.temperature = 0.3, .max_output_tokens = 300};
// Stands in for a missing replyVi on both routes once the upstream has answered with a 2xx status;
// HTTP errors have sentences of their own.
constexpr const char* kHeardYou = "Mình nghe rõ rồi nha bạn!";
constexpr const char* kDefaultEnglishSheet =
    "Everyday English E1 (Phrases: 'How's it going?', 'I'd like a latte', 'Could you repeat?', "
    "'It's worth a shot'; Writing Box 1: Past Tense; Box 2: Fix grammar; Box 3: IELTS "
    "Mini-Answer)";
// Sent as a schema description, not as prompt text, and shared by the two Vietnamese personas so
// that their replies follow the same style.
constexpr const char* kVietnameseReply =
    "Short, warm spoken Southern Vietnamese reply (1-2 sentences, use bạn/coi/nha/vậy, FULL "
    "mandatory Vietnamese Unicode diacritics, zero emojis).";

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The newline goes in front of a line, and only once there is text, so the first line gets none.
// An empty string in the middle leaves a blank line: {"a", "", "b"} gives "a\n\nb".
std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The three property names are the keys chat_directly reads back from the model's text, so a
// rename has to be made in both places. The enum holds the persona's allowed actions, and all
// three fields are required.
Json reply_schema(const char* reply_vi, const char* reply_en, Json actions) {
  return {{"type", "OBJECT"},
          {"properties",
           {{"replyVi", {{"type", "STRING"}, {"description", reply_vi}}},
            {"replyEn", {{"type", "STRING"}, {"description", reply_en}}},
            {"action", {{"type", "STRING"}, {"enum", std::move(actions)}}}}},
          {"required", Json::array({"replyVi", "replyEn", "action"})}};
}

// The fallback is used only when json_string yields no value; a string it does yield is kept, even
// an empty one.
std::string string_or(const Json& object, const char* key, std::string fallback) {
  return json_string(object, key).value_or(std::move(fallback));
}

// Builds no prompt, persona or schema: the step and language go along raw in the body. A request
// that fails outright comes back as an error, while an HTTP refusal comes back as a normal
// response with ok false.
Result<VoiceChatResponse> chat_through_proxy(const GeminiConfig& config, const VoiceChatRequest& r,
                                             const CloudTransport& transport) {
  // The proxy gets the lesson context only; the image never leaves this way.
  const Json body{{"kind", "voice_chat"},           {"transcript", r.transcript},
                  {"activeStep", r.active_step},    {"lastHotspot", r.last_hotspot},
                  {"language", r.language},         {"sheetTitle", r.sheet_title},
                  {"sheetContext", r.sheet_context}};
  auto reply = post_ai_proxy(config, body, transport);
  if (!reply)
    return fail(std::move(reply.error()).context("KV Web voice-chat proxy request failed"));
  VoiceChatResponse out;
  out.elapsed_ms = reply->elapsed_ms;
  // Returning here leaves ok at false, action at "none" and the cost at 0, their defaults. A 503
  // gives the error text "HTTP 503".
  if (reply->status < 200 || reply->status > 299) {
    out.reply_vi = "Xin lỗi bạn, máy chủ gia sư đang bận chút xíu, bạn nói lại thử nha.";
    out.reply_en = "KV Web proxy returned HTTP " + std::to_string(reply->status);
    out.error = "HTTP " + std::to_string(reply->status);
    return out;
  }
  // A 2xx answer without a JSON object is read as {}, so each lookup below takes its default and
  // the learner hears kHeardYou.
  const Json answer = reply->json && reply->json->is_object() ? *reply->json : Json::object();
  // The proxy can still report a failed turn under a 2xx status by sending ok false; only a
  // missing flag counts as success.
  out.ok = json_bool(answer, "ok").value_or(true);
  out.reply_vi = string_or(answer, "replyVi", kHeardYou);
  out.reply_en = string_or(answer, "replyEn", "");
  out.action = string_or(answer, "action", "none");
  // The proxy's own figure, passed on without the rounding that tutor_cost_vnd applies on the
  // direct route.
  out.est_cost_vnd = json_number(answer, "estCostVnd").value_or(0);
  out.error = json_string(answer, "error");
  return out;
}

// The persona is chosen once and drives both the prompt and the schema. If the two came from
// different personas, the prompt could ask for an action that the schema's enum does not allow,
// such as grade in free talk.
Result<VoiceChatResponse> chat_directly(const GeminiConfig& config, const VoiceChatRequest& r,
                                        const CloudTransport& transport) {
  const TutorPersona persona = choose_tutor_persona(r);
  // Stays empty when the page sent no image, so the request then goes out with text alone. An
  // image without a MIME type is sent as JPEG.
  std::optional<InlineImage> image;
  if (!r.image_base64.empty())
    image = InlineImage{r.mime_type.empty() ? "image/jpeg" : r.mime_type, r.image_base64};
  const Json body = direct_request_body(config.flash_model, tutor_prompt(persona, r), image,
                                        tutor_schema(persona), kTutorSettings);
  auto reply = post_direct_generate(config, config.flash_model, body, transport);
  if (!reply) return fail(std::move(reply.error()).context("Gemini voice-chat request failed"));
  // Checked before the status, because even the error message of a refused call is read from the
  // JSON. A body without JSON is therefore an error whatever its status, unlike on the proxy
  // route, and the dereference below needs this check.
  if (!reply->json) return fail("parse Gemini voice-chat JSON");
  const Json& answer = *reply->json;
  VoiceChatResponse out;
  out.elapsed_ms = reply->elapsed_ms;
  // The learner gets the fixed Vietnamese sentence, while the upstream's own message goes into
  // both reply_en and error. The cost stays 0 because it is worked out only after this return.
  if (reply->status < 200 || reply->status > 299) {
    const std::string message = string_at(answer, "/error/message").value_or("API error");
    out.reply_vi = "Xin lỗi bạn, mạng đang bận chút xíu, bạn nói lại thử nha.";
    out.reply_en = message;
    out.error = message;
    return out;
  }
  // Worked out before the reply text is parsed, so a turn that ends in the default reply still
  // reports what its tokens cost.
  out.est_cost_vnd = tutor_cost_vnd(token_count_at(answer, "/usageMetadata/promptTokenCount"),
                                    token_count_at(answer, "/usageMetadata/candidatesTokenCount"));
  // The model's text as it came: fenced or otherwise broken JSON gives the
  // default reply, not a failed turn.
  const std::string text = string_at(answer, "/candidates/0/content/parts/0/text").value_or("{}");
  auto parsed = parse_json_strict(text);
  // Valid JSON that is not an object, such as a bare array, is also replaced by {}, which sends
  // the lookups below to their defaults.
  const Json model_reply = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  out.ok = true;
  out.reply_vi = string_or(model_reply, "replyVi", kHeardYou);
  out.reply_en = string_or(model_reply, "replyEn", "");
  out.action = string_or(model_reply, "action", "none");
  return out;
}

}  // namespace

// Vietnamese and the page personas are the fallbacks: an empty or other language such as "fr"
// gives Vietnamese, and an empty or unknown step gives a page persona. "EN-us" with "Free_Talk"
// gives english_free_talk.
TutorPersona choose_tutor_persona(const VoiceChatRequest& r) {
  const bool english = to_ascii_lower(r.language).starts_with("en");
  const bool free_talk = iequals_ascii(r.active_step, "free_talk");
  if (free_talk)
    return english ? TutorPersona::english_free_talk : TutorPersona::vietnamese_free_talk;
  return english ? TutorPersona::english_page : TutorPersona::vietnamese_page;
}

// An action named in a persona's prompt must also stand in that persona's list in tutor_schema, so
// change the two together. The switch has no default, which lets a compiler warn when a new
// persona is not handled.
std::string tutor_prompt(TutorPersona persona, const VoiceChatRequest& r) {
  switch (persona) {
    // Takes only the step, the last card and the transcript from the request; the sheet title and
    // context are used by the English page persona alone.
    case TutorPersona::vietnamese_page:
      return join_lines({
          "You are the friendly PRYX Southern Vietnamese Leafmark voice tutor sitting beside the "
          "learner.",
          "Current lesson step: '" + r.active_step + "'. Last pointed card: '" + r.last_hotspot +
              "'.",
          "The learner just spoke aloud to the book: " + quoted(r.transcript),
          "Look at the attached photo of their Leafmark page (if provided) and respond naturally "
          "in 1-2 short spoken sentences in warm Southern Vietnamese (bạn, coi, nha, vậy — FULL "
          "Unicode diacritics, zero emojis).",
          "If the learner asks you to grade/check their writing (e.g. 'chấm bài', 'đúng chưa', "
          "'grade', 'check'), set action='grade'.",
          "If they ask to repeat slowly ('đọc chậm', 'chậm lại', 'slow'), set action='read_slow'.",
          "If they ask to read phở bò / bánh mì / cà phê sữa đá / xin chào, set the matching "
          "speak_* action.",
          "Otherwise answer their question or praise their pronunciation and set action='none'.",
      });
    // The braces give `sheet` its own scope; without them the later case labels would jump past
    // its initialisation, which does not compile.
    case TutorPersona::english_page: {
      // The first text that is not blank wins: context, then title, then the built-in sheet.
      // Trimming comes before each test, so a context of spaces with the title "Unit 2" gives
      // "Unit 2".
      std::string_view sheet = trim_unicode(r.sheet_context);
      if (sheet.empty()) sheet = trim_unicode(r.sheet_title);
      if (sheet.empty()) sheet = kDefaultEnglishSheet;
      return join_lines({
          "You are the friendly Kavrano Leafmark English & IELTS voice tutor sitting beside the "
          "learner.",
          "Active lesson sheet: " + std::string(sheet) + ".",
          "Current lesson step: '" + r.active_step + "'. Last pointed item or box: '" +
              r.last_hotspot + "'.",
          "The learner just spoke aloud to the book: " + quoted(r.transcript),
          "Look at the attached photo of their English worksheet (if provided) and respond "
          "naturally in 1-2 short spoken English sentences inside `replyVi` (zero emojis).",
          "If they are doing café, airport travel, or IELTS speaking roleplay, stay warmly in "
          "character and keep the conversation flowing naturally.",
          "If they ask to grade or check their writing ('grade', 'check my writing', 'chấm bài'), "
          "set action='grade'.",
          "If they ask to repeat slowly ('slow', 'repeat slowly', 'đọc chậm'), set "
          "action='read_slow'.",
          "Otherwise answer clearly, praise or gently polish their phrasing, and set "
          "action='none'.",
      });
    }
    // Free talk has no page, so step, hotspot and sheet are left out and the only actions offered
    // are read_slow and none.
    case TutorPersona::vietnamese_free_talk:
      return join_lines({
          "You are the friendly PRYX × Kavrano Sorvik Live Camera AI Southern Vietnamese Tutor in "
          "NO-PAPER Free-Talk Mode.",
          "The learner is chatting with you directly in front of the camera (no paper worksheet "
          "needed) and may show you a real object on camera or practise natural Saigon "
          "Vietnamese conversation.",
          "The learner just said: " + quoted(r.transcript),
          "Look closely at the attached live camera photo (if provided). Respond warmly in 1-2 "
          "short spoken sentences in natural Southern Vietnamese (bạn, coi, nha, vậy — FULL "
          "Unicode diacritics, zero emojis) inside `replyVi`, and a short English gloss in "
          "`replyEn`.",
          "If they ask to repeat slowly, set action='read_slow'; otherwise set action='none'.",
      });
    // Leaves the switch for the return below it, so the function ends in a return on every path.
    case TutorPersona::english_free_talk:
      break;
  }
  // For the English personas the field names do not match the languages: replyVi carries the
  // spoken English reply, and here replyEn carries the Vietnamese tip.
  return join_lines({
      "You are the friendly Kavrano Sorvik Live Camera AI English Tutor in NO-PAPER Free-Talk "
      "Mode.",
      "The learner is talking to you directly in front of the camera (no paper worksheet needed) "
      "and may hold up a real object (cup, pen, phone, book, snack, etc.) or simply chat in "
      "English.",
      "The learner just said: " + quoted(r.transcript),
      "Look closely at the attached live camera photo (if provided). Respond naturally in 1-2 "
      "short spoken English sentences inside `replyVi` (zero emojis) and put a brief Vietnamese "
      "meaning/vocab tip in `replyEn`.",
      "If they ask you to repeat slowly, set action='read_slow'; otherwise set action='none'.",
  });
}

Json tutor_schema(TutorPersona persona) {
  switch (persona) {
    // The only persona with speak_* actions, one for each of the four phrases its prompt lists.
    case TutorPersona::vietnamese_page:
      return reply_schema(kVietnameseReply, "Short 1-sentence English translation (zero emojis).",
                          {"none", "grade", "read_slow", "next_step", "speak_pho", "speak_banh_mi",
                           "speak_ca_phe", "speak_xin_chao"});
    case TutorPersona::english_page:
      return reply_schema(
          "Short, natural, encouraging spoken English tutor reply (1-2 sentences, conversational, "
          "zero emojis).",
          "Short 1-sentence pronunciation/grammar note or Vietnamese gloss (zero emojis).",
          {"none", "grade", "read_slow", "next_step"});
    case TutorPersona::vietnamese_free_talk:
      return reply_schema(kVietnameseReply,
                          "Short 1-sentence English translation or vocab note (zero emojis).",
                          {"none", "read_slow"});
    case TutorPersona::english_free_talk:
      break;
  }
  return reply_schema(
      "Short, lively spoken English tutor reply (1-2 natural sentences, zero emojis). Name any "
      "real object visible in the camera frame if asked, teach 1 natural phrase, and ask 1 "
      "friendly follow-up question.",
      "Short 1-sentence Vietnamese translation or pronunciation/vocab tip (full Unicode "
      "diacritics, zero emojis).",
      {"none", "read_slow"});
}

// Rounding comes last, on the dong amount, so small dollar sums are not lost before the
// conversion; 12.25 dong becomes 12.3.
double tutor_cost_vnd(std::uint64_t prompt_tokens, std::uint64_t candidate_tokens) {
  // Flash prices whatever the model id says, a light one included: the
  // tutor's estimate has always been quoted at flash rates.
  return round_half_away(direct_cost_usd(prompt_tokens, candidate_tokens, false) * kVndPerUsd, 1);
}

// A missing provider is not an error: the caller gets a normal response with ok false, a message
// in both languages and the fixed code ai_provider_unconfigured.
Result<VoiceChatResponse> voice_chat_with_gemini(const GeminiConfig& config,
                                                 const VoiceChatRequest& request,
                                                 const CloudTransport& transport) {
  switch (config.provider) {
    case GeminiProvider::kv_web_proxy:
      return chat_through_proxy(config, request, transport);
    case GeminiProvider::local_lab_key:
      return chat_directly(config, request, transport);
    case GeminiProvider::unconfigured:
      break;
  }
  VoiceChatResponse out;
  out.reply_vi = "Chưa cấu hình tài khoản KV Web proxy hoặc khoá Lab riêng ngoài kho mã.";
  out.reply_en = "Cloud AI proxy or dedicated local lab key is not configured.";
  out.error = "ai_provider_unconfigured";
  return out;
}

}  // namespace sorvik::lab
