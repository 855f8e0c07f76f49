#include "lesson_intelligence/lesson_records.hpp"

#include "sorvik_common/text.hpp"

namespace sorvik::lab::lesson_intelligence {

std::string default_lang() {
  return "en";
}
std::string default_platform() {
  return "kavrano-sorvik";
}
std::string default_org_id() {
  return "default";
}
std::string default_block_id() {
  return "block-01";
}
std::string default_actor_role() {
  return "learner";
}
std::string default_activity_type() {
  return "general";
}

namespace {

bool is_tag_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string sanitize_short_tag(std::string_view raw, std::string_view fallback,
                               std::size_t max_chars) {
  std::string out;
  // Non-ASCII bytes never pass, so a byte walk drops whole characters.
  for (char c : trim_unicode(raw)) {
    if (out.size() >= max_chars) break;
    if (is_tag_byte(c)) out.push_back(c);
  }
  return out.empty() ? std::string(fallback) : out;
}

std::string sanitize_actor_role(const std::optional<std::string>& raw) {
  if (raw && to_ascii_lower(trim_unicode(*raw)) == "teacher") return "teacher";
  return "learner";
}

std::optional<std::string> valid_lesson_id(std::string_view raw) {
  std::string_view id = trim_unicode(raw);
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id)
    if (!is_tag_byte(c)) return std::nullopt;
  return std::string(id);
}

std::string segment_journal_line(const LessonSegmentRecord& record) {
  return dump_json(OrderedJson(record));
}

Json segment_reply_value(const LessonSegmentRecord& record) {
  return Json(record);
}

Result<LessonSegmentRecord> read_segment_record(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->is_object()) return fail("a segment line must hold one JSON object");
  return decode_record<LessonSegmentRecord>(*parsed);
}

}  // namespace sorvik::lab::lesson_intelligence
