/*
 * Checks what a Manager compiles from a Config and how it bounds the queries in flight. The tests
 * call Set and then read the outcome from the lines the manager logs, from the health tracker's
 * warnings and from its resolver, because the no-op configurator applies nothing that could be
 * inspected. Small fakes steer the remaining paths: one configurator reports an empty system
 * configuration, and one host source holds lookups until it is told to let them go. The fixture's
 * manager, the tests' own managers and the tracker share one event bus, so a manager is taken down
 * before that bus is closed.
 */
#include "net/dns/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "control/controlknobs/controlknobs.h"
#include "net/vddial/vddial.h"
#include "platform/chan/chan.h"
#include "platform/dnsmessage/builder.h"
#include "platform/task/task.h"
#include "vdtest/metric/metric.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns {
namespace {

using platform::net::MustParseAddr;

FQDN F(std::string_view s) { return FQDN(std::string(s)); }

// Takes an IP address or a DNS over HTTPS URL as text; both forms appear in the cases below and
// are logged as given.
std::shared_ptr<dnstype::Resolver> R(std::string addr) {
  return std::make_shared<dnstype::Resolver>(dnstype::Resolver{std::move(addr), {}, false});
}

// Packs a single A question into wire format under a default header, the form in which
// Manager::Query and Forward take a question.
std::vector<uint8_t> Query(std::string_view name) {
  namespace dm = platform::dnsmessage;
  dm::Builder b({}, dm::Header{});
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), dm::Type::A, dm::Class::INET}).ok());
  return *b.Finish();
}

class ManagerTest : public ::testing::Test {
 protected:
  // Runs before each test, so Register is called again for every test that shares the process. The
  // empty goos stands for "windows", and the link selector and knobs are left null, which New
  // permits.
  void SetUp() override {
    Register();
    m_ = Manager::New(Log(), std::make_shared<noopManager>(), tracker_, dialer_, nullptr, nullptr, bus_, "");
  }
  // Collects the lines that Last reads.
  logger::Logf Log() {
    return logger::Logf::FromLines([this](std::string_view l) {
      // The manager may log from tasks other than the test's own, so the list is only touched
      // under the lock.
      platform::MutexLock lock(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    (void)m_->Down();  // the manager was already down in some tests
    bus_->Close();
  }
  // The last log line that starts with prefix.
  std::string Last(std::string_view prefix) {
    platform::MutexLock lock(mu_);
    // Searching from the newest line lets a test call Set repeatedly and read the latest result. A
    // Set that logged nothing would leave an older line to be found; with no match at all the
    // empty string fails the comparison.
    for (auto it = logs_.rbegin(); it != logs_.rend(); ++it) {
      if (it->starts_with(prefix)) return *it;
    }
    return "";
  }

  // Members are initialised in the order they are declared, and the tracker is built from the bus,
  // so bus_ has to stay above tracker_.
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<Manager> m_;
  platform::Mutex mu_;
  std::vector<std::string> logs_ GUARDED_BY(mu_);
};

// Gives each name exactly one address; a name listed twice would keep the last one, since the
// entry is assigned and not appended to.
Config Hosts(std::initializer_list<std::pair<const char*, const char*>> hosts) {
  Config c;
  for (const auto& [name, ip] : hosts) c.Hosts[F(name)] = {MustParseAddr(ip)};
  return c;
}

TEST_F(ManagerTest, CompileConfig) {
  // This line was logged while SetUp constructed the manager, before any Set.
  EXPECT_EQ(Last("dns: using "), "dns: using dns.noopManager");
  struct Case {
    std::string what;
    Config cfg;
    std::string resolver_cfg;
    std::string os_cfg;
  };
  std::vector<Case> cases;
  {
    // The third host sits two labels below the search domain. It therefore counts in Hosts:3 of
    // the resolver but gets no entry in the system's list, which holds only a and b.
    Config c = Hosts({{"a.veldnet.example.", "100.64.0.1"},
                      {"b.veldnet.example.", "100.64.0.2"},
                      {"x.y.veldnet.example.", "100.64.0.3"}});
    // A route with no resolvers marks a local domain: it shows up under LocalDomains and not under
    // Routes.
    c.Routes[F("veldnet.example.")] = {};
    c.SearchDomains = {F("veldnet.example.")};
    cases.push_back({"a local domain only", c, "{Routes:{} Hosts:3 LocalDomains:[veldnet.example.]}",
                     "{Hosts:[&{Addr:100.64.0.1 Hosts:[a.veldnet.example. a]} &{Addr:100.64.0.2 Hosts:[b.veldnet.example. "
                     "b]}] Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] SearchDomains:[veldnet.example.] "
                     "MatchDomains:[veldnet.example.]}"});
  }
  {
    Config c;
    // With nothing to answer locally, the system is pointed straight at the default resolver and
    // the node's own service addresses are not offered.
    c.DefaultResolvers = {R("8.8.8.8")};
    cases.push_back({"default resolvers alone", c, "{Routes:{} Hosts:0 LocalDomains:[]}", "{Nameservers:[8.8.8.8] }"});
    // The earlier case holds its own copy of c, so c can be extended here. One host is enough to
    // put the resolver in the path: the default resolver moves to the "." route and the system is
    // given the service addresses.
    c.Hosts[F("h.example.")] = {MustParseAddr("100.64.0.5")};
    cases.push_back({"default resolvers and an unrouted host", c, "{Routes:{.:[8.8.8.8]} Hosts:1 LocalDomains:[]}",
                     "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] }"});
  }
  {
    Config c;
    c.DefaultResolvers = {R("8.8.8.8"), R("https://dns.example/q")};
    c.Routes[F("lan.")] = {};
    // Reverse zones are not spelled out in the log but counted, so these two appear as "+2arpa".
    c.Routes[F("0.10.in-addr.arpa.")] = {};
    c.Routes[F("1.10.in-addr.arpa.")] = {};
    cases.push_back({"default resolvers and local domains", c,
                     "{Routes:{.:[8.8.8.8 https://dns.example/q]} Hosts:0 LocalDomains:[lan.]+2arpa}",
                     "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] }"});
    // Only the addresses offered to the system change; the resolver's expected configuration is
    // the same as in the case before.
    c.OnlyIPv6 = true;
    cases.push_back({"the same on IPv6 only", c,
                     "{Routes:{.:[8.8.8.8 https://dns.example/q]} Hosts:0 LocalDomains:[lan.]+2arpa}",
                     "{Nameservers:[fd7a:115c:a1e0::53] }"});
  }
  {
    Config c;
    // Without default resolvers there is no "." route, and the system is told which suffixes to
    // send here. MatchDomains holds the forwarded and the local domains alike.
    c.Routes[F("corp.example.")] = {R("10.0.0.53")};
    c.Routes[F("example.")] = {};
    c.Routes[F("64.100.in-addr.arpa.")] = {};
    c.Routes[F("0.10.in-addr.arpa.")] = {};
    cases.push_back({"split DNS without default resolvers", c,
                     "{Routes:{corp.example.:[10.0.0.53]} Hosts:0 LocalDomains:[example.]+2arpa}",
                     "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] MatchDomains:[corp.example. example.]+2arpa}"});
  }
  // All cases go through the same manager, so each Set also has to replace what the previous one
  // left behind.
  for (const Case& c : cases) {
    // Raised anew before each Set, so that the check after the loop can only pass if the last Set
    // cleared it.
    tracker_.SetUnhealthy(ReadOSConfigFailed(), {{"error", "x"}});
    ASSERT_TRUE(m_->Set(c.cfg).ok()) << c.what;
    EXPECT_EQ(Last("dns: Resolvercfg: "), "dns: Resolvercfg: " + c.resolver_cfg) << c.what;
    EXPECT_EQ(Last("dns: OScfg: "), "dns: OScfg: " + c.os_cfg) << c.what;
  }
  // The last one took the no-op configurator's path: the warning is healthy.
  EXPECT_FALSE(tracker_.IsUnhealthy(ReadOSConfigFailed()));
  // This name lies under both corp.example., which is forwarded, and example., which is local; the
  // other name lies under no route of the last case.
  EXPECT_TRUE(m_->GetResolver()->HasConfiguredRouteFor(F("x.corp.example.")));
  EXPECT_FALSE(m_->GetResolver()->HasConfiguredRouteFor(F("www.other.test.")));
  EXPECT_EQ(Last("dns: Set: "),
            "dns: Set: {DefaultResolvers:[] Routes:{corp.example.:[10.0.0.53] example.:[]}+2arpa SearchDomains:[] "
            "Hosts:0}");
}

// The service addresses offered to the system follow the knob that forces
// IPv4 only, read at each Set; an IPv6-only configuration offers the IPv6
// address whatever the knob says.
TEST_F(ManagerTest, ServiceAddressesFollowTheKnobs) {
  // The test keeps its own pointer to the knobs given to the manager and flips the setting through
  // it between calls to Set.
  auto knobs = std::make_shared<controlknobs::Knobs>();
  auto m = Manager::New(Log(), std::make_shared<noopManager>(), tracker_, dialer_, nullptr, knobs, bus_, "windows");
  Config with_default;
  with_default.DefaultResolvers = {R("8.8.8.8")};
  // The local domain is needed here: default resolvers alone would be handed to the system
  // directly, and no service address would show.
  with_default.Routes[F("lan.")] = {};
  Config split;
  split.Routes[F("corp.example.")] = {R("10.0.0.53")};
  struct Case {
    bool ipv4_only;
    bool only_ipv6;
    std::string nameservers;
  };
  const Case cases[] = {
      {false, false, "100.100.100.100 fd7a:115c:a1e0::53"},
      {true, false, "100.100.100.100"},
      {true, true, "fd7a:115c:a1e0::53"},
      {false, false, "100.100.100.100 fd7a:115c:a1e0::53"},  // switched off again
  };
  for (const Case& c : cases) {
    knobs->ForceRegisterVeldDNSIPv4Only.store(c.ipv4_only);
    const std::string what = "ipv4_only=" + std::to_string(c.ipv4_only) + " only_ipv6=" + std::to_string(c.only_ipv6);
    with_default.OnlyIPv6 = c.only_ipv6;
    ASSERT_TRUE(m->Set(with_default).ok()) << what;
    EXPECT_EQ(Last("dns: OScfg: "), "dns: OScfg: {Nameservers:[" + c.nameservers + "] }") << what;
    split.OnlyIPv6 = c.only_ipv6;
    ASSERT_TRUE(m->Set(split).ok()) << what;
    EXPECT_EQ(Last("dns: OScfg: "), "dns: OScfg: {Nameservers:[" + c.nameservers + "] MatchDomains:[corp.example.]}")
        << what;
  }
  // TearDown only takes down the fixture's manager, so this one is ended here, before the bus
  // closes.
  ASSERT_TRUE(m->Down().ok());
}

TEST(ManagerDeathTest, NeedsADialerWithAMonitor) {
  auto bus = eventbus::New();
  health::Tracker tracker = health::NewTracker(bus);
  auto without_mon = std::make_shared<vddial::Dialer>();
  // EXPECT_DEATH runs the call in a child process, so the fatal stop ends the child and the test
  // goes on to the second case.
  EXPECT_DEATH((void)Manager::New(logger::DiscardLogf(), std::make_shared<noopManager>(), tracker, nullptr, nullptr,
                                  nullptr, bus, ""),
               "fatal: nil Dialer");
  EXPECT_DEATH((void)Manager::New(logger::DiscardLogf(), std::make_shared<noopManager>(), tracker, without_mon,
                                  nullptr, nullptr, bus, ""),
               "fatal: Dialer has nil NetMon");
  bus->Close();
}

TEST(CompileHostEntries, ShortNamesOncePerLabel) {
  Config c = Hosts({{"a.one.example.", "100.64.0.1"}, {"a.two.example.", "100.64.0.2"}, {"b.two.example.", "100.64.0.1"}});
  // A host with both families is listed by its IPv4 address only, unless OnlyIPv6 is set, when
  // only the IPv6 one counts.
  c.Hosts[F("v6.one.example.")] = {MustParseAddr("100.64.0.9"), MustParseAddr("fd7a:115c:a1e0::9")};
  // The order decides who gets a short name: a.one.example. claims "a" first, so a.two.example. is
  // listed by its full name alone. Swapping the domains would swap that.
  c.SearchDomains = {F("one.example."), F("two.example.")};
  std::vector<std::shared_ptr<HostEntry>> got = compileHostEntries(c);
  std::vector<std::string> text;
  for (const auto& e : got) {
    std::string s = e->Addr.String() + ":";
    for (const auto& h : e->Hosts) s += " " + h;
    text.push_back(s);
  }
  // One entry per address; "a" only for the first search domain.
  EXPECT_EQ(text, (std::vector<std::string>{"100.64.0.1: a.one.example. a b.two.example. b",
                                            "100.64.0.2: a.two.example.", "100.64.0.9: v6.one.example. v6"}));
  // Only v6.one.example. has an IPv6 address, so a single entry remains of the three.
  c.OnlyIPv6 = true;
  got = compileHostEntries(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Addr, MustParseAddr("fd7a:115c:a1e0::9"));
}

// A configurator whose system has no resolvers: the retry runs and Down
// ends it.
class EmptyBase final : public OSConfigurator {
 public:
  platform::Error Close() override { return {}; }
  // Success with nothing in it, unlike the no-op configurator's error: this leads to the empty
  // configuration path and not to the unsupported one.
  platform::Result<OSConfig> GetBaseConfig() override { return OSConfig{}; }
  platform::Error SetDNS(const OSConfig&) override { return {}; }
  bool SupportsSplitDNS() override { return false; }
};

TEST_F(ManagerTest, EmptyBaseConfigIsHeldForTheRetry) {
  auto m = Manager::New(logger::DiscardLogf(), std::make_shared<EmptyBase>(), tracker_, dialer_, nullptr, nullptr,
                        bus_, "windows");
  Config c;
  c.Routes[F("corp.example.")] = {R("10.0.0.53")};
  platform::Error err = m->Set(c);
  // Compared with Is and not by text, so the check doesn't depend on the wording of the message.
  EXPECT_TRUE(Is(err, ErrNoUpstreamResolvers)) << err.Message();
  EXPECT_TRUE(tracker_.IsUnhealthy(EmptyBaseConfig()));
  // Ends the pending retry, whose task holds the manager while it runs.
  ASSERT_TRUE(m->Down().ok());
}

// A host source that holds every lookup of "slow.example." until a token
// arrives, so queries pile up inside the resolver.
class GateHosts final : public resolver::VeldDNSHosts {
 public:
  std::pair<std::vector<platform::net::Addr>, bool> LookupHost(const FQDN& name) override {
    // Other names return at once as not found, so a question for one of them is never held here.
    if (name.str() != "slow.example.") return {{}, false};
    // Raised before the wait and never lowered: it counts the lookups that have reached the gate,
    // not those still held.
    ++inside;
    (void)tokens.Recv();  // a token, or the gate closed
    return {{MustParseAddr("100.64.0.7")}, true};
  }
  std::pair<FQDN, bool> LookupPTR(const platform::net::Addr&) override { return {FQDN(), false}; }
  bool SubdomainHost(const FQDN&) override { return false; }

  std::atomic<int> inside{0};
  platform::Chan<int> tokens;
};

TEST_F(ManagerTest, AtMost256QueriesInFlight) {
  auto gate = std::make_shared<GateHosts>();
  m_->GetResolver()->SetVeldDNSHosts(gate);
  const std::vector<uint8_t> slow = Query("slow.example.");
  const std::vector<uint8_t> fast = Query("velddns.localhost-veldrosin-daemon.");
  std::atomic<int> answered{0};
  platform::WaitGroup wg;
  for (int i = 0; i < kMaxActiveQueries; ++i) {
    // Added before the task starts, so that Wait can't see a count of zero while tasks are still
    // to run.
    wg.Add(1);
    platform::Go([&] {
      if (m_->Query(platform::Background(), slow, "udp", {}).ok()) ++answered;
      wg.Done();
    });
  }
  // The limit is only reached once all 256 queries are inside the resolver; asking earlier could
  // still find a free place.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return gate->inside.load() == kMaxActiveQueries; }));
  // The counter may already have moved, so the test compares its growth and not its value.
  const int64_t refused = vdtest::MetricValue("dns_query_local_error_queue");
  auto r = m_->Query(platform::Background(), fast, "udp", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "request queue full");
  EXPECT_EQ(vdtest::MetricValue("dns_query_local_error_queue"), refused + 1);
  // A front end's Forward is one of the queries in flight too.
  auto f = m_->Forward(platform::Background(), fast, "udp", {});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "request queue full");
  EXPECT_EQ(vdtest::MetricValue("dns_query_local_error_queue"), refused + 2);
  // One finishing admits the next.
  ASSERT_TRUE(gate->tokens.Send(1));
  // Polled because the released query gives up its place only when its call has finished; attempts
  // before that may still be refused, and the refusal counter is not compared again after this
  // point.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return m_->Query(platform::Background(), fast, "udp", {}).ok(); }));
  // One token let a single query go; closing the channel releases the other 255 together, and each
  // still gets its answer.
  gate->tokens.Close();
  wg.Wait();
  EXPECT_EQ(answered.load(), kMaxActiveQueries);

  // No query is in flight any more, so the errors below come from the manager being down and not
  // from the limit.
  ASSERT_TRUE(m_->Down().ok());
  r = m_->Query(platform::Background(), fast, "udp", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  f = m_->Forward(platform::Background(), fast, "udp", {});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "use of closed network connection");
}

}  // namespace
}  // namespace vd::dns
