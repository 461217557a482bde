// The front end's UDP side: bursts from many senders, answered in batches
// by its threads, each answer going back to the sender that asked, with the
// bytes Query gives, with forwarded names handed off while the thread reads
// on; and a port that no other socket can share.
#include "vdtest/dnsfront/dnsfront.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dnsmessage/builder.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "types/dnstype/dnstype.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/dnsupstream/dnsupstream.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtest {
namespace {

namespace dm = platform::dnsmessage;
using platform::net::MustParseAddr;

std::vector<uint8_t> Query(std::string_view name, uint16_t id) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({dm::Name::MustNew(name), dm::Type::A, dm::Class::INET}));
  return *b.Finish();
}

// The ID of the next answer on sock, which must report no error; -1 when
// none comes within 30 s.
int AnswerID(platform::net::PacketConn& sock) {
  std::array<uint8_t, 1024> buf;
  if (sock.SetReadDeadline(platform::Time::Now().Add(30 * platform::Second))) return -1;
  auto r = sock.ReadFrom(buf);
  if (!r.ok() || r->n < 12) return -1;
  EXPECT_EQ(buf[3] & 0x0f, 0) << "rcode";
  return buf[0] << 8 | buf[1];
}

// A manager whose network has peer0.example. to peer99.example. under the
// local domain example., served by a front end with `udp_threads` UDP
// threads; names under held.test. go to `upstream` when one is given, and
// there is no other upstream. The resolver's clock stands still: the SOA record of a name
// missing under example. carries the answer's time as its serial, so answers
// to one query made on either side of a tick of the wall clock would differ.
class Served {
 public:
  explicit Served(int udp_threads = 3, const std::string& upstream = "") {
    dns::Register();
    m_ = dns::Manager::New(logger::DiscardLogf(), std::make_shared<dns::noopManager>(), tracker_, StaticNodeDialer(),
                           nullptr, nullptr, bus_, "windows");
    m_->GetResolver()->SetClockForTest(clock_);
    dns::Config c;
    for (int i = 0; i < 100; ++i) {
      c.Hosts[dns::FQDN("peer" + std::to_string(i) + ".example.")] = {
          MustParseAddr("100.64.0." + std::to_string(i))};
    }
    c.Routes[dns::FQDN("example.")] = {};
    if (!upstream.empty()) {
      c.Routes[dns::FQDN("held.test.")] = {std::make_shared<dnstype::Resolver>(dnstype::Resolver{upstream, {}, false})};
    }
    EXPECT_FALSE(m_->Set(c));
    auto front = DNSFrontEnd::Start(m_, udp_threads);
    EXPECT_TRUE(front.ok()) << front.error().Message();
    if (front.ok()) front_ = std::move(*front);
  }
  ~Served() {
    if (front_) front_->Close();
    (void)m_->Down();  // nothing to report at the end of a test
    bus_->Close();
  }

  dns::Manager& Manager() { return *m_; }
  FakeClock& Clock() { return *clock_; }
  bool Up() const { return front_ != nullptr; }
  uint16_t Port() const { return front_->Port(); }
  platform::net::AddrPort Addr() const { return {MustParseAddr("127.0.0.1"), Port()}; }

 private:
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<dns::Manager> m_;
  std::unique_ptr<DNSFrontEnd> front_;
};

TEST(DNSFrontEnd, EverySenderGetsItsOwnAnswers) {
  Served served;
  ASSERT_TRUE(served.Up());
  dns::Manager* m = &served.Manager();
  const platform::net::AddrPort to = served.Addr();

  // Each sender's burst: names of the network, one missing under the local
  // domain, one that is forwarded (no upstream: SERVFAIL) and a datagram
  // that is no DNS message (FORMERR, ID 0).
  constexpr int kSenders = 16;
  struct Sender {
    std::unique_ptr<platform::net::PacketConn> sock;
    std::map<uint16_t, std::vector<uint8_t>> want;  // by ID
  };
  std::vector<Sender> senders(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    auto sock = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(sock.ok()) << sock.error().Message();
    senders[s].sock = std::move(*sock);
    std::vector<std::vector<uint8_t>> burst;
    for (uint16_t k = 1; k <= 10; ++k) {
      burst.push_back(Query("peer" + std::to_string((s * 10 + k) % 100) + ".example.", k));
    }
    burst.push_back(Query("missing.example.", 11));
    burst.push_back(Query("www.elsewhere.test.", 12));
    burst.push_back({1, 2, 3});
    for (const auto& q : burst) {
      auto a = m->Query(platform::Background(), q, "udp", {});
      ASSERT_TRUE(a.ok()) << a.error().Message();
      senders[s].want[static_cast<uint16_t>((*a)[0] << 8 | (*a)[1])] = *a;
      ASSERT_FALSE(senders[s].sock->WriteTo(q, to).err);
    }
  }
  for (int s = 0; s < kSenders; ++s) {
    SCOPED_TRACE("sender " + std::to_string(s));
    std::map<uint16_t, std::vector<uint8_t>> got;
    while (got.size() < senders[s].want.size()) {
      ASSERT_FALSE(senders[s].sock->SetReadDeadline(platform::Time::Now().Add(10 * platform::Second)));
      std::array<uint8_t, 1024> buf;
      auto r = senders[s].sock->ReadFrom(buf);
      ASSERT_TRUE(r.ok()) << r.error().Message() << " with " << got.size() << " answers";
      EXPECT_EQ(r->addr, to);
      ASSERT_GE(r->n, 2u);
      got[static_cast<uint16_t>(buf[0] << 8 | buf[1])].assign(buf.begin(), buf.begin() + r->n);
    }
    EXPECT_EQ(got, senders[s].want);
  }
}

// A socket made as dig makes its client sockets (SO_REUSEPORT, no
// SO_REUSEADDR), on the front end's UDP port. Were the front end's socket
// shareable, the system would let such a socket have that port, even when
// it asks for any free one: connected to the front end, it then gets its own
// query back in place of the answer, and one bound to 127.0.0.1 takes a
// share of the front end's queries.
TEST(DNSFrontEnd, NoOtherSocketSharesItsUDPPort) {
  Served served;
  ASSERT_TRUE(served.Up());
  platform::net::ListenConfig shared;
  shared.reuse_port = true;
  for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto sock = shared.ListenUDP("udp4", std::string(host) + ":" + std::to_string(served.Port()));
    ASSERT_FALSE(sock.ok()) << "a socket of another program shares the front end's port";
    EXPECT_TRUE(platform::net::IsErrno(sock.error(), EADDRINUSE)) << sock.error().Message();
  }
}

// One UDP thread, and an upstream that holds its answer: the thread hands
// the forwarded query off and goes on answering the network's names; the
// forwarded answer follows once the upstream lets it go. (The resolver's
// clock stands still, so the forward has no deadline to end it.)
TEST(DNSFrontEnd, AForwardedQueryDoesNotHoldTheThread) {
  ScriptedUpstream up;
  up.SetUDP({Reply::kHold});
  Served served(1, up.AddrText());
  ASSERT_TRUE(served.Up());
  auto sock = platform::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sock.ok()) << sock.error().Message();
  auto read_id = [&] { return AnswerID(**sock); };
  ASSERT_FALSE((*sock)->WriteTo(Query("www.held.test.", 1), served.Addr()).err);
  ASSERT_TRUE(WaitUntil([&] { return up.UDPQueries() == 1; }));
  ASSERT_FALSE((*sock)->WriteTo(Query("peer1.example.", 2), served.Addr()).err);
  EXPECT_EQ(read_id(), 2) << "the network's name is answered while the forward waits";
  up.Release();
  EXPECT_EQ(read_id(), 1) << "the forwarded answer";
}

// A forward that waits on an upstream that stays silent keeps its task,
// and no other forward waits behind it: with tasks idle after earlier
// answers, a forwarded name that the upstream answers at once is answered
// while the silent one waits, alone and in a burst, and every answer goes
// to its query. (The resolver's clock stands still: the silent forward
// lasts until the front end closes.)
TEST(DNSFrontEnd, AWaitingForwardHoldsUpNoOther) {
  ScriptedUpstream up;
  up.SetUDP({Reply::kSilence});
  up.SetName("quick.held.test", {Reply::kAnswer});
  Served served(1, up.AddrText());
  ASSERT_TRUE(served.Up());
  auto sock = platform::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sock.ok()) << sock.error().Message();
  auto read_id = [&] { return AnswerID(**sock); };
  auto send = [&](std::string_view name, uint16_t id) {
    ASSERT_FALSE((*sock)->WriteTo(Query(name, id), served.Addr()).err);
  };
  // A few tasks, idle once they have answered.
  for (uint16_t id = 1; id <= 4; ++id) send("quick.held.test.", id);
  std::set<int> warm;
  for (int i = 0; i < 4; ++i) warm.insert(read_id());
  EXPECT_EQ(warm, (std::set<int>{1, 2, 3, 4}));

  send("www.held.test.", 10);
  ASSERT_TRUE(WaitUntil([&] { return up.UDPQueries() == 5; }));
  send("quick.held.test.", 20);
  EXPECT_EQ(read_id(), 20) << "answered while the silent forward waits";
  std::set<int> want, got;
  for (uint16_t id = 21; id <= 28; ++id) {
    send("quick.held.test.", id);
    want.insert(id);
  }
  for (size_t i = 0; i < want.size(); ++i) got.insert(read_id());
  EXPECT_EQ(got, want);
}

// The descriptors open in this process.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Forwarded answers, sent by the reactor threads through descriptors of
// their own, leave from the port the queries went to (a client that checks
// the source, as a connected socket does, takes them), each to its own
// query; once the front end and its manager are gone, so is every
// descriptor they opened.
TEST(DNSFrontEnd, ForwardedAnswersLeaveFromTheServedPort) {
  ScriptedUpstream up;
  up.SetUDP({Reply::kAnswer});
  const int before = OpenDescriptors();
  {
    Served served(3, up.AddrText());
    ASSERT_TRUE(served.Up());
    auto sock = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(sock.ok()) << sock.error().Message();
    std::set<int> want, got;
    for (uint16_t id = 1; id <= 64; ++id) {
      ASSERT_FALSE((*sock)->WriteTo(Query("n" + std::to_string(id) + ".held.test.", id), served.Addr()).err);
      want.insert(id);
    }
    ASSERT_FALSE((*sock)->SetReadDeadline(platform::Time::Now().Add(30 * platform::Second)));
    std::array<uint8_t, 1024> buf;
    for (size_t i = 0; i < want.size(); ++i) {
      auto r = (*sock)->ReadFrom(buf);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_GE(r->n, 12u);
      EXPECT_EQ(r->addr, served.Addr()) << "answer " << i << " came from another port";
      got.insert(buf[0] << 8 | buf[1]);
    }
    EXPECT_EQ(got, want);
    (void)(*sock)->Close();
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before";
}

// More forwarded names at once than the front end keeps in flight (240):
// the first 240 go upstream, where they stay unanswered, and the rest wait
// for room; once the first ones end (at their deadline), the rest go
// upstream and their answers reach their own queries, and the network's
// names are answered again.
TEST(DNSFrontEnd, ForwardsBeyondTheCapWaitTheirTurn) {
  constexpr int kInFlight = 240, kWaiting = 40;
  ScriptedUpstream up;
  up.SetUDP({Reply::kSilence});
  up.SetTCP({Reply::kSilence});
  up.SetName("quick.held.test", {Reply::kAnswer});
  Served served(1, up.AddrText());
  ASSERT_TRUE(served.Up());
  auto sock = platform::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sock.ok()) << sock.error().Message();
  auto send = [&](std::string_view name, uint16_t id) {
    ASSERT_FALSE((*sock)->WriteTo(Query(name, id), served.Addr()).err);
  };
  for (int i = 0; i < kInFlight; ++i) send("www.held.test.", static_cast<uint16_t>(1000 + i));
  ASSERT_TRUE(WaitUntil([&] { return up.UDPQueries() == kInFlight; }));
  std::set<int> want;
  for (int i = 0; i < kWaiting; ++i) {
    send("quick.held.test.", static_cast<uint16_t>(2000 + i));
    want.insert(2000 + i);
  }
  want.insert(7);
  send("peer7.example.", 7);
  EXPECT_EQ(up.UDPQueries(), kInFlight) << "none beyond the cap has gone upstream";

  // The silent ones end at their 10 s deadline (their TCP fall-back, which
  // may start on the way, is silent too); a timer armed late fires at the
  // next step.
  served.Clock().Advance(10 * platform::Second);
  ASSERT_TRUE(WaitUntil([&] {
    served.Clock().Advance(platform::Duration(0));
    return up.UDPQueries() == kInFlight + kWaiting;
  }));
  std::set<int> got;
  for (size_t i = 0; i < want.size(); ++i) got.insert(AnswerID(**sock));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vd::vdtest
