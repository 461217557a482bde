/*
 * Tests a transport from the outside, through its bind, with real UDP datagrams sent over
 * loopback. The fixture creates the transport and closes it after each test, and addPeer puts
 * endpoints into its peer map. receiveHarness opens the bind, sends from one client socket and
 * calls the IPv4 receive function until a known last datagram comes back, so a test can tell what
 * was delivered from what was consumed or dropped. Most receive tests set a private key first,
 * because without one WireGuard datagrams never reach the caller. The peer map is touched only
 * with the transport's mutex held.
 */
#include "wgengine/rozivodod/transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/fmt/fmt.h"
#include "platform/syncpoint/syncpoint.h"
#include "wgengine/rozivodod/classify.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddrPort;

// With both options missing the NetMon error must win, which fixes the order of the checks.
TEST(NewConn, OptionErrorsInOrder) {
  auto bus = eventbus::New();
  struct Case {
    bool netMon, eventBus;
    const char* want;
  } cases[] = {
      {false, false, "rozivodod.Options.NetMon must be non-nil"},
      {false, true, "rozivodod.Options.NetMon must be non-nil"},
      {true, false, "rozivodod.Options.EventBus must be non-nil"},
  };
  for (const auto& c : cases) {
    Options o;
    // Logf has to be set here: leaving it out ends the process instead of returning an error, as
    // the death test below shows.
    o.Logf = logger::DiscardLogf();
    if (c.netMon) o.NetMon = netmon::Monitor::NewStatic();
    if (c.eventBus) o.EventBus = bus;
    auto r = NewConn(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().String(), c.want);
  }
  bus->Close();
}

// EXPECT_DEATH runs the block in a child process and matches the text as a regular expression
// against its stderr, so the test process itself survives.
TEST(NewConnDeathTest, MissingLogfStops) {
  EXPECT_DEATH(
      {
        Options o;
        o.NetMon = netmon::Monitor::NewStatic();
        o.EventBus = eventbus::New();
        (void)NewConn(o);
      },
      "must provide rozivodod.Options.logf");
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = f.options();
    o.UDPSockets = 8;  // still one socket per family here
    auto r = NewConn(o);
    ASSERT_TRUE(r.ok()) << r.error().String();
    c = *r;
  }
  void TearDown() override {
    // c stays null when NewConn failed, since the ASSERT in SetUp returns before the assignment.
    // Tests that closed the transport themselves still pass here because a second Close gives no
    // error.
    if (c) {
      EXPECT_FALSE(c->Close());
    }
  }

  // The endpoint is registered by key only, with no UDP address mapped to it, so datagrams from
  // the peer still count as coming from an unknown sender until a test binds an address.
  endpointPtr addPeer(int64_t id, const key::NodePublic& k) {
    endpointOptions o;
    o.nodeID = veldcfg::NodeID(id);
    o.publicKey = k;
    o.nodeAddr = platform::net::MustParseAddr("100.64.0.9");
    auto ep = std::make_shared<endpoint>(o);
    platform::MutexLock l(c->mu());
    c->peerMapLocked().upsertEndpoint(ep, false, {});
    return ep;
  }

  transportFixture f;
  std::shared_ptr<Transport> c;
};

TEST_F(TransportTest, BindOpenNamesAndClose) {
  auto& bind = *c->bind();
  EXPECT_TRUE(bind.ReceiveNames().empty());
  EXPECT_EQ(bind.BatchSize(), 64);
  auto open = bind.Open(0);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->port, c->LocalPort());
  EXPECT_NE(open->port, 0);
  // The functions come in the order of the names checked next; receiveHarness relies on this when
  // it takes fns[0] for IPv4.
  ASSERT_EQ(open->fns.size(), 3u);
  EXPECT_EQ(bind.ReceiveNames(), (std::vector<std::string>{"ReceiveIPv4", "ReceiveIPv6", "ReceiveDERP"}));
  auto again = bind.Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().String(), "rozivodod: connBind already open");

  // Close wakes every receive function with the closed error.
  std::vector<std::thread> readers;
  std::atomic<int> closedErrs{0};
  // Nothing waits for the readers to block first, so a reader may enter its function before or
  // after Close; both must end with the closed error.
  for (auto& fn : open->fns) {
    readers.emplace_back([&, fn] {
      std::vector<uint8_t> buf(2048);
      std::vector<conn::ReceivedPacket> pkts(1);
      auto r = fn(buf, pkts);
      if (r.n == 0 && platform::Is(r.err, platform::net::ErrClosed)) ++closedErrs;
    });
  }
  EXPECT_FALSE(bind.Close());
  // A receive function that ignored Close would hang the test here. The joins also make the count
  // final before it is read.
  for (auto& t : readers) t.join();
  EXPECT_EQ(closedErrs.load(), 3);
  EXPECT_FALSE(bind.Close());
  EXPECT_TRUE(bind.ReceiveNames().empty());
}

TEST_F(TransportTest, ParseEndpoint) {
  const auto k = key::NewNode().Public();
  auto ep = addPeer(1, k);
  auto& bind = *c->bind();
  // Only the untyped hex form of a key is accepted; the first case below feeds the same key with
  // its "nodekey:" prefix and is refused.
  auto got = bind.ParseEndpoint(k.UntypedHexString());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), ep.get());

  struct Case {
    std::string text, wantPrefix;
  } cases[] = {
      {k.String(), "rozivodod: ParseEndpoint: parse failed on \"nodekey:"},
      {"zz", "rozivodod: ParseEndpoint: parse failed on \"zz\""},
      {key::NewNode().Public().UntypedHexString(), "rozivodod: ParseEndpoint: unknown peer \"["},
  };
  for (const auto& cs : cases) {
    auto r = bind.ParseEndpoint(cs.text);
    ASSERT_FALSE(r.ok()) << cs.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message holds a random key.
    EXPECT_EQ(r.error().String().rfind(cs.wantPrefix, 0), 0u) << r.error().String();
  }
  // Of the three failures only the well-formed but unknown key is logged; the two parse failures
  // are not.
  EXPECT_EQ(f.log.count("[unexpected] rozivodod: ParseEndpoint: unknown node key="), 1);

  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());  // idempotent
  // The key is still that of a known peer, so this shows that closing is checked ahead of the
  // lookup.
  auto closed = bind.ParseEndpoint(k.UntypedHexString());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().String(), "Conn closed");
  c->Rebind();  // refused once closing
  EXPECT_EQ(f.log.count("rozivodod: Rebind IPv4 failed:"), 1) << f.log.all();
}

// Four calls give three log lines: zero to k1 is init, k1 to k2 is changed, k2 to zero is zeroed,
// and repeating k1 logs nothing.
TEST_F(TransportTest, PrivateKeyLogs) {
  const auto k1 = key::NewNode(), k2 = key::NewNode();
  EXPECT_FALSE(c->SetPrivateKey(k1));
  EXPECT_FALSE(c->SetPrivateKey(k1));  // the same key again: nothing
  EXPECT_FALSE(c->SetPrivateKey(k2));
  EXPECT_FALSE(c->SetPrivateKey(key::NodePrivate()));
  EXPECT_EQ(f.log.count("SetPrivateKey called (init)"), 1);
  EXPECT_EQ(f.log.count("SetPrivateKey called (changed)"), 1);
  EXPECT_EQ(f.log.count("SetPrivateKey called (zeroed)"), 1);
  EXPECT_TRUE(c->publicKey().IsZero());
}

// Sends datagrams to the transport's IPv4 socket from one client socket.
class receiveHarness {
 public:
  // Opens the bind itself, so a test using the harness must not call Open as well: the second call
  // would be refused. The checks are EXPECT because ASSERT needs a function returning void and
  // cannot be used in a constructor.
  explicit receiveHarness(Transport& c) {
    auto s = platform::net::ListenConfig{}.ListenUDP("udp4", "127.0.0.1:0");
    EXPECT_TRUE(s.ok());
    sock = std::move(s).value();
    auto open = c.bind()->Open(0);
    EXPECT_TRUE(open.ok());
    fns = open->fns;
    to = AddrPort(platform::net::MustParseAddr("127.0.0.1"), open->port);
  }
  void send(const std::vector<uint8_t>& b) { ASSERT_FALSE(sock->WriteTo(b, to).err); }
  AddrPort from() const { return sock->LocalAddr().IPPort(); }

  struct got {
    // A copy, because receiveUntil overwrites buf on its next call.
    std::vector<uint8_t> b;
    int offset;
    conn::EndpointPtr ep;
  };
  // Calls ReceiveIPv4 until the datagram ending the round (sentinel) came.
  std::vector<got> receiveUntil(const std::vector<uint8_t>& sentinel) {
    std::vector<got> out;
    buf.assign(4 * 2048, 0);
    std::vector<conn::ReceivedPacket> pkts(4);
    for (int rounds = 0; rounds < 10; ++rounds) {
      auto r = fns[0](buf, pkts);
      EXPECT_FALSE(r.err);
      for (int i = 0; i < r.n; ++i) {
        // A slot of size 0 holds nothing for the device and is skipped.
        if (pkts[i].Size == 0) continue;
        auto b = pkts[i].Bytes(buf);
        // The buffer is four slots of 2048 bytes, and the remainder gives the position inside a
        // slot: an offset of 2056 is byte 8 of the second slot.
        out.push_back({std::vector<uint8_t>(b.begin(), b.end()), pkts[i].Offset % 2048, pkts[i].Endpoint});
        if (out.back().b == sentinel) return out;
      }
    }
    ADD_FAILURE() << "sentinel never arrived";
    return out;
  }

  std::unique_ptr<platform::net::UDPConn> sock;
  std::vector<conn::ReceiveFunc> fns;
  AddrPort to;
  std::vector<uint8_t> buf;
};

// Builds an 8-byte Geneve header before the payload: the protocol big-endian in bytes 2 and 3, the
// VNI in bytes 4 to 6, the rest zero. VNI 5 gives 00 00 05; bits above the 24th are lost.
std::vector<uint8_t> geneveWrap(uint16_t protocol, uint32_t vni, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(8 + payload.size());
  b[2] = static_cast<uint8_t>(protocol >> 8);
  b[3] = static_cast<uint8_t>(protocol);
  b[4] = static_cast<uint8_t>(vni >> 16);
  b[5] = static_cast<uint8_t>(vni >> 8);
  b[6] = static_cast<uint8_t>(vni);
  std::copy(payload.begin(), payload.end(), b.begin() + 8);
  return b;
}

// Pads head up to n bytes, so {0xff, 0xfe} with n 3 and fill 0 becomes ff fe 00. An n smaller than
// the head would cut it.
std::vector<uint8_t> filled(std::initializer_list<uint8_t> head, size_t n, uint8_t fill) {
  std::vector<uint8_t> b(head);
  b.resize(n, fill);
  return b;
}

TEST_F(TransportTest, ReceiveSortsDatagrams) {
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  std::vector<std::vector<uint8_t>> stun;
  platform::Mutex stunMu;
  c->setSTUNReceiver([&](std::span<const uint8_t> b, const AddrPort&) {
    platform::MutexLock l(stunMu);
    stun.emplace_back(b.begin(), b.end());
  });
  receiveHarness h(*c);
  // Must differ from every case below, or receiveUntil would stop at the case itself.
  const auto sentinel = filled({0x04, 0x00, 0x00, 0x00}, 32, 0xEE);
  std::vector<uint8_t> discoMagic(kDiscoMagic.begin(), kDiscoMagic.end());

  const auto stunReply = filled({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20, 0x00);
  auto stunOK = stunReply;
  stunOK[0] = 0x00;
  auto stunErr = stunOK;
  stunErr[1] = 0x11;
  // The two lengths lie on either side of the limit: with the same leading magic, 38 bytes are
  // consumed as disco and 37 go to the device.
  auto disco38 = discoMagic;
  disco38.resize(38, 0xAB);
  auto disco37 = discoMagic;
  disco37.resize(37, 0xAB);
  const auto wgData = filled({0x04, 0x00, 0x00, 0x00}, 100, 0x11);

  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    bool toDevice;  // else consumed (STUN, disco) or dropped
    // For Geneve WireGuard this is 8, as the header stays in the slot and the device reads past
    // it: 108 bytes sent, 100 seen. Geneve disco without the magic is passed whole, 8 + 40 = 48
    // bytes from offset 0.
    int offset;     // where the device finds it in its slot
    size_t size;
    bool stun;
  } cases[] = {
      {"stun reply", stunOK, false, 0, 0, true},
      {"stun error reply is wireguard", stunErr, true, 0, 20, false},
      {"geneve wireguard vni 5", geneveWrap(kGeneveProtocolWireGuard, 5, wgData), true, 8, 100, false},
      {"geneve disco without magic", geneveWrap(kGeneveProtocolDisco, 5, filled({}, 40, 0x22)), true, 0, 48, false},
      {"geneve disco", geneveWrap(kGeneveProtocolDisco, 5, disco38), false, 0, 0, false},
      {"disco", disco38, false, 0, 0, false},
      {"disco 37 bytes is wireguard", disco37, true, 0, 37, false},
      {"garbage", filled({0xff, 0xfe}, 3, 0x00), true, 0, 3, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    h.send(cs.b);
    h.send(sentinel);
    auto got = h.receiveUntil(sentinel);
    ASSERT_FALSE(got.empty());
    if (cs.toDevice) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].offset, cs.offset);
      EXPECT_EQ(got[0].b.size(), cs.size);
      // Compares with the tail of what was sent, which leaves out the Geneve header where the
      // offset is 8.
      EXPECT_TRUE(std::equal(got[0].b.begin(), got[0].b.end(), cs.b.end() - static_cast<ptrdiff_t>(cs.size)));
      // Unknown senders travel with a lazy endpoint naming their address.
      auto* le = dynamic_cast<lazyEndpoint*>(got[0].ep.get());
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->src().ap, h.from());
      // The VNI belongs to the sender's address only if the datagram was taken as Geneve
      // WireGuard; the one passed on whole has none.
      EXPECT_EQ(le->src().vni.IsSet(), cs.offset == 8);
      if (cs.offset == 8) {
        EXPECT_EQ(le->src().vni.Get(), 5u);
      }
    } else {
      EXPECT_EQ(got.size(), 1u);
    }
    platform::MutexLock l(stunMu);
    // Checks both directions: a STUN case must be the last datagram the receiver saw, and no other
    // case may have reached it.
    EXPECT_EQ(!stun.empty() && stun.back() == cs.b, cs.stun);
  }
}

TEST_F(TransportTest, NoPrivateKeyDropsWireGuard) {
  std::atomic<int> stunSeen{0};
  c->setSTUNReceiver([&](std::span<const uint8_t>, const AddrPort&) { ++stunSeen; });
  receiveHarness h(*c);
  std::atomic<bool> returned{false};
  conn::BatchResult res;
  // The receive call needs its own thread, since it is expected not to return while all it reads
  // is dropped or consumed.
  std::thread t([&] {
    std::vector<uint8_t> buf(2048);
    std::vector<conn::ReceivedPacket> pkts(1);
    res = h.fns[0](buf, pkts);
    returned = true;
  });
  h.send(filled({0x04}, 64, 0x11));
  h.send(filled({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20, 0x00));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return stunSeen.load() == 1; }));
  // The WireGuard datagram before it was read and dropped; the call keeps
  // reading until the bind closes.
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(c->bind()->Close());
  // Has to follow Close, which is what ends the call. res is a plain variable, so it may be read
  // only after the join.
  t.join();
  EXPECT_EQ(res.n, 0);
  EXPECT_TRUE(platform::Is(res.err, platform::net::ErrClosed));
}

TEST_F(TransportTest, FromPeerBindsTheSourceInitiationDoesNot) {
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  const auto k = key::NewNode().Public();
  auto ep = addPeer(7, k);
  receiveHarness h(*c);
  // Flow logging counts what comes from known peers only.
  platform::Mutex countMu;
  std::vector<std::string> counted;
  c->SetConnectionCounter([&](ipproto::Proto proto, AddrPort peer, AddrPort phys, int packets, int bytes, bool rx) {
    platform::MutexLock l(countMu);
    counted.push_back(platform::Sprintf("%d %v %v %d %d %t", int(uint8_t(proto)), peer, phys, packets, bytes, rx));
  });
  const auto wg = filled({0x04, 0x00, 0x00, 0x00}, 64, 0x33);
  // The datagram serves as its own sentinel, so exactly one result is expected.
  h.send(wg);
  auto got = h.receiveUntil(wg);
  ASSERT_EQ(got.size(), 1u);
  auto le = std::dynamic_pointer_cast<lazyEndpoint>(got[0].ep);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->DstToString(), h.from().String());

  const epAddr src{h.from(), {}};
  // An initiation only notes that the peer was heard from: lastRecvUDPAny is set, but the source
  // address must not be mapped to the peer yet. FromPeer below does that.
  le->InitiationMessagePublicKey(k.Raw32());
  {
    platform::MutexLock l(c->mu());
    EXPECT_EQ(c->peerMapLocked().endpointForEpAddr(src), nullptr);
  }
  EXPECT_FALSE(ep->lastRecvUDPAny.Load().IsZero());
  le->FromPeer(key::NewNode().Public().Raw32());  // an unknown key binds nothing
  le->FromPeer(k.Raw32());
  {
    platform::MutexLock l(c->mu());
    EXPECT_EQ(c->peerMapLocked().endpointForEpAddr(src), ep);
  }
  EXPECT_EQ(f.log.count("lazyEndpoint.FromPeer(" + k.ShortString() + ") setting epAddr(" + src.String()), 1);

  // Now the datagrams find the peer's endpoint itself, also through the
  // cache, until the endpoint is reset.
  for (int i = 0; i < 2; ++i) {
    h.send(wg);
    got = h.receiveUntil(wg);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ep.get(), ep.get());
  }
  {
    platform::MutexLock l(countMu);
    // Protocol 0, the node address from addPeer with port 0, the sender's real address, one
    // packet, 64 bytes, received. There are two such entries, not three, because the first
    // datagram arrived before its sender was known.
    const std::string one = platform::Sprintf("0 100.64.0.9:0 %v 1 64 true", h.from());
    EXPECT_EQ(counted, (std::vector<std::string>{one, one}));
  }
  // The counter refers to countMu and counted on this stack, so it is removed before they go out
  // of scope.
  c->SetConnectionCounter(nullptr);
  {
    platform::MutexLock l(c->mu());
    // Removing the peer must also defeat the cached address lookup: the next datagram gets a lazy
    // endpoint again.
    c->peerMapLocked().deleteEndpoint(ep);
  }
  h.send(wg);
  got = h.receiveUntil(wg);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(dynamic_cast<lazyEndpoint*>(got[0].ep.get()), nullptr);
}

// The counter is replaced while a receive holds the one it loaded: that
// datagram is counted by the old counter, which stays alive for the call,
// and the next by the new one. Under ThreadSanitizer the replacement and
// the held load meet with nothing else ordering them, so the counter's cell
// must.
TEST_F(TransportTest, ACounterReplacedWhileAReceiveCountsTakesTheNextDatagram) {
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  const auto k = key::NewNode().Public();
  (void)addPeer(7, k);
  receiveHarness h(*c);
  {
    platform::MutexLock l(c->mu());
    // Maps the sender's address directly instead of through FromPeer, so that the very first
    // datagram belongs to a known peer and is counted.
    c->peerMapLocked().setNodeKeyForEpAddr(epAddr{h.from(), {}}, k);
  }
  std::atomic<int> old_counts{0}, new_counts{0};
  auto counter = [](std::atomic<int>& n) {
    return [&n](ipproto::Proto, AddrPort, AddrPort, int packets, int, bool) { n += packets; };
  };
  c->SetConnectionCounter(counter(old_counts));
  const auto wg = filled({0x04, 0x00, 0x00, 0x00}, 64, 0x55);

  std::jthread receiver;  // outlives the points, which release it
  platform::SyncPoints points;
  // Armed before the receiver starts and before anything is sent; otherwise the receive could run
  // past the point without being held.
  points.Arm("rozivodod::Transport::receiveIP counting", c.get());
  receiver = std::jthread([&] { EXPECT_EQ(h.receiveUntil(wg).size(), 1u); });
  h.send(wg);
  ASSERT_TRUE(points.WaitHeld("rozivodod::Transport::receiveIP counting"));
  // Runs while the receiver stands at the point with the old counter loaded, so this must not wait
  // for that receive to finish.
  c->SetConnectionCounter(counter(new_counts));
  points.Release("rozivodod::Transport::receiveIP counting");
  receiver.join();
  EXPECT_EQ(old_counts.load(), 1);
  EXPECT_EQ(new_counts.load(), 0);

  h.send(wg);
  EXPECT_EQ(h.receiveUntil(wg).size(), 1u);
  EXPECT_EQ(old_counts.load(), 1);
  EXPECT_EQ(new_counts.load(), 1);
  c->SetConnectionCounter(nullptr);
}

// Both datagrams come from a mapped relay address and differ in their first payload byte: 1 for
// the initiation, 4 for data. The initiation arrives with a lazy endpoint that already knows the
// peer's endpoint, the data with the peer's endpoint itself.
TEST_F(TransportTest, PeerRelayHandshakeGoesThroughALazyEndpoint) {
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  const auto k = key::NewNode().Public();
  auto ep = addPeer(8, k);
  receiveHarness h(*c);
  epAddr relay{h.from(), {}};
  // The VNI is part of the address used as key, so the mapping holds for this sender with VNI 5
  // and not for its plain address.
  relay.vni.Set(5);
  {
    platform::MutexLock l(c->mu());
    c->peerMapLocked().setNodeKeyForEpAddr(relay, k);
  }
  const auto initiation = geneveWrap(kGeneveProtocolWireGuard, 5, filled({0x01, 0x00, 0x00, 0x00}, 148, 0x44));
  const auto data = geneveWrap(kGeneveProtocolWireGuard, 5, filled({0x04, 0x00, 0x00, 0x00}, 148, 0x44));
  h.send(initiation);
  // The sentinel is the payload without the 8-byte Geneve header, because that is what the device
  // is given.
  auto got = h.receiveUntil(std::vector<uint8_t>(initiation.begin() + 8, initiation.end()));
  ASSERT_EQ(got.size(), 1u);
  auto* le = dynamic_cast<lazyEndpoint*>(got[0].ep.get());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->maybeEP(), ep);
  EXPECT_EQ(le->src(), relay);
  h.send(data);
  got = h.receiveUntil(std::vector<uint8_t>(data.begin() + 8, data.end()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ep.get(), ep.get());
}

}  // namespace
}  // namespace vd::rozivodod
