/*
 * Follows Values from parsing or building through lookup, conversion and comparison to encoding,
 * comparing the output as exact text, so key order, escapes and number literals are all pinned
 * down.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

TEST(ValueTest, ParseAccessAndEncode) {
  Result<Value> v = Parse(R"({"b":[1,2.50,-3e400000000,"s"],"a":{"x":null,"y":true},"n":12345678901234567890123})");
  // -3e400000000 is valid JSON text even if no double holds it.
  ASSERT_TRUE(v.ok()) << v.error().Message();
  ASSERT_TRUE(v->IsObject());
  const Value* b = v->Find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->size(), 4u);
  EXPECT_EQ(b->AsArray()[0].Int64().value(), 1);
  EXPECT_EQ(b->AsArray()[1].NumberLiteral(), "2.50");
  EXPECT_EQ(b->AsArray()[1].Double().value(), 2.5);
  // The literal is 2.50, and an integer conversion refuses text with a fraction instead of cutting
  // it off.
  EXPECT_FALSE(b->AsArray()[1].Int64().ok());
  EXPECT_FALSE(b->AsArray()[2].Double().ok());
  EXPECT_EQ(b->AsArray()[3].AsString(), "s");
  EXPECT_TRUE(v->Find("a")->Find("y")->AsBool());
  EXPECT_TRUE(v->Find("a")->Find("x")->IsNull());
  // The number has 23 digits and the largest uint64 has 20, yet its literal still encodes
  // unchanged below.
  EXPECT_FALSE(v->Find("n")->Uint64().ok());
  EXPECT_EQ(v->Find("missing"), nullptr);
  // Keys sorted, number literals exactly as read.
  EXPECT_EQ(Marshal(*v),
            R"({"a":{"x":null,"y":true},"b":[1,2.50,-3e400000000,"s"],"n":12345678901234567890123})");
}

TEST(ValueTest, BuildCompareAndRoundTrip) {
  Value v;
  v.MutableObject()["list"] = Value(Value::Array{Value(1), Value("two"), Value(nullptr), Value(0.5)});
  v.MutableObject()["<tag>"] = Value(true);
  // This is the largest uint64, which int64 can't hold.
  v.MutableObject()["u"] = Value(uint64_t{18446744073709551615u});
  std::string text = Marshal(v);
  // '<' sorts before the letters, so "<tag>" comes first; the sort uses the raw key, before
  // escaping.
  EXPECT_EQ(text, R"({"\u003ctag\u003e":true,"list":[1,"two",null,0.5],"u":18446744073709551615})");
  Result<Value> back = Parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == v);
  // The literals differ here, so equality falls back to comparing doubles.
  EXPECT_TRUE(*Parse("1.0") == *Parse("1"));
  EXPECT_FALSE(*Parse("[1]") == *Parse("[2]"));
  EXPECT_FALSE(*Parse(R"({"a":1})") == *Parse(R"({"a":1,"b":2})"));
  EXPECT_EQ(Marshal(*Parse(R"({"k":1,"k":2})")), R"({"k":2})");
  EXPECT_FALSE(Value::Number("1x").ok());
  EXPECT_EQ(Marshal(*Value::Number("-0.5e-3")), "-0.5e-3");
  EXPECT_EQ(MarshalIndent(*Parse(R"({"a":[]})"), "", "\t"), "{\n\t\"a\": []\n}");
  // An empty indent still puts each element on its own line.
  EXPECT_EQ(MarshalIndent(*Parse("[1,2]"), ">", ""), "[\n>1,\n>2\n>]");
  EXPECT_TRUE(Value(std::nan("")).IsNull());
}

}  // namespace
}  // namespace vd::platform::json
