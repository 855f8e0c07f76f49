/*
 * Parses JSON strictly, writes it as text and reads typed members out of it. Parsing sends the
 * library's events through StrictSax, which asks StrictJsonChecks about depth and repeated keys
 * before building the value; the first failure found is the one reported. Writing replaces invalid
 * UTF-8 rather than throwing. The member readers return nothing on a missing key or a wrong type,
 * so callers need no exceptions.
 */
#include "sorvik_common/json.hpp"

#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "sorvik_common/json_streamed_record.hpp"
#include "sorvik_common/json_text.hpp"

namespace sorvik {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// Forwards to the library's DOM builder and watches keys and depth on the way.
class StrictSax {
 public:
  // With false, the builder reports errors by return value instead of throwing.
  explicit StrictSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  // The check comes first, so a container that is too deep never reaches the builder. Returning
  // false stops the parser.
  bool start_object(std::size_t n) { return checks_.enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return checks_.key(k) && dom_.key(k); }
  bool end_object() {
    checks_.leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return checks_.enter() && dom_.start_array(n); }
  bool end_array() {
    checks_.leave();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    checks_.parse_error(ex);
    return false;
  }

  const StrictJsonChecks& checks() const { return checks_; }

 private:
  DomParser dom_;
  StrictJsonChecks checks_;
};

// Invalid UTF-8 becomes the replacement character; the library's default would throw. Non-ASCII
// text is written as it is, and an indent of -1 gives one line.
template <typename J>
std::string dump_with(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

// A container at depth kMaxJsonDepth is still accepted and the next level is refused. On refusal
// no key set is added, so parsing must not continue and leave() must not be called for it.
bool StrictJsonChecks::enter() {
  if (++depth_ > kMaxJsonDepth) {
    failure_ = {JsonParseFailure::Kind::too_deep,
                "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
    return false;
  }
  keys_.emplace_back();  // arrays too, which keeps keys_ aligned with depth
  return true;
}

void StrictJsonChecks::leave() {
  keys_.pop_back();
  --depth_;
}

// Compares within the innermost open object: {"a":{"a":1}} passes, {"a":1,"a":2} fails. Needs an
// earlier enter(), or there is no set to look in.
bool StrictJsonChecks::key(const std::string& k) {
  if (!keys_.back().insert(k).second) {
    failure_ = {JsonParseFailure::Kind::repeated_key, "duplicate field `" + k + "`"};
    return false;
  }
  return true;
}

// An earlier failure is kept, since it says more than a general syntax error.
void StrictJsonChecks::parse_error(const std::exception& ex) {
  if (!failure_) failure_ = {JsonParseFailure::Kind::syntax, ex.what()};
}

JsonParseFailure StrictJsonChecks::failure_or_invalid() const {
  return failure_ ? *failure_ : JsonParseFailure{JsonParseFailure::Kind::syntax, "invalid JSON"};
}

std::expected<Json, JsonParseFailure> parse_json_strict_detailed(std::string_view text) {
  Json root;
  StrictSax sax(root);
  if (auto failed = sax_parse_strict(text, sax, sax.checks())) return std::unexpected(*failed);
  return root;
}

Result<Json> parse_json_strict(std::string_view text) {
  auto parsed = parse_json_strict_detailed(text);
  if (!parsed) return fail(std::move(parsed.error().description));
  return std::move(*parsed);
}

std::string dump_json(const Json& value) {
  return dump_with(value, -1);
}

// Gives the same text as dump_json but adds it to the end of `out` without a string in between.
void append_json(std::string& out, const Json& value) {
  // The library's own serializer, as dump() runs it, writing onto out.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

void write_json(std::ostream& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

// The opening bracket is written with the first element: pushing 1 and 2 builds "[1" and then
// "[1,2", and take() closes it.
void JsonArrayWriter::push_back(const Json& element) {
  text_.push_back(count_++ == 0 ? '[' : ',');
  append_json(text_, element);
}

// With no elements the text has no bracket yet, so one is supplied and the result is "[]".
std::string JsonArrayWriter::take() {
  std::string out = count_ == 0 ? std::string("[") : std::move(text_);
  out.push_back(']');
  // A moved-from string has unspecified content, so it is cleared before the writer is used again.
  text_.clear();
  count_ = 0;
  return out;
}
std::string dump_json(const OrderedJson& value) {
  return dump_with(value, -1);
}
std::string dump_json_pretty(const Json& value) {
  return dump_with(value, 2);
}
std::string dump_json_pretty(const OrderedJson& value) {
  return dump_with(value, 2);
}

// Goes through the shortest decimal that identifies the float, so 0.1f becomes 0.1 and not
// 0.10000000149011612, as a direct cast would give.
double json_f32(float value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

// The pointer refers into `object` and lasts no longer than that member. A key holding null gives
// a pointer to a JSON null, not nullptr.
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Integers are accepted too; beyond 2^53 they may lose precision as a double.
std::optional<double> json_number(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> json_int(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) {
    // is_number_integer() is true for unsigned values as well, and 9223372036854775808 would turn
    // negative in the cast. A float such as 1.0 is not taken as an integer.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values set in code from a signed type are stored as signed even when positive, so they are
  // accepted here unless negative.
  const auto signed_value = v->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

namespace json_detail {

// Cuts the library's tag: "[json.exception.type_error.302] type must be string" becomes "type must
// be string". Other messages pass unchanged.
std::string short_json_message(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

std::string json_type_label(const Json& j) {
  return j.type_name();
}

// Goes by the wording alone. "duplicate field " is how StrictJsonChecks::key begins its message,
// so a change of text there must be made here too.
bool is_complete_record_fault(std::string_view message) {
  for (std::string_view prefix :
       {"missing field ", "duplicate field ", "invalid length ", "invalid type for field "})
    if (message.starts_with(prefix)) return true;
  return false;
}
std::string json_type_label(const OrderedJson& j) {
  return j.type_name();
}

}  // namespace json_detail
}  // namespace sorvik
