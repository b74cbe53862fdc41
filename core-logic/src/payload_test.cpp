/*
 * Fixes the rules for values and their JSON form: integers and doubles stay distinct through
 * parsing, comparing and writing, nesting is capped, and the locale has no influence. The reader
 * tests then show which kinds each typed lookup accepts and where it answers with nothing. Most
 * cases go through text, so they cover the parser and the conversion together.
 */
#include "quillet/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "comma_locale.h"

namespace quillet {
namespace {

TEST(Value, KeepsIntegersAndDoublesApart) {
  EXPECT_EQ(Value(3).kind(), Value::Kind::integer);
  EXPECT_EQ(Value(3.0).kind(), Value::Kind::number);
  EXPECT_NE(Value(3), Value(3.0));
  // A literal decays to a pointer, which the language converts to bool more readily than to a
  // string class.
  EXPECT_EQ(Value("x").kind(), Value::Kind::string);  // not a bool
  EXPECT_EQ(Value(true).kind(), Value::Kind::boolean);
  EXPECT_TRUE(Value().is_null());
  // The two zeros compare equal but differ in their bits, so hashing the raw bits would break the
  // rule that equal values hash alike.
  EXPECT_EQ(std::hash<Value>{}(Value(0.0)), std::hash<Value>{}(Value(-0.0)));
  const Value nested = Object{{"a", Array{1, "b", nullptr}}, {"c", Object{{"d", false}}}};
  // The same entries in another order must give an equal value and, below, an equal hash.
  EXPECT_EQ(nested, Value(Object{{"c", Object{{"d", false}}}, {"a", Array{1, "b", nullptr}}}));
  EXPECT_EQ(nested.hash(), Value(Object{{"c", Object{{"d", false}}}, {"a", Array{1, "b", nullptr}}}).hash());
}

TEST(Value, ConvertsFromJsonKeepingNumberKinds) {
  auto v = parse_json_text(R"({"i": 3, "d": 3.0, "b": true, "s": "t", "n": null, "a": [1, 2.5],
                               "neg": -9223372036854775808})");
  ASSERT_TRUE(v);
  const Object& o = *v->if_object();
  EXPECT_EQ(o.at("i"), Value(3));
  EXPECT_EQ(o.at("d"), Value(3.0));
  EXPECT_EQ(o.at("b"), Value(true));
  EXPECT_EQ(o.at("s"), Value("t"));
  EXPECT_TRUE(o.at("n").is_null());
  EXPECT_EQ(o.at("a"), Value(Array{1, 2.5}));
  // The lowest int64 has no positive counterpart in that type, so it must be read with its sign.
  EXPECT_EQ(o.at("neg"), Value(std::numeric_limits<int64_t>::min()));
  EXPECT_FALSE(parse_json_text("{"));
  // The length is given because a plain C string would end at the NUL and leave a valid "[1]".
  EXPECT_FALSE(parse_json_text(std::string_view("[1]\0[2]", 7)));  // a raw NUL is no JSON
  // JSON text can't produce a binary node, so this one is built directly.
  EXPECT_FALSE(value_from_json(nlohmann::json::binary({1, 2})));
}

// Regression: whole numbers above the signed 64-bit range were read as integers
// and wrapped to negative values.
TEST(Value, IntegersBeyondInt64BecomeDoublesNotWrappedNegatives) {
  auto v = parse_json_text(R"([9223372036854775807, 9223372036854775808, 18446744073709551615])");
  ASSERT_TRUE(v);
  // The first number is the largest int64 and stays an integer; the next, one higher, is already a
  // double. The last is rounded to 2^64 on both sides of the comparison.
  EXPECT_EQ(*v, Value(Array{INT64_MAX, 9223372036854775808.0, 18446744073709551615.0}));
}

// Regression: conversion recursed once per nesting level, so a deep enough value
// from a page could overflow the stack.
TEST(Value, NestingDeeperThanTheCapIsRefusedNotRecursed) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_text(nested(kMaxValueDepth)));
  EXPECT_FALSE(parse_json_text(nested(kMaxValueDepth + 1)));
  EXPECT_FALSE(parse_json_text(nested(100000)));
  EXPECT_TRUE(parse_json_text(nested(3), 3));
  // The outer array, the object and the inner array make three levels against a cap of 2, which
  // shows that objects count too.
  EXPECT_FALSE(parse_json_text("[{\"a\": [1]}]", 2));
}

TEST(Value, WritesCompactJson) {
  // The keys are given out of order on purpose: the library's objects sort them, so "a" is written
  // first.
  const Value v = Object{{"b", Array{1, 2.5, "x\"y", nullptr, true}}, {"a", Object{}},
                         {"nan", std::nan("")}};
  EXPECT_EQ(to_json_text(v), R"({"a":{},"b":[1,2.5,"x\"y",null,true],"nan":null})");
  // The ".0" is what lets the text read back as a double and not as an integer.
  EXPECT_EQ(to_json_text(Value(3.0)), "3.0");
  EXPECT_EQ(to_json_text(Value(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

// Bridge messages, preferences and the helper's wire go through nlohmann's JSON, which reads
// and writes '.' under any C locale (it swaps in the locale's own point before strtod and
// writes doubles without printf). A program under a locale that writes "0,5" relies on that.
TEST(Value, JsonNumbersReadAndWriteTheSameUnderADecimalCommaLocale) {
  testing::CommaLocale comma;
  // Without the comma locale in force, the checks below would pass and prove nothing.
  ASSERT_TRUE(comma.active());
  const struct {
    const char* text;
    double value;
  } cases[] = {{"0.5", 0.5}, {"-0.0619375", -0.0619375}, {"1.5e-7", 1.5e-7}, {"123456.789", 123456.789},
               {"2.5E3", 2500.0}};
  for (const auto& c : cases) {
    const auto v = parse_json_text(std::string("[") + c.text + "]");
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, Value(Array{c.value})) << c.text;
    // Writing and reading again must give the same double and the same kind.
    EXPECT_EQ(parse_json_text(to_json_text(*v)), v) << to_json_text(*v);
  }
  EXPECT_EQ(to_json_text(Value(Object{{"level", 0.25}, {"ratio", 1234.5}})), R"({"level":0.25,"ratio":1234.5})");
  // JSON wants a digit after the point, so "5." is refused, while "0,5" below is two elements and
  // never one half.
  EXPECT_FALSE(parse_json_text("[0,5.]"));
  EXPECT_EQ(parse_json_text("[0,5]"), Value(Array{0, 5}));
}

TEST(Readers, FollowTheirKindRules) {
  const Object o{{"int", 5},         {"whole", 3.0},  {"half", 3.5},     {"e15", 1e15},
                 {"below", 999999999999999.0},        {"negzero", -0.0}, {"nan", std::nan("")},
                 {"one", 1},         {"t", true},     {"s", "text"},     {"null", nullptr},
                 {"list", Array{"a", 1, "b", nullptr}}, {"obj", Object{{"k", 1}}}};
  EXPECT_EQ(read_int(o, "int"), 5);
  EXPECT_EQ(read_int(o, "whole"), 3);
  EXPECT_EQ(read_int(o, "half"), std::nullopt);
  EXPECT_EQ(read_int(o, "e15"), std::nullopt);
  // The largest whole double under the bound is accepted, while 1e15 itself, above, is not.
  EXPECT_EQ(read_int(o, "below"), 999999999999999);
  EXPECT_EQ(read_int(o, "negzero"), 0);
  EXPECT_EQ(read_int(o, "nan"), std::nullopt);
  EXPECT_EQ(read_int(o, "s"), std::nullopt);
  // Kinds are not converted to or from booleans: 1 is not true here, and true is not 1.0 further
  // down.
  EXPECT_EQ(read_bool(o, "one"), std::nullopt);
  EXPECT_EQ(read_bool(o, "t"), true);
  EXPECT_EQ(read_double(o, "one"), 1.0);
  EXPECT_EQ(read_double(o, "half"), 3.5);
  EXPECT_EQ(read_double(o, "t"), std::nullopt);
  EXPECT_EQ(read_string(o, "int"), std::nullopt);
  EXPECT_EQ(read_string(o, "s"), "text");
  EXPECT_EQ(read_string(o, "null"), std::nullopt);
  EXPECT_EQ(read_string(o, "absent"), std::nullopt);
  EXPECT_EQ(read_strings(o, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_strings(o, "s"), std::nullopt);
  // All four elements are still there; only the string reader leaves some out.
  EXPECT_EQ(read_array(o, "list")->size(), 4u);
  EXPECT_EQ(read_array(o, "obj"), nullptr);
  EXPECT_EQ(read_int(*read_object(o, "obj"), "k"), 1);
  EXPECT_EQ(read_object(o, "null"), nullptr);
}

}  // namespace
}  // namespace quillet
