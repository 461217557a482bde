// The server's limits on connections handed to ServeConn (as a listener of
// someone else hands them over, one task each): the connection cap and the
// per-caller cap with their evictions and refusals, the first request's time,
// and HTTP/2's preface handed to serve_h2c within that time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/wire.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::http {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A loopback connection that says it comes from caller.
class FromConn final : public net::Conn {
 public:
  FromConn(std::unique_ptr<net::Conn> c, std::string caller) : c_(std::move(c)), caller_(std::move(caller)) {}
  net::IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  net::IoResult Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return net::NetAddr("tcp", net::MustParseAddrPort(caller_ + ":1234")); }

 private:
  std::unique_ptr<net::Conn> c_;
  std::string caller_;
};

// A server whose connections each run ServeConn on a thread of the test.
struct Handover {
  Server srv;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};

  Handover() {
    srv.handler = [this](ResponseWriter& w, Request& r) {
      if (r.url.path == "/block") {
        ++blocked;
        vdtest::WaitUntil([&] { return release.load(); });
      }
      w.Write("ok " + r.url.path);
    };
  }
  ~Handover() {
    release = true;
    (void)srv.Close();
    for (std::thread& t : threads) t.join();
  }

  struct Client {
    std::unique_ptr<net::Conn> c;
    std::unique_ptr<wire::ConnReader> rd;
    void Send(std::string_view path) {
      (void)c->Write(Bytes("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // The status and body of the next answer; status 0 when the connection
    // ended instead.
    std::pair<int, std::string> Read() {
      auto p = wire::MessageParser::New(false, 1 << 20);
      if (p->ReadHead(*rd)) return {0, ""};
      std::string body;
      uint8_t buf[256];
      for (;;) {
        io::IoResult r = p->ReadBody(*rd, buf);
        body.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) return {r.err == io::ErrEOF ? p->head().status : 0, body};
      }
    }
    std::string Get(std::string_view path) {
      Send(path);
      return Read().second;
    }
    bool Ended() { return rd->Buffered().empty() && rd->Fill(); }
  };

  // A connection from caller, handed to the server.
  Client Connect(const std::string& caller, Handler h = nullptr) {
    auto [a, b] = vdtest::TCPPair();
    Client cl{std::move(a), nullptr};
    cl.rd = std::make_unique<wire::ConnReader>(cl.c.get());
    (void)cl.c->SetReadDeadline(Time::Now().Add(30 * Second));  // a hang fails the test instead
    std::lock_guard lock(mu);
    threads.emplace_back([this, c = std::make_unique<FromConn>(std::move(b), caller), h]() mutable {
      srv.ServeConn(std::move(c), h);
    });
    return cl;
  }
  // A connection from caller that was served a request: a connection that
  // just answered may not be back to waiting for its next request, so it
  // cannot be closed for a newcomer yet, which is refused meanwhile.
  Client ConnectServed(const std::string& caller) {
    Client cl;
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      cl = Connect(caller);
      return cl.Get("/") == "ok /";
    }));
    return cl;
  }
};

// The clients still open (answering a request), the others dropped.
std::vector<Handover::Client*> StillOpen(std::vector<Handover::Client*> cs) {
  std::vector<Handover::Client*> open;
  for (Handover::Client* c : cs) {
    if (c->Get("/") == "ok /") open.push_back(c);
  }
  return open;
}

// The whole cap: a new connection takes the place of the one idle longest;
// with every connection busy it is answered 503, and no busy one is closed.
TEST(ServerLimitsTest, HandedOverConnectionsMeetTheCap) {
  Handover s;
  s.srv.max_conns = 2;
  s.srv.error_log = [](const std::string&) {};
  Handover::Client first = s.ConnectServed("100.64.0.1");
  Handover::Client second = s.ConnectServed("100.64.0.2");
  Handover::Client third = s.ConnectServed("100.64.0.3");
  std::vector<Handover::Client*> open = StillOpen({&first, &second});
  ASSERT_EQ(open.size(), 1u);
  open.push_back(&third);

  for (Handover::Client* c : open) c->Send("/block");
  ASSERT_TRUE(vdtest::WaitUntil([&] { return s.blocked.load() == 2; }));
  Handover::Client fourth = s.Connect("100.64.0.4");
  EXPECT_EQ(fourth.Read(), (std::pair<int, std::string>(503, "503 Service Unavailable: too many connections")));
  EXPECT_TRUE(fourth.Ended());
  s.release = true;
  for (Handover::Client* c : open) EXPECT_EQ(c->Read().second, "ok /block");
}

// One caller at its own cap makes room among its own connections only, and
// is refused while they are busy; another caller is served all along.
TEST(ServerLimitsTest, OneCallerCannotCrowdOutAnother) {
  Handover s;
  s.srv.max_conns = 10;
  s.srv.max_conns_per_caller = 2;
  Handover::Client other = s.ConnectServed("100.64.0.9");
  Handover::Client a = s.ConnectServed("100.64.0.1");
  Handover::Client b = s.ConnectServed("100.64.0.1");
  // The caller's third connection closes one of the caller's own, not the
  // other caller's, which has been idle longest.
  Handover::Client c = s.ConnectServed("100.64.0.1");
  std::vector<Handover::Client*> open = StillOpen({&a, &b});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(other.Get("/"), "ok /");
  open.push_back(&c);

  for (Handover::Client* cl : open) cl->Send("/block");
  ASSERT_TRUE(vdtest::WaitUntil([&] { return s.blocked.load() == 2; }));
  Handover::Client refused = s.Connect("100.64.0.1");
  EXPECT_EQ(refused.Read().first, 503);
  Handover::Client newcomer = s.Connect("100.64.0.10");
  EXPECT_EQ(newcomer.Get("/"), "ok /");
  EXPECT_EQ(other.Get("/"), "ok /");
  s.release = true;
  for (Handover::Client* cl : open) EXPECT_EQ(cl->Read().second, "ok /block");
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HTTP/2 by prior knowledge goes to serve_h2c with the bytes read so far and
// the connection's handler; anything else, HTTP/1. A connection that sends
// nothing, or only part of a preface or a head, ends at the head's time.
TEST(ServerLimitsTest, PrefaceAndFirstHeadWithinTheHeadTime) {
  Handover s;
  s.srv.read_header_timeout = 100 * Millisecond;
  std::atomic<int> h2c_calls{0};
  std::string h2c_got;
  Handler h2c_handler;
  s.srv.serve_h2c = [&](std::unique_ptr<net::Conn> c, const Handler& h) {
    ++h2c_calls;
    h2c_handler = h;
    std::string got;
    uint8_t buf[64];
    while (got.size() < kPreface.size() + 5) {
      io::IoResult r = c->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    h2c_got = got;
    (void)c->Write(Bytes("h2 ok"));
    // The server closes the connection once this returns.
  };
  bool called = false;
  Handler mine = [&](ResponseWriter& w, Request&) {
    called = true;
    w.Write("mine");
  };
  Handover::Client h2 = s.Connect("100.64.0.1", mine);
  ASSERT_FALSE(h2.c->Write(Bytes(std::string(kPreface) + "frame")).err);
  std::string answer;
  while (!h2.rd->Fill()) answer = h2.rd->Buffered();
  EXPECT_EQ(answer, "h2 ok");
  EXPECT_EQ(h2c_calls.load(), 1);
  EXPECT_EQ(h2c_got, std::string(kPreface) + "frame");
  ASSERT_TRUE(h2c_handler);
  EXPECT_FALSE(called);

  Handover::Client h1 = s.Connect("100.64.0.1", mine);
  EXPECT_EQ(h1.Get("/"), "mine");
  EXPECT_TRUE(called);

  for (std::string_view partial : {std::string_view(), kPreface.substr(0, 10), std::string_view("GET / HT")}) {
    SCOPED_TRACE(partial);
    Handover::Client quiet = s.Connect("100.64.0.2");
    if (!partial.empty()) {
      ASSERT_FALSE(quiet.c->Write(Bytes(partial)).err);
    }
    EXPECT_TRUE(quiet.Ended());  // well before the client's own 30 s
  }
  EXPECT_EQ(h2c_calls.load(), 1);
}

// A connection handed to serve_h2c stays the server's: it is never closed
// for a newcomer, and Close ends it.
TEST(ServerLimitsTest, HandedOffHTTP2IsBusyAndClosedByClose) {
  Handover s;
  s.srv.max_conns = 1;
  s.srv.error_log = [](const std::string&) {};
  std::atomic<bool> reading{false};
  std::atomic<bool> ended{false};
  s.srv.serve_h2c = [&](std::unique_ptr<net::Conn> c, const Handler&) {
    uint8_t buf[64];
    reading = true;
    while (!c->Read(buf).err) {
    }
    ended = true;
  };
  Handover::Client h2 = s.Connect("100.64.0.1");
  ASSERT_FALSE(h2.c->Write(Bytes(kPreface)).err);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return reading.load(); }));
  Handover::Client late = s.Connect("100.64.0.2");
  EXPECT_EQ(late.Read().first, 503);
  EXPECT_FALSE(ended.load());
  EXPECT_FALSE(s.srv.Close());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return ended.load(); }));
  EXPECT_TRUE(h2.Ended());
}

}  // namespace
}  // namespace vd::platform::http
