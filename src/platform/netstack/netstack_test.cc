#include "platform/netstack/netstack.h"

#include <gtest/gtest.h>

#include <arch/cc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "platform/net/errors.h"
#include "platform/netstack/core.h"
#include "platform/netstack/raw_packet_testing.h"
#include "platform/sync/mutex.h"
#include "platform/syncpoint/syncpoint.h"
#include "vdtest/conntest/conn_suite.h"
#include "vdtest/buildkind/buildkind.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::netstack {
namespace {

using namespace rawpkt;  // NOLINT: the tests' own packet helpers

// What a stack sent, for the test to read.
class Wire {
 public:
  OutputFunc Output() {
    return [this](std::span<const std::span<const uint8_t>> pkts) {
      MutexLock l(mu_);
      for (auto p : pkts) pkts_.emplace_back(p.begin(), p.end());
    };
  }
  std::vector<Seen> Take() {
    MutexLock l(mu_);
    std::vector<Seen> out;
    for (auto& p : pkts_) out.push_back(Read(p));
    pkts_.clear();
    return out;
  }
  // Waits for the next packet.
  Seen Next() {
    Seen s;
    bool got = vdtest::WaitUntil([&] {
      MutexLock l(mu_);
      if (pkts_.empty()) return false;
      s = Read(pkts_.front());
      pkts_.pop_front();
      return true;
    });
    EXPECT_TRUE(got) << "no packet from the stack";
    return s;
  }

 private:
  Mutex mu_;
  std::deque<std::vector<uint8_t>> pkts_ GUARDED_BY(mu_);
};

// Requests as OnTCPRequest hands them over.
class Requests {
 public:
  std::function<void(std::shared_ptr<TCPRequest>)> Handler() {
    return [this](std::shared_ptr<TCPRequest> r) {
      MutexLock l(mu_);
      q_.push_back(std::move(r));
    };
  }
  std::shared_ptr<TCPRequest> Next() {
    std::shared_ptr<TCPRequest> r;
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      MutexLock l(mu_);
      if (q_.empty()) return false;
      r = std::move(q_.front());
      q_.pop_front();
      return true;
    }));
    return r;
  }
  size_t Size() {
    MutexLock l(mu_);
    return q_.size();
  }

 private:
  Mutex mu_;
  std::deque<std::shared_ptr<TCPRequest>> q_ GUARDED_BY(mu_);
};

const AddrPort kNode = MustParseAddrPort("100.64.0.1:80");
const AddrPort kClient = MustParseAddrPort("100.64.0.2:40000");

class StackTest : public testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(Options o) {
    o.Output = wire_.Output();
    if (!o.OnTCPRequest) o.OnTCPRequest = requests_.Handler();
    auto s = Stack::Create(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    stack_ = std::move(*s);
    ASSERT_FALSE(stack_->AddAddress(net::PrefixFrom(kNode.Address(), 32)));
  }
  void Inject(const std::vector<uint8_t>& p) { ASSERT_FALSE(stack_->Inject(p)); }

  Wire wire_;
  Requests requests_;
  std::unique_ptr<Stack> stack_;
};

// The engine's microsecond clock holds one reading through a job of the
// core thread and reads again for the next job, or when the job says time
// moved; off the core thread every call reads it.
TEST(CoreClock, OneReadingPerJob) {
  auto own_micros = [] {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  // A bounded busy wait on the real clock, so that the engine's must move.
  auto pass = [&](uint32_t us) {
    const uint32_t until = own_micros() + us;
    while (static_cast<int32_t>(own_micros() - until) < 0) {
    }
  };
  constexpr uint32_t kGap = 200;
  uint32_t first = 0, later = 0, moved = 0;
  Core::Get().Run([&] {
    first = vd_netstack_now_us();
    pass(kGap);
    later = vd_netstack_now_us();
    Core::ClockMoved();
    moved = vd_netstack_now_us();
  });
  EXPECT_EQ(later, first) << "one reading serves the job";
  EXPECT_GE(static_cast<int32_t>(moved - first), static_cast<int32_t>(kGap)) << "read again when time moved";
  uint32_t next = 0;
  Core::Get().Run([&] { next = vd_netstack_now_us(); });
  EXPECT_GE(static_cast<int32_t>(next - first), static_cast<int32_t>(kGap)) << "the next job reads again";
  const uint32_t here = vd_netstack_now_us();
  pass(kGap);
  EXPECT_GE(static_cast<int32_t>(vd_netstack_now_us() - here), static_cast<int32_t>(kGap)) << "off the core thread";
}

TEST_F(StackTest, SynIsAnsweredOnlyOnceAccepted) {
  Inject(TCPSegment(kClient, kNode, 1000, 0, kSYN));
  auto req = requests_.Next();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->ID(), (EndpointID{kNode, kClient}));
  // Held: a retransmission raises no second request, and nothing answers.
  Inject(TCPSegment(kClient, kNode, 1000, 0, kSYN));
  Settle();
  EXPECT_EQ(requests_.Size(), 0u);
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_EQ(stack_->GetStats().HeldConnectionAttempts, 1);

  Result<std::unique_ptr<net::Conn>> conn = NewError("not accepted");
  std::thread accepter([&] { conn = req->Accept(); });
  Seen synack = wire_.Next();
  EXPECT_EQ(synack.flags, kSYN | kACK);
  EXPECT_EQ(synack.ack, 1001u);
  EXPECT_EQ(synack.src, kNode);
  EXPECT_EQ(synack.dst, kClient);
  EXPECT_TRUE(synack.checksums_ok);
  EXPECT_TRUE(HasOption(synack, 3)) << "window scaling offered";
  Inject(TCPSegment(kClient, kNode, 1001, synack.seq + 1, kACK));
  accepter.join();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(stack_->GetStats().HeldConnectionAttempts, 0);

  std::string hello = "hello";
  Inject(TCPSegment(kClient, kNode, 1001, synack.seq + 1, kACK,
                    std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  uint8_t buf[16];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), hello);
  Seen ack = wire_.Next();
  EXPECT_EQ(ack.ack, 1006u);
  EXPECT_EQ((*conn)->RemoteAddr().IPPort(), kClient);
}

// A client nobody serves never sees a handshake.
TEST_F(StackTest, DeclinedAttempts) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<TCPRequest>)> decide;
    bool reset;
  };
  const Case cases[] = {
      {"declined with reset", [](auto r) { r->Decline(true); }, true},
      {"declined silently", [](auto r) { r->Decline(false); }, false},
      {"dropped undecided", [](auto r) { r.reset(); }, true},
      {"declined twice, first wins", [](auto r) { r->Decline(false), r->Decline(true); }, false},
  };
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddrPort client(kClient.Address(), port++);
    Inject(TCPSegment(client, kNode, 5000, 0, kSYN));
    c.decide(requests_.Next());
    Settle();
    auto out = wire_.Take();
    if (c.reset) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].flags, kRST | kACK);
      EXPECT_EQ(out[0].ack, 5001u);
      EXPECT_EQ(out[0].dst, client);
      EXPECT_TRUE(out[0].checksums_ok);
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(stack_->GetStats().HeldConnectionAttempts, 0);
  }
}

// A client that resets its held attempt has hung up: the watch fires once,
// also when set afterwards, and the attempt can still be declined.
TEST_F(StackTest, HeldAttemptsSeeTheClientHangUp) {
  Inject(TCPSegment(kClient, kNode, 7000, 0, kSYN));
  auto req = requests_.Next();
  ASSERT_TRUE(req);
  std::atomic<int> fired{0};
  req->OnHangUp([&] { fired++; });
  // A reset of another attempt is not this one's.
  Inject(TCPSegment(AddrPort(kClient.Address(), 40001), kNode, 7001, 0, kRST));
  Settle();
  EXPECT_EQ(fired.load(), 0);
  EXPECT_FALSE(req->HungUp());
  Inject(TCPSegment(kClient, kNode, 7001, 0, kRST));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return fired.load() == 1; }));
  Inject(TCPSegment(kClient, kNode, 7001, 0, kRST));
  Settle();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(req->HungUp());
  std::atomic<int> late{0};
  req->OnHangUp([&] { late++; });
  EXPECT_EQ(late.load(), 1);
  req->Decline(false);
  Settle();
  EXPECT_EQ(stack_->GetStats().HeldConnectionAttempts, 0);
  EXPECT_TRUE(wire_.Take().empty());
}

TEST_F(StackTest, SynWithoutAHandlerIsReset) {
  ASSERT_FALSE(stack_->Close());
  Options o;
  o.OnTCPRequest = [](std::shared_ptr<TCPRequest>) {};
  Start(o);
  // A stack whose handler is absent altogether.
  ASSERT_FALSE(stack_->Close());
  Options bare;
  bare.Output = wire_.Output();
  auto s = Stack::Create(std::move(bare));
  ASSERT_TRUE(s.ok());
  stack_ = std::move(*s);
  ASSERT_FALSE(stack_->AddAddress(net::PrefixFrom(kNode.Address(), 32)));
  Inject(TCPSegment(kClient, kNode, 7, 0, kSYN));
  Seen rst = wire_.Next();
  EXPECT_EQ(rst.flags, kRST | kACK);
  EXPECT_EQ(rst.ack, 8u);
}

TEST_F(StackTest, HeldAttemptsAreCapped) {
  ASSERT_FALSE(stack_->Close());
  Options o;
  o.MaxInFlightConnectionAttempts = 2;
  Start(std::move(o));
  for (uint16_t p = 1; p <= 3; p++) Inject(TCPSegment(AddrPort(kClient.Address(), p), kNode, 1, 0, kSYN));
  Settle();
  EXPECT_EQ(requests_.Size(), 2u);
  EXPECT_EQ(stack_->GetStats().DroppedConnectionAttempts, 1);
  EXPECT_TRUE(wire_.Take().empty()) << "the dropped SYN is not answered";
  // A decision gives the admission back.
  requests_.Next()->Decline(false);
  Inject(TCPSegment(AddrPort(kClient.Address(), 4), kNode, 1, 0, kSYN));
  Settle();
  EXPECT_EQ(requests_.Size(), 2u);
  EXPECT_EQ(stack_->GetStats().DroppedConnectionAttempts, 1);
}

TEST_F(StackTest, PacketsForOtherAddressesAreDropped) {
  const AddrPort other = MustParseAddrPort("100.64.0.9:80");
  Inject(TCPSegment(kClient, other, 1, 0, kSYN));
  Inject(UDPDatagram(kClient, AddrPort(other.Address(), 53), "q"));
  Inject({0x45, 0x00});  // truncated
  Settle();
  EXPECT_EQ(requests_.Size(), 0u);
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_EQ(stack_->GetStats().DroppedNotLocal, 3);
  // Once the address is added, it is the stack's.
  ASSERT_FALSE(stack_->AddAddress(net::PrefixFrom(other.Address(), 32)));
  Inject(TCPSegment(kClient, other, 1, 0, kSYN));
  EXPECT_EQ(requests_.Next()->ID().Local, other);
  EXPECT_EQ(stack_->Addresses().size(), 2u);
  ASSERT_FALSE(stack_->RemoveAddress(other.Address()));
  // Removed, the address is no longer the stack's, though the last packet
  // went to it.
  Inject(TCPSegment(kClient, other, 2, 0, kSYN));
  Settle();
  EXPECT_EQ(requests_.Size(), 0u);
  EXPECT_EQ(stack_->GetStats().DroppedNotLocal, 4);
  EXPECT_TRUE(stack_->RemoveAddress(other.Address())) << "removing twice fails";
  EXPECT_TRUE(stack_->AddAddress(net::PrefixFrom(kNode.Address(), 32))) << "adding twice fails";
  EXPECT_EQ(stack_->Addresses(), std::vector<net::Prefix>{net::PrefixFrom(kNode.Address(), 32)});
  // Added again, it is.
  ASSERT_FALSE(stack_->AddAddress(net::PrefixFrom(other.Address(), 32)));
  Inject(TCPSegment(kClient, other, 3, 0, kSYN));
  EXPECT_EQ(requests_.Next()->ID().Local, other);
}

// A packet for an address the stack does not serve, which its owner then
// registers: the packet is delivered again behind the registration. A Close
// queued ahead of that second delivery leaves the owner uncalled, for it may
// be gone once Close has returned.
TEST_F(StackTest, ADeliveryAgainAfterCloseCallsTheOwnerNoMore) {
  const AddrPort subnet = MustParseAddrPort("10.9.0.1:443");
  std::atomic<int> unknown{0}, done{0};
  Stack* stack = nullptr;
  Options o;
  o.OnUnknownDestination = [&](const Addr& dst) {
    ++unknown;
    stack->AddAddressLater(net::PrefixFrom(dst, 32));
    return true;
  };
  o.OnUnknownDestinationDone = [&](const Addr&) { ++done; };
  Start(std::move(o));
  stack = stack_.get();

  std::jthread closer;  // outlives the points, which release it
  SyncPoints points;
  points.Arm("netstack::StackState::Deliver again");
  points.Arm("netstack::Core::Run queued");
  Inject(TCPSegment(kClient, subnet, 1000, 0, kSYN));
  ASSERT_TRUE(points.WaitHeld("netstack::StackState::Deliver again"));
  closer = std::jthread([stack] { (void)stack->Close(); });  // always succeeds
  // The close is queued before the second delivery.
  ASSERT_TRUE(points.WaitHeld("netstack::Core::Run queued"));
  points.Release("netstack::StackState::Deliver again");
  points.Release("netstack::Core::Run queued");
  closer.join();
  Settle();  // the second delivery has run
  EXPECT_EQ(unknown.load(), 1);
  EXPECT_EQ(done.load(), 0) << "the owner was called after Close";
  EXPECT_TRUE(requests_.Size() == 0 && wire_.Take().empty());
}

// The engine holds one IPv4 address per interface and a few hundred
// interfaces per process: beyond, an address is refused, not fatal.
TEST_F(StackTest, AddressesBeyondTheInterfaceLimitAreRefused) {
  int added = 0;
  Error refused;
  for (int i = 0; i < 300 && !refused; i++) {
    Addr a = Addr::From4({10, 9, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)});
    refused = stack_->AddAddress(net::PrefixFrom(a, 32));
    if (!refused) added++;
  }
  ASSERT_TRUE(refused) << "300 interfaces were taken";
  EXPECT_GT(added, 200);
  // The stack still works, and removing an address makes room again.
  Inject(TCPSegment(kClient, kNode, 1, 0, kSYN));
  ASSERT_TRUE(requests_.Next());
  ASSERT_FALSE(stack_->RemoveAddress(MustParseAddr("10.9.0.0")));
  EXPECT_FALSE(stack_->AddAddress(net::PrefixFrom(MustParseAddr("10.9.9.9"), 32)));
}

// IPv6 addresses beyond what one engine interface holds (the node's own,
// the service address, 4via6 and subnet addresses claimed per flow) are
// each added, and a SYN to every one of them reaches OnTCPRequest.
TEST_F(StackTest, ManyIPv6AddressesEachTakeTheirSYNs) {
  const Addr client6 = MustParseAddr("fd7a:115c:a1e0::2");
  std::vector<Addr> addrs;
  for (int i = 0; i < 7; i++) {
    addrs.push_back(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a63:" + std::to_string(i + 1)));
    ASSERT_FALSE(stack_->AddAddress(net::PrefixFrom(addrs.back(), 128))) << addrs.back().String();
  }
  EXPECT_EQ(stack_->Addresses().size(), addrs.size() + 1);  // and the fixture's IPv4 address
  for (const Addr& a : addrs) {
    Inject(TCPSegment(AddrPort(client6, 40000), AddrPort(a, 80), 1, 0, kSYN));
    auto r = requests_.Next();
    ASSERT_TRUE(r) << a.String();
    EXPECT_EQ(r->ID().Local.Address(), a);
  }
}

TEST_F(StackTest, UDPToBoundAndUnboundPorts) {
  auto ep = stack_->ListenUDP(AddrPort(kNode.Address(), 53));
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  Inject(UDPDatagram(kClient, AddrPort(kNode.Address(), 53), "query"));
  uint8_t buf[64];
  auto got = (*ep)->ReadFrom(buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->n), "query");
  EXPECT_EQ(got->addr, kClient);

  ASSERT_FALSE((*ep)->WriteTo(std::span(reinterpret_cast<const uint8_t*>("answer"), 6), kClient).err);
  Seen out = wire_.Next();
  EXPECT_EQ(out.proto, 17);
  EXPECT_EQ(out.src, AddrPort(kNode.Address(), 53));
  EXPECT_EQ(out.dst, kClient);
  EXPECT_EQ(std::string(out.payload.begin(), out.payload.end()), "answer");
  EXPECT_TRUE(out.checksums_ok);

  // No endpoint: dropped without a port-unreachable message.
  Inject(UDPDatagram(kClient, AddrPort(kNode.Address(), 54), "lost"));
  Settle();
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_EQ(stack_->GetStats().DroppedUDPNoEndpoint, 1);
  EXPECT_TRUE(stack_->ListenUDP(AddrPort(kNode.Address(), 53)).error()) << "the port is taken";
  ASSERT_FALSE((*ep)->Close());
  Inject(UDPDatagram(kClient, AddrPort(kNode.Address(), 53), "late"));
  Settle();
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_EQ(stack_->GetStats().DroppedUDPNoEndpoint, 2);
}

// The endpoint check sees through IPv6 extension headers: a datagram behind
// a hop-by-hop header reaches its endpoint, and one for no endpoint draws no
// port-unreachable message either.
TEST_F(StackTest, UDPBehindAHopByHopHeader) {
  const Addr node6 = MustParseAddr("fd7a:115c:a1e0::1"), client6 = MustParseAddr("fd7a:115c:a1e0::2");
  ASSERT_FALSE(stack_->AddAddress(net::PrefixFrom(node6, 128)));
  auto ep = stack_->ListenUDP(AddrPort(node6, 53));
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  auto with_hop_by_hop = [](std::vector<uint8_t> p) {
    const uint8_t hbh[8] = {p[6], 0, 1, 4, 0, 0, 0, 0};  // next header, length, PadN
    p[6] = 0;
    Put16(&p[4], static_cast<uint16_t>(Get16(&p[4]) + 8));
    p.insert(p.begin() + 40, hbh, hbh + 8);
    return p;
  };
  Inject(with_hop_by_hop(UDPDatagram(AddrPort(client6, 999), AddrPort(node6, 54), "nobody")));
  Inject(with_hop_by_hop(UDPDatagram(AddrPort(client6, 999), AddrPort(node6, 53), "query")));
  uint8_t buf[16];
  auto got = (*ep)->ReadFrom(buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->n), "query");
  Settle();
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_EQ(stack_->GetStats().DroppedUDPNoEndpoint, 1);
}

TEST_F(StackTest, UDPRequestOpensTheFlowsEndpoint) {
  ASSERT_FALSE(stack_->Close());
  Mutex mu;
  std::vector<std::unique_ptr<UDPEndpoint>> opened;
  Options o;
  o.OnUDPRequest = [&](UDPRequest& r) {
    if (r.ID().Local.Port() != 53) return;  // only port 53 is served
    auto ep = r.CreateEndpoint();
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    MutexLock l(mu);
    opened.push_back(std::move(*ep));
  };
  Start(std::move(o));
  Inject(UDPDatagram(kClient, AddrPort(kNode.Address(), 53), "first"));
  Inject(UDPDatagram(kClient, AddrPort(kNode.Address(), 53), "second"));
  Inject(UDPDatagram(kClient, AddrPort(kNode.Address(), 99), "unserved"));
  Settle();
  EXPECT_TRUE(wire_.Take().empty());
  MutexLock l(mu);
  ASSERT_EQ(opened.size(), 1u) << "the second datagram finds the flow's endpoint";
  uint8_t buf[16];
  for (const char* want : {"first", "second"}) {
    auto got = opened[0]->ReadFrom(buf);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->n), want);
  }
  EXPECT_EQ(stack_->GetStats().DroppedUDPNoEndpoint, 1);
}

// Echo requests to a node address are answered by the stack itself.
TEST_F(StackTest, EchoRequestsAreAnswered) {
  const Addr node6 = MustParseAddr("fd7a:115c:a1e0::1"), client6 = MustParseAddr("fd7a:115c:a1e0::2");
  ASSERT_FALSE(stack_->AddAddress(net::PrefixFrom(node6, 128)));
  struct Case {
    Addr src, dst;
    uint8_t proto, request, reply;
  };
  for (const Case& c : {Case{kClient.Address(), kNode.Address(), 1, 8, 0}, Case{client6, node6, 58, 128, 129}}) {
    SCOPED_TRACE(c.dst.String());
    std::vector<uint8_t> icmp = {c.request, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    Inject(IPPacket(c.src, c.dst, c.proto, icmp, 2, /*with_pseudo_header=*/c.proto == 58));
    Seen reply = wire_.Next();
    ASSERT_EQ(reply.proto, c.proto);
    EXPECT_EQ(reply.src.Address(), c.dst);
    EXPECT_EQ(reply.dst.Address(), c.src);
    EXPECT_EQ(reply.payload.at(0), c.reply);
    EXPECT_TRUE(reply.checksums_ok);
    EXPECT_EQ(std::string(reply.payload.begin() + 8, reply.payload.end()), "ping");
  }
}

// Within one inbound batch, a connection's sending waits for the batch's
// end. A reset later in the same batch ends the connection first: the end
// of the batch sends nothing for it (not even the acknowledgement of the
// data the batch brought).
TEST_F(StackTest, AResetLaterInABatchEndsTheConnectionWhoseSendingWaited) {
  Inject(TCPSegment(kClient, kNode, 1000, 0, kSYN));
  auto req = requests_.Next();
  Result<std::unique_ptr<net::Conn>> conn = NewError("not accepted");
  std::thread accepter([&] { conn = req->Accept(); });
  Seen synack = wire_.Next();
  ASSERT_EQ(synack.flags, kSYN | kACK);
  Inject(TCPSegment(kClient, kNode, 1001, synack.seq + 1, kACK));
  accepter.join();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  const std::string hello = "hello";
  auto data = TCPSegment(kClient, kNode, 1001, synack.seq + 1, kACK,
                         std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  auto reset = TCPSegment(kClient, kNode, 1001 + static_cast<uint32_t>(hello.size()), 0, kRST);
  const std::span<const uint8_t> batch[] = {data, reset};
  ASSERT_FALSE(stack_->InjectBatch(batch));
  uint8_t buf[16];
  net::IoResult r;
  do {
    r = (*conn)->Read(buf);
  } while (!r.err);
  EXPECT_NE(r.err.Message().find("connection reset by peer"), std::string::npos) << r.err.Message();
  Settle();
  EXPECT_TRUE(wire_.Take().empty()) << "the batch's end sent for a connection the batch reset";
}

// A link that is full until the test opens it: the segments the engine
// keeps wait with it, everything else goes out at once.
class FullLinkTest : public StackTest {
 protected:
  void SetUp() override {
    Options o;
    o.LinkHasRoom = [this](std::span<const uint8_t>) {
      asked_++;
      return room_.load();
    };
    Start(std::move(o));
  }
  // Opens the link and tells the stack, as a link does when it drains.
  void Open() {
    room_ = true;
    stack_->ResumeOutput();
  }
  std::atomic<bool> room_{false};
  std::atomic<int> asked_{0};
};

TEST_F(FullLinkTest, KeptSegmentsWaitForRoomTheRestGoesOut) {
  // A datagram and a reset are not asked about.
  auto ep = stack_->ListenUDP(AddrPort(kNode.Address(), 53));
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  ASSERT_FALSE((*ep)->WriteTo(std::span(reinterpret_cast<const uint8_t*>("answer"), 6), kClient).err);
  EXPECT_EQ(wire_.Next().proto, 17);
  const AddrPort other = MustParseAddrPort("100.64.0.3:40001");
  Inject(TCPSegment(other, kNode, 7, 0, kSYN));
  requests_.Next()->Decline(/*reset=*/true);
  EXPECT_EQ(wire_.Next().flags & kRST, kRST);
  EXPECT_EQ(asked_.load(), 0);

  // The SYN-ACK is refused: it waits, and leaves once the link has room.
  Inject(TCPSegment(kClient, kNode, 1000, 0, kSYN));
  auto req = requests_.Next();
  Result<std::unique_ptr<net::Conn>> conn = NewError("not accepted");
  std::thread accepter([&] { conn = req->Accept(); });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return asked_.load() > 0; }));
  Settle();
  EXPECT_TRUE(wire_.Take().empty()) << "a refused segment went out";
  Open();
  Seen synack = wire_.Next();
  ASSERT_EQ(synack.flags, kSYN | kACK);
  EXPECT_EQ(synack.ack, 1001u);
  Inject(TCPSegment(kClient, kNode, 1001, synack.seq + 1, kACK));
  accepter.join();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  // Data is refused; the acknowledgement of the client's data is not.
  room_ = false;
  const int asked = asked_.load();
  ASSERT_FALSE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>("reply"), 5)).err);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return asked_.load() > asked; }));
  std::string hello = "hello";
  Inject(TCPSegment(kClient, kNode, 1001, synack.seq + 1, kACK,
                    std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  Seen ack = wire_.Next();
  EXPECT_EQ(ack.ack, 1006u);
  EXPECT_TRUE(ack.payload.empty()) << "the refused data went out with the acknowledgement";
  Open();
  Seen data = wire_.Next();
  EXPECT_EQ(data.seq, synack.seq + 1);
  EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), "reply");
  EXPECT_TRUE(data.checksums_ok);
}

}  // namespace
}  // namespace vd::platform::netstack
