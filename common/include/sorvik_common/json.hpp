#pragma once
// JSON helpers: the strict reader for request bodies and state files, compact
// and pretty writers that never throw on bad UTF-8, 32-bit float output, and
// declared-order records.
//
// Records declare their fields once:
//   struct Report {
//     std::uint64_t videos_discovered = 0;
//     std::optional<Json> cloud_sync;
//     static constexpr auto json_fields() {
//       return std::tuple{sorvik::json_field("videosDiscovered", &Report::videos_discovered),
//                         sorvik::json_field_omit_empty("cloudSync", &Report::cloud_sync)};
//     }
//   };
// and convert to both Json and OrderedJson (keys in declared order in the latter).
//
// Reading a record (decode_record) accepts an object, or an array of the values
// in declared order. Unknown keys are skipped. A `json_field` must be present
// unless its member is a std::optional (absent or null gives nullopt);
// a `json_field_alias` is also read under its other key;
// `json_field_default` and `json_field_omit_empty` members keep their default
// when absent. Errors read "missing field `key`", "invalid type for field
// `key`: …" or "invalid type: …, expected struct Name" (Name from an optional
// `static constexpr const char* json_name`).

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik {

// Why a body or file was refused: a syntax fault (HTTP 400) or a shape fault
// such as a repeated key (HTTP 422).
struct JsonParseFailure {
  enum class Kind { syntax, repeated_key, too_deep };
  Kind kind = Kind::syntax;
  std::string description;
};

// Deepest nesting accepted; deeper documents are refused rather than risking
// recursion in later processing.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses exactly one JSON value (surrounding white space allowed). Refuses
// repeated object keys at any depth (compared after unescaping), invalid UTF-8,
// trailing text and nesting deeper than kMaxJsonDepth.
std::expected<Json, JsonParseFailure> parse_json_strict_detailed(std::string_view text);
Result<Json> parse_json_strict(std::string_view text);

// Compact output with no blanks; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
// Two-space indented output.
std::string dump_json_pretty(const Json& value);
std::string dump_json_pretty(const OrderedJson& value);

// The double whose shortest form equals the float's shortest form, so that a
// 32-bit 0.96f is written as 0.96 and not 0.9599999785423279.
double json_f32(float value);

// Member lookups that never throw.
const Json* json_member(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<double> json_number(const Json& object, std::string_view key);
std::optional<std::int64_t> json_int(const Json& object, std::string_view key);
// A non-negative integer member.
std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);

// ---- declared-order records ----

template <typename T, typename M>
struct JsonField {
  const char* key;
  M T::*member;
  bool omit_empty;       // left out of output when empty
  bool default_if_absent;  // reading: a missing key keeps the member's default
  const char* alias;       // reading: another key accepted for the field, or nullptr
  const char* alias2 = nullptr;  // reading: further keys accepted for the field
  const char* alias3 = nullptr;
};

template <typename T, typename M>
constexpr JsonField<T, M> json_field(const char* key, M T::*member) {
  return {key, member, false, false, nullptr};
}

// Read under either key; both present fails with "duplicate field `key`".
template <typename T, typename M>
constexpr JsonField<T, M> json_field_alias(const char* key, const char* alias, M T::*member) {
  return {key, member, false, false, alias};
}

// Read under any of up to four keys; two of them present fails with
// "duplicate field `key`". `defaulted`: a missing key keeps the member's default.
template <typename T, typename M>
constexpr JsonField<T, M> json_field_aliases(const char* key, M T::*member, bool defaulted,
                                             const char* alias, const char* alias2 = nullptr,
                                             const char* alias3 = nullptr) {
  return {key, member, false, defaulted, alias, alias2, alias3};
}

// Read: a missing key keeps the member's default.
template <typename T, typename M>
constexpr JsonField<T, M> json_field_default(const char* key, M T::*member) {
  return {key, member, false, true, nullptr};
}

// Both: read under either key, and a missing key keeps the default.
template <typename T, typename M>
constexpr JsonField<T, M> json_field_default_alias(const char* key, const char* alias, M T::*member) {
  return {key, member, false, true, alias};
}

// Omitted from output when the member is an empty optional or an empty container;
// a missing key keeps the default on reading.
template <typename T, typename M>
constexpr JsonField<T, M> json_field_omit_empty(const char* key, M T::*member) {
  return {key, member, true, true, nullptr};
}

template <typename T>
concept JsonRecord = requires { T::json_fields(); };

namespace json_detail {

template <typename M>
struct is_optional : std::false_type {};
template <typename M>
struct is_optional<std::optional<M>> : std::true_type {};

template <typename M>
concept container_like = requires(const M& m) { m.empty(); } && !std::is_same_v<M, std::string>;

template <typename J, typename M>
J to_json_value(const M& value) {
  if constexpr (is_optional<M>::value) {
    return value ? to_json_value<J>(*value) : J(nullptr);
  } else if constexpr (std::is_same_v<M, float>) {
    return J(json_f32(value));
  } else if constexpr (std::is_same_v<M, std::vector<float>>) {
    J out = J::array();
    for (float f : value) out.push_back(json_f32(f));
    return out;
  } else {
    return J(value);
  }
}

template <typename M>
bool is_empty_member(const M& value) {
  if constexpr (is_optional<M>::value) {
    return !value.has_value();
  } else if constexpr (container_like<M>) {
    return value.empty();
  } else {
    return false;
  }
}

// A record fault. `path` locates the offending value ("segments[2].startMs",
// empty at the top); `leaf` is the fault without the field wording that
// `what()` adds, for messages that name the path instead.
struct RecordError : std::runtime_error {
  explicit RecordError(const std::string& message) : std::runtime_error(message), leaf(message) {}
  RecordError(const std::string& message, std::string leaf_text, std::string at)
      : std::runtime_error(message), leaf(std::move(leaf_text)), path(std::move(at)) {}
  std::string leaf;
  std::string path;
};

// "key" joined to a deeper path ("key.inner", "key[3]").
inline std::string join_record_path(std::string_view key, std::string_view deeper) {
  std::string out(key);
  if (!deeper.empty()) {
    if (deeper.front() != '[') out += '.';
    out += deeper;
  }
  return out;
}

template <typename M>
struct is_record_vector : std::false_type {};
template <typename E, typename A>
struct is_record_vector<std::vector<E, A>> : std::bool_constant<JsonRecord<E>> {};

// Library messages start with "[json.exception.type_error.302] "; keep the readable part.
std::string short_json_message(const std::exception& e);
std::string json_type_label(const Json& j);
std::string json_type_label(const OrderedJson& j);

// True for faults that already say what is wrong with which field:
// "missing field …", "duplicate field …", "invalid length …", "invalid type for field …".
bool is_complete_record_fault(std::string_view message);

template <typename J, typename M>
void from_json_value(const J& j, M& out) {
  if constexpr (is_optional<M>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename M::value_type inner{};
      from_json_value(j, inner);
      out = std::move(inner);
    }
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) throw RecordError("invalid type: " + json_type_label(j) + ", expected a boolean");
    out = j.template get<bool>();
  } else if constexpr (std::is_integral_v<M>) {
    // No silent truncation of 3.7 or wrap-around of -1.
    if (!j.is_number_integer())
      throw RecordError("invalid type: " + json_type_label(j) + ", expected an integer");
    if constexpr (std::is_unsigned_v<M>) {
      if (!j.is_number_unsigned() && j.template get<std::int64_t>() < 0)
        throw RecordError("invalid value: negative, expected an unsigned integer");
      auto v = j.template get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))
        throw RecordError("invalid value: out of range");
      out = static_cast<M>(v);
    } else {
      if (j.is_number_unsigned() &&
          j.template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))
        throw RecordError("invalid value: out of range");
      auto v = j.template get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<M>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<M>::max()))
        throw RecordError("invalid value: out of range");
      out = static_cast<M>(v);
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!j.is_number()) throw RecordError("invalid type: " + json_type_label(j) + ", expected a number");
    out = j.template get<M>();
  } else if constexpr (is_record_vector<M>::value) {
    // Element by element, so a fault names its position.
    if (!j.is_array())
      throw RecordError("invalid type: " + json_type_label(j) + ", expected a sequence");
    out.clear();
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      try {
        out.push_back(j[i].template get<typename M::value_type>());
      } catch (const RecordError& e) {
        throw RecordError(e.what(), e.leaf, join_record_path("[" + std::to_string(i) + "]", e.path));
      }
    }
  } else {
    j.get_to(out);
  }
}

template <typename T>
const char* record_name() {
  if constexpr (requires { T::json_name; }) {
    return T::json_name;
  } else {
    return "record";
  }
}

}  // namespace json_detail

// Decodes a record, turning library exceptions into an error naming the field.
template <JsonRecord T>
Result<T> decode_record(const Json& value);

// As decode_record, and the error starts with the path of a nested offending
// value: "segments[2].startMs: invalid type: string, expected an integer".
template <JsonRecord T>
Result<T> decode_record_at_path(const Json& value);

}  // namespace sorvik

namespace nlohmann {

template <sorvik::JsonRecord T>
struct adl_serializer<T, void> {
  template <typename J>
  static void to_json(J& j, const T& record) {
    j = J::object();
    std::apply(
        [&](const auto&... field) {
          ((field.omit_empty && sorvik::json_detail::is_empty_member(record.*(field.member))
                ? void()
                : void(j[field.key] = sorvik::json_detail::to_json_value<J>(record.*(field.member)))),
           ...);
        },
        T::json_fields());
  }

  template <typename J>
  static void from_json(const J& j, T& record) {
    using sorvik::json_detail::RecordError;
    constexpr std::size_t kCount = std::tuple_size_v<decltype(T::json_fields())>;
    auto read = [](const J& value, const auto& field, T& out) {
      using sorvik::json_detail::join_record_path;
      try {
        sorvik::json_detail::from_json_value(value, out.*(field.member));
      } catch (const RecordError& e) {
        // A nested record's own fault (missing field, bad length, a field's
        // type) is already complete; only a bare type fault names this field.
        std::string at = join_record_path(field.key, e.path);
        if (sorvik::json_detail::is_complete_record_fault(e.what()))
          throw RecordError(e.what(), e.leaf, std::move(at));
        throw RecordError(std::string("invalid type for field `") + field.key + "`: " + e.what(),
                          e.leaf, std::move(at));
      } catch (const std::exception& e) {
        std::string leaf = sorvik::json_detail::short_json_message(e);
        throw RecordError(std::string("invalid type for field `") + field.key + "`: " + leaf, leaf,
                          field.key);
      }
    };
    // Records that declare `json_object_only` take no array form.
    constexpr bool kObjectOnly = [] {
      if constexpr (requires { T::json_object_only; })
        return T::json_object_only;
      else
        return false;
    }();
    if (j.is_array() && !kObjectOnly) {
      // Records that declare `json_array_may_stop_early` take a shorter array
      // when every value it leaves out has a default.
      constexpr bool kMayStopEarly = [] {
        if constexpr (requires { T::json_array_may_stop_early; })
          return T::json_array_may_stop_early;
        else
          return false;
      }();
      std::size_t i = 0;
      bool short_ok = kMayStopEarly ? j.size() <= kCount : j.size() == kCount;
      std::apply(
          [&](const auto&... field) {
            ((i++ >= j.size() && !field.default_if_absent ? void(short_ok = false) : void()), ...);
          },
          T::json_fields());
      if (!short_ok)
        throw RecordError("invalid length " + std::to_string(j.size()) + ", expected struct " +
                          sorvik::json_detail::record_name<T>() + " with " +
                          std::to_string(kCount) + " elements");
      i = 0;
      std::apply(
          [&](const auto&... field) {
            (([&] {
               if (i < j.size()) read(j[i], field, record);
               ++i;
             }()),
             ...);
          },
          T::json_fields());
      return;
    }
    if (!j.is_object())
      throw RecordError("invalid type: " + sorvik::json_detail::json_type_label(j) +
                        ", expected struct " + sorvik::json_detail::record_name<T>());
    std::apply(
        [&](const auto&... field) {
          (([&] {
             auto it = j.find(field.key);
             for (const char* alias : {field.alias, field.alias2, field.alias3}) {
               if (alias == nullptr) continue;
               auto other = j.find(alias);
               if (other != j.end() && it != j.end())
                 throw RecordError(std::string("duplicate field `") + field.key + "`");
               if (other != j.end()) it = other;
             }
             if (it != j.end()) return read(*it, field, record);
             using M = std::remove_cvref_t<decltype(record.*(field.member))>;
             if (field.default_if_absent || sorvik::json_detail::is_optional<M>::value) return;
             throw RecordError(std::string("missing field `") + field.key + "`");
           }()),
           ...);
        },
        T::json_fields());
  }
};

}  // namespace nlohmann

namespace sorvik {

template <JsonRecord T>
Result<T> decode_record(const Json& value) {
  try {
    return value.get<T>();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

template <JsonRecord T>
Result<T> decode_record_at_path(const Json& value) {
  try {
    return value.get<T>();
  } catch (const json_detail::RecordError& e) {
    // A top-level field is already named by the message itself.
    if (e.path.find_first_of(".[") == std::string::npos) return fail(e.what());
    return fail(e.path + ": " + e.leaf);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace sorvik
