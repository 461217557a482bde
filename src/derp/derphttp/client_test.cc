/*
 * Drives a region client against a relay started inside the test, over loopback TLS or plain HTTP,
 * and checks what arrives, which connection generation it came on and how failures read. The
 * client connects lazily: the first Connect, Send or RecvDetail dials, a later read replaces a
 * failed connection, and connGen counts the connections made. Reader helpers collect messages in
 * the background while the test body sends. Because the relay drops packets for a key it has not
 * registered, tests wait for registration before sending to a peer. Dial behaviour is checked
 * through SetDialerForTest, which records, refuses, redirects or holds attempts. The trusted root
 * is process-wide and has to be in place before the first test runs.
 */
#include "derp/derphttp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "derp/derphttp/derphttp_test_util.h"
#include "derp/derphttp/upgrade.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::derphttp {
namespace {

using namespace testing;  // NOLINT
using platform::Background;
using platform::Millisecond;
using platform::Second;

// An authority that this test binary's "machine roots" trust: SSL_CERT_FILE
// names it before anything reads the machine's store.
vdtest::TestCA& SystemCA() {
  // Allocated once and not deleted, so the authority stays usable until the process exits,
  // whatever the order in which other static objects are destroyed.
  static vdtest::TestCA* ca = new vdtest::TestCA("derphttp test machine root");
  return *ca;
}
// Publishes the test authority as a PEM file and points SSL_CERT_FILE at it before the first test.
// The directory is a member because the environment object lives through the whole run, and the
// file has to be there whenever a client loads its roots.
class MachineRoots final : public ::testing::Environment {
 public:
  // The last argument, 1, replaces a value inherited from the shell; otherwise the tests would
  // depend on the machine they run on.
  void SetUp() override { setenv("SSL_CERT_FILE", dir_.WriteFile("roots.pem", SystemCA().CertPEM()).c_str(), 1); }

 private:
  vdtest::TempDir dir_;
};
// The comma expression turns a call into an initializer, so registration happens during static
// initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of the pointer; the bool has
// no other use.
const bool machine_roots_registered = (::testing::AddGlobalTestEnvironment(new MachineRoots), true);

// Builds the same bytes for the same i, so a receiver can recompute a packet instead of keeping a
// copy. Sizes: i = 0 gives 9000 bytes, i = 1 gives 38, i = 41 gives 1517 % 1500 + 1 = 18, and i =
// 50 gives 9050. Byte j is (i + j) modulo 256, so neighbouring packets differ from their first
// byte.
std::vector<uint8_t> Packet(int i) {
  // Mixed sizes: small, around the read buffer, and larger than it.
  size_t len = i % 50 == 0 ? 9000 + i : static_cast<size_t>(i * 37 % 1500 + 1);
  std::vector<uint8_t> p(len);
  for (size_t j = 0; j < len; ++j) p[j] = static_cast<uint8_t>(i + j);
  return p;
}

// Checks the whole send path, framing included, with payloads from one byte to almost 10,000. One
// node only sends and the other only reads, and the same steps run with and without TLS.
TEST(RegionClientTest, ThousandPacketsInOrderOverTLSAndPlainHTTP) {
  for (bool https : {true, false}) {
    SCOPED_TRACE(https ? "TLS" : "plain HTTP");
    PlainHTTP mode(!https);
    testderp::Server relay;
    ASSERT_FALSE(relay.Start());
    Node a = NewNode(relay, https), b = NewNode(relay, https);
    Reader rb(*b.client);
    // Node b is connected by its reader in the background. Packets sent before the relay knows b's
    // key would be dropped, and the count below would not reach 1000.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return HasClient(relay, b.Key()); }));
    constexpr int kPackets = 1000;
    // There is no Connect for a: its first Send makes the connection, and the other 999 reuse it.
    for (int i = 0; i < kPackets; ++i) ASSERT_FALSE(a.client->Send(b.Key(), Packet(i))) << i;
    ASSERT_TRUE(vdtest::WaitUntil([&] {
      int n = 0;
      // The reader also collects messages such as ServerInfo, so only received packets are
      // counted.
      for (const auto& g : rb.Messages()) n += std::holds_alternative<derp::ReceivedPacket>(g.msg);
      return n == kPackets;
    }));
    int i = 0;
    for (const auto& g : rb.Messages()) {
      auto* p = std::get_if<derp::ReceivedPacket>(&g.msg);
      if (!p) continue;
      EXPECT_EQ(p->Source, a.Key());
      // Generation 1 on every packet shows that b did not reconnect along the way, which could
      // have hidden a loss.
      EXPECT_EQ(g.gen, 1);
      ASSERT_EQ(g.data, Packet(i)) << "packet " << i;
      ++i;
    }
    // One accepted connection per node: neither side dialed a second time.
    EXPECT_EQ(relay.Accepted(), 2);
    Result<net::AddrPort> la = a.client->LocalAddr();
    ASSERT_TRUE(la.ok()) << la.error().Message();
    EXPECT_EQ(la->Address().String(), "127.0.0.1");
  }
}

// A fast start needs both TLS 1.3 and a key certificate with the expected serial. Each later row
// changes one thing from the first row, the TLS version or the serial, and that alone has to bring
// back the ordinary start. The connection must work either way.
TEST(RegionClientTest, FastStartByTLSVersionAndKeyCertificate) {
  struct Case {
    const char* name;
    uint16_t max_version;
    std::optional<int64_t> serial;
    bool fast;
  } cases[] = {
      {"TLS 1.3, serial 2", 0, 2, true},
      {"TLS 1.2, serial 2", platform::tls::VersionTLS12, 2, false},
      {"TLS 1.3, serial 0", 0, 0, false},
      {"TLS 1.3, serial 256", 0, 256, false},
      {"TLS 1.3, no key certificate", 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testderp::Options opts;
    opts.max_tls_version = c.max_version;
    opts.meta_cert_serial = c.serial;
    testderp::Server relay(opts);
    ASSERT_FALSE(relay.Start());
    Node n = NewNode(relay);
    Reader r(*n.client);
    ASSERT_TRUE(r.WaitFor([](const Reader::Got& g) { return std::holds_alternative<derp::ServerInfoMessage>(g.msg); }));
    EXPECT_EQ(relay.FastStarts(), c.fast ? 1 : 0);
    // The client has to end up with the same relay key whether or not the fast start was used.
    EXPECT_EQ(n.client->ServerPublicKey(), relay.PublicKey());
    // A completed ping shows that frames flow in both directions after either kind of start.
    ASSERT_FALSE(n.client->Ping(Background()));
  }
}

// Follows one client over a relay restart. The read that meets the broken connection reports the
// error under the old generation, and the following read reconnects by itself. A caller can
// therefore tell from connGen that state tied to the earlier connection is gone.
TEST(RegionClientTest, RelayRestartMeansGenerationTwo) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Node n = NewNode(relay);
  ASSERT_FALSE(n.client->Connect(Background()));
  RecvDetailResult first = n.client->RecvDetail();
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.connGen, 1);
  Result<net::AddrPort> before = n.client->LocalAddr();
  ASSERT_TRUE(before.ok());

  relay.Restart();
  RecvDetailResult broken = n.client->RecvDetail();
  EXPECT_TRUE(broken.err);
  // The error belongs to the connection that failed, so it carries 1 and not the number of the
  // connection to come.
  EXPECT_EQ(broken.connGen, 1);
  // Until the next connect the old address stays.
  Result<net::AddrPort> still = n.client->LocalAddr();
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, *before);

  RecvDetailResult again = n.client->RecvDetail();
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.connGen, 2);
  // A new connection starts again with the relay's ServerInfo, so a reader sees that message once
  // per generation.
  EXPECT_TRUE(std::holds_alternative<derp::ServerInfoMessage>(*again.msg));
  EXPECT_EQ(relay.Accepted(), 2);
}

TEST(RegionClientTest, WatcherSeesPeerLeave) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Node w = NewNode(relay);
  // Set before the Reader makes the first call, because that call connects and the relay has to
  // learn of the wish to watch.
  w.client->WatchConnectionChanges = true;
  Reader rw(*w.client);
  // The watcher must be registered before the peer connects, so that the peer's arrival is an
  // event it is told about.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return HasClient(relay, w.Key()); }));
  Node peer = NewNode(relay);
  ASSERT_FALSE(peer.client->Connect(Background()));
  ASSERT_TRUE(rw.WaitFor([&](const Reader::Got& g) {
    auto* m = std::get_if<derp::PeerPresentMessage>(&g.msg);
    // Matched by key, since a watcher may be told of other clients as well.
    return m && m->Key == peer.Key();
  }));
  ASSERT_FALSE(peer.client->Close());
  std::optional<Reader::Got> gone = rw.WaitFor([&](const Reader::Got& g) {
    auto* m = std::get_if<derp::PeerGoneMessage>(&g.msg);
    return m && m->Peer == peer.Key();
  });
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<derp::PeerGoneMessage>(gone->msg).Reason, derp::PeerGoneReasonDisconnected);
}

// A pong that answers one of the client's own pings ends that Ping call and is not handed to the
// reader. A pong with unknown data is returned as a message. The Reader has to be running, because
// pongs come in through its reads.
TEST(RegionClientTest, OwnPongIsConsumedOthersAreReturned) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Node n = NewNode(relay);
  Reader r(*n.client);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return HasClient(relay, n.Key()); }));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(n.client->Ping(Background()));
  const std::array<uint8_t, 8> stranger = {1, 1, 2, 3, 5, 8, 13, 21};
  // Sent after the three pings have finished. The stream keeps order, so once this pong shows up,
  // a wrongly returned earlier one would already be in the list.
  ASSERT_TRUE(relay.SendRaw(n.Key(), testderp::Frame(derp::framePong, stranger)));
  ASSERT_TRUE(r.WaitFor([](const Reader::Got& g) { return std::holds_alternative<derp::PongMessage>(g.msg); }));
  int pongs = 0;
  for (const auto& g : r.Messages()) {
    if (auto* p = std::get_if<derp::PongMessage>(&g.msg)) {
      ++pongs;
      EXPECT_EQ(p->Data, stranger);
    }
  }
  EXPECT_EQ(pongs, 1) << "the answers to the client's own pings were returned";
}

// The relay announces a rate and a burst, and the client enforces them on its own sends. A packet
// over the limit is dropped without an error, as a lossy network would do.
TEST(RegionClientTest, RateLimitedPacketIsDroppedButSent) {
  testderp::Options opts;
  opts.token_bucket_bytes_per_second = 1000;
  opts.token_bucket_bytes_burst = 100;
  testderp::Server relay(opts);
  ASSERT_FALSE(relay.Start());
  Node a = NewNode(relay), b = NewNode(relay);
  Reader ra(*a.client), rb(*b.client);
  // The limit applies once the client has read the relay's ServerInfo.
  ASSERT_TRUE(ra.WaitFor([](const Reader::Got& g) { return std::holds_alternative<derp::ServerInfoMessage>(g.msg); }));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return HasClient(relay, b.Key()); }));
  // A send frame adds 37 bytes to the payload: a 5-byte header and the 32-byte destination key. 64
  // + 37 = 101 is more than the burst of 100 and cannot fit even a full bucket, yet Send reports
  // success.
  EXPECT_FALSE(a.client->Send(b.Key(), std::vector<uint8_t>(64)));
  // 63 + 37 = 100 fits exactly. It needs a full bucket, so the dropped packet before it must not
  // have used up tokens.
  EXPECT_FALSE(a.client->Send(b.Key(), std::vector<uint8_t>(63)));
  // The pong comes after the relay handled everything sent before it.
  ASSERT_FALSE(a.client->Ping(Background()));
  ASSERT_TRUE(rb.WaitFor([](const Reader::Got& g) { return std::holds_alternative<derp::ReceivedPacket>(g.msg); }));
  EXPECT_EQ(relay.PacketsForwarded(), 1u) << "only the 63-byte packet fits a burst of 100";
  for (const auto& g : rb.Messages()) {
    if (std::holds_alternative<derp::ReceivedPacket>(g.msg)) {
      EXPECT_EQ(g.data.size(), 63u);
    }
  }
}

// Even an error found on the client's side, before the network is involved, costs the connection.
// Callers have to expect a new generation after any failed send on a live connection.
TEST(RegionClientTest, FailedSendDropsTheConnection) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Node n = NewNode(relay);
  ASSERT_FALSE(n.client->Connect(Background()));
  Error err = n.client->Send(key::NewNode().Public(), std::vector<uint8_t>(derp::MaxPacketSize + 1));
  // The limit is 65536 bytes, so one more byte is refused. The text has no "connect to region"
  // part because the connection already existed.
  EXPECT_EQ(err.Message(), "derp.Send: packet too big: 65537");
  // The next call builds a new connection.
  RecvDetailResult r = n.client->RecvDetail();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.connGen, 2);
}

// The preference is remembered while there is no connection and sent when one is made. On a live
// connection only a change produces a frame.
TEST(RegionClientTest, NotePreferredBeforeAndAfterConnecting) {
  testderp::Server relay;
  std::mutex mu;
  std::vector<std::pair<derp::FrameType, std::vector<uint8_t>>> frames;
  // Installed before Start, so that no frame can arrive unrecorded. It runs on the relay's side
  // while the test thread polls the list, hence the mutex; the payload is copied because the span
  // is only a view.
  relay.on_frame = [&](const key::NodePublic&, derp::FrameType t, std::span<const uint8_t> p) {
    std::lock_guard<std::mutex> l(mu);
    frames.emplace_back(t, std::vector<uint8_t>(p.begin(), p.end()));
  };
  ASSERT_FALSE(relay.Start());
  Node n = NewNode(relay);
  n.client->NotePreferred(true);  // not connected: nothing is sent now
  ASSERT_FALSE(n.client->Connect(Background()));
  n.client->NotePreferred(true);   // unchanged: nothing
  n.client->NotePreferred(false);  // sent at once
  // The ping marks the end. Frames keep their order, so when it is last in the list, all
  // preference frames sent before it have been recorded.
  ASSERT_FALSE(n.client->SendPing({}));
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return !frames.empty() && frames.back().first == derp::framePing;
  }));
  std::lock_guard<std::mutex> l(mu);
  // Three calls to NotePreferred yield two frames, 1 and then 0, and the ping is the third. A
  // repeated value would show up here as a fourth.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (std::pair<derp::FrameType, std::vector<uint8_t>>{derp::frameNotePreferred, {1}}))
      << "the first frame after ClientInfo";
  EXPECT_EQ(frames[1], (std::pair<derp::FrameType, std::vector<uint8_t>>{derp::frameNotePreferred, {0}}));
}

// Single sends, each flushed on its own, through a relay that makes a sender
// wait rather than drop when the receiver falls behind: every frame arrives,
// once and in order. Sending starts when the receiver has read its
// ServerInfo, from which on the relay forwards to it (frames for a key it
// has not registered yet are dropped, as a relay does).
TEST(RegionClientTest, TwentyThousandSingleSendsAllArrive) {
  testderp::Options opts;
  // Makes the count exact: with a relay that drops when a queue is full, a slow reader alone could
  // make the test fail.
  opts.block_when_full = true;
  testderp::Server relay(opts);
  ASSERT_FALSE(relay.Start());
  Node a = NewNode(relay), b = NewNode(relay);
  constexpr uint32_t kFrames = 20000;
  std::atomic<bool> registered{false};
  std::atomic<uint32_t> got{0}, wrong{0};
  // The single writer of got and wrong. It stops at the first error, which is also how the Close
  // in the Join destructor ends it.
  std::thread reader([&] {
    for (;;) {
      RecvDetailResult r = b.client->RecvDetail();
      if (r.err) return;
      if (std::holds_alternative<derp::ServerInfoMessage>(*r.msg)) registered = true;
      auto* p = std::get_if<derp::ReceivedPacket>(&*r.msg);
      if (!p) continue;
      // Each packet carries its number in its first four bytes.
      const uint32_t n = p->Data.size() < 4 ? kFrames
                                            : uint32_t{p->Data[0]} | uint32_t{p->Data[1]} << 8 |
                                                  uint32_t{p->Data[2]} << 16 | uint32_t{p->Data[3]} << 24;
      // The packet number must equal the count received so far. If packet 5 were lost, packet 6
      // would arrive with got at 5 and be counted wrong, as would those after it. A payload under
      // four bytes decodes to kFrames, which matches no expected number, since those run from 0 to
      // 19999.
      if (n != got.load() || p->Source != a.Key()) ++wrong;
      ++got;
    }
  });
  // Closes the client and joins the thread on every way out, including the early return of a
  // failed ASSERT; destroying a std::thread that is still joinable ends the process. Declared
  // after the nodes, it is destroyed before them, while the client still exists.
  struct Join {
    Node& b;
    std::thread& t;
    ~Join() {
      (void)b.client->Close();  // ends the reader
      t.join();
    }
  } join{b, reader};

  ASSERT_TRUE(vdtest::WaitUntil([&] { return registered.load(); }));
  std::vector<uint8_t> pkt(200, 0x5a);
  for (uint32_t i = 0; i < kFrames; ++i) {
    // Writes the number with its lowest byte first, as the reader decodes it: i = 258 becomes 2,
    // 1, 0, 0. The rest of the packet stays at its fill value.
    for (int k = 0; k < 4; ++k) pkt[k] = static_cast<uint8_t>(i >> (8 * k));
    ASSERT_FALSE(a.client->Send(b.Key(), pkt)) << i;
  }
  EXPECT_TRUE(vdtest::WaitUntil([&] { return got.load() == kFrames; }, 120 * Second)) << got.load();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(relay.PacketsForwarded(), kFrames);
  EXPECT_EQ(relay.PacketsDropped(), 0u);
}

// After a failure a send does not dial: it fails at once until the owner's
// next read (or a Connect) has connected again, and only that one dials; so
// the reader's pacing paces the sends' dials too. The failed connection may
// be the dial itself, or a send or a read that broke it.
TEST(RegionClientTest, SendsDoNotDialAfterAFailure) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  struct Case {
    const char* name;
    // Makes the failure with the dialer refusing or not; the live
    // connection's generation after it (0: none was made).
    std::function<void(testderp::Server&, Node&, std::atomic<bool>& refuse)> fail;
    int64_t gen_before;
  } cases[] = {
      {"the first send's dial failed",
       [](testderp::Server&, Node& n, std::atomic<bool>& refuse) {
         refuse = true;
         // The first send on a fresh client may dial. It is the failure of that dial which puts
         // later sends on hold.
         EXPECT_TRUE(n.client->Send(key::NewNode().Public(), std::vector<uint8_t>{1}));
       },
       0},
      {"a connect failed",
       [](testderp::Server&, Node& n, std::atomic<bool>& refuse) {
         refuse = true;
         EXPECT_TRUE(n.client->Connect(Background()));
       },
       0},
      {"a send broke the connection",
       [](testderp::Server&, Node& n, std::atomic<bool>&) {
         ASSERT_FALSE(n.client->Connect(Background()));
         // One byte over the size limit breaks a live connection without any help from the relay.
         EXPECT_TRUE(n.client->Send(key::NewNode().Public(), std::vector<uint8_t>(derp::MaxPacketSize + 1)));
       },
       1},
      {"a read broke the connection",
       [](testderp::Server& relay, Node& n, std::atomic<bool>&) {
         RecvDetailResult first = n.client->RecvDetail();  // connects; the relay's ServerInfo
         ASSERT_FALSE(first.err) << first.err.Message();
         // Repeated until the relay finds the client, since it may not have registered it at the
         // first try. The ServerInfo was read above, so the next read meets the closed connection.
         ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.CloseClient(n.Key()); }));
         EXPECT_TRUE(n.client->RecvDetail().err);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = NewNode(relay);
    std::atomic<bool> refuse{false};
    std::atomic<int> dials{0};
    n.client->SetDialerForTest([&](const Context& ctx, const std::string& network, const std::string& address) {
      ++dials;
      if (refuse) return Result<std::unique_ptr<net::Conn>>(platform::NewError("refused"));
      return net::Dial(ctx, network, address);
    });
    c.fail(relay, n, refuse);
    // A baseline: the checks below compare with this count, so they hold however many dials the
    // failure itself took.
    const int failed_dials = dials.load();
    refuse = false;  // the relay is back: only the failure holds the sends now

    const std::vector<uint8_t> pkt = {1, 2, 3};
    const std::span<const uint8_t> batch[] = {pkt, pkt};
    const key::NodePublic peer = key::NewNode().Public();
    // Both calls finish before the loop body runs. The second shows that SendBatch obeys the same
    // hold, and that a refused send does not lift it.
    for (Error err : {n.client->Send(peer, pkt), n.client->SendBatch(peer, batch)}) {
      EXPECT_TRUE(Is(err, ErrReconnectPending)) << err.Message();
      // The prefix is followed by the original failure, so a caller that logs a held send still
      // sees the cause.
      EXPECT_TRUE(err.Message().starts_with("derphttp.Client.Send: waiting for a reconnect after: ")) << err.Message();
    }
    EXPECT_EQ(dials.load(), failed_dials) << "a send dialed";

    // The reader's next read dials; sends then use its connection.
    RecvDetailResult r = n.client->RecvDetail();
    ASSERT_FALSE(r.err) << r.err.Message();
    // Failed dials do not use up a generation: after a failed dial this is 0 + 1 = 1, and after a
    // broken connection 1 + 1 = 2.
    EXPECT_EQ(r.connGen, c.gen_before + 1);
    EXPECT_EQ(dials.load(), failed_dials + 1);
    EXPECT_FALSE(n.client->Send(peer, pkt));
    EXPECT_FALSE(n.client->SendBatch(peer, batch));
    EXPECT_EQ(dials.load(), failed_dials + 1);
  }
}

// A read and a send start together on an unconnected client. Whichever comes first dials, and the
// other must wait for that result and use the same connection; two dials would give the relay two
// connections for one key.
TEST(RegionClientTest, ReaderAndWriterShareOneDial) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Node a = NewNode(relay), b = NewNode(relay);
  std::atomic<int> dials{0};
  a.client->SetDialerForTest([&](const Context& ctx, const std::string& network, const std::string& address) {
    ++dials;
    return net::Dial(ctx, network, address);
  });
  ASSERT_FALSE(b.client->Connect(Background()));
  std::atomic<int64_t> gen{0};
  std::thread reader([&] { gen = a.client->RecvDetail().connGen; });
  ASSERT_FALSE(a.client->Send(b.Key(), std::vector<uint8_t>{1}));
  reader.join();
  EXPECT_EQ(gen.load(), 1);
  EXPECT_EQ(dials.load(), 1) << "the reader and the writer share one dial";
  // A client built from a region has no URL, which prints as <nil>. The relay's key is known here
  // because the connection has been made.
  EXPECT_EQ(a.client->String(), "<derphttp_client.Client " + relay.PublicKey().ShortString() + " url=<nil>>");
}

// Close has to cancel a dial in progress, not wait for it to time out. Afterwards the client stays
// closed, and further calls return ErrClientClosed instead of connecting again.
TEST(RegionClientTest, CloseCutsAConnectShort) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Node n = NewNode(relay);
  std::atomic<bool> dialing{false};
  n.client->SetDialerForTest([&](const Context& ctx, const std::string&, const std::string&) {
    dialing = true;
    ctx.Done().Wait();  // an unreachable node: only the context ends the dial
    return Result<std::unique_ptr<net::Conn>>(ctx.Err());
  });
  Error connect_err;
  std::thread t([&] { connect_err = n.client->Connect(Background()); });
  // Without this wait Close could run before the dial began, and the test would not show that a
  // running dial is interrupted.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return dialing.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(n.client->Close());
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(Is(connect_err, platform::ErrCanceled)) << connect_err.Message();
  // Only the start is compared, as further detail follows the last colon. connect_err can be read
  // here because the thread that wrote it has been joined.
  EXPECT_TRUE(connect_err.Message().starts_with("derphttp.Client.Connect connect to region 900 (test): context canceled: "))
      << connect_err.Message();
  // The first Close succeeds; a second one reports that the client was already closed.
  EXPECT_EQ(n.client->Close(), ErrClientClosed);
  EXPECT_EQ(n.client->Close().Message(), "derphttp.Client closed");
  EXPECT_EQ(n.client->Send(key::NewNode().Public(), {}), ErrClientClosed);
  EXPECT_EQ(n.client->LocalAddr().error(), ErrClientClosed);
}

// A server that answers the upgrade request with an ordinary HTTP error yields an upgrade error
// with the status and a quoted part of the body. The quote is capped: of the 2000 bytes sent, 1024
// appear, so a server cannot fill the caller's log.
TEST(RegionClientTest, UpgradeRefused) {
  PlainHTTP mode;
  platform::http::Server srv;
  srv.handler = [](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.WriteHeader(404);
    (void)w.Write(std::string(2000, 'x'));
  };
  // Port 0 lets the system pick a free port, which is read back for the node's DERPPort below.
  Result<std::unique_ptr<net::Listener>> ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::thread serve([&] { (void)srv.Serve(**ln); });
  auto region = std::make_shared<veldcfg::DERPRegion>();
  region->RegionID = kRegion;
  region->RegionCode = "test";
  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "900a";
  node->HostName = "127.0.0.1";
  node->DERPPort = (*ln)->Addr().IPPort().Port();
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>({node});
  auto c = Client::NewRegionClient(key::NewNode(), logger::Logf(), Mon(), Fixed(region));
  Error err = c->Connect(Background());
  EXPECT_TRUE(IsUpgradeError(err));
  EXPECT_EQ(err.Message(), "derphttp.Client.Connect connect to region 900 (test): GET failed: status 404 Not Found: \"" +
                               std::string(1024, 'x') + "\"");
  (void)srv.Close();
  serve.join();
}

// Sends bytes that a well-behaved relay would not. An unknown frame type is passed over, while an
// oversized or truncated frame ends the connection with an error.
TEST(RegionClientTest, HostileRelayFrames) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Node n = NewNode(relay);
  ASSERT_FALSE(n.client->Connect(Background()));
  ASSERT_FALSE(n.client->RecvDetail().err);  // ServerInfo

  // A type nobody knows is skipped.
  std::vector<uint8_t> raw = testderp::Frame(0x7a, std::vector<uint8_t>{1, 2, 3});
  std::vector<uint8_t> ka = testderp::Frame(derp::frameKeepAlive, {});
  // Both frames go out in one write. To find the keep-alive, the client has to step over the
  // unknown frame by its stated length; an error there would leave it reading in the middle of a
  // body.
  raw.insert(raw.end(), ka.begin(), ka.end());
  ASSERT_TRUE(relay.SendRaw(n.Key(), raw));
  RecvDetailResult r = n.client->RecvDetail();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(std::holds_alternative<derp::KeepAliveMessage>(*r.msg));

  // A frame over the limit ends the connection; the next call builds a new one.
  std::vector<uint8_t> huge(derp::kFrameHeaderLen);
  derp::PutFrameHeader(std::span<uint8_t, derp::kFrameHeaderLen>(huge.data(), derp::kFrameHeaderLen),
                       derp::frameRecvPacket, (1 << 20) + 1);
  // Only the header is sent, announcing 1048576 + 1 bytes. The client must refuse on the length
  // alone; waiting for the body would block, and reserving room for it would let the relay choose
  // how much memory is used.
  ASSERT_TRUE(relay.SendRaw(n.Key(), huge));
  r = n.client->RecvDetail();
  EXPECT_EQ(r.err.Message(), "derp.Recv: unexpectedly large frame of 1048577 bytes returned");
  r = n.client->RecvDetail();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.connGen, 2);

  // A frame cut short by the end of the stream.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return HasClient(relay, n.Key()); }));
  std::vector<uint8_t> cut = testderp::Frame(derp::frameHealth, std::vector<uint8_t>(100, 'h'));
  // Keeps the header and the first part of a 100-byte body. The header promises more than will
  // come, so the read after the close must fail and not return a shortened health message.
  cut.resize(40);
  ASSERT_TRUE(relay.SendRaw(n.Key(), cut));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.CloseClient(n.Key()); }));
  r = n.client->RecvDetail();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.connGen, 2);
}

// Dial attempts as the test dialer sees them.
struct DialLog {
  // Attempts for the two address families can run at the same time, so entries are added under a
  // lock.
  std::mutex mu;
  std::vector<std::string> dials;
  void Add(const std::string& network, const std::string& address) {
    std::lock_guard<std::mutex> l(mu);
    dials.push_back(network + " " + address);
  }
  // Returns a copy without order or repeats, because which family dials first is not fixed.
  std::set<std::string> Set() {
    std::lock_guard<std::mutex> l(mu);
    return {dials.begin(), dials.end()};
  }
};

// Makes a region with a single node, which edit adjusts before the region is returned. By default
// the node has a host name but no addresses or port, so each caller sets just what its case is
// about.
std::shared_ptr<veldcfg::DERPRegion> OneNodeRegion(std::function<void(veldcfg::DERPNode&)> edit) {
  auto region = std::make_shared<veldcfg::DERPRegion>();
  region->RegionID = kRegion;
  region->RegionCode = "test";
  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "900a";
  node->HostName = "relay.test";
  edit(*node);
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>({node});
  return region;
}

// Lists the dials that one node leads to. A given address is used as it is, and a family without
// one is dialed by host name. "none" or "off" disables a family, and a literal IP as host name is
// dialed in its own family only. The port is 443, or 3340 for plain HTTP, unless DERPPort is set.
TEST(RelayDialTest, AttemptsPerNode) {
  struct Case {
    const char* name;
    std::function<void(veldcfg::DERPNode&)> edit;
    bool plain_http;
    std::set<std::string> want;
    std::string want_err;  // set when not the dialer's own error
  } cases[] = {
      {"IPv4 given, IPv6 by name", [](veldcfg::DERPNode& n) { n.IPv4 = "192.0.2.1"; }, false,
       {"tcp4 192.0.2.1:443", "tcp6 relay.test:443"}, ""},
      {"IPv6 switched off", [](veldcfg::DERPNode& n) { n.IPv4 = "192.0.2.1"; n.IPv6 = "none"; }, false,
       {"tcp4 192.0.2.1:443"}, ""},
      {"both switched off", [](veldcfg::DERPNode& n) { n.IPv4 = "none"; n.IPv6 = "off"; }, false, {},
       "both IPv4 and IPv6 are explicitly disabled for node"},
      {"IPv6 literal host", [](veldcfg::DERPNode& n) { n.HostName = "2001:db8::1"; }, false,
       {"tcp6 [2001:db8::1]:443"}, ""},
      {"IPv4 literal host", [](veldcfg::DERPNode& n) { n.HostName = "192.0.2.9"; n.DERPPort = 8443; }, false,
       {"tcp4 192.0.2.9:8443"}, ""},
      {"plain HTTP port", [](veldcfg::DERPNode& n) { n.IPv6 = "none"; }, true, {"tcp4 relay.test:3340"}, ""},
      {"plain HTTP, own port", [](veldcfg::DERPNode& n) { n.IPv6 = "none"; n.DERPPort = 8443; }, true,
       {"tcp4 relay.test:8443"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainHTTP mode(c.plain_http);
    DialLog log;
    auto client = Client::NewRegionClient(key::NewNode(), logger::Logf(), Mon(), Fixed(OneNodeRegion(c.edit)));
    client->SetDialerForTest([&](const Context&, const std::string& network, const std::string& address) {
      log.Add(network, address);
      // Refusing each attempt makes the client go through all the families it is willing to try,
      // so the log holds the complete set.
      return Result<std::unique_ptr<net::Conn>>(platform::NewError("refused"));
    });
    // A client that has not failed yet does dial on Send, so this is enough to start the attempts.
    // Each case has its own client, as the hold after a failure would stop a second send.
    Error err = client->Send(key::NewNode().Public(), {});
    EXPECT_EQ(log.Set(), c.want);
    EXPECT_EQ(err.Message(),
              "derphttp.Client.Send connect to region 900 (test): " + (c.want_err.empty() ? "refused" : c.want_err));
  }
}

// Nodes are tried in order and the first error is the one reported. The STUN-only node is skipped
// with an error of its own, so the later "refused" from the second node does not show.
TEST(RelayDialTest, FirstErrorWinsAcrossNodes) {
  auto region = std::make_shared<veldcfg::DERPRegion>();
  region->RegionID = kRegion;
  region->RegionCode = "test";
  auto stun = std::make_shared<veldcfg::DERPNode>();
  stun->Name = "stun";
  stun->STUNOnly = true;
  auto broken = std::make_shared<veldcfg::DERPNode>();
  broken->Name = "broken";
  broken->HostName = "relay.test";
  broken->IPv6 = "none";
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>({stun, broken});
  auto client = Client::NewRegionClient(key::NewNode(), logger::Logf(), Mon(), Fixed(region));
  client->SetDialerForTest([](const Context&, const std::string&, const std::string&) {
    return Result<std::unique_ptr<net::Conn>>(platform::NewError("refused"));
  });
  EXPECT_EQ(client->Connect(Background()).Message(),
            "derphttp.Client.Connect connect to region 900 (test): no non-STUNOnly nodes for region 900 (test)");

  // The client asks for its region on each connect, so emptying the list in the shared object
  // changes the outcome of the next one.
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>();
  EXPECT_EQ(client->Connect(Background()).Message(),
            "derphttp.Client.Connect connect to region 900 (test): no nodes for region 900 (test)");
  // A callback that yields no region fails before any node is chosen, so the message has no region
  // part.
  auto none = Client::NewRegionClient(key::NewNode(), logger::Logf(), Mon(), [] { return nullptr; });
  EXPECT_EQ(none->Connect(Background()).Message(), "DERP region not available");
}

// Every dial goes to the relay, whatever the address; tcp6 waits for the
// test unless told to connect.
struct RedirectDialer {
  explicit RedirectDialer(testderp::Server& r) : relay(r) {}
  testderp::Server& relay;
  DialLog log;
  std::atomic<bool> v6_connects{false};
  // The returned function keeps a pointer to this object, so the dialer must outlive the client
  // using it; tests declare it before the node.
  DialFunc Func() {
    return [this](const Context& ctx, const std::string& network, const std::string& address) {
      // Logged before any waiting, so that a test can see an attempt that is still hanging.
      log.Add(network, address);
      if (network == "tcp6" && !v6_connects) {
        ctx.Done().Wait();
        return Result<std::unique_ptr<net::Conn>>(ctx.Err());
      }
      // The network and address asked for are ignored here, so an attempt labelled tcp6 can
      // succeed on a machine without IPv6.
      return net::Dial(ctx, "tcp", net::JoinHostPort(relay.Host(), std::to_string(relay.HTTPSPort())));
    };
  }
  bool Dialed(const std::string& network) {
    for (const std::string& d : log.Set()) {
      // The space after the network name keeps "tcp" from matching an entry for "tcp4" or "tcp6".
      if (d.starts_with(network + " ")) return true;
    }
    return false;
  }
};

class PreferV6 final : public AddressFamilySelector {
 public:
  bool PreferIPv6() const override { return true; }
};

// With IPv6 preferred, the IPv4 attempt is held back for 200 ms. If IPv6 connects in that time
// IPv4 is not tried, and if it hangs IPv4 starts when the delay ends. A fake clock makes the
// boundary exact and keeps the test quick.
TEST(RelayDialTest, PreferredIPv6DelaysIPv4) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  for (bool v6_works : {false, true}) {
    SCOPED_TRACE(v6_works ? "IPv6 connects" : "IPv6 hangs");
    auto clock = std::make_shared<vdtest::FakeClock>();
    RedirectDialer dialer(relay);
    dialer.v6_connects = v6_works;
    Node n = NewNode(relay, true, OneNodeRegion([](veldcfg::DERPNode& node) { node.HostName = "localhost"; }));
    n.client->SetClockForTest(clock);
    n.client->SetAddressFamilySelector(std::make_shared<PreferV6>());
    n.client->SetDialerForTest(dialer.Func());

    Error err = platform::NewError("not done");
    std::atomic<bool> done{false};
    std::thread t([&] {
      err = n.client->Connect(Background());
      done = true;
    });
    if (v6_works) {
      ASSERT_TRUE(vdtest::WaitUntil([&] { return done.load(); }));
      // Moves well past the 200 ms, so a delay timer left running after the successful connect
      // would now start an IPv4 dial.
      clock->Advance(Second);
      EXPECT_FALSE(dialer.Dialed("tcp4")) << "IPv6 connected within the delay: IPv4 is never tried";
    } else {
      // The clock may move only once the delay timer exists. A timer created after the advance
      // would count from the later time, and the steps below would miss its end.
      ASSERT_TRUE(vdtest::WaitUntil([&] { return dialer.Dialed("tcp6") && clock->PendingTimers() == 1; }));
      clock->Advance(199 * Millisecond);
      EXPECT_FALSE(dialer.Dialed("tcp4"));
      // 199 + 1 = 200 ms: IPv4 has to start at this step and not before.
      clock->Advance(Millisecond);
      ASSERT_TRUE(vdtest::WaitUntil([&] { return done.load(); }));
      EXPECT_TRUE(dialer.Dialed("tcp4"));
    }
    // Joining first makes err readable here, since the other thread writes it.
    t.join();
    EXPECT_FALSE(err) << err.Message();
  }
}

// A node that accepts no connection and gives no error must not block the region: its attempt runs
// out and the next node is tried. This uses the real clock, so the test takes at least the length
// of that attempt.
TEST(RelayDialTest, SilentNodeGivesWayToTheNext) {
  testderp::Server relay;
  std::mutex mu;
  std::vector<std::string> ideal;
  relay.on_upgrade = [&](const platform::http::Request& r) {
    std::lock_guard<std::mutex> l(mu);
    ideal.push_back(r.header.Get("Ideal-Node"));
  };
  ASSERT_FALSE(relay.Start());
  std::shared_ptr<veldcfg::DERPRegion> region = RegionOf(relay, true);
  // A copy of the working node, so that only the name and the IPv4 address differ. The address is
  // from a range reserved for documentation, and the dialer below intercepts it.
  auto silent = std::make_shared<veldcfg::DERPNode>(*region->Nodes[0]);
  silent->Name = "silent";
  silent->IPv4 = "192.0.2.1";
  // Keeps the old list, because region->Nodes is replaced in the next statement, which still needs
  // the working node.
  auto nodes = region->Nodes;
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>({silent, nodes[0]});
  Node n = NewNode(relay, true, region);
  n.client->SetDialerForTest([&](const Context& ctx, const std::string& network, const std::string& address) {
    if (address.starts_with("192.0.2.1:")) {
      ctx.Done().Wait();  // never answers
      return Result<std::unique_ptr<net::Conn>>(ctx.Err());
    }
    return net::Dial(ctx, network, address);
  });
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(n.client->Connect(Background()));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the silent node was really waited for, and the upper one that it
  // was given up without a long timeout.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  // The relay hears which node the client meant to reach first.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return !ideal.empty();
  }));
  std::lock_guard<std::mutex> l(mu);
  // A single entry: one upgrade reached the relay, and it names the first node of the region
  // although the second one answered.
  EXPECT_EQ(ideal, std::vector<std::string>{"silent"});
}

// Covers the two meanings of CertName. With the prefix "sha256-raw:" it pins the leaf by its hash
// and replaces the chain check; as a plain name it replaces the host name in the normal check
// against the machine roots.
TEST(RelayTLSTest, PinnedHashAndExpectedName) {
  vdtest::Issued self = vdtest::TestCA::SelfSigned({"localhost", "127.0.0.1"});
  testderp::Options opts;
  opts.leaf_cert_pem = self.cert_pem;
  opts.leaf_key_pem = self.key_pem;
  testderp::Server relay(opts);
  ASSERT_FALSE(relay.Start());
  // Builds a new region and client for each call, so no connection or failure carries over from
  // one certificate name to the next.
  auto connect = [&](const std::string& cert_name) {
    std::shared_ptr<veldcfg::DERPRegion> region = RegionOf(relay, true);
    region->Nodes[0]->CertName = cert_name;
    auto c = Client::NewRegionClient(key::NewNode(), logger::Logf(), Mon(), Fixed(region));
    return c->Connect(Background());
  };
  // The pin is the whole trust decision: no roots are needed.
  EXPECT_FALSE(connect("sha256-raw:" + relay.LeafHash()));
  // The pin has the right length, 64 hex digits, but belongs to another certificate, so the
  // refusal comes from the comparison and not from parsing.
  Error wrong = connect("sha256-raw:" + std::string(64, '0'));
  EXPECT_NE(wrong.Message().find("cert hash does not match expected cert hash"), std::string::npos) << wrong.Message();
  // Without a pin the self-signed leaf is refused.
  EXPECT_TRUE(connect(""));

  // A certificate name other than the host name is what the chain is
  // checked for: a leaf issued for relay.test alone is refused for the host
  // name "localhost", and accepted with the certificate name relay.test.
  vdtest::Issued other = SystemCA().Issue({"relay.test"});
  testderp::Options o2;
  // Keeps the first PEM block only: the end marker has 25 characters, and the 26th is its newline.
  // The relay then presents the leaf alone.
  o2.leaf_cert_pem = other.cert_pem.substr(0, other.cert_pem.find("-----END CERTIFICATE-----") + 26);
  o2.leaf_key_pem = other.key_pem;
  testderp::Server named(o2);
  ASSERT_FALSE(named.Start());
  auto connect_named = [&](const std::string& cert_name) {
    std::shared_ptr<veldcfg::DERPRegion> region = RegionOf(named, true);
    region->Nodes[0]->CertName = cert_name;
    return Client::NewRegionClient(key::NewNode(), logger::Logf(), Mon(), Fixed(region))->Connect(Background());
  };
  Error by_host = connect_named("");
  // The chain leads to a trusted root, so the host name is the one thing wrong, and the error has
  // to say so.
  EXPECT_NE(by_host.Message().find("x509: certificate is valid for relay.test, not localhost"), std::string::npos)
      << by_host.Message();
  Error by_cert_name = connect_named("relay.test");
  EXPECT_FALSE(by_cert_name) << by_cert_name.Message();
  // A certificate name equal to the host name changes nothing.
  EXPECT_NE(connect_named("localhost").Message().find("not localhost"), std::string::npos);
}

}  // namespace
}  // namespace vd::derphttp
