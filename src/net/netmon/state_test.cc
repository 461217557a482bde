/*
 * Checks the snapshot logic on hand-made interface lists, so the results do not depend on the
 * host; only the last test takes a real snapshot. Net and Iface turn literals into platform
 * records, Build folds a list of them into a State through ForeachInterface, and the tests then
 * compare flags, text, equality and diff. FakeProxy answers in place of the proxy hook and records
 * what it was asked. Two pieces of process-wide state are touched: a debug knob, which its test
 * puts back, and the proxy hook, which the host test sets once and leaves set.
 */
#include "net/netmon/state.h"

#include <gtest/gtest.h>

#include <mutex>

#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "net/netmon/monitor.h"
#include "platform/sync/mutex.h"

namespace vd::netmon {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

sys::OSAddr Net(const char* prefix) {
  Prefix p = MustParsePrefix(prefix);
  sys::OSAddr a;
  a.kind = sys::OSAddr::Kind::kIPNet;
  a.ip = p.Address().AsSlice();
  a.mask.assign(a.ip.size(), 0);
  // Each byte takes up to eight of the remaining bits, at its high end. For /10, bits runs 10, 2,
  // -6 and the mask is ff c0 00 00. A /32 or /128 uses up its bits after 4 or 16 bytes, so i stays
  // inside the mask.
  for (int i = 0, bits = p.Bits(); bits > 0; ++i, bits -= 8) a.mask[i] = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
  return a;
}

// The record is held by a shared pointer. A test that needs a different record copies it and swaps
// the pointer, as EqualAndDiff does.
Interface Iface(const char* name, int index, uint32_t flags, std::vector<sys::OSAddr> addrs) {
  auto r = std::make_shared<sys::IfaceRecord>();
  r->Name = name;
  r->Index = index;
  r->MTU = 1500;
  r->Flags = flags;
  r->Addrs = std::move(addrs);
  Interface i;
  i.Iface = r;
  return i;
}

constexpr uint32_t kUp = sys::kFlagUp | sys::kFlagRunning;

// A snapshot built from a list the way getState builds one.
State Build(const InterfaceList& ifs, std::string default_route = "") {
  State s;
  // The walker returns an Error, which is true when it holds a failure, so EXPECT_FALSE asserts
  // success.
  EXPECT_FALSE(ForeachInterface(ifs, [&](const Interface& i, const std::vector<Prefix>& pfxs) {
    const std::string name(i.Name());
    s.Interface[name] = i;
    // Creates the entry even when pfxs is empty, so an interface without addresses still has a
    // list. The diff test relies on this for eth2, shown as "added []".
    auto& ips = s.InterfaceIPs[name];
    ips.insert(ips.end(), pfxs.begin(), pfxs.end());
    // Comes after both maps are filled: interfaces that are down or the node's own are recorded,
    // but cannot raise HaveV4 or HaveV6.
    if (!i.IsUp() || isVeldrosinInterface(name)) return;
    for (const Prefix& p : pfxs) {
      if (p.Address().IsLoopback()) continue;
      // The flags only go from false to true, so one usable address is enough and the order of
      // interfaces does not matter.
      s.HaveV6 = s.HaveV6 || isUsableV6(p.Address());
      s.HaveV4 = s.HaveV4 || isUsableV4(p.Address());
    }
  }));
  s.DefaultRouteInterface = std::move(default_route);
  return s;
}

// The mask ff 00 ff 00 has ones after a zero and gives no prefix length, so that address is
// dropped. The bare address has no mask and becomes a full-length /32. The others come out sorted,
// IPv4 before IPv6, whatever their order in the record.
TEST(Walkers, SortAndDrop) {
  sys::OSAddr bad_mask = Net("10.0.0.1/8");
  bad_mask.mask = {0xff, 0x00, 0xff, 0x00};
  sys::OSAddr bare;
  bare.kind = sys::OSAddr::Kind::kIP;
  bare.ip = MustParseAddr("192.168.0.9").AsSlice();
  InterfaceList ifs = {Iface("eth0", 2, kUp, {Net("fe80::1/64"), Net("10.0.0.5/8"), bad_mask, bare, Net("1.2.3.4/24")}),
                       Iface("empty", 3, kUp, {})};
  std::vector<std::string> per_iface;
  ASSERT_FALSE(ForeachInterface(ifs, [&](const Interface& i, const std::vector<Prefix>& pfxs) {
    std::string s(i.Name());
    for (const Prefix& p : pfxs) s += " " + p.String();
    per_iface.push_back(s);
  }));
  // ForeachInterface also calls back for an interface without addresses, hence the entry that is
  // only a name.
  EXPECT_EQ(per_iface, (std::vector<std::string>{"eth0 1.2.3.4/24 10.0.0.5/8 192.168.0.9/32 fe80::1/64", "empty"}));
  int calls = 0;
  ASSERT_FALSE(ForeachInterfaceAddress(ifs, [&](const Interface& i, const Prefix&) {
    EXPECT_EQ(i.Name(), "eth0");
    ++calls;
  }));
  // Five addresses go in and one is dropped. The interface without addresses makes no call here,
  // unlike in ForeachInterface.
  EXPECT_EQ(calls, 4);
}

// In the text, lo and dummy9, with nothing but loopback or 169.254 addresses, are left out. The
// down wlan0 shows only its state, and the fe80 address of eth0 shrinks to "llu6".
TEST(State, StringAndFlags) {
  InterfaceList ifs = {
      Iface("lo", 1, kUp | sys::kFlagLoopback, {Net("127.0.0.1/8"), Net("::1/128")}),
      Iface("eth0", 2, kUp, {Net("10.1.2.3/24"), Net("fe80::5/64"), Net("2001:db8::7/64")}),
      Iface("wlan0", 3, 0, {Net("192.168.1.4/24")}),
      Iface("Veldrosin", 4, kUp, {Net("100.64.0.1/32")}),
      Iface("dummy9", 5, kUp, {Net("169.254.1.1/16")}),
  };
  State s = Build(ifs, "eth0");
  s.Interface["eth0"].Desc = "Ethernet adapter";
  EXPECT_TRUE(s.HaveV4);
  EXPECT_TRUE(s.HaveV6);
  EXPECT_EQ(s.String(),
            "interfaces.State{defaultRoute=eth0 (Ethernet adapter) ifs={Veldrosin:[100.64.0.1/32] "
            "eth0:[10.1.2.3/24 2001:db8::7/64 llu6] wlan0:down} v4=true v6=true}");
  s.HTTPProxy = "http://proxy:3128";
  s.PAC = "http://wpad/wpad.dat";
  // The trailing v4=true pins the place of both fields: after the interfaces and before the
  // address flags.
  EXPECT_NE(s.String().find(" httpproxy=http://proxy:3128 pac=http://wpad/wpad.dat v4=true"), std::string::npos);
  EXPECT_TRUE(s.HasIP(MustParseAddr("10.1.2.3")));
  EXPECT_FALSE(s.HasIP(MustParseAddr("10.1.2.4")));
  EXPECT_FALSE(AnyInterfaceUp(nullptr));
}

// The text the change log and the peer API's interface report share.
TEST(State, FlagsTextNamesTheSetFlagsLowestFirst) {
  // Names follow the bit order, not the order in which a caller combines the flags. Zero and a
  // value with only unnamed bits both print as "0".
  struct Case {
    uint32_t flags;
    const char* want;
  } cases[] = {
      {0, "0"},
      {sys::kFlagUp, "up"},
      {sys::kFlagRunning | sys::kFlagUp | sys::kFlagMulticast, "up|multicast|running"},
      {0x3f, "up|broadcast|loopback|pointtopoint|multicast|running"},
      {1u << 6, "0"},  // a flag without a name
  };
  for (const Case& c : cases) EXPECT_EQ(FlagsText(c.flags), c.want) << c.flags;
}

// Both spellings count as the node's own interface, so addresses that would be usable elsewhere
// raise neither flag, while both interfaces stay in the maps.
TEST(State, OwnInterfaceRaisesNothing) {
  State s = Build({Iface("veldrosin0", 1, kUp, {Net("10.0.0.1/8")}), Iface("Veldrosin", 2, kUp, {Net("2001:db8::1/64")})});
  EXPECT_FALSE(s.HaveV4);
  EXPECT_FALSE(s.HaveV6);
  EXPECT_EQ(s.Interface.size(), 2u);
  EXPECT_EQ(s.InterfaceIPs.size(), 2u);
}

TEST(State, EqualAndDiff) {
  InterfaceList ifs = {Iface("eth0", 2, kUp, {Net("10.1.2.3/24")}), Iface("eth1", 3, kUp, {})};
  State a = Build(ifs, "eth0");
  State b = Build(ifs, "eth0");
  EXPECT_TRUE(Equal(&a, &b));
  EXPECT_EQ(InterfaceDiff(&a, &b), "");
  // Two missing snapshots are equal, but a missing one never equals a present one. The diff then
  // names the missing side and nothing else.
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_EQ(InterfaceDiff(nullptr, &b), "old=nil");
  EXPECT_EQ(InterfaceDiff(&a, nullptr), "new=nil");

  InterfaceList ifs2 = {Iface("eth0", 2, sys::kFlagBroadcast, {Net("10.1.2.3/24"), Net("10.9.9.9/8")}),
                        Iface("eth2", 4, kUp, {})};
  // The changes go into a copy of the record that then replaces the old one, so other holders of
  // the old record do not see them.
  auto rec = std::make_shared<sys::IfaceRecord>(*ifs2[0].Iface);
  rec->MTU = 9000;
  rec->HardwareAddr = {0x02, 0, 0, 0, 0, 0x1f};
  ifs2[0].Iface = rec;
  State c = Build(ifs2, "eth2");
  EXPECT_FALSE(Equal(&a, &c));
  // HaveV4 falls although eth0 gained an address: eth0 is no longer up, and eth2, which is up, has
  // none. The order is fixed: state fields, then interfaces by name, then address lists.
  EXPECT_EQ(InterfaceDiff(&a, &c),
            "HaveV4: true->false; DefaultRoute: \"eth0\"->\"eth2\"; if eth0 flags: up|running->broadcast; "
            "if eth0 MTU: 1500->9000; if eth0 hwaddr: ->02:00:00:00:00:1f; if eth1: removed; if eth2: added; "
            "ips eth0: [10.1.2.3/24]->[10.1.2.3/24 10.9.9.9/8]; ips eth2: added []");
}

TEST(LocalAddresses, Rules) {
  // Only link-local IPv4 and private IPv6: they stand in for regular ones.
  auto r = LocalAddresses({Iface("eth0", 2, kUp, {Net("169.254.3.4/16"), Net("fd00::1/64"), Net("fe80::1/64")}),
                           Iface("lo", 1, kUp | sys::kFlagLoopback, {Net("127.0.0.1/8")})});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->regular, (std::vector<Addr>{MustParseAddr("169.254.3.4"), MustParseAddr("fd00::1")}));
  EXPECT_EQ(r->loopback, (std::vector<Addr>{MustParseAddr("127.0.0.1")}));

  // With an ordinary address present they are left out; node addresses and
  // overlay interfaces never count; a third global address of one /64 on
  // one interface is dropped, the same /64 elsewhere counts afresh.
  r = LocalAddresses({Iface("eth0", 2, kUp,
                            {Net("169.254.3.4/16"), Net("fd00::1/64"), Net("10.0.0.2/8"), Net("100.64.1.1/10"),
                             Net("2001:db8::1/64"), Net("2001:db8::2/64"), Net("2001:db8::3/64")}),
                      Iface("eth1", 3, kUp, {Net("2001:db8::9/64")}), Iface("zt0", 4, kUp, {Net("10.7.0.1/16")}),
                      Iface("down0", 5, 0, {Net("10.8.0.1/16")})});
  ASSERT_TRUE(r.ok());
  // The address of down0 is an ordinary one and is missing only because its interface is down.
  EXPECT_EQ(r->regular, (std::vector<Addr>{MustParseAddr("10.0.0.2"), MustParseAddr("2001:db8::1"),
                                           MustParseAddr("2001:db8::2"), MustParseAddr("2001:db8::9")}));
}

TEST(LocalAddresses, ForceAllIPv6) {
  envknob::Setenv("VD_DEBUG_FORCE_ALL_IPV6_ENDPOINTS", "1");
  auto r = LocalAddresses({Iface("eth0", 2, kUp, {Net("2001:db8::1/64"), Net("2001:db8::2/64"), Net("2001:db8::3/64")})});
  // Put back before the ASSERT, which returns from the test on failure and would leave the knob
  // set for later tests in this process.
  envknob::Setenv("VD_DEBUG_FORCE_ALL_IPV6_ENDPOINTS", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->regular.size(), 3u);
}

// An address of the wrong family is simply not usable, with no error. Both fd addresses are
// private IPv6, yet only fd00::1 counts.
TEST(Usable, Rules) {
  EXPECT_TRUE(isUsableV4(MustParseAddr("10.0.0.1")));
  EXPECT_FALSE(isUsableV4(MustParseAddr("127.0.0.1")));
  EXPECT_FALSE(isUsableV4(MustParseAddr("169.254.0.1")));
  EXPECT_FALSE(isUsableV4(MustParseAddr("2001:db8::1")));
  EXPECT_TRUE(isUsableV6(MustParseAddr("2001:db8::1")));
  EXPECT_TRUE(isUsableV6(MustParseAddr("fd00::1")));
  EXPECT_FALSE(isUsableV6(MustParseAddr("fd7a:115c:a1e0::1")));
  EXPECT_FALSE(isUsableV6(MustParseAddr("fe80::1")));
  EXPECT_FALSE(isUsableV6(MustParseAddr("10.0.0.1")));
  // "wt0" matches while "wt1" does not, and ZeroTier is recognised inside a longer name.
  EXPECT_TRUE(isProblematicInterface("wt0"));
  EXPECT_TRUE(isProblematicInterface("myZeroTierOne"));
  EXPECT_FALSE(isProblematicInterface("wt1"));
  // Holds only while nothing in this process has set the name.
  EXPECT_EQ(VeldrosinInterfaceName().error().Message(), "Veldrosin interface name not set");
}

// A proxy lookup that answers what the test sets and records each request
// it is asked about ("GET https://...").
class FakeProxy {
 public:
  // Takes effect for lookups already handed out, since they read answer_ at each call.
  void Answer(Result<std::optional<platform::http::URL>> answer) {
    platform::MutexLock lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> Asked() {
    platform::MutexLock lock(mu_);
    return asked_;
  }
  // The returned function keeps a plain pointer to this object, so the FakeProxy must outlive
  // every copy of it.
  ProxyLookup Lookup() {
    return [this](const platform::http::Request& r) {
      platform::MutexLock lock(mu_);
      asked_.push_back(r.method + " " + r.url.String());
      return answer_;
    };
  }

 private:
  platform::Mutex mu_;
  // Until Answer is called, a lookup succeeds and names no proxy, which means a direct connection.
  Result<std::optional<platform::http::URL>> answer_ GUARDED_BY(mu_) = std::optional<platform::http::URL>();
  std::vector<std::string> asked_ GUARDED_BY(mu_);
};

// A plain function, because PACLookupFunc is a bare function pointer and cannot carry captured
// state.
std::string FakePAC() { return "http://wpad/wpad.dat"; }

TEST(State, ProxySettings) {
  const std::optional<platform::http::URL> proxy = *platform::http::ParseURL("http://proxy.example:3128");
  const InterfaceList v4 = {Iface("eth0", 2, kUp, {Net("10.1.2.3/24")})};
  const InterfaceList v6 = {Iface("eth0", 2, kUp, {Net("2001:db8::7/64")})};
  // One interface has only a loopback address and the other is down, so Build leaves both address
  // flags false.
  const InterfaceList unusable = {Iface("lo", 1, kUp | sys::kFlagLoopback, {Net("127.0.0.1/8")}),
                                  Iface("wlan0", 3, 0, {Net("192.168.1.4/24")})};
  struct Case {
    const char* name;
    InterfaceList ifs;
    Result<std::optional<platform::http::URL>> answer;
    bool hook;  // false: no proxy hook at all
    std::string http_proxy, pac;
    bool asked;
  } cases[] = {
      {"a proxy for IPv4", v4, proxy, true, "http://proxy.example:3128", "http://wpad/wpad.dat", true},
      {"a proxy for IPv6 alone", v6, proxy, true, "http://proxy.example:3128", "http://wpad/wpad.dat", true},
      {"a direct connection", v4, std::optional<platform::http::URL>(), true, "", "http://wpad/wpad.dat", true},
      {"a failed lookup counts as none", v4, platform::NewError("no proxy today"), true, "", "http://wpad/wpad.dat",
       true},
      {"no proxy hook", v4, proxy, false, "", "http://wpad/wpad.dat", false},
      {"no usable address: nothing is asked", unusable, proxy, true, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy fake;
    fake.Answer(c.answer);
    State s = Build(c.ifs);
    // The PAC lookup is passed in every case, so the empty PAC of the last case shows that it was
    // not consulted.
    ASSERT_FALSE(addProxySettings(s, c.hook ? fake.Lookup() : ProxyLookup(), &FakePAC));
    EXPECT_EQ(s.HTTPProxy, c.http_proxy);
    EXPECT_EQ(s.PAC, c.pac);
    EXPECT_EQ(fake.Asked(), c.asked ? std::vector<std::string>{"GET https://controlplane.veldrosin.net/"}
                                    : std::vector<std::string>{});
  }

  // A proxy that changes is a network change that asks for a rebind.
  FakeProxy fake;
  // Both come from the same list, so they can differ only in the proxy settings: before is filled
  // while the fake still answers with none, after once it names a proxy.
  State before = Build(v4, "eth0"), after = Build(v4, "eth0");
  ASSERT_FALSE(addProxySettings(before, fake.Lookup(), nullptr));
  fake.Answer(proxy);
  ASSERT_FALSE(addProxySettings(after, fake.Lookup(), nullptr));
  EXPECT_FALSE(Equal(&before, &after));
  auto delta = NewChangeDelta(std::make_shared<const State>(before), std::make_shared<const State>(after), platform::Duration(0));
  ASSERT_TRUE(delta.ok()) << delta.error().Message();
  EXPECT_TRUE(delta->HasPACOrProxyConfigChanged);
  EXPECT_NE(delta->StateDesc().find("pac-proxy-changed"), std::string::npos) << delta->StateDesc();
}

TEST(State, HostSnapshot) {
  // The snapshot asks the proxy feature's hook, set here once for the
  // process.
  static FakeProxy fake;
  static std::once_flag once;
  // Repeated runs in one process set the hook once. The fake is static because the hook keeps
  // pointing at it after the test returns.
  std::call_once(once, [] {
    fake.Answer(*platform::http::ParseURL("http://proxy.example:3128"));
    feature::HookProxyFromEnvironment().Set(fake.Lookup());
  });
  // The static fake keeps requests from earlier runs, so the checks below look at the increase and
  // not the total.
  const size_t asked_before = fake.Asked().size();
  // The host always has a loopback interface.
  auto s = getState();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE((*s)->Interface.count("lo"));
  EXPECT_TRUE(Equal(s->get(), s->get()));
  // Only a host with a usable address asks; a namespace with loopback alone
  // does not.
  if ((*s)->AnyInterfaceUp()) {
    EXPECT_EQ((*s)->HTTPProxy, "http://proxy.example:3128");
    EXPECT_NE((*s)->String().find(" httpproxy=http://proxy.example:3128"), std::string::npos) << (*s)->String();
    EXPECT_EQ(fake.Asked().size(), asked_before + 1);
  } else {
    EXPECT_EQ((*s)->HTTPProxy, "");
    EXPECT_EQ(fake.Asked().size(), asked_before);
  }
}

}  // namespace
}  // namespace vd::netmon
