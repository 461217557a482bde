/*
 * Checks the two optional types of vd::opt, a text-backed Bool and the Value template, through
 * their accessors, equality and JSON forms. Bool keeps its text as given, so the tests tell apart
 * the empty string, "unset" and unrecognised words even where Get reports the same result for
 * them. Value is tried with plain elements, with an element that brings its own equality and with
 * one that has none. Both types read JSON null as unset.
 */
#include "types/opt/opt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::opt {
namespace {

TEST(BoolTest, States) {
  struct Case {
    std::string text;
    bool v, ok;
  } cases[] = {
      {"", false, false}, {"unset", false, false}, {"true", true, true},
      {"false", false, true}, {"yes", false, false}, {"TRUE", false, false},
  };
  for (const Case& c : cases) {
    Bool b(c.text);
    auto [v, ok] = b.Get();
    EXPECT_EQ(v, c.v) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
    // Text that is neither "true" nor "false" equals neither bool: for "yes", ok is false, so both
    // EqualBool calls must return false.
    EXPECT_EQ(b.EqualBool(true), c.ok && c.v) << c.text;
    EXPECT_EQ(b.EqualBool(false), c.ok && !c.v) << c.text;
  }
}

TEST(BoolTest, SetClearNormalized) {
  Bool b;
  b.Set(true);
  EXPECT_EQ(b.str(), "true");
  EXPECT_EQ(b, Bool::NewBool(true));
  b.Set(false);
  EXPECT_EQ(b.str(), "false");
  b.Clear();
  EXPECT_EQ(b.str(), "");
  // Equality tells the two unset spellings apart until Normalized turns "unset" into the empty
  // text; an unrecognised word passes through Normalized unchanged.
  EXPECT_NE(Bool("unset"), Bool());
  EXPECT_EQ(Bool("unset").Normalized(), Bool());
  EXPECT_EQ(Bool("yes").Normalized().str(), "yes");
}

TEST(BoolJSONTest, Encode) {
  struct Case {
    std::string text, want;
  } cases[] = {{"", "null"}, {"unset", "null"}, {"true", "true"}, {"false", "false"}};
  for (const Case& c : cases) EXPECT_EQ(platform::json::Marshal(Bool(c.text)), c.want) << c.text;
  std::string out;
  // Unrecognised text has no JSON form, so encoding it yields an error that quotes the text.
  platform::Error err = platform::json::MarshalTo(out, Bool("yes"));
  EXPECT_EQ(err.Message(), "invalid opt.Bool value \"yes\"");
}

TEST(BoolJSONTest, Decode) {
  Bool b("true");
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the decoding worked.
  // Starting from "true" shows that null overwrites a set value.
  ASSERT_FALSE(platform::json::Unmarshal("null", b));
  EXPECT_EQ(b.str(), "unset");
  EXPECT_EQ(platform::json::Marshal(b), "null");
  EXPECT_EQ(b.Normalized(), Bool());
  ASSERT_FALSE(platform::json::Unmarshal("false", b));
  EXPECT_EQ(b.str(), "false");
  // The first input is a JSON string, not a boolean, so it is refused like the number and the
  // array. A failed read must leave the old text in place.
  for (std::string_view bad : {R"("true")", "1", "[]"}) {
    Bool keep("true");
    platform::Error err = platform::json::Unmarshal(bad, keep);
    EXPECT_EQ(err.Message(), platform::Sprintf("invalid opt.Bool value %q", bad)) << bad;
    EXPECT_EQ(keep.str(), "true");
  }
}

struct Scope {
  int kind = 0;
  int ignored = 0;
  // Own equality that ignores a field: it must win over field equality.
  bool Equal(const Scope& o) const { return kind == o.kind; }
};
// The deleted operator makes any use of == on this type a compile error, so Value::Equal has to
// compile without it.
struct NotComparable {
  std::vector<int> v;
  bool operator==(const NotComparable&) const = delete;
};

TEST(ValueTest, Equality) {
  Value<int> unset_a, unset_b;
  EXPECT_TRUE(unset_a.Equal(unset_b));
  EXPECT_FALSE(ValueOf(0).Equal(unset_a));  // set zero vs unset zero
  EXPECT_TRUE(ValueOf(3).Equal(ValueOf(3)));
  EXPECT_FALSE(ValueOf(3).Equal(ValueOf(4)));
  // The two differ only in ignored, 2 against 9, so they are equal only if Scope::Equal is used.
  EXPECT_TRUE(ValueOf(Scope{1, 2}).Equal(ValueOf(Scope{1, 9})));
  EXPECT_FALSE(ValueOf(Scope{1, 2}).Equal(ValueOf(Scope{2, 2})));
  // Set values whose elements cannot be compared count as unequal, even with the same content; two
  // unset ones are equal, as there is no element to compare.
  EXPECT_FALSE(ValueOf(NotComparable{}).Equal(ValueOf(NotComparable{})));
  EXPECT_TRUE(Value<NotComparable>().Equal(Value<NotComparable>()));
}

TEST(ValueTest, String) {
  EXPECT_EQ(ValueOf(42).String(), "42");
  EXPECT_EQ(ValueOf(std::string("device")).String(), "device");
  // An unset value prints its element type's name instead of a default element.
  EXPECT_EQ(Value<int64_t>().String(), "(empty[int64])");
  EXPECT_EQ(Value<std::string>().String(), "(empty[string])");
}

TEST(ValueJSONTest, RoundTrip) {
  EXPECT_EQ(platform::json::Marshal(Value<int>()), "null");
  EXPECT_EQ(platform::json::Marshal(ValueOf(std::string("a&b"))), "\"a\\u0026b\"");
  Value<int> v = ValueOf(5);
  ASSERT_FALSE(platform::json::Unmarshal("null", v));
  EXPECT_FALSE(v.IsSet());
  EXPECT_TRUE(v.IsZero());
  ASSERT_FALSE(platform::json::Unmarshal("7", v));
  EXPECT_EQ(v.GetOk(), std::make_pair(7, true));
  // IsZero is about being unset, not about the element: a set 0 is not zero, while the null above
  // made v zero.
  EXPECT_FALSE(ValueOf(0).IsZero());
}

TEST(ValueJSONTest, ElementErrorLeavesValueSet) {
  Value<int> v;
  platform::Error err = platform::json::Unmarshal(R"("seven")", v);
  EXPECT_TRUE(err);
  // The Value counts as set although its element could not be read, so IsSet says nothing about
  // whether decoding worked; the error does.
  EXPECT_TRUE(v.IsSet());
}

TEST(ValueTest, GetOk) {
  auto [v, ok] = ValueOf(std::string("x")).GetOk();
  EXPECT_EQ(v, "x");
  EXPECT_TRUE(ok);
  // Without a value GetOk hands out a default element and false.
  auto [zero, set] = Value<std::string>().GetOk();
  EXPECT_EQ(zero, "");
  EXPECT_FALSE(set);
}

}  // namespace
}  // namespace vd::opt
