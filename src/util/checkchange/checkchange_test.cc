#include "util/checkchange/checkchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vd::checkchange {
namespace {

// A configuration whose Clone must be a deep copy: it shares its routes
// through a pointer, so a shallow copy would alias the caller's storage.
struct Config {
  std::shared_ptr<std::vector<int>> routes = std::make_shared<std::vector<int>>();
  bool Equal(const Config& o) const { return *routes == *o.routes; }
  Config Clone() const { return Config{std::make_shared<std::vector<int>>(*routes)}; }
};

TEST(UpdateTest, StoresCloneOnlyOnChange) {
  Config stored;
  Config next;
  EXPECT_FALSE(Update(stored, next));
  next.routes->push_back(1);
  EXPECT_TRUE(Update(stored, next));
  EXPECT_EQ(*stored.routes, std::vector<int>{1});
  EXPECT_NE(stored.routes, next.routes);  // a clone, not shared storage
  next.routes->push_back(2);              // the caller reuses its value
  EXPECT_EQ(*stored.routes, std::vector<int>{1});
  auto* before = stored.routes.get();
  EXPECT_FALSE(Update(stored, Config{std::make_shared<std::vector<int>>(std::vector<int>{1})}));
  EXPECT_EQ(stored.routes.get(), before);  // unchanged means untouched
}

}  // namespace
}  // namespace vd::checkchange
