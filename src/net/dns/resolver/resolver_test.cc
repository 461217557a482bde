/*
 * Drives the resolver with complete DNS messages. The fixture gives it a small host map, a fake
 * host source, a fake clock and a route whose upstream fails at once, so a forwarded name shows up
 * as SERVFAIL. Tests pass a query to Query, Forward or a LocalAnswerer and read the reply through
 * dnspython or from its bytes: the low four bits of byte 3 are the rcode, and an A answer ends in
 * the four bytes of its address. A test that calls SetConfig loses the fixture's hosts, zones and
 * route, since the configuration is replaced whole.
 */
#include "net/dns/resolver/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/dns/resolver/metrics.h"
#include "net/vddial/vddial.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "util/eventbus/bus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/dnscheck/dnscheck.h"
#include "vdtest/nodedialer/nodedialer.h"

namespace vd::dns::resolver {
namespace {

using dnsname::FQDN;
using platform::net::MustParseAddr;

dnsname::FQDN F(std::string_view s) { return dnsname::FQDN(std::string(s)); }

// A host whose A answer (the name twice, uncompressed) is over 512 bytes.
std::string LongName() {
  // A label of 58 bytes is under the limit of 63, and the name takes 4 * 59 + 8 + 1 = 245 bytes on
  // the wire, under the limit of 255. An A answer is then 12 (header) + 249 (question) + 259
  // (record) = 520 bytes, 8 over the limit. With three long labels it would be 402 bytes and the
  // truncation case would test nothing.
  std::string n;
  for (int i = 0; i < 4; ++i) n += std::string(58, 'l') + ".";
  return n + "example.";
}

// A query with one question; RD set; with an OPT record advertising
// edns_size when it is not 0.
std::vector<uint8_t> Query(std::string_view name, dm::Type t, uint16_t id = 0x1234, uint16_t edns_size = 0) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  // The sections are opened in wire order, questions before additionals. The checks are EXPECT and
  // not ASSERT because ASSERT returns without a value, which does not compile in a function that
  // returns one.
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), t, dm::Class::INET}).ok());
  // Size 0 stands for "no OPT record", so this helper cannot build a query that advertises a size
  // of 0.
  if (edns_size != 0) {
    EXPECT_TRUE(b.StartAdditionals().ok());
    dm::ResourceHeader opt;
    opt.SetEDNS0(edns_size, false);
    EXPECT_TRUE(b.AddOPT(opt, {}).ok());
  }
  return *b.Finish();
}

// The backend's host source: one node known only here.
class FakeHosts : public VeldDNSHosts {
 public:
  // The bool tells a known name from an unknown one. The name is under the fixture's local domain
  // but not in its host map, so an answer for it can only have come through here.
  std::pair<std::vector<Addr>, bool> LookupHost(const FQDN& name) override {
    if (name.str() == "magic.example.") return {{MustParseAddr("100.64.0.9")}, true};
    return {{}, false};
  }
  // Runs with the resolver's lock held, so it only compares and returns a value.
  std::pair<FQDN, bool> LookupPTR(const Addr& ip) override {
    if (ip == MustParseAddr("100.64.0.9")) return {F("magic.example."), true};
    return {FQDN(), false};
  }
  // Refuses every name, so the subdomain case of the query table can pass only through the
  // configuration's SubdomainHosts.
  bool SubdomainHost(const FQDN&) override { return false; }
};

// Holds one resolver and what it depends on. googletest builds a new fixture for each test, so a
// test may close the resolver or replace its configuration without affecting the next.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    // Log lines can come from several threads at once in the concurrent tests, hence the lock. A
    // test must not hold mu_ while it sends a query that may log, or this callback deadlocks.
    r_ = Resolver::New(logger::Logf::FromLines([this](std::string_view l) {
                         platform::MutexLock lock(mu_);
                         logs_.emplace_back(l);
                       }),
                       nullptr, dialer_, tracker_, nullptr);
    // The SOA serial is the clock's Unix time, so a fixed clock makes it 1700000000 in every
    // negative answer, the number the query table expects.
    r_->SetClockForTest(clock_);
    // Each host serves a case of the query table. v6only has no IPv4 address, so its A query gives
    // an empty NOERROR answer. four6 is looked up by an IPv6 address whose last three bytes, 40 01
    // 02 in hexadecimal, are the 64.1.2 of 100.64.1.2.
    auto hosts = std::make_shared<HostMap>();
    (*hosts)[F("peer1.example.")] = {MustParseAddr("100.64.0.1"), MustParseAddr("fd7a:115c:a1e0::1")};
    (*hosts)[F("v6only.example.")] = {MustParseAddr("fd7a:115c:a1e0::2")};
    (*hosts)[F("sub.example.")] = {MustParseAddr("100.64.0.3")};
    (*hosts)[F("four6.example.")] = {MustParseAddr("100.64.1.2")};
    (*hosts)[F(LongName())] = {MustParseAddr("100.64.0.4")};
    // The two local domains decide what a miss means: under example. or 64.100.in-addr.arpa. it is
    // NXDOMAIN with that zone's SOA, elsewhere the name is forwarded.
    Config cfg;
    cfg.Hosts = hosts;
    cfg.LocalDomains = {F("example."), F("64.100.in-addr.arpa.")};
    cfg.SubdomainHosts = set::Set<FQDN>::Of(F("sub.example."));
    // An upstream that fails at once: forwarded names get the synthesised SERVFAIL.
    cfg.Routes[F("forward.test.")] = {
        std::make_shared<dnstype::Resolver>(dnstype::Resolver{"tls://unreachable.test", {}, false})};
    ASSERT_TRUE(r_->SetConfig(cfg).ok());
    r_->SetVeldDNSHosts(std::make_shared<FakeHosts>());
  }

  // Over the default "udp" a long answer can get the TC bit; pass "tcp" to ask without that limit.
  // The context has no deadline of its own.
  platform::Result<std::shared_ptr<Response>> Ask(std::span<const uint8_t> q, std::string_view family = "udp") {
    return r_->Query(platform::Background(), q, family, platform::net::AddrPort());
  }

  void TearDown() override { bus_->Close(); }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  // Built from bus_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<vdtest::FakeClock> clock_ =
      std::make_shared<vdtest::FakeClock>(platform::Time::FromUnix(1700000000));
  std::shared_ptr<Resolver> r_;
  // Log lines that start with prefix.
  int CountLogged(std::string_view prefix) EXCLUDES(mu_) {
    // Takes mu_ itself, so the caller must not hold it.
    platform::MutexLock lock(mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  platform::Mutex mu_;
  std::vector<std::string> logs_ GUARDED_BY(mu_);
};

// Asks each case three ways that must agree: Query's bytes are kept, a LocalAnswerer (or Forward,
// for forwarded names) must give the same bytes, and dnspython's reading of them must contain the
// expected text. An independent decoder catches an encoding mistake that the project's own parser
// might share.
TEST_F(ResolverTest, QueryTableAsDnspythonReadsIt) {
  // Negative answers name the zone as both primary server and mailbox, with 10 for the TTL and the
  // four timers. The serial is the fake clock's time, so the two must change together.
  const std::string kSOA = "example. 10 IN SOA example. example. 1700000000 10 10 10 10";
  struct Case {
    std::string what;
    std::vector<uint8_t> query;
    std::vector<std::string> want;  // substrings of dnspython's reading
    std::vector<std::string> absent = {};
    // When true, the answerer must refuse the query with ErrNotOurName, and Forward must then
    // return what Query did.
    bool forwarded = false;  // not answered locally
  };
  // Sets QR, the top bit of byte 2, which turns a valid query into a response; the rest stays well
  // formed, so only that bit can cause the FORMERR.
  std::vector<uint8_t> response_flag = Query("peer1.example.", dm::Type::A);
  response_flag[2] |= 0x80;
  std::vector<uint8_t> no_question = Query("peer1.example.", dm::Type::A);
  // Keeps only the 12-byte header and clears the low byte of the question count (bytes 4 and 5,
  // the high one already 0). Without the second step the header would promise a question that is
  // not there, which is a parse failure and not an empty query.
  no_question.resize(12);
  no_question[5] = 0;
  const std::string long_name = LongName();
  const std::vector<Case> cases = {
      {"A of a node", Query("peer1.example.", dm::Type::A),
       {"id 4660", "rcode NOERROR", "flags QR AA RD RA", ";QUESTION | peer1.example. IN A",
        ";ANSWER | peer1.example. 5 IN A 100.64.0.1 | ;AUTHORITY | ;ADDITIONAL"}},
      {"AAAA in mixed case, echoed as asked", Query("Peer1.EXAMPLE.", dm::Type::AAAA),
       {"rcode NOERROR", ";ANSWER | Peer1.EXAMPLE. 5 IN AAAA fd7a:115c:a1e0::1 |"}},
      {"A of a node with only IPv6", Query("v6only.example.", dm::Type::A),
       {"rcode NOERROR", ";ANSWER | ;AUTHORITY | " + kSOA}},
      {"unknown name under a local domain", Query("missing.example.", dm::Type::A),
       {"rcode NXDOMAIN", ";ANSWER | ;AUTHORITY | " + kSOA}},
      {"another type of a known name", Query("peer1.example.", dm::Type::MX),
       {"rcode NOERROR", ";ANSWER | ;AUTHORITY | ;ADDITIONAL"}},
      {"NS of a known name", Query("peer1.example.", dm::Type::NS), {"rcode NOTIMP", ";ANSWER | ;AUTHORITY |"}},
      {"subdomain of a host that allows them", Query("a.b.sub.example.", dm::Type::A),
       {"a.b.sub.example. 5 IN A 100.64.0.3"}},
      {"a node only the host source knows", Query("magic.example.", dm::Type::ALL),
       {"magic.example. 5 IN A 100.64.0.9"}},
      {"PTR of a node address", Query("1.0.64.100.in-addr.arpa.", dm::Type::PTR),
       {"1.0.64.100.in-addr.arpa. 5 IN PTR peer1.example."}},
      {"PTR through the host source", Query("9.0.64.100.in-addr.arpa.", dm::Type::PTR),
       {"IN PTR magic.example."}},
      {"PTR of an address in the 4-to-6 range",
       Query("2.0.1.0.0.4.2.6.6.9.d.c.3.4.8.4.2.1.b.a.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", dm::Type::PTR),
       {"IN PTR four6.example."}},
      {"PTR of an unknown address under a local reverse zone", Query("9.9.64.100.in-addr.arpa.", dm::Type::PTR),
       {"rcode NXDOMAIN", "64.100.in-addr.arpa. 10 IN SOA 64.100.in-addr.arpa. 64.100.in-addr.arpa."}},
      {"PTR of the service address", Query("100.100.100.100.in-addr.arpa.", dm::Type::PTR),
       {"IN PTR velddns.localhost-veldrosin-daemon."}},
      {"the service name, A", Query("velddns.localhost-veldrosin-daemon.", dm::Type::A),
       {"velddns.localhost-veldrosin-daemon. 5 IN A 100.100.100.100"}},
      {"the service name, AAAA", Query("velddns.localhost-veldrosin-daemon.", dm::Type::AAAA),
       {"velddns.localhost-veldrosin-daemon. 5 IN AAAA fd7a:115c:a1e0::53"}},
      {"a via name, AAAA", Query("10-1-2-3-via-7.", dm::Type::AAAA),
       {"10-1-2-3-via-7. 5 IN AAAA fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"a via name with a hexadecimal site", Query("10-1-2-3-via-0x10.", dm::Type::AAAA),
       {"IN AAAA fd7a:115c:a1e0:b1a:0:10:a01:203"}},
      {"a via name, A", Query("10-1-2-3-via-7.", dm::Type::A), {"rcode NOERROR", ";ANSWER | ;AUTHORITY"}},
      {".onion is never forwarded", Query("printer.onion.", dm::Type::A), {"rcode NXDOMAIN", ";AUTHORITY | ;"}},
      {"a name with a route is forwarded", Query("www.forward.test.", dm::Type::A),
       {"rcode SERVFAIL", "flags QR AA RD", ";QUESTION | www.forward.test. IN A | ;ANSWER | ;AUTHORITY"}, {}, true},
      {"a name without a route is forwarded", Query("www.other.test.", dm::Type::AAAA),
       {"rcode SERVFAIL", ";QUESTION | www.other.test. IN AAAA"}, {}, true},
      {"a response instead of a query", response_flag, {"rcode FORMERR", "flags QR AA", ";QUESTION | ;ANSWER"}},
      {"no question", no_question, {"rcode FORMERR", ";QUESTION | ;ANSWER"}},
      {"a UDP answer over 512 bytes, an EDNS size below that", Query(long_name, dm::Type::A, 7, 100),
       {"flags QR AA TC RD RA", long_name + " 5 IN A 100.64.0.4"}},
  };
  std::vector<std::vector<uint8_t>> answers;
  for (const Case& c : cases) {
    auto resp = Ask(c.query);
    // Stops at the first failure, which keeps answers[i] the answer to cases[i] for the loops
    // below.
    ASSERT_TRUE(resp.ok()) << c.what << ": " << resp.error().Message();
    answers.push_back((*resp)->Bs);
  }
  // A serving thread's answerer gives the same bytes for every local answer
  // (one buffer reused throughout) and hands the others back, which Forward
  // then answers as Query did.
  LocalAnswerer answerer(r_);
  // Reused on purpose: a short answer that follows a longer one matches only if Answer replaces
  // the contents and leaves no old bytes at the end.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    platform::Error err = answerer.Answer(c.query, "udp", out);
    if (c.forwarded) {
      EXPECT_TRUE(Is(err, ErrNotOurName)) << c.what << ": " << err.Message();
      auto fwd = r_->Forward(platform::Background(), c.query, "udp", platform::net::AddrPort());
      ASSERT_TRUE(fwd.ok()) << c.what << ": " << fwd.error().Message();
      EXPECT_EQ((*fwd)->Bs, answers[i]) << c.what;
    } else {
      ASSERT_FALSE(err) << c.what << ": " << err.Message();
      EXPECT_EQ(out, answers[i]) << c.what;
    }
  }
  std::string skip;
  auto lines = vdtest::DecodeWithDnspython(answers, &skip);
  // The byte comparisons stand above this so that they also run where dnspython is not available.
  // The skip leaves out everything below it, the TCP check included.
  if (!lines) GTEST_SKIP() << skip;
  ASSERT_EQ(lines->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const std::string& w : cases[i].want) {
      EXPECT_NE((*lines)[i].find(w), std::string::npos) << cases[i].what << ": want " << w << " in " << (*lines)[i];
    }
  }
  // The same long answer over TCP is not truncated.
  auto tcp = Ask(Query(long_name, dm::Type::A, 7, 100), "tcp");
  ASSERT_TRUE(tcp.ok());
  // Bit 0x02 of byte 2 is TC.
  EXPECT_EQ((*tcp)->Bs[2] & 0x02, 0);
  // Equal sizes show that the UDP answer was only marked as truncated and kept all its bytes.
  EXPECT_EQ((*tcp)->Bs.size(), answers.back().size());
}

// Every name of a map of many hosts is found and every address names its
// host, also where two names share an address (the later name in the map
// answers the reverse lookup); a second configuration replaces the first.
TEST_F(ResolverTest, ManyHostsAreAllFoundByNameAndByAddress) {
  auto hosts = std::make_shared<HostMap>();
  const int kHosts = 700;
  for (int i = 0; i < kHosts; ++i) {
    (*hosts)[F("h" + std::to_string(i) + ".many.")] = {
        MustParseAddr("100.65." + std::to_string(i / 256) + "." + std::to_string(i % 256))};
  }
  (*hosts)[F("a-shared.many.")] = {MustParseAddr("100.66.0.1")};
  (*hosts)[F("z-shared.many.")] = {MustParseAddr("100.66.0.1")};
  // Shared at another place in each name's list.
  (*hosts)[F("b-pair.many.")] = {MustParseAddr("100.66.0.7"), MustParseAddr("100.66.0.2")};
  (*hosts)[F("y-second.many.")] = {MustParseAddr("100.66.0.2")};
  // Both reverse zones are local, so a PTR query that misses the address index gives NXDOMAIN here
  // and is not forwarded.
  Config cfg;
  cfg.Hosts = hosts;
  cfg.LocalDomains = {F("many."), F("66.100.in-addr.arpa."), F("65.100.in-addr.arpa.")};
  ASSERT_TRUE(r_->SetConfig(cfg).ok());
  // An answer's wire bytes hold the name's labels.
  const auto holds = [](const std::vector<uint8_t>& bs, std::string_view label) {
    // The length byte in front makes the match exact at both ends of a label: h1 is searched as 02
    // 'h' '1', which does not occur in h10, written as 03 'h' '1' '0'.
    const std::string wire = std::string(1, static_cast<char>(label.size())) + std::string(label);
    return std::string(bs.begin(), bs.end()).find(wire) != std::string::npos;
  };
  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE(i);
    auto a = Ask(Query("h" + std::to_string(i) + ".many.", dm::Type::A));
    ASSERT_TRUE(a.ok());
    const std::vector<uint8_t>& bs = (*a)->Bs;
    ASSERT_GE(bs.size(), 16u);
    EXPECT_EQ(bs[3] & 0xf, 0) << "NOERROR";
    // The query has no OPT record and the host one address, so the message ends with the four
    // address bytes.
    EXPECT_EQ(std::vector<uint8_t>(bs.end() - 4, bs.end()),
              (std::vector<uint8_t>{100, 65, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)}));
    const std::string reverse = std::to_string(i % 256) + "." + std::to_string(i / 256) + ".65.100.in-addr.arpa.";
    auto ptr = Ask(Query(reverse, dm::Type::PTR));
    ASSERT_TRUE(ptr.ok());
    EXPECT_TRUE(holds((*ptr)->Bs, "h" + std::to_string(i)));
  }
  auto shared = Ask(Query("1.0.66.100.in-addr.arpa.", dm::Type::PTR));
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(holds((*shared)->Bs, "z-shared"));
  EXPECT_FALSE(holds((*shared)->Bs, "a-shared"));
  for (const auto& [reverse, want] : {std::pair{"2.0.66.100.in-addr.arpa.", "y-second"},
                                      std::pair{"7.0.66.100.in-addr.arpa.", "b-pair"}}) {
    auto ptr = Ask(Query(reverse, dm::Type::PTR));
    ASSERT_TRUE(ptr.ok());
    EXPECT_TRUE(holds((*ptr)->Bs, want)) << reverse;
  }

  // The old names are gone with the old map; the new ones answer.
  auto fewer = std::make_shared<HostMap>();
  (*fewer)[F("h1.many.")] = {MustParseAddr("100.65.9.9")};
  // SetConfig took its argument by value, so cfg still holds the local domains. That keeps many.
  // local, and the lost name h2 gives NXDOMAIN instead of being forwarded.
  cfg.Hosts = fewer;
  ASSERT_TRUE(r_->SetConfig(cfg).ok());
  auto gone = Ask(Query("h2.many.", dm::Type::A));
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ((*gone)->Bs[3] & 0xf, 3) << "NXDOMAIN";
  auto moved = Ask(Query("h1.many.", dm::Type::A));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(std::vector<uint8_t>((*moved)->Bs.end() - 4, (*moved)->Bs.end()), (std::vector<uint8_t>{100, 65, 9, 9}));
}

TEST_F(ResolverTest, ParseFailuresAreCountedAndLogged) {
  Counters& m = Metrics();
  // Other tests in the same process also send malformed queries, so the counters are compared with
  // their values from before and not with fixed numbers.
  const int64_t parse = m.query_respond_error_parse->Value();
  const int64_t noq = m.query_respond_error_no_question->Value();
  auto resp = Ask(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(resp.ok());
  // Nothing was read: a bare FORMERR header.
  EXPECT_EQ((*resp)->Bs, (std::vector<uint8_t>{0, 0, 0x84, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> empty = Query("a.", dm::Type::A);
  empty.resize(12);
  empty[5] = 0;
  ASSERT_TRUE(Ask(empty).ok());
  EXPECT_EQ(m.query_respond_error_parse->Value(), parse + 1);
  EXPECT_EQ(m.query_respond_error_no_question->Value(), noq + 1);
  {
    // The block releases mu_ before the next queries, whose log lines need it.
    platform::MutexLock lock(mu_);
    // Guards the index size() - 2 below, which would wrap round with fewer than two lines.
    ASSERT_GE(logs_.size(), 2u);
    EXPECT_EQ(logs_[logs_.size() - 2], "resolver: parseQuery(010203): message ends inside a fixed-size field");
    EXPECT_EQ(logs_.back(), "resolver: parseQuery(123401000000000000000000): no DNS questions");
  }
  // A client sending nothing but junk: every packet counted, a few logged.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Ask(std::vector<uint8_t>{1, 2, 3}).ok());
  // The first junk packet and these 50 make 51: the rate limit holds back log lines, not counts.
  EXPECT_EQ(m.query_respond_error_parse->Value(), parse + 51);
  EXPECT_LE(CountLogged("resolver: parseQuery(010203)"), 5);
  // The notice that a format is being limited appears once, not for each line dropped, and names
  // the format, not the packet's text.
  EXPECT_EQ(CountLogged("resolver: [RATELIMIT] format(\"parseQuery(%02x): %v\")"), 1);
}

TEST_F(ResolverTest, NamesThatAreNotViaNames) {
  // Too short, a site too large, a domain not ours, the network's domain
  // itself, underscores out of place.
  for (const char* name : {"x-via-1.", "10-1-2-3-via-4294967296.", "10-1-2-3-via-7.example.org.", "10-1-2-3-via-7.veld.net.",
                           "10-1-2-3-via-1__2.", "10-1-2-3-via-_1."}) {
    EXPECT_FALSE(resolveViaDomain(F(name), dm::Type::AAAA)) << name;
  }
  // The site is read like an integer literal: an underscore may separate digits, so 1_000 is 1000
  // or 0x3e8, and in the next check the leading 0 makes 017 octal, which is 15 or 0xf. 4294967296
  // above is 2^32, one more than 32 bits hold.
  EXPECT_EQ(resolveViaDomain(F("10-1-2-3-via-1_000.mynet.veld.net."), dm::Type::AAAA),
            MustParseAddr("fd7a:115c:a1e0:b1a:0:3e8:a01:203"));
  EXPECT_EQ(resolveViaDomain(F("10-1-2-3-via-017."), dm::Type::AAAA), MustParseAddr("fd7a:115c:a1e0:b1a:0:f:a01:203"));
  // The name is a valid via name; it is the type MX that yields nullopt.
  EXPECT_EQ(resolveViaDomain(F("10-1-2-3-via-7."), dm::Type::MX), std::nullopt);
}

TEST_F(ResolverTest, ReverseNames) {
  EXPECT_EQ(rdnsNameToIPv4("4.3.2.1.in-addr.arpa."), MustParseAddr("1.2.3.4"));
  // In order: too few octets, a leading zero, an octet over 255, a letter, and too many octets.
  for (const char* bad : {"3.2.1.in-addr.arpa.", "04.3.2.1.in-addr.arpa.", "256.3.2.1.in-addr.arpa.",
                          "a.3.2.1.in-addr.arpa.", "5.4.3.2.1.in-addr.arpa."}) {
    EXPECT_FALSE(rdnsNameToIPv4(bad)) << bad;
  }
  // All 32 nibbles are needed, lowest first, and upper-case digits are accepted. The two names
  // after it fail for too few nibbles and for a digit that is not hexadecimal.
  EXPECT_EQ(rdnsNameToIPv6("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.ip6.arpa."),
            MustParseAddr("2001:db8::1"));
  EXPECT_FALSE(rdnsNameToIPv6("1.0.0.ip6.arpa."));
  EXPECT_FALSE(rdnsNameToIPv6("g.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."));
  // A three-label reverse name is forwarded, and so is a browse name even
  // under a local reverse zone.
  auto three = Ask(Query("1.64.100.in-addr.arpa.", dm::Type::PTR));
  ASSERT_TRUE(three.ok());
  // Being under the local zone 64.100.in-addr.arpa. would make a local miss NXDOMAIN (3), so
  // SERVFAIL (2) shows that the name was forwarded.
  EXPECT_EQ((*three)->Bs[3] & 0xf, 2) << "forwarded: SERVFAIL";
  auto browse = Ask(Query("b._dns-sd._udp.0.64.100.in-addr.arpa.", dm::Type::PTR));
  ASSERT_TRUE(browse.ok());
  EXPECT_EQ((*browse)->Bs[3] & 0xf, 3) << "the forwarder drops browse names with NXDOMAIN";
}

TEST_F(ResolverTest, ClosedAndRoutes) {
  EXPECT_TRUE(r_->HasConfiguredRouteFor(F("a.forward.test.")));
  EXPECT_FALSE(r_->HasConfiguredRouteFor(F("a.other.test.")));
  // Created before Close and without a snapshot yet; its first Answer must still report the closed
  // resolver, even for a name that is configured.
  LocalAnswerer answerer(r_);
  r_->Close();
  // The second call checks that closing twice does no harm.
  r_->Close();
  auto resp = Ask(Query("peer1.example.", dm::Type::A));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "use of closed network connection");
  std::vector<uint8_t> out;
  EXPECT_EQ(answerer.Answer(Query("peer1.example.", dm::Type::A), "udp", out).Message(),
            "use of closed network connection");
  auto fwd = r_->Forward(platform::Background(), Query("www.forward.test.", dm::Type::A), "udp",
                         platform::net::AddrPort());
  ASSERT_FALSE(fwd.ok());
  EXPECT_EQ(fwd.error().Message(), "use of closed network connection");
}

// Queries on several tasks while the configuration is replaced: every
// answer comes from one whole configuration (the address is one of the
// two), never a mix. Run under ThreadSanitizer too.
TEST_F(ResolverTest, ConcurrentQueriesAndSetConfig) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      const std::vector<uint8_t> q = Query("peer1.example.", dm::Type::A);
      while (!stop.load()) {
        auto resp = Ask(q);
        if (!resp.ok()) {
          ++bad;
          continue;
        }
        const auto& b = (*resp)->Bs;
        const uint8_t last = b.back();
        if ((b[3] & 0xf) != 0 || (last != 1 && last != 2)) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto hosts = std::make_shared<HostMap>();
    (*hosts)[F("peer1.example.")] = {MustParseAddr(i % 2 ? "100.64.0.1" : "100.64.0.2")};
    Config cfg;
    cfg.Hosts = hosts;
    cfg.LocalDomains = {F("example.")};
    ASSERT_TRUE(r_->SetConfig(cfg).ok());
  }
  stop = true;
  // The threads refer to stop and bad on this stack frame, so they are joined before bad is read
  // and before the test returns.
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Answerers on several threads while the configuration is replaced: each
// answer comes from one whole configuration, and an answerer that answered
// before a change answers from the new configuration (and the new host
// source) once the change has returned. Run under ThreadSanitizer too.
TEST_F(ResolverTest, AnswerersFollowEachReplacement) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      // One answerer per thread, since an answerer is not thread-safe; the resolver behind them is
      // shared.
      LocalAnswerer answerer(r_);
      const std::vector<uint8_t> q = Query("peer1.example.", dm::Type::A);
      std::vector<uint8_t> b;
      while (!stop.load()) {
        // The order matters: b starts empty, so its bytes are read only once Answer has reported
        // no error.
        if (answerer.Answer(q, "udp", b) || (b[3] & 0xf) != 0 || (b.back() != 1 && b.back() != 2)) ++bad;
      }
    });
  }
  LocalAnswerer mine(r_);
  std::vector<uint8_t> b;
  const std::vector<uint8_t> q = Query("peer1.example.", dm::Type::A);
  for (int i = 0; i < 200; ++i) {
    auto hosts = std::make_shared<HostMap>();
    (*hosts)[F("peer1.example.")] = {MustParseAddr(i % 2 ? "100.64.0.1" : "100.64.0.2")};
    Config cfg;
    cfg.Hosts = hosts;
    cfg.LocalDomains = {F("example.")};
    ASSERT_TRUE(r_->SetConfig(cfg).ok());
    // Asked on the thread that has just called SetConfig, so the new address is required and not
    // merely one of the two. An answerer that kept its old snapshot would fail at i = 1, still
    // giving 2 where 1 is due.
    ASSERT_FALSE(mine.Answer(q, "udp", b));
    EXPECT_EQ(b.back(), i % 2 ? 1 : 2) << i;
  }
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);

  // The host source: answered through it, then gone.
  const std::vector<uint8_t> magic = Query("magic.example.", dm::Type::A);
  ASSERT_FALSE(mine.Answer(magic, "udp", b));
  EXPECT_EQ(b[3] & 0xf, 0);
  EXPECT_EQ(b.back(), 9);
  // Changes the host source alone, so the answerer must renew its snapshot for this too and not
  // just for SetConfig. The name is still under example., hence NXDOMAIN and not a forward.
  r_->SetVeldDNSHosts(nullptr);
  ASSERT_FALSE(mine.Answer(magic, "udp", b));
  EXPECT_EQ(b[3] & 0xf, 3) << "NXDOMAIN without the host source";
}

// The resolver cannot run without a dialer or a health tracker; a dialer
// without a monitor is logged through the caller's log, and the forwarder,
// which needs the monitor, stops the process.
TEST(ResolverDeathTest, ConstructionNeedsDialerHealthAndMonitor) {
  auto bus = eventbus::New();
  health::Tracker tracker = health::NewTracker(bus);
  auto with_mon = vdtest::StaticNodeDialer();
  auto without_mon = std::make_shared<vddial::Dialer>();
  // A death test runs the statement in a child process and matches only what that writes to
  // stderr, so the log has to go there. A string_view need not end in a NUL, so its length is
  // passed as the precision.
  const logger::Logf to_stderr = logger::Logf::FromLines([](std::string_view l) {
    std::fprintf(stderr, "logged: %.*s\n", static_cast<int>(l.size()), l.data());
  });
  EXPECT_DEATH((void)Resolver::New(to_stderr, nullptr, nullptr, tracker, nullptr), "fatal: nil Dialer");
  EXPECT_DEATH((void)Resolver::New(to_stderr, nullptr, with_mon, health::Tracker(), nullptr), "fatal: nil health");
  // The pattern fixes the order, the log line before the fatal one, and has no room for the
  // "resolver: " prefix: the line reaches the caller's log without it.
  EXPECT_DEATH((void)Resolver::New(to_stderr, nullptr, without_mon, tracker, nullptr),
               "logged: nil netMon\nfatal: nil netMon");
  bus->Close();
}

}  // namespace
}  // namespace vd::dns::resolver
