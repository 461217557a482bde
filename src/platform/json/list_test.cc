#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

using Strings = List<std::string>;

// Two lists that share one copy of {"a", "b"}.
std::pair<Strings, Strings> sharingPair() {
  Strings a{"a", "b"};
  Strings b;
  b.ShareFrom(a);
  return {std::move(a), std::move(b)};
}

TEST(ListShareTest, SharesOneCopyUntilAChange) {
  auto [a, b] = sharingPair();
  EXPECT_TRUE(a.SharesStorage() && b.SharesStorage());
  EXPECT_EQ(&a.vec(), &b.vec());
  EXPECT_TRUE(a == b);
  EXPECT_EQ(Marshal(b), R"(["a","b"])");

  // Copies share as well, and outlive the lists they came from.
  Strings c = b;
  EXPECT_EQ(&c.vec(), &a.vec());
  a.SetNil();
  b = Strings{"x"};
  EXPECT_EQ(c.vec(), (std::vector<std::string>{"a", "b"}));
}

// Every way to change a list copies shared elements out first: the change
// lands in the changed list alone, and the other keeps its elements.
TEST(ListShareTest, EveryChangeLeavesTheOtherListAlone) {
  struct Case {
    const char* name;
    std::function<void(Strings&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"push_back", [](Strings& l) { l.push_back("c"); }, {"a", "b", "c"}},
      {"emplace_back", [](Strings& l) { l.emplace_back("c"); }, {"a", "b", "c"}},
      {"index", [](Strings& l) { l[0] = "z"; }, {"z", "b"}},
      {"at", [](Strings& l) { l.at(1) = "z"; }, {"a", "z"}},
      {"front", [](Strings& l) { l.front() = "z"; }, {"z", "b"}},
      {"back", [](Strings& l) { l.back() = "z"; }, {"a", "z"}},
      {"data", [](Strings& l) { l.data()[1] = "z"; }, {"a", "z"}},
      {"iterator", [](Strings& l) { *l.begin() = "z"; }, {"z", "b"}},
      {"range for", [](Strings& l) { for (std::string& s : l) s += "!"; }, {"a!", "b!"}},
      {"insert at a read position", [](Strings& l) { l.insert(std::as_const(l).begin() + 1, "m"); }, {"a", "m", "b"}},
      {"erase at a read position", [](Strings& l) { l.erase(std::as_const(l).begin()); }, {"b"}},
      {"erase a range", [](Strings& l) { l.erase(std::as_const(l).begin(), std::as_const(l).end()); }, {}},
      {"pop_back", [](Strings& l) { l.pop_back(); }, {"a"}},
      {"resize", [](Strings& l) { l.resize(1); }, {"a"}},
      {"clear", [](Strings& l) { l.clear(); }, {}},
      {"mutable_vec", [](Strings& l) { l.mutable_vec().push_back("c"); }, {"a", "b", "c"}},
      {"decode into it", [](Strings& l) { ASSERT_FALSE(Unmarshal(R"(["q"])", l)); }, {"q"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool changeFirst : {false, true}) {
      auto [a, b] = sharingPair();
      Strings& changed = changeFirst ? a : b;
      const Strings& other = changeFirst ? b : a;
      tc.change(changed);
      EXPECT_FALSE(changed.SharesStorage());
      EXPECT_FALSE(changed.IsNil());
      EXPECT_EQ(changed.vec(), tc.want);
      EXPECT_EQ(other.vec(), (std::vector<std::string>{"a", "b"}));
      EXPECT_NE(&changed.vec(), &other.vec());
    }
  }
}

// The last list of a shared copy takes its elements over in place: a
// reference to one of them, taken for reading, stays good through the
// list's own change (as it would in a list of its own).
TEST(ListShareTest, TheLastSharerChangesItsElementsInPlace) {
  auto [a, b] = sharingPair();
  a.SetNil();
  const std::string& first = std::as_const(b)[0];
  b[1] = first;
  b.push_back(std::as_const(b).front());
  EXPECT_EQ(b.vec(), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_FALSE(b.SharesStorage());
}

// Sharing keeps what the list is: nil stays nil and present-empty stays
// present, as JSON tells them apart.
TEST(ListShareTest, PresenceIsShared) {
  Strings nil;
  Strings fromNil{"x"};
  fromNil.ShareFrom(nil);
  EXPECT_TRUE(fromNil.IsNil());
  EXPECT_EQ(Marshal(fromNil), "null");

  Strings empty = Strings::Empty();
  Strings fromEmpty;
  fromEmpty.ShareFrom(empty);
  EXPECT_FALSE(fromEmpty.IsNil());
  EXPECT_EQ(Marshal(fromEmpty), "[]");
  EXPECT_FALSE(fromEmpty == nil);

  // Assignments between sharing and owning lists, and to itself.
  auto [a, b] = sharingPair();
  Strings own{"o"};
  own = a;
  EXPECT_EQ(&own.vec(), &a.vec());
  a = Strings{"p"};
  EXPECT_FALSE(a.SharesStorage());
  Strings& same = b;
  b = same;
  b.ShareFrom(same);
  EXPECT_EQ(b.vec(), (std::vector<std::string>{"a", "b"}));
  Strings moved = std::move(b);
  EXPECT_TRUE(b.IsNil());  // NOLINT: a moved-from list is nil
  EXPECT_EQ(moved.vec(), own.vec());
}

}  // namespace
}  // namespace vd::platform::json
