// The stub resolver against a scripted DNS server on loopback (UDP, and TCP
// on the same port for truncated answers), and the wire helpers it uses.
#include "platform/net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/net/dnswire.h"
#include "platform/net/tcp.h"

namespace vd::platform::net {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What the server does with a query of one type.
struct Script {
  int rcode = 0;
  std::vector<std::string> addrs;  // records of the asked type
  bool truncate_udp = false;       // UDP answer cut with TC set; TCP answers whole
  bool silent = false;
};

// A response to query (a question copied from it) with records for each
// address, the owner name compressed as a pointer to the question.
std::string Respond(const std::string& query, const Script& s, bool truncated) {
  std::string r = query.substr(0, 12);
  // 0x81 is the response bit plus recursion desired; 0x02 is TC, so a cut answer has 0x83 here.
  r[2] = static_cast<char>(0x81 | (truncated ? 0x02 : 0));
  r[3] = static_cast<char>(0x80 | s.rcode);
  const std::vector<std::string> addrs = truncated ? std::vector<std::string>{} : s.addrs;
  // Only the low byte of the answer count is filled in, so a script can hold at most 255
  // addresses.
  r[6] = 0;
  r[7] = static_cast<char>(addrs.size());
  r += query.substr(12);
  for (const std::string& a : addrs) {
    Addr ip = MustParseAddr(a);
    // A pointer to offset 12, where the question's name starts right after the header.
    r += "\xc0\x0c";
    // The explicit lengths here and below keep the zero bytes, at which a plain C string would
    // end.
    r += std::string(ip.Is4() ? "\x00\x01" : "\x00\x1c", 2);
    r += std::string("\x00\x01\x00\x00\x00\x3c", 6);
    r += '\0';
    r += static_cast<char>(ip.Is4() ? 4 : 16);
    if (ip.Is4()) {
      auto b = ip.As4();
      r.append(reinterpret_cast<const char*>(b.data()), 4);
    } else {
      auto b = ip.As16();
      r.append(reinterpret_cast<const char*>(b.data()), 16);
    }
  }
  return r;
}

// Reads the type from the end of the message, where a query without further records has two bytes
// of type and two of class: 00 1c 00 01 gives 0x1c, AAAA.
uint16_t QType(const std::string& q) {
  return static_cast<uint16_t>(static_cast<uint8_t>(q[q.size() - 4]) << 8 | static_cast<uint8_t>(q[q.size() - 3]));
}

// One thread serves UDP and another TCP, both answering from the scripts by query type. They run
// from the constructor until the destructor closes the sockets.
class FakeDNS {
 public:
  explicit FakeDNS(std::map<uint16_t, Script> scripts) : scripts_(std::move(scripts)) {
    for (int i = 0; i < 20 && !tcp_; i++) {
      auto u = ListenPacket("udp4", "127.0.0.1:0");
      EXPECT_TRUE(u.ok());
      auto t = Listen("tcp4", (*u)->LocalAddr().String());
      if (!t.ok()) continue;  // the same port was taken for TCP: pick another
      udp_ = std::move(*u);
      tcp_ = std::move(*t);
    }
    udp_thread_ = std::thread([this] { ServeUDP(); });
    tcp_thread_ = std::thread([this] { ServeTCP(); });
  }
  // Closing comes first: it makes the blocked ReadFrom and Accept return an error, which ends the
  // loops; a join before that would wait forever.
  ~FakeDNS() {
    (void)udp_->Close();
    (void)tcp_->Close();
    udp_thread_.join();
    tcp_thread_.join();
  }
  AddrPort Addr() const { return udp_->LocalAddr().IPPort(); }
  int queries() const { return queries_.load(); }

 private:
  void ServeUDP() {
    uint8_t buf[1500];
    for (;;) {
      auto r = udp_->ReadFrom(buf);
      if (!r) return;
      // Counted before the silent check, so a test can wait for queries that get no answer. TCP
      // queries are not counted.
      queries_++;
      std::string q(reinterpret_cast<char*>(buf), r->n);
      // A type without a script gets a default one: rcode 0 and no records.
      const Script& s = scripts_[QType(q)];
      if (s.silent) continue;
      (void)udp_->WriteTo(Bytes(Respond(q, s, s.truncate_udp)), r->addr);  // the client notices a loss
    }
  }
  void ServeTCP() {
    for (;;) {
      auto c = tcp_->Accept();
      if (!c) return;
      // DNS over TCP puts a two-byte big-endian length before each message: 01 2c announces 300
      // bytes. One query is served per connection.
      uint8_t len[2];
      if (io::ReadFull(**c, len).err) continue;
      std::string q(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
      if (io::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(q.data()), q.size())).err) continue;
      std::string a = Respond(q, scripts_[QType(q)], false);
      std::string framed{static_cast<char>(a.size() >> 8), static_cast<char>(a.size() & 0xff)};
      (void)(*c)->Write(Bytes(framed + a));  // the client notices a loss
    }
  }

  std::map<uint16_t, Script> scripts_;
  std::unique_ptr<PacketConn> udp_;
  std::unique_ptr<Listener> tcp_;
  std::thread udp_thread_, tcp_thread_;
  std::atomic<int> queries_{0};
};

// One round of 200 ms keeps the time-out test short, and hosts_file stays empty, so names go to
// the given servers.
ResolverConfig Config(std::vector<AddrPort> servers) {
  ResolverConfig cfg;
  cfg.servers = std::move(servers);
  cfg.timeout = 200 * Millisecond;
  cfg.attempts = 1;
  return cfg;
}

std::vector<std::string> Texts(const std::vector<Addr>& v) {
  std::vector<std::string> out;
  for (const Addr& a : v) out.push_back(a.String());
  return out;
}

TEST(StubResolver, AnswersFromTheServer) {
  struct Case {
    std::string name;
    std::map<uint16_t, Script> scripts;
    std::string network;
    std::vector<std::string> want;
    std::string want_err;
  };
  // Scripts are written as rcode, addresses, truncate_udp, silent. {} is a successful answer with
  // no records, which must read the same as NXDOMAIN (rcode 3).
  const std::vector<Case> cases = {
      {"both families",
       {{dnswire::kTypeA, {0, {"192.0.2.1", "192.0.2.2"}}}, {dnswire::kTypeAAAA, {0, {"2001:db8::1"}}}},
       "ip",
       {"192.0.2.1", "192.0.2.2", "2001:db8::1"},
       ""},
      {"ip4 only", {{dnswire::kTypeA, {0, {"192.0.2.1"}}}}, "ip4", {"192.0.2.1"}, ""},
      {"truncated goes to tcp", {{dnswire::kTypeA, {0, {"192.0.2.7"}, true}}, {dnswire::kTypeAAAA, {}}}, "ip",
       {"192.0.2.7"}, ""},
      {"nxdomain", {{dnswire::kTypeA, {3, {}}}, {dnswire::kTypeAAAA, {3, {}}}}, "ip", {},
       "lookup svc.test: no such host"},
      {"no records", {{dnswire::kTypeA, {}}, {dnswire::kTypeAAAA, {}}}, "ip", {}, "lookup svc.test: no such host"},
      {"servfail", {{dnswire::kTypeA, {2, {}}}, {dnswire::kTypeAAAA, {2, {}}}}, "ip", {},
       "lookup svc.test: server misbehaving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNS dns(c.scripts);
    auto r = NewStubResolver(Config({dns.Addr()}));
    auto got = r->LookupIP(Background(), c.network, "svc.test");
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(Texts(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
}

// With attempts at 1, the second server must be asked within the same round; SERVFAIL from the
// first must not end the lookup.
TEST(StubResolver, NextServerAfterAFailingOne) {
  FakeDNS bad({{dnswire::kTypeA, {2, {}}}, {dnswire::kTypeAAAA, {2, {}}}});
  FakeDNS good({{dnswire::kTypeA, {0, {"192.0.2.9"}}}, {dnswire::kTypeAAAA, {}}});
  auto got = NewStubResolver(Config({bad.Addr(), good.Addr()}))->LookupIP(Background(), "ip", "svc.test");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"192.0.2.9"});
}

TEST(StubResolver, SilentServerTimesOut) {
  FakeDNS dns({{dnswire::kTypeA, {0, {}, false, true}}, {dnswire::kTypeAAAA, {0, {}, false, true}}});
  auto got = NewStubResolver(Config({dns.Addr()}))->LookupIP(Background(), "ip", "svc.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "lookup svc.test: i/o timeout");
  EXPECT_TRUE(got.error().Timeout());
}

// The 30 s time-out is far too long to end the lookup, so the error has to come from the
// cancellation. The thread cancels once both the A and the AAAA query have arrived.
TEST(StubResolver, ContextEndsTheLookup) {
  FakeDNS dns({{dnswire::kTypeA, {0, {}, false, true}}, {dnswire::kTypeAAAA, {0, {}, false, true}}});
  ResolverConfig cfg = Config({dns.Addr()});
  cfg.timeout = 30 * Second;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&dns, cancel = cancel] {
    while (dns.queries() < 2) std::this_thread::yield();
    cancel();
  });
  auto got = NewStubResolver(cfg)->LookupIP(ctx, "ip", "svc.test");
  // Joined before any assertion: a failed ASSERT returns, and destroying a joinable thread ends
  // the process.
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "lookup svc.test: context canceled");
}

TEST(StubResolver, LiteralsAndHostsFileNeverReachTheServer) {
  FakeDNS dns({});
  ResolverConfig cfg = Config({dns.Addr()});
  const std::string dir = testing::TempDir();
  cfg.hosts_file = dir + "/hosts";
  {
    std::FILE* f = std::fopen(cfg.hosts_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# comment\n127.0.0.1 localhost\n192.0.2.5 Control.Test other # trailing\n2001:db8::5 control.test\n", f);
    std::fclose(f);
  }
  auto r = NewStubResolver(cfg);
  EXPECT_EQ(Texts(*r->LookupIP(Background(), "ip", "192.0.2.80")), std::vector<std::string>{"192.0.2.80"});
  // The trailing dot and the letter case are ignored, and both lines naming the host contribute.
  EXPECT_EQ(Texts(*r->LookupIP(Background(), "ip", "control.test.")),
            (std::vector<std::string>{"192.0.2.5", "2001:db8::5"}));
  EXPECT_EQ(Texts(*r->LookupIP(Background(), "ip6", "control.test")), std::vector<std::string>{"2001:db8::5"});
  EXPECT_FALSE(r->LookupIP(Background(), "ip4", "::1").ok());
  EXPECT_EQ(dns.queries(), 0);
}

// The bogus server line and the ndots option are skipped without failing the parse; servers
// without a port get 53.
TEST(ResolvConf, Parse) {
  ResolverConfig c = ParseResolvConf(
      "# generated\nsearch example\nnameserver 192.0.2.53\nnameserver 2001:db8::53 ; second\n"
      "nameserver bogus\noptions ndots:2 timeout:3 attempts:4\n");
  ASSERT_EQ(c.servers.size(), 2u);
  EXPECT_EQ(c.servers[0].String(), "192.0.2.53:53");
  EXPECT_EQ(c.servers[1].String(), "[2001:db8::53]:53");
  EXPECT_EQ(c.timeout, 3 * Second);
  EXPECT_EQ(c.attempts, 4);
  ResolverConfig empty = ParseResolvConf("");
  ASSERT_EQ(empty.servers.size(), 2u);
  EXPECT_EQ(empty.servers[0].String(), "127.0.0.1:53");
  EXPECT_EQ(empty.timeout, 5 * Second);
}

TEST(DNSWire, QueryNamesAndMalformedAnswers) {
  // Names with no encoding: empty, the bare root, an empty label, and a label of 64 bytes where
  // DNS allows 63.
  for (const std::string& bad : std::vector<std::string>{"", ".", "a..b", std::string(64, 'a') + ".test"}) {
    EXPECT_FALSE(dnswire::BuildQuery(1, bad, dnswire::kTypeA).ok()) << bad;
  }
  auto q = dnswire::BuildQuery(0x1234, "a.example.", dnswire::kTypeAAAA);
  ASSERT_TRUE(q.ok());
  // 27 bytes: 12 of header, 11 of name (1+1, 1+7 and the closing zero), 4 of type and class. The
  // literal is split before "a" and "example" because a and e are hex digits and would join the
  // escape.
  EXPECT_EQ(*q, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01"
                            "a\x07"
                            "example\x00\x00\x1c\x00\x01",
                            27));
  // A query is not a response; a pointer loop cannot hang; cut messages fail.
  EXPECT_FALSE(dnswire::ParseAnswer(Bytes(*q), dnswire::kTypeA).ok());
  std::string loop = Respond(*q, {0, {"2001:db8::1"}}, false);
  // Overwrites the start of the question's name with a pointer to offset 12, that is, to itself;
  // the answer's owner name points there too.
  loop[12] = static_cast<char>(0xc0);
  loop[13] = 12;
  (void)dnswire::ParseAnswer(Bytes(loop), dnswire::kTypeAAAA);  // returns; the verdict does not matter
  const std::string good = Respond(*q, {0, {"2001:db8::1"}}, false);
  // The whole message has 55 bytes (27 of query, 28 of record), so each cut from 0 to 54 must
  // fail, also the one at 27, where the question is complete but the announced record is absent.
  for (size_t n = 0; n < good.size(); n++) {
    EXPECT_FALSE(dnswire::ParseAnswer(Bytes(good.substr(0, n)), dnswire::kTypeAAAA).ok()) << n;
  }
  auto a = dnswire::ParseAnswer(Bytes(good), dnswire::kTypeAAAA);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Texts(a->addrs), std::vector<std::string>{"2001:db8::1"});
}

}  // namespace
}  // namespace vd::platform::net
