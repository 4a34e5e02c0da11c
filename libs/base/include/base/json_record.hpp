// Strict JSON reading for the system's records.
//
// `parse` turns a JSON text into a value and refuses what a lenient parser lets through: a key repeated
// in one object, nesting deeper than a fixed limit, anything after the value. Numbers keep their kind:
// non-negative integers are number_unsigned, negative integers number_integer, everything with a
// fraction or exponent number_float.
//
// `RecordReader` then reads typed fields out of an object (or out of the positional array form of a
// record) and reports faults with the reader's fixed wording:
//   missing field `id`
//   duplicate field `id`
//   invalid type: string "a", expected u64
//   invalid value: integer `300`, expected u8
//   invalid length 3, expected struct Endpoint with 5 elements
//   unknown variant `req`, expected `event` or `res`
//   unknown field `x`, expected one of `a`, `b`, `c`
// Syntax errors carry their place ("expected value at line 1 column 1"); record errors do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A reading failure. `message` is the whole text to show, place included where there is one.
struct JsonError {
  std::string message;
  std::size_t line = 0;    // 1-based line of a syntax error; 0 when the error has no place in a text
  std::size_t column = 0;  // 1-based byte column of the offending byte; at the end of the text, the
                           // number of bytes on the last line

  const std::string& what() const noexcept { return message; }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct ParseOptions {
  // Containers nested deeper than this are refused with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // Off only for texts that are not records (the last occurrence then wins).
  bool refuse_duplicate_keys = true;
};

// One JSON value, optionally surrounded by JSON white space, and nothing else.
std::expected<Json, JsonError> parse(std::string_view text, const ParseOptions& options = {});
std::expected<OrderedJson, JsonError> parse_ordered(std::string_view text, const ParseOptions& options = {});

// ---- message builders -------------------------------------------------------------------------------

// How a value is named in a type error: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map".
std::string describe_unexpected(const Json& value);
std::string describe_unexpected(const OrderedJson& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError invalid_type(const Json& got, std::string_view expected);
JsonError invalid_type(const OrderedJson& got, std::string_view expected);
JsonError invalid_value(const Json& got, std::string_view expected);
JsonError invalid_value(const OrderedJson& got, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError unknown_variant(std::string_view got, std::span<const std::string_view> expected);
JsonError unknown_field(std::string_view got, std::span<const std::string_view> expected);

// ---- typed values -----------------------------------------------------------------------------------

namespace detail {
template <class J> std::expected<std::string, JsonError> read_string(const J& value);
template <class J> std::expected<bool, JsonError> read_bool(const J& value);
template <class J>
std::expected<std::uint64_t, JsonError> read_unsigned(const J& value, std::uint64_t max, std::string_view name);
template <class J>
std::expected<std::int64_t, JsonError> read_signed(const J& value, std::int64_t min, std::int64_t max,
                                                   std::string_view name);
template <class J> std::expected<double, JsonError> read_f64(const J& value);

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

// Reads one value as T. Supported: std::string ("a string"), bool ("a boolean"), the fixed-width integers
// ("u8" ... "u64", "i8" ... "i64"; out of range is an invalid value), double ("f64"; integers accepted),
// the JSON type itself (anything), std::optional<T> (null gives none), std::vector<T> ("a sequence") and
// std::map<std::string, T> ("a map").
template <class T, class J>
std::expected<T, JsonError> read_as(const J& value) {
  if constexpr (std::is_same_v<T, J>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_f64(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    static_assert(sizeof(T) <= 8);
    auto v = detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(sizeof(T) <= 8);
    auto v = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) return T{};
    auto v = read_as<typename T::value_type>(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return T{std::move(*v)};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = read_as<typename T::value_type>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    T out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto item = read_as<typename T::mapped_type>(it.value());
      if (!item) return std::unexpected(std::move(item.error()));
      out.insert_or_assign(it.key(), std::move(*item));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "read_as: unsupported type");
  }
}

// A unit-variant enumeration written as a string: the index of the matching name (exact, case-sensitive).
// A non-string is "invalid type: ..., expected string or map"; an unknown name "unknown variant ...".
template <class J>
std::expected<std::size_t, JsonError> read_variant(const J& value, std::span<const std::string_view> variants);

// Every element of a JSON array through `read_element` (const J& -> std::expected<R, JsonError>),
// stopping at the first failure. A non-array is "invalid type: ..., expected a sequence".
template <class J, class F>
auto read_sequence(const J& value, F&& read_element)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, const J&>::value_type>, JsonError> {
  using R = typename std::invoke_result_t<F&, const J&>::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<R> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto item = read_element(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// ---- records ----------------------------------------------------------------------------------------

// Whether, and how, a record may also come as a JSON array of its field values in declared order.
enum class Positional {
  refused,  // only an object; an array is "invalid type: sequence, expected <record>"
  exact,    // an array of exactly as many elements as fields
  up_to,    // trailing elements may be left out (they read as absent); more elements are refused
};

struct RecordShape {
  // What the whole value must be, named in type and length errors: "struct NodeConfig",
  // "struct variant IncomingFrame::Event".
  std::string_view expecting;
  // The record's keys in declared order. Needed for the array form and for `deny_unknown_fields`.
  // The viewed names must outlive the reader (use a static array).
  std::span<const std::string_view> fields{};
  Positional positional = Positional::exact;
  // Refuse keys not in `fields` ("unknown field `x`, expected ..."). Otherwise they are ignored.
  bool deny_unknown_fields = false;
  // For a variant of an internally tagged enumeration: the tag key. In an object it is not an unknown
  // field; in the array form it is the first element and the fields follow it.
  std::string_view tag{};
};

// Reads a record's fields. Views the JSON value it was opened on, which must outlive it.
//
// Absent means: no such key in the object form, or an element beyond the end in the array form.
// - required<T>(key):   absent is "missing field `key`" (array form: the length error); null is a type
//                       error unless T is the JSON type itself.
// - optional<T>(key):   absent or null gives none.
// - if_present<T>(key): absent gives none; null is a type error unless T is the JSON type itself.
// - or_default<T>(key, fallback): absent gives the fallback; null as for required.
template <class J>
class BasicRecordReader {
 public:
  static std::expected<BasicRecordReader, JsonError> open(const J& value, const RecordShape& shape);
  // The reader views the value; a temporary would be gone before the first field is read.
  static std::expected<BasicRecordReader, JsonError> open(const J&& value, const RecordShape& shape) = delete;

  const J& value() const noexcept { return *value_; }
  const RecordShape& shape() const noexcept { return shape_; }
  bool is_positional() const noexcept { return value_->is_array(); }

  // The member's value, or nullptr when absent.
  const J* find(std::string_view key) const;
  // Present and not null.
  bool has(std::string_view key) const {
    const J* v = find(key);
    return v != nullptr && !v->is_null();
  }
  // Keys of the object form that are neither fields nor the tag, in the object's order.
  std::vector<std::string> unknown_keys() const;

  // The error for a required field that is absent: "missing field `key`", or in the array form the
  // length error naming the record.
  JsonError absent_error(std::string_view key) const;

  template <class T>
  std::expected<T, JsonError> required(std::string_view key) const {
    const J* v = find(key);
    if (v == nullptr) return std::unexpected(absent_error(key));
    return read_as<T>(*v);
  }

  template <class T>
  std::expected<std::optional<T>, JsonError> optional(std::string_view key) const {
    const J* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto x = read_as<T>(*v);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<T>{std::move(*x)};
  }

  template <class T>
  std::expected<std::optional<T>, JsonError> if_present(std::string_view key) const {
    const J* v = find(key);
    if (v == nullptr) return std::optional<T>{};
    auto x = read_as<T>(*v);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<T>{std::move(*x)};
  }

  template <class T>
  std::expected<T, JsonError> or_default(std::string_view key, T fallback) const {
    const J* v = find(key);
    if (v == nullptr) return fallback;
    return read_as<T>(*v);
  }

  // A string field naming one of `variants` (see read_variant).
  std::expected<std::size_t, JsonError> required_variant(std::string_view key,
                                                         std::span<const std::string_view> variants) const;
  std::expected<std::optional<std::size_t>, JsonError> optional_variant(
      std::string_view key, std::span<const std::string_view> variants) const;

  // A nested record. optional_record gives none for absent or null.
  std::expected<BasicRecordReader, JsonError> required_record(std::string_view key,
                                                              const RecordShape& shape) const;
  std::expected<std::optional<BasicRecordReader>, JsonError> optional_record(std::string_view key,
                                                                             const RecordShape& shape) const;

 private:
  BasicRecordReader(const J& value, const RecordShape& shape) : value_(&value), shape_(shape) {}

  const J* value_;
  RecordShape shape_;
};

using RecordReader = BasicRecordReader<Json>;
using OrderedRecordReader = BasicRecordReader<OrderedJson>;

// ---- keys given twice -------------------------------------------------------------------------------
//
// A value parsed with `refuse_duplicate_keys` off holds the last of a repeated member. A reader that saw the
// text can note each repeat with the place of its object, so that whoever reads a record out of the value
// refuses a repeat of the record's own keys, as `parse` does, while the values the record carries (any JSON,
// maps, members it does not read) keep their last member.

// One step into a value: a member's key, or a position in an array.
using PathStep = std::variant<std::string, std::size_t>;

// A key given more than once in one object: the steps from the top of the value to that object, and the key.
struct RepeatedKey {
  std::vector<PathStep> path;
  std::string key;

  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

struct RecordKeys;

// A field of a record that holds a record, or a sequence of records.
struct NestedRecordKeys {
  std::string_view field;
  const RecordKeys* keys = nullptr;
  bool sequence = false;
};

// The keys of a record, in declared order (the array form gives them by position), and the records its fields
// hold. The viewed names and records must outlive every use (use static arrays).
struct RecordKeys {
  std::span<const std::string_view> fields;
  std::span<const NestedRecordKeys> nested{};
};

// "duplicate field `k`" for the first of `repeats` that gives a key of the record `keys` describes twice, at the
// top or in a record nested in it; none when every repeat lies in a value that no record reads.
std::optional<JsonError> repeated_record_key(std::span<const RepeatedKey> repeats, const RecordKeys& keys);

// ---- internally tagged enumerations -----------------------------------------------------------------

struct TagShape {
  std::string_view key;        // "type"
  std::string_view expecting;  // "internally tagged enum IncomingFrame"
  std::span<const std::string_view> variants;
};

// Which variant an internally tagged value names: the tag member of an object, or the first element of
// the array form. Faults: not an object or array ("invalid type: ..., expected <expecting>"), no tag
// ("missing field `type`", also for an empty array), a tag that is not a string ("invalid type: ...,
// expected variant identifier"), an unknown name ("unknown variant `req`, expected `event` or `res`").
// Then open the variant's record with RecordShape::tag set to the same key.
template <class J>
std::expected<std::size_t, JsonError> read_tag(const J& value, const TagShape& shape);

extern template class BasicRecordReader<Json>;
extern template class BasicRecordReader<OrderedJson>;

}  // namespace base::json
