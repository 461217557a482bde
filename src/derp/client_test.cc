/*
 * These tests run a real Client against a relay end that the test plays itself, writing the frames
 * a relay would send and reading back what the client put on the wire. The first groups cover the
 * handshake and the send calls, including the rate limit. The writer tests put a gated connection
 * under the client, so a write can be held or failed while a second thread keeps sending; they
 * open the gate before asserting, because a held writer would block the clean-up. The last group
 * covers Recv: how long packet bytes last, which frames are skipped, and how the first error
 * sticks.
 */
#include "derp/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "derp/derp_test_util.h"
#include "platform/net/forwarding_conn.h"
#include "platform/sync/mutex.h"
#include "util/clientmetric/clientmetric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::derp {
namespace {

using testing::Bytes;
using testing::Greeting;
using testing::RelayEnd;

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A greeting is the magic and the 32-byte key, 40 bytes in all, and may carry more up to the
// 1024-byte read limit. The client reads into a 40-byte buffer and accepts the short-buffer
// result, so 41 and 1024 bytes pass while 1025 is refused from the header alone.
TEST(NewClientTest, Greetings) {
  struct Case {
    const char* name;
    FrameType type;
    size_t extra;       // bytes after the key
    bool corrupt_magic;
    std::string want_err;  // empty: accepted
  } cases[] = {
      {"exactly 40 bytes", frameServerKey, 0, false, ""},
      {"41 bytes", frameServerKey, 1, false, ""},
      {"1024 bytes", frameServerKey, 1024 - 40, false, ""},
      {"1025 bytes", frameServerKey, 1025 - 40, false,
       "derp.Client: failed to receive server key: frame header size 1025 exceeds reader limit of 1024"},
      {"wrong magic", frameServerKey, 0, true, "derp.Client: failed to receive server key: invalid server greeting"},
      {"another frame first", frameKeepAlive, 0, false,
       "derp.Client: failed to receive server key: invalid server greeting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayEnd e;
    std::vector<uint8_t> g = Greeting(e.relay.Public(), c.extra);
    // One flipped bit in the first byte is enough, since the whole magic is compared.
    if (c.corrupt_magic) g[0] ^= 1;
    e.WriteFrame(c.type, g);
    // Queued before the client exists, so it sits directly behind the greeting; leftover greeting
    // bytes would be taken for its header.
    e.WriteFrame(frameHealth, Bytes("after"));
    Result<std::unique_ptr<Client>> client = e.Connect({CanAckPings(true)});
    if (!c.want_err.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ((*client)->ServerPublicKey(), e.relay.Public());
    EXPECT_EQ(e.ReadClientInfoJSON(), R"({"version":2,"CanAckPings":true})");
    // The greeting's extra bytes were consumed: the next frame reads whole.
    Result<ReceivedMessage> m = (*client)->Recv();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(std::get<HealthMessage>(*m).Problem, "after");
  }
}

TEST(NewClientTest, OptionsAndRefusals) {
  {
    RelayEnd e;
    std::vector<uint8_t> g = Greeting(e.relay.Public());
    g.pop_back();  // 39 bytes
    e.WriteFrame(frameServerKey, g);
    EXPECT_EQ(e.Connect().error().Message(), "derp.Client: failed to receive server key: invalid server greeting");
  }
  {
    RelayEnd e;
    // Options are applied and checked before the connection is touched, so these refusals need no
    // greeting on the stream.
    EXPECT_EQ(e.Connect({CanAckPings(true), nullptr}).error().Message(), "nil ClientOpt");
    EXPECT_EQ(e.Connect({AppName(std::string(33, 'x'))}).error().Message(),
              "invalid AppName \"" + std::string(33, 'x') + "\"");
    EXPECT_EQ(e.Connect({AppName("a\x7f")}).error().Message(), R"(invalid AppName "a\x7f")");
    // The message quotes at most 40 characters of the name, so 50 come back as 40, while the 33
    // above are shown whole.
    EXPECT_EQ(e.Connect({AppName(std::string(50, 'y'))}).error().Message(),
              "invalid AppName \"" + std::string(40, 'y') + "\"");
  }
  {
    // A relay that greets with the zero key cannot be sealed to.
    RelayEnd e;
    // The greeting itself is accepted, as only its type, length and magic are checked; the failure
    // comes one step later, when the client info is sealed to the zero key.
    e.WriteFrame(frameServerKey, Greeting(key::NodePublic()));
    Result<std::unique_ptr<Client>> c = e.Connect();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Message().starts_with("derp.Client: failed to send client key: ")) << c.error().Message();
  }
  {
    // Fast start: the key comes from the caller and no greeting is read;
    // later options win over earlier ones.
    RelayEnd e;
    Result<std::unique_ptr<Client>> c =
        e.Connect({ServerPublicKey(e.relay.Public()), AppName("first"), AppName(std::string(32, 'z')), IsProber(true)});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(e.ReadClientInfoJSON(), R"({"version":2,"CanAckPings":false,"IsProber":true,"AppName":")" +
                                          std::string(32, 'z') + R"("})");
  }
}

TEST(ClientSendTest, PacketSizes) {
  RelayEnd e;
  std::unique_ptr<Client> c = e.Handshake();
  ASSERT_TRUE(c);
  key::NodePublic dst = key::NewNode().Public();
  // An Error is true when it holds a failure, so ASSERT_FALSE around a call means that it
  // succeeded.
  ASSERT_FALSE(c->Send(dst, std::vector<uint8_t>(MaxPacketSize, 3)));
  auto [t, payload] = e.ReadFrame();
  EXPECT_EQ(t, frameSendPacket);
  // The payload is the 32-byte destination key followed by the packet: 32 + 65536 = 65568.
  EXPECT_EQ(payload.size(), 65568u);
  EXPECT_EQ(key::NodePublicFromRaw32(std::span<const uint8_t>(payload).first(32)), dst);

  Error err = c->Send(dst, std::vector<uint8_t>(MaxPacketSize + 1));
  EXPECT_EQ(err.Message(), "derp.Send: packet too big: 65537");
  // The ping is a marker: frames leave in call order, so anything queued for the refused packet
  // would be read before it.
  ASSERT_FALSE(c->SendPing({1, 2, 3, 4, 5, 6, 7, 8}));
  auto [pt, ping] = e.ReadFrame();  // nothing of the refused packet came first
  EXPECT_EQ(pt, framePing);
  EXPECT_EQ(ping, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  ASSERT_FALSE(c->NotePreferred(true));
  ASSERT_FALSE(c->SendPong({8, 7, 6, 5, 4, 3, 2, 1}));
  ASSERT_FALSE(c->WatchConnectionChanges());
  EXPECT_EQ(e.ReadFrame(), (std::pair<FrameType, std::vector<uint8_t>>{frameNotePreferred, {1}}));
  EXPECT_EQ(e.ReadFrame().first, framePong);
  EXPECT_EQ(e.ReadFrame(), (std::pair<FrameType, std::vector<uint8_t>>{frameWatchConnectionChanges, {}}));
}

TEST(ClientSendTest, BatchesKeepOrderAndRefuseOversizedWhole) {
  RelayEnd e;
  std::unique_ptr<Client> c = e.Handshake();
  ASSERT_TRUE(c);
  key::NodePublic dst = key::NewNode().Public();
  std::vector<uint8_t> small(10, 's'), mid(3000, 'm'), big(MaxPacketSize, 'b'), huge(MaxPacketSize + 1);
  for (size_t n : {2, 40}) {  // within the writer's buffer, and far beyond it
    std::vector<std::span<const uint8_t>> batch;
    // With n = 40 the small and mid packets come to 60200 bytes, and the big one takes the batch
    // past the 64 KiB queue limit. It still goes in whole, because SendBatch waits for room once
    // and then queues every packet under one lock.
    for (size_t i = 0; i < n; ++i) batch.push_back(i % 2 ? std::span<const uint8_t>(mid) : std::span<const uint8_t>(small));
    batch.push_back(big);
    ASSERT_FALSE(c->SendBatch(dst, batch));
    for (std::span<const uint8_t> want : batch) {
      auto [t, payload] = e.ReadFrame();
      ASSERT_EQ(t, frameSendPacket);
      EXPECT_EQ(key::NodePublicFromRaw32(std::span<const uint8_t>(payload).first(32)), dst);
      EXPECT_EQ(payload.size(), kKeyLen + want.size());
      // The three packets end in different letters, so the last byte together with the size shows
      // that the order was kept.
      EXPECT_EQ(payload.back(), want.back());
    }
  }
  // The small packet comes first and is valid, so this fails if sizes are checked while queueing
  // instead of in a pass beforehand.
  std::vector<std::span<const uint8_t>> bad = {small, huge};
  EXPECT_EQ(c->SendBatch(dst, bad).Message(), "derp.Send: packet too big: 65537");
  ASSERT_FALSE(c->SendPing({}));
  EXPECT_EQ(e.ReadFrame().first, framePing) << "nothing of the refused batch was written";
}

TEST(ClientSendTest, RateLimitDropsSilentlyAndIsReplacedWhole) {
  RelayEnd e;
  std::unique_ptr<Client> c = e.Handshake();
  ASSERT_TRUE(c);
  key::NodePublic dst = key::NewNode().Public();
  // Tells whether a packet of len bytes reached the relay. Send reports success for a dropped
  // packet too, so the order of frames decides: a ping read first means the packet was dropped.
  // Pings do not pass through the rate limit, so the marker arrives even when the bucket is empty.
  auto sent = [&](size_t len) {
    EXPECT_FALSE(c->Send(dst, std::vector<uint8_t>(len)));  // success either way
    EXPECT_FALSE(c->SendPing({}));                          // a marker the relay reads next
    auto [t, p] = e.ReadFrame();
    if (t == framePing) return false;
    EXPECT_EQ(t, frameSendPacket);
    EXPECT_EQ(e.ReadFrame().first, framePing);
    return true;
  };
  auto server_info = [&](int64_t rate, int64_t burst) {
    ServerInfo info;
    info.TokenBucketBytesPerSecond = rate;
    info.TokenBucketBytesBurst = burst;
    e.WriteServerInfo(info);
    // The new limit takes effect inside Recv, when the reader handles the frame; without this call
    // the sends would still use the old bucket.
    Result<ReceivedMessage> m = c->Recv();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(std::get<ServerInfoMessage>(*m).TokenBucketBytesBurst, burst);
  };

  // A 64-byte packet costs 101 bytes: more than a burst of 100 can ever pay.
  server_info(1000, 100);
  EXPECT_FALSE(sent(64));
  EXPECT_FALSE(sent(64));
  // 63 + 37 = 100 equals the full bucket, and a cost equal to the tokens is paid. The two refusals
  // before it took nothing from the bucket.
  EXPECT_TRUE(sent(63));
  // One byte a second: the first packet empties the bucket, the second is
  // dropped, and a new ServerInfo brings a full bucket.
  server_info(1, 1000);
  // 900 + 37 = 937 leaves 63 of the 1000 tokens, and at one token a second the next packet would
  // have to wait over 14 minutes.
  EXPECT_TRUE(sent(900));
  EXPECT_FALSE(sent(900));
  server_info(1, 1000);
  EXPECT_TRUE(sent(900));
  server_info(0, 0);  // no limit
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sent(60000));
}

// The client's end of the connection, whose writes the test sees one by
// one and can hold up (a relay that does not read) or fail.
class GatedConn final : public platform::net::ForwardingConn<platform::net::Conn, std::shared_ptr<platform::net::Conn>> {
 public:
  using ForwardingConn::ForwardingConn;

  platform::net::IoResult Write(std::span<const uint8_t> data) override {
    {
      platform::MutexLock lock(mu_);
      // Wait gives up the mutex, so another thread sees a non-zero count only while a write is
      // stopped at the gate; a write that finds it open raises and lowers the count under one
      // lock.
      ++blocked_;
      while (!open_) cv_.Wait(mu_);
      --blocked_;
      // Checked after the wait, so Release(true) also fails the write that was already held. A
      // failed write is not recorded in writes_.
      if (fail_) return {0, platform::NewError("relay went away")};
      writes_.push_back(data.size());
    }
    // Forwarded without the mutex, so Hold, Release and Writes still work while the underlying
    // connection blocks.
    return ForwardingConn::Write(data);
  }

  void Hold() {
    platform::MutexLock lock(mu_);
    open_ = false;
  }
  // The failure setting lasts for later writes too, until another Release changes it.
  void Release(bool fail = false) {
    platform::MutexLock lock(mu_);
    open_ = true;
    fail_ = fail;
    cv_.SignalAll();
  }
  bool WriterHeld() {
    platform::MutexLock lock(mu_);
    return blocked_ != 0;
  }
  // The sizes of the writes that went through, from the first after the
  // handshake on.
  std::vector<size_t> Writes() {
    platform::MutexLock lock(mu_);
    // Skipping the first entry requires that one write has been recorded, which the handshake in
    // GatedClient provides.
    return std::vector<size_t>(writes_.begin() + 1, writes_.end());
  }

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = true;
  bool fail_ GUARDED_BY(mu_) = false;
  int blocked_ GUARDED_BY(mu_) = 0;
  std::vector<size_t> writes_ GUARDED_BY(mu_);
};

// A client past the handshake over a GatedConn (its ClientInfo is the
// connection's first write).
struct GatedClient {
  // The order of the members matters: conn wraps the connection of e, and c is destroyed first,
  // while the connection its writer must finish on still exists.
  RelayEnd e;
  std::shared_ptr<GatedConn> conn = std::make_shared<GatedConn>(e.client_conn);
  std::unique_ptr<Client> c;

  GatedClient() {
    // Written ahead of NewClient, which reads the greeting on this same thread and would otherwise
    // wait for it forever.
    e.WriteGreeting();
    Result<std::unique_ptr<Client>> made =
        NewClient(e.node, conn, std::make_unique<platform::bufio::Reader>(conn.get(), 4096),
                  std::make_unique<platform::bufio::Writer>(conn.get(), 4096), logger::Logf());
    EXPECT_TRUE(made.ok()) << made.error().Message();
    // Takes the client info off the stream, so that the next frame read is the first one a test
    // sends.
    e.ReadClientInfoJSON();
    if (made) c = std::move(*made);
  }
  // The next n packet frames: each one's length and first byte.
  std::vector<std::pair<size_t, uint8_t>> ReadPackets(size_t n) {
    std::vector<std::pair<size_t, uint8_t>> out;
    for (size_t i = 0; i < n; ++i) {
      auto [t, payload] = e.ReadFrame();
      EXPECT_EQ(t, frameSendPacket);
      // An empty packet has no first byte and is reported as 0.
      out.emplace_back(payload.size() - kKeyLen, payload.size() > kKeyLen ? payload[kKeyLen] : 0);
    }
    return out;
  }
};

// 5 bytes of header, 32 of key and 1000 of packet: 1037.
constexpr size_t kFrameOf1000 = kFrameHeaderLen + kKeyLen + 1000;

// Sends packets of len bytes, the first filled with `first`, the next with
// first + 1 and so on, on a thread of its own, counting those Send returned
// from: a client whose sends wait for the network cannot hang the test.
class Sender {
 public:
  Sender(Client& c, size_t len) : c_(c), len_(len) {}
  // The threads use the client by reference, so a Sender must be declared after the client's owner
  // to be destroyed before it. A thread waiting for room in the queue ends only once the gate is
  // open.
  ~Sender() {
    for (std::thread& t : threads_) t.join();
  }
  // Each call starts another thread, so two calls have no order between them unless the caller
  // waits with ReturnedFrom in between.
  void Send(size_t n, uint8_t first = 0) {
    threads_.emplace_back([this, n, first] {
      for (size_t i = 0; i < n; ++i) {
        // The fill byte wraps after 255, so packets can be told apart by it only in runs of up to
        // 256.
        EXPECT_FALSE(c_.Send(dst_, std::vector<uint8_t>(len_, static_cast<uint8_t>(first + i))));
        ++returned_;
      }
    });
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    // Joined threads are dropped, since the destructor would otherwise join them a second time.
    threads_.clear();
  }
  bool ReturnedFrom(size_t n) {
    // Gives false after 10 seconds instead of failing the test, which leaves the caller the chance
    // to open the gate first.
    return vdtest::WaitUntil([&] { return returned_ >= n; }, 10 * platform::Second);
  }
  size_t returned() const { return returned_; }
  const key::NodePublic& dst() const { return dst_; }

 private:
  Client& c_;
  const size_t len_;
  const key::NodePublic dst_ = key::NewNode().Public();
  std::atomic<size_t> returned_{0};
  std::vector<std::thread> threads_;
};

// Send returning shows only that a frame was queued. This waits until the writer has taken it and
// stands in Write, so that later frames gather behind it and do not join it.
bool Held(GatedConn& conn) {
  return vdtest::WaitUntil([&] { return conn.WriterHeld(); }, 10 * platform::Second);
}

TEST(ClientWriterTest, SendsWhileAWriteIsOnItsWayLeaveTogetherInOrder) {
  GatedClient g;
  ASSERT_TRUE(g.c);
  g.conn->Hold();
  Sender s(*g.c, 1000);
  s.Send(1);
  // The first frame's write is held up; the sends behind it do not wait.
  const bool first = s.ReturnedFrom(1) && Held(*g.conn);
  // Forty frames are 40 * 1037 = 41480 bytes, below the 64 KiB at which senders start to wait, so
  // all of them return while the gate is shut.
  if (first) s.Send(40, 1);
  const bool rest = first && s.ReturnedFrom(41);
  g.conn->Release();
  s.Join();
  ASSERT_TRUE(first && rest) << "the sends waited for the write in flight";
  std::vector<std::pair<size_t, uint8_t>> got = g.ReadPackets(41);
  for (uint8_t i = 0; i < 41; ++i) EXPECT_EQ(got[i], std::make_pair(size_t{1000}, i));
  // A frame sent once the others are out leaves alone.
  ASSERT_FALSE(g.c->SendPing({9}));
  EXPECT_EQ(g.e.ReadFrame().first, framePing);
  // One write for the first frame, one for the forty gathered behind it,
  // then the ping's.
  EXPECT_EQ(g.conn->Writes(), (std::vector<size_t>{kFrameOf1000, 40 * kFrameOf1000, kFrameHeaderLen + 8}));
}

TEST(ClientWriterTest, AFullQueueHoldsSendersBack) {
  GatedClient g;
  ASSERT_TRUE(g.c);
  constexpr size_t kPackets = 200, kLen = 10000;
  g.conn->Hold();
  Sender s(*g.c, kLen);
  s.Send(kPackets);
  // With the writer held, what the sender got in is all that waits.
  const bool held = Held(*g.conn) && s.ReturnedFrom(7);
  // A frame here is 10037 bytes, and a sender gets in while less than 65536 are queued: six frames
  // are 60222, so a seventh fits and the eighth waits. With at most seven more in the held write,
  // this is 14 or fewer, far below the bound of 100.
  const size_t in_while_held = s.returned();
  g.conn->Release();
  ASSERT_TRUE(held);
  // Read before the join, because the sender may finish only as the relay's reads let the writer
  // empty the queue.
  std::vector<std::pair<size_t, uint8_t>> got = g.ReadPackets(kPackets);
  s.Join();
  EXPECT_LT(in_while_held, kPackets / 2) << "nothing held the sender back";
  for (size_t i = 0; i < kPackets; ++i) EXPECT_EQ(got[i], std::make_pair(kLen, static_cast<uint8_t>(i)));
  // The last frame admitted may start just under the limit, so a write can exceed it by up to one
  // frame.
  for (size_t w : g.conn->Writes()) EXPECT_LE(w, (64u << 10) + kFrameHeaderLen + kKeyLen + kLen);
}

TEST(ClientWriterTest, AWriteFailureIsFinal) {
  GatedClient g;
  ASSERT_TRUE(g.c);
  g.conn->Hold();
  Sender s(*g.c, 100);
  // Send returns success although its frame is lost later: it reports a failure the writer has
  // already recorded, not the fate of its own packet.
  s.Send(1);
  const bool held = s.ReturnedFrom(1) && Held(*g.conn);
  if (held) s.Send(1);  // queued behind the write that fails
  const bool queued = held && s.ReturnedFrom(2);
  g.conn->Release(/*fail=*/true);
  s.Join();
  ASSERT_TRUE(queued);
  // The writer records the error only after its Write returns, so sends just after the release may
  // still succeed; hence the polling.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return bool(g.c->Send(s.dst(), std::vector<uint8_t>(100))); },
                                10 * platform::Second));
  EXPECT_EQ(g.c->Send(s.dst(), std::vector<uint8_t>(100)).Message(), "derp.Send: relay went away");
  // SendPing returns the writer's error unchanged, while Send and NotePreferred add a prefix.
  EXPECT_EQ(g.c->SendPing({}).Message(), "relay went away");
  EXPECT_EQ(g.c->NotePreferred(true).Message(), "derp.NotePreferred: relay went away");
  g.c.reset();  // returns although nothing could be written
  EXPECT_EQ(g.conn->Writes(), std::vector<size_t>{}) << "something was written after the failure";
}

TEST(ClientWriterTest, DestroyingTheClientWritesWhatIsQueued) {
  GatedClient g;
  ASSERT_TRUE(g.c);
  g.conn->Hold();
  Sender s(*g.c, 1000);
  s.Send(1);
  const bool held = s.ReturnedFrom(1) && Held(*g.conn);
  if (held) s.Send(9, 1);
  const bool queued = held && s.ReturnedFrom(10);
  // Destroying the client waits for its writer, which is held until the release below, so it needs
  // a thread of its own. The senders are joined first, as no Send may still be running on a client
  // being destroyed.
  std::thread destroy([&] {
    s.Join();
    g.c.reset();
  });
  g.conn->Release();
  // The client is gone before the relay reads anything, so all ten frames must have been written
  // by then.
  destroy.join();
  ASSERT_TRUE(queued);
  std::vector<std::pair<size_t, uint8_t>> got = g.ReadPackets(10);
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], std::make_pair(size_t{1000}, i));
}

TEST(ClientRecvTest, PacketViewsAndOwnStorage) {
  RelayEnd e;
  std::unique_ptr<Client> c = e.Handshake();
  ASSERT_TRUE(c);
  key::NodePublic src = key::NewNode().Public();
  auto packet = [&](size_t len, uint8_t fill) {
    std::vector<uint8_t> p;
    src.AppendTo(p);
    // The vector already holds the 32-byte source key, so resize fills only the packet bytes after
    // it.
    p.resize(kKeyLen + len, fill);
    e.WriteFrame(frameRecvPacket, p);
  };
  packet(1000, 'a');
  packet(5000, 'b');
  packet(1000, 'c');
  packet(1000, 'd');

  Result<ReceivedMessage> m1 = c->Recv();
  ASSERT_TRUE(m1.ok());
  // Copying a ReceivedPacket copies its view, not the bytes: Data still points into the client's
  // read buffer.
  ReceivedPacket small = std::get<ReceivedPacket>(*m1);
  EXPECT_EQ(small.Source, src);
  EXPECT_EQ(Text(small.Data), std::string(1000, 'a'));
  EXPECT_FALSE(small.storage);

  Result<ReceivedMessage> m2 = c->Recv();
  ASSERT_TRUE(m2.ok());
  ReceivedPacket big = std::get<ReceivedPacket>(*m2);
  // A payload larger than the read buffer is read into a vector of its own, which the packet
  // shares; without storage, Data lasts only until the next Recv.
  ASSERT_TRUE(big.storage);
  Result<ReceivedMessage> m3 = c->Recv();
  Result<ReceivedMessage> m4 = c->Recv();
  ASSERT_TRUE(m4.ok());
  EXPECT_EQ(Text(std::get<ReceivedPacket>(*m4).Data), std::string(1000, 'd'));
  // The large packet kept its bytes through later reads; the small one's
  // view now shows what the reader buffered since.
  EXPECT_EQ(Text(big.Data), std::string(5000, 'b'));
  EXPECT_NE(Text(small.Data), std::string(1000, 'a'));
}

TEST(ClientRecvTest, SkipsFramesItDoesNotRead) {
  RelayEnd e;
  std::unique_ptr<Client> c = e.Handshake();
  ASSERT_TRUE(c);
  e.WriteFrame(frameNotePreferred, std::vector<uint8_t>{1});
  e.WriteFrame(frameServerKey, Greeting(e.relay.Public()));
  // A ping carries 8 bytes, so this one of 7 gives no message. One Recv call passes over all three
  // frames and returns the keep-alive.
  e.WriteFrame(framePing, std::vector<uint8_t>(7));
  e.WriteFrame(frameKeepAlive, {});
  Result<ReceivedMessage> m = c->Recv();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(*m));
}

TEST(ClientRecvTest, ReadLimitAndFinalError) {
  RelayEnd e;
  std::unique_ptr<Client> c = e.Handshake();
  ASSERT_TRUE(c);
  // A frame of exactly the limit, 1048576 bytes, is still accepted; one byte more is refused from
  // its header, before the payload is read.
  std::vector<uint8_t> max(kMaxFrameRead, 'h');
  e.WriteFrame(frameHealth, max);
  Result<ReceivedMessage> m = c->Recv();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(std::get<HealthMessage>(*m).Problem.size(), kMaxFrameRead);

  max.push_back('h');
  e.WriteFrame(frameHealth, max);
  // Not reached: the second Recv returns the remembered error without reading.
  e.WriteFrame(frameKeepAlive, {});
  const std::string want = "derp.Recv: unexpectedly large frame of 1048577 bytes returned";
  for (int i = 0; i < 2; ++i) {
    m = c->Recv();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), want);
  }
  // LocalAddr reports the stored read error ahead of any address.
  Result<platform::net::AddrPort> la = c->LocalAddr();
  ASSERT_FALSE(la.ok());
  EXPECT_EQ(la.error().Message(), want);
}

TEST(ClientRecvTest, BadServerInfoAndTruncatedFrameAreFinal) {
  {
    RelayEnd e;
    std::unique_ptr<Client> c = e.Handshake();
    ASSERT_TRUE(c);
    e.WriteFrame(frameServerInfo, std::vector<uint8_t>(60, 1));
    Result<ReceivedMessage> m = c->Recv();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "derp.Recv: invalid server info frame: failed to open naclbox from server key " +
                                       e.relay.Public().String());
  }
  {
    RelayEnd e;
    std::unique_ptr<Client> c = e.Handshake();
    ASSERT_TRUE(c);
    std::vector<uint8_t> frame = testing::Frame(frameHealth, std::vector<uint8_t>(100));
    // The header announces 100 bytes but only 45 follow it, and the close below ends the stream
    // there. An end inside a payload is reported as unexpected EOF, not as a plain EOF.
    frame.resize(50);
    e.Write(frame);
    ASSERT_FALSE(e.relay_conn->Close());
    Result<ReceivedMessage> m = c->Recv();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "derp.Recv: unexpected EOF");
    // The prefix wraps the error, so callers can still match the cause.
    EXPECT_TRUE(Is(m.error(), platform::io::ErrUnexpectedEOF));
  }
}

TEST(ClientRecvTest, SilentRelayTimesOut) {
  // The counters are created on first use; registering them here makes sure the lookup finds the
  // metric and does not return -1.
  RegisterMetrics();
  auto timeouts = [] {
    for (clientmetric::Metric* m : *clientmetric::Metrics()) {
      if (m->Name() == "derp_client_recv_read_timeout") return m->Value();
    }
    return int64_t{-1};
  };
  RelayEnd e;
  std::unique_ptr<Client> c = e.Handshake();
  ASSERT_TRUE(c);
  // The counter belongs to the whole process and other tests may have raised it, so only the
  // difference is checked.
  int64_t before = timeouts();
  Result<ReceivedMessage> m = c->RecvTimeout(20 * platform::Millisecond);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Timeout()) << m.error().Message();
  EXPECT_TRUE(m.error().Message().starts_with("derp.Recv: ")) << m.error().Message();
  EXPECT_EQ(timeouts(), before + 1);
}

}  // namespace
}  // namespace vd::derp
