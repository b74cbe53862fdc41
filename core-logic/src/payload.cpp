/*
 * Moves data between JSON and Value, and hashes and reads values. Text is parsed into the
 * library's tree, then converted level by level under a depth limit; the way back builds a tree
 * and dumps it. The readers share one lookup and give the same empty answer for an absent key and
 * for a value of the wrong kind, so a caller can't tell the two apart.
 */
#include "quillet/payload.h"

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "quillet/json_text.h"

namespace quillet {

namespace {

// The seed is shifted as well as combined, so the result depends on order: [1, 2] and [2, 1]
// normally hash apart.
size_t mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// Shared by the copying and the moving conversion: `Json` is `const nlohmann::json`
// or `nlohmann::json`, and texts are moved out only in the second case.
template <typename Json>
std::optional<Value> convert(Json& j, int depth_left) {
  using value_t = nlohmann::json::value_t;
  switch (j.type()) {
    case value_t::null:
      return Value(nullptr);
    case value_t::boolean:
      return Value(j.template get<bool>());
    case value_t::number_integer:
      return Value(j.template get<int64_t>());
    case value_t::number_unsigned: {
      const auto u = j.template get<uint64_t>();
      // The parser stores non-negative whole numbers as unsigned, so those that fit become signed
      // here. A larger one becomes a double instead of wrapping negative, at the price of
      // rounding: 18446744073709551615 turns into 18446744073709551616.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case value_t::number_float:
      return Value(j.template get<double>());
    case value_t::string: {
      auto& s = j.template get_ref<std::conditional_t<std::is_const_v<Json>, const std::string&, std::string&>>();
      if constexpr (std::is_const_v<Json>) {
        return Value(s);
      } else {
        return Value(std::move(s));
      }
    }
    case value_t::array: {
      // Only arrays and objects use up depth. With a limit of 2, [[1]] passes because the 1 is
      // reached at zero and needs none, while [[[1]]] is refused before the third level is
      // entered.
      if (depth_left <= 0) return std::nullopt;
      Array out;
      out.reserve(j.size());
      for (auto& element : j) {
        auto v = convert(element, depth_left - 1);
        // One refused element refuses the whole value, so no caller gets a partly converted tree.
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case value_t::object: {
      if (depth_left <= 0) return std::nullopt;
      Object out;
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = convert(it.value(), depth_left - 1);
        if (!v) return std::nullopt;
        // The library's objects iterate in key order, so the end is the right hint if Object sorts
        // the same way. A wrong hint would cost time, not correctness.
        out.emplace_hint(out.end(), it.key(), std::move(*v));
      }
      return Value(std::move(out));
    }
    // Neither has a counterpart in Value.
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  return std::nullopt;
}

const Value* find(const Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

}  // namespace

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// The seed starts from the index of the stored kind, so 3 and 3.0, which are unequal, start apart.
// Objects are mixed in iteration order, so equal objects must iterate alike to hash alike.
size_t Value::hash() const {
  size_t seed = data_.index();
  switch (kind()) {
    case Kind::null:
      return seed;
    case Kind::boolean:
      return mix(seed, std::hash<bool>{}(*if_bool()));
    case Kind::integer:
      return mix(seed, std::hash<int64_t>{}(*if_int()));
    case Kind::number: {
      const double d = *if_double();
      return mix(seed, std::hash<double>{}(d == 0.0 ? 0.0 : d));  // -0.0 == 0.0
    }
    case Kind::string:
      return mix(seed, std::hash<std::string>{}(*if_string()));
    case Kind::array:
      for (const Value& v : *if_array()) seed = mix(seed, v.hash());
      return seed;
    case Kind::object:
      for (const auto& [k, v] : *if_object()) seed = mix(mix(seed, std::hash<std::string>{}(k)), v.hash());
      return seed;
  }
  return seed;
}

std::optional<Value> value_from_json(const nlohmann::json& json, int max_depth) {
  return convert(json, max_depth);
}

// The named parameter is a non-const lvalue, which selects the moving form of the conversion.
// Strings are taken out of the caller's tree even when a later element is refused, so it should
// not be read afterwards.
std::optional<Value> value_from_json(nlohmann::json&& json, int max_depth) {
  return convert(json, max_depth);
}

nlohmann::json value_to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return nullptr;
    case Value::Kind::boolean:
      return *value.if_bool();
    case Value::Kind::integer:
      return *value.if_int();
    case Value::Kind::number:
      return *value.if_double();
    case Value::Kind::string:
      return *value.if_string();
    case Value::Kind::array: {
      // Starting from an explicit array makes an empty one come out as [] and not as null.
      nlohmann::json out = nlohmann::json::array();
      for (const Value& v : *value.if_array()) out.push_back(value_to_json(v));
      return out;
    }
    case Value::Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : *value.if_object()) out[k] = value_to_json(v);
      return out;
    }
  }
  return nullptr;
}

std::string to_json_text(const Value& value) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw. NaN and infinities are written as null, so they don't read back as numbers.
  return value_to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Value> parse_json_text(std::string_view text, int max_depth) {
  nlohmann::json json = json_from_text(text);
  if (json.is_discarded()) return std::nullopt;
  return value_from_json(std::move(json), max_depth);
}

std::optional<int64_t> whole_number(double d) {
  // Below 1e15 a double holds whole numbers exactly and the cast can't overflow. Infinity equals
  // its own rounding, so only the range test stops it.
  if (std::isnan(d) || d != std::round(d) || !(std::fabs(d) < 1e15)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<std::string> read_string(const Object& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr || v->if_string() == nullptr) return std::nullopt;
  return *v->if_string();
}

std::optional<bool> read_bool(const Object& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr || v->if_bool() == nullptr) return std::nullopt;
  return *v->if_bool();
}

std::optional<int64_t> read_int(const Object& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr) return std::nullopt;
  // A stored integer is returned at any size; the 1e15 bound applies only to doubles, so 3.0 gives
  // 3 while 3.5 and 1e15 give nothing.
  if (const int64_t* i = v->if_int()) return *i;
  if (const double* d = v->if_double()) return whole_number(*d);
  return std::nullopt;
}

std::optional<double> read_double(const Object& object, std::string_view key) {
  const Value* v = find(object, key);
  if (v == nullptr) return std::nullopt;
  if (const double* d = v->if_double()) return *d;
  // Integers beyond 2^53 in size may be rounded here.
  if (const int64_t* i = v->if_int()) return static_cast<double>(*i);
  return std::nullopt;
}

const Object* read_object(const Object& object, std::string_view key) {
  const Value* v = find(object, key);
  return v == nullptr ? nullptr : v->if_object();
}

const Array* read_array(const Object& object, std::string_view key) {
  const Value* v = find(object, key);
  return v == nullptr ? nullptr : v->if_array();
}

std::optional<std::vector<std::string>> read_strings(const Object& object, std::string_view key) {
  const Array* a = read_array(object, key);
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& v : *a) {
    // Other kinds are left out, so positions can shift: ["a", 1, "b", null] gives two strings. An
    // array without strings gives an empty list, not nullopt.
    if (const std::string* s = v.if_string()) out.push_back(*s);
  }
  return out;
}

}  // namespace quillet
