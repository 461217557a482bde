/*
 * Checks the allowed-IPs table against answers worked out apart from it: a scripted list of
 * results, a brute-force longest match over a plain map, and direct prefix containment. The table
 * takes raw peer pointers, while each test keeps the owning shared pointers alive for as long as
 * it uses the table. Routing (which peer a destination belongs to) and source checks (whether a
 * peer may use an address) are asked separately, since a source check can go through the table or
 * through a test function stored on the peer. The scripted and random tests also check the table's
 * structure after each step, so damage shows up at the step that caused it.
 */
#include "wireguard/device/allowedips.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vd::device {
namespace {

using platform::net::Addr;
using platform::net::MustParsePrefix;
using platform::net::ParseAddr;
using platform::net::Prefix;

// The name turns a lookup result back into readable text. Lookups here downcast the returned peer
// without a check, so a table queried that way must hold nothing but TestPeer objects.
struct TestPeer : AllowedIPsPeer {
  explicit TestPeer(std::string n) : name(std::move(n)) {}
  std::string name;
};

std::vector<uint8_t> Bytes(const char* s) {
  Addr a = *ParseAddr(s);
  if (a.Is4()) {
    auto b = a.As4();
    return {b.begin(), b.end()};
  }
  auto b = a.As16();
  return {b.begin(), b.end()};
}

// The source is a fixed IPv4 address even for IPv6 destinations, and the packet is empty, so this
// suits tables without a packet callback. A null result becomes "none", a name no peer may
// therefore carry.
std::string Route(AllowedIPs& t, const char* dst) {
  PeerPtr p = t.LookupFromPacket(Bytes("10.99.99.99"), Bytes(dst), {});
  return p ? static_cast<TestPeer*>(p.get())->name : "none";
}

TEST(AllowedIPs, InsertRemoveAndLongestMatch) {
  AllowedIPs t;
  auto a = std::make_shared<TestPeer>("A"), b = std::make_shared<TestPeer>("B"), c = std::make_shared<TestPeer>("C");
  std::map<std::string, TestPeer*> peers = {{"A", a.get()}, {"B", b.get()}, {"C", c.get()}};
  struct Step {
    char op;  // i: insert, r: remove the peer's prefixes, l: lookup
    const char* peer;
    const char* arg;  // prefix or address
    const char* want;  // lookup answer
  };
  const Step steps[] = {
      {'i', "A", "10.0.0.0/8", nullptr},
      {'i', "B", "10.1.0.0/16", nullptr},
      {'l', nullptr, "10.1.2.3", "B"},
      {'l', nullptr, "10.2.0.1", "A"},
      {'l', nullptr, "11.0.0.1", "none"},
      {'i', "C", "192.168.1.1/32", nullptr},
      {'l', nullptr, "192.168.1.1", "C"},
      {'l', nullptr, "192.168.1.2", "none"},
      {'i', "A", "fd00::/8", nullptr},
      {'i', "B", "fd00:1::/32", nullptr},
      {'i', "C", "::ffff:10.1.0.0/112", nullptr},  // IPv4-mapped: the IPv6 trie
      {'l', nullptr, "fd00:1::5", "B"},
      {'l', nullptr, "fd00:2::5", "A"},
      {'l', nullptr, "fe80::1", "none"},
      {'l', nullptr, "::ffff:10.1.2.3", "C"},
      {'l', nullptr, "10.1.2.3", "B"},
      {'r', "B", nullptr, nullptr},
      {'l', nullptr, "10.1.2.3", "A"},
      {'l', nullptr, "fd00:1::5", "A"},
      {'i', "C", "0.0.0.0/0", nullptr},
      {'l', nullptr, "11.0.0.1", "C"},
      {'l', nullptr, "10.1.2.3", "A"},
      {'l', nullptr, "2001:db8::1", "none"},
      // 10.9.9.9/8 is 10.0.0.0/8: an exact match moves the prefix to B.
      {'i', "B", "10.9.9.9/8", nullptr},
      {'l', nullptr, "10.1.2.3", "B"},
      {'r', "A", nullptr, nullptr},
      {'l', nullptr, "10.1.2.3", "B"},
      {'l', nullptr, "fd00::1", "none"},
      {'r', "B", nullptr, nullptr},
      {'l', nullptr, "10.1.2.3", "C"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    switch (s.op) {
      case 'i':
        // The step must name a key of the map: operator[] would add a null pointer for an unknown
        // name and hand it to the table.
        t.Insert(MustParsePrefix(s.arg), peers[s.peer]);
        break;
      case 'r':
        t.RemoveByPeer(peers[s.peer]);
        break;
      case 'l':
        // A wrong answer is recorded and the script goes on, while a broken structure ends the
        // test, because later lookups would then mean little.
        EXPECT_EQ(Route(t, s.arg), s.want) << "step " << i << ": " << s.arg;
        break;
    }
    ASSERT_EQ(t.CheckInvariants(), "") << "after step " << i;
  }
  EXPECT_EQ(t.EntriesForPeer(a.get()).size(), 0u);
  // Vectors compare element by element, so order counts too: C's prefixes come back in the order
  // the steps inserted them.
  EXPECT_EQ(t.EntriesForPeer(c.get()),
            (std::vector<Prefix>{MustParsePrefix("192.168.1.1/32"), MustParsePrefix("::ffff:10.1.0.0/112"),
                                 MustParsePrefix("0.0.0.0/0")}));
  t.RemoveByPeer(c.get());
  EXPECT_EQ(t.CheckInvariants(), "");
  EXPECT_EQ(Route(t, "10.1.2.3"), "none");
}

// Random prefixes for several peers, inserted, replaced and removed, checked
// after every change against a brute-force longest match.
TEST(AllowedIPs, AgreesWithBruteForce) {
  // The fixed seed makes each run repeat the same sequence, so a failing round can be reproduced.
  std::mt19937 rng(5);
  AllowedIPs t;
  std::vector<std::shared_ptr<TestPeer>> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(std::make_shared<TestPeer>(std::to_string(i)));
  // The map needs just a strict order, and the text form supplies one. Keys must be masked before
  // they go in, or two spellings of one prefix would become two entries.
  std::map<Prefix, TestPeer*, bool (*)(const Prefix&, const Prefix&)> model(
      [](const Prefix& x, const Prefix& y) { return x.String() < y.String(); });
  // One byte is held to four values (the second for IPv4, the third for IPv6) and those before it
  // are fixed. Prefixes thus overlap often and queries hit them, which fully random addresses
  // would rarely do.
  auto random_addr = [&](bool v6) {
    if (!v6) return Addr::From4({10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
    std::array<uint8_t, 16> b{0xfd, 0, static_cast<uint8_t>(rng() % 4)};
    for (int i = 3; i < 16; ++i) b[i] = static_cast<uint8_t>(rng());
    return Addr::From16(b);
  };
  auto brute = [&](const Addr& a) -> std::string {
    // Starting below zero lets a /0 prefix, whose length is 0, still win over no match at all.
    int best = -1;
    std::string who = "none";
    for (const auto& [p, peer] : model) {
      if (p.Contains(a) && p.Bits() > best) best = p.Bits(), who = peer->name;
    }
    return who;
  };
  for (int round = 0; round < 600; ++round) {
    bool v6 = rng() % 2;
    int r = static_cast<int>(rng() % 10);
    TestPeer* peer = peers[rng() % peers.size()].get();
    // About seven rounds in ten insert and the rest remove, so the table fills up between
    // removals.
    if (r < 7) {
      Addr a = random_addr(v6);
      // The remainders 129 and 33 include both ends: /0 and a full-length /128 or /32 can occur.
      int bits = v6 ? static_cast<int>(rng() % 129) : static_cast<int>(rng() % 33);
      Prefix p = platform::net::PrefixFrom(a, bits).Masked();
      t.Insert(p, peer);
      // Assignment overwrites an earlier owner, mirroring the table's rule that an exact prefix
      // moves to the peer inserted last.
      model[p] = peer;
    } else {
      t.RemoveByPeer(peer);
      std::erase_if(model, [&](const auto& kv) { return kv.second == peer; });
    }
    ASSERT_EQ(t.CheckInvariants(), "") << "round " << round;
    for (int q = 0; q < 20; ++q) {
      Addr a = random_addr(rng() % 2);
      std::vector<uint8_t> b = a.AsSlice();
      // One address serves as source and destination, which keeps both in the same family.
      PeerPtr got = t.LookupFromPacket(b, b, {});
      ASSERT_EQ(got ? static_cast<TestPeer*>(got.get())->name : "none", brute(a)) << a.String();
    }
  }
  for (auto& p : peers) t.RemoveByPeer(p.get());
  EXPECT_EQ(t.CheckInvariants(), "");
  EXPECT_EQ(Route(t, "10.0.0.1"), "none");
}

TEST(AllowedIPs, SourceTestsAgree) {
  AllowedIPs t;
  auto peer = std::make_shared<TestPeer>("P");
  struct Case {
    std::vector<const char*> prefixes;
  };
  const std::vector<std::vector<const char*>> lists = {
      {},
      {"10.0.0.0/8"},
      {"10.0.0.0/8", "fd00::/8"},
      {"10.0.0.0/8", "fd00::/8", "192.168.0.0/16", "::ffff:11.0.0.0/104"},
      {"10.0.0.0/8", "fd00::/8", "192.168.0.0/16", "::ffff:11.0.0.0/104", "0.0.0.0/1", "2001:db8::/32"},
  };
  const char* addrs[] = {"10.9.9.9",  "fd00::1",      "11.0.0.1", "::ffff:10.9.9.9", "::ffff:11.1.1.1",
                         "192.168.3.4", "127.0.0.1", "2001:db8::7", "fe80::1",     "200.1.1.1"};
  for (const auto& list : lists) {
    std::vector<Prefix> prefixes;
    for (const char* p : list) prefixes.push_back(MustParsePrefix(p));
    t.setPeerPrefixes(peer.get(), prefixes);
    auto test = mkIPInCIDRsTestFunc(prefixes);
    for (const char* a : addrs) {
      Addr addr = *ParseAddr(a);
      bool want = false;
      // Plain containment over the list is the reference that the three ways of asking below must
      // agree with.
      for (const Prefix& p : prefixes) want |= p.Contains(addr);
      std::vector<uint8_t> b = Bytes(a);
      EXPECT_EQ(test->Allowed(b), want) << list.size() << " prefixes, " << a;
      // Through the table (no test function set), and through the peer's own.
      peer->SetTestAllowedIP(nullptr);
      EXPECT_EQ(t.AllowedPeerSourceIP(*peer, b), want) << list.size() << " prefixes, table, " << a;
      peer->SetTestAllowedIP(test);
      EXPECT_EQ(t.AllowedPeerSourceIP(*peer, b), want) << list.size() << " prefixes, own test, " << a;
    }
  }
  // The example of two prefixes, spelled out.
  auto two = mkIPInCIDRsTestFunc({MustParsePrefix("10.0.0.0/8"), MustParsePrefix("fd00::/8")});
  EXPECT_TRUE(two->Allowed(Bytes("10.9.9.9")));
  EXPECT_TRUE(two->Allowed(Bytes("fd00::1")));
  EXPECT_FALSE(two->Allowed(Bytes("11.0.0.1")));
  EXPECT_FALSE(two->Allowed(Bytes("::ffff:10.9.9.9")));
  // Five bytes are neither an IPv4 nor an IPv6 address, and such input is refused.
  EXPECT_FALSE(two->Allowed(std::vector<uint8_t>(5)));
}

TEST(AllowedIPs, APrefixThatMovesLeavesTheOldPeersSourceTest) {
  // A holds a list; B takes one prefix of it, by its list or by Insert. A
  // must no longer pass source checks for that prefix (it would let A send
  // as B), and keeps the rest.
  const std::vector<const char*> shortList = {"10.0.0.0/8", "fd00::/8"};
  const std::vector<const char*> longList = {"10.0.0.0/8",     "fd00::/8",  "192.168.0.0/16",
                                             "172.16.0.0/12", "0.0.0.0/1", "2001:db8::/32"};
  struct Case {
    const char* name;
    std::vector<const char*> list;  // A's
    const char* taken;              // the prefix B takes, as written
    bool byInsert;
    const char* moved;  // an address of it
    const char* kept;   // an address A keeps
  };
  const Case cases[] = {
      {"list, short", shortList, "10.0.0.0/8", false, "10.1.1.1", "fd00::1"},
      {"insert, short", shortList, "10.0.0.0/8", true, "10.1.1.1", "fd00::1"},
      {"unmasked, short", shortList, "fd00::77/8", false, "fd00::1", "10.1.1.1"},
      {"list, long", longList, "192.168.0.0/16", false, "192.168.5.5", "172.16.1.1"},
      {"insert, long", longList, "2001:db8::/32", true, "2001:db8::9", "fd00::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllowedIPs t;
    auto a = std::make_shared<TestPeer>("A"), b = std::make_shared<TestPeer>("B");
    std::vector<Prefix> list;
    for (const char* p : c.list) list.push_back(MustParsePrefix(p));
    t.setPeerPrefixes(a.get(), list);
    // Establishes that A passed before the move, so the refusal below can be put down to the move.
    ASSERT_TRUE(t.AllowedPeerSourceIP(*a, Bytes(c.moved)));
    if (c.byInsert) {
      t.Insert(MustParsePrefix(c.taken), b.get());
    } else {
      t.setPeerPrefixes(b.get(), {MustParsePrefix(c.taken)});
    }
    EXPECT_EQ(Route(t, c.moved), "B");
    EXPECT_FALSE(t.AllowedPeerSourceIP(*a, Bytes(c.moved)));
    EXPECT_TRUE(t.AllowedPeerSourceIP(*a, Bytes(c.kept)));
    EXPECT_TRUE(t.AllowedPeerSourceIP(*b, Bytes(c.moved)));
    // Exactly one entry goes: the taken prefix leaves A and the others stay.
    EXPECT_EQ(t.EntriesForPeer(a.get()).size(), list.size() - 1);
  }
}

// A strict fake of the device: every lookup must be expected.
class StrictLookup : public PeerLookup {
 public:
  // An unknown key fails the test but still returns null, so the caller can run on to its end.
  PeerPtr LookupPeer(const NoisePublicKey& key) override {
    EXPECT_TRUE(expected.count(key)) << "unexpected lookup";
    ++calls;
    auto it = expected.find(key);
    return it == expected.end() ? nullptr : it->second;
  }
  std::map<NoisePublicKey, PeerPtr> expected;
  int calls = 0;
};

TEST(AllowedIPs, ByPacketCallbackBypassesTheTries) {
  AllowedIPs t;
  auto trie_peer = std::make_shared<TestPeer>("trie");
  auto cb_peer = std::make_shared<TestPeer>("callback");
  t.Insert(MustParsePrefix("10.0.0.0/8"), trie_peer.get());
  StrictLookup dev;
  NoisePublicKey key{};
  key[0] = 7;
  dev.expected[key] = cb_peer;
  std::vector<std::string> seen;
  // The callback captures locals by reference and the table gets the address of dev, so these must
  // outlive its registration.
  t.SetPeerByIPPacketFunc(
      [&](const Addr& src, const Addr& dst, std::span<const uint8_t> packet) -> std::optional<NoisePublicKey> {
        seen.push_back(src.String() + ">" + dst.String() + "/" + std::to_string(packet.size()));
        if (dst.String() == "10.0.0.2") return key;
        return std::nullopt;
      },
      &dev);
  std::vector<uint8_t> pkt(60);
  PeerPtr p = t.LookupFromPacket(Bytes("10.0.0.1"), Bytes("10.0.0.2"), pkt);
  EXPECT_EQ(p, cb_peer);
  // Not found by the callback: none, although the trie would match.
  EXPECT_EQ(t.LookupFromPacket(Bytes("10.0.0.1"), Bytes("10.0.0.3"), pkt), nullptr);
  // The second packet got no key from the callback, so the device was asked just once.
  EXPECT_EQ(dev.calls, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1>10.0.0.2/60", "10.0.0.1>10.0.0.3/60"}));
  // Removing the callback restores routing by the trie.
  t.SetPeerByIPPacketFunc(nullptr, nullptr);
  EXPECT_EQ(t.LookupFromPacket(Bytes("10.0.0.1"), Bytes("10.0.0.3"), pkt), trie_peer);
}

TEST(AllowedIPs, CommonBits) {
  EXPECT_EQ(commonBits(Bytes("10.0.0.0"), Bytes("10.0.0.0")), 32);
  // The first bytes agree and the second, 0 and 128, differ in their top bit: 8 common bits.
  EXPECT_EQ(commonBits(Bytes("10.0.0.0"), Bytes("10.128.0.0")), 8);
  EXPECT_EQ(commonBits(Bytes("fd00::1"), Bytes("fd00::1")), 128);
  EXPECT_EQ(commonBits(Bytes("fd00::"), Bytes("fd00::1")), 127);
  // 0xfd and 0x7d differ in the very first bit, so nothing is shared.
  EXPECT_EQ(commonBits(Bytes("fd00::"), Bytes("7d00::")), 0);
}

}  // namespace
}  // namespace vd::device
