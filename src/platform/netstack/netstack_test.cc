#include "platform/netstack/netstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "platform/net/errors.h"
#include "platform/sync/mutex.h"
#include "platform/syncpoint/syncpoint.h"
#include "vdtest/conntest/conn_suite.h"
#include "vdtest/buildkind/buildkind.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::netstack {
namespace {

using net::Addr;
using net::AddrPort;
using net::MustParseAddr;
using net::MustParseAddrPort;

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;

// Raw packets, built and read the way a peer's stack would.

uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  return s;
}
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// An IP packet of proto from src to dst around transport (whose checksum
// field at csum_at is filled in).
std::vector<uint8_t> IPPacket(const Addr& src, const Addr& dst, uint8_t proto, std::vector<uint8_t> transport,
                              size_t csum_at, bool with_pseudo_header = true) {
  std::vector<uint8_t> pkt;
  uint32_t pseudo = 0;
  auto s = src.AsSlice(), d = dst.AsSlice();
  pseudo = Sum(s.data(), s.size(), pseudo);
  pseudo = Sum(d.data(), d.size(), pseudo);
  pseudo += proto + static_cast<uint32_t>(transport.size());
  if (!with_pseudo_header) pseudo = 0;
  Put16(&transport[csum_at], Fold(Sum(transport.data(), transport.size(), pseudo)));
  if (src.Is4()) {
    pkt.resize(20);
    pkt[0] = 0x45;
    Put16(&pkt[2], static_cast<uint16_t>(20 + transport.size()));
    pkt[8] = 64;
    pkt[9] = proto;
    std::memcpy(&pkt[12], s.data(), 4);
    std::memcpy(&pkt[16], d.data(), 4);
    Put16(&pkt[10], Fold(Sum(pkt.data(), 20)));
  } else {
    pkt.resize(40);
    pkt[0] = 0x60;
    Put16(&pkt[4], static_cast<uint16_t>(transport.size()));
    pkt[6] = proto;
    pkt[7] = 64;
    std::memcpy(&pkt[8], s.data(), 16);
    std::memcpy(&pkt[24], d.data(), 16);
  }
  pkt.insert(pkt.end(), transport.begin(), transport.end());
  return pkt;
}

std::vector<uint8_t> TCPSegment(const AddrPort& src, const AddrPort& dst, uint32_t seq, uint32_t ack, uint8_t flags,
                                std::span<const uint8_t> payload = {}) {
  bool syn = flags & kSYN;
  std::vector<uint8_t> t(syn ? 28 : 20);
  Put16(&t[0], src.Port());
  Put16(&t[2], dst.Port());
  Put32(&t[4], seq);
  Put32(&t[8], ack);
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  t[13] = flags;
  Put16(&t[14], 65535);
  if (syn) {  // MSS 1200, window scale 7
    t[20] = 2;
    t[21] = 4;
    Put16(&t[22], 1200);
    t[24] = 1;
    t[25] = 3;
    t[26] = 3;
    t[27] = 7;
  }
  t.insert(t.end(), payload.begin(), payload.end());
  return IPPacket(src.Address(), dst.Address(), 6, std::move(t), 16);
}

std::vector<uint8_t> UDPDatagram(const AddrPort& src, const AddrPort& dst, std::string_view payload) {
  std::vector<uint8_t> u(8);
  Put16(&u[0], src.Port());
  Put16(&u[2], dst.Port());
  Put16(&u[4], static_cast<uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return IPPacket(src.Address(), dst.Address(), 17, std::move(u), 6);
}

// Whether the IPv4 header checksum and the TCP, UDP or ICMP checksum of a
// packet the stack sent verify, summed by the plain reference above. A
// fragment has only its header checked.
bool ChecksumsVerify(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  size_t l3 = 0;
  uint8_t proto = 0;
  uint32_t pseudo = 0;
  if ((p[0] >> 4) == 4) {
    l3 = (p[0] & 0x0f) * 4u;
    if (p.size() < 20 || l3 < 20 || l3 > p.size() || Fold(Sum(p.data(), l3)) != 0) return false;
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return true;
    proto = p[9];
    pseudo = Sum(p.data() + 12, 8, proto + static_cast<uint32_t>(p.size() - l3));
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    l3 = 40;
    proto = p[6];
    pseudo = Sum(p.data() + 8, 32, proto + static_cast<uint32_t>(p.size() - l3));
  } else {
    return false;
  }
  const uint8_t* t = p.data() + l3;
  const size_t n = p.size() - l3;
  switch (proto) {
    case 6:
    case 58:
      return Fold(Sum(t, n, pseudo)) == 0;
    case 17:
      if (n >= 8 && Get16(t + 6) == 0 && (p[0] >> 4) == 4) return true;  // sent without a checksum
      return Fold(Sum(t, n, pseudo)) == 0;
    case 1:
      return Fold(Sum(t, n)) == 0;
    default:
      return true;
  }
}

// What a packet the stack sent says.
struct Seen {
  uint8_t proto = 0;
  AddrPort src, dst;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  std::vector<uint8_t> options, payload;
  bool checksums_ok = false;  // as ChecksumsVerify finds
};

Seen Read(std::span<const uint8_t> p) {
  Seen s;
  size_t off;
  Addr src, dst;
  if ((p[0] >> 4) == 4) {
    off = (p[0] & 0xf) * 4u;
    s.proto = p[9];
    src = Addr::FromSlice(p.subspan(12, 4));
    dst = Addr::FromSlice(p.subspan(16, 4));
  } else {
    off = 40;
    s.proto = p[6];
    src = Addr::FromSlice(p.subspan(8, 16));
    dst = Addr::FromSlice(p.subspan(24, 16));
  }
  auto t = p.subspan(off);
  s.checksums_ok = ChecksumsVerify(p);
  if (s.proto == 6) {
    s.src = AddrPort(src, Get16(&t[0]));
    s.dst = AddrPort(dst, Get16(&t[2]));
    s.seq = Get32(&t[4]);
    s.ack = Get32(&t[8]);
    s.flags = t[13];
    size_t hl = (t[12] >> 4) * 4u;
    s.options.assign(t.begin() + 20, t.begin() + hl);
    s.payload.assign(t.begin() + hl, t.end());
  } else if (s.proto == 17) {
    s.src = AddrPort(src, Get16(&t[0]));
    s.dst = AddrPort(dst, Get16(&t[2]));
    s.payload.assign(t.begin() + 8, t.end());
  } else {
    s.src = AddrPort(src, 0);
    s.dst = AddrPort(dst, 0);
    s.payload.assign(t.begin(), t.end());
  }
  return s;
}

bool HasOption(const Seen& s, uint8_t kind) {
  for (size_t i = 0; i < s.options.size();) {
    if (s.options[i] == 0) break;
    if (s.options[i] == 1) {
      i++;
      continue;
    }
    if (s.options[i] == kind) return true;
    if (i + 1 >= s.options.size() || s.options[i + 1] < 2) break;
    i += s.options[i + 1];
  }
  return false;
}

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

// Everything queued for the core thread before this call has run when it
// returns: the core thread runs its work in order.
void Settle() { (void)CountEngineObjects(); }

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
  EXPECT_TRUE(stack_->RemoveAddress(other.Address())) << "removing twice fails";
  EXPECT_TRUE(stack_->AddAddress(net::PrefixFrom(kNode.Address(), 32))) << "adding twice fails";
  EXPECT_EQ(stack_->Addresses(), std::vector<net::Prefix>{net::PrefixFrom(kNode.Address(), 32)});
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

// Two stacks in one process, each one's output the other's input.
// A link of a few places, as the queue toward WireGuard is: the sending
// stack is refused short of the last `reserve` places, and whatever finds
// the link full is dropped (counted apart when it is a segment the engine
// would have kept). A pump moves a few packets at a time on to the peer
// and, once it has drained the link to half after a refusal, calls
// ResumeOutput. Closed, the link refuses everything and moves nothing.
class NarrowLink {
 public:
  NarrowLink(size_t places, size_t reserve) : places_(places), reserve_(reserve) {}
  ~NarrowLink() { Stop(); }
  void Start(Stack* from, Stack* to) {
    from_ = from;
    to_ = to;
    pump_ = std::thread([this] { Pump(); });
  }
  void Stop() {
    {
      MutexLock l(mu_);
      stop_ = true;
      cv_.SignalAll();
    }
    if (pump_.joinable()) pump_.join();
  }
  void SetOpen(bool open) {
    MutexLock l(mu_);
    open_ = open;
    cv_.SignalAll();
  }
  void Configure(Options& o) {
    o.LinkHasRoom = [this](std::span<const uint8_t>) {
      MutexLock l(mu_);
      if (open_ && q_.size() + batch_ + reserve_ < places_) {
        batch_++;
        return true;
      }
      wanted_ = true;
      refused_++;
      return false;
    };
    o.Output = [this](std::span<const std::span<const uint8_t>> pkts) {
      MutexLock l(mu_);
      batch_ = 0;
      for (auto p : pkts) {
        Seen seg = Read(p);
        if (Kept(seg)) sent_++;
        if (seg.proto == 6 && !seg.payload.empty()) {
          // Data below what already went out is sent again: it was lost
          // somewhere (one connection per link).
          const uint32_t end = seg.seq + static_cast<uint32_t>(seg.payload.size());
          if (sent_any_ && static_cast<int32_t>(end - sent_end_) <= 0) resent_++;
          if (!sent_any_ || static_cast<int32_t>(end - sent_end_) > 0) sent_end_ = end;
          sent_any_ = true;
        }
        if (q_.size() < places_) {
          q_.emplace_back(p.begin(), p.end());
        } else if (Kept(seg)) {
          dropped_kept_++;
        }
      }
      cv_.SignalAll();
    };
  }
  int64_t Refused() {
    MutexLock l(mu_);
    return refused_;
  }
  int64_t DroppedKept() {
    MutexLock l(mu_);
    return dropped_kept_;
  }
  int64_t Resent() {
    MutexLock l(mu_);
    return resent_;
  }
  // Segments with data, a SYN or a FIN the link took.
  int64_t Sent() {
    MutexLock l(mu_);
    return sent_;
  }

 private:
  // A segment the engine keeps when it is refused: data, a SYN or a FIN.
  static bool Kept(const Seen& s) {
    return s.proto == 6 && !(s.flags & kRST) && ((s.flags & (kSYN | kFIN)) || !s.payload.empty());
  }
  void Pump() {
    std::vector<std::vector<uint8_t>> moving;
    std::vector<std::span<const uint8_t>> spans;
    for (;;) {
      bool resume = false;
      {
        MutexLock l(mu_);
        cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stop_ || (open_ && (!q_.empty() || wanted_)); });
        if (stop_) return;
        for (size_t n = std::max<size_t>(1, places_ / 4); n > 0 && !q_.empty(); n--) {
          moving.push_back(std::move(q_.front()));
          q_.pop_front();
        }
        if (wanted_ && q_.size() <= places_ / 2) {
          wanted_ = false;
          resume = true;
        }
      }
      for (auto& m : moving) spans.emplace_back(m);
      (void)to_->InjectBatch(spans);  // a closed peer: the packets are lost
      spans.clear();
      moving.clear();
      if (resume) from_->ResumeOutput();
    }
  }

  const size_t places_, reserve_;
  Stack* from_ = nullptr;
  Stack* to_ = nullptr;
  std::thread pump_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<uint8_t>> q_ GUARDED_BY(mu_);
  size_t batch_ GUARDED_BY(mu_) = 0;  // allowed since the last output
  bool open_ GUARDED_BY(mu_) = true;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  int64_t refused_ GUARDED_BY(mu_) = 0;
  int64_t dropped_kept_ GUARDED_BY(mu_) = 0;
  int64_t resent_ GUARDED_BY(mu_) = 0;
  int64_t sent_ GUARDED_BY(mu_) = 0;
  bool sent_any_ GUARDED_BY(mu_) = false;
  uint32_t sent_end_ GUARDED_BY(mu_) = 0;
};

class Pair {
 public:
  // Without links, each stack's output goes straight into the other.
  // With a_takes_buffers, a's output takes the stack's own buffers
  // (OutputBuffers) and leaves it others.
  explicit Pair(bool accept_all = true, NarrowLink* ab = nullptr, NarrowLink* ba = nullptr,
                bool a_takes_buffers = false)
      : ab_(ab), ba_(ba) {
    Options oa, ob;
    if (a_takes_buffers) oa.OutputBuffers = [this](std::span<std::vector<uint8_t>> pkts) { TakeAndForward(pkts); };
    oa.Output = [this](auto pkts) {
      std::vector<std::span<const uint8_t>> kept;
      {
        MutexLock l(drop_mu_);
        if (!drop_to_b_) return Forward(b_.get(), pkts);
        for (auto p : pkts) {
          if (!drop_to_b_(p)) kept.push_back(p);
        }
      }
      Forward(b_.get(), kept);
    };
    ob.Output = [this](auto pkts) { Forward(a_.get(), pkts); };
    if (ab) ab->Configure(oa);
    if (ba) ba->Configure(ob);
    a_ = *Stack::Create(std::move(oa));
    if (accept_all) {
      ob.OnTCPRequest = [this](std::shared_ptr<TCPRequest> r) {
        // Accept blocks: it runs off the core thread.
        MutexLock l(mu_);
        accepting_.emplace_back([this, r] {
          auto c = r->Accept();
          MutexLock l(mu_);
          if (c.ok()) accepted_.push_back(std::move(*c));
        });
      };
    }
    b_ = *Stack::Create(std::move(ob));
    if (ab) ab->Start(a_.get(), b_.get());
    if (ba) ba->Start(b_.get(), a_.get());
    for (auto [s, v4, v6] : {std::tuple{a_.get(), "100.64.0.1", "fd7a:115c:a1e0::1"},
                             std::tuple{b_.get(), "100.64.0.2", "fd7a:115c:a1e0::2"}}) {
      EXPECT_FALSE(s->AddAddress(net::PrefixFrom(MustParseAddr(v4), 32)));
      EXPECT_FALSE(s->AddAddress(net::PrefixFrom(MustParseAddr(v6), 128)));
    }
  }
  ~Pair() {
    for (NarrowLink* l : {ab_, ba_}) {
      if (l) l->Stop();
    }
    (void)a_->Close();
    (void)b_->Close();
    Join();
  }
  void Join() {
    std::vector<std::thread> t;
    {
      MutexLock l(mu_);
      t.swap(accepting_);
    }
    for (auto& x : t) x.join();
  }
  // Dials b from a and returns both ends.
  vdtest::ConnPair Connect(const AddrPort& to) {
    const char* from = to.Address().Is4() ? "100.64.0.1" : "fd7a:115c:a1e0::1";
    auto c = a_->DialTCP(AddrPort(MustParseAddr(from), 0), to);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return {};
    std::unique_ptr<net::Conn> server;
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      MutexLock l(mu_);
      for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
        if ((*it)->RemoteAddr() == (*c)->LocalAddr()) {
          server = std::move(*it);
          accepted_.erase(it);
          return true;
        }
      }
      return false;
    }));
    Join();  // the accepting task of this connection has finished
    return {std::move(*c), std::move(server)};
  }
  Stack& a() { return *a_; }
  Stack& b() { return *b_; }
  // From here on, every packet either stack sends straight to the other has
  // its checksums verified on the way (bad_checksums counts the failures).
  void CheckSums() { check_sums_ = true; }
  int64_t bad_checksums() const { return bad_checksums_.load(); }
  int64_t checked() const { return checked_.load(); }
  // From now on the link from a to b loses the packets f picks (f runs on
  // the core thread).
  void DropToB(std::function<bool(std::span<const uint8_t>)> f) {
    MutexLock l(drop_mu_);
    drop_to_b_ = std::move(f);
  }

 private:
  void Forward(Stack* to, std::span<const std::span<const uint8_t>> pkts) {
    if (check_sums_.load(std::memory_order_relaxed)) {
      for (auto p : pkts) {
        checked_.fetch_add(1);
        if (!ChecksumsVerify(p)) bad_checksums_.fetch_add(1);
      }
    }
    // A closed peer is a link that went down: the packets are lost.
    if (to) (void)to->InjectBatch(pkts);
  }
  // Takes every buffer of a's batch and leaves in its place one the stack
  // never made: empty, short or long, and full of stale bytes, so that a
  // stack that trusted the room it is given to be clean, or sized, would
  // send damage that the checksums show.
  void TakeAndForward(std::span<std::vector<uint8_t>> pkts) {
    std::vector<std::span<const uint8_t>> spans;
    for (std::vector<uint8_t>& p : pkts) {
      std::vector<uint8_t> other;
      if (!spares_.empty()) {
        other = std::move(spares_.back());
        spares_.pop_back();
      }
      other.swap(p);
      taken_.push_back(std::move(other));
    }
    for (const std::vector<uint8_t>& t : taken_) spans.emplace_back(t);
    Forward(b_.get(), spans);
    for (std::vector<uint8_t>& t : taken_) {
      // Every third empty, the others stale and of changing lengths.
      const size_t n = spares_made_++ % 3 == 0 ? 0 : 16 + spares_made_ % 2000;
      t.assign(n, 0xee);
      spares_.push_back(std::move(t));
    }
    taken_.clear();
  }
  NarrowLink* const ab_;
  NarrowLink* const ba_;
  std::atomic<bool> check_sums_{false};
  std::atomic<int64_t> bad_checksums_{0}, checked_{0};
  std::unique_ptr<Stack> a_, b_;
  Mutex mu_;
  std::vector<std::thread> accepting_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<net::Conn>> accepted_ GUARDED_BY(mu_);
  Mutex drop_mu_;
  std::function<bool(std::span<const uint8_t>)> drop_to_b_ GUARDED_BY(drop_mu_);
  // a's core thread only (TakeAndForward).
  std::vector<std::vector<uint8_t>> taken_, spares_;
  size_t spares_made_ = 0;
};

TEST(TwoStacks, StreamArrivesIntact) {
  // Over IPv4 more than the receive window, so that it fills while the
  // reader lags; over IPv6 a shorter run. Every packet's checksums are
  // verified on the way (the last write is of odd length). The client's
  // stack either copies its packets out or hands its buffers over.
  for (auto [to, size, take] : {std::tuple{"100.64.0.2:8080", 12 << 20, false},
                                std::tuple{"[fd7a:115c:a1e0::2]:8080", 2 << 20, false},
                                std::tuple{"100.64.0.2:8080", 12 << 20, true},
                                std::tuple{"[fd7a:115c:a1e0::2]:8080", 2 << 20, true}}) {
    SCOPED_TRACE(std::string(to) + (take ? ", buffers taken" : ", packets copied"));
    Pair pair(/*accept_all=*/true, nullptr, nullptr, /*a_takes_buffers=*/take);
    pair.CheckSums();
    auto conns = pair.Connect(MustParseAddrPort(to));
    net::Conn* client = conns.first.get();
    net::Conn* server = conns.second.get();
    ASSERT_TRUE(client && server);
    std::vector<uint8_t> data(size);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    // Written in one go, read in odd pieces.
    std::thread writer([&, client] {
      auto r = client->Write(data);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_FALSE(client->CloseWrite());
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(7777);
    for (;;) {
      auto r = server->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) {
        EXPECT_EQ(r.err, io::ErrEOF);
        break;
      }
    }
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the stream arrived changed";
    // The other direction still works after the half close.
    ASSERT_FALSE(server->Write(std::span(reinterpret_cast<const uint8_t*>("bye"), 3)).err);
    uint8_t b3[3];
    auto r = io::ReadFull(*client, b3);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b3), 3), "bye");
    EXPECT_GT(pair.checked(), 1000);
    EXPECT_EQ(pair.bad_checksums(), 0);
  }
}

// The sender counts what it sent again and why, when the link loses a
// chosen data segment: one followed by more data is recovered by
// duplicate acknowledgements, the last one of a transfer by the timer.
TEST(TwoStacks, RetransmissionsAreCounted) {
  struct Case {
    const char* name;
    size_t warmup;  // the client writes first, before the link loses anything
    size_t bytes;   // then this
    int lose;       // and the link loses the lose-th data segment of it (0: none)
    int64_t fast, timeouts;
  } cases[] = {
      {"nothing lost", 0, 256 << 10, 0, 0, 0},
      {"a segment amid the stream", 0, 256 << 10, 20, 1, 0},
      // After a warm-up the timer is short (it follows the round trip).
      {"the last segment", 256 << 10, 1000, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:5002"));
    ASSERT_TRUE(client && server);
    // The handshake: one SYN each way, none sent again.
    for (Stack* s : {&pair.a(), &pair.b()}) {
      EXPECT_EQ(s->GetStats().TCPSegmentsSent, 1);
      EXPECT_EQ(s->GetStats().TCPSegmentsRetransmitted, 0);
    }
    if (c.warmup > 0) {
      std::vector<uint8_t> w(c.warmup);
      ASSERT_FALSE(client->Write(w).err);
      ASSERT_FALSE(io::ReadFull(*server, w).err);
    }
    const Stats a0 = pair.a().GetStats(), b0 = pair.b().GetStats();
    std::atomic<int> data_segments{0};
    pair.DropToB([&, lose = c.lose](std::span<const uint8_t> p) {
      // IPv4 with TCP: the payload follows both headers.
      const size_t ihl = (p[0] & 0x0f) * 4u;
      const size_t payload = Get16(&p[2]) - ihl - (p[ihl + 12] >> 4) * 4u;
      return payload > 0 && ++data_segments == lose;
    });
    std::vector<uint8_t> data(c.bytes, 0x3c), got(c.bytes);
    ASSERT_FALSE(client->Write(data).err);
    auto r = io::ReadFull(*server, got);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(got == data);
    const Stats a = pair.a().GetStats(), b = pair.b().GetStats();
    EXPECT_EQ(a.TCPSegmentsRetransmitted - a0.TCPSegmentsRetransmitted, c.lose ? 1 : 0);
    EXPECT_EQ(a.TCPFastRetransmits - a0.TCPFastRetransmits, c.fast);
    EXPECT_EQ(a.TCPRetransmissionTimeouts - a0.TCPRetransmissionTimeouts, c.timeouts);
    // Every data segment is counted once, and the resent one again.
    EXPECT_EQ(a.TCPSegmentsSent - a0.TCPSegmentsSent, data_segments.load());
    // The receiver sent no data, and lost nothing.
    EXPECT_EQ(b.TCPSegmentsSent - b0.TCPSegmentsSent, 0);
    EXPECT_EQ(b.TCPSegmentsRetransmitted - b0.TCPSegmentsRetransmitted, 0);
  }
}

// How much each direction of the long transfer carries: 1 GiB in optimised
// builds without sanitizers, less where every byte costs many times more.
constexpr int64_t kLongTransfer = vdtest::kSanitizedBuild   ? int64_t{8} << 20
                                     : vdtest::kOptimizedBuild ? int64_t{1} << 30
                                                               : int64_t{64} << 20;

// A stream of pseudo-random bytes from a seed, and a running checksum.
struct Stream {
  explicit Stream(uint64_t seed) : rng(seed) {}
  void Fill(std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&b[i], &v, std::min<size_t>(8, b.size() - i));
    }
  }
  std::mt19937_64 rng;
};
struct Checksum {
  void Add(std::span<const uint8_t> b) {
    for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ull;
    n += static_cast<int64_t>(b.size());
  }
  uint64_t h = 0xcbf29ce484222325ull;
  int64_t n = 0;
};

// Both directions at once over one connection: each side writes its
// stream and reads the other's, and the checksums of what was written and
// what was read agree.
TEST(TwoStacks, LongTransferBothWaysArrivesIntact) {
  Pair pair;
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:5001"));
  ASSERT_TRUE(client && server);
  struct Side {
    Side(net::Conn* c, uint64_t s) : conn(c), seed(s) {}
    net::Conn* conn;
    uint64_t seed;
    Checksum sent, got;
    Error write_err, read_err;
  } sides[2] = {{client.get(), 1}, {server.get(), 2}};
  std::vector<std::thread> threads;
  for (Side& s : sides) {
    threads.emplace_back([&s] {
      Stream src(s.seed);
      std::vector<uint8_t> chunk(256 << 10);
      for (int64_t left = kLongTransfer; left > 0;) {
        auto piece = std::span(chunk).first(static_cast<size_t>(std::min<int64_t>(left, chunk.size())));
        src.Fill(piece);
        s.sent.Add(piece);
        if (auto r = s.conn->Write(piece); r.err) {
          s.write_err = r.err;
          return;
        }
        left -= static_cast<int64_t>(piece.size());
      }
      s.write_err = s.conn->CloseWrite();
    });
    threads.emplace_back([&s] {
      std::vector<uint8_t> buf(100000);  // not a multiple of the writer's pieces
      for (;;) {
        auto r = s.conn->Read(buf);
        s.got.Add(std::span(buf).first(r.n));
        if (r.err) {
          if (r.err != io::ErrEOF) s.read_err = r.err;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "client to server" : "server to client");
    const Side& from = sides[i];
    const Side& to = sides[1 - i];
    EXPECT_FALSE(from.write_err) << from.write_err.Message();
    EXPECT_FALSE(to.read_err) << to.read_err.Message();
    EXPECT_EQ(from.sent.n, kLongTransfer);
    EXPECT_EQ(to.got.n, from.sent.n);
    EXPECT_EQ(to.got.h, from.sent.h) << "the stream arrived changed";
  }
}

// Reads everything until the end of the stream.
std::vector<uint8_t> ReadAll(net::Conn& c) {
  std::vector<uint8_t> got, buf(7777);
  for (;;) {
    auto r = c.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_EQ(r.err, io::ErrEOF);
      return got;
    }
  }
}

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> b(n);
  Stream(seed).Fill(b);
  return b;
}

// Over a link far narrower than the window, the sender is held back rather
// than losing segments in it, and the stream arrives whole and in order.
TEST(TwoStacks, NarrowLinkHoldsSegmentsBack) {
  struct Case {
    const char* to;
    size_t places, reserve;
    size_t bytes;
  } cases[] = {
      {"100.64.0.2:8080", 4, 1, 2 << 20},
      {"100.64.0.2:8080", 32, 8, 4 << 20},
      {"[fd7a:115c:a1e0::2]:8080", 12, 4, 2 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to) + " over " + std::to_string(c.places) + " places");
    NarrowLink forward(c.places, c.reserve), back(64, 16);
    Pair pair(true, &forward, &back);
    auto [client, server] = pair.Connect(MustParseAddrPort(c.to));
    ASSERT_TRUE(client && server);
    const std::vector<uint8_t> data = RandomBytes(c.bytes, c.places);
    std::thread writer([&, cl = client.get()] {
      EXPECT_FALSE(cl->Write(data).err);
      EXPECT_FALSE(cl->CloseWrite());
    });
    std::vector<uint8_t> got = ReadAll(*server);
    writer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the stream arrived changed";
    EXPECT_GT(forward.Refused(), 0) << "the link never refused: the case shows nothing";
    EXPECT_EQ(forward.DroppedKept(), 0);
    EXPECT_EQ(back.DroppedKept(), 0);
    EXPECT_EQ(forward.Resent(), 0) << "refused segments were lost and sent again";
    // A refused segment counts as sent once, when it leaves.
    const Stats st = pair.a().GetStats();
    EXPECT_EQ(st.TCPSegmentsRetransmitted, 0);
    EXPECT_EQ(st.TCPSegmentsSent, forward.Sent());
  }
}

// While the link refuses, nothing is in flight, so no retransmission timer
// runs and no acknowledgement comes to restart the sender: only the link's
// ResumeOutput, once it reopens, does. The wait is bounded below the
// engine's poll (about 10 s), the one timer that would send the data late.
TEST(TwoStacks, TransferResumesWhenTheLinkReopens) {
  NarrowLink forward(16, 4);
  Pair pair(true, &forward, nullptr);
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:8080"));
  ASSERT_TRUE(client && server);
  forward.SetOpen(false);
  const std::vector<uint8_t> data = RandomBytes(256 << 10, 3);
  ASSERT_FALSE(client->Write(data).err);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return forward.Refused() > 0; }));
  Settle();  // the stack has tried, and waits
  const int64_t refused = forward.Refused();
  std::atomic<size_t> got{0};
  std::vector<uint8_t> received;
  std::thread reader([&, s = server.get()] {
    std::vector<uint8_t> buf(7777);
    while (received.size() < data.size()) {
      auto r = s->Read(buf);
      received.insert(received.end(), buf.begin(), buf.begin() + r.n);
      got = received.size();
      if (r.err) return;
    }
  });
  forward.SetOpen(true);
  const bool complete = vdtest::WaitUntil([&] { return got.load() == data.size(); }, 5 * Second);
  if (!complete) (void)server->Close();  // ends the reader
  reader.join();
  ASSERT_TRUE(complete) << got.load() << " of " << data.size() << " bytes arrived";
  EXPECT_TRUE(received == data) << "the stream arrived changed";
  EXPECT_GT(forward.Refused(), refused) << "the link refused only while closed: the case shows little";
  EXPECT_EQ(forward.Resent(), 0);
}

// The lookup of endpoints from other threads follows the connections and
// endpoints as they come and go, also across the growth of its table.
TEST(TwoStacks, EndpointLookups) {
  Pair pair;
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
  ASSERT_TRUE(client && server);
  const EndpointID at_b{server->LocalAddr().IPPort(), server->RemoteAddr().IPPort()};
  const EndpointID at_a{client->LocalAddr().IPPort(), client->RemoteAddr().IPPort()};
  EXPECT_TRUE(pair.b().HasEndpoint(6, at_b));
  EXPECT_TRUE(pair.a().HasEndpoint(6, at_a));
  EXPECT_FALSE(pair.b().HasEndpoint(17, at_b)) << "another protocol";
  EXPECT_FALSE(pair.b().HasEndpoint(6, at_a)) << "the other side's identity";
  ASSERT_FALSE(client->Close());
  ASSERT_FALSE(server->Close());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return !pair.b().HasEndpoint(6, at_b) && !pair.a().HasEndpoint(6, at_a); }));

  const AddrPort peer = MustParseAddrPort("100.64.0.1:4000");
  std::vector<std::unique_ptr<UDPEndpoint>> eps;
  for (uint16_t port = 1000; port < 1300; port++) {
    const AddrPort local(MustParseAddr("100.64.0.2"), port);
    auto ep = pair.b().ListenUDP(local, port % 2 ? peer : AddrPort());
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    eps.push_back(std::move(*ep));
  }
  auto found = [&](uint16_t port) {
    return pair.b().HasEndpoint(17, EndpointID{AddrPort(MustParseAddr("100.64.0.2"), port), peer});
  };
  for (uint16_t port = 1000; port < 1300; port++) ASSERT_TRUE(found(port)) << port;
  EXPECT_FALSE(pair.b().HasEndpoint(17, EndpointID{MustParseAddrPort("100.64.0.2:1001"),
                                                   MustParseAddrPort("100.64.0.1:4001")}))
      << "a connected endpoint takes only its peer";
  EXPECT_TRUE(pair.b().HasEndpoint(17, EndpointID{MustParseAddrPort("100.64.0.2:1000"),
                                                  MustParseAddrPort("100.64.0.1:4001")}))
      << "a bound endpoint takes every peer";
  for (size_t i = 0; i < eps.size(); i += 3) ASSERT_FALSE(eps[i]->Close());
  for (uint16_t port = 1000; port < 1300; port++) ASSERT_EQ(found(port), (port - 1000) % 3 != 0) << port;
  ASSERT_FALSE(pair.b().Close());
  EXPECT_FALSE(found(1001)) << "a closed stack has none";
}

TEST(TwoStacks, DialToAnUnservedStackIsRefused) {
  Pair pair(/*accept_all=*/false);
  auto c = pair.a().DialTCP(MustParseAddrPort("100.64.0.1:0"), MustParseAddrPort("100.64.0.2:9"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().String().find("refused"), std::string::npos) << c.error().Message();
  EXPECT_FALSE(pair.a().DialTCP(MustParseAddrPort("100.64.0.7:0"), MustParseAddrPort("100.64.0.2:9")).ok())
      << "not an address of the stack";
}

// Flows that come and go leave nothing behind in either stack.
TEST(TwoStacks, FlowsLeaveNothingBehind) {
  EngineObjects before = CountEngineObjects();
  {
    Pair pair;
    for (int i = 0; i < 200; i++) {
      auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
      ASSERT_TRUE(client && server);
      ASSERT_FALSE(client->Write(std::span(reinterpret_cast<const uint8_t*>("x"), 1)).err);
      uint8_t b[1];
      ASSERT_EQ(server->Read(b).n, 1u);
      // Both sides close, in either order.
      if (i % 2) std::swap(client, server);
      ASSERT_FALSE(client->Close());
      ASSERT_FALSE(server->Close());
      auto ep = pair.b().ListenUDP(MustParseAddrPort("100.64.0.2:53"));
      ASSERT_TRUE(ep.ok()) << ep.error().Message();
    }
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      return pair.a().GetStats().TCPConnections == 0 && pair.b().GetStats().TCPConnections == 0;
    })) << pair.a().GetStats().TCPConnections << " and " << pair.b().GetStats().TCPConnections << " left";
    EXPECT_EQ(pair.b().GetStats().UDPEndpoints, 0);
    EXPECT_EQ(pair.b().GetStats().HeldConnectionAttempts, 0);
    EXPECT_EQ(CountEngineObjects().UDPControlBlocks, before.UDPControlBlocks);
  }
  // What waits out its time-wait goes with the stacks.
  EngineObjects after = CountEngineObjects();
  EXPECT_EQ(after.TCPControlBlocks, before.TCPControlBlocks);
  EXPECT_EQ(after.Interfaces, before.Interfaces);
}

TEST(TwoStacks, CloseThenCreateStartsClean) {
  EngineObjects before = CountEngineObjects();
  std::unique_ptr<net::Conn> client, server;
  {
    Pair pair;
    auto conns = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
    client = std::move(conns.first);
    server = std::move(conns.second);
    ASSERT_TRUE(client && server);
    auto ep = pair.b().ListenUDP(MustParseAddrPort("100.64.0.2:53"));
    ASSERT_TRUE(ep.ok());
    EXPECT_GT(CountEngineObjects().TCPControlBlocks, before.TCPControlBlocks);
    // Closing the stacks (Pair's end) aborts what is open under them.
  }
  EngineObjects after = CountEngineObjects();
  EXPECT_EQ(after.TCPControlBlocks, before.TCPControlBlocks);
  EXPECT_EQ(after.UDPControlBlocks, before.UDPControlBlocks);
  EXPECT_EQ(after.Interfaces, before.Interfaces);
  uint8_t b[1];
  EXPECT_TRUE(client->Read(b).err);
  EXPECT_TRUE(server->Write(std::span(b, 1)).err);

  // The same addresses and ports again, from scratch.
  Pair again;
  auto conns = again.Connect(MustParseAddrPort("100.64.0.2:80"));
  ASSERT_TRUE(conns.first && conns.second);
  EXPECT_TRUE(again.b().ListenUDP(MustParseAddrPort("100.64.0.2:53")).ok());
  EXPECT_EQ(again.b().GetStats().TCPConnections, 1);
}

// Closing a stack under a running transfer ends both ends' calls with
// errors, and nothing is left running.
TEST(TwoStacks, CloseDuringATransfer) {
  Pair pair;
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
  ASSERT_TRUE(client && server);
  std::atomic<int64_t> got{0};
  std::thread writer([c = client.get()] {
    std::vector<uint8_t> chunk(256 << 10, 1);
    while (!c->Write(chunk).err) {
    }
  });
  std::thread reader([s = server.get(), &got] {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto r = s->Read(buf);
      got += static_cast<int64_t>(r.n);
      if (r.err) break;
    }
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return got.load() > (4 << 20); }));
  ASSERT_FALSE(pair.a().Close());
  writer.join();
  reader.join();  // the reset reached the server's stack
  EXPECT_EQ(pair.a().GetStats().TCPConnections, 0);
  EXPECT_TRUE(vdtest::WaitUntil([&] { return pair.b().GetStats().TCPConnections == 0; }));
}

// The stack's connections keep the contract of every Conn.
vdtest::ConnPair StackPair() {
  static Pair* pair = new Pair();  // shared by the suite's cases, for the process
  return pair->Connect(MustParseAddrPort("100.64.0.2:443"));
}

}  // namespace
}  // namespace vd::platform::netstack

namespace vd::vdtest {
INSTANTIATE_TEST_SUITE_P(Netstack, ConnSuite,
                         testing::Values(ConnKind("netstack", platform::netstack::StackPair)));
}  // namespace vd::vdtest
