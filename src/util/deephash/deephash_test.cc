#include "util/deephash/deephash.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vd::deephash {
namespace {

using platform::json::List;
using platform::json::Map;

// A self-hashing record, as policy items hash themselves.
struct Item {
  std::string key;
  std::variant<std::string, int64_t, bool> value;
  std::optional<std::string> origin;
  void Hash(Hasher& h) const {
    h.Encode(key);
    h.Encode(value);
    h.Encode(origin);
  }
};

// A record that can reach itself.
struct Node {
  std::string name;
  std::shared_ptr<Node> next;
  void Hash(Hasher& h) const {
    h.Encode(name);
    h.Encode(next);
  }
};

template <class T>
Sum H(const T& v) {
  return Hash(&v);
}

TEST(DeepHashTest, NullAndEmptyDiffer) {
  EXPECT_NE(Hash<std::string>(nullptr), H(std::string()));
  EXPECT_EQ(Hash<std::string>(nullptr), Hash<std::string>(nullptr));
  EXPECT_NE(H(List<int>()), H(List<int>::Empty()));
  EXPECT_NE(H(Map<std::string, int>()), H(Map<std::string, int>::Empty()));
  EXPECT_NE(H(std::optional<int>()), H(std::optional<int>(0)));
}

TEST(DeepHashTest, MapsIgnoreInsertionOrder) {
  std::unordered_map<std::string, Item> a, b;
  a.reserve(1);
  b.reserve(64);  // a different bucket layout too
  const Item x{"x", std::string("on"), std::nullopt};
  const Item y{"y", int64_t{3}, std::string("policy")};
  a.emplace("x", x);
  a.emplace("y", y);
  b.emplace("y", y);
  b.emplace("x", x);
  EXPECT_EQ(H(a), H(b));
  b["x"].value = true;
  EXPECT_NE(H(a), H(b));
}

TEST(DeepHashTest, ContentsDecide) {
  EXPECT_EQ(H(std::vector<int>{1, 2, 3}), H(std::vector<int>{1, 2, 3}));
  EXPECT_NE(H(std::vector<int>{1, 2, 3}), H(std::vector<int>{1, 2, 4}));
  EXPECT_NE(H(std::vector<std::string>{"ab", "c"}), H(std::vector<std::string>{"a", "bc"}));  // lengths count
  // The variant's alternative counts, not only its bytes.
  EXPECT_NE(H(std::variant<int32_t, uint32_t>(int32_t{1})), H(std::variant<int32_t, uint32_t>(uint32_t{1})));
  // Same bytes, different types: the type identity is mixed in.
  EXPECT_NE(H(int32_t{7}), H(uint32_t{7}));
  EXPECT_NE(H(0.0), H(-0.0));  // floats by bit pattern
}

TEST(DeepHashTest, CyclesTerminate) {
  auto a = std::make_shared<Node>();
  auto b = std::make_shared<Node>();
  a->name = "a";
  b->name = "b";
  a->next = b;
  b->next = a;  // a -> b -> a
  const Sum s = H(a);
  EXPECT_EQ(s, H(a));
  auto c = std::make_shared<Node>(Node{"a", std::make_shared<Node>(Node{"b", nullptr})});
  EXPECT_NE(s, H(c));
  a->next.reset();  // break the cycle for clean-up
}

TEST(DeepHashTest, TimesAndAddresses) {
  const platform::Time t = platform::Time::FromUnix(1700000000, 5);
  EXPECT_EQ(H(t), H(t.In(0)));
  EXPECT_NE(H(t), H(t.In(3600)));  // another offset
  const platform::Time now = platform::Time::Now();
  EXPECT_EQ(H(now), H(now.StripMonotonic()));  // the monotonic reading is not hashed

  auto v4 = platform::net::ParseAddr("192.0.2.1");
  auto mapped = platform::net::ParseAddr("::ffff:192.0.2.1");
  ASSERT_TRUE(v4.ok() && mapped.ok());
  EXPECT_NE(H(*v4), H(*mapped));
  EXPECT_EQ(H(*v4), H(*platform::net::ParseAddr("192.0.2.1")));
  EXPECT_NE(H(platform::net::Addr()), H(*v4));
}

TEST(SumTest, String) {
  EXPECT_EQ(Sum().String(), std::string(64, '0'));
  Sum s;
  s.sum[0] = 0xab;
  s.sum[31] = 0x01;
  const std::string text = s.String();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "01");
}

}  // namespace
}  // namespace vd::deephash
