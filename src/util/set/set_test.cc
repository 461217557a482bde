/*
 * Tests the containers of set.h through their public methods. The small types at the top steer
 * Set::Slice into its different branches: Name counts as text because it converts to a string
 * view, Port is an enumeration, and Addr is neither and so stays unsorted. The remaining tests
 * cover the made flag, copying, JSON in both directions, the switch from scanning to a hash index,
 * and removal by handle. Each test builds its own containers, so none depends on another having
 * run.
 */
#include "util/set/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vd::set {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A named text type, like the DNS and feature names the system keeps in sets.
struct Name {
  std::string s;
  // This conversion makes internal::kTextLike true for Name. Without it Slice() would skip the
  // sort and the exact order expected below would depend on hashing.
  operator std::string_view() const { return s; }  // NOLINT: text-like on purpose
  bool operator==(const Name&) const = default;
};
struct NameHash {
  // Hashes the same field that equality compares, so equal names always land in the same bucket.
  size_t operator()(const Name& n) const { return std::hash<std::string>()(n.s); }
};
// A record type: no order, members come out in iteration order.
struct Addr {
  uint32_t v;
  bool operator==(const Addr&) const = default;
};
struct AddrHash {
  size_t operator()(const Addr& a) const { return a.v; }
};
enum class Port : uint16_t {};

TEST(SetTest, SliceOrder) {
  EXPECT_THAT(Set<std::string>::Of("b", "a", "c").Slice(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Set<int64_t>::Of(5, -1, 3).Slice(), ElementsAre(-1, 3, 5));
  EXPECT_THAT(Set<uint16_t>::Of(443, 80).Slice(), ElementsAre(80, 443));
  EXPECT_THAT(Set<uint64_t>::Of(UINT64_MAX, 1).Slice(), ElementsAre(1, UINT64_MAX));  // unsigned, not signed
  EXPECT_THAT(Set<double>::Of(2.5, -1.0).Slice(), ElementsAre(-1.0, 2.5));
  EXPECT_THAT(Set<Port>::Of(Port{443}, Port{80}).Slice(), ElementsAre(Port{80}, Port{443}));
  // Uppercase letters have lower byte values than lowercase ones, so "Alpha" precedes "alpha". The
  // extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_THAT((Set<Name, NameHash>::Of(Name{"zeta"}, Name{"Alpha"}, Name{"alpha"}).Slice()),
              ElementsAre(Name{"Alpha"}, Name{"alpha"}, Name{"zeta"}));  // bytewise
  EXPECT_THAT((Set<Addr, AddrHash>::Of(Addr{2}, Addr{1}).Slice()), UnorderedElementsAre(Addr{1}, Addr{2}));
}

TEST(SetTest, MadeAndNotMade) {
  Set<std::string> unmade;
  EXPECT_FALSE(unmade.IsMade());
  EXPECT_EQ(unmade.Len(), 0u);
  EXPECT_FALSE(unmade.Contains("a"));
  unmade.Delete("a");  // no effect
  EXPECT_TRUE(unmade.Slice().empty());
  EXPECT_FALSE(unmade.Clone().IsMade());

  Set<std::string> empty = Set<std::string>::Of();
  EXPECT_TRUE(empty.IsMade());
  // Equal compares only size and members, so the made flag plays no part.
  EXPECT_TRUE(unmade.Equal(empty));
  EXPECT_TRUE(empty.Equal(unmade));

  unmade.Make();
  EXPECT_TRUE(unmade.IsMade());
  unmade.Add("x");
  unmade.Make();  // leaves members alone
  EXPECT_TRUE(unmade.Contains("x"));
}

TEST(SetTest, EqualCloneAddDelete) {
  auto ab = Set<std::string>::Of("a", "b", "a");
  EXPECT_EQ(ab.Len(), 2u);
  EXPECT_FALSE(ab.Equal(Set<std::string>::Of("a")));
  // Both sets hold two members, so the length check passes and the member loop has to find that
  // "b" is missing.
  EXPECT_FALSE(ab.Equal(Set<std::string>::Of("a", "c")));
  EXPECT_TRUE(ab.Equal(Set<std::string>::SetOf(std::vector<std::string>{"b", "a"})));

  Set<std::string> clone = ab.Clone();
  clone.Add("c");
  EXPECT_FALSE(ab.Contains("c"));
  clone.AddSlice(std::vector<std::string>{"d", "e"});
  clone.Delete("a");
  EXPECT_THAT(clone.Slice(), ElementsAre("b", "c", "d", "e"));

  // Membership handed out as a predicate bound to one set.
  std::function<bool(const std::string&)> in_ab = [&ab](const std::string& s) { return ab.Contains(s); };
  EXPECT_TRUE(in_ab("a"));
  EXPECT_FALSE(in_ab("c"));
}

TEST(SetJSONTest, Marshal) {
  EXPECT_EQ(platform::json::Marshal(Set<std::string>()), "[]");  // not made: never null
  EXPECT_EQ(platform::json::Marshal(Set<std::string>::Of()), "[]");
  // The expected text shows both the sorting and the encoder's escaping of "<".
  EXPECT_EQ(platform::json::Marshal(Set<std::string>::Of("b", "a<")), "[\"a\\u003c\",\"b\"]");
  EXPECT_EQ(platform::json::Marshal(Set<int64_t>::Of(5, -1, 3)), "[-1,3,5]");
}

TEST(SetJSONTest, Unmarshal) {
  Set<std::string> s;
  // Unmarshal returns an Error that tests true on failure, so a false value means success.
  ASSERT_FALSE(platform::json::Unmarshal(R"(["x","x"])", s));
  EXPECT_TRUE(s.Equal(Set<std::string>::Of("x")));

  Set<std::string> n;
  ASSERT_FALSE(platform::json::Unmarshal("null", n));
  EXPECT_TRUE(n.IsMade());
  EXPECT_EQ(n.Len(), 0u);

  Set<std::string> y = Set<std::string>::Of("y");
  ASSERT_FALSE(platform::json::Unmarshal(R"(["z"])", y));
  EXPECT_THAT(y.Slice(), ElementsAre("z"));  // members held before are dropped

  // An object, empty text, a wrong element type and an unclosed array. The old member survives
  // because UnmarshalJSON replaces the storage only after the whole list has decoded.
  for (std::string_view bad : {R"({"a":1})", "", "[1]", "[\"a\""}) {
    Set<std::string> keep = Set<std::string>::Of("k");
    EXPECT_TRUE(platform::json::Unmarshal(bad, keep)) << bad;
    EXPECT_THAT(keep.Slice(), ElementsAre("k")) << bad;
  }
  // A set as a member of a record-like map round-trips.
  std::map<std::string, Set<uint16_t>> ports{{"web", Set<uint16_t>::Of(443, 80)}};
  std::string text = platform::json::Marshal(ports);
  EXPECT_EQ(text, R"({"web":[80,443]})");
  std::map<std::string, Set<uint16_t>> back;
  ASSERT_FALSE(platform::json::Unmarshal(text, back));
  EXPECT_TRUE(back["web"].Equal(ports["web"]));
}

TEST(SliceTest, IndexBuiltAtNinthMember) {
  Slice<int> s;
  for (int i = 1; i <= 8; ++i) s.Add(i);
  EXPECT_EQ(s.Len(), 8u);
  EXPECT_FALSE(s.Indexed());
  s.Add(3);  // already present: nothing changes
  EXPECT_EQ(s.Len(), 8u);
  EXPECT_FALSE(s.Indexed());
  // The size becomes 9, above kIndexAbove, so AddOne builds the index from the whole vector.
  s.Add(9);
  EXPECT_TRUE(s.Indexed());
  // 1 is found through the index and skipped, so 9 members grow by two to 11.
  s.Add(10, 1, 11);
  EXPECT_EQ(s.Len(), 11u);
  for (int i = 1; i <= 11; ++i) EXPECT_TRUE(s.Contains(i)) << i;  // index covers early members too
  EXPECT_FALSE(s.Contains(12));
}

TEST(SliceTest, AddManyKeepsFirstOccurrence) {
  Slice<std::string> s;
  s.Add("a", "b", "a", "c");
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.Contains("c"));
  EXPECT_FALSE(s.Contains("d"));
}

TEST(HandleSetTest, SameValueTwiceGivesTwoHandles) {
  HandleSet<std::function<int()>> hs;
  std::function<int()> cb = [] { return 1; };
  Handle h1 = hs.Add(cb);
  Handle h2 = hs.Add(cb);
  EXPECT_NE(h1, h2);
  EXPECT_FALSE(h1.IsZero());
  EXPECT_EQ(hs.Len(), 2u);
  hs.Delete(h1);
  EXPECT_EQ(hs.Len(), 1u);
  // Handles are not reused, so a stale one cannot remove the entry under h2.
  hs.Delete(h1);        // already gone
  hs.Delete(Handle());  // never filed
  EXPECT_EQ(hs.Len(), 1u);
  int sum = 0;
  for (auto& [h, f] : hs) {
    EXPECT_EQ(h, h2);
    sum += f();
  }
  EXPECT_EQ(sum, 1);
  EXPECT_NE(NewHandle(), NewHandle());
}

}  // namespace
}  // namespace vd::set
