// Segmentation offload of the transport's sockets over loopback, where the
// kernel segments (UDP_SEGMENT) and coalesces (UDP_GRO) as on a real link.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/udp.h"
#include "wgengine/rozivodod/classify.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::net::ListenConfig;
using platform::net::MustParseAddrPort;

// A loopback UDP socket; with offload, the one the transport would bind.
std::shared_ptr<platform::net::UDPConn> listen(bool offload, UDPOffload* got = nullptr) {
  ListenConfig lc;
  // The control callback runs inside ListenUDP and fills o by reference, so o has to outlive that
  // call. It returns no error whatever enableUDPOffload found; a caller that needs offload passes
  // got and checks the flags.
  UDPOffload o;
  if (offload) {
    lc.control = [&o](const std::string&, const std::string&, int fd) -> Error {
      o = enableUDPOffload(fd);
      return {};
    };
  }
  auto r = lc.ListenUDP("udp4", "127.0.0.1:0");
  if (!r.ok()) platform::Fatal(r.error().String());
  if (got) *got = o;
  // Reads never wait for ever: a lost datagram fails the test instead.
  (void)(*r)->SetReadDeadline(platform::Time::Now().Add(platform::Second * 10));
  return std::shared_ptr<platform::net::UDPConn>(std::move(r).value());
}

// Passes everything to a real socket and records each message sent: its
// segment size and datagram count. With failSegmented, a batch stops at its
// first segmented message with EIO, as a kernel without checksum offload on
// the route's device answers.
class recordingConn final : public PacketConn {
 public:
  explicit recordingConn(std::shared_ptr<platform::net::UDPConn> s) : s_(std::move(s)) {}
  struct sentMsg {
    uint16_t segment;
    size_t dgrams;
    friend bool operator==(const sentMsg&, const sentMsg&) = default;
  };
  std::vector<sentMsg> takeSent() {
    platform::MutexLock l(mu_);
    return std::exchange(sent_, {});
  }
  void failSegmented(bool f) {
    platform::MutexLock l(mu_);
    fail_ = f;
  }

  IoResult WriteBatch(std::span<Message> msgs) override {
    platform::MutexLock l(mu_);
    // n is the number of messages passed on: with fail_ set it stops at the first one that has a
    // segment size. For a lone datagram followed by a run of three, n is 1, so the lone one really
    // goes out.
    size_t n = msgs.size();
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (fail_ && msgs[i].segment_size > 0) {
        n = i;
        break;
      }
    }
    auto r = s_->WriteBatch(msgs.first(n));
    // Records what the socket took, r.n messages, not what was offered. A message without pieces
    // is a single datagram and counts as 1.
    for (size_t i = 0; i < r.n; ++i) {
      sent_.push_back({msgs[i].segment_size, msgs[i].pieces.empty() ? 1 : msgs[i].pieces.size()});
    }
    // An error of the real socket wins; EIO is reported only when the shortened batch itself went
    // out without one.
    if (!r.err && n < msgs.size()) r.err = platform::net::NewSyscallError("sendmmsg", EIO);
    return r;
  }
  Result<platform::net::ReadFromResult> ReadFrom(std::span<uint8_t> b) override { return s_->ReadFrom(b); }
  IoResult WriteTo(std::span<const uint8_t> d, const AddrPort& a) override { return s_->WriteTo(d, a); }
  Result<size_t> ReadBatch(std::span<Message> msgs) override { return s_->ReadBatch(msgs); }
  Error Close() override { return s_->Close(); }
  Error SetReadDeadline(platform::Time t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(platform::Time t) override { return s_->SetWriteDeadline(t); }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::shared_ptr<platform::net::UDPConn> s_;
  platform::Mutex mu_;
  bool fail_ GUARDED_BY(mu_) = false;
  std::vector<sentMsg> sent_ GUARDED_BY(mu_);
};

// Datagrams of the given sizes, each with the 8 bytes of Geneve room in
// front and a pattern of its own (index, byte position) after.
struct datagrams {
  // spans point into the heap storage of bufs and are filled once all buffers exist. A copied
  // object's spans would still refer to the buffers of the one it was copied from.
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<std::span<uint8_t>> spans;
  explicit datagrams(const std::vector<size_t>& sizes, uint8_t tag = 0) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> b(kGeneveHeaderLen + sizes[i]);
      // The value wraps at 256. With tag 1, the datagram at index 2 starts with 15, so datagrams
      // of one batch that change places compare unequal.
      for (size_t j = 0; j < sizes[i]; ++j) b[kGeneveHeaderLen + j] = static_cast<uint8_t>(tag + i * 7 + j);
      bufs.push_back(std::move(b));
    }
    for (auto& b : bufs) spans.emplace_back(b);
  }
  std::vector<uint8_t> payload(size_t i) const {
    return {bufs[i].begin() + static_cast<ptrdiff_t>(kGeneveHeaderLen), bufs[i].end()};
  }
};

// Reads n datagrams one by one from a socket that does not coalesce.
std::vector<std::vector<uint8_t>> readN(platform::net::UDPConn& s, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < n) {
    auto r = s.ReadFrom(buf);
    if (!r.ok()) {
      // A lost datagram ends here through the read deadline set in listen. The datagrams read so
      // far are still returned, so callers compare the count before they index.
      ADD_FAILURE() << "after " << out.size() << " of " << n << " datagrams: " << r.error().String();
      break;
    }
    out.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n));
  }
  return out;
}

// A RebindingUDPConn that writes through a recordingConn on a loopback socket, so a test can
// compare the messages handed to the kernel with the datagrams that arrive.
struct sender {
  RebindingUDPConn ruc;
  std::shared_ptr<recordingConn> rec;
  explicit sender(bool offload) {
    UDPOffload o;
    rec = std::make_shared<recordingConn>(listen(offload, &o));
    // Offload tests fail here on a kernel without UDP_SEGMENT, with a message that names the
    // cause.
    if (offload && !o.tx) ADD_FAILURE() << "this kernel does not segment UDP";
    platform::MutexLock l(ruc.mu);
    const UDPOffload caps[] = {o};
    ruc.setConnLocked({rec}, 1, caps);
  }
  ~sender() { (void)ruc.Close(); }  // the sockets are the test's own
};

using S = std::vector<size_t>;
using M = std::vector<recordingConn::sentMsg>;

TEST(Offload, RunsOfOneSizeGoSegmentedAndArriveAsSent) {
  sender tx(true);
  auto rx1 = listen(false), rx2 = listen(false);
  const AddrPort to[] = {rx1->LocalAddr().IPPort(), rx2->LocalAddr().IPPort()};
  const struct Case {
    const char* name;
    S sizes;
    // The limits by number: 65 datagrams of 100 bytes make a run of 64 and one left alone,
    // recorded with segment size 0; 46 times 1400 is 64400 bytes, while 47 would need 65800 and
    // exceed 65507.
    M want;  // {segment size (0: alone), datagrams}
  } cases[] = {
      {"one datagram goes alone", {1200}, {{0, 1}}},
      {"equal sizes: one message", {1200, 1200, 1200, 1200}, {{1200, 4}}},
      {"the last of a run may be shorter", {1200, 1200, 300}, {{1200, 3}}},
      {"a shorter one ends its run", {1200, 300, 1200, 1200}, {{1200, 2}, {1200, 2}}},
      {"a longer one starts a new run", {300, 300, 1200, 1200, 40}, {{300, 2}, {1200, 3}}},
      {"alternating sizes go one by one", {100, 200, 100}, {{0, 1}, {200, 2}}},
      {"at most 64 segments", S(65, 100), {{100, 64}, {0, 1}}},
      {"at most 65507 bytes", S(50, 1400), {{1400, 46}, {1400, 4}}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    datagrams d(c.sizes, static_cast<uint8_t>(k));
    // Destinations alternate between cases; each batch has one.
    auto& rx = k % 2 ? *rx2 : *rx1;
    ASSERT_FALSE(tx.ruc.WriteWireGuardBatchTo(0, d.spans, 8, to[k % 2], {}));
    EXPECT_EQ(tx.rec->takeSent(), c.want);
    auto got = readN(rx, c.sizes.size());
    ASSERT_EQ(got.size(), c.sizes.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], d.payload(i)) << "datagram " << i;
  }
}

// With a VNI the header becomes part of each datagram, so the segment size is 908, 900 plus the 8
// header bytes, and the kernel's cuts fall between units of header and payload.
TEST(Offload, GeneveHeaderOnEverySegment) {
  sender tx(true);
  auto rx = listen(false);
  datagrams d(S(5, 900));
  packet::VirtualNetworkID vni;
  vni.Set(0x0A0B0C);
  ASSERT_FALSE(tx.ruc.WriteWireGuardBatchTo(0, d.spans, 8, rx->LocalAddr().IPPort(), vni));
  EXPECT_EQ(tx.rec->takeSent(), (M{{908, 5}}));
  auto got = readN(*rx, 5);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    // The header is written into the caller's own buffers, so the whole buffer is compared. Bytes
    // 4 to 6 carry the VNI 0x0A0B0C set above.
    EXPECT_EQ(got[i], d.bufs[i]);
    EXPECT_EQ(std::vector<uint8_t>(got[i].begin(), got[i].begin() + 8),
              (std::vector<uint8_t>{0x00, 0x00, 0x7A, 0x12, 0x0A, 0x0B, 0x0C, 0x00}));
  }
}

TEST(Offload, WithoutOffloadOrWhenAskedNotToEveryDatagramGoesAlone) {
  for (const bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "segmentation not wanted" : "socket without offload");
    sender tx(offload);
    auto rx = listen(false);
    datagrams d(S(3, 500));
    // segment is the opposite of offload: the first round asks for segmentation on a socket that
    // cannot do it, the second declines it on one that can.
    ASSERT_FALSE(tx.ruc.WriteWireGuardBatchTo(0, d.spans, 8, rx->LocalAddr().IPPort(), {}, /*segment=*/!offload));
    EXPECT_EQ(tx.rec->takeSent(), (M{{0, 1}, {0, 1}, {0, 1}}));
    EXPECT_EQ(readN(*rx, 3).size(), 3u);
  }
}

TEST(Offload, RefusedSegmentationTurnsItOffAndSendsTheRestAgain) {
  sender tx(true);
  auto rx = listen(false);
  const AddrPort to = rx->LocalAddr().IPPort();
  tx.rec->failSegmented(true);
  // The lone first datagram goes out before the segmented message fails.
  datagrams d({100, 300, 300, 300});
  Error err = tx.ruc.WriteWireGuardBatchTo(0, d.spans, 8, to, {});
  // The result is an error even though all datagrams arrive; its type tells the caller that
  // offload was turned off, and RetryErr holds the outcome of the resend.
  auto* gso = platform::As<conn::ErrUDPGSODisabled>(err);
  ASSERT_NE(gso, nullptr) << err.String();
  EXPECT_EQ(err.String(), "disabled UDP GSO on " + tx.rec->LocalAddr().String() +
                              ", NIC(s) may not support checksum offload");
  EXPECT_FALSE(gso->RetryErr);
  // Four lone messages: the 100-byte one from the first attempt and the three 300-byte ones from
  // the resend. A fifth would mean that the first went out twice.
  EXPECT_EQ(tx.rec->takeSent(), (M{{0, 1}, {0, 1}, {0, 1}, {0, 1}}));
  auto got = readN(*rx, 4);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], d.payload(i));

  // From now on the socket sends unsegmented, without trying again.
  ASSERT_FALSE(tx.ruc.WriteWireGuardBatchTo(0, d.spans, 8, to, {}));
  EXPECT_EQ(tx.rec->takeSent().size(), 4u);
  EXPECT_EQ(readN(*rx, 4).size(), 4u);

  // A resend that fails too is the error's RetryErr.
  sender tx2(true);
  tx2.rec->failSegmented(true);
  (void)tx2.rec->Close();
  // Equal sizes form one segmented message; nothing of it has gone out when it is refused, and the
  // resend meets the closed socket.
  datagrams equal(S(3, 300));
  err = tx2.ruc.WriteWireGuardBatchTo(0, equal.spans, 8, to, {});
  gso = platform::As<conn::ErrUDPGSODisabled>(err);
  ASSERT_NE(gso, nullptr) << err.String();
  EXPECT_TRUE(platform::Is(gso->RetryErr, platform::net::ErrClosed)) << gso->RetryErr.String();
}

TEST(Offload, TransportReportsTheDisabledOffloadAsTheResendsOutcome) {
  transportFixture f;
  auto conn = NewConn(f.options());
  ASSERT_TRUE(conn.ok());
  auto& c = **conn;
  sender tx(true);
  tx.rec->failSegmented(true);
  {
    // Puts the recording socket in place of the transport's IPv4 one, declared able to segment but
    // not to coalesce.
    RebindingUDPConn& ruc = TransportTestPeer::pconn4(c);
    platform::MutexLock l(ruc.mu);
    const UDPOffload caps[] = {{.tx = true, .rx = false}};
    ruc.setConnLocked({tx.rec}, 1, caps);
  }
  auto rx = listen(false);
  datagrams d(S(3, 600));
  auto r = c.sendUDPBatch(0, rx->LocalAddr().IPPort(), {}, 8, d.spans);
  // The switch to unsegmented sending is not an error here: the three datagrams went out on the
  // resend, so the batch counts as sent and the change shows up once in the log.
  EXPECT_TRUE(r.sent);
  EXPECT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(f.log.count("rozivodod: disabled UDP GSO on 127.0.0.1:"), 1) << f.log.all();
  EXPECT_EQ(readN(*rx, 3).size(), 3u);
  EXPECT_FALSE(c.Close());
}

TEST(Offload, CoalescedReceiveIsSplitIntoPacketsInOrder) {
  transportFixture f;
  auto conn = NewConn(f.options());
  ASSERT_TRUE(conn.ok());
  auto& c = **conn;
  ASSERT_FALSE(c.SetPrivateKey(newNodeKey()));
  UDPOffload o;
  auto rxSock = listen(true, &o);
  ASSERT_TRUE(o.rx) << "this kernel does not coalesce UDP";
  {
    RebindingUDPConn& ruc = TransportTestPeer::pconn4(c);
    platform::MutexLock l(ruc.mu);
    const UDPOffload caps[] = {o};
    ruc.setConnLocked({rxSock}, 1, caps);
  }
  auto open = c.bind()->Open(0);
  ASSERT_TRUE(open.ok());
  const conn::ReceiveFunc& recv4 = open->fns[0];

  // 70 WireGuard transport messages of 200 bytes, sent segmented: more than
  // one batch of the device's (63 packets in its 131,070-byte buffer).
  sender tx(true);
  std::vector<size_t> sizes(70, 200);
  datagrams d(sizes);
  for (size_t i = 0; i < d.bufs.size(); ++i) {
    // Overwrites the first four payload bytes, right after the 8 bytes of header room, with the
    // WireGuard type 4 (transport data) and its three reserved zero bytes, so the receive path
    // takes them for WireGuard packets.
    d.bufs[i][8] = 0x04;
    d.bufs[i][9] = d.bufs[i][10] = d.bufs[i][11] = 0;
  }
  ASSERT_FALSE(tx.ruc.WriteWireGuardBatchTo(0, d.spans, 8, rxSock->LocalAddr().IPPort(), {}));

  std::vector<uint8_t> buf(131070);
  // With room for 63 packets per call, 70 datagrams need at least two calls; what does not fit the
  // first has to be kept for the next.
  std::vector<conn::ReceivedPacket> packets(63);
  std::vector<std::vector<uint8_t>> got;
  size_t calls = 0;
  while (got.size() < sizes.size()) {
    auto r = recv4(buf, packets);
    ASSERT_FALSE(r.err) << r.err.String();
    ++calls;
    for (int i = 0; i < r.n; ++i) {
      const auto& p = packets[static_cast<size_t>(i)];
      ASSERT_NE(p.Endpoint, nullptr);
      // Bytes refers to a part of buf, which the next call reuses, so the packet is copied out.
      auto b = p.Bytes(buf);
      got.emplace_back(b.begin(), b.end());
    }
  }
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], d.payload(i)) << "datagram " << i;
  // Coalesced: far fewer reads than datagrams.
  EXPECT_LE(calls, 4u);
  (void)c.bind()->Close();
  EXPECT_FALSE(c.Close());
}

}  // namespace
}  // namespace vd::rozivodod
