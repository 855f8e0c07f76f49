/*
 * Converts lists of hand records between JSON and the RawHandPose and ScoredHandTouch types.
 * Reading funnels into read_list, which decodes element by element and stops at the first failure;
 * the text entry points parse strictly before that. The tracked variants make a second descent
 * into the failing element to put a path in the error. Scored hands are written through
 * at_output_precision, so their compact, pretty, ordered and plain forms carry the same rounded
 * numbers, while raw hands are written without rounding here.
 */
#include "sorvik_cv/hand_records.hpp"

#include <type_traits>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {
namespace {

using sorvik::Error;
using sorvik::Json;
using sorvik::JsonRecord;
using sorvik::OrderedJson;
using sorvik::Result;

// Element type of a vector, or void for other types, so that non-list fields fail the JsonRecord
// test in tracked_error and are not descended into.
template <typename M>
struct vector_element {
  using type = void;
};
template <typename E>
struct vector_element<std::vector<E>> {
  using type = E;
};

// Strips one optional layer so that tracked_error tests the type of the value itself.
template <typename M>
struct optional_inner {
  using type = M;
};
template <typename M>
struct optional_inner<std::optional<M>> {
  using type = M;
};

// Called after decoding `j` as T failed: descends into the nested record that
// holds the fault so that the error names the innermost offending value.
template <JsonRecord T>
Error tracked_error(const Json& j, const std::string& path) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(T::json_fields())>;
  std::optional<Error> inner;
  // Runs once per field in json_fields() order. Once a fault is recorded the later calls return at
  // once, so the first faulty field wins.
  auto probe = [&](const auto& field, std::size_t position) {
    if (inner) return;
    const Json* sub = nullptr;
    if (j.is_object()) {
      auto it = j.find(field.key);
      if (it != j.end()) sub = &*it;
    } else {
      // An array-form record has no keys, so the field's place selects the element; the size check
      // before std::apply keeps this index in range.
      sub = &j[position];
    }
    // Missing and null fields are passed over; if one is the fault, the direct decode at the end
    // reports it under the enclosing record's path.
    if (sub == nullptr || sub->is_null()) return;
    using M = typename optional_inner<
        std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>::type;
    const std::string here = path + "." + field.key;
    // Only nested records and lists of records are descended into. A bad scalar is reported with
    // the path of the record that holds it.
    if constexpr (JsonRecord<M>) {
      if (!sorvik::decode_record<M>(*sub)) inner = tracked_error<M>(*sub, here);
    } else if constexpr (JsonRecord<typename vector_element<M>::type>) {
      using E = typename vector_element<M>::type;
      if (!sub->is_array()) return;
      for (std::size_t k = 0; k < sub->size() && !inner; ++k) {
        if (!sorvik::decode_record<E>((*sub)[k]))
          inner = tracked_error<E>((*sub)[k], here + "[" + std::to_string(k) + "]");
      }
    }
  };
  if (j.is_object() || (j.is_array() && j.size() == kCount)) {
    std::size_t position = 0;
    // The comma fold runs left to right, which keeps position in step with the fields.
    std::apply([&](const auto&... field) { (probe(field, position++), ...); }, T::json_fields());
  }
  if (inner) return std::move(*inner);
  // No nested record failed, so decoding once more recovers this level's own message.
  auto direct = sorvik::decode_record<T>(j);
  std::string message = direct ? std::string("invalid value") : direct.error().message();
  return Error(path.empty() ? message : path + ": " + message);
}

template <JsonRecord T>
Result<std::vector<T>> read_list(const Json& value, bool tracked) {
  // Null is refused here too; read_optional_scored_hands filters it out before calling.
  if (!value.is_array()) {
    return sorvik::fail("invalid type: " + sorvik::json_detail::json_type_label(value) +
                        ", expected a sequence");
  }
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = sorvik::decode_record<T>(value[i]);
    if (!item) {
      // The path starts with the list index, so a fault under key k of the second element reads
      // [1].k.
      if (tracked) return sorvik::fail(tracked_error<T>(value[i], "[" + std::to_string(i) + "]"));
      return sorvik::fail(std::move(item.error()));
    }
    out.push_back(std::move(*item));
  }
  return out;
}

template <JsonRecord T>
Result<std::vector<T>> read_list_text(std::string_view text, bool tracked) {
  auto parsed = sorvik::parse_json_strict(text);
  if (!parsed) return sorvik::fail(std::move(parsed.error()));
  return read_list<T>(*parsed, tracked);
}

// Rounding takes a straightness of 0.87654 to 0.877 and a width of 23.46 to 23.5; the tip position
// is left alone.
FingerTouchScore at_output_precision(FingerTouchScore f) {
  f.straightness = sorvik::round_half_away(f.straightness, 3);
  f.reach_ratio = sorvik::round_half_away(f.reach_ratio, 3);
  f.width_px = sorvik::round_half_away(f.width_px, 1);
  f.sharpness = sorvik::round_half_away(f.sharpness, 1);
  f.score = sorvik::round_half_away(f.score, 3);
  f.confidence = sorvik::round_half_away(f.confidence, 3);
  return f;
}

// Works on a copy, so the caller's hand keeps its full precision.
ScoredHandTouch at_output_precision(const ScoredHandTouch& hand) {
  ScoredHandTouch out = hand;
  if (out.pinch_dist) out.pinch_dist = sorvik::round_half_away(*out.pinch_dist, 3);
  out.confidence = sorvik::round_half_away(out.confidence, 3);
  for (auto& f : out.fingers) f = at_output_precision(std::move(f));
  return out;
}

template <typename J>
J scored_list(const std::vector<ScoredHandTouch>& hands) {
  J out = J::array();
  for (const auto& hand : hands) out.push_back(J(at_output_precision(hand)));
  return out;
}

}  // namespace

Result<std::vector<RawHandPose>> read_raw_hands(const Json& value) {
  return read_list<RawHandPose>(value, false);
}

Result<std::vector<RawHandPose>> parse_raw_hands(std::string_view text) {
  return read_list_text<RawHandPose>(text, false);
}

Result<std::vector<RawHandPose>> parse_raw_hands_tracked(std::string_view text) {
  return read_list_text<RawHandPose>(text, true);
}

OrderedJson raw_hands_to_json(const std::vector<RawHandPose>& hands) {
  OrderedJson out = OrderedJson::array();
  for (const auto& hand : hands) out.push_back(OrderedJson(hand));
  return out;
}

Result<std::vector<ScoredHandTouch>> read_scored_hands(const Json& value) {
  return read_list<ScoredHandTouch>(value, false);
}

Result<std::vector<ScoredHandTouch>> parse_scored_hands(std::string_view text) {
  return read_list_text<ScoredHandTouch>(text, false);
}

Result<std::vector<ScoredHandTouch>> parse_scored_hands_tracked(std::string_view text) {
  return read_list_text<ScoredHandTouch>(text, true);
}

// Absent and null both give an empty optional, while an empty array gives a present but empty
// list. A malformed list is an error, so callers can tell the cases apart.
Result<std::optional<std::vector<ScoredHandTouch>>> read_optional_scored_hands(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::vector<ScoredHandTouch>>{};
  auto list = read_scored_hands(*value);
  if (!list) return sorvik::fail(std::move(list.error()));
  return std::optional<std::vector<ScoredHandTouch>>(std::move(*list));
}

OrderedJson scored_hands_to_json(const std::vector<ScoredHandTouch>& hands) {
  return scored_list<OrderedJson>(hands);
}

std::string scored_hands_to_compact(const std::vector<ScoredHandTouch>& hands) {
  return sorvik::dump_json(scored_hands_to_json(hands));
}

std::string scored_hands_to_pretty(const std::vector<ScoredHandTouch>& hands) {
  return sorvik::dump_json_pretty(scored_hands_to_json(hands));
}

Json scored_hands_to_value(const std::vector<ScoredHandTouch>& hands) {
  return scored_list<Json>(hands);
}

}  // namespace sorvik_cv
