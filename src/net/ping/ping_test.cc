/*
 * Runs a Pinger over an in-memory network instead of real ICMP sockets. FakeListener hands the
 * pinger a FakeConn for each socket it asks for; a request written there goes straight to the
 * test's handler, and whatever the test or handler delivers is queued until the pinger's reader
 * takes it in ReadFrom. Handlers run inside WriteTo, so a reply can be queued before the write has
 * even returned. Tests that look at state shared with a waiting Send first poll with WaitUntil.
 * The last test uses real raw sockets and is skipped unless run as root.
 */
#include "net/ping/ping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/ping/icmp.h"
#include "platform/chan/chan.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "platform/sync/mutex.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/wait/wait_until.h"

namespace vd::ping {
namespace {

using platform::Second;
using platform::net::AddrPort;
using platform::net::MustParseAddr;
using vdtest::WaitUntil;
using Bytes = std::vector<uint8_t>;

struct Datagram {
  Bytes b;
  AddrPort from;
};

// One socket of the fake network: what the pinger writes goes to the host's
// handler, what the test delivers is read by the pinger's reader.
class FakeConn final : public PacketConn {
 public:
  using Handler = std::function<void(FakeConn&, const Bytes& req, const AddrPort& to)>;
  FakeConn(std::string network, Handler h) : network_(std::move(network)), handler_(std::move(h)) {}

  Result<platform::net::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override {
    // Blocks until a datagram is delivered or Close shuts the queue. The empty result of the
    // second case becomes ErrClosed, which the reader sees as the end of its socket.
    std::optional<Datagram> d = in_.Recv();
    if (!d) return platform::net::ErrClosed;
    // A datagram longer than buf is cut to fit and its tail is lost, as on a datagram socket.
    size_t n = std::min(buf.size(), d->b.size());
    std::copy_n(d->b.begin(), n, buf.begin());
    return platform::net::ReadFromResult{n, d->from};
  }
  platform::io::IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& addr) override {
    if (closed_) return {0, platform::net::ErrClosed};
    // Claims 3 bytes and no error, without running the handler: the pinger has to notice the short
    // count by itself, and no reply can arrive.
    if (short_write_) return {3, Error()};
    if (handler_) handler_(*this, Bytes(data.begin(), data.end()), addr);
    return {data.size(), Error()};
  }
  // The interface demands the batch calls, but these tests go through ReadFrom and WriteTo. An
  // error here makes a switch to batching show up as a failure.
  Result<size_t> ReadBatch(std::span<platform::net::Message>) override { return platform::NewError("unused"); }
  platform::io::IoResult WriteBatch(std::span<platform::net::Message>) override {
    return {0, platform::NewError("unused")};
  }
  Error Close() override {
    // The exchange lets just one caller close the queue; a second Close gets ErrClosed, so a
    // socket closed twice would show in the result of Pinger::Close.
    if (closed_.exchange(true)) return platform::net::ErrClosed;
    in_.Close();
    return Error();
  }
  Error SetReadDeadline(platform::Time) override { return Error(); }
  Error SetWriteDeadline(platform::Time) override { return Error(); }
  platform::net::NetAddr LocalAddr() const override { return platform::net::NetAddr(network_, "fake"); }

  void Deliver(Bytes b, AddrPort from) { (void)in_.Send(Datagram{std::move(b), from}); }
  // The reader has taken everything delivered and waits for more.
  bool Drained() const { return in_.Len() == 0 && in_.Waiting() == 1; }

  std::atomic<bool> short_write_{false};

 private:
  const std::string network_;
  const Handler handler_;
  // Unbounded because handlers call Deliver from inside WriteTo: with a full bounded queue the
  // sender would wait there for the reader.
  platform::Chan<Datagram> in_ = platform::Chan<Datagram>::Unbounded();
  std::atomic<bool> closed_{false};
};

// Opens FakeConns and remembers them by kind.
class FakeListener final : public ListenPacketer {
 public:
  explicit FakeListener(FakeConn::Handler h) : handler_(std::move(h)) {}
  Result<std::unique_ptr<PacketConn>> ListenPacket(const Context&, std::string_view network,
                                                   std::string_view address) override {
    platform::MutexLock lock(mu_);
    // Recorded before the failure check, so Opened also counts attempts that failed;
    // SocketAndWriteFailures relies on that.
    opened.push_back(std::string(network) + " " + std::string(address));
    if (fail) return fail;
    auto c = std::make_unique<FakeConn>(std::string(network), handler_);
    c->short_write_ = short_writes.load();
    // A borrowed pointer: the return below passes ownership to the pinger, so Conn(i) may be used
    // only while the pinger still holds that socket.
    conns.push_back(c.get());
    return std::unique_ptr<PacketConn>(std::move(c));
  }
  std::vector<std::string> Opened() {
    platform::MutexLock lock(mu_);
    return opened;
  }
  FakeConn* Conn(size_t i) {
    platform::MutexLock lock(mu_);
    return i < conns.size() ? conns[i] : nullptr;
  }

  // Not guarded by mu_, so set it only while no Send can be opening a socket.
  Error fail;
  // Copied into each FakeConn as it is opened; a later change does not reach sockets that are
  // already open.
  std::atomic<bool> short_writes{false};

 private:
  const FakeConn::Handler handler_;
  platform::Mutex mu_;
  std::vector<std::string> opened GUARDED_BY(mu_);
  std::vector<FakeConn*> conns GUARDED_BY(mu_);
};

// The reply a host gives to req: the request with the reply type.
Bytes ReplyTo(const Bytes& req) {
  // Only the type byte changes. The checksum bytes stay those of the request, and the tests rely
  // on the pinger accepting the reply all the same.
  Bytes r = req;
  r[0] = r[0] == kEchoRequest6 ? kEchoReply6 : kEchoReply4;
  return r;
}

// Four bytes, so a request carrying it is 8 + 4 = 12 bytes long. The even length also lets the
// checksum loop in RequestsOnTheWire read whole 16-bit words.
const Bytes kData = {'n', 'o', 'd', 'e'};

TEST(Pinger, OverlappingSendsEachGetTheirReply) {
  // The host answers the first request at once and holds the second one's
  // reply until the test lets it go, which is after the deadline of the
  // context of the Send that opened the socket has passed (a socket that
  // lived only as long as that context would miss the reply).
  platform::Mutex mu;
  std::vector<Bytes> held;
  auto lp = std::make_shared<FakeListener>([&](FakeConn& c, const Bytes& req, const AddrPort& to) {
    platform::MutexLock lock(mu);
    // Byte 7 is the low byte of the sequence number. Numbering starts at 1, so the first Send is
    // answered at once and the second, number 2, is held.
    if (req[7] == 1) {
      c.Deliver(ReplyTo(req), to);
    } else {
      held.push_back(ReplyTo(req));
    }
  });
  auto p = Pinger::New(platform::Background(), logger::DiscardLogf(), lp);
  auto [ctx1, cancel1] = platform::WithTimeout(platform::Background(), 200 * platform::Millisecond);
  auto r1 = p->Send(ctx1, MustParseAddr("192.0.2.1"), kData);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_GE(*r1, platform::Duration(0));

  Result<platform::Duration> r2 = platform::NewError("not done");
  // Atomic because it is read while the thread still runs; r2 needs no lock, being read only after
  // the join.
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto [ctx2, cancel2] = platform::WithTimeout(platform::Background(), 30 * Second);
    r2 = p->Send(ctx2, MustParseAddr("192.0.2.1"), kData);
    cancel2();
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    platform::MutexLock lock(mu);
    return held.size() == 1;
  }));
  ctx1.Done().Wait();  // the opener's context ends; the socket and its reader stay
  cancel1();
  EXPECT_FALSE(done);
  // Reading held without the lock is fine here: both requests have been written, so the handler
  // will not run again.
  lp->Conn(0)->Deliver(held[0], AddrPort(MustParseAddr("192.0.2.1"), 0));
  t.join();
  ASSERT_TRUE(r2) << r2.error().Message();
  // Both went over one socket.
  EXPECT_EQ(lp->Opened(), std::vector<std::string>{"ip4:icmp 0.0.0.0"});
  EXPECT_FALSE(p->Close());
}

TEST(Pinger, RequestsOnTheWire) {
  std::vector<Bytes> seen;
  std::vector<std::string> to;
  // The vectors need no lock, since the Sends follow one another on the test's thread.
  auto lp = std::make_shared<FakeListener>([&](FakeConn& c, const Bytes& req, const AddrPort& dst) {
    seen.push_back(req);
    to.push_back(dst.String());
    c.Deliver(ReplyTo(req), dst);
  });
  auto p = Pinger::New(platform::Background(), logger::DiscardLogf(), lp);
  const uint16_t id = p->ID();
  ASSERT_TRUE(p->Send(platform::Background(), MustParseAddr("192.0.2.1"), kData));
  ASSERT_TRUE(p->Send(platform::Background(), MustParseAddr("::ffff:192.0.2.2"), {}));
  ASSERT_TRUE(p->Send(platform::Background(), MustParseAddr("2001:db8::1"), kData));
  ASSERT_EQ(seen.size(), 3u);
  const uint8_t hi = static_cast<uint8_t>(id >> 8), lo = static_cast<uint8_t>(id);
  // IPv4: type 8 with a checksum, sequence numbers from 1.
  EXPECT_EQ(seen[0], MarshalEcho(8, id, 1, kData, true));
  // Bytes 2 and 3 are compared with themselves, which leaves the checksum out of this check. The
  // sequence number is 2 here and 3 in the IPv6 request below: one counter serves both families.
  EXPECT_EQ(seen[1], (Bytes{8, 0, seen[1][2], seen[1][3], hi, lo, 0, 2}));
  // The checksum sums to 0xffff over the message.
  uint32_t sum = 0;
  for (size_t i = 0; i < seen[0].size(); i += 2) sum += (uint32_t{seen[0][i]} << 8) | seen[0][i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  // IPv6: type 128, the checksum left to the kernel.
  EXPECT_EQ(seen[2], (Bytes{128, 0, 0, 0, hi, lo, 0, 3, 'n', 'o', 'd', 'e'}));
  // The port is 0 because ICMP has none. The mapped address comes out as plain IPv4, which is why
  // it can go through the IPv4 socket.
  EXPECT_EQ(to, (std::vector<std::string>{"192.0.2.1:0", "192.0.2.2:0", "[2001:db8::1]:0"}));
  // The mapped address shared the IPv4 socket; IPv6 has one of its own.
  EXPECT_EQ(lp->Opened(), (std::vector<std::string>{"ip4:icmp 0.0.0.0", "ip6:icmp ::"}));
  EXPECT_FALSE(p->Close());
}

TEST(Pinger, OnlyTheMatchingReplyCompletesARequest) {
  FakeConn* conn = nullptr;
  Bytes req;
  std::atomic<bool> written{false};
  auto lp = std::make_shared<FakeListener>([&](FakeConn& c, const Bytes& r, const AddrPort&) {
    conn = &c;
    req = r;
    // Stored last: once the test sees written as true, conn and req are set and may be read
    // without a lock.
    written = true;
  });
  vdtest::LogLines log;
  auto p = Pinger::New(platform::Background(), log.Logf(), lp);
  // Without Verbose the discard reasons are not logged, and the comparison of lines below would
  // find nothing.
  p->Verbose = true;
  std::atomic<bool> done{false};
  Result<platform::Duration> result = platform::NewError("not done");
  std::thread t([&] {
    result = p->Send(platform::Background(), MustParseAddr("192.0.2.1"), kData);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return written.load(); }));
  const AddrPort from(MustParseAddr("192.0.2.1"), 0);
  const Bytes good = ReplyTo(req);
  Bytes other_data = good;
  other_data.back() ^= 1;
  Bytes longer = good;
  longer.push_back('!');
  Bytes other_id = good;
  other_id[4] ^= 0xff;
  Bytes other_seq = good;
  other_seq[7] = 9;
  Bytes request = req;  // a raw socket also reads requests
  // Each packet gets past the checks before its own and fails at the next: length, type, body,
  // identifier, sequence number, payload. The five-byte one has reply type 0 but a single body
  // byte, too few for identifier and sequence number, hence "[1]". Flipping byte 4 changes the
  // high half of the identifier, hence the 0xff00.
  struct Case {
    Bytes b;
    std::string line;
  } cases[] = {
      {Bytes{0, 0}, "handleResponse: invalid packet: message too short"},
      {request, "handleResponse: wanted m.Type=0; got 8"},
      {Bytes{0, 0, 0, 0, 1}, "handleResponse: wanted body=*icmp.Echo; got [1]"},
      {other_id, platform::Sprintf("handleResponse: wanted ID=%d; got %d", p->ID(), p->ID() ^ 0xff00)},
      {other_seq, "handleResponse: got response for unknown Seq 9"},
      {other_data, "handleResponse: got response for Seq 1 with mismatched data"},
      {longer, "handleResponse: got response for Seq 1 with mismatched data"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    conn->Deliver(c.b, from);
    want.push_back(c.line);
  }
  // An empty queue alone could mean that the last packet is still being handled. Drained also
  // wants the reader back waiting in Recv, and by then all the lines have been logged.
  ASSERT_TRUE(WaitUntil([&] { return conn->Drained(); }));
  EXPECT_FALSE(done) << "a wrong reply completed the request";
  EXPECT_EQ(log.Lines(), want);
  // The true reply still completes the Send, so the rejected packets, two of them with the right
  // sequence number, did not remove the outstanding request.
  conn->Deliver(good, from);
  t.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(p->Close());
}

TEST(Pinger, ContextEndAndClose) {
  std::atomic<int> writes{0};
  auto lp = std::make_shared<FakeListener>([&](FakeConn&, const Bytes&, const AddrPort&) { ++writes; });
  auto p = Pinger::New(platform::Background(), logger::DiscardLogf(), lp);
  {
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    cancel();
    // The context has ended before the call, yet the request is still written: this is the first
    // of the two writes awaited below.
    auto r = p->Send(ctx, MustParseAddr("192.0.2.1"), kData);
    ASSERT_FALSE(r);
    EXPECT_TRUE(platform::Is(r.error(), platform::ErrCanceled)) << r.error().Message();
  }
  // Close while a Send waits: it returns the closed-connection error.
  Result<platform::Duration> waiting = platform::NewError("not done");
  std::thread t([&] { waiting = p->Send(platform::Background(), MustParseAddr("192.0.2.1"), kData); });
  // The second write shows that the thread's Send has got as far as its socket, so Close meets a
  // request under way and not one yet to start.
  ASSERT_TRUE(WaitUntil([&] { return writes.load() == 2; }));
  EXPECT_FALSE(p->Close());
  t.join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(platform::Is(waiting.error(), platform::net::ErrClosed)) << waiting.error().Message();
  EXPECT_EQ(waiting.error().Message(), "use of closed network connection");
  // A Send after Close needs a socket and fails the same way.
  auto after = p->Send(platform::Background(), MustParseAddr("192.0.2.1"), kData);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "use of closed network connection");
  // Still the one socket from before Close: the late Send failed without asking the listener for
  // another.
  EXPECT_EQ(lp->Opened().size(), 1u);
}

TEST(Pinger, SocketAndWriteFailures) {
  auto lp = std::make_shared<FakeListener>(nullptr);
  lp->fail = platform::NewError("listen ip4:icmp 0.0.0.0: socket: operation not permitted");
  auto p = Pinger::New(platform::Background(), logger::DiscardLogf(), lp);
  // The null handler is never reached in this test: opening fails first, and later the short write
  // returns before it.
  for (int i = 0; i < 2; ++i) {  // a failed open is not remembered: each Send tries again
    auto r = p->Send(platform::Background(), MustParseAddr("192.0.2.1"), kData);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "listen ip4:icmp 0.0.0.0: socket: operation not permitted");
  }
  EXPECT_EQ(lp->Opened().size(), 2u);
  lp->fail = Error();
  lp->short_writes = true;
  auto r = p->Send(platform::Background(), MustParseAddr("192.0.2.1"), kData);
  ASSERT_FALSE(r);
  // The 3 is what FakeConn claims to have written; 12 is the 8-byte header plus the 4 bytes of
  // kData.
  EXPECT_EQ(r.error().Message(), "conn.WriteTo: got 3; want 12");
  EXPECT_FALSE(p->Close());
}

TEST(Pinger, RawSocketsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root";
  auto p = Pinger::New(platform::Background(), logger::DiscardLogf(), FromListenConfig(platform::net::ListenConfig()));
  auto [bounded, cancel] = platform::WithTimeout(platform::Background(), 10 * Second);
  const platform::Context ctx = bounded;
  // Several at once over one socket per family; the kernel answers loopback.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Two Sends per family start together, so they also compete to open the family's one socket.
  for (const char* host : {"127.0.0.1", "127.0.0.1", "::1", "::1"}) {
    ts.emplace_back([&, host] {
      auto r = p->Send(ctx, MustParseAddr(host), kData);
      if (r) {
        ++ok;
      } else if (!platform::net::IsErrno(r.error(), EADDRNOTAVAIL) &&
                 !platform::net::IsErrno(r.error(), EAFNOSUPPORT)) {  // no IPv6 here
        ADD_FAILURE() << host << ": " << r.error().Message();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GE(ok.load(), 2);
  cancel();
  EXPECT_FALSE(p->Close());
}

}  // namespace
}  // namespace vd::ping
