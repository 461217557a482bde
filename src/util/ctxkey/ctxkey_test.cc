#include "util/ctxkey/ctxkey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vd::ctxkey {
namespace {

using platform::Background;

TEST(KeyTest, SameNameDifferentKeys) {
  auto a = Key<std::string>::New("X-Veldrosin-Reason");
  auto b = Key<std::string>::New("X-Veldrosin-Reason");
  platform::Context ctx = a.WithValue(Background(), "user");
  EXPECT_EQ(a.ValueOk(ctx), std::make_pair(std::string("user"), true));
  EXPECT_EQ(b.ValueOk(ctx), std::make_pair(std::string(), false));
  EXPECT_EQ(a.String(), "X-Veldrosin-Reason");
}

TEST(KeyTest, Defaults) {
  auto zero_default = Key<int64_t>::New("n", 0);
  EXPECT_EQ(zero_default.ValueOk(Background()), std::make_pair(int64_t{0}, false));
  auto five = Key<int64_t>::New("n", 5);
  EXPECT_EQ(five.ValueOk(Background()), std::make_pair(int64_t{5}, false));
  platform::Context ctx = five.WithValue(Background(), 0);  // a stored zero is a value
  EXPECT_EQ(five.ValueOk(ctx), std::make_pair(int64_t{0}, true));
  // Children see the value; the nearest one wins.
  platform::Context child = five.WithValue(ctx, 9);
  auto [cancel_ctx, cancel] = platform::WithCancel(child);
  EXPECT_EQ(five.Value(cancel_ctx), 9);
  cancel();

  auto fn = Key<std::function<int()>>::New("", [] { return 7; });
  EXPECT_EQ(fn.Value(Background())(), 7);
  auto no_fn = Key<std::function<int()>>::New("f", nullptr);
  EXPECT_FALSE(static_cast<bool>(no_fn.Value(Background())));
}

TEST(KeyTest, EmptyNameAndZeroKeys) {
  EXPECT_EQ(Key<int64_t>::New("").String(), "int64");
  Key<std::string> z1, z2;
  EXPECT_EQ(z1.String(), "string");
  platform::Context ctx = z1.WithValue(Background(), "shared");
  EXPECT_EQ(z2.Value(ctx), "shared");  // zero keys of one type share a slot
  EXPECT_FALSE(Key<std::string>::New("string").ValueOk(ctx).second);
}

}  // namespace
}  // namespace vd::ctxkey
