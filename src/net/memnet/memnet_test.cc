/*
 * Exercises the pipe alone, then the connection ends, then the listener, and last runs the shared
 * connection suite over plain and TLS-wrapped pairs. Blocking calls run on a second thread while
 * the test thread closes, reads or sets a deadline. Results written by such a thread are plain
 * variables, so they are read only after join; a flag polled earlier is atomic. Where the two
 * threads may run in either order, the checks hold for both.
 */
#include "net/memnet/memnet.h"

#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/memnet/pipe.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/net/errors.h"
#include "platform/tls/tls.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/conntest/conn_suite.h"
#include "vdtest/wait/wait_until.h"

namespace vd::memnet {
namespace {

namespace net = platform::net;
using platform::Background;
using platform::Millisecond;
using platform::Second;
using vdtest::WaitUntil;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads until the first error, which must be the end of stream. Bytes are appended before the
// error is looked at, so a read that returns both loses nothing.
std::string ReadAllOf(net::Conn& c) {
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      EXPECT_EQ(r.err, platform::io::ErrEOF) << r.err.Message();
      return out;
    }
  }
}

// The pipe holds 262144 bytes, so a write of 300000 stops with 37856 left until a read frees
// enough room.
TEST(PipeTest, WriteBlocksAtTheBound) {
  Pipe p("p", kMaxBuf);
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::atomic<bool> done{false};
  IoResult wrote;
  std::thread writer([&] {
    wrote = p.Write(data);
    done = true;
  });
  // The writer cannot finish while the pipe is full, so waiting for a full buffer is enough to
  // make the check on done reliable.
  ASSERT_TRUE(WaitUntil([&] { return p.Buffered() == kMaxBuf; }));
  EXPECT_FALSE(done);
  std::vector<uint8_t> got(data.size());
  auto r = p.Read(std::span(got).first(100000));
  EXPECT_EQ(r.n, 100000u);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));  // the rest fits now
  writer.join();
  EXPECT_EQ(wrote.n, 300000u);
  EXPECT_FALSE(wrote.err);
  // The pipe now holds 200000 bytes that wrap in the ring: the next read takes 162144 up to its
  // end and 37856 from its start.
  size_t have = 100000;
  while (have < got.size()) have += p.Read(std::span(got).subspan(have)).n;
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.Buffered(), 0u);
}

TEST(PipeTest, ReadDeadlines) {
  Pipe p("p", 64);
  ASSERT_EQ(p.Write(Bytes("abc")).n, 3u);
  // A passed deadline wins over buffered data. The failed read takes nothing, so the three bytes
  // are still there once a zero Time lifts the deadline.
  p.SetReadDeadline(platform::Time::Now().Add(-Second));
  uint8_t buf[8];
  auto r = p.Read(buf);
  EXPECT_TRUE(platform::Is(r.err, net::ErrDeadlineExceeded));
  EXPECT_EQ(r.err.Message(), "i/o timeout");
  EXPECT_TRUE(r.err.Timeout());
  p.SetReadDeadline(platform::Time());
  r = p.Read(buf);
  EXPECT_EQ(r.n, 3u);

  // A reader blocked on the empty pipe: a later future deadline ends it...
  IoResult blocked;
  std::thread t([&] { blocked = p.Read(buf); });
  p.SetReadDeadline(platform::Time::Now().Add(20 * Millisecond));
  t.join();
  EXPECT_TRUE(platform::Is(blocked.err, net::ErrDeadlineExceeded));
  // ...and one already past wakes it at once.
  p.SetReadDeadline(platform::Time());
  std::atomic<bool> ended{false};
  std::thread t2([&] {
    blocked = p.Read(buf);
    ended = true;
  });
  p.SetReadDeadline(platform::Time::Now().Add(-Second));
  t2.join();
  EXPECT_TRUE(platform::Is(blocked.err, net::ErrDeadlineExceeded));
}

TEST(PipeTest, WriteDeadlineKeepsCount) {
  Pipe p("p", 10);
  p.SetWriteDeadline(platform::Time::Now().Add(20 * Millisecond));
  // Thirteen bytes meet room for ten: the count tells how many got in before the time ran out.
  auto w = p.Write(Bytes("0123456789abc"));
  EXPECT_EQ(w.n, 10u);
  EXPECT_TRUE(platform::Is(w.err, net::ErrDeadlineExceeded));
  p.SetWriteDeadline(platform::Time());
  p.Close();
  w = p.Write(Bytes("x"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(), "use of closed network connection");
  uint8_t buf[16];
  EXPECT_EQ(p.Read(buf).n, 10u);  // buffered bytes outlive the close
  EXPECT_EQ(p.Read(buf).err, platform::io::ErrEOF);
  // An empty buffer returns before the closed check, so it gives no end of stream even here.
  EXPECT_EQ(p.Read(std::span(buf, 0)).n, 0u);
  EXPECT_FALSE(p.Read(std::span(buf, 0)).err);
}

TEST(ConnTest, CloseAndHalfClose) {
  auto [a, b] = NewConn("n", kMaxBuf);
  EXPECT_EQ(a->LocalAddr().String(), "n|0");
  EXPECT_EQ(a->RemoteAddr().String(), "n|1");
  EXPECT_EQ(b->LocalAddr().String(), "n|1");
  EXPECT_EQ(b->LocalAddr().Network(), "mem");

  ASSERT_FALSE(a->Write(Bytes("hello")).err);
  ASSERT_FALSE(b->Write(Bytes("back")).err);
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close());  // again: still success
  EXPECT_EQ(ReadAllOf(*b), "hello");
  EXPECT_TRUE(platform::Is(b->Write(Bytes("x")).err, net::ErrClosed));
  EXPECT_EQ(ReadAllOf(*a), "back");  // the closing end drains too

  auto [c, d] = NewConn("h", kMaxBuf);
  ASSERT_FALSE(c->Write(Bytes("req")).err);
  EXPECT_FALSE(c->CloseWrite());
  EXPECT_EQ(ReadAllOf(*d), "req");
  // CloseWrite on c left the other pipe open, so the answer still gets through.
  ASSERT_FALSE(d->Write(Bytes("resp")).err);
  uint8_t buf[8];
  EXPECT_EQ(c->Read(buf).n, 4u);
}

TEST(ConnTest, CloseWakesBlockedCalls) {
  // The bound of 4 keeps the write from finishing: b reads at most once, 4 bytes at most, so no
  // more than 8 of the 10 can enter the pipe.
  auto pair = NewConn("n", 4);
  net::Conn* a = pair.first.get();
  net::Conn* b = pair.second.get();
  IoResult read, write;
  std::thread reader([&] {
    uint8_t buf[4];
    read = b->Read(buf);
  });
  std::thread writer([&] { write = a->Write(Bytes("0123456789")); });
  EXPECT_FALSE(b->Close());
  reader.join();
  writer.join();
  // The reader either got the first bytes or the end; the writer is stopped.
  EXPECT_TRUE(read.n > 0 || read.err == platform::io::ErrEOF);
  EXPECT_TRUE(platform::Is(write.err, net::ErrClosed));
  EXPECT_LT(write.n, 10u);
}

// A TLS client whose server never answers: Close wakes the Read waiting in
// the handshake, which reports the close, not the pipe's end of stream.
TEST(ConnTest, TLSCloseWakesAReadInTheHandshake) {
  // The TLS client takes over a, while b stays a bare pipe end that reads the first handshake
  // bytes and sends nothing.
  auto [a, b] = NewConn("hs", kMaxBuf);
  platform::tls::Config cfg;
  cfg.server_name = "conn.test";
  auto c = platform::tls::Client(std::move(a), cfg);
  IoResult r;
  std::thread reader([&] {
    uint8_t buf[8];
    r = c->Read(buf);
  });
  uint8_t hello[5];  // the client hello's record header: the handshake is under way
  // These five bytes can only come from the client's Read, which starts the handshake, so the
  // Close that follows meets one in progress.
  ASSERT_EQ(platform::io::ReadFull(*b, hello).n, 5u);
  EXPECT_FALSE(c->Close());
  reader.join();
  EXPECT_TRUE(platform::Is(r.err, net::ErrClosed)) << r.err.Message();
  EXPECT_TRUE(platform::Is(c->Handshake(), net::ErrClosed));
}

TEST(ListenerTest, DialRules) {
  Listener l("local-veldrosind.sock:80");
  EXPECT_EQ(l.Addr().String(), "local-veldrosind.sock:80");
  EXPECT_EQ(l.Dial(Background(), "tcp4", "local-veldrosind.sock:80").error().Message(), "unknown network tcp4");
  EXPECT_EQ(l.Dial(Background(), "udp", "local-veldrosind.sock:80").error().Message(), "unknown network udp");
  EXPECT_EQ(l.Dial(Background(), "tcp", "local-veldrosind.sock:81").error().Message(),
            "address local-veldrosind.sock:81: invalid address");

  std::atomic<bool> dialled{false};
  Result<ConnPtr> client = net::ErrClosed;
  std::thread t([&] {
    client = l.Dial(Background(), "tcp", "local-veldrosind.sock:80");
    dialled = true;
  });
  // Accept and Dial each wait for the other, which is why the dial needs its own thread.
  auto server = l.Accept();
  ASSERT_TRUE(server.ok());
  t.join();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->LocalAddr().String(), "local-veldrosind.sock:80|0");
  EXPECT_EQ((*client)->RemoteAddr().String(), "local-veldrosind.sock:80|1");
  EXPECT_EQ((*server)->LocalAddr().String(), "local-veldrosind.sock:80|1");
  ASSERT_FALSE((*client)->Write(Bytes("ping")).err);
  uint8_t buf[4];
  EXPECT_EQ((*server)->Read(buf).n, 4u);

  auto [ctx, cancel] = platform::WithTimeout(Background(), 20 * Millisecond);
  // No Accept is waiting now, so the context's timeout has to end this dial.
  auto late = l.Dial(ctx, "tcp", "local-veldrosind.sock:80");
  cancel();
  EXPECT_TRUE(platform::Is(late.error(), platform::ErrDeadlineExceeded)) << late.error().Message();
}

TEST(ListenerTest, CloseWakesDialAndAcceptOnce) {
  Listener l("x:80");
  int closes = 0;
  l.on_close = [&] { ++closes; };
  Result<ConnPtr> dial = net::ErrClosed;
  // The dial may start before or after the first Close; both ways it ends with ErrClosed.
  std::thread t([&] { dial = l.Dial(Background(), "tcp", "x:80"); });
  Result<ConnPtr> accept = net::ErrClosed;
  EXPECT_FALSE(l.Close());
  EXPECT_FALSE(l.Close());
  t.join();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(dial.error().Message(), "use of closed network connection");
  accept = l.Accept();
  EXPECT_TRUE(platform::Is(accept.error(), net::ErrClosed));
}

TEST(ListenerTest, CarriesHTTP) {
  Listener l("local-veldrosind.sock:80");
  platform::http::Server srv;
  srv.handler = [](platform::http::ResponseWriter& w, platform::http::Request& r) {
    w.Write("hello " + r.url.path);
  };
  std::thread serve([&] { EXPECT_TRUE(platform::Is(srv.Serve(l), platform::http::ErrServerClosed)); });
  platform::http::Transport tr;
  // The transport's own address is ignored in favour of the listener's name, since Dial refuses
  // any other.
  tr.dial = [&](const platform::Context& ctx, const std::string& network, const std::string&) {
    return l.Dial(ctx, network, "local-veldrosind.sock:80");
  };
  platform::http::Client c(&tr);
  for (int i = 0; i < 3; ++i) {  // the second and third reuse the connection
    auto resp = c.Get(Background(), "http://local-veldrosind.sock/localapi/v0/status");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = platform::http::ReadAll(*resp->body);
    EXPECT_FALSE(resp->body->Close());
    EXPECT_EQ(*body, "hello /localapi/v0/status");
  }
  tr.CloseIdleConnections();
  EXPECT_FALSE(srv.Close());
  serve.join();
}

// The count includes "." and "..", and for /proc/self/fd also the descriptor that opendir holds;
// these are the same before and after, so they cancel out. A directory that cannot be opened
// counts as 0.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Descriptors and threads are counted before and after 50 rounds of dial, read and close, so a
// leak in each round would show as a higher count.
TEST(ListenerTest, NothingLeftBehind) {
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    Listener l("leak:80");
    Result<ConnPtr> client = net::ErrClosed;
    std::thread t([&] { client = l.Dial(Background(), "tcp", "leak:80"); });
    auto server = l.Accept();
    t.join();
    ASSERT_TRUE(server.ok());
    // One second is far longer than a round should take: the read must end by the close, and the
    // pending deadlines must leave nothing behind.
    ASSERT_FALSE((*server)->SetReadDeadline(platform::Time::Now().Add(Second)));
    ASSERT_FALSE((*client)->SetWriteDeadline(platform::Time::Now().Add(Second)));
    IoResult blocked;
    std::thread reader([&] {
      uint8_t buf[8];
      blocked = (*server)->Read(buf);
    });
    EXPECT_FALSE((*client)->Close());
    reader.join();
    EXPECT_EQ(blocked.err, platform::io::ErrEOF);
    EXPECT_FALSE(l.Close());
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  // A joined thread can stay listed in /proc for a moment, so this count is polled.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; }));
}

// The pipe's ends follow the Conn contract with the pipe's close rule (a
// closed end drains, a second Close succeeds); TLS over them follows it
// plainly, without half close.
using vdtest::ConnSuite;
// Each call of the factory makes a fresh pair, so pairs share no bytes or deadlines.
INSTANTIATE_TEST_SUITE_P(Pipe, ConnSuite,
                         testing::Values(vdtest::ConnKind("pipe", [] { return NewConn("suite", kMaxBuf); },
                                                          {.close_drains = true})));
INSTANTIATE_TEST_SUITE_P(TLSOverPipe, ConnSuite,
                         testing::Values(vdtest::ConnKind(
                             "tls over pipe", [] { return vdtest::TLSPair(NewConn("suite", kMaxBuf)); },
                             {.half_close = false})));

}  // namespace
}  // namespace vd::memnet
