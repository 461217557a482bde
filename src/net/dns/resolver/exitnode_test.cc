// The exit-node DNS service over a strict fake system resolver: every
// lookup it is not told to expect fails the test.
#include "net/dns/resolver/exitnode.h"

#include <gtest/gtest.h>

#include <future>

#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "platform/fmt/fmt.h"
#include "platform/chan/event.h"
#include "platform/sync/mutex.h"
#include "util/eventbus/bus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/dnscheck/dnscheck.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns::resolver {
namespace {

using platform::Error;
using platform::Result;
using platform::net::Addr;
using platform::net::MustParseAddr;

// Answers only the lookups it was given ("A name", "PTR 1.2.3.4", ...);
// anything else is a test failure.
class StrictResolver final : public SystemResolver {
 public:
  // What one lookup returns. A set err wins over the lists. The defaults let a test name just the
  // field it needs, as in {.ips = ...}.
  struct Answer {
    std::vector<Addr> ips{};
    std::vector<std::string> names{};  // NS, PTR, TXT; CNAME the first
    std::vector<SRVRecord> srvs{};
    Error err{};
  };
  // Keyed by lookup kind and argument, matched exactly, final dot included. Address lookups use
  // the network as their kind: "ip4 three.example." for A and "ip6 six.example." for AAAA.
  std::map<std::string, Answer> want;
  // Keys in the order they were asked, unexpected ones included, so an empty list proves that no
  // lookup was made.
  std::vector<std::string> asked;

  Result<std::vector<Addr>> LookupIP(const platform::Context&, std::string_view network,
                                     const std::string& name) override {
    const Answer* a = Take(std::string(network) + " " + name);
    // Take has already failed the test; this error just gives the code under test something to
    // return.
    if (!a) return platform::NewError("unexpected");
    if (a->err) return a->err;
    return a->ips;
  }
  Result<std::vector<std::string>> LookupNS(const platform::Context&, const std::string& name) override {
    return Names("NS " + name);
  }
  Result<std::string> LookupCNAME(const platform::Context&, const std::string& name) override {
    Result<std::vector<std::string>> n = Names("CNAME " + name);
    if (!n.ok()) return n.error();
    // An entry without names gives an empty string, not an error.
    return n->empty() ? std::string() : n->front();
  }
  // The key holds the address text that unARPA produced, not the reverse name from the query.
  Result<std::vector<std::string>> LookupAddr(const platform::Context&, const std::string& addr) override {
    return Names("PTR " + addr);
  }
  Result<std::vector<std::string>> LookupTXT(const platform::Context&, const std::string& name) override {
    return Names("TXT " + name);
  }
  Result<std::vector<SRVRecord>> LookupSRV(const platform::Context&, const std::string& name) override {
    const Answer* a = Take("SRV " + name);
    if (!a) return platform::NewError("unexpected");
    if (a->err) return a->err;
    return a->srvs;
  }

 private:
  // Records the key before looking it up, so that a failed match shows in asked as well. The entry
  // stays in want, and the same lookup may be repeated. The pointer stays valid while the entry
  // does, as a std::map does not move its elements.
  const Answer* Take(const std::string& key) {
    asked.push_back(key);
    auto it = want.find(key);
    if (it == want.end()) {
      ADD_FAILURE() << "unexpected lookup " << key;
      return nullptr;
    }
    return &it->second;
  }
  // Shared by the lookups whose result is a list of names or texts, and by CNAME, which then keeps
  // the first.
  Result<std::vector<std::string>> Names(const std::string& key) {
    const Answer* a = Take(key);
    if (!a) return platform::NewError("unexpected");
    if (a->err) return a->err;
    return a->names;
  }
};

// A query with a single question. The fixed default ID lets a test check that the answer carries
// the ID of its query.
std::vector<uint8_t> Q(std::string_view name, dm::Type t, dm::Class c = dm::Class::INET, uint16_t id = 0x5151) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), t, c}).ok());
  return *b.Finish();
}

const std::string kV6Reverse =
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";

TEST(UnARPA, Forms) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Even indexes hold nibbles and odd ones dots, so index 4 is a digit, and 'g' is the first
  // letter past the hex digits.
  std::string bad_nibble = kV6Reverse;
  bad_nibble[4] = 'g';
  std::string misplaced = kV6Reverse;
  // The length stays 73, so the name passes the length test and fails in the loop, at the missing
  // dot at index 1.
  std::swap(misplaced[0], misplaced[1]);
  const std::vector<Case> cases = {
      {"4.3.2.1.in-addr.arpa.", "1.2.3.4"},
      {"3.2.1.in-addr.arpa.", std::nullopt},
      {"04.3.2.1.in-addr.arpa.", std::nullopt},
      {"256.3.2.1.in-addr.arpa.", std::nullopt},
      {"in-addr.arpa.", std::nullopt},
      {kV6Reverse, "2001:db8::1"},
      {"4.0.3.0.2.0.1.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.", "1.2.3.4"},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.ip6.arpa.", "2001:db8::1"},
      {bad_nibble, std::nullopt},
      {misplaced, std::nullopt},
      {kV6Reverse.substr(2), std::nullopt},
      {"example.com.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unARPA(c.name), c.want) << c.name;
}

class ExitNodeDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    r_ = Resolver::New(logger::Logf::FromLines([](std::string_view) {}), nullptr, dialer_, tracker_, nullptr);
    // Set before the first query, so that lookups reach the strict fake and not the machine's
    // resolver.
    r_->SetSystemResolverForTest(sys_);
  }
  // The resolver goes first: it was given the tracker, which was made from the bus.
  void TearDown() override {
    r_->Close();
    bus_->Close();
  }
  // Goes through HandlePeerDNSQuery, so the tests cover parsing and the name filter as well as the
  // lookup. Without allow, an empty function is passed.
  Result<std::vector<uint8_t>> Ask(const std::vector<uint8_t>& q, std::function<bool(std::string_view)> allow = {}) {
    return r_->HandlePeerDNSQuery(platform::Background(), q, {}, allow);
  }

  // Members are built in the order they are declared, and tracker_ is made from bus_, so bus_ must
  // stay above it.
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<StrictResolver> sys_ = std::make_shared<StrictResolver>();
  std::shared_ptr<Resolver> r_;
};

TEST_F(ExitNodeDNSTest, Failures) {
  struct Case {
    const char* what;
    std::vector<uint8_t> query;
    std::string err;
  };
  std::vector<uint8_t> response_bit = Q("a.example.", dm::Type::A);
  // The top bit of the third header byte marks a message as a response.
  response_bit[2] |= 0x80;
  std::string bad_nibble = kV6Reverse;
  bad_nibble[2] = 'g';
  // Messages are compared whole. "bad query" stands for a message that did not parse; the others
  // are the errors of handleExitNodeDNSQueryWithNetPkg, unchanged.
  const std::vector<Case> cases = {
      {"a response", response_bit, "bad query"},
      {"cut short", std::vector<uint8_t>(response_bit.begin(), response_bit.begin() + 14), "bad query"},
      {"MX", Q("a.example.", dm::Type::MX), "unsupported record type TypeMX"},
      {"a type without a name", Q("a.example.", static_cast<dm::Type>(999)), "unsupported record type 999"},
      {"CHAOS", Q("a.example.", dm::Type::A, dm::Class::CHAOS), "unsupported class"},
      {"three-label reverse name", Q("3.2.1.in-addr.arpa.", dm::Type::PTR), "bogus PTR name"},
      {"a g among the nibbles", Q(bad_nibble, dm::Type::PTR), "bogus PTR name"},
  };
  for (const Case& c : cases) {
    auto r = Ask(c.query);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
  }
  // Each of these queries is turned away before a lookup is tried.
  EXPECT_TRUE(sys_->asked.empty());
}

TEST_F(ExitNodeDNSTest, RefusedNamesAreNotLookedUp) {
  Counters& m = Metrics();
  // The counters belong to the process, so the test compares with the value before the query, not
  // with a fixed number.
  const int64_t refused = m.exit_node_error_name->Value();
  std::string seen;
  // Notes the name it is given and then refuses it.
  auto r = Ask(Q("Blocked.Example.", dm::Type::A), [&](std::string_view n) {
    seen = std::string(n);
    return false;
  });
  // A refused name is not an error of the call: the peer gets a DNS message with the code Refused,
  // its own question and no answers.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(seen, "Blocked.Example.") << "the name as written";
  dm::Parser p;
  auto h = p.Start(*r);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ID, 0x5151);
  EXPECT_EQ(h->RCode, dm::RCode::Refused);
  EXPECT_EQ(p.Count(dm::Section::Questions), 1);
  EXPECT_EQ(p.Count(dm::Section::Answers), 0);
  EXPECT_TRUE(sys_->asked.empty());
  EXPECT_EQ(m.exit_node_error_name->Value(), refused + 1);
}

TEST_F(ExitNodeDNSTest, AnswersAsAPeerReadsThem) {
  sys_->want["ip4 three.example."] = {.ips = {MustParseAddr("192.0.2.1"), MustParseAddr("::ffff:192.0.2.2"),
                                              MustParseAddr("192.0.2.3"), MustParseAddr("2001:db8::9")}};
  sys_->want["ip6 six.example."] = {.ips = {MustParseAddr("2001:db8::6")}};
  sys_->want["NS zone.example."] = {.names = {"ns1.zone.example.", "ns2.zone.example."}};
  sys_->want["CNAME alias.example."] = {.names = {"target.example."}};
  // Given without a final dot; the answer must still hold the full name "host.example.".
  sys_->want["PTR 1.2.3.4"] = {.names = {"host.example"}};
  sys_->want["PTR 2001:db8::1"] = {.names = {"six.example."}};
  sys_->want["TXT txt.example."] = {.names = {"v=1", "hello"}};
  // The fields here are target, port, priority and weight. The decoded record prints them as
  // priority, weight, port, target: "10 20 5060 sip.example.".
  sys_->want["SRV _sip._udp.example."] = {.srvs = {{"sip.example.", 5060, 10, 20}}};
  // Wraps ErrNotFound, so it must become an NXDOMAIN answer. The plain error of broken.example.
  // must instead reach the caller as a failure.
  sys_->want["ip4 gone.example."] = {.err = platform::Errorf("lookup gone.example.: %w", ErrNotFound)};
  sys_->want["ip4 broken.example."] = {.err = platform::NewError("server misbehaving")};
  sys_->want["ip4 peer.veld.net."] = {.ips = {MustParseAddr("198.51.100.7")}};
  std::vector<std::vector<uint8_t>> answers;
  // The order matters: answers and want are matched to it by index, and the checks further down
  // use index 0 for three.example. and index 8 for gone.example.
  std::vector<std::string> queries = {"three.example. A", "six.example. AAAA", "zone.example. NS",
                                      "alias.example. CNAME", "4.3.2.1.in-addr.arpa. PTR", kV6Reverse + " PTR",
                                      "txt.example. TXT", "_sip._udp.example. SRV", "gone.example. A",
                                      "peer.veld.net. A"};
  for (const std::string& q : queries) {
    const size_t sp = q.rfind(' ');
    const std::string name = q.substr(0, sp), type = q.substr(sp + 1);
    // Any type text not tested for here becomes SRV, so a new type in queries needs its own
    // branch.
    const dm::Type t = type == "A"      ? dm::Type::A
                       : type == "AAAA" ? dm::Type::AAAA
                       : type == "NS"   ? dm::Type::NS
                       : type == "CNAME" ? dm::Type::CNAME
                       : type == "PTR"  ? dm::Type::PTR
                       : type == "TXT"  ? dm::Type::TXT
                                        : dm::Type::SRV;
    auto r = Ask(Q(name, t));
    ASSERT_TRUE(r.ok()) << q << ": " << r.error().Message();
    answers.push_back(*r);
  }
  // Asked outside the loop, since it yields no message to decode and would shift the indexes.
  auto broken = Ask(Q("broken.example.", dm::Type::A));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "server misbehaving");

  std::string skip;
  auto read = vdtest::DecodeWithDnspython(answers, &skip);
  // Without the outside decoder the rest is skipped; the checks above have run by then.
  if (!read) GTEST_SKIP() << skip;
  // Each text has to occur somewhere in the decoded message and need not be the whole of it. For
  // the IPv6 reverse name just the target is checked.
  const std::vector<std::string> want = {
      "three.example. 5 IN A 192.0.2.1 | three.example. 5 IN A 192.0.2.2 | three.example. 5 IN A 192.0.2.3",
      "six.example. 5 IN AAAA 2001:db8::6",
      "zone.example. 5 IN NS ns1.zone.example. | zone.example. 5 IN NS ns2.zone.example.",
      "alias.example. 5 IN CNAME target.example.",
      "4.3.2.1.in-addr.arpa. 5 IN PTR host.example.",
      "six.example.",
      "txt.example. 5 IN TXT \"v=1\" | txt.example. 5 IN TXT \"hello\"",
      "_sip._udp.example. 5 IN SRV 10 20 5060 sip.example.",
      "rcode NXDOMAIN",
      "peer.veld.net. 5 IN A 198.51.100.7",
  };
  ASSERT_EQ(read->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE((*read)[i].find(want[i]), std::string::npos) << queries[i] << ": " << (*read)[i];
  }
  EXPECT_NE((*read)[8].find(";AUTHORITY |"), std::string::npos);
  EXPECT_EQ((*read)[8].find("SOA"), std::string::npos) << "no SOA with the NXDOMAIN";
  // Several addresses: the owner name is written once in the question, and
  // every record points to it.
  const std::vector<uint8_t>& three = answers[0];
  // A compressed name is a two-byte pointer with its top two bits set. 0xc0 0x0c points to offset
  // 12, right after the 12-byte header, where the question's name starts.
  size_t pointers = 0;
  for (size_t i = 0; i + 1 < three.size(); ++i) pointers += three[i] == 0xc0 && three[i + 1] == 0x0c;
  // One for each of the four addresses given for three.example., the IPv6 one included.
  EXPECT_EQ(pointers, 4u);
}

// An upstream that never answers: every blocking lookup waits until the test
// lets them all go. Waiting() counts the calls that wait, each holding the
// pool thread it runs on.
class SilentLookups final : public BlockingLookups {
 public:
  // Takes the lock because the test reads the count while other threads change it.
  int Waiting() {
    platform::MutexLock lock(mu_);
    return waiting_;
  }
  // From now on every call, waiting or new, returns "answered late".
  void Release() { released_.Set(); }

  // The lookups differ in their result type alone; they all block in Wait and end with the same
  // error.
  Result<std::vector<Addr>> LookupIP(std::string_view, const std::string&) override { return Wait<std::vector<Addr>>(); }
  Result<std::vector<std::string>> LookupNS(const std::string&) override { return Wait<std::vector<std::string>>(); }
  Result<std::string> LookupCNAME(const std::string&) override { return Wait<std::string>(); }
  Result<std::vector<std::string>> LookupAddr(const std::string&) override { return Wait<std::vector<std::string>>(); }
  Result<std::vector<std::string>> LookupTXT(const std::string&) override { return Wait<std::vector<std::string>>(); }
  Result<std::vector<SRVRecord>> LookupSRV(const std::string&) override { return Wait<std::vector<SRVRecord>>(); }

 private:
  template <class T>
  Result<T> Wait() {
    {
      platform::MutexLock lock(mu_);
      // Counted before blocking, so that the test can tell when a call has reached this point.
      waiting_++;
    }
    // mu_ is not held here. Otherwise the first call would keep Waiting() and the other calls from
    // getting the lock, and the count could not rise past one.
    released_.Wait();
    platform::MutexLock lock(mu_);
    waiting_--;
    return platform::NewError("answered late");
  }

  platform::Mutex mu_;
  int waiting_ GUARDED_BY(mu_) = 0;
  platform::Event released_;
};

// Peers ask names whose upstream is silent. Each lookup abandoned at the peer
// API's 5 s deadline still holds its thread, so no more than the cap of them
// run: past it a query fails at once, with no thread started, and lookups
// run again once the calls return.
TEST(ExitNodeSystemLookups, ASilentUpstreamHoldsNoMoreThreadsThanTheCap) {
  auto silent = std::make_shared<SilentLookups>();
  const std::shared_ptr<SystemResolver> sys = NewBoundedSystemResolver(silent);
  // The 5 s deadline is measured on this clock and passes when the test advances it, with no real
  // wait.
  auto clock = std::make_shared<vdtest::FakeClock>();
  // Odd numbers ask for A and even ones for TXT, so the cap is tested over different kinds of
  // lookup together. It calls the handler directly, as the test needs its own context and
  // resolver.
  auto ask = [sys, clock](const platform::Context& ctx, int i) {
    std::optional<response> q =
        parseExitNodeQuery(Q(platform::Sprintf("n%d.example.", i), i % 2 ? dm::Type::A : dm::Type::TXT));
    EXPECT_TRUE(q.has_value());
    return handleExitNodeDNSQueryWithNetPkg(ctx, logger::DiscardLogf(), sys.get(), *q, clock->Now());
  };

  std::vector<std::future<Result<std::vector<uint8_t>>>> abandoned;
  for (int i = 0; i < kMaxSystemLookups; i++) {
    // Each query needs a thread of its own, because the handler blocks until its context ends.
    abandoned.push_back(std::async(std::launch::async, [ask, clock, i] {
      auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second, *clock);
      Result<std::vector<uint8_t>> r = ask(ctx, i);
      cancel();
      return r;
    }));
  }
  // The clock may move only after every query is waiting. A context made after the advance would
  // have its deadline 5 s beyond the new time, which the clock never reaches, and get() below
  // would hang.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return silent->Waiting() == kMaxSystemLookups; }));
  clock->Advance(5 * platform::Second);
  for (auto& f : abandoned) {
    // Returns while the blocking calls are still waiting: the query is given up, but its call
    // keeps its place under the cap.
    Result<std::vector<uint8_t>> r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  }

  // A query past the cap fails at once; the real deadline only keeps a
  // fault from hanging the test.
  for (int i = 0; i < 3; i++) {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 30 * platform::Second);
    Result<std::vector<uint8_t>> r = ask(ctx, 100 + i);
    cancel();
    ASSERT_FALSE(r.ok());
    // The error must both be recognisable as ErrTooManyLookups and name the query; for i = 0 the
    // message starts with "lookup n100.example.:".
    EXPECT_TRUE(platform::Is(r.error(), ErrTooManyLookups)) << r.error().Message();
    EXPECT_EQ(r.error().Message(),
              platform::Sprintf("lookup n%d.example.: too many system lookups in progress", 100 + i));
  }
  EXPECT_EQ(silent->Waiting(), kMaxSystemLookups) << "no lookup past the cap reached the system";

  // The calls return at last, give their places back, and lookups run again.
  silent->Release();
  // Zero means that the calls have left Wait, which may be a moment before their places are free
  // again.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return silent->Waiting() == 0; }));
  // Retried for that reason: a query that comes too early may still meet the cap. "answered late"
  // shows that this one reached the system lookups again, since a refused query has a different
  // message.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 30 * platform::Second);
    Result<std::vector<uint8_t>> r = ask(ctx, 200);
    cancel();
    return !r.ok() && r.error().Message() == "answered late";
  }));
}

}  // namespace
}  // namespace vd::dns::resolver
