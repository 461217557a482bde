#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/wire.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::http {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Resp {
  int status = 0;
  Header header;
  std::string body;
  bool chunked = false;
};

// A raw client: writes bytes, parses answers with the wire parser.
struct RawClient {
  std::unique_ptr<net::Conn> conn;
  wire::ConnReader rd{nullptr};
  explicit RawClient(std::unique_ptr<net::Conn> c) : conn(std::move(c)) { rd.set_conn(conn.get()); }
  void Send(std::string_view s) { ASSERT_FALSE(conn->Write(Bytes(s)).err); }
  Resp Read(bool head = false) {
    Resp out;
    auto p = wire::MessageParser::New(false, 1 << 20, head);
    Error err = p->ReadHead(rd);
    EXPECT_FALSE(err) << err.Message();
    if (err) return out;
    out.status = p->head().status;
    out.header = p->head().header;
    out.chunked = p->head().chunked;
    uint8_t buf[4096];
    for (;;) {
      io::IoResult r = p->ReadBody(rd, buf);
      out.body.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        EXPECT_EQ(r.err, io::ErrEOF) << r.err.Message();
        break;
      }
    }
    return out;
  }
  // Whether the server closed the connection (nothing more to read).
  bool AtEOF() { return rd.Buffered().empty() && rd.Fill() == io::ErrEOF; }
};

// A server answering one socket-pair connection on its own thread.
struct Fixture {
  Server srv;
  ServeMux mux;
  std::thread t;
  std::unique_ptr<RawClient> client;
  std::vector<std::string> log;
  std::mutex log_mu;

  void Start() {
    srv.handler = mux.AsHandler();
    srv.error_log = [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(log_mu);
      log.push_back(l);
    };
    auto [a, b] = vdtest::SocketPair();
    client = std::make_unique<RawClient>(std::move(a));
    t = std::thread([this, c = std::move(b)]() mutable { srv.ServeConn(std::move(c)); });
  }
  ~Fixture() {
    if (client) (void)client->conn->Close();
    if (t.joinable()) t.join();
  }
};

TEST(ServerTest, KeepAlivePipeliningAndLengths) {
  Fixture f;
  f.mux.HandleFunc("/hello", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Method", r.method);
    w.Write("hello " + r.FormValue("name"));
  });
  f.mux.HandleFunc("/big", [](ResponseWriter& w, Request&) {
    std::string chunk(1000, 'x');
    for (int i = 0; i < 10; ++i) w.Write(chunk);  // past the buffer: sent chunked
  });
  f.mux.HandleFunc("/empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  f.Start();
  // Two requests in one write: both answered, in order, on one connection.
  f.client->Send("GET /hello?name=a HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?name=b HTTP/1.1\r\nHost: x\r\n\r\n");
  Resp a = f.client->Read();
  Resp b = f.client->Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello a");
  EXPECT_EQ(a.header.Get("Content-Length"), "7");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(a.header.Get("Date").empty());
  EXPECT_EQ(b.body, "hello b");
  f.client->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  Resp big = f.client->Read();
  EXPECT_TRUE(big.chunked);
  EXPECT_EQ(big.body, std::string(10000, 'x'));
  f.client->Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  Resp head = f.client->Read(true);
  EXPECT_EQ(head.header.Get("X-Method"), "HEAD");
  EXPECT_EQ(head.body, "");
  f.client->Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  Resp empty = f.client->Read();
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.header.Has("Content-Length"));
  f.client->Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  Resp nf = f.client->Read();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  // "Connection: close" ends the connection after the answer.
  f.client->Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Resp last = f.client->Read();
  EXPECT_EQ(last.header.Get("Connection"), "close");
  EXPECT_TRUE(f.client->AtEOF());
}

TEST(ServerTest, HTTP10ClosesUnlessKeepAlive) {
  Fixture f;
  f.mux.HandleFunc("/", [](ResponseWriter& w, Request&) {
    w.Write("a");
    EXPECT_FALSE(w.Flush());  // no length known: the end of the stream ends the body
    w.Write("b");
  });
  f.Start();
  // Kept alive on request, the answer has no length, so the connection ends
  // with it anyway; the second request is never answered.
  f.client->Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  Resp r = f.client->Read();
  EXPECT_EQ(r.body, "ab");
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(f.client->AtEOF());
}

TEST(ServerTest, RequestBodies) {
  Fixture f;
  f.mux.HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
    Result<std::string> all = ReadAll(*r.body);
    if (!all) return ErrorReply(w, all.error().Message(), 400);
    w.Write(std::to_string(r.content_length) + ":" + *all);
  });
  f.mux.HandleFunc("/limited", [](ResponseWriter& w, Request& r) {
    auto body = MaxBytesBody(std::move(r.body), 4);
    Result<std::string> all = ReadAll(*body);
    if (!all) return ErrorReply(w, all.error().Message(), StatusRequestEntityTooLarge);
    w.Write(*all);
  });
  f.mux.HandleFunc("/ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  f.Start();
  f.client->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(f.client->Read().body, "5:hello");
  f.client->Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(f.client->Read().body, "-1:abcde");
  f.client->Send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(f.client->Read().body, "abcd");
  // An unread body is read away and the connection goes on.
  f.client->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
  EXPECT_EQ(f.client->Read().body, "ignored");
  f.client->Send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  Resp big = f.client->Read();
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large\n");
}

// What a chunked body holds besides its data (chunk lines with their
// extensions, the trailer) is held to the header limit: past it the body read
// fails and the connection ends, whatever the client sends next.
TEST(ServerTest, ChunkLinesAndTrailersAreBounded) {
  const std::string flood(64 << 10, 'a');
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"trailer within the limit", "3\r\nabc\r\n0\r\nX-Sum: " + std::string(1000, 'b') + "\r\n\r\n", 200, "-1:abc"},
      {"extensions within the limit", "3;" + std::string(1000, 'e') + "\r\nabc\r\n0;x=y\r\n\r\n", 200, "-1:abc"},
      {"trailer flood", "3\r\nabc\r\n0\r\nX-Flood: " + flood, 400, "http: chunk line or trailer too large\n"},
      {"trailer of many fields", "0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "X-" + std::to_string(i) + ": v\r\n";
         return t;
       }(),
       400, "http: chunk line or trailer too large\n"},
      {"extension flood", "3;" + flood, 400, "http: chunk line or trailer too large\n"},
      {"extension flood on the last chunk", "3\r\nabc\r\n0;" + flood, 400, "http: chunk line or trailer too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.srv.max_header_bytes = 4096;
    f.mux.HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
      Result<std::string> all = ReadAll(*r.body);
      if (!all) return ErrorReply(w, all.error().Message(), 400);
      w.Write(std::to_string(r.content_length) + ":" + *all);
    });
    f.Start();
    if (c.status == 200) {
      f.client->Send(head + c.body);
    } else {
      // The server may answer and close before it has read the whole flood,
      // so the write may fail; the answer is what tells. The end of what this
      // client sends: without a bound, a flood would only end in an
      // unexpected EOF.
      (void)f.client->conn->Write(Bytes(head + c.body));
      (void)f.client->conn->CloseWrite();
    }
    Resp r = f.client->Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    if (c.status != 200) {
      // Ended (reset, as the server did not read all that was sent).
      EXPECT_TRUE(f.client->rd.Buffered().empty() && f.client->rd.Fill());
    }
  }
}

TEST(ServerTest, ExpectContinue) {
  Fixture f;
  f.mux.HandleFunc("/up", [](ResponseWriter& w, Request& r) { w.Write(ReadAll(*r.body).value_or("?")); });
  f.mux.HandleFunc("/no", [](ResponseWriter& w, Request&) { ErrorReply(w, "no", 403); });
  f.Start();
  f.client->Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  Resp cont = f.client->Read();
  EXPECT_EQ(cont.status, 100);
  f.client->Send("ok");
  EXPECT_EQ(f.client->Read().body, "ok");
  // Refused without reading: no 100, and the connection closes since the
  // body never came.
  f.client->Send("POST /no HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  Resp no = f.client->Read();
  EXPECT_EQ(no.status, 403);
  EXPECT_TRUE(f.client->AtEOF());
}

TEST(ServerTest, MalformedRequests) {
  struct Case {
    std::string req;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", 400},
      // Lengths past the largest signed one would turn negative.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nBig: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      // A transfer coding other than chunked alone leaves the body's end
      // unknown: what follows must not be read as the next request.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nab", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.srv.max_header_bytes = 4096;
    f.mux.HandleFunc("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
    f.Start();
    f.client->Send(c.req);
    Resp r = f.client->Read();
    EXPECT_EQ(r.status, c.status) << c.req.substr(0, 40);
    EXPECT_TRUE(f.client->AtEOF());
  }
}

// A connection whose Close waits until the test lets it go (a TLS
// connection's farewell to a peer that does not answer, say).
class SlowCloseConn final : public net::Conn {
 public:
  SlowCloseConn(std::unique_ptr<net::Conn> c, std::atomic<bool>* closing, std::atomic<bool>* release)
      : c_(std::move(c)), closing_(closing), release_(release) {}
  net::IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  net::IoResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  Error Close() override {
    *closing_ = true;
    EXPECT_TRUE(vdtest::WaitUntil([&] { return release_->load(); }));
    return c_->Close();
  }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> c_;
  std::atomic<bool>* closing_;
  std::atomic<bool>* release_;
};

// Shutdown and Close close connections without holding the server's lock:
// while one connection's Close takes its time, another connection finishes
// its request, and the server still answers calls.
TEST(ServerTest, SlowConnectionCloseHoldsNothingElseUp) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "Shutdown" : "Close");
    Server srv;
    std::atomic<bool> in_handler{false}, release_handler{false}, closing{false}, release_close{false};
    srv.handler = [&](ResponseWriter& w, Request& r) {
      if (r.url.path == "/quick") return (void)w.Write("quick");
      in_handler = true;
      vdtest::WaitUntil([&] { return release_handler.load(); });
      w.Write("done");
    };
    auto [slow_client, slow_server] = vdtest::SocketPair();
    auto [busy_client, busy_server] = vdtest::SocketPair();
    std::thread slow([&, c = std::move(slow_server)]() mutable {
      srv.ServeConn(std::make_unique<SlowCloseConn>(std::move(c), &closing, &release_close));
    });
    // The slow connection is being served (and now idle) once it answered.
    RawClient slow_raw(std::move(slow_client));
    slow_raw.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(slow_raw.Read().body, "quick");
    RawClient busy(std::move(busy_client));
    std::thread busy_thread([&, c = std::move(busy_server)]() mutable { srv.ServeConn(std::move(c)); });
    busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(vdtest::WaitUntil([&] { return in_handler.load(); }));

    std::thread stop([&] {
      if (graceful) {
        EXPECT_FALSE(srv.Shutdown(Background()));
      } else {
        EXPECT_FALSE(srv.Close());
      }
    });
    ASSERT_TRUE(vdtest::WaitUntil([&] { return closing.load(); }));
    // The idle connection's Close is under way: the server takes a new
    // connection (and closes it, being stopped), and the busy one ends its
    // request, both without waiting for that Close.
    std::atomic<bool> refused{false};
    auto [late_client, late_server] = vdtest::SocketPair();
    std::thread late([&, c = std::move(late_server)]() mutable {
      srv.ServeConn(std::move(c));
      refused = true;
    });
    EXPECT_TRUE(vdtest::WaitUntil([&] { return refused.load(); }));
    release_handler = true;
    if (graceful) {
      Resp r = busy.Read();
      EXPECT_EQ(r.body, "done");
      EXPECT_TRUE(busy.AtEOF());
    }
    release_close = true;
    if (!graceful) {
      EXPECT_TRUE(busy.AtEOF());  // Close gets to it in its turn
    }
    late.join();
    stop.join();
    slow.join();
    busy_thread.join();
    (void)slow_raw.conn->Close();
  }
}

TEST(ServerTest, UpgradeAndHijackKeepBufferedBytes) {
  Fixture f;
  f.mux.HandleFunc("/upgrade", [](ResponseWriter& w, Request& r) {
    if (!HeaderHasToken(r.header, "Connection", "upgrade") || r.header.Get("Upgrade") != "echo") {
      return ErrorReply(w, "want upgrade", 400);
    }
    w.Header().Set("Upgrade", "echo");
    w.Header().Set("Connection", "Upgrade");
    w.WriteHeader(StatusSwitchingProtocols);
    Result<Hijacked> h = w.Hijack();
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(w.Write("late").err);  // the writer is done
    // The bytes the client sent right behind its request were read already.
    std::string got = h->buffered;
    while (got.size() < 6) {
      uint8_t buf[16];
      io::IoResult rr = h->conn->Read(buf);
      if (rr.err) break;
      got.append(reinterpret_cast<char*>(buf), rr.n);
    }
    (void)h->conn->Write(Bytes("echo:" + got));
    (void)h->conn->Close();
  });
  f.Start();
  f.client->Send("GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nabc");
  Resp r = f.client->Read();
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.header.Get("Upgrade"), "echo");
  f.client->Send("def");
  std::string rest(f.client->rd.Buffered());
  while (rest.size() < 11) {
    if (f.client->rd.Fill()) break;
    rest = f.client->rd.Buffered();
  }
  EXPECT_EQ(rest, "echo:abcdef");
}

TEST(ServerTest, MuxPatterns) {
  ServeMux mux;
  auto named = [](std::string name) { return [name](ResponseWriter& w, Request&) { w.Write(name); }; };
  mux.Handle("/", named("root"));
  mux.Handle("/a", named("a"));
  mux.Handle("/a/", named("a-tree"));
  mux.Handle("/a/b/", named("ab-tree"));
  mux.Handle("/only/", named("only"));
  struct Case {
    std::string path, pattern;
  };
  const Case cases[] = {{"/", "/"},         {"/zzz", "/"},         {"/a", "/a"},     {"/a/", "/a/"},
                        {"/a/x", "/a/"},    {"/a/b/c", "/a/b/"},   {"/only/x", "/only/"}, {"/only", ""},
                        {"/a/../only/", ""}};
  for (const Case& c : cases) {
    Request r;
    r.url = *ParseRequestURI(c.path);
    std::string pattern = "unset";
    (void)mux.Lookup(r, &pattern);
    EXPECT_EQ(pattern, c.pattern) << c.path;
  }
  EXPECT_DEATH(mux.Handle("/a", named("again")), "multiple registrations for /a");
}

TEST(ServerTest, RedirectsAndMethodChecks) {
  Fixture f;
  f.mux.HandleFunc("/only/", [](ResponseWriter& w, Request& r) {
    if (r.method != "POST") return MethodNotAllowed(w, "POST");
    w.Write("posted");
  });
  f.Start();
  f.client->Send("GET /only?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  Resp r = f.client->Read();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/only/?x=1");
  f.client->Send("GET /only/ HTTP/1.1\r\nHost: x\r\n\r\n");
  Resp m = f.client->Read();
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.header.Get("Allow"), "POST");
  f.client->Send("POST /only/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(f.client->Read().body, "posted");
}

}  // namespace
}  // namespace vd::platform::http
