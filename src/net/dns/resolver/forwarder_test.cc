/*
 * Checks the forwarder by what it queues, counts and logs, and the packet helpers by the bytes and
 * flags they return. The fixture builds a new forwarder for each of its tests and collects its log
 * lines in logs_; a test sets routes, forwards queries made by Query and reads the answer from a
 * one-slot channel. The helper tests call free functions and need no forwarder. Some state
 * outlives a test, so counters are compared with a value read just before, and the log page test
 * allows for an earlier run in the same process.
 */
#include "net/dns/resolver/forwarder.h"

#include <gtest/gtest.h>

#include <mutex>

#include "envknob/envknob.h"
#include "net/dns/resolver/fwdlog.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "util/eventbus/bus.h"
#include "vdtest/nodedialer/nodedialer.h"

namespace vd::dns::resolver {
namespace {

dnsname::FQDN F(std::string_view s) { return dnsname::FQDN(std::string(s)); }

std::shared_ptr<dnstype::Resolver> R(std::string addr) {
  return std::make_shared<dnstype::Resolver>(dnstype::Resolver{std::move(addr), {}, false});
}

// Builds a query with one AAAA question, the name's case kept as given. With with_opt, an
// option-free OPT record offering 4096 bytes ends the message, the one position in which
// findOPTRecord recognises it.
std::vector<uint8_t> Query(std::string_view name, dm::Header h, bool with_opt = false) {
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), dm::Type::AAAA, dm::Class::INET}).ok());
  if (with_opt) {
    EXPECT_TRUE(b.StartAdditionals().ok());
    dm::ResourceHeader opt;
    opt.SetEDNS0(4096, true);
    EXPECT_TRUE(b.AddOPT(opt, {}).ok());
  }
  return *b.Finish();
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    f_ = forwarder::New(logger::Logf::FromLines([this](std::string_view l) {
                          // The forwarder may log from its upstream tasks as well as from the
                          // test's own, so each append takes mu_.
                          platform::MutexLock lock(mu_);
                          logs_.emplace_back(l);
                        }),
                        dialer_->NetMon(), nullptr, dialer_, tracker_, nullptr);
  }
  // The addresses of the upstreams for name, without their start delays. An empty list can mean no
  // covering route or a covering route without resolvers; HasConfiguredRouteFor tells the two
  // apart.
  std::vector<std::string> Upstreams(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& r : f_->GetUpstreamResolvers(F(name))) out.push_back(r->Addr);
    return out;
  }
  // Forwards q and returns the one answer queued.
  std::vector<uint8_t> Forward(const std::vector<uint8_t>& q) {
    // One slot is enough, as a successful call queues exactly one Response before it returns; that
    // is also why TryRecv need not wait.
    ResponseChan ch(1);
    platform::Error err = f_->forwardWithDestChan(platform::Background(), packet{q, "udp", {}}, ch);
    EXPECT_TRUE(err.ok()) << err.Message();
    auto r = ch.TryRecv();
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->Bs : std::vector<uint8_t>{};
  }

  void TearDown() override { bus_->Close(); }

  // Members are initialised in the order declared, and tracker_ is built from bus_, so bus_ must
  // stay above it.
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<forwarder> f_;
  platform::Mutex mu_;
  std::vector<std::string> logs_ GUARDED_BY(mu_);
};

TEST_F(ForwarderTest, LongestSuffixRoute) {
  // A new forwarder has no routes at all, not even one for the root.
  EXPECT_FALSE(f_->HasConfiguredRouteFor(F("x.corp.example.")));
  EXPECT_FALSE(f_->HasConfiguredRouteFor(F(".")));
  RouteMap routes;
  routes[F("corp.example.")] = {R("10.0.0.1")};
  routes[F(".")] = {R("10.0.0.2")};
  routes[F("lan.")] = {};
  f_->setRoutes(routes, true);
  using V = std::vector<std::string>;
  EXPECT_EQ(Upstreams("x.corp.example."), V{"10.0.0.1"});
  EXPECT_EQ(Upstreams("corp.example."), V{"10.0.0.1"});
  // Suffixes match on whole labels: "xcorp" merely ends in the letters "corp", so the name falls
  // to the root's resolver.
  EXPECT_EQ(Upstreams("xcorp.example."), V{"10.0.0.2"});
  EXPECT_EQ(Upstreams("example."), V{"10.0.0.2"});
  // A covering suffix without resolvers does not fall back to the root.
  EXPECT_EQ(Upstreams("host.lan."), V{});
  for (const char* name : {"x.corp.example.", "host.lan.", "anything.else.", "."}) {
    EXPECT_TRUE(f_->HasConfiguredRouteFor(F(name))) << name;
  }
  // setRoutes replaces the whole table instead of merging, so an empty map takes the root route
  // away too.
  f_->setRoutes({}, true);
  EXPECT_FALSE(f_->HasConfiguredRouteFor(F("anything.else.")));
}

TEST_F(ForwarderTest, SynthesisedAnswers) {
  dm::Header h;
  h.ID = 0x1234;
  h.RecursionDesired = true;
  h.Authoritative = true;  // kept by NXDOMAIN, set by SERVFAIL anyway
  // The mixed-case name shows that the question is copied unchanged, and the OPT record that
  // additionals are not copied: check wants zero records after the question.
  const std::vector<uint8_t> q = Query("Host.LAN.", h, true);
  // Compares the whole flag word, so a stray bit fails as surely as a missing one. A failed ASSERT
  // leaves only this lambda, not the test.
  auto check = [&](const std::vector<uint8_t>& a, uint16_t bits) {
    dm::Parser p;
    auto got = p.Start(a);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ID, 0x1234);
    EXPECT_EQ(got->Bits(), bits);
    EXPECT_EQ(p.Count(dm::Section::Questions), 1);
    EXPECT_EQ(p.Count(dm::Section::Answers) + p.Count(dm::Section::Authorities) + p.Count(dm::Section::Additionals),
              0);
    auto question = p.NextQuestion();
    ASSERT_TRUE(question.ok());
    EXPECT_EQ(question->Name.str(), "Host.LAN.");
    EXPECT_EQ(question->Type, dm::Type::AAAA);
  };
  // QR AA RD, SERVFAIL.
  auto sf = servfailResponse(q);
  ASSERT_TRUE(sf.ok());
  // 0x8502 in all; RA stays clear, unlike in the NXDOMAIN answers below.
  check(*sf, 0x8000 | 0x0400 | 0x0100 | 2);
  // QR AA (as asked) RD RA, NXDOMAIN.
  auto nx = nxDomainResponse(q);
  ASSERT_TRUE(nx.ok());
  // 0x8583 in all. RA is set here because RD was set in the query.
  check(*nx, 0x8000 | 0x0400 | 0x0100 | 0x0080 | 3);
  h.Authoritative = false;
  nx = nxDomainResponse(Query("Host.LAN.", h));
  ASSERT_TRUE(nx.ok());
  // 0x8183: without AA in the query the NXDOMAIN answer has none either.
  check(*nx, 0x8000 | 0x0100 | 0x0080 | 3);
  // Two bytes cannot hold the 12-byte header, so there is nothing to copy an ID or question from,
  // and the result is an error.
  EXPECT_FALSE(servfailResponse(std::vector<uint8_t>{1, 2}).ok());
}

TEST_F(ForwarderTest, ForwardingOutcomes) {
  RouteMap routes;
  routes[F("lan.")] = {};
  // An upstream that fails at once: the forwarder synthesises SERVFAIL.
  routes[F(".")] = {R("tls://unreachable.test")};
  f_->setRoutes(routes, true);
  Counters& m = Metrics();
  dm::Header h;
  h.ID = 9;
  h.RecursionDesired = true;

  // A local domain's name: no upstream, SERVFAIL, counted and logged.
  const int64_t no_upstream = m.query_fwd_error_no_upstream->Value();
  std::vector<uint8_t> a = Forward(Query("host.lan.", h));
  // The low four bits of byte 3 are the RCODE; 2 is SERVFAIL.
  EXPECT_EQ(a[3] & 0xf, 2);
  EXPECT_EQ(m.query_fwd_error_no_upstream->Value(), no_upstream + 1);
  {
    platform::MutexLock lock(mu_);
    ASSERT_FALSE(logs_.empty());
    EXPECT_EQ(logs_.back(), "forward: no upstream resolvers set, returning SERVFAIL");
  }
  // A name with resolvers marks the forwarding warning healthy.
  tracker_.SetUnhealthy(DNSForwarderFailing(), {});
  a = Forward(Query("www.example.com.", h));
  EXPECT_EQ(a[3] & 0xf, 2);
  EXPECT_FALSE(tracker_.IsUnhealthy(DNSForwarderFailing()));
  // The SERVFAIL after a failed upstream looks the same to the client but must not count as a
  // missing upstream.
  EXPECT_EQ(m.query_fwd_error_no_upstream->Value(), no_upstream + 1);

  // Browse names get NXDOMAIN without asking anyone.
  const int64_t bonjour = m.query_fwd_drop_bonjour->Value();
  // The root route covers this name, so the NXDOMAIN cannot come from a lack of upstreams.
  a = Forward(Query("lb._dns-sd._udp.local.", h));
  EXPECT_EQ(a[3] & 0xf, 3);
  EXPECT_EQ(m.query_fwd_drop_bonjour->Value(), bonjour + 1);

  // A response is refused before anything is queued.
  std::vector<uint8_t> resp = Query("x.", h);
  // The top bit of byte 2 is QR, which turns the query into a response.
  resp[2] |= 0x80;
  // Forward expects success, so the failing calls from here on use channels of their own.
  ResponseChan ch(1);
  const int64_t name_errors = m.query_fwd_error_name->Value();
  platform::Error err = f_->forwardWithDestChan(platform::Background(), packet{resp, "udp", {}}, ch);
  EXPECT_EQ(err.Message(), "not a DNS query");
  EXPECT_FALSE(ch.TryRecv());
  EXPECT_EQ(m.query_fwd_error_name->Value(), name_errors + 1);

  // A full queue and an ended context: the wait gives up.
  ResponseChan full(1);
  // A null Response takes the only slot, and nobody reads it, so the forwarder cannot queue its
  // answer.
  ASSERT_TRUE(full.TrySend(nullptr));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Cancelled before the call: with the queue full, the ended context is the only thing that can
  // end the wait.
  cancel();
  // "host.lan." has no upstream, so the send of the SERVFAIL is where the call waits. packet only
  // views the query's bytes; the temporary vector lives until the end of this full expression,
  // hence through the call.
  err = f_->forwardWithDestChan(ctx, packet{Query("host.lan.", h), "udp", {}}, full);
  EXPECT_EQ(err.Message(), "waiting to send SERVFAIL: context canceled");
}

TEST(ForwarderHelpers, NameFromQuery) {
  dm::Header h;
  auto q = nameFromQuery(Query("WwW.Example.COM.", h));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->first.str(), "www.example.com.");
  EXPECT_EQ(q->second, dm::Type::AAAA);
  h.Response = true;
  EXPECT_EQ(nameFromQuery(Query("a.", h)).error().Message(), "not a DNS query");
  EXPECT_FALSE(nameFromQuery(std::vector<uint8_t>(5)).ok());
}

TEST(ForwarderHelpers, EDNSClampAndTruncation) {
  dm::Header h;
  std::vector<uint8_t> q = Query("a.example.", h, true);
  ASSERT_EQ(findOPTRecord(q)->udpSize, 4096);
  // 4095 is kUDPAnswerBuffer - 1, the longest answer a UDP attempt accepts; the offered 4096 is
  // one above it.
  clampEDNSSize(q, 4095);
  EXPECT_EQ(findOPTRecord(q)->udpSize, 4095);

  // 1232 stays; an OPT record that is not the last one is not recognised.
  dm::Builder b({}, h);
  ASSERT_TRUE(b.StartQuestions().ok());
  ASSERT_TRUE(b.AddQuestion({dm::Name::MustNew("a."), dm::Type::A, dm::Class::INET}).ok());
  ASSERT_TRUE(b.StartAdditionals().ok());
  dm::ResourceHeader opt;
  opt.SetEDNS0(1232, false);
  ASSERT_TRUE(b.AddOPT(opt, {}).ok());
  std::vector<uint8_t> q1232 = *b.Finish();
  std::vector<uint8_t> before = q1232;
  clampEDNSSize(q1232, 4095);
  EXPECT_EQ(q1232, before);
  dm::Builder b2({}, h);
  ASSERT_TRUE(b2.StartAdditionals().ok());
  // 8192 is above the limit passed to clampEDNSSize below, so only the record's position can keep
  // it from being lowered.
  opt.SetEDNS0(8192, false);
  ASSERT_TRUE(b2.AddOPT(opt, {}).ok());
  dm::ResourceHeader txt;
  txt.Name = dm::Name::MustNew("a.");
  // The TXT record follows the OPT record, which therefore no longer forms the last 11 bytes.
  ASSERT_TRUE(b2.AddTXT(txt, {{"x"}}).ok());
  std::vector<uint8_t> not_last = *b2.Finish();
  before = not_last;
  EXPECT_FALSE(findOPTRecord(not_last));
  clampEDNSSize(not_last, 4095);
  EXPECT_EQ(not_last, before);

  // TC is set on a UDP answer longer than the query allows, and the answer
  // keeps its length. An EDNS size below 512 counts as 512.
  auto with_size = [&](uint16_t size) {
    dm::Builder qb({}, h);
    EXPECT_TRUE(qb.StartQuestions().ok());
    EXPECT_TRUE(qb.AddQuestion({dm::Name::MustNew("a."), dm::Type::A, dm::Class::INET}).ok());
    EXPECT_TRUE(qb.StartAdditionals().ok());
    dm::ResourceHeader o;
    o.SetEDNS0(size, false);
    EXPECT_TRUE(qb.AddOPT(o, {}).ok());
    return *qb.Finish();
  };
  const std::vector<uint8_t> plain = Query("a.", h);
  struct Case {
    const char* what;
    std::vector<uint8_t> query;
    std::string_view family;
    size_t answer_size;
    bool want_tc;
  };
  // The sizes sit on both sides of each limit: 512 passes and 513 does not, 1233 is one over 1232.
  // An OPT size of 100 is raised to 512, so 500 bytes still fit.
  const std::vector<Case> cases = {
      {"no OPT, over 512", plain, "udp", 700, true},
      {"no OPT, 512", plain, "udp", 512, false},
      {"OPT 1232, below it", q1232, "udp", 700, false},
      {"OPT 1232, over it", q1232, "udp", 1233, true},
      {"OPT 0, 512", with_size(0), "udp", 512, false},
      {"OPT 0, over 512", with_size(0), "udp", 513, true},
      {"OPT 100, 500", with_size(100), "udp", 500, false},
      {"TCP is never touched", plain, "tcp", 700, false},
      {"shorter than a header", with_size(0), "udp", 11, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> answer(c.answer_size, 0);
    checkResponseSizeAndSetTC(answer, c.query, c.family);
    EXPECT_EQ(answer.size(), c.answer_size) << c.what;
    if (answer.size() > 2) {
      // The answer starts as all zeros, so byte 2 equals 0x02 exactly when TC, and no other flag
      // in that byte, was set.
      EXPECT_EQ(answer[2] == 0x02, c.want_tc) << c.what;
    }
  }
}

TEST(ForwarderHelpers, ShouldUseRoutes) {
  Register();
  EXPECT_TRUE(ShouldUseRoutes(nullptr));
  envknob::Setenv("VD_DEBUG_DNS_FORWARD_USE_ROUTES", "false");
  EXPECT_FALSE(ShouldUseRoutes(nullptr));
  envknob::Setenv("VD_DEBUG_DNS_FORWARD_USE_ROUTES", "true");
  EXPECT_TRUE(ShouldUseRoutes(nullptr));
  // The variable belongs to the whole process, so the forced value must not stay behind for later
  // tests.
  envknob::Setenv("VD_DEBUG_DNS_FORWARD_USE_ROUTES", "");
}

TEST(ForwardLog, PageSlotsAndEscaping) {
  // The tests pass their own times, which makes the rendered ages exact.
  const platform::Time t0 = platform::Time::FromUnix(1000);
  // The log is the process's and only this test makes one: there is none
  // before its first run. Later runs find the last run's, which the
  // forwarding tests filled since; a log of another size makes the next
  // one of 100 slots a new, empty one.
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] {
    first = true;
    // No log yet: names are dropped.
    AddForwardedName("early.example.", t0);
    EXPECT_EQ(RenderForwardLog("", t0), "<html><h1>DNS forwards</h1>");
  });
  if (!first) {
    (void)RenderForwardLog("1", t0);
    EXPECT_EQ(RenderForwardLog("", t0), "<html><h1>DNS forwards</h1>");
  }
  // n=0 means 100 slots, the same log as above.
  AddForwardedName("a.example.", t0);
  AddForwardedName("<b>.example.", t0.Add(5 * platform::Second));
  // "0" also stands for 100 slots, so the log is kept. At 65 s the first name is 1m5s old and the
  // second, added 5 s later, 1m0s.
  EXPECT_EQ(RenderForwardLog("0", t0.Add(65 * platform::Second)),
            "<html><h1>DNS forwards</h1>1m5s ago: a.example.<br>\n1m0s ago: &lt;b&gt;.example.<br>\n");
  // Another size starts an empty log; a full one overwrites its oldest.
  EXPECT_EQ(RenderForwardLog("2", t0), "<html><h1>DNS forwards</h1>");
  // Three names in two slots: "3." overwrites "1.", and the page starts with the older "2.".
  for (const char* n : {"1.", "2.", "3."}) AddForwardedName(n, t0);
  EXPECT_EQ(RenderForwardLog("2", t0), "<html><h1>DNS forwards</h1>0s ago: 2.<br>\n0s ago: 3.<br>\n");
  // Text that is no number means 100 slots; the current log has 2, so a new, empty one replaces
  // it.
  EXPECT_EQ(RenderForwardLog("junk", t0), "<html><h1>DNS forwards</h1>");
}

}  // namespace
}  // namespace vd::dns::resolver
