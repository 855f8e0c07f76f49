#pragma once
// The one strict reader of query strings. A query record declares its fields
// once:
//   struct LimitQuery {
//     std::optional<std::uint64_t> limit;
//     static constexpr auto query_fields() {
//       return std::tuple{query_field("limit", &LimitQuery::limit)};
//     }
//   };
// and is read from the raw query, since the request's decoded map keeps only
// the last value of a repeated key:
//   auto q = read_query<LimitQuery>(request);
//   if (!q) return query_rejection(q.error());
//
// The query is split as a form body: pairs separated by "&" (empty ones
// skipped), key and value at the first "=", "+" read as a blank, then percent
// escapes decoded; a pair without "=" has an empty value. Keys match exactly.
// Every member is a std::optional of text, an unsigned integer of 8 to 64
// bits, a signed 64-bit integer, a double or a bool. A field may have up to
// four other spellings; all its spellings are one key. Unknown keys are ignored. A value
// that does not parse fails with "<key>: <reason>", a field given twice (in
// either spelling) with "duplicate field `<key>`".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "server/http_types.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kMaxOtherSpellings = 4;

template <typename T, typename M>
struct QueryField {
  const char* key;
  std::array<const char*, kMaxOtherSpellings> other_spellings;  // null: unused
  M T::*member;

  bool names(std::string_view name) const {
    if (name == key) return true;
    for (const char* other : other_spellings)
      if (other != nullptr && name == other) return true;
    return false;
  }
};

template <typename T, typename M>
constexpr QueryField<T, M> query_field(const char* key, M T::*member) {
  return {key, {}, member};
}

template <typename T, typename M>
constexpr QueryField<T, M> query_field(const char* key, const char* other_spelling, M T::*member) {
  return {key, {other_spelling}, member};
}

template <typename T, typename M>
constexpr QueryField<T, M> query_field(const char* key,
                                       std::array<const char*, kMaxOtherSpellings> other_spellings,
                                       M T::*member) {
  return {key, other_spellings, member};
}

template <typename T>
concept QueryRecord = requires {
  T::query_fields();
};

namespace query_detail {

struct QueryPair {
  std::string key;
  std::string value;
};

// Decoded pairs in their order; fails on a broken percent escape.
Result<std::vector<QueryPair>> split_query(std::string_view raw_query);

// Each gives the reason a value is refused, without the key.
Status parse_value(std::string_view text, std::string& out);
Status parse_value(std::string_view text, std::uint8_t& out);
Status parse_value(std::string_view text, std::uint16_t& out);
Status parse_value(std::string_view text, std::uint32_t& out);
Status parse_value(std::string_view text, std::uint64_t& out);
Status parse_value(std::string_view text, std::int64_t& out);
Status parse_value(std::string_view text, double& out);
Status parse_value(std::string_view text, bool& out);

template <typename M>
struct optional_value;
template <typename V>
struct optional_value<std::optional<V>> {
  using type = V;
};

Error duplicate_field(const char* key);
Error bad_value(std::string_view key, Error reason);

// Applies one pair to the field if the pair names it; false when it does not.
template <typename T, typename M>
bool apply_pair(const QueryField<T, M>& field, bool& seen, const QueryPair& pair, T& record,
                Status& status) {
  if (!field.names(pair.key)) return false;
  if (seen) {
    status = std::unexpected(duplicate_field(field.key));
    return true;
  }
  seen = true;
  typename optional_value<M>::type value{};
  if (Status parsed = parse_value(pair.value, value); !parsed) {
    status = std::unexpected(bad_value(pair.key, std::move(parsed.error())));
    return true;
  }
  record.*(field.member) = std::move(value);
  return true;
}

}  // namespace query_detail

// Reads a record from the query text (without the leading "?").
template <QueryRecord T>
Result<T> read_query(std::string_view raw_query) {
  auto pairs = query_detail::split_query(raw_query);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  constexpr auto fields = T::query_fields();
  std::array<bool, std::tuple_size_v<decltype(fields)>> seen{};
  T record{};
  for (const query_detail::QueryPair& pair : *pairs) {
    Status status;
    std::apply(
        [&](const auto&... field) {
          std::size_t i = 0;
          (void)(query_detail::apply_pair(field, seen[i++], pair, record, status) || ...);
        },
        fields);
    if (!status) return std::unexpected(std::move(status.error()));
  }
  return record;
}

template <QueryRecord T>
Result<T> read_query(const HttpRequest& request) {
  return read_query<T>(request.raw_query);
}

// The shared query of list routes; each route applies its own default and range.
struct LimitQuery {
  std::optional<std::uint64_t> limit;
  static constexpr auto query_fields() {
    return std::tuple{query_field("limit", &LimitQuery::limit)};
  }
};

// A list route's `limit`: its default when absent, else clamped into 1..max.
Result<std::size_t> read_limit(const HttpRequest& request, std::size_t default_limit,
                               std::size_t max_limit);

// The 400 reply for a refused query: plain text
// "Failed to deserialize query string: " and the reason.
HttpResponse query_rejection(const Error& error);

}  // namespace sorvik::lab
