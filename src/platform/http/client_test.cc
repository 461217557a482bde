#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/chan/event.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/httpserver/live_server.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::http {
namespace {

using vdtest::FindTool;
using vdtest::LiveServer;

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Body(Response& r) {
  Result<std::string> all = ReadAll(*r.body);
  (void)r.body->Close();
  EXPECT_TRUE(all.ok()) << all.error().Message();
  return all.value_or("");
}

// A body that gives its text in small reads and does not tell its length.
class TrickleBody final : public Body {
 public:
  explicit TrickleBody(std::string s) : s_(std::move(s)) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= s_.size()) return {0, io::ErrEOF};
    size_t n = std::min<size_t>({buf.size(), 3, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return {}; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

struct EchoLog {
  std::mutex mu;
  std::vector<std::string> peers;
};

// The log is a base listed first, so it outlives the server's threads.
struct Echo : EchoLog, LiveServer {
  Echo() {
    mux.HandleFunc("/echo", [this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        peers.push_back(r.remote_addr);
      }
      std::string body = ReadAll(*r.body).value_or("?");
      w.Header().Set("X-Length", std::to_string(r.content_length));
      w.Header().Set("X-Method", r.method);
      w.Write(body);
    });
    mux.HandleFunc("/chunked", [](ResponseWriter& w, Request&) {
      for (int i = 0; i < 5; ++i) {
        w.Write(std::string(2000, static_cast<char>('a' + i)));
        if (w.Flush()) return;  // the client stopped reading (one case closes the body early)
      }
    });
  }
};

TEST(ClientTest, IdleConnectionsAreLimitedPerHostAndInAll) {
  struct Case {
    int per_host = 0;
    int total = 0;
    size_t want_idle = 0;
  };
  // Three hosts, two connections to each left idle at once.
  for (const Case& c : std::vector<Case>{{2, 0, 6}, {1, 0, 3}, {2, 4, 4}, {2, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.per_host) + "/" + std::to_string(c.total));
    Echo a, b, d;
    a.Start();
    b.Start();
    d.Start();
    Transport t;
    t.max_idle_conns_per_host = c.per_host;
    t.max_idle_conns = c.total;
    Context ctx = Background();
    std::vector<Response> open;
    for (Echo* s : {&a, &b, &d}) {
      for (int i = 0; i < 2; ++i) {
        auto req = NewRequest("GET", s->URL("/chunked"));  // held open until read: a second connection
        ASSERT_TRUE(req.ok());
        auto r = t.RoundTrip(ctx, *req);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        open.push_back(std::move(*r));
      }
    }
    for (Response& r : open) Body(r);
    EXPECT_EQ(t.IdleCount(), c.want_idle);
  }
}

TEST(ClientTest, ReusesConnectionsAndFramesBodies) {
  Echo s;
  s.Start();
  Transport t;
  Client c(&t);
  Context ctx = Background();
  for (int i = 0; i < 3; ++i) {
    Result<Response> r = c.Get(ctx, s.URL("/echo"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->content_length, 0);
    Body(*r);
    EXPECT_EQ(t.IdleCount(), 1u);
  }
  auto peers = [&] {
    std::lock_guard<std::mutex> lock(s.mu);
    return s.peers;
  };
  ASSERT_EQ(peers().size(), 3u);
  EXPECT_EQ(peers()[0], peers()[2]);

  Result<Response> chunked = c.Get(ctx, s.URL("/chunked"));
  ASSERT_TRUE(chunked.ok());
  EXPECT_TRUE(chunked->chunked);
  std::string want;
  for (int i = 0; i < 5; ++i) want += std::string(2000, static_cast<char>('a' + i));
  EXPECT_EQ(Body(*chunked), want);

  Result<Response> post = c.Post(ctx, s.URL("/echo"), "text/plain", "payload");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->header.Get("X-Length"), "7");
  EXPECT_EQ(Body(*post), "payload");

  Result<Request> req = NewRequest("PUT", s.URL("/echo"), std::make_unique<TrickleBody>("streamed in pieces"));
  ASSERT_TRUE(req.ok());
  Result<Response> put = c.Do(ctx, *req);
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(put->header.Get("X-Length"), "-1");  // sent chunked
  EXPECT_EQ(Body(*put), "streamed in pieces");

  Result<Request> head = NewRequest("HEAD", s.URL("/chunked"));
  Result<Response> hr = c.Do(ctx, *head);
  ASSERT_TRUE(hr.ok());
  EXPECT_EQ(Body(*hr), "");
  EXPECT_EQ(peers()[0], peers().back());  // every exchange on the one connection

  // A body closed before its end is not reused.
  Result<Response> partial = c.Get(ctx, s.URL("/chunked"));
  ASSERT_TRUE(partial.ok());
  uint8_t buf[10];
  (void)partial->body->Read(buf);
  (void)partial->body->Close();
  EXPECT_EQ(t.IdleCount(), 0u);
}

// A body that gives its first part, then waits (at most a generous time)
// for the gate before it gives the rest: the caller opens the gate only
// once it has read the answer to the first part.
class GatedBody final : public Body {
 public:
  GatedBody(std::string first, std::string rest, Event& gate)
      : first_(std::move(first)), rest_(std::move(rest)), gate_(gate) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    std::string* part = !first_.empty() ? &first_ : &rest_;
    if (part == &rest_ && !gate_.WaitFor(30 * Second)) return {0, NewError("the answer never came while sending")};
    if (part->empty()) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), part->size());
    std::memcpy(buf.data(), part->data(), n);
    part->erase(0, n);
    return {n, Error()};
  }
  Error Close() override { return {}; }

 private:
  std::string first_;
  std::string rest_;
  Event& gate_;
};

// The answer streams while the request body is still being sent: the
// server answers the first part before the client sends the rest.
TEST(ClientTest, RequestAndAnswerStreamBothWays) {
  LiveServer s;
  s.mux.HandleFunc("/duplex", [](ResponseWriter& w, Request& r) {
    std::string got;
    uint8_t buf[64];
    while (got.size() < 5) {
      io::IoResult rd = r.body->Read(buf);
      got.append(reinterpret_cast<char*>(buf), rd.n);
      if (rd.err) break;
    }
    (void)w.Write("ack " + got + ";");
    if (w.Flush()) return;
    (void)w.Write(ReadAll(*r.body).value_or("?"));
  });
  s.Start();
  Transport t;
  Event gate;
  for (int round = 0; round < 2; ++round) {  // the second exchange reuses the connection
    gate.Reset();
    Result<Request> req = NewRequest("POST", s.URL("/duplex"), std::make_unique<GatedBody>("first", " rest", gate));
    ASSERT_TRUE(req.ok());
    Result<Response> resp = t.RoundTrip(Background(), *req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::string got;
    uint8_t buf[64];
    while (got.find(';') == std::string::npos) {
      io::IoResult rd = resp->body->Read(buf);
      got.append(reinterpret_cast<char*>(buf), rd.n);
      if (rd.err) break;
    }
    EXPECT_EQ(got, "ack first;");
    gate.Set();
    EXPECT_EQ(Body(*resp), " rest");
    EXPECT_EQ(t.IdleCount(), 1u);
  }

  // A body that fails mid-way fails the exchange with its error instead of
  // leaving the server waiting for the rest.
  LiveServer slow;
  slow.mux.HandleFunc("/", [](ResponseWriter& w, Request& r) { (void)w.Write(ReadAll(*r.body).value_or("?")); });
  slow.Start();
  Result<Request> req = NewRequest("POST", slow.URL("/"), std::make_unique<TrickleBody>("first"));
  ASSERT_TRUE(req.ok());
  req->content_length = 100;
  Result<Response> resp = t.RoundTrip(Background(), *req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("ContentLength=100 with Body length 5"), std::string::npos)
      << resp.error().Message();
}

// Forwards to a Conn and counts Close calls.
class WatchedConn final : public net::Conn {
 public:
  WatchedConn(std::unique_ptr<net::Conn> c, std::atomic<int>* closes) : c_(std::move(c)), closes_(closes) {}
  net::IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  net::IoResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  Error Close() override {
    ++*closes_;
    return c_->Close();
  }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> c_;
  std::atomic<int>* closes_;
};

class WatchedListener final : public net::Listener {
 public:
  WatchedListener(std::unique_ptr<net::Listener> l, std::atomic<int>* closes) : l_(std::move(l)), closes_(closes) {}
  Result<std::unique_ptr<net::Conn>> Accept() override {
    auto c = l_->Accept();
    if (!c) return c.error();
    return std::unique_ptr<net::Conn>(std::make_unique<WatchedConn>(std::move(*c), closes_));
  }
  Error Close() override { return l_->Close(); }
  net::NetAddr Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<net::Listener> l_;
  std::atomic<int>* closes_;
};

TEST(ClientTest, RetriesAStaleKeptAliveConnection) {
  // The server closes each idle connection almost at once; the client finds
  // its pooled connection dead when it next uses it, and dials again.
  std::atomic<int> server_closes{0};
  Server srv2;
  srv2.handler = [](ResponseWriter& w, Request&) { w.Write("x"); };
  srv2.idle_timeout = Millisecond;
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  WatchedListener wl(std::move(*l), &server_closes);
  std::thread serving([&] { (void)srv2.Serve(wl); });
  std::string url = "http://" + wl.Addr().String() + "/";

  Transport t;
  std::atomic<int> dials{0};
  t.dial = [&](const Context& ctx, const std::string& n, const std::string& a) {
    ++dials;
    return net::Dialer{}.DialUntil(n, a, ctx.Deadline().value_or(Time()));
  };
  Client c(&t);
  Result<Response> a = c.Get(Background(), url);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Body(*a), "x");
  ASSERT_EQ(t.IdleCount(), 1u);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return server_closes.load() >= 1; }));
  Result<Response> b = c.Get(Background(), url);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(Body(*b), "x");
  EXPECT_EQ(dials.load(), 2);
  (void)srv2.Close();
  serving.join();
}

TEST(ClientTest, DialsThroughAnyConn) {
  // Requests travel over a socket pair; a server answers on the other end.
  LiveServer s;
  s.mux.HandleFunc("/", [](ResponseWriter& w, Request& r) { w.Write("over " + r.remote_addr + " to " + r.host); });
  s.srv.handler = s.mux.AsHandler();
  std::vector<std::thread> serving;
  Transport t;
  std::atomic<int> dials{0};
  t.dial = [&](const Context&, const std::string& network, const std::string& addr)
      -> Result<std::unique_ptr<net::Conn>> {
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(addr, "node.internal:80");
    ++dials;
    auto [a, b] = vdtest::SocketPair();
    serving.emplace_back([&s, c = std::move(b)]() mutable { s.srv.ServeConn(std::move(c)); });
    return std::move(a);
  };
  Client c(&t);
  for (int i = 0; i < 2; ++i) {
    Result<Response> r = c.Get(Background(), "http://node.internal/x");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Body(*r), "over remote to node.internal");
  }
  EXPECT_EQ(dials.load(), 1);
  t.CloseIdleConnections();
  for (auto& th : serving) th.join();
}

TEST(ClientTest, UpgradeHandsBackConnAndExtraBytes) {
  LiveServer s;
  s.mux.HandleFunc("/up", [](ResponseWriter& w, Request& r) {
    EXPECT_EQ(r.header.Get("Upgrade"), "vd-test");
    Result<Hijacked> h = w.Hijack();
    ASSERT_TRUE(h.ok());
    // The head and the first bytes of the new protocol in one write, so the
    // client's parser reads past the head.
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: vd-test\r\nConnection: Upgrade\r\n\r\nfirst-bytes;";
    (void)h->conn->Write(B(out));
    uint8_t buf[64];
    io::IoResult got = io::ReadFull(*h->conn, std::span<uint8_t>(buf, 4));
    std::string reply = "got:" + std::string(reinterpret_cast<char*>(buf), got.n);
    (void)h->conn->Write(B(reply));
    (void)h->conn->Close();
  });
  s.Start();
  Transport t;
  Client c(&t);
  Result<Request> req = NewRequest("GET", s.URL("/up"));
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", "vd-test");
  Result<Response> r = c.Do(Background(), *req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 101);
  ASSERT_TRUE(r->upgraded);
  ASSERT_FALSE(r->upgraded->Write(B("ping")).err);
  Result<std::string> all = ReadAll(*r->upgraded);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, "first-bytes;got:ping");
  EXPECT_EQ(t.IdleCount(), 0u);
}

TEST(ClientTest, SkipsInterimAnswersAndRefusesInjectingHeads) {
  LiveServer s;
  std::atomic<int> served{0};
  s.mux.HandleFunc("/interim", [&](ResponseWriter& w, Request&) {
    ++served;
    Result<Hijacked> h = w.Hijack();
    ASSERT_TRUE(h.ok());
    std::string out =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)h->conn->Write(B(out));
    (void)h->conn->Close();
  });
  s.Start();
  Transport t;
  Client c(&t);
  Result<Response> r = c.Get(Background(), s.URL("/interim"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_FALSE(r->header.Has("Link"));  // the interim answer's fields are not the final one's
  EXPECT_EQ(Body(*r), "ok");

  // A head that would smuggle a line is refused before anything is sent, and
  // the body is closed all the same.
  struct Closing final : Body {
    bool* closed;
    explicit Closing(bool* c) : closed(c) {}
    io::IoResult Read(std::span<uint8_t>) override { return {0, io::ErrEOF}; }
    Error Close() override {
      *closed = true;
      return {};
    }
  };
  bool closed = false;
  Result<Request> req = NewRequest("POST", s.URL("/interim"), std::make_unique<Closing>(&closed));
  ASSERT_TRUE(req.ok());
  req->header.Set("X-Note\r\nX-Smuggled", "1");
  Result<Response> refused = c.Do(Background(), *req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "net/http: invalid header field name \"X-Note\\r\\nX-Smuggled\"");
  EXPECT_TRUE(closed);
  req->header.clear();
  req->host = "h\r\nX-Smuggled: 1";
  EXPECT_FALSE(c.Do(Background(), *req).ok());
  EXPECT_EQ(served.load(), 1);
}

TEST(ClientTest, ContextCancelsAndTimesOut) {
  std::atomic<bool> release{false}, in_hang{false};
  LiveServer s;
  s.mux.HandleFunc("/hang", [&](ResponseWriter& w, Request&) {
    in_hang = true;
    vdtest::WaitUntil([&] { return release.load(); });
    w.Write("late");
  });
  s.mux.HandleFunc("/slowbody", [&](ResponseWriter& w, Request&) {
    w.Write("head");
    EXPECT_FALSE(w.Flush());
    vdtest::WaitUntil([&] { return release.load(); });
  });
  s.Start();
  Transport t;
  Client c(&t);
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([&, cancel = cancel] {
      vdtest::WaitUntil([&] { return in_hang.load(); });
      cancel();
    });
    Result<Response> r = c.Get(ctx, s.URL("/hang"));
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrCanceled);
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
    Result<Response> r = c.Get(ctx, s.URL("/hang"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrDeadlineExceeded);
    cancel();
  }
  {
    // The client's time-out also covers reading the body.
    Client tc(&t);
    tc.timeout = Second;  // long enough for the head even on a loaded machine
    Result<Response> r = tc.Get(Background(), s.URL("/slowbody"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Result<std::string> all = ReadAll(*r->body);
    ASSERT_FALSE(all.ok());
    EXPECT_TRUE(Is(all.error(), ErrDeadlineExceeded)) << all.error().Message();
    (void)r->body->Close();
  }
  {
    // A Close from another thread ends a Read that waits for the rest of the
    // body (or comes first, and the Read fails at once).
    Result<Response> r = c.Get(Background(), s.URL("/slowbody"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    uint8_t buf[16];
    io::IoResult head = r->body->Read(buf);
    ASSERT_FALSE(head.err);
    std::atomic<bool> reading{false};
    std::thread closer([&] {
      vdtest::WaitUntil([&] { return reading.load(); });
      EXPECT_FALSE(r->body->Close());
    });
    reading = true;
    io::IoResult rest = r->body->Read(buf);
    closer.join();
    EXPECT_TRUE(rest.err);
    EXPECT_EQ(r->body->Read(buf).err, ErrBodyReadAfterClose);
  }
  release = true;
  EXPECT_EQ(t.IdleCount(), 0u);
}

TEST(ClientTest, HTTPSDirectAndThroughProxies) {
  vdtest::TestCA ca;
  tls::Config scfg;
  scfg.certificates = {ca.Issue({"127.0.0.1"}).cert};
  LiveServer origin;
  origin.mux.HandleFunc("/", [](ResponseWriter& w, Request& r) { w.Write("secure " + r.url.path); });
  origin.Start(scfg);

  // A proxy: absolute-form requests are answered directly; CONNECT tunnels.
  std::mutex mu;
  std::vector<std::string> seen;
  LiveServer proxy;
  proxy.srv.handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r.method + " " + r.request_uri + " " + r.header.Get("Proxy-Authorization"));
    }
    if (r.method != "CONNECT") return (void)w.Write("proxied " + r.request_uri);
    auto up = net::Dialer{}.DialUntil("tcp", r.url.host == "origin.test:443" ? origin.HostPort() : r.url.host, Time());
    if (!up) return ErrorReply(w, up.error().Message(), 502);
    Result<Hijacked> h = w.Hijack();
    ASSERT_TRUE(h.ok());
    std::shared_ptr<net::Conn> down(std::move(h->conn)), upc(std::move(*up));
    (void)down->Write(B("HTTP/1.1 200 Connection established\r\n\r\n"));
    if (!h->buffered.empty()) (void)upc->Write(B(h->buffered));
    auto pump = [](std::shared_ptr<net::Conn> from, std::shared_ptr<net::Conn> to) {
      uint8_t buf[4096];
      for (;;) {
        io::IoResult r = from->Read(buf);
        if (r.n && to->Write(std::span<const uint8_t>(buf, r.n)).err) break;
        if (r.err) break;
      }
      (void)to->Close();
      (void)from->Close();
    };
    std::thread a(pump, down, upc);
    pump(upc, down);
    a.join();
  };
  proxy.Start();

  Transport t;
  t.tls_config.root_cas = ca.Pool();
  Client c(&t);
  Result<Response> direct = c.Get(Background(), origin.URL("/d"));
  ASSERT_TRUE(direct.ok()) << direct.error().Message();
  EXPECT_EQ(Body(*direct), "secure /d");

  ProxyConfig pcfg;
  pcfg.http_proxy = "http://user:p%40ss@" + proxy.HostPort();
  pcfg.https_proxy = proxy.HostPort();
  t.proxy = [&](const Request& r) { return pcfg.ProxyFor(r.url); };
  // Loopback targets are never proxied; reach the origin by a name.
  t.dial = [&](const Context& ctx, const std::string&, const std::string& addr) {
    std::string real = addr.rfind("origin.test:", 0) == 0 ? origin.HostPort() : addr;
    return net::Dialer{}.DialUntil("tcp", real, ctx.Deadline().value_or(Time()));
  };
  t.tls_config.server_name = "127.0.0.1";
  Result<Response> viaconnect = c.Get(Background(), "https://origin.test:443/tunnelled");
  ASSERT_TRUE(viaconnect.ok()) << viaconnect.error().Message();
  EXPECT_EQ(Body(*viaconnect), "secure /tunnelled");
  Result<Response> plain = c.Get(Background(), "http://origin.test/plain?q=1");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(Body(*plain), "proxied http://origin.test/plain?q=1");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "CONNECT origin.test:443 ");
  EXPECT_EQ(seen[1], "GET http://origin.test/plain?q=1 Basic dXNlcjpwQHNz");  // user:p@ss
}

// The CONNECT callbacks: extra lines for the request, whose authorisation
// the proxy URL's own replaces, and the answer as it came; an error of
// either fails the dial.
TEST(ClientTest, ProxyConnectCallbacks) {
  std::mutex mu;
  std::vector<std::string> seen;
  LiveServer proxy;
  proxy.srv.handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r.method + " " + r.request_uri + " " + r.header.Get("Proxy-Authorization") + " " +
                     r.header.Get("X-Extra"));
    }
    w.Header().Set("Proxy-Authenticate", "Basic realm=\"test\"");
    ErrorReply(w, "who are you", 407);
  };
  proxy.Start();
  struct Case {
    std::string proxy;
    Error headerErr;
    Error answerErr;
    std::string seen;  // empty: no CONNECT reaches the proxy
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://" + proxy.HostPort(), {}, {}, "CONNECT origin.test:443 Bearer abc 1",
       "proxy CONNECT to origin.test:443: 407 Proxy Authentication Required"},
      {"http://u:pw@" + proxy.HostPort(), {}, {}, "CONNECT origin.test:443 Basic dTpwdw== 1",
       "proxy CONNECT to origin.test:443: 407 Proxy Authentication Required"},
      {"http://" + proxy.HostPort(), NewError("no header today"), {}, "", "no header today"},
      {"http://" + proxy.HostPort(), {}, NewError("refused by the callback"), "CONNECT origin.test:443 Bearer abc 1",
       "refused by the callback"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.proxy);
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    Transport t;
    const URL proxy_url = *ParseURL(k.proxy);
    t.proxy = [&](const Request&) -> Result<std::optional<URL>> { return std::optional<URL>(proxy_url); };
    std::vector<std::string> asked, answers;
    t.get_proxy_connect_header = [&](const Context&, const URL& p, const std::string& target) -> Result<Header> {
      asked.push_back(p.host + " " + target);
      if (k.headerErr) return k.headerErr;
      Header h;
      h.Set("Proxy-Authorization", "Bearer abc");
      h.Set("X-Extra", "1");
      return h;
    };
    t.on_proxy_connect_response = [&](const Context&, const URL& p, const Request& connect, const Response& answer) {
      answers.push_back(p.host + " " + connect.url.host + " " + connect.header.Get("Proxy-Authorization") + " " +
                        answer.status + " " + answer.header.Get("Proxy-Authenticate"));
      return k.answerErr;
    };
    Client c(&t);
    Result<Response> r = c.Get(Background(), "https://origin.test/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), k.error);
    EXPECT_EQ(asked, (std::vector<std::string>{proxy.HostPort() + " origin.test:443"}));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, k.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.seen});
    if (k.seen.empty()) {
      EXPECT_TRUE(answers.empty());
    } else {
      const std::string auth = k.seen.substr(std::string("CONNECT origin.test:443 ").size(),
                                             k.seen.size() - std::string("CONNECT origin.test:443 ").size() - 2);
      EXPECT_EQ(answers, (std::vector<std::string>{proxy.HostPort() + " origin.test:443 " + auth +
                                                   " 407 Proxy Authentication Required Basic realm=\"test\""}));
    }
  }
}

TEST(URLTest, RedactedHidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://user:secret@proxy:3128/", "http://user:xxxxx@proxy:3128/"},
      {"http://user:@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"https://proxy/p?q=1", "https://proxy/p?q=1"},
  };
  for (const Case& k : cases) EXPECT_EQ(ParseURL(k.url)->Redacted(), k.want) << k.url;
}

// A caller that set up TLS itself hands the connection in: the request goes
// over it with the URL's host, and the transport dials nothing of its own.
TEST(ClientTest, HTTPSOverAnEstablishedTLSConnection) {
  vdtest::TestCA ca;
  tls::Config scfg;
  scfg.certificates = {ca.Issue({"relay.test"}).cert};
  LiveServer origin;
  origin.mux.HandleFunc("/", [](ResponseWriter& w, Request& r) { w.Write(r.host + " " + r.url.path); });
  origin.Start(scfg);

  Transport t;
  t.disable_keep_alives = true;
  std::atomic<int> plain_dials{0};
  std::vector<std::string> tls_dials;
  t.dial = [&](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<net::Conn>> {
    ++plain_dials;
    return NewError("no plain dials here");
  };
  t.dial_tls = [&](const Context& ctx, const std::string& network,
                   const std::string& addr) -> Result<std::unique_ptr<net::Conn>> {
    tls_dials.push_back(network + " " + addr);
    auto tcp = net::Dialer{}.DialUntil("tcp", origin.HostPort(), ctx.Deadline().value_or(Time()));
    if (!tcp) return tcp.error();
    tls::Config cfg;
    cfg.root_cas = ca.Pool();
    cfg.server_name = "relay.test";
    std::unique_ptr<tls::Conn> c = tls::Client(std::move(*tcp), cfg);
    if (Error err = c->Handshake()) return err;
    return std::unique_ptr<net::Conn>(std::move(c));
  };
  Client c(&t);
  for (const char* path : {"/a", "/b"}) {
    Result<Response> r = c.Get(Background(), std::string("https://relay.test") + path);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Body(*r), std::string("relay.test ") + path);
  }
  EXPECT_EQ(tls_dials, (std::vector<std::string>{"tcp relay.test:443", "tcp relay.test:443"}));
  // Plain http still takes the plain dial; a failing hook fails the request.
  Result<Response> plain = c.Get(Background(), "http://relay.test/");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain_dials.load(), 1);
  t.dial_tls = [](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<net::Conn>> {
    return NewError("only one conn expected");
  };
  Result<Response> refused = c.Get(Background(), "https://relay.test/");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("only one conn expected"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(plain_dials.load(), 1);
}

TEST(ClientTest, ProxyFromEnvironmentRules) {
  ProxyConfig c;
  c.http_proxy = "proxy.local:3128";
  c.https_proxy = "https://secure.proxy:443";
  c.no_proxy = "internal.test, .corp.test,10.0.0.0/8, 192.168.1.5, *.wild.test, skip.test:8080";
  struct Case {
    std::string url, want;  // empty: direct
  };
  const Case cases[] = {
      {"http://example.com/", "http://proxy.local:3128"},
      {"https://example.com/", "https://secure.proxy:443"},
      {"http://localhost/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://[::1]/", ""},
      {"http://internal.test/", ""},
      {"http://a.internal.test/", ""},
      {"http://notinternal.test/", "http://proxy.local:3128"},
      {"http://x.corp.test/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.local:3128"},
      {"http://192.168.1.5/", ""},
      {"http://a.wild.test/", ""},
      {"http://skip.test:8080/", ""},
      {"http://skip.test/", "http://proxy.local:3128"},
      // Names compare without regard to case.
      {"http://A.Internal.TEST/", ""},
      {"http://LocalHost/", ""},
      {"https://X.Wild.Test/", ""},
  };
  for (const Case& k : cases) {
    Result<std::optional<URL>> p = c.ProxyFor(*ParseURL(k.url));
    ASSERT_TRUE(p.ok()) << k.url;
    EXPECT_EQ(p->has_value() ? (*p)->String() : "", k.want) << k.url;
  }
  c.no_proxy = "*";
  EXPECT_FALSE(c.ProxyFor(*ParseURL("http://example.com/"))->has_value());
  c.http_proxy = "socks5://x:1";
  c.no_proxy = "";
  EXPECT_FALSE(c.ProxyFor(*ParseURL("http://example.com/")).ok());

  setenv("HTTPS_PROXY", "up.example:1", 1);
  setenv("https_proxy", "low.example:1", 1);
  setenv("NO_PROXY", "", 1);
  EXPECT_EQ(ProxyConfig::FromEnvironment().https_proxy, "up.example:1");
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("NO_PROXY");
}

TEST(ClientTest, AgainstPythonHTTPServer) {
  if (FindTool("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  vdtest::TempDir site;
  site.WriteFile("hello.txt", "hello from python\n");
  const std::string dir = site.path();
  vdtest::ToolServer py = vdtest::StartToolServer([&](int port) {
    return std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                    "--directory", dir};
  });
  ASSERT_TRUE(py.tool) << "python3 -m http.server did not start";
  std::string base = "http://127.0.0.1:" + std::to_string(py.port);
  Transport t;
  Client c(&t);
  c.timeout = 5 * Second;
  Result<Response> r = c.Get(Background(), base + "/hello.txt");
  ASSERT_TRUE(r.ok()) << r.error().Message() << py.tool->Output();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->proto, "HTTP/1.0");
  EXPECT_EQ(Body(*r), "hello from python\n");
  Result<Response> missing = c.Get(Background(), base + "/nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status_code, 404);
  Body(*missing);
}

}  // namespace
}  // namespace vd::platform::http
