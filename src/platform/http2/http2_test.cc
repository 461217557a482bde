#include "platform/http2/http2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "platform/tls/tls.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::http2 {
namespace {

using vdtest::FindTool;

std::string ReadBody(http::Response& r) {
  Result<std::string> all = http::ReadAll(*r.body);
  (void)r.body->Close();
  EXPECT_TRUE(all.ok()) << all.error().Message();
  return all.value_or("");
}

Result<http::Response> Get(ClientConn& c, const Context& ctx, const std::string& url) {
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) return req.error();
  return c.RoundTrip(ctx, *req);
}

// A Body that yields pieces as the test releases them.
class GatedBody final : public http::Body {
 public:
  void Push(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(s));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  io::IoResult Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || eof_; });
    if (q_.empty()) return {0, io::ErrEOF};
    std::string s = std::move(q_.front());
    q_.erase(q_.begin());
    size_t n = std::min(buf.size(), s.size());
    std::memcpy(buf.data(), s.data(), n);
    if (n < s.size()) q_.insert(q_.begin(), s.substr(n));
    return {n, Error()};
  }
  // Like a pipe's reader: closing ends a blocked Read.
  Error Close() override {
    End();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> q_;
  bool eof_ = false;
};

// Our server and client over a socket pair.
struct Pair {
  Server srv;
  std::unique_ptr<ClientConn> client;
  std::thread serving;
  explicit Pair(http::Handler h) {
    srv.handler = std::move(h);
    auto [a, b] = vdtest::SocketPair();
    serving = std::thread([this, c = std::move(b)]() mutable { srv.ServeConn(std::move(c)); });
    auto c = ClientConn::New(std::move(a));
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
  }
  ~Pair() {
    client.reset();
    (void)srv.Close();
    serving.join();
  }
};

TEST(HTTP2Test, ConcurrentStreamsAndStreamedBodies) {
  Pair p([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/echo") {
      // Answer each piece as it arrives: the client sends the next piece only
      // after it has read the answer to the last one.
      w.Header().Set("X-Proto", r.proto);
      w.WriteHeader(200);
      uint8_t buf[1024];
      for (;;) {
        io::IoResult got = r.body->Read(buf);
        if (got.n) {
          w.Write(std::string_view("<") );
          w.Write(std::span<const uint8_t>(buf, got.n));
          w.Write(std::string_view(">"));
          EXPECT_FALSE(w.Flush());
        }
        if (got.err) break;
      }
      return;
    }
    w.Write("path " + r.url.path + " host " + r.host);
  });
  // Concurrent requests on one connection.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = Get(*p.client, Background(), "http://h2.test/n" + std::to_string(i));
      if (r.ok() && ReadBody(*r) == "path /n" + std::to_string(i) + " host h2.test") ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);

  // A bidirectional stream: request and response bodies interleave.
  auto body = std::make_unique<GatedBody>();
  GatedBody* gate = body.get();
  Result<http::Request> req = http::NewRequest("POST", "http://h2.test/echo", std::move(body));
  gate->Push("one");
  Result<http::Response> r = p.client->RoundTrip(Background(), *req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->header.Get("X-Proto"), "HTTP/2.0");
  auto read_some = [&](size_t n) {
    std::string got;
    uint8_t buf[64];
    while (got.size() < n) {
      io::IoResult x = r->body->Read(std::span<uint8_t>(buf, std::min(sizeof buf, n - got.size())));
      got.append(reinterpret_cast<char*>(buf), x.n);
      if (x.err) break;
    }
    return got;
  };
  EXPECT_EQ(read_some(5), "<one>");
  gate->Push("two");
  EXPECT_EQ(read_some(5), "<two>");
  gate->End();
  EXPECT_EQ(ReadBody(*r), "");
}

TEST(HTTP2Test, FlowControlCreditFollowsReads) {
  // Far more than the stream and connection windows: it only arrives if
  // credit returns as the client reads.
  const std::string big(12 << 20, 'z');
  Pair p([&](http::ResponseWriter& w, http::Request&) { w.Write(big); });
  auto r = Get(*p.client, Background(), "http://h/big");
  ASSERT_TRUE(r.ok());
  std::string got = ReadBody(*r);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(HTTP2Test, BodiesKeepEveryByteInOrder) {
  // A body with no repeating stretch, written in uneven pieces (some
  // flushed at once, some held back) and read in uneven sizes, so that the
  // queues on both sides take from the front while more arrives behind.
  std::string body;
  for (uint32_t i = 0; body.size() < (3 << 20); ++i) body += std::to_string(i * 2654435761u) + ",";
  Pair p([&](http::ResponseWriter& w, http::Request&) {
    const size_t pieces[] = {1, 999, 16384, 70000, 5, 300000};
    for (size_t at = 0, i = 0; at < body.size(); ++i) {
      const size_t n = std::min(pieces[i % std::size(pieces)], body.size() - at);
      w.Write(std::string_view(body).substr(at, n));
      if (i % 3 == 0) {
        EXPECT_FALSE(w.Flush());
      }
      at += n;
    }
  });
  auto r = Get(*p.client, Background(), "http://h/ordered");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string got;
  std::vector<uint8_t> buf(1 << 17);
  const size_t reads[] = {7, 1, 65536, 4093, 131072, 300};
  for (size_t i = 0;; ++i) {
    io::IoResult x = r->body->Read(std::span<uint8_t>(buf).first(reads[i % std::size(reads)]));
    got.append(reinterpret_cast<char*>(buf.data()), x.n);
    if (x.err) {
      EXPECT_EQ(x.err, io::ErrEOF);
      break;
    }
  }
  (void)r->body->Close();  // read to its end: nothing left to reset
  ASSERT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "first difference at " << std::mismatch(got.begin(), got.end(), body.begin()).first - got.begin();
}

TEST(HTTP2Test, CancelledStreamResetsAndConnectionLivesOn) {
  std::atomic<bool> in_handler{false};
  Error server_saw;
  std::atomic<bool> server_done{false};
  Pair p([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/hang") {
      w.Write("partial");
      EXPECT_FALSE(w.Flush());
      in_handler = true;
      // The request body never ends; the reset ends it.
      uint8_t buf[16];
      io::IoResult got;
      do {
        got = r.body->Read(buf);
      } while (!got.err);
      server_saw = got.err;
      server_done = true;
      return;
    }
    w.Write("fine");
  });
  auto [ctx, cancel] = WithCancel(Background());
  auto gate = std::make_unique<GatedBody>();
  Result<http::Request> req = http::NewRequest("POST", "http://h/hang", std::move(gate));
  Result<http::Response> r = p.client->RoundTrip(ctx, *req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return in_handler.load(); }));
  cancel();
  Result<std::string> rest = http::ReadAll(*r->body);
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error(), ErrCanceled);
  (void)r->body->Close();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return server_done.load(); }));
  const auto* se = As<StreamError>(server_saw);
  ASSERT_NE(se, nullptr) << server_saw.Message();
  EXPECT_EQ(se->code(), 8u);  // CANCEL
  EXPECT_EQ(server_saw.Message(), "stream error: stream ID 1; CANCEL");
  // The connection still serves.
  EXPECT_TRUE(p.client->CanTakeNewRequest());
  auto again = Get(*p.client, Background(), "http://h/x");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(ReadBody(*again), "fine");
  EXPECT_TRUE(vdtest::WaitUntil([&] { return p.client->ActiveStreams() == 0; }));
}

// An answer whose status is not three digits from 100 to 999 is malformed:
// its request fails. The server here writes its frames by hand, since ours
// sends no such status: its settings, then for stream 1 a HEADERS frame
// (END_HEADERS, END_STREAM) whose one field is ":status" (by index 8)
// with the value under test.
TEST(HTTP2Test, AnswersWithAnImpossibleStatusFail) {
  for (const std::string status : {"050", "099", "1000", "2x0", "20"}) {
    SCOPED_TRACE(status);
    auto [a, b] = vdtest::SocketPair();
    std::string frames("\0\0\0\x04\0\0\0\0\0", 9);  // SETTINGS, empty
    const std::string block = "\x08" + std::string(1, static_cast<char>(status.size())) + status;
    frames += std::string("\0\0", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\0\0\0\x01", 6) + block;
    std::thread server([conn = std::move(b), frames]() mutable {
      uint8_t buf[4096];
      (void)conn->Read(buf);  // the client's preface
      (void)conn->Write(std::span(reinterpret_cast<const uint8_t*>(frames.data()), frames.size()));
      while (!conn->Read(buf).err) {
      }
    });
    auto c = ClientConn::New(std::move(a));
    ASSERT_TRUE(c.ok());
    auto r = Get(**c, Background(), "http://h/");
    EXPECT_FALSE(r.ok()) << r->status_code;
    (*c).reset();
    server.join();
  }
}

// A Conn whose writes block, once Stall is called, until it is closed.
class StallingConn final : public net::Conn {
 public:
  explicit StallingConn(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
  void Stall() {
    std::lock_guard<std::mutex> lock(mu_);
    stall_ = true;
  }
  // Waits until a write is blocked.
  bool WaitStalled() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
  }
  io::IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  io::IoResult Write(std::span<const uint8_t> b) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stall_) {
        blocked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return closed_; });
        return {0, net::ErrClosed};
      }
    }
    return c_->Write(b);
  }
  Error Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return c_->Close();
  }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stall_ = false, blocked_ = false, closed_ = false;
};

// Reads one frame from a hand-driven peer's end: its type and stream.
std::pair<uint8_t, uint32_t> ReadFrame(net::Conn& c) {
  uint8_t h[9];
  if (io::ReadFull(c, h).err) return {0xff, 0};
  std::vector<uint8_t> payload(size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2]);
  if (!payload.empty() && io::ReadFull(c, payload).err) return {0xff, 0};
  return {h[3], (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff};
}

// A peer that stops reading must not stop the client from reading: frames
// that came in are handled while the client's own write is blocked. Here
// the server's SETTINGS calls for an acknowledgement that cannot be
// written, and the answer to the open request follows it.
TEST(HTTP2Test, ReadsGoOnWhileAWriteBlocks) {
  auto [a, b] = vdtest::SocketPair();
  auto owned = std::make_unique<StallingConn>(std::move(a));
  StallingConn* conn = owned.get();
  auto c = ClientConn::New(std::move(owned));
  ASSERT_TRUE(c.ok());
  std::promise<Result<http::Response>> answer;
  std::thread caller([&] { answer.set_value(Get(**c, Background(), "http://h/")); });

  uint8_t preface[24];
  ASSERT_FALSE(io::ReadFull(*b, preface).err);
  for (;;) {  // the client's settings and window, then the request's head
    auto [type, stream] = ReadFrame(*b);
    ASSERT_NE(type, 0xff);
    if (type == 0x1 && stream == 1) break;
  }
  conn->Stall();
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_FALSE(b->Write(std::span(reinterpret_cast<const uint8_t*>(settings.data()), settings.size())).err);
  ASSERT_TRUE(conn->WaitStalled());  // the acknowledgement is on its way, and stuck
  // HEADERS on stream 1 (END_STREAM, END_HEADERS): ":status: 200" by index 8.
  const std::string head("\0\0\x01\x01\x05\0\0\0\x01\x88", 10);
  ASSERT_FALSE(b->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())).err);

  std::future<Result<http::Response>> got = answer.get_future();
  const bool answered = got.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  (void)(*c)->Close();  // ends the blocked write, and the request if it still waits
  caller.join();
  Result<http::Response> r = got.get();
  ASSERT_TRUE(answered && r.ok());
  EXPECT_EQ(r->status_code, 200);
  (void)r->body->Close();
}

// With caller_drives no task reads or writes the connection: one thread
// opens several requests, and its waits for their answers drive the
// connection. A request dropped before its answer is waited for is reset.
TEST(HTTP2Test, OneThreadDrivesSeveralRequests) {
  std::mutex mu;
  std::condition_variable cv;
  bool held_failed = false;
  Server srv;
  srv.handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/hold") {
      uint8_t buf[64];
      io::IoResult got;
      while (!(got = r.body->Read(buf)).err) {
      }
      std::lock_guard<std::mutex> lock(mu);
      held_failed = got.err != io::ErrEOF;
      cv.notify_all();
      return;
    }
    (void)w.Write(std::string("at ") + r.url.path);
  };
  auto [a, b] = vdtest::SocketPair();
  std::thread serving([&srv, c = std::move(b)]() mutable { srv.ServeConn(std::move(c)); });
  auto c = ClientConn::New(std::move(a), ClientOptions{.caller_drives = true});
  ASSERT_TRUE(c.ok());

  auto held_body = std::make_unique<GatedBody>();
  held_body->Push("never ends");
  Result<http::Request> held = http::NewRequest("POST", "http://h/hold", std::move(held_body));
  Result<http::Request> first = http::NewRequest("GET", "http://h/first");
  Result<http::Request> second = http::NewRequest("GET", "http://h/second");
  Result<http::Request> third = http::NewRequest("GET", "http://h/third");
  ASSERT_TRUE(held.ok() && first.ok() && second.ok() && third.ok());
  auto p_held = (*c)->Send(Background(), *held);
  auto p_first = (*c)->Send(Background(), *first);
  auto p_second = (*c)->Send(Background(), *second);
  ASSERT_TRUE(p_held.ok() && p_first.ok() && p_second.ok());
  EXPECT_EQ((*c)->ActiveStreams(), 3u);

  // Answers are awaited out of order; each wait drives the connection (the
  // first sends the three requests).
  Result<http::Response> r2 = (*p_second)->Await();
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(ReadBody(*r2), "at /second");
  Result<http::Response> r1 = (*p_first)->Await();
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_EQ(ReadBody(*r1), "at /first");
  // Given up before its answer: reset, sent with the next request's head.
  p_held->reset();
  Result<http::Response> r3 = (*c)->RoundTrip(Background(), *third);
  ASSERT_TRUE(r3.ok()) << r3.error().Message();
  EXPECT_EQ(ReadBody(*r3), "at /third");
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held_failed; }));
  }
  c->reset();
  (void)srv.Close();
  serving.join();
}

TEST(HTTP2Test, ConnectionLossFailsStreams) {
  std::atomic<bool> in_handler{false};
  Pair p([&](http::ResponseWriter&, http::Request& r) {
    in_handler = true;
    uint8_t buf[4];
    while (!r.body->Read(buf).err) {
    }
  });
  auto gate = std::make_unique<GatedBody>();
  Result<http::Request> req = http::NewRequest("POST", "http://h/", std::move(gate));
  std::thread closer([&] {
    vdtest::WaitUntil([&] { return in_handler.load(); });
    (void)p.srv.Close();
  });
  Result<http::Response> r = p.client->RoundTrip(Background(), *req);
  closer.join();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return !p.client->CanTakeNewRequest(); }));
  EXPECT_FALSE(Get(*p.client, Background(), "http://h/").ok());
}

// ---- against nghttp2's own programs ----

struct Nghttpd {
  vdtest::TempDir site;  // outlives the server that serves it
  vdtest::ToolServer server;
  int port = 0;
  explicit Nghttpd(const std::string& file_text) {
    site.WriteFile("index.html", file_text);
    server = vdtest::StartToolServer([&](int p) {
      return std::vector<std::string>{"nghttpd", "--no-tls", "-d", site.path(), "-a", "127.0.0.1", std::to_string(p)};
    });
    port = server.port;
  }
  std::unique_ptr<ClientConn> Connect() {
    if (!server.tool) return nullptr;
    auto c = net::Dialer{}.DialUntil("tcp", "127.0.0.1:" + std::to_string(port), Time());
    if (!c) return nullptr;
    auto cc = ClientConn::New(std::move(*c));
    return cc.ok() ? std::move(*cc) : nullptr;
  }
  std::string Output() const { return server.tool ? server.tool->Output() : "nghttpd did not start"; }
};

TEST(NghttpdTest, ClientFetchesConcurrentlyAndCancelsOneStream) {
  if (FindTool("nghttpd").empty()) GTEST_SKIP() << "nghttpd is not installed";
  std::string page(3 << 20, 'p');  // larger than the windows
  Nghttpd d(page);
  auto c = d.Connect();
  ASSERT_TRUE(c) << d.Output();
  std::string url = "http://127.0.0.1:" + std::to_string(d.port) + "/index.html";
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = Get(*c, Background(), url);
      if (r.ok() && r->status_code == 200 && ReadBody(*r) == page) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);

  // Read a little of one stream, then cancel it: a reset, not a broken
  // connection.
  auto [ctx, cancel] = WithCancel(Background());
  auto r = Get(*c, ctx, url);
  ASSERT_TRUE(r.ok());
  uint8_t buf[100];
  ASSERT_FALSE(r->body->Read(buf).err);
  cancel();
  Result<std::string> rest = http::ReadAll(*r->body);
  EXPECT_FALSE(rest.ok());
  (void)r->body->Close();
  auto after = Get(*c, Background(), url);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(ReadBody(*after).size(), page.size());
  auto missing = Get(*c, Background(), "http://127.0.0.1:" + std::to_string(d.port) + "/nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status_code, 404);
  ReadBody(*missing);
}

TEST(NghttpdTest, OverTLSWithALPN) {
  if (FindTool("nghttpd").empty()) GTEST_SKIP() << "nghttpd is not installed";
  vdtest::TestCA ca;
  auto cert = ca.Issue({"h2.test"});
  vdtest::TempDir keys, site;
  std::string key_file = keys.WriteFile("key.pem", cert.key_pem);
  std::string cert_file = keys.WriteFile("cert.pem", cert.cert_pem);
  site.WriteFile("index.html", "over tls");
  const std::string dir = site.path();
  auto server = vdtest::StartToolServer([&](int port) {
    return std::vector<std::string>{"nghttpd", "-d", dir, "-a", "127.0.0.1", std::to_string(port), key_file, cert_file};
  });
  ASSERT_TRUE(server.tool) << "nghttpd did not start";
  auto tcp = net::Dialer{}.DialUntil("tcp", "127.0.0.1:" + std::to_string(server.port), Time());
  ASSERT_TRUE(tcp.ok());
  tls::Config cfg;
  cfg.server_name = "h2.test";
  cfg.root_cas = ca.Pool();
  cfg.next_protos = {"h2"};
  auto conn = tls::Client(std::move(*tcp), cfg);
  ASSERT_FALSE(conn->Handshake()) << conn->Handshake().Message();
  EXPECT_EQ(conn->ConnectionState().negotiated_protocol, "h2");
  auto c = ClientConn::New(std::move(conn));
  ASSERT_TRUE(c.ok());
  auto r = Get(**c, Background(), "https://h2.test/index.html");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(ReadBody(*r), "over tls");
}

TEST(NghttpTest, ServerAnswersTheNghttpClient) {
  if (FindTool("nghttp").empty()) GTEST_SKIP() << "nghttp is not installed";
  Server srv;
  srv.handler = [](http::ResponseWriter& w, http::Request& r) {
    std::string body = http::ReadAll(*r.body).value_or("?");
    w.Header().Set("X-Seen", r.method + " " + r.url.path);
    w.Write("echo[" + body + "]");
  };
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::vector<std::thread> conns;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) break;
      conns.emplace_back([&srv, conn = std::move(*c)]() mutable { srv.ServeConn(std::move(conn)); });
    }
  });
  std::string url = "http://" + (*l)->Addr().String() + "/upload";
  vdtest::TempDir files;
  std::string data = files.WriteFile("data.txt", "uploaded bytes");
  auto r = vdtest::RunTool({"nghttp", "-v", "-d", data, url});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-seen: POST /upload"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("echo[uploaded bytes]"), std::string::npos) << r.out;
  // Several streams at once on one connection.
  auto m = vdtest::RunTool({"nghttp", "-n", "-s", url, url + "2", url + "3"});
  EXPECT_EQ(m.exit_code, 0) << m.out << m.err;
  (void)(*l)->Close();
  acceptor.join();
  (void)srv.Close();
  for (auto& t : conns) t.join();
}

}  // namespace
}  // namespace vd::platform::http2
