// TCP and UDP sockets over the real kernel (loopback, port 0), with a
// system-call table that can watch or fail single calls.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/io/io.h"
#include "platform/net/conn.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "platform/net/forwarding_conn.h"
#include "platform/net/syscalls.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/conntest/conn_suite.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::net {
namespace {

using vdtest::WaitUntil;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Text(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Forwards to the kernel; counts polls (so a test knows a call is about to
// block) and lets a test replace single calls.
class TestSysCalls : public SysCalls {
 public:
  std::atomic<int> polls{0};
  std::function<SysResult(int, void*, size_t, int)> recv;
  std::function<SysResult(int, mmsghdr*, unsigned, int)> sendmmsg;
  std::function<SysResult(int, mmsghdr*, unsigned, int)> recvmmsg;
  std::function<SysResult(int, sockaddr*, socklen_t*, int)> accept;
  std::function<SysResult(int, int, int, void*, socklen_t*)> getsockopt;
  std::function<SysResult(pollfd*, nfds_t, const timespec*, const sigset_t*)> poll;
  std::atomic<int> closes{0};

  SysResult Poll(pollfd* fds, nfds_t n, const timespec* t, const sigset_t* mask) override {
    ++polls;
    return poll ? poll(fds, n, t, mask) : SysCalls::Poll(fds, n, t, mask);
  }
  SysResult Recv(int fd, void* b, size_t len, int flags) override {
    return recv ? recv(fd, b, len, flags) : SysCalls::Recv(fd, b, len, flags);
  }
  SysResult SendMmsg(int fd, mmsghdr* m, unsigned n, int flags) override {
    return sendmmsg ? sendmmsg(fd, m, n, flags) : SysCalls::SendMmsg(fd, m, n, flags);
  }
  SysResult RecvMmsg(int fd, mmsghdr* m, unsigned n, int flags) override {
    return recvmmsg ? recvmmsg(fd, m, n, flags) : SysCalls::RecvMmsg(fd, m, n, flags);
  }
  SysResult Accept(int fd, sockaddr* a, socklen_t* l, int flags) override {
    return accept ? accept(fd, a, l, flags) : SysCalls::Accept(fd, a, l, flags);
  }
  SysResult GetSockOpt(int fd, int level, int name, void* v, socklen_t* l) override {
    return getsockopt ? getsockopt(fd, level, name, v, l) : SysCalls::GetSockOpt(fd, level, name, v, l);
  }
  SysResult Close(int fd) override {
    ++closes;
    return SysCalls::Close(fd);
  }
};

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client, server;
};

// A connected loopback TCP pair made through sys.
Pair TCPPair(SysCalls& sys) {
  Pair p;
  ListenConfig lc{.sys = &sys};
  auto l = lc.Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().Message();
  p.listener = std::move(*l);
  std::unique_ptr<Conn> accepted;
  std::thread t([&] {
    auto c = p.listener->Accept();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c) accepted = std::move(*c);
  });
  Dialer d{.sys = &sys};
  auto c = d.DialUntil("tcp", p.listener->Addr().String(), Time());
  t.join();
  EXPECT_TRUE(c.ok()) << c.error().Message();
  p.client = std::move(*c);
  p.server = std::move(accepted);
  return p;
}

double MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The bound for a wake-up that must come at once: far below the hour-long
// deadlines a missed wake-up would wait for, far above a stall of the test
// threads on a loaded machine (sanitizers, a parallel test run).
constexpr double kPromptMillis = 10000.0;

TEST(TCP, StreamHalfCloseAndAddresses) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.client->LocalAddr().String(), p.server->RemoteAddr().String());
  EXPECT_EQ(p.client->LocalAddr().Network(), "tcp");
  EXPECT_TRUE(p.client->LocalAddr().IPPort().Address().IsLoopback());

  std::string big(1 << 20, 'x');  // more than the socket buffers: Write must loop
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    IoResult w = p.client->Write(Bytes(big));
    EXPECT_EQ(w.n, big.size());
    EXPECT_FALSE(w.err);
    EXPECT_FALSE(p.client->CloseWrite());
  });
  std::string got;
  std::vector<uint8_t> buf(7000);
  for (;;) {
    IoResult r = p.server->Read(buf);
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) {
      EXPECT_EQ(r.err, io::ErrEOF);  // bare, not wrapped
      break;
    }
  }
  writer.join();
  EXPECT_EQ(got, big);
  // The half-closed side still reads.
  ASSERT_FALSE(p.server->Write(Bytes("back")).err);
  std::vector<uint8_t> four(4);
  EXPECT_FALSE(io::ReadFull(*p.client, four).err);
  EXPECT_EQ(Text(four), "back");
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

// A socket holds its own descriptor and nothing more (the wake-up of a
// blocked call needs none), and gives it back on Close.
TEST(TCP, OneDescriptorPerSocket) {
  const size_t before = OpenDescriptors();
  {
    TestSysCalls sys;
    Pair p = TCPPair(sys);
    auto u = ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(OpenDescriptors(), before + 4);  // listener, both ends, the UDP socket
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(TCP, CloseWakesBlockedReadAndAccept) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  std::atomic<bool> done{false};
  Error read_err;
  int polls_before = sys.polls.load();
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    read_err = p.server->Read(buf).err;
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return sys.polls.load() > polls_before; }));
  auto start = std::chrono::steady_clock::now();
  std::string local = p.server->LocalAddr().String(), remote = p.server->RemoteAddr().String();
  ASSERT_FALSE(p.server->Close());
  reader.join();
  EXPECT_LT(MillisSince(start), kPromptMillis);
  EXPECT_TRUE(Is(read_err, ErrClosed));
  EXPECT_EQ(read_err.Message(), "read tcp " + local + "->" + remote + ": use of closed network connection");
  Error again = p.server->Close();
  EXPECT_EQ(again.Message(), "close tcp " + local + "->" + remote + ": use of closed network connection");
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(Is(p.server->Read(buf).err, ErrClosed));
  EXPECT_TRUE(Is(p.server->Write(Bytes("x")).err, ErrClosed));
  EXPECT_TRUE(Is(p.server->SetReadDeadline(Time::Now()), ErrClosed));

  // The peer sees the end of the stream.
  EXPECT_EQ(p.client->Read(buf).err, io::ErrEOF);

  polls_before = sys.polls.load();
  Error accept_err;
  std::thread acceptor([&] { accept_err = p.listener->Accept().error(); });
  ASSERT_TRUE(WaitUntil([&] { return sys.polls.load() > polls_before; }));
  std::string laddr = p.listener->Addr().String();
  ASSERT_FALSE(p.listener->Close());
  acceptor.join();
  EXPECT_EQ(accept_err.Message(), "accept tcp " + laddr + ": use of closed network connection");
}

TEST(TCP, Deadlines) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  std::vector<uint8_t> buf(16);

  // A deadline that passes while blocked. The clock starts before the deadline is set, so time
  // spent setting it (long under the sanitizers on a loaded machine) cannot shorten the wait.
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(p.server->SetReadDeadline(Time::Now().Add(30 * Millisecond)));
  IoResult r = p.server->Read(buf);
  double took = MillisSince(start);
  EXPECT_GE(took, 29.0);
  EXPECT_LT(took, kPromptMillis);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_EQ(r.err.Message(), "read tcp " + p.server->LocalAddr().String() + "->" +
                                 p.server->RemoteAddr().String() + ": i/o timeout");

  // A past deadline fails even with data waiting; the zero Time clears it.
  ASSERT_FALSE(p.client->Write(Bytes("hi")).err);
  ASSERT_FALSE(p.server->SetReadDeadline(Time::FromUnix(1)));
  EXPECT_TRUE(p.server->Read(buf).err.Timeout());
  ASSERT_FALSE(p.server->SetReadDeadline(Time()));
  r = p.server->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Text(std::span(buf).first(r.n)), "hi");

  // A far deadline, shortened while the read is blocked, applies at once;
  // then one set in the past from another thread wakes it immediately.
  for (bool past : {false, true}) {
    SCOPED_TRACE(past ? "past" : "shortened");
    ASSERT_FALSE(p.server->SetReadDeadline(Time::Now().Add(Hour)));
    int polls_before = sys.polls.load();
    Error err;
    std::thread reader([&] { err = p.server->Read(buf).err; });
    ASSERT_TRUE(WaitUntil([&] { return sys.polls.load() > polls_before; }));
    start = std::chrono::steady_clock::now();
    ASSERT_FALSE(p.server->SetReadDeadline(past ? Time::FromUnix(1) : Time::Now().Add(20 * Millisecond)));
    reader.join();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    EXPECT_LT(MillisSince(start), kPromptMillis);
    if (!past) {
      EXPECT_GE(MillisSince(start), 19.0);
    }
  }

  // The write side has its own deadline: the read deadline left it alone.
  ASSERT_FALSE(p.server->SetReadDeadline(Time::FromUnix(1)));
  EXPECT_FALSE(p.server->Write(Bytes("ok")).err);
  ASSERT_FALSE(p.server->SetWriteDeadline(Time::FromUnix(1)));
  IoResult w = p.server->Write(Bytes("late"));
  EXPECT_TRUE(w.err.Timeout());
  EXPECT_EQ(w.n, 0u);
}

// A write blocked on a full socket buffer is woken by a write deadline and by
// Close, and reports what it wrote before.
// The wake-up signal is held back only while a call waits: a thread's mask
// (which processes it starts inherit) is as it was before and after, whether
// the wait ended by a deadline or by a wake-up from another thread.
TEST(TCP, WaitsLeaveTheSignalMaskAsItWas) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  auto wake_blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, WakeSignal()) == 1;
  };
  ASSERT_FALSE(wake_blocked());
  std::vector<uint8_t> buf(16);
  ASSERT_FALSE(p.server->SetReadDeadline(Time::Now().Add(10 * Millisecond)));
  EXPECT_TRUE(p.server->Read(buf).err.Timeout());
  EXPECT_FALSE(wake_blocked());
  ASSERT_FALSE(p.server->SetReadDeadline(Time()));
  int polls = sys.polls.load();
  std::thread reader([&] {
    EXPECT_TRUE(Is(p.server->Read(buf).err, ErrClosed));
    EXPECT_FALSE(wake_blocked());
  });
  ASSERT_TRUE(WaitUntil([&] { return sys.polls.load() > polls; }));
  EXPECT_FALSE(p.server->Close());
  reader.join();
}

TEST(TCP, BlockedWriteWokenByDeadline) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  std::string chunk(1 << 16, 'z');
  ASSERT_FALSE(p.client->SetWriteDeadline(Time::Now().Add(50 * Millisecond)));
  size_t total = 0;
  Error err;
  for (int i = 0; i < 10000 && !err; ++i) {
    IoResult w = p.client->Write(Bytes(chunk));
    total += w.n;
    err = w.err;
  }
  EXPECT_TRUE(err.Timeout()) << err.Message();
  EXPECT_GT(total, 0u);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
}

// A reader and a writer blocked at once share one wake-up descriptor: a new
// read deadline wakes the reader only, and the writer goes back to sleep
// (no busy loop on a wake-up left undrained) until its own deadline moves.
TEST(TCP, ReaderAndWriterWokenSeparately) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  std::atomic<bool> read_done{false}, write_done{false};
  Error read_err, write_err;
  std::thread reader([&] {
    std::vector<uint8_t> buf(8);
    read_err = p.client->Read(buf).err;
    read_done = true;
  });
  std::thread writer([&] {
    std::string chunk(1 << 16, 'w');
    while (!write_err) write_err = p.client->Write(Bytes(chunk)).err;  // until the buffers fill and it blocks
    write_done = true;
  });
  // Both are blocked once polls stop growing for a moment.
  auto settled = [&] {
    int before = sys.polls.load();
    return !WaitUntil([&] { return sys.polls.load() != before; }, 20 * Millisecond);
  };
  ASSERT_TRUE(WaitUntil([&] { return sys.polls.load() >= 2 && settled(); }));
  ASSERT_FALSE(p.client->SetReadDeadline(Time::FromUnix(1)));
  reader.join();
  EXPECT_TRUE(Is(read_err, ErrDeadlineExceeded));
  // The writer may wake once for the shared signal, then sleeps again.
  EXPECT_TRUE(WaitUntil(settled, 5 * Second));
  EXPECT_FALSE(write_done.load());
  ASSERT_FALSE(p.client->SetWriteDeadline(Time::FromUnix(1)));
  writer.join();
  EXPECT_TRUE(Is(write_err, ErrDeadlineExceeded));
}

TEST(TCP, DialErrors) {
  struct Case {
    std::string network, address, want;
  };
  const Case cases[] = {
      {"foo", "1.2.3.4:80", "dial foo: unknown network foo"},
      {"tcp", "1.2.3.4", "dial tcp: address 1.2.3.4: missing port in address"},
      {"tcp", "1.2.3.4:99999", "dial tcp: address 99999: invalid port"},
      {"tcp", "1.2.3.4:http", "dial tcp: lookup tcp/http: unknown port"},
      {"tcp4", "[::1]:80", "dial tcp4: address ::1: non-IPv4 address"},
      {"tcp6", "127.0.0.1:80", "dial tcp6: address 127.0.0.1: non-IPv6 address"},
      {"tcp", "nosuchhost.invalid:80", "dial tcp: lookup nosuchhost.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto r = Dialer().DialUntil(c.network, c.address, Time());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Connection refused: a port that was just listening.
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr().String();
  ASSERT_FALSE((*l)->Close());
  auto r = Dialer().DialUntil("tcp", addr, Time());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(IsErrno(r.error(), ECONNREFUSED));

  EXPECT_EQ(Listen("tcp", "1.2.3.4").error().Message(), "listen tcp: address 1.2.3.4: missing port in address");
  EXPECT_EQ(Listen("udp", ":0").error().Message(), "listen udp: unknown network udp");
}

// A connect that does not complete: the dialer's time-out ends it, so do the
// context's deadline and its cancellation (at once, from another thread).
TEST(TCP, DialTimeoutAndContext) {
  TestSysCalls sys;
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr().String();
  // Pending connects: the socket never reports writable (the wait polls
  // nothing, so only its time-out or a wake-up ends it).
  sys.poll = [&](pollfd* fds, nfds_t n, const timespec* t, const sigset_t* mask) {
    if (n == 1 && fds[0].events == POLLOUT) {
      fds[0].revents = 0;
      return OsSysCalls().Poll(fds, 0, t, mask);
    }
    return OsSysCalls().Poll(fds, n, t, mask);
  };
  {
    Dialer d{.sys = &sys, .timeout = 30 * Millisecond};
    auto start = std::chrono::steady_clock::now();
    auto r = d.DialUntil("tcp", addr, Time());
    EXPECT_GE(MillisSince(start), 29.0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Timeout());
    EXPECT_EQ(r.error().Message(), "dial tcp " + addr + ": i/o timeout");
  }
  Dialer d{.sys = &sys};
  {
    auto ctx_cancel = WithTimeout(Background(), 30 * Millisecond);
    auto r = d.Dial(ctx_cancel.first, "tcp", addr);
    ctx_cancel.second();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "dial tcp " + addr + ": i/o timeout");
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
    EXPECT_TRUE(Is(r.error(), platform::ErrDeadlineExceeded));
  }
  {
    auto ctx_cancel = WithCancel(Background());
    Context ctx = ctx_cancel.first;
    int polls_before = sys.polls.load();
    Result<std::unique_ptr<Conn>> r = Error();
    std::thread dialer([&] { r = d.Dial(ctx, "tcp", addr); });
    ASSERT_TRUE(WaitUntil([&] { return sys.polls.load() > polls_before; }));
    auto start = std::chrono::steady_clock::now();
    ctx_cancel.second();
    dialer.join();
    EXPECT_LT(MillisSince(start), kPromptMillis);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "dial tcp " + addr + ": operation was canceled");
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    EXPECT_TRUE(Is(r.error(), platform::ErrCanceled));
    // Already cancelled: no connect is tried.
    auto again = d.Dial(ctx, "tcp", addr);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(Is(again.error(), ErrCanceled));
  }
  // A live context connects, and the dial's deadline does not stay on the
  // connection.
  sys.poll = nullptr;
  auto ctx_cancel = WithTimeout(Background(), Second);  // room for the connect on a loaded machine
  Context ctx = ctx_cancel.first;
  auto c = d.Dial(ctx, "tcp", addr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(ctx.Err()); }));
  ctx_cancel.second();
  EXPECT_FALSE((*c)->Write(Bytes("after")).err);
}

// A wait that ends with nothing reported (a signal handled on the dialing
// thread, such as a stack dump request) is no sign that the connect
// finished: with the listener's accept queue full the handshake cannot
// complete, so the dial must run into its time-out rather than return a
// connection that is still connecting.
TEST(TCP, DialNotDoneByAnEarlyWakeUp) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(lfd, 0), 0);  // room for one connection, never accepted
  socklen_t slen = sizeof sin;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &slen), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  auto first = Dialer().DialUntil("tcp", addr, Time());
  ASSERT_TRUE(first.ok()) << first.error().Message();

  TestSysCalls sys;
  std::atomic<int> interrupted{0};
  sys.poll = [&](pollfd* fds, nfds_t n, const timespec* t, const sigset_t* mask) {
    if (fds[0].events == POLLOUT && interrupted.fetch_add(1) == 0) return SysResult{-1, EINTR};
    return OsSysCalls().Poll(fds, n, t, mask);
  };
  Dialer d{.sys = &sys, .timeout = 100 * Millisecond};
  auto r = d.DialUntil("tcp", addr, Time());
  EXPECT_GE(interrupted.load(), 1);
  ASSERT_FALSE(r.ok()) << "connected to " << (*r)->RemoteAddr().String();
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  close(lfd);
}

// Name lookups that never answer until the test lets them go.
class HangingLookups : public SysCalls {
 public:
  std::atomic<int> started{0}, finished{0};
  int GetAddrInfo(const char*, const addrinfo*, addrinfo**) override {
    ++started;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    ++finished;
    return EAI_NONAME;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A dial ends when its context or time-out does, even inside the system's
// name lookup (which cannot be interrupted): the lookup is left to finish on
// its own thread. A lookup that answers in time is used as before.
TEST(TCP, DialStopsWaitingForAHangingLookup) {
  struct Case {
    std::string name;
    std::function<Result<std::unique_ptr<Conn>>(const Dialer&)> dial;
    std::string want;
  };
  const Case cases[] = {
      {"cancelled context",
       [](const Dialer& d) {
         auto ctx_cancel = WithCancel(Background());
         std::thread canceller([&] {
           EXPECT_TRUE(WaitUntil([&] { return static_cast<HangingLookups*>(d.sys)->started.load() > 0; }));
           ctx_cancel.second();
         });
         auto r = d.Dial(ctx_cancel.first, "tcp", "hangs.example:80");
         canceller.join();
         return r;
       },
       "dial tcp: operation was canceled"},
      {"context deadline",
       [](const Dialer& d) {
         auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
         auto r = d.Dial(ctx, "tcp", "hangs.example:80");
         cancel();
         return r;
       },
       "dial tcp: i/o timeout"},
      {"dialer time-out",
       [](const Dialer& d) {
         Dialer limited = d;
         limited.timeout = 20 * Millisecond;
         return limited.DialUntil("tcp", "hangs.example:80", Time());
       },
       "dial tcp: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The abandoned lookup still runs through the table, which must outlive
    // it: kept to the end of the process.
    static auto* tables = new std::vector<std::unique_ptr<HangingLookups>>;
    HangingLookups* sys = tables->emplace_back(std::make_unique<HangingLookups>()).get();
    auto r = c.dial(Dialer{.sys = sys});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(sys->started.load(), 1);
    EXPECT_EQ(sys->finished.load(), 0);
    sys->Release();
    EXPECT_TRUE(WaitUntil([&] { return sys->finished.load() == 1; }));
  }

  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string port = std::to_string((*l)->Addr().IPPort().Port());
  auto c = Dialer{.timeout = 30 * Second}.DialUntil("tcp4", "localhost:" + port, Time());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + port);
}

TEST(TCP, InjectedFailures) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  std::vector<uint8_t> buf(16);

  // EINTR and a spurious EAGAIN are retried.
  int calls = 0;
  sys.recv = [&](int fd, void* b, size_t len, int flags) {
    ++calls;
    if (calls == 1) return SysResult{-1, EINTR};
    if (calls == 2) return SysResult{-1, EAGAIN};
    return OsSysCalls().Recv(fd, b, len, flags);
  };
  ASSERT_FALSE(p.client->Write(Bytes("data")).err);
  IoResult r = p.server->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Text(std::span(buf).first(r.n)), "data");
  EXPECT_EQ(calls, 3);

  // Another errno is reported as the system call's failure.
  sys.recv = [&](int, void*, size_t, int) { return SysResult{-1, ECONNRESET}; };
  r = p.server->Read(buf);
  EXPECT_EQ(r.err.Message(), "read tcp " + p.server->LocalAddr().String() + "->" + p.server->RemoteAddr().String() +
                                 ": read: connection reset by peer");
  EXPECT_TRUE(IsErrno(r.err, ECONNRESET));
  sys.recv = nullptr;

  // Accept skips a connection aborted before it was taken.
  int accepts = 0;
  sys.accept = [&](int fd, sockaddr* a, socklen_t* l, int flags) {
    if (++accepts == 1) return SysResult{-1, ECONNABORTED};
    return OsSysCalls().Accept(fd, a, l, flags);
  };
  // The handshake completes in the kernel before Accept is called.
  auto dialed = Dialer().DialUntil("tcp", p.listener->Addr().String(), Time());
  ASSERT_TRUE(dialed.ok());
  auto c = p.listener->Accept();
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(accepts, 2);
}

// Close while a call is inside a system call on the descriptor: the
// descriptor stays open until that call has left, and Close returns after
// closing it.
TEST(TCP, CloseWaitsForCallInsideSystemCall) {
  TestSysCalls sys;
  Pair p = TCPPair(sys);
  std::atomic<bool> inside{false}, release{false};
  sys.recv = [&](int, void*, size_t, int) {
    inside = true;
    EXPECT_TRUE(WaitUntil([&] { return release.load(); }));
    return SysResult{-1, EAGAIN};
  };
  Error read_err;
  std::thread reader([&] {
    std::vector<uint8_t> buf(8);
    read_err = p.server->Read(buf).err;
  });
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  int closes = sys.closes.load();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(p.server->Close());
    closed = true;
  });
  // Close has marked the socket and now waits for the reader; nothing closed.
  EXPECT_FALSE(WaitUntil([&] { return closed.load(); }, 20 * Millisecond));
  EXPECT_EQ(sys.closes.load(), closes);
  release = true;
  closer.join();
  reader.join();
  EXPECT_TRUE(Is(read_err, ErrClosed));
  EXPECT_EQ(sys.closes.load(), closes + 1);
}

// Sockets are opened and closed on many threads while others read and their
// sockets are closed under them: no read ever sees another socket's bytes
// (which it would if a descriptor number were closed under a blocked reader
// and reused).
TEST(TCP, NoReadSeesAnotherSocketsData) {
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        auto a = TCPConn::Adopt(OsSysCalls(), sv[0], "unix");
        auto b = TCPConn::Adopt(OsSysCalls(), sv[1], "unix");
        ASSERT_TRUE(a.ok() && b.ok());
        const uint8_t tag = static_cast<uint8_t>(w * kRounds + round + 1);
        std::thread reader([&] {
          std::vector<uint8_t> buf(64);
          for (;;) {
            IoResult r = (*a)->Read(buf);
            for (size_t i = 0; i < r.n; ++i) {
              if (buf[i] != tag) ++bad;
            }
            if (r.n) ++reads;
            if (r.err) return;
          }
        });
        std::vector<uint8_t> data(32, tag);
        for (int i = 0; i < 3; ++i) (void)(*b)->Write(data);
        if (round % 2) (void)(*a)->Close();  // close under the blocked reader
        (void)(*b)->Close();                  // or end its stream
        reader.join();
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// ---- UDP

struct UDPPair {
  std::unique_ptr<UDPConn> a, b;
};

UDPPair MakeUDPPair(SysCalls& sys) {
  UDPPair p;
  ListenConfig lc{.sys = &sys};
  auto a = lc.ListenUDP("udp4", "127.0.0.1:0");
  auto b = lc.ListenUDP("udp4", "127.0.0.1:0");
  EXPECT_TRUE(a.ok() && b.ok());
  p.a = std::move(*a);
  p.b = std::move(*b);
  return p;
}

// Receives exactly `want` datagrams on c with ReadBatch.
std::vector<std::string> ReceiveAll(UDPConn& c, size_t want, std::vector<AddrPort>* from = nullptr) {
  std::vector<std::string> got;
  std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(2048));
  std::vector<Message> msgs(64);
  (void)c.SetReadDeadline(Time::Now().Add(10 * Second));
  while (got.size() < want) {
    for (size_t i = 0; i < msgs.size(); ++i) msgs[i] = Message{.buffer = bufs[i]};
    auto n = c.ReadBatch(msgs);
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      break;
    }
    for (size_t i = 0; i < *n; ++i) {
      got.push_back(Text(std::span(bufs[i]).first(msgs[i].n)));
      if (from) from->push_back(msgs[i].addr);
    }
  }
  return got;
}

TEST(UDP, BatchSendAndReceive) {
  TestSysCalls sys;
  UDPPair p = MakeUDPPair(sys);
  AddrPort to = p.b->LocalAddr().IPPort();
  std::vector<std::string> payloads;
  for (int i = 0; i < 64; ++i) payloads.push_back("packet-" + std::to_string(i) + std::string(i, '.'));
  std::vector<Message> msgs;
  for (auto& s : payloads) {
    msgs.push_back(Message{.buffer = {reinterpret_cast<uint8_t*>(s.data()), s.size()}, .addr = to});
  }
  IoResult w = p.a->WriteBatch(msgs);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, 64u);
  EXPECT_EQ(msgs[5].n, payloads[5].size());
  std::vector<AddrPort> from;
  EXPECT_EQ(ReceiveAll(*p.b, 64, &from), payloads);
  for (const AddrPort& f : from) EXPECT_EQ(f, p.a->LocalAddr().IPPort());

  // Single datagrams, and a datagram longer than the buffer is cut.
  ASSERT_FALSE(p.b->WriteTo(Bytes("reply"), p.a->LocalAddr().IPPort()).err);
  std::vector<uint8_t> small(3);
  auto r = p.a->ReadFrom(small);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n, 3u);
  EXPECT_EQ(r->addr, to);
  ASSERT_FALSE(p.b->WriteTo(Bytes("truncated"), p.a->LocalAddr().IPPort()).err);
  std::vector<Message> one{Message{.buffer = small}};
  auto got = p.a->ReadBatch(one);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(one[0].truncated);

  // A dual-stack socket takes IPv4 destinations and reports IPv4 senders.
  auto dual = ListenConfig{.sys = &sys}.ListenUDP("udp", ":0");
  ASSERT_TRUE(dual.ok()) << dual.error().Message();
  AddrPort dual_at(Addr::From4({127, 0, 0, 1}), (*dual)->LocalAddr().IPPort().Port());
  ASSERT_FALSE(p.a->WriteTo(Bytes("v4"), dual_at).err);
  std::vector<AddrPort> dual_from;
  EXPECT_EQ(ReceiveAll(**dual, 1, &dual_from), std::vector<std::string>{"v4"});
  EXPECT_EQ(dual_from.at(0), p.a->LocalAddr().IPPort());
  ASSERT_FALSE((*dual)->WriteTo(Bytes("back"), p.a->LocalAddr().IPPort()).err);
  EXPECT_EQ(ReceiveAll(*p.a, 1), std::vector<std::string>{"back"});
}

// Batches longer than the kernel takes in one call (1,024 messages) work:
// a write sends them all (what the receiver keeps does not matter here), a
// read with more room than one call fills takes what is queued.
TEST(UDP, BatchesBeyondOneSystemCall) {
  TestSysCalls sys;
  UDPPair p = MakeUDPPair(sys);
  const AddrPort to = p.b->LocalAddr().IPPort();
  std::vector<uint8_t> payload(8, 'p');
  std::vector<Message> out(1500, Message{.buffer = payload, .addr = to});
  IoResult w = p.a->WriteBatch(out);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, out.size());
  EXPECT_EQ(out.back().n, payload.size());

  std::vector<std::vector<uint8_t>> bufs(3000, std::vector<uint8_t>(16));
  std::vector<Message> in;
  for (auto& b : bufs) in.push_back(Message{.buffer = b});
  auto got = p.b->ReadBatch(in);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_GT(*got, 0u);
  EXPECT_LE(*got, 1024u);
  for (size_t i = 0; i < *got; ++i) EXPECT_EQ(in[i].n, payload.size());
}

// A message whose control data the kernel had to cut may have lost its
// segment size: its bytes cannot be split safely, so it is reported cut.
TEST(UDP, CutControlDataMarksTheMessage) {
  TestSysCalls sys;
  UDPPair p = MakeUDPPair(sys);
  sys.recvmmsg = [](int fd, mmsghdr* m, unsigned n, int flags) {
    SysResult r = OsSysCalls().RecvMmsg(fd, m, n, flags);
    if (r.ok() && r.rc > 0) m[0].msg_hdr.msg_flags |= MSG_CTRUNC;
    return r;
  };
  ASSERT_FALSE(p.a->WriteTo(Bytes("one"), p.b->LocalAddr().IPPort()).err);
  std::vector<uint8_t> buf(64);
  std::vector<Message> in{Message{.buffer = buf}};
  auto got = p.b->ReadBatch(in);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(*got, 1u);
  EXPECT_TRUE(in[0].truncated);
}

// Segmentation offload on loopback: one message of three datagrams is sent
// as three; a receiver with UDP_GRO on gets them back as one message with
// the segment size, one without gets three.
TEST(UDP, SegmentationOffload) {
  for (bool gro : {false, true}) {
    ListenConfig lc;
    lc.control = [gro](const std::string&, const std::string&, int fd) -> Error {
      int on = 1;
      if (gro && setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return NewSyscallError("setsockopt", errno);
      return {};
    };
    auto a = ListenConfig().ListenUDP("udp4", "127.0.0.1:0");
    auto b = lc.ListenUDP("udp4", "127.0.0.1:0");
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<uint8_t> data(1000 + 1000 + 300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 1000 + 1);
    std::vector<Message> out{Message{.buffer = data, .addr = (*b)->LocalAddr().IPPort(), .segment_size = 1000}};
    IoResult w = (*a)->WriteBatch(out);
    ASSERT_FALSE(w.err) << w.err.Message();
    std::vector<uint8_t> buf(8 * 65536);
    std::vector<size_t> sizes;
    uint16_t seen_segment = 0;
    while (std::accumulate(sizes.begin(), sizes.end(), size_t{0}) < data.size()) {
      std::vector<Message> in;
      for (int i = 0; i < 8; ++i) in.push_back(Message{.buffer = std::span(buf).subspan(i * 65536, 65536)});
      auto got = (*b)->ReadBatch(in);
      ASSERT_TRUE(got.ok());
      for (size_t i = 0; i < *got; ++i) {
        sizes.push_back(in[i].n);
        seen_segment = std::max(seen_segment, in[i].segment_size);
      }
    }
    if (gro) {
      EXPECT_EQ(sizes, std::vector<size_t>{2300});
      EXPECT_EQ(seen_segment, 1000);
    } else {
      EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 300}));
      EXPECT_EQ(seen_segment, 0);
    }
  }
}

TEST(UDP, ShortAndFailingSendmmsg) {
  TestSysCalls sys;
  UDPPair p = MakeUDPPair(sys);
  AddrPort to = p.b->LocalAddr().IPPort();
  std::vector<std::string> payloads;
  std::vector<Message> msgs;
  for (int i = 0; i < 10; ++i) payloads.push_back("m" + std::to_string(i));
  for (auto& s : payloads) msgs.push_back(Message{.buffer = {reinterpret_cast<uint8_t*>(s.data()), s.size()}, .addr = to});

  // The kernel takes at most three per call, and once asks to wait.
  int calls = 0;
  sys.sendmmsg = [&](int fd, mmsghdr* m, unsigned n, int flags) {
    if (++calls == 2) return SysResult{-1, EAGAIN};
    if (calls == 3) return SysResult{-1, EINTR};
    return OsSysCalls().SendMmsg(fd, m, std::min(n, 3u), flags);
  };
  IoResult w = p.a->WriteBatch(msgs);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 10u);
  EXPECT_EQ(calls, 6);  // 3, EAGAIN, EINTR, 3, 3, 1
  EXPECT_EQ(ReceiveAll(*p.b, 10), payloads);

  // No buffer space after the first four: the caller learns how many went.
  calls = 0;
  sys.sendmmsg = [&](int fd, mmsghdr* m, unsigned n, int flags) {
    if (++calls == 1) return OsSysCalls().SendMmsg(fd, m, std::min(n, 4u), flags);
    return SysResult{-1, ENOBUFS};
  };
  w = p.a->WriteBatch(msgs);
  EXPECT_EQ(w.n, 4u);
  EXPECT_TRUE(IsErrno(w.err, ENOBUFS));
  EXPECT_EQ(w.err.Message(),
            "write udp4 " + p.a->LocalAddr().String() + "->" + to.String() + ": sendmmsg: no buffer space available");
  EXPECT_EQ(ReceiveAll(*p.b, 4), std::vector<std::string>(payloads.begin(), payloads.begin() + 4));
}

TEST(UDP, BlockedReadBatchWokenByCloseAndDeadline) {
  TestSysCalls sys;
  UDPPair p = MakeUDPPair(sys);
  std::vector<uint8_t> buf(64);
  std::vector<Message> msgs{Message{.buffer = buf}};

  ASSERT_FALSE(p.a->SetReadDeadline(Time::Now().Add(20 * Millisecond)));
  auto r = p.a->ReadBatch(msgs);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_EQ(r.error().Message(), "read udp4 " + p.a->LocalAddr().String() + ": i/o timeout");
  ASSERT_FALSE(p.a->SetReadDeadline(Time()));

  int polls_before = sys.polls.load();
  Error err;
  std::thread reader([&] { err = p.a->ReadFrom(buf).error(); });
  ASSERT_TRUE(WaitUntil([&] { return sys.polls.load() > polls_before; }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(p.a->Close());
  reader.join();
  EXPECT_LT(MillisSince(start), kPromptMillis);
  EXPECT_TRUE(Is(err, ErrClosed));
}

TEST(UDP, DialedConn) {
  auto server = ListenConfig().ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  auto c = Dialer().DialUntil("udp", (*server)->LocalAddr().String(), Time());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().IPPort(), (*server)->LocalAddr().IPPort());
  ASSERT_FALSE((*c)->Write(Bytes("hello")).err);
  std::vector<uint8_t> buf(16);
  auto r = (*server)->ReadFrom(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Text(std::span(buf).first(r->n)), "hello");
  ASSERT_FALSE((*server)->WriteTo(Bytes("world"), r->addr).err);
  IoResult rr = (*c)->Read(buf);
  EXPECT_EQ(Text(std::span(buf).first(rr.n)), "world");
}

// A wrapper that changes nothing keeps every rule of what it wraps, half
// close included.
vdtest::ConnPair ForwardedTCPPair() {
  vdtest::ConnPair tcp = vdtest::TCPPair();
  return {std::make_unique<ForwardingConn<>>(std::move(tcp.first)),
          std::make_unique<ForwardingConn<>>(std::move(tcp.second))};
}

using vdtest::ConnSuite;
INSTANTIATE_TEST_SUITE_P(TCP, ConnSuite, testing::Values(vdtest::ConnKind("tcp", vdtest::TCPPair)));
INSTANTIATE_TEST_SUITE_P(ForwardedTCP, ConnSuite,
                         testing::Values(vdtest::ConnKind("forwarded tcp", ForwardedTCPPair)));

}  // namespace
}  // namespace vd::platform::net
