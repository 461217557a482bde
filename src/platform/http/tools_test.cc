// The HTTP/1.1 server and client against real programs: curl as the client,
// python's http.server as a server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"
#include "platform/http/wire.h"
#include "vdtest/httpserver/live_server.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::http {
namespace {

using vdtest::FindTool;
using vdtest::LiveServer;
using vdtest::RunTool;

#define REQUIRE_TOOL(name)                                            \
  if (FindTool(name).empty()) GTEST_SKIP() << name " is not installed"

TEST(CurlTest, KeepAliveAndChunkedStreaming) {
  REQUIRE_TOOL("curl");
  std::mutex mu;
  std::vector<std::string> peers;
  LiveServer s;  // after what its handlers use, so it stops first
  s.mux.HandleFunc("/who", [&](ResponseWriter& w, Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    peers.push_back(r.remote_addr);
    w.Write("you are " + r.remote_addr + "\n");
  });
  s.mux.HandleFunc("/stream", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 3; ++i) {
      w.Write("part" + std::to_string(i) + "\n");
      EXPECT_FALSE(w.Flush());
    }
  });
  s.Start();
  auto r = RunTool({"curl", "-sSv", s.URL("/who"), s.URL("/who"), s.URL("/stream")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], peers[1]);  // one connection for both requests
    EXPECT_EQ(r.out, "you are " + peers[0] + "\nyou are " + peers[0] + "\npart0\npart1\npart2\n");
  }
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("< Transfer-Encoding: chunked"), std::string::npos) << r.err;

  auto post = RunTool({"curl", "-sS", "--data-binary", "@-", "-H", "Expect: 100-continue", s.URL("/who")}, "x");
  EXPECT_EQ(post.exit_code, 0) << post.err;
}

TEST(CurlTest, UpgradeThenHijackedConnection) {
  REQUIRE_TOOL("curl");
  LiveServer s;
  s.mux.HandleFunc("/up", [](ResponseWriter& w, Request& r) {
    if (r.header.Get("Upgrade") != "vd-test") return ErrorReply(w, "no upgrade", 400);
    w.Header().Set("Upgrade", "vd-test");
    w.Header().Set("Connection", "Upgrade");
    w.WriteHeader(StatusSwitchingProtocols);
    Result<Hijacked> h = w.Hijack();
    ASSERT_TRUE(h.ok());
    std::string text = "raw bytes from the hijacked connection\n";
    (void)h->conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    (void)h->conn->Close();
  });
  s.Start();
  auto r = RunTool({"curl", "-sSv", "-H", "Connection: Upgrade", "-H", "Upgrade: vd-test", s.URL("/up")});
  EXPECT_NE(r.err.find("< HTTP/1.1 101 Switching Protocols"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("raw bytes from the hijacked connection"), std::string::npos) << r.out << r.err;
}


std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::unique_ptr<net::Conn> DialServer(const LiveServer& s) {
  auto c = net::Dialer{}.DialUntil("tcp", s.ln->Addr().String(), Time());
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Reads one response head and body.
std::pair<wire::Head, std::string> ReadResponse(wire::ConnReader& rd) {
  auto p = wire::MessageParser::New(false, 1 << 20);
  Error err = p->ReadHead(rd);
  EXPECT_FALSE(err) << err.Message();
  std::string body;
  uint8_t buf[1024];
  while (!err) {
    io::IoResult r = p->ReadBody(rd, buf);
    body.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return {p->head(), body};
}

TEST(LiveServerTest, ReadHeaderTimeoutClosesSlowClients) {
  LiveServer s;
  s.srv.read_header_timeout = 50 * Millisecond;
  s.mux.HandleFunc("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  s.Start();
  auto c = DialServer(s);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(B("GET / HTTP/1.1\r\nHost: x\r\n")).err);  // never finished
  (void)c->SetReadDeadline(Time::Now().Add(10 * Second));
  uint8_t buf[16];
  io::IoResult r = c->Read(buf);
  EXPECT_EQ(r.err, io::ErrEOF) << r.err.Message();  // closed by the server, well before our own deadline
  EXPECT_FALSE(r.err.Timeout());
}

// The whole-request and answer time-outs end a client that dribbles its
// body, and one that never reads the answer: neither holds its connection
// (and the handler's thread) for longer.
TEST(LiveServerTest, ReadAndWriteTimeoutsEndStalledClients) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "body never finished" : "answer never read");
    std::atomic<bool> failed{false};
    LiveServer s;
    if (reading) {
      s.srv.read_timeout = 50 * Millisecond;
    } else {
      s.srv.write_timeout = 50 * Millisecond;
    }
    s.mux.HandleFunc("/", [&](ResponseWriter& w, Request& r) {
      if (reading) {
        uint8_t buf[256];
        io::IoResult got;
        while (!got.err) got = r.body->Read(buf);
        failed = got.err.Timeout();
        return;
      }
      const std::string chunk(1 << 16, 'x');
      for (int i = 0; i < 4096 && !failed; ++i) failed = static_cast<bool>(w.Write(chunk).err);
    });
    s.Start();
    auto c = DialServer(s);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(B("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nsome")).err);
    EXPECT_TRUE(vdtest::WaitUntil([&] { return failed.load(); }));
    (void)c->Close();
  }
}

TEST(LiveServerTest, GracefulShutdownFinishesActiveRequests) {
  std::atomic<bool> in_handler{false}, release{false};
  LiveServer s;
  s.mux.HandleFunc("/slow", [&](ResponseWriter& w, Request&) {
    in_handler = true;
    vdtest::WaitUntil([&] { return release.load(); });
    w.Write("finished");
  });
  s.mux.HandleFunc("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  s.Start();
  auto idle = DialServer(s);
  auto busy = DialServer(s);
  ASSERT_TRUE(idle && busy);
  wire::ConnReader idle_rd(idle.get()), busy_rd(busy.get());
  ASSERT_FALSE(idle->Write(B("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  EXPECT_EQ(ReadResponse(idle_rd).second, "fast");
  ASSERT_FALSE(busy->Write(B("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return in_handler.load(); }));

  Error shutdown_err = NewError("not returned");
  std::atomic<bool> shutdown_done{false};
  std::thread sd([&] {
    shutdown_err = s.srv.Shutdown(Background());
    shutdown_done = true;
  });
  // The idle connection is closed at once; the busy one is not.
  EXPECT_EQ(idle_rd.Fill(), io::ErrEOF);
  EXPECT_FALSE(shutdown_done.load());
  release = true;
  auto [head, body] = ReadResponse(busy_rd);
  EXPECT_EQ(body, "finished");
  EXPECT_EQ(head.header.Get("Connection"), "close");
  sd.join();
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
  s.t.join();
  EXPECT_EQ(s.serve_err, ErrServerClosed);
  // New connections are refused now.
  auto late = net::Dialer{}.DialUntil("tcp", s.ln->Addr().String(), Time());
  EXPECT_FALSE(late.ok());
}

TEST(LiveServerTest, ShutdownGivesUpWhenItsContextEnds) {
  std::atomic<bool> in_handler{false}, release{false};
  LiveServer s;
  s.mux.HandleFunc("/slow", [&](ResponseWriter& w, Request&) {
    in_handler = true;
    vdtest::WaitUntil([&] { return release.load(); });
    w.Write("done");
  });
  s.Start();
  auto busy = DialServer(s);
  ASSERT_TRUE(busy);
  ASSERT_FALSE(busy->Write(B("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return in_handler.load(); }));
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
  EXPECT_EQ(s.srv.Shutdown(ctx), ErrDeadlineExceeded);
  cancel();
  release = true;
  wire::ConnReader rd(busy.get());
  EXPECT_EQ(ReadResponse(rd).second, "done");  // the request still finished
}

// At the connection limit a new connection takes the place of the one idle
// longest; when every connection is busy with a request, it is refused. The
// limit is logged once, however many connections meet it.
TEST(LiveServerTest, ConnectionLimitClosesTheLongestIdleThenRefuses) {
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};
  std::mutex log_mu;
  std::vector<std::string> log;
  LiveServer s;
  s.srv.max_conns = 3;
  s.srv.error_log = [&](const std::string& line) {
    std::lock_guard lock(log_mu);
    log.push_back(line);
  };
  s.mux.HandleFunc("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  s.mux.HandleFunc("/block", [&](ResponseWriter& w, Request&) {
    ++blocked;
    vdtest::WaitUntil([&] { return release.load(); });
    w.Write("released");
  });
  s.Start();
  struct Client {
    std::unique_ptr<net::Conn> c;
    std::unique_ptr<wire::ConnReader> rd;
    // The answer's body; empty when the connection ended instead.
    std::string Get(std::string_view path) {
      if (c->Write(B("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n")).err) return "";
      auto p = wire::MessageParser::New(false, 1 << 20);
      if (p->ReadHead(*rd)) return "";
      std::string body;
      uint8_t buf[256];
      for (;;) {
        io::IoResult r = p->ReadBody(*rd, buf);
        body.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) return r.err == io::ErrEOF ? body : "";
      }
    }
    bool Ended() { return rd->Buffered().empty() && rd->Fill(); }
  };
  auto connect = [&] {
    Client cl{DialServer(s), nullptr};
    cl.rd = std::make_unique<wire::ConnReader>(cl.c.get());
    (void)cl.c->SetReadDeadline(Time::Now().Add(30 * Second));  // a hang fails the test instead
    return cl;
  };
  // Three kept-alive connections, each idle after one request.
  std::vector<Client> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect());
    ASSERT_EQ(idle.back().Get("/"), "ok");
  }
  // A fourth is served in place of one of them (which one depends on when
  // each went back to waiting; until one has, the fourth is refused).
  Client d;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    d = connect();
    return d.Get("/") == "ok";
  }));
  std::vector<Client*> open;
  for (Client& cl : idle) {
    if (cl.Get("/") == "ok") open.push_back(&cl);
  }
  EXPECT_EQ(open.size(), 2u);
  open.push_back(&d);
  // All three busy: a fifth is refused, and no busy one is closed for it.
  for (Client* cl : open) ASSERT_FALSE(cl->c->Write(B("GET /block HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return blocked.load() == 3; }));
  for (int i = 0; i < 2; ++i) {
    Client e = connect();
    auto [head, body] = ReadResponse(*e.rd);
    EXPECT_EQ(head.status, 503);
    EXPECT_TRUE(e.Ended());
  }
  release = true;
  for (Client* cl : open) EXPECT_EQ(ReadResponse(*cl->rd).second, "released");
  std::lock_guard lock(log_mu);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("3 connections open, the limit"), std::string::npos) << log[0];
}

TEST(LiveServerTest, CloseEndsEverythingAtOnce) {
  LiveServer s;
  s.mux.HandleFunc("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  s.Start();
  auto c = DialServer(s);
  ASSERT_TRUE(c);
  wire::ConnReader rd(c.get());
  ASSERT_FALSE(c->Write(B("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  EXPECT_EQ(ReadResponse(rd).second, "ok");
  EXPECT_FALSE(s.srv.Close());
  EXPECT_EQ(rd.Fill(), io::ErrEOF);
  s.t.join();
  EXPECT_EQ(s.serve_err, ErrServerClosed);
}

}  // namespace
}  // namespace vd::platform::http
