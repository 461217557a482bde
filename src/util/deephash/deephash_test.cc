/*
 * Checks the deep hash in two ways: some tests write the expected byte stream by hand into a
 * hashx::Block512 and compare digests, the others compare the sums of two values that must agree
 * or differ. The seed is read at run time, so no digest of a hashed value is written down as a
 * constant. Records take part through the fields they declare with VD_JSON_RECORD, other classes
 * through a Hash method of their own. BaseRec and SampleNode build a fresh value on each call, so
 * a change made for one case can't reach the next. The last test starts this same binary as a
 * child to compare sums across processes.
 */
#include "util/deephash/deephash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <thread>

#include <unistd.h>

#include "types/key/node.h"
#include "vdtest/tools/tools.h"
#include "veldcfg/node.h"

namespace vd::deephash {
namespace {

namespace json = platform::json;
namespace net = platform::net;
using platform::Duration;
using platform::Time;

struct Leaf {
  std::string Name;
  int32_t N = 0;
  // The declared order is the order in the stream: StreamLayout expects Name before N.
  VD_JSON_RECORD(Leaf, (Name), (N))
};

// One field of every kind the walk follows.
struct Rec {
  int64_t ID = 0;
  bool B = false;
  uint8_t U8 = 0;
  double F = 0;
  std::string S;
  json::List<std::string> L;
  json::Bytes Bytes;
  json::Map<std::string, int> M;
  std::map<int, std::string> SM;
  std::optional<int> O;
  std::shared_ptr<Leaf> P;
  std::vector<Leaf> V;
  // The braces zero the elements. Without them their values would be indeterminate, and two
  // records built alike could hash apart.
  std::array<uint16_t, 2> Arr{};
  Time T;
  Duration D;
  net::Addr A;
  net::AddrPort AP;
  net::Prefix Pre;
  key::NodePublic K;
  opt::Bool OB;
  opt::Value<std::string> OV;
  set::Set<std::string> Members;
  json::Value JV;
  json::RawMessage Raw;
  veldcfg::StableNodeID SID;
  veldcfg::NodeID NID;
  Leaf::View LV;
  std::string NotDeclared;  // not part of the record's data

  // Only what is listed here is walked. A member added above but not here changes no sum, which
  // EqualContentsHashEqual checks with NotDeclared.
  VD_JSON_RECORD(Rec, (ID), (B), (U8), (F), (S), (L), (Bytes), (M), (SM), (O), (P), (V), (Arr), (T), (D), (A), (AP),
                 (Pre), (K), (OB), (OV), (Members), (JV), (Raw), (SID), (NID), (LV))
};

// A record that can reach itself.
struct Cyc {
  std::string Name;
  // The pointer owns its target, so a closed ring keeps itself alive. Tests that close one reset
  // Next before they end, or the nodes would never be freed.
  std::shared_ptr<Cyc> Next;
  VD_JSON_RECORD(Cyc, (Name), (Next))
};

// Reaches one Cyc by two separate paths, which is sharing without a cycle.
struct Two {
  std::shared_ptr<Cyc> A, B;
  VD_JSON_RECORD(Two, (A), (B))
};

// Alignment gaps after A and C.
struct Gappy {
  uint8_t A = 1;
  // With 8-byte alignment this member sits at offset 8 and the record takes 24 bytes, of which
  // only 1 + 8 + 1 = 10 are data.
  int64_t B = 2;
  uint8_t C = 3;
  VD_JSON_RECORD(Gappy, (A), (B), (C))
};

// Recursive as a type through its list, though the tests build only finite trees of it.
struct Tree {
  std::string Name;
  json::List<Tree> Kids;
  VD_JSON_RECORD(Tree, (Name), (Kids))
};

// A pointer to a recursive type counts as recursive too. Rec holds a Leaf pointer, but Leaf has no
// way back to Rec, so it does not.
static_assert(detail::kRecursive<Cyc> && detail::kRecursive<std::shared_ptr<Cyc>> && detail::kRecursive<Tree>);
static_assert(!detail::kRecursive<Rec> && !detail::kRecursive<veldcfg::Node>);
static_assert(detail::MemHashable<key::NodePublic>() && detail::MemHashable<Duration>() &&
              detail::MemHashable<veldcfg::NodeID>() && detail::MemHashable<std::array<double, 3>>());
// Raw memory would be wrong for these: a Time can carry a monotonic reading that must not count,
// and a Leaf holds a std::string, whose own bytes include an address and not just the text.
static_assert(!detail::MemHashable<Time>() && !detail::MemHashable<net::Addr>() && !detail::MemHashable<Leaf>());

// The stream Hash appends before the value: the seed and T's identity.
template <class T>
hashx::Block512 Prologue() {
  // The order matters: seed first, then type. A test appends the value's bytes to the returned
  // block and takes the sum itself.
  hashx::Block512 b;
  b.HashUint64(detail::Seed());
  b.HashUint64(detail::TypeID<T>());
  return b;
}

// Pins the exact bytes, which comparing two sums can't do: a reordered or missing length would
// still leave equal values equal.
TEST(Deephash, StreamLayout) {
  // Null pointer: seed, type, byte 0.
  {
    hashx::Block512 b = Prologue<Leaf>();
    b.HashUint8(0);
    // A bare nullptr carries no pointee type, so T has to be spelled out.
    EXPECT_EQ(Hash<Leaf>(nullptr).sum, b.Sum());
  }
  // A record: byte 1, then its fields (string: length and bytes; int32 as
  // its memory).
  {
    // The number has four different bytes, so a wrong byte order would show.
    Leaf leaf{"ab", 0x01020304};
    hashx::Block512 b = Prologue<Leaf>();
    b.HashUint8(1);
    b.HashUint64(2);
    b.HashString("ab");
    b.HashUint32(0x01020304);
    EXPECT_EQ(Hash(&leaf).sum, b.Sum());
  }
  // A map: byte 1, the count, the XOR of the entries' unseeded digests.
  {
    std::map<std::string, uint8_t> m{{"a", 1}, {"b", 2}};
    // The XOR has to start from all zeros. It gives the same result in any order, which is how
    // iteration order drops out of a map's sum.
    Sum x;
    for (const auto& [k, v] : m) {
      hashx::Block512 e;
      e.HashUint64(k.size());
      e.HashString(k);
      e.HashUint8(v);
      detail::XorInto(x, e.Sum());
    }
    hashx::Block512 b = Prologue<std::map<std::string, uint8_t>>();
    // The first 1 marks the top-level pointer as not null, as for the record above; the second
    // belongs to the map itself.
    b.HashUint8(1);
    b.HashUint8(1);
    b.HashUint64(2);
    b.HashBytes(x.sum);
    EXPECT_EQ(Hash(&m).sum, b.Sum());
  }
  // A self-loop: the second visit of the node is byte 2 and the depth at
  // which it was entered.
  {
    auto a = std::make_shared<Cyc>();
    a->Name = "x";
    a->Next = a;
    hashx::Block512 b = Prologue<Cyc>();
    b.HashUint8(1);  // the top-level pointer
    b.HashUint64(1);
    b.HashString("x");
    // The node's contents are written twice, because the visit through the top-level pointer is
    // not recorded as an entry. The loop is recognised only when Next is followed a second time.
    b.HashUint8(1);  // Next, entered at depth 0
    b.HashUint64(1);
    b.HashString("x");
    b.HashUint8(2);  // Next again: back to depth 0
    b.HashUint64(0);
    EXPECT_EQ(Hash(a.get()).sum, b.Sum());
    a->Next.reset();
  }
}

// Some fields get a value here and others (B, U8, F, Bytes, SM, O, Arr, D, K, OV, NID, LV) stay at
// their defaults, so the changes below can go both from set to unset and from unset to set.
Rec BaseRec() {
  Rec r;
  r.ID = 7;
  r.S = "base";
  r.L = {"a", "b"};
  r.M = {{"k", 1}};
  r.P = std::make_shared<Leaf>(Leaf{"leaf", 1});
  r.V = {Leaf{"v", 2}};
  // Seconds, nanoseconds and zone offset in seconds. The "time offset" case moves only the last,
  // from 3600 to 7200, and leaves the instant alone.
  r.T = Time::FromUnix(1700000000, 5, 3600);
  r.A = net::MustParseAddr("10.0.0.1");
  r.AP = net::MustParseAddrPort("10.0.0.1:41641");
  r.Pre = net::MustParsePrefix("100.64.0.0/10");
  r.OB = opt::Bool::NewBool(true);
  r.Members = set::Set<std::string>::Of("m1", "m2");
  r.JV = json::Value(json::Value::Object{{"x", json::Value(1)}});
  r.Raw = json::RawMessage("{\"a\":1}");
  r.SID = veldcfg::StableNodeID("stable");
  return r;
}

// A change must give a sum unlike the base and unlike every other change in the table. So a nil
// list, an empty list and a list of two need three different sums, not just two that differ from
// the base.
TEST(Deephash, EveryFieldChangeChangesTheSum) {
  // Static, so that the lambda can name it without a capture and the view made from its address
  // stays valid.
  static const Leaf kLeaf{"viewed", 3};
  const std::vector<std::pair<std::string, std::function<void(Rec&)>>> changes = {
      {"int", [](Rec& r) { r.ID = 8; }},
      {"bool", [](Rec& r) { r.B = true; }},
      {"uint8", [](Rec& r) { r.U8 = 1; }},
      {"-0.0", [](Rec& r) { r.F = -0.0; }},
      {"string", [](Rec& r) { r.S = "basf"; }},
      {"list nil", [](Rec& r) { r.L.SetNil(); }},
      {"list empty", [](Rec& r) { r.L = json::List<std::string>::Empty(); }},
      {"list element", [](Rec& r) { r.L[1] = "c"; }},
      {"list order", [](Rec& r) { r.L = {"b", "a"}; }},
      {"bytes empty", [](Rec& r) { r.Bytes = json::Bytes::Empty(); }},
      {"bytes", [](Rec& r) { r.Bytes = {1}; }},
      {"map nil", [](Rec& r) { r.M.SetNil(); }},
      {"map empty", [](Rec& r) { r.M = json::Map<std::string, int>::Empty(); }},
      {"map value", [](Rec& r) { r.M["k"] = 2; }},
      {"map key", [](Rec& r) { r.M = {{"j", 1}}; }},
      {"map entry added", [](Rec& r) { r.M["l"] = 1; }},
      {"std::map entry", [](Rec& r) { r.SM[1] = ""; }},
      {"optional set", [](Rec& r) { r.O = 0; }},
      {"pointer null", [](Rec& r) { r.P.reset(); }},
      {"pointer to empty", [](Rec& r) { r.P = std::make_shared<Leaf>(); }},
      {"pointee field", [](Rec& r) { r.P = std::make_shared<Leaf>(Leaf{"leaf", 2}); }},
      {"vector empty", [](Rec& r) { r.V.clear(); }},
      {"vector element field", [](Rec& r) { r.V[0].Name = "w"; }},
      {"array", [](Rec& r) { r.Arr[1] = 1; }},
      {"time seconds", [](Rec& r) { r.T = Time::FromUnix(1700000001, 5, 3600); }},
      {"time nanoseconds", [](Rec& r) { r.T = Time::FromUnix(1700000000, 6, 3600); }},
      {"time offset", [](Rec& r) { r.T = r.T.In(7200); }},
      {"duration", [](Rec& r) { r.D = Duration(1); }},
      {"address", [](Rec& r) { r.A = net::MustParseAddr("10.0.0.2"); }},
      {"address mapped", [](Rec& r) { r.A = net::MustParseAddr("::ffff:10.0.0.1"); }},
      {"address invalid", [](Rec& r) { r.A = net::Addr(); }},
      {"address port", [](Rec& r) { r.AP = net::MustParseAddrPort("10.0.0.1:41642"); }},
      {"prefix length", [](Rec& r) { r.Pre = net::MustParsePrefix("100.64.0.0/11"); }},
      {"key", [](Rec& r) {
         std::array<uint8_t, 32> raw{};
         raw[31] = 1;
         r.K = key::NodePublicFromRaw32(raw);
       }},
      {"opt.Bool false", [](Rec& r) { r.OB = opt::Bool::NewBool(false); }},
      {"opt.Bool unset", [](Rec& r) { r.OB = opt::Bool("unset"); }},
      {"opt.Value set empty", [](Rec& r) { r.OV = opt::ValueOf(std::string()); }},
      {"set unmade", [](Rec& r) { r.Members = set::Set<std::string>(); }},
      {"set made empty", [](Rec& r) { r.Members = set::Set<std::string>::Of(); }},
      {"set member", [](Rec& r) { r.Members.Add("m3"); }},
      {"json value number", [](Rec& r) { r.JV = json::Value(json::Value::Object{{"x", json::Value(2)}}); }},
      {"json value number as string", [](Rec& r) { r.JV = json::Value(json::Value::Object{{"x", json::Value("1")}}); }},
      {"raw message", [](Rec& r) { r.Raw = json::RawMessage("{\"a\":2}"); }},
      {"text ID", [](Rec& r) { r.SID = veldcfg::StableNodeID("stablf"); }},
      {"numeric ID", [](Rec& r) { r.NID = veldcfg::NodeID(1); }},
      {"view", [](Rec& r) { r.LV = Leaf::View(&kLeaf); }},
  };
  const Rec base = BaseRec();
  const Sum base_sum = Hash(&base);
  // Maps each sum to the case that produced it, starting with the base, so that a clash can be
  // reported with both names.
  std::map<std::string, std::string> seen = {{base_sum.String(), "base"}};
  for (const auto& [name, change] : changes) {
    Rec r = BaseRec();
    change(r);
    Sum s = Hash(&r);
    EXPECT_NE(s, base_sum) << name;
    // When the sum is already present, emplace leaves the old entry alone and returns it, so
    // it->second names the earlier case.
    auto [it, fresh] = seen.emplace(s.String(), name);
    EXPECT_TRUE(fresh) << name << " hashes like " << it->second;
    // Built from scratch with its own strings and pointers, so a sum that depended on addresses
    // would fail here.
    Rec again = BaseRec();
    change(again);
    EXPECT_EQ(Hash(&again), s) << name << ": the same change twice";
  }
}

TEST(Deephash, EqualContentsHashEqual) {
  static const Leaf kLeaf{"viewed", 3};
  // The names double as keys: the loop below looks for two of them to give a its matching value,
  // so renaming a case means changing it there too.
  const std::vector<std::pair<std::string, std::function<void(Rec&)>>> same = {
      {"undeclared member", [](Rec& r) { r.NotDeclared = "x"; }},
      {"time without monotonic reading", [](Rec& r) { r.T = Time::Now(); }},
      {"another pointer to an equal value", [](Rec& r) { r.P = std::make_shared<Leaf>(*r.P); }},
      {"owning view of an equal record", [](Rec& r) { r.LV = json::NewView(kLeaf); }},
      {"set built in another order", [](Rec& r) {
         // BaseRec names m1 first; here m2 goes in first.
         set::Set<std::string> m;
         m.Add("m2");
         m.Add("m1");
         r.Members = m;
       }},
  };
  for (const auto& [name, change] : same) {
    Rec a = BaseRec();
    Rec b = BaseRec();
    change(b);
    // Time::Now differs from call to call, so a can't be filled independently. It takes b's own
    // time with the monotonic reading removed.
    if (name == "time without monotonic reading") {
      a.T = b.T.StripMonotonic();
      // If b had no monotonic reading, the two times would be alike and the case would prove
      // nothing.
      ASSERT_TRUE(b.T.HasMonotonic());
    }
    // a views kLeaf in place while b has a view made by NewView. What counts is the record seen,
    // not how it is held.
    if (name == "owning view of an equal record") a.LV = Leaf::View(&kLeaf);
    EXPECT_EQ(Hash(&a), Hash(&b)) << name;
  }
}

// A shared text is hashed by its text, as a plain string is (the length,
// then the bytes), not by the copy a record points at.
TEST(Deephash, SharedTextsHashTheirText) {
  for (const char* text : {"", "windows", "a longer text than any short-string buffer"}) {
    const std::string plain = text;
    const json::SharedString shared(text);
    // Takes the block by value and continues it. The two types differ only in their prologue; from
    // byte 1 on their streams are the same.
    auto stream = [&](hashx::Block512 b) {
      b.HashUint8(1);
      b.HashUint64(plain.size());
      b.HashString(plain);
      return b.Sum();
    };
    EXPECT_EQ(Hash(&plain).sum, stream(Prologue<std::string>())) << text;
    EXPECT_EQ(Hash(&shared).sum, stream(Prologue<json::SharedString>())) << text;
  }
  veldcfg::Hostinfo a, b;
  a.OS = "linux";
  // Joined at run time, so the text does not start out as the same literal as a.OS.
  b.OS = std::string("lin") + "ux";
  EXPECT_EQ(Hash(&a), Hash(&b));
  b.OS = "linux2";
  EXPECT_NE(Hash(&a), Hash(&b));
}

TEST(Deephash, MapsIgnoreEntryOrder) {
  std::unordered_map<std::string, int> a, b;
  b.reserve(1000);  // other buckets, another iteration order
  for (int i = 0; i < 100; ++i) a["k" + std::to_string(i)] = i;
  for (int i = 99; i >= 0; --i) b["k" + std::to_string(i)] = i;
  // Guards the test itself: if both maps iterated alike, equal sums would say nothing about order.
  ASSERT_NE(a.begin()->first, b.begin()->first);
  EXPECT_EQ(Hash(&a), Hash(&b));
  // k5 held 5, and k6 already holds 6, so neither the key nor the value is new to the map, only
  // their pairing.
  b["k5"] = 6;
  EXPECT_NE(Hash(&a), Hash(&b));

  // Keys and values are bound within an entry: swapping values changes it.
  std::map<std::string, int> m1{{"a", 1}, {"b", 2}}, m2{{"a", 2}, {"b", 1}};
  // Digested separately, both maps would give the keys a, b and the values 1, 2, and their XORs
  // would match.
  EXPECT_NE(Hash(&m1), Hash(&m2));
  // Nested maps each get their own entry digests.
  std::map<int, std::map<int, int>> n1{{1, {{1, 1}}}, {2, {}}}, n2{{1, {}}, {2, {{1, 1}}}};
  // The outer keys and the two inner maps are the same on both sides, only paired the other way
  // round. Inner entries mixed straight into the outer XOR would lose that.
  EXPECT_NE(Hash(&n1), Hash(&n2));
}

TEST(Deephash, NilAndEmptyDiffer) {
  // Both arguments should have one type. The type's identity is in the stream, so values of two
  // types would differ without their contents being tested.
  auto differ = [](const auto& nil, const auto& empty) { EXPECT_NE(Hash(&nil), Hash(&empty)); };
  differ(json::List<int>(), json::List<int>::Empty());
  differ(json::Bytes(), json::Bytes::Empty());
  differ(json::Map<int, int>(), json::Map<int, int>::Empty());
  differ(set::Set<int>(), set::Set<int>::Of());
  differ(std::shared_ptr<std::string>(), std::make_shared<std::string>());
  differ(std::optional<int>(), std::optional<int>(0));
  differ(opt::Value<int>(), opt::ValueOf(0));
  differ(Leaf::View(), json::NewView(Leaf{}));
  // The null top-level pointer against a pointer to an empty value.
  std::string empty;
  // Null ends the stream after byte 0; the empty string writes byte 1 and a length of 0.
  EXPECT_NE(Hash<std::string>(nullptr), Hash(&empty));
  // A present empty list inside a list of lists.
  json::List<json::List<int>> a{json::List<int>()}, b{json::List<int>::Empty()};
  differ(a, b);
}

TEST(Deephash, Cycles) {
  // Makes n nodes that each point to the next, the last back to the first: for n = 3, node 2
  // points to (2 + 1) % 3 = 0, and for n = 1 the node points to itself. All are named "n", so only
  // the shape can tell two rings apart.
  auto ring = [](int n) {
    std::vector<std::shared_ptr<Cyc>> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(std::make_shared<Cyc>(Cyc{"n", nullptr}));
    for (int i = 0; i < n; ++i) nodes[i]->Next = nodes[(i + 1) % n];
    return nodes;
  };
  auto r1 = ring(1), r2 = ring(2), r3 = ring(3), r3b = ring(3);
  // By the layout pinned in StreamLayout, a ring of n writes n + 1 nodes before byte 2 and depth
  // 0. That makes 2, 3 and 4 nodes here, which is why the sums differ although the names don't.
  Sum s1 = Hash(r1[0].get()), s2 = Hash(r2[0].get()), s3 = Hash(r3[0].get());
  EXPECT_NE(s1, s2);
  EXPECT_NE(s2, s3);
  EXPECT_EQ(s3, Hash(r3b[0].get()));  // built apart, same shape
  // A chain that ends differs from the ring of the same length.
  auto chain = ring(3);
  chain[2]->Next.reset();
  EXPECT_NE(Hash(chain[0].get()), s3);
  // A shared value reached twice without a cycle is hashed twice, like two
  // equal copies.
  auto shared = std::make_shared<Cyc>(Cyc{"s", nullptr});
  Two same{shared, shared}, copies{shared, std::make_shared<Cyc>(Cyc{"s", nullptr})};
  // The visit to A is over before B begins, so B is no cycle. If finished visits were remembered,
  // same.B would become a back reference while copies.B would be written out.
  EXPECT_EQ(Hash(&same), Hash(&copies));
  for (auto* r : {&r1, &r2, &r3, &r3b}) {
    for (auto& n : *r) n->Next.reset();
  }

  // A recursive type without a cycle: the shape of the tree counts.
  Tree t1{"r", {Tree{"a", {}}, Tree{"b", {}}}};
  Tree t2{"r", {Tree{"a", {Tree{"b", {}}}}}};
  // Read depth first, both trees give the names r, a, b. Only the numbers of children differ: 2,
  // 0, 0 against 1, 1, 0.
  EXPECT_NE(Hash(&t1), Hash(&t2));
  Tree t1b = t1;
  EXPECT_EQ(Hash(&t1), Hash(&t1b));
}

TEST(Deephash, RawValues) {
  // Floating point by bit pattern.
  double pz = 0.0, nz = -0.0, nan1 = std::nan(""), nan2 = std::nan("");
  // These two checks go against ==: 0.0 equals -0.0 but differs in the sign bit, while a NaN never
  // equals itself but has the same bits both times here.
  EXPECT_NE(Hash(&pz), Hash(&nz));
  EXPECT_EQ(Hash(&nan1), Hash(&nan2));
  // Lengths keep neighbouring strings apart.
  std::vector<std::string> ab_c{"ab", "c"}, a_bc{"a", "bc"};
  // Joined, both lists read abc; the lengths are 2, 1 against 1, 2.
  EXPECT_NE(Hash(&ab_c), Hash(&a_bc));
  // The type is part of the sum.
  int32_t i = 1;
  uint32_t u = 1;
  // Both variables hold the same four bytes.
  EXPECT_NE(Hash(&i), Hash(&u));
  // Alignment gaps are never hashed: records built over different garbage.
  alignas(Gappy) unsigned char buf1[sizeof(Gappy)], buf2[sizeof(Gappy)];
  std::memset(buf1, 0x00, sizeof buf1);
  std::memset(buf2, 0xff, sizeof buf2);
  // Written without parentheses, so only the member initializers run and the gaps can keep their
  // 0x00 or 0xff. A value-initializing form could zero the gaps first and hide the difference.
  auto* g1 = new (buf1) Gappy;
  auto* g2 = new (buf2) Gappy;
  EXPECT_EQ(Hash(g1), Hash(g2));
  g2->C = 4;
  EXPECT_NE(Hash(g1), Hash(g2));
  // A variant's alternative counts, not only the bytes it holds.
  std::variant<int64_t, uint64_t> v1 = int64_t{5}, v2 = uint64_t{5};
  // Both have the same variant type and hold the same eight bytes; only the index differs, 0
  // against 1.
  EXPECT_NE(Hash(&v1), Hash(&v2));
  v2 = int64_t{5};
  EXPECT_EQ(Hash(&v1), Hash(&v2));
}

TEST(Deephash, TimesAndAddresses) {
  // All three times are the same instant. The offset is part of the sum, but the way it was
  // reached, by FromUnix or by In, is not.
  Time t = Time::FromUnix(1700000000, 123, 3600);
  Time same_offset = Time::FromUnix(1700000000, 123, 0).In(3600);
  Time other_offset = t.In(-3600);
  EXPECT_EQ(Hash(&t), Hash(&same_offset));
  EXPECT_NE(Hash(&t), Hash(&other_offset));

  const std::vector<std::string> distinct = {"1.2.3.4",   "::ffff:1.2.3.4", "1.2.3.5",    "fe80::1",
                                             "fe80::1%a", "fe80::1%b",      "::1.2.3.4"};
  std::set<std::string> sums;
  for (const std::string& text : distinct) {
    net::Addr a = net::MustParseAddr(text);
    sums.insert(Hash(&a).String());
  }
  net::Addr invalid;
  sums.insert(Hash(&invalid).String());
  // Seven texts and the invalid address must give eight sums; a collision would shrink the set.
  EXPECT_EQ(sums.size(), distinct.size() + 1);
}

// Hashes only its first member.
struct Partial {
  int kept = 0;
  int ignored = 0;
  // Partial declares no record fields, so what this method feeds to h is all that the sum sees of
  // it.
  void Hash(Hasher& h) const { h.HashUint32(static_cast<uint32_t>(kept)); }
};

// Hashes itself through a nested deep hash (a second state on the same thread).
struct Nested {
  std::map<std::string, int> m;
  void Hash(Hasher& h) const {
    // The qualifier is needed: inside the class a plain Hash finds this member function, not the
    // free one.
    Sum inner = deephash::Hash(&m);
    h.HashBytes(inner.sum);
  }
};

// Hashes its private members with the deep walk, as policy items do.
class Item {
 public:
  Item(std::string key, std::variant<std::string, int64_t, bool> value, std::shared_ptr<Item> origin)
      : key_(std::move(key)), value_(std::move(value)), origin_(std::move(origin)) {}
  // Encode hands each member back to the deep walk, which deals with the variant's alternative and
  // a null origin_. Being a member, this method can reach the private fields. The order of the
  // calls is part of the sum.
  void Hash(Hasher& h) const {
    h.Encode(key_);
    h.Encode(value_);
    h.Encode(origin_);
  }
  // Returns a mutable reference so that a test can swap the origin of an item already stored in a
  // map.
  std::shared_ptr<Item>& origin() { return origin_; }

 private:
  std::string key_;
  std::variant<std::string, int64_t, bool> value_;
  std::shared_ptr<Item> origin_;
};

TEST(Deephash, SelfHashers) {
  // a and b differ only in the member that is ignored, c in the one that is kept.
  std::vector<Partial> a{{1, 2}}, b{{1, 3}}, c{{2, 2}};
  EXPECT_EQ(Hash(&a), Hash(&b));
  EXPECT_NE(Hash(&a), Hash(&c));

  // As map values, these start their inner hash while the outer one is still working on an entry.
  // Equal sums for n1 and n2 show that neither disturbs the other.
  std::map<int, Nested> n1{{1, Nested{{{"x", 1}}}}}, n2{{1, Nested{{{"x", 1}}}}}, n3{{1, Nested{{{"x", 2}}}}};
  EXPECT_EQ(Hash(&n1), Hash(&n2));
  EXPECT_NE(Hash(&n1), Hash(&n3));

  std::unordered_map<std::string, Item> i1, i2;
  i1.emplace("x", Item("x", std::string("on"), nullptr));
  i1.emplace("y", Item("y", int64_t{3}, std::make_shared<Item>("o", true, nullptr)));
  // Other bucket counts and the opposite insertion order; the two "o" origins are also separate
  // objects with equal contents.
  i2.reserve(64);
  i2.emplace("y", Item("y", int64_t{3}, std::make_shared<Item>("o", true, nullptr)));
  i2.emplace("x", Item("x", std::string("on"), nullptr));
  EXPECT_EQ(Hash(&i1), Hash(&i2));
  // Changes only a value behind a pointer, from true to false; the item itself keeps its key and
  // value.
  i2.at("y").origin() = std::make_shared<Item>("o", false, nullptr);
  EXPECT_NE(Hash(&i1), Hash(&i2));
}

TEST(Deephash, SumString) {
  EXPECT_EQ(Sum{}.String(), std::string(64, '0'));
  Sum s;
  // Byte i is 8i + 1: 0x01, 0x09, 0x11 and so on up to 31 * 8 + 1 = 249 = 0xf9, which still fits a
  // byte. The first two also check that small bytes keep their leading zero.
  for (size_t i = 0; i < s.sum.size(); ++i) s.sum[i] = static_cast<uint8_t>(i * 8 + 1);
  EXPECT_EQ(s.String(), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
  Leaf leaf{"x", 1};
  EXPECT_EQ(Hash(&leaf).String().size(), 64u);
}

// Gives the same contents on every call and in every process, which ProcessesDiffer needs to
// compare its own sum with the child's.
veldcfg::Node SampleNode() {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(42);
  n.StableID = veldcfg::StableNodeID("nStable42");
  n.Name = "peer42.example.veld.net.";
  n.Key = key::NodePublicFromRaw32(std::array<uint8_t, 32>{1, 2, 3});
  n.KeyExpiry = Time::FromUnix(1800000000);
  n.Addresses = {net::MustParsePrefix("100.64.0.42/32"), net::MustParsePrefix("fd7a:115c:a1e0::2a/128")};
  n.AllowedIPs = n.Addresses;
  n.Endpoints = {net::MustParseAddrPort("192.0.2.1:41641")};
  n.HomeDERP = 1;
  veldcfg::Hostinfo hi;
  hi.OS = "windows";
  hi.Hostname = "peer42";
  n.Hostinfo = json::NewView(hi);
  n.Online = true;
  n.CapMap = {{"cap/a", json::List<json::RawMessage>{json::RawMessage("1")}}};
  return n;
}

TEST(Deephash, NetworkNodes) {
  veldcfg::Node a = SampleNode(), b = SampleNode();
  EXPECT_EQ(Hash(&a), Hash(&b));
  const std::vector<std::pair<std::string, std::function<void(veldcfg::Node&)>>> changes = {
      {"stable ID", [](veldcfg::Node& n) { n.StableID = veldcfg::StableNodeID("nStable43"); }},
      {"endpoint", [](veldcfg::Node& n) { n.Endpoints.push_back(net::MustParseAddrPort("192.0.2.2:41641")); }},
      {"host name", [](veldcfg::Node& n) {
         // The viewed struct is not edited in place: it is copied out, changed and wrapped in a
         // new view, so node a stays as it was.
         veldcfg::Hostinfo hi = n.Hostinfo.AsStruct();
         hi.Hostname = "other";
         n.Hostinfo = json::NewView(hi);
       }},
      {"capability value", [](veldcfg::Node& n) { n.CapMap["cap/a"][0] = json::RawMessage("2"); }},
      {"online unknown", [](veldcfg::Node& n) { n.Online.reset(); }},
      {"audit log ID (not in Equal, still content)", [](veldcfg::Node& n) { n.DataPlaneAuditLogID = "x"; }},
  };
  for (const auto& [name, change] : changes) {
    veldcfg::Node c = SampleNode();
    change(c);
    EXPECT_NE(Hash(&c), Hash(&a)) << name;
  }
}

TEST(Deephash, ConcurrentCallsAgree) {
  std::vector<veldcfg::Node> peers;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(SampleNode());
    // Distinct IDs, so that the 20 peers are not copies of one value.
    peers.back().ID = veldcfg::NodeID(i);
  }
  const Sum want = Hash(&peers);
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes only its own slot, so no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (Hash(&peers) != want) ++mismatches[t];
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// Run by ProcessesDiffer in a child process: prints one sum, twice.
TEST(Deephash, DISABLED_ChildPrintsSum) {
  // The DISABLED_ prefix keeps this out of ordinary runs. ProcessesDiffer looks for "sum="
  // followed by 64 digits, so the format here and the parsing there must change together.
  veldcfg::Node n = SampleNode();
  std::printf("sum=%s\nsum=%s\n", Hash(&n).String().c_str(), Hash(&n).String().c_str());
}

TEST(Deephash, ProcessesDiffer) {
  veldcfg::Node n = SampleNode();
  const std::string mine = Hash(&n).String();
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  // readlink writes no terminating zero, which is why one byte of the buffer was held back for it.
  self[len] = 0;
  // The filter selects exactly the printing test. Without it the child would run ProcessesDiffer
  // as well and start children of its own.
  const vdtest::ToolResult child = vdtest::RunTool(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=Deephash.DISABLED_ChildPrintsSum"});
  const std::string& out = child.out;
  ASSERT_EQ(child.exit_code, 0) << out << child.err;
  size_t first = out.find("sum=");
  ASSERT_NE(first, std::string::npos) << out;
  // Skips the 4 characters of "sum=" and takes the 64 hex digits of a sum. The next search starts
  // behind that prefix, so it finds the second line.
  std::string theirs = out.substr(first + 4, 64);
  size_t second = out.find("sum=", first + 4);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.substr(second + 4, 64), theirs) << "stable within one process";
  EXPECT_NE(theirs, mine) << "the same content in another process";
}

}  // namespace
}  // namespace vd::deephash
