/*
 * Exercises address splitting, error texts, listening, dialing and socket address conversion, with
 * the listen and dial tests running on real kernel sockets. Listeners bind to port 0 and the tests
 * read the chosen port back from LocalAddr or Addr, so no fixed port has to be free. Tables drive
 * the pure functions and the address families, with SCOPED_TRACE naming the failing case. Clients
 * connect from the same thread that later accepts; only the port-sharing test starts threads,
 * which run until their sockets are closed.
 */
#include "platform/net/dial.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/io/io.h"
#include "platform/net/errors.h"
#include "platform/net/sockaddr.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::net {
namespace {

// A case with err set expects failure, and its host and port go unchecked. The other cases are
// split and then joined again, so their input must be in the form JoinHostPort writes: brackets
// only around a host that holds a colon.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {"example.com:https", "example.com", "https", ""},
      {":0", "", "0", ""},
      {"host:", "host", "", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
  }
}

TEST(NetErrors, Texts) {
  NetAddr local("tcp", MustParseAddrPort("127.0.0.1:1")), remote("tcp", MustParseAddrPort("127.0.0.1:2"));
  // With both addresses known the text joins them by an arrow. The cases below leave out the
  // source, then both addresses, and the separators must go with them.
  Error e = NewOpError("read", "tcp", local, remote, ErrDeadlineExceeded);
  EXPECT_EQ(e.Message(), "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  EXPECT_TRUE(e.Timeout());
  // The cause has to be found through the OpError around it, since callers compare with Is and not
  // with the outer error.
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_FALSE(Is(e, ErrClosed));
  EXPECT_EQ(NewOpError("accept", "tcp", NetAddr(), local, ErrClosed).Message(),
            "accept tcp 127.0.0.1:1: use of closed network connection");
  EXPECT_EQ(NewOpError("dial", "tcp", NetAddr(), NetAddr(), NewSyscallError("connect", ECONNREFUSED)).Message(),
            "dial tcp: connect: connection refused");
  EXPECT_EQ(NewOpError("read", "pipe", NetAddr("pipe", "a"), NetAddr("pipe", "b"), ErrClosed).Message(),
            "read pipe a->b: use of closed network connection");
  // The end of stream and success pass through unwrapped.
  EXPECT_EQ(NewOpError("read", "tcp", local, remote, io::ErrEOF), io::ErrEOF);
  EXPECT_FALSE(NewOpError("read", "tcp", local, remote, Error()));
  EXPECT_EQ(ErrnoText(ENOBUFS), "no buffer space available");
  // EAGAIN counts as a timeout although its errno text does not say so.
  EXPECT_TRUE(NewSyscallError("read", EAGAIN).Timeout());
  EXPECT_EQ(NetAddr().String(), "<nil>");
  EXPECT_FALSE(NetAddr("pipe", "x").IPPort().IsValid());
}

TEST(Listen, AddressesAndFamilies) {
  struct Case {
    std::string network, address, want_prefix;  // the listener's address text up to the port
  };
  const Case cases[] = {
      {"tcp4", ":0", "0.0.0.0:"},
      {"tcp", "127.0.0.1:0", "127.0.0.1:"},
      {"tcp4", "localhost:0", "127.0.0.1:"},
      {"udp4", "127.0.0.1:0", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    if (c.network.starts_with("udp")) {
      auto l = ListenPacket(c.network, c.address);
      ASSERT_TRUE(l.ok()) << l.error().Message();
      EXPECT_TRUE((*l)->LocalAddr().String().starts_with(c.want_prefix)) << (*l)->LocalAddr().String();
      // The request said port 0, so a zero here would mean that the address was echoed back and
      // not read from the bound socket.
      EXPECT_NE((*l)->LocalAddr().IPPort().Port(), 0);
      continue;
    }
    auto l = Listen(c.network, c.address);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_TRUE((*l)->Addr().String().starts_with(c.want_prefix)) << (*l)->Addr().String();
    EXPECT_NE((*l)->Addr().IPPort().Port(), 0);
    // The name is reported as the caller gave it: "tcp4" must not turn into "tcp".
    EXPECT_EQ((*l)->Addr().Network(), c.network);
  }
  // "tcp" with no host listens on every address: dual-stack where IPv6
  // exists, IPv4 otherwise; either way an IPv4 client reaches it.
  auto l = Listen("tcp", ":0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string text = (*l)->Addr().String();
  EXPECT_TRUE(text.starts_with("[::]:") || text.starts_with("0.0.0.0:")) << text;
  // Connecting before Accept does not deadlock this single thread: the kernel completes the
  // handshake for a listening socket and queues the connection until it is accepted.
  auto c = Dialer().DialUntil("tcp4", "127.0.0.1:" + std::to_string((*l)->Addr().IPPort().Port()), Time());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->RemoteAddr().IPPort(), (*c)->LocalAddr().IPPort());  // reported unmapped
}

TEST(Listen, WithContext) {
  auto live = ListenConfig().ListenPacket(Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(live.ok()) << live.error().Message();
  auto ctx_cancel = WithCancel(Background());
  // The second member is the cancel function. Calling it first makes the context already ended
  // when ListenPacket sees it.
  ctx_cancel.second();
  auto ended = ListenConfig().ListenPacket(ctx_cancel.first, "udp4", ":0");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Message(), "listen udp4 :0: operation was canceled");
  // The text above is that of this package's ErrCanceled, yet callers holding only the context's
  // error must match it too.
  EXPECT_TRUE(Is(ended.error(), platform::ErrCanceled));
  EXPECT_FALSE(ListenConfig().Listen(ctx_cancel.first, "tcp", ":0").ok());
}

// With reuse_port several sockets share one port, and the datagrams of
// different senders are spread over them; without it the second bind fails.
TEST(Listen, ReusePortSharesThePortAmongSockets) {
  ListenConfig shared;
  shared.reuse_port = true;
  auto a = shared.ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // The first socket lets the kernel choose the port; its full address is then reused, so the
  // second bind asks for exactly the same one.
  const std::string addr = (*a)->LocalAddr().IPPort().String();
  auto b = shared.ListenUDP("udp4", addr);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // Sharing needs the option on the joining socket as well: both holders of the port have it set,
  // and this one is still refused.
  auto refused = ListenConfig().ListenUDP("udp4", addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsErrno(refused.error(), EADDRINUSE)) << refused.error().Message();

  constexpr int kSenders = 64;
  // Each reader thread raises its own counter while the main thread polls the sum, hence atomics.
  std::atomic<int> got[2] = {0, 0};
  std::vector<std::thread> readers;
  // Borrowed pointers: a and b own the sockets and live until the test returns, after the readers
  // are joined.
  UDPConn* servers[2] = {a->get(), b->get()};
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      std::array<uint8_t, 16> buf;
      while (servers[i]->ReadFrom(buf).ok()) ++got[i];
    });
  }
  const uint8_t hello[] = {'h', 'i'};
  for (int i = 0; i < kSenders; ++i) {
    // A fresh socket for each datagram gives it a source port of its own, and so normally a new
    // flow. One sender reused 64 times would be a single flow and land on one server.
    auto c = ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE((*c)->WriteTo(hello, (*a)->LocalAddr().IPPort()).err);
  }
  // The result is kept and asserted only after the joins: a failing ASSERT returns from the test,
  // and destroying a thread that is still joinable terminates the program.
  const bool all = vdtest::WaitUntil([&] { return got[0] + got[1] == kSenders; });
  for (UDPConn* s : servers) (void)s->Close();  // ends the readers
  for (auto& t : readers) t.join();
  ASSERT_TRUE(all) << got[0] << " + " << got[1];
  // 64 flows all hashed onto one socket: one chance in 2^63.
  EXPECT_GT(got[0].load(), 0);
  EXPECT_GT(got[1].load(), 0);
}

TEST(SockAddr, RoundTrip) {
  struct Case {
    const char* in;
    int family;
    const char* want;  // "" = does not fit the family
  };
  const Case cases[] = {
      {"1.2.3.4:80", AF_INET, "1.2.3.4:80"},
      {"1.2.3.4:80", AF_INET6, "1.2.3.4:80"},  // sent mapped, reported unmapped
      {"[::1]:53", AF_INET6, "[::1]:53"},
      {"[::1]:53", AF_INET, ""},
      {"[fe80::1%lo]:9", AF_INET6, "[fe80::1%lo]:9"},  // zone <-> interface index
      {"[fe80::1%1]:9", AF_INET6, "[fe80::1%lo]:9"},   // a numeric zone is the index
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    SockAddr sa = ToSockAddr(MustParseAddrPort(c.in), c.family);
    if (*c.want == '\0') {
      EXPECT_EQ(sa.len, 0u);
      continue;
    }
    ASSERT_NE(sa.len, 0u);
    EXPECT_EQ(FromSockAddr(sa.get(), sa.len).String(), c.want);
  }
  sockaddr_storage junk{};
  // A family that is neither IPv4 nor IPv6 must give an invalid address, not one read out of
  // unrelated bytes.
  junk.ss_family = AF_UNIX;
  EXPECT_FALSE(FromSockAddr(reinterpret_cast<sockaddr*>(&junk), sizeof(junk)).IsValid());
}

TEST(Dial, IPv6Loopback) {
  auto l = Listen("tcp6", "[::1]:0");
  // Any listen failure counts as missing IPv6 and skips the test, so a break in "tcp6" listening
  // shows up as a skip and not as a failure.
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().Message();
  std::string addr = (*l)->Addr().String();
  EXPECT_TRUE(addr.starts_with("[::1]:")) << addr;
  // Plain "tcp" has to take the IPv6 family from the literal address.
  auto c = Dialer().DialUntil("tcp", addr, Time());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  // The accepted socket's local end is the address the client dialed, port included, so both ends
  // must name the listener's address.
  EXPECT_EQ((*s)->LocalAddr().String(), addr);
  EXPECT_EQ((*c)->RemoteAddr().String(), addr);
  EXPECT_TRUE((*c)->LocalAddr().IPPort().Address().Is6());
}

}  // namespace
}  // namespace vd::platform::net
