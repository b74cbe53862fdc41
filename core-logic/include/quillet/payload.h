// Payload values: the one JSON-shaped value type of the whole application.
//
// A `Value` is null, a boolean, a 64-bit signed integer, a double, a UTF-8 text,
// an array of values or an object (text keys to values). Integers and doubles stay
// apart: 3 and 3.0 are different values, which the typed readers rely on.
//
// Values that come from outside (page messages, JSON bodies) are built through
// `value_from_json`, which refuses anything nested deeper than `kMaxValueDepth`
// so that no input can drive a recursion without bound.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// The most arrays and objects that may enclose one another in a value that comes
// from outside (the outermost container counts as 1).
inline constexpr int kMaxValueDepth = 64;

class Value {
 public:
  enum class Kind { null, boolean, integer, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : data_(static_cast<int64_t>(i)) {}
  template <std::floating_point T>
  Value(T d) : data_(static_cast<double>(d)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }

  // Each answers the value when it is of that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const int64_t* if_int() const { return std::get_if<int64_t>(&data_); }
  const double* if_double() const { return std::get_if<double>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  std::string* if_string() { return std::get_if<std::string>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }

  // Same kind and same contents; an integer never equals a double.
  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

  size_t hash() const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> data_;
};

// Converts a parsed JSON value. Integers above the signed 64-bit range become
// doubles. Gives none for binary data, discarded values, and nesting deeper than
// `max_depth` containers. The rvalue form moves texts out of `json`.
std::optional<Value> value_from_json(const nlohmann::json& json, int max_depth = kMaxValueDepth);
std::optional<Value> value_from_json(nlohmann::json&& json, int max_depth = kMaxValueDepth);

// The value as a JSON document (objects keep their sorted key order).
nlohmann::json value_to_json(const Value& value);

// Compact JSON text. Non-finite doubles are written as null; invalid UTF-8 in
// texts is replaced by U+FFFD.
std::string to_json_text(const Value& value);

// Parses JSON text (a top-level object, array or scalar) into a value; none when
// the text is not JSON or is nested deeper than `max_depth`.
std::optional<Value> parse_json_text(std::string_view text, int max_depth = kMaxValueDepth);

// Typed readers of one key of an object. Each gives none when the key is absent,
// its value is null, or the value is of a kind the reader does not accept.
//   read_string: texts only; numbers are not turned into text.
//   read_bool:   booleans only; the numbers 0 and 1 are not booleans.
//   read_int:    an integer unchanged, or a double that is a whole number (not NaN)
//                of magnitude below 10^15, converted exactly.
//   read_double: a double unchanged, or an integer converted to double.
//   read_object, read_array: a nested object or array (pointer into `object`).
//   read_strings: the text elements of an array in order, others skipped.
std::optional<std::string> read_string(const Object& object, std::string_view key);
std::optional<bool> read_bool(const Object& object, std::string_view key);
std::optional<int64_t> read_int(const Object& object, std::string_view key);
std::optional<double> read_double(const Object& object, std::string_view key);
const Object* read_object(const Object& object, std::string_view key);
const Array* read_array(const Object& object, std::string_view key);
std::optional<std::vector<std::string>> read_strings(const Object& object, std::string_view key);

// The integer a double stands for under the read_int rule, or none.
std::optional<int64_t> whole_number(double d);

}  // namespace quillet

template <>
struct std::hash<quillet::Value> {
  size_t operator()(const quillet::Value& v) const { return v.hash(); }
};
