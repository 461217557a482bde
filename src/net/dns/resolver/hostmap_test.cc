#include "net/dns/resolver/hostmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace vd::dns::resolver {
namespace {

using dnsname::FQDN;
using platform::net::Addr;
// The ordered map of lists the host map stands for: its JSON and its
// iteration are the reference.
using Generic = platform::json::Map<FQDN, platform::json::List<Addr>>;

Addr A(const char* s) { return *platform::net::ParseAddr(s); }

// The map's entries as the generic map would hold them.
Generic AsGeneric(const HostMap& m) {
  if (m.IsNil()) return {};
  Generic g = Generic::Empty();
  for (const auto& [name, addrs] : m) {
    g.emplace(name, addrs.IsNil() ? platform::json::List<Addr>() : platform::json::List<Addr>(addrs.vec()));
  }
  return g;
}

TEST(HostAddrs, GrowsPastTheInlineAddressAndCopiesKeepNilApartFromEmpty) {
  const std::vector<Addr> all = {A("100.64.0.1"), A("fd7a:115c:a1e0::1"), A("100.64.0.2"), A("100.64.0.3"),
                                 A("fe80::1%eth0")};
  for (size_t n = 0; n <= all.size(); ++n) {
    HostAddrs pushed;
    for (size_t i = 0; i < n; ++i) pushed.push_back(all[i]);
    const std::vector<Addr> want(all.begin(), all.begin() + n);
    EXPECT_EQ(pushed.vec(), want) << n;
    EXPECT_EQ(pushed.IsNil(), n == 0) << n;
    const HostAddrs built{std::span<const Addr>(want)};
    EXPECT_FALSE(built.IsNil());
    EXPECT_EQ(built == pushed, n > 0) << n;  // nil differs from present and empty

    // Copies and moves into lists of every size, heap or inline.
    for (size_t m = 0; m <= all.size(); m += 2) {
      HostAddrs to(std::span<const Addr>(all.data(), m));
      to = built;
      EXPECT_EQ(to, built) << n << " over " << m;
      HostAddrs moved_into(std::span<const Addr>(all.data(), m));
      HostAddrs from = to;
      moved_into = std::move(from);
      EXPECT_EQ(moved_into.vec(), want);
      EXPECT_TRUE(from.IsNil());  // NOLINT: a moved-from list is nil
    }
    HostAddrs copy = built;
    copy.push_back(A("100.99.0.1"));
    EXPECT_EQ(built.vec(), want) << "a copy shares no storage";
  }
  EXPECT_EQ(HostAddrs::Empty(), HostAddrs::Empty());
  EXPECT_FALSE(HostAddrs::Empty() == HostAddrs());
  HostAddrs nil_copy = HostAddrs();
  EXPECT_TRUE(nil_copy.IsNil());
}

TEST(HostMap, BuildsInNameOrderAndLaterEntriesOfANameWin) {
  std::vector<HostMap::value_type> entries;
  entries.emplace_back(FQDN("b.example."), HostAddrs{A("100.64.0.2")});
  entries.emplace_back(FQDN("a.example."), HostAddrs{A("100.64.0.1")});
  // Longer than the sixteen bytes the sort reads as numbers, equal there.
  entries.emplace_back(FQDN("same-prefix-long-name-2.example."), HostAddrs{A("100.64.0.5")});
  entries.emplace_back(FQDN("same-prefix-long-name-1.example."), HostAddrs{A("100.64.0.4")});
  entries.emplace_back(FQDN("b.example."), HostAddrs{A("100.64.0.3"), A("fd7a:115c:a1e0::3")});
  entries.emplace_back(FQDN("a.example."), HostAddrs{A("100.64.0.9")});
  entries.emplace_back(FQDN("a.example."), HostAddrs{A("100.64.0.1")});

  Generic want = Generic::Empty();
  for (const auto& [name, addrs] : entries) want[name] = platform::json::List<Addr>(addrs.vec());
  const HostMap m = HostMap::FromEntries(entries);
  EXPECT_EQ(AsGeneric(m), want);

  HostMap inserted;
  for (const auto& [name, addrs] : entries) inserted[name] = addrs;
  EXPECT_EQ(inserted, m);

  EXPECT_EQ(m.at("b.example.").vec(), (std::vector<Addr>{A("100.64.0.3"), A("fd7a:115c:a1e0::3")}));
  EXPECT_TRUE(m.contains(FQDN("same-prefix-long-name-1.example.")));
  EXPECT_EQ(m.find("c.example."), m.end());
  EXPECT_EQ(m.find("a.example"), m.end());
  EXPECT_THROW((void)m.at("c.example."), std::out_of_range);

  EXPECT_FALSE(HostMap::FromEntries({}).IsNil());
  EXPECT_FALSE(HostMap() == HostMap::Empty());
}

TEST(HostMap, AppendAddsEachAddressAsOneByOneInsertsWould) {
  HostMap m = HostMap::FromEntries({{FQDN("b.example."), HostAddrs{A("100.64.0.2")}},
                                    {FQDN("d.example."), HostAddrs{A("100.64.0.4")}}});
  const std::vector<std::pair<FQDN, Addr>> adds = {
      {FQDN("d.example."), A("100.70.0.1")}, {FQDN("a.example."), A("100.70.0.2")},
      {FQDN("e.example."), A("100.70.0.3")}, {FQDN("d.example."), A("100.70.0.4")},
      {FQDN("c.example."), A("100.70.0.5")}, {FQDN("a.example."), A("100.70.0.6")},
      {FQDN("d.example."), A("100.70.0.7")}};
  HostMap one_by_one = m;
  for (const auto& [name, ip] : adds) one_by_one[name].push_back(ip);
  m.Append(adds);
  EXPECT_EQ(m, one_by_one);
  EXPECT_EQ(m.at("d.example.").vec(),
            (std::vector<Addr>{A("100.64.0.4"), A("100.70.0.1"), A("100.70.0.4"), A("100.70.0.7")}));
  std::vector<std::string> names;
  for (const auto& [name, addrs] : m) names.push_back(name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"a.example.", "b.example.", "c.example.", "d.example.", "e.example."}));

  HostMap nil;
  nil.Append({});
  EXPECT_TRUE(nil.IsNil());
  nil.Append({{FQDN("x."), A("100.64.0.1")}});
  EXPECT_EQ(nil.size(), 1u);
}

TEST(HostMap, JSONIsTheGenericMapsByteForByte) {
  HostMap nil_list = HostMap::Empty();
  nil_list[FQDN("n.example.")];
  nil_list[FQDN("e.example.")] = HostAddrs::Empty();
  nil_list[FQDN("q\"uote\\.example.")] = {A("100.64.0.1")};
  HostMap several;
  several[FQDN("z.example.")] = {A("fe80::1%eth0"), A("100.64.0.9")};
  several[FQDN("a.example.")] = {A("100.64.0.1"), A("fd7a:115c:a1e0::1"), A("100.64.0.2")};
  const std::vector<std::pair<const char*, HostMap>> cases = {
      {"nil", HostMap()}, {"empty", HostMap::Empty()}, {"nil and empty lists", nil_list}, {"several", several}};
  for (const auto& [what, m] : cases) {
    const Generic g = AsGeneric(m);
    const std::string json = platform::json::Marshal(m);
    EXPECT_EQ(json, platform::json::Marshal(g)) << what;
    EXPECT_EQ(platform::json::MarshalIndent(m, ">", "  "), platform::json::MarshalIndent(g, ">", "  ")) << what;
    HostMap back;
    ASSERT_TRUE(platform::json::Unmarshal(json, back).ok()) << what;
    EXPECT_EQ(back, m) << what;
  }
}

TEST(HostMap, ReadingFollowsTheGenericMap) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"merge: a name replaced, another added, keys made fully qualified",
       R"({"b.example.":["100.64.0.7"],"c.example":["fd7a:115c:a1e0::7","100.64.0.8"]})"},
      {"null makes it nil", "null"},
      {"a null list", R"({"a.example.":null})"},
      {"a later duplicate key wins", R"({"x.":["100.64.0.1"],"x.":["100.64.0.2"]})"},
      {"not an object", R"(["100.64.0.1"])"},
      {"a bad address among good ones", R"({"a.example.":["100.64.0.300"],"d.example.":["100.64.0.4"]})"},
      {"a bad key", R"({"a..b.":["100.64.0.1"],"e.":["100.64.0.5"]})"},
  };
  for (const auto& [what, json] : cases) {
    HostMap m;
    m[FQDN("a.example.")] = {A("100.64.0.1")};
    m[FQDN("b.example.")] = {A("100.64.0.2")};
    Generic g = AsGeneric(m);
    const platform::Error want = platform::json::Unmarshal(std::string_view(json), g);
    const platform::Error got = platform::json::Unmarshal(std::string_view(json), m);
    EXPECT_EQ(got.ok(), want.ok()) << what << ": " << want.Message();
    EXPECT_EQ(AsGeneric(m), g) << what;
    EXPECT_EQ(m.IsNil(), g.IsNil()) << what;
  }
}

}  // namespace
}  // namespace vd::dns::resolver
