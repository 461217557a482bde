// The reverse proxy between a real client, a proxy server and a backend on
// loopback: headers that must not pass, streaming, upgrades and failures.
#include "platform/http/reverseproxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/chan/event.h"
#include "platform/http/client.h"
#include "platform/net/dial.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::platform::http {
namespace {

// The span borrows the characters of s, so the string has to outlive each call that uses the
// result; the literals, pending and req passed below do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads from c until want is seen or the connection ends; returns what came.
std::string ReadUntil(net::Conn& c, std::string_view want) {
  std::string got;
  uint8_t buf[512];
  // The search covers everything gathered so far, so a marker split between two reads is still
  // found. The result can also hold bytes that came after the marker.
  while (got.find(want) == std::string::npos) {
    io::IoResult r = c.Read(buf);
    // Appended before the error is looked at, because a read may deliver its last bytes together
    // with the end of the stream.
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return got;
}

// A request travels from client_transport to front, through proxy, and over transport to backend.
// The two transports are separate, so the client's connections are not mixed with the proxy's.
class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend echoes the request's head: method, path, host, headers.
    backend.mux.HandleFunc("/", [](ResponseWriter& w, Request& r) {
      std::string body = r.method + " " + r.url.RequestURI() + "\nHost: " + r.host + "\n";
      Header h = r.header;
      h.Del("Host");
      h.WriteTo(body);
      auto in = ReadAll(*r.body);
      if (in.ok() && !in->empty()) body += "body=" + *in + "\n";
      // Naming X-Back-Hop here makes it hop-by-hop for this one answer, while X-Back-End is not
      // named and so has to reach the client.
      w.Header().Set("Connection", "X-Back-Hop");
      w.Header().Set("X-Back-Hop", "1");
      w.Header().Set("Keep-Alive", "timeout=5");
      w.Header().Set("X-Back-End", "kept");
      (void)w.Write(body);
    });
    // "part1;" is 6 bytes, far below the 4096 the server's writer gathers before sending, so
    // without the Flush it would stay there until the handler returned.
    backend.mux.HandleFunc("/stream", [this](ResponseWriter& w, Request&) {
      (void)w.Write("part1;");
      (void)w.Flush();
      // The second part only once the client has the first: an answer held
      // back by the proxy would never arrive.
      client_has_part1.WaitFor(30 * Second);
      (void)w.Write("part2;");
    });
    backend.mux.HandleFunc("/up", [](ResponseWriter& w, Request& r) {
      // With no answer parameter the protocol asked for is echoed back. "/up?answer=other" makes
      // the backend switch to a protocol the client did not request.
      std::string proto = r.url.Query().Get("answer");
      w.Header().Set("Connection", "Upgrade");
      w.Header().Set("Upgrade", proto.empty() ? r.header.Get("Upgrade") : proto);
      // For 101 the server writes the head inside this call, so it is out before Hijack hands the
      // connection over.
      w.WriteHeader(StatusSwitchingProtocols);
      auto hj = w.Hijack();
      if (!hj.ok()) return;
      // Echo upper-cased until the end.
      std::string pending = hj->buffered;
      uint8_t buf[256];
      // The first round handles what the server had already read past the request head; reading
      // first would leave those bytes unanswered while the peer waits for them.
      for (;;) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold for bytes above 127.
        for (char& c : pending) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!pending.empty() && hj->conn->Write(Bytes(pending)).err) return;
        pending.clear();
        io::IoResult rd = hj->conn->Read(buf);
        pending.assign(reinterpret_cast<char*>(buf), rd.n);
        if (rd.err) break;
      }
      (void)hj->conn->Close();
    });
    backend.Start();

    // Runs for every proxied request and reads target each time, so a test can point the proxy
    // elsewhere while front is running.
    proxy.rewrite = [this](ProxyRequest& pr) -> Error {
      if (pr.in.url.path == "/refuse") return NewError("unable to process app capabilities");
      pr.out.url.scheme = "http";
      pr.out.url.host = target;
      return {};
    };
    proxy.round_trip = [this](const Context& ctx, Request& req) { return transport.RoundTrip(ctx, req); };
    proxy.error_log = [this](const std::string& line) {
      // Lines are added from the thread serving the request while the test reads them from its
      // own, hence the lock on both sides.
      std::lock_guard<std::mutex> lock(log_mu);
      log.push_back(line);
    };
    // Set after the backend has started and before front accepts requests, so no request is
    // rewritten with an empty host.
    target = backend.HostPort();
    front.srv.handler = [this](ResponseWriter& w, Request& r) { proxy.ServeHTTP(w, r); };
    front.Start();
  }

  // Sends one request to front and returns the answer with its body unread; the caller reads and
  // closes it. An empty body string means a request without a body.
  Result<Response> Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string method = "GET", std::string body = "") {
    auto req = NewRequest(method, front.URL(path), body.empty() ? nullptr : StringBody(body));
    if (!req.ok()) return req.error();
    for (const auto& [k, v] : headers) req->header.Add(k, v);
    return client_transport.RoundTrip(Background(), *req);
  }

  Event client_has_part1;
  Transport transport;  // the proxy's, toward the backend
  Transport client_transport;
  ReverseProxy proxy;
  std::string target;
  std::mutex log_mu;
  std::vector<std::string> log;
  // The servers are declared last and so destroyed first, front before backend, while the proxy,
  // target, log and event their handlers use still exist.
  vdtest::LiveServer backend;
  vdtest::LiveServer front;
};

TEST_F(ReverseProxyTest, HeadersThatMustNotPass) {
  struct Case {
    std::string name{};
    std::vector<std::pair<std::string, std::string>> send{};
    std::vector<std::string> absent{};   // header lines the backend must not see
    std::vector<std::string> present{};  // header lines it must see
  };
  const std::vector<Case> cases = {
      {"named by Connection", {{"Connection", "X-Custom, X-Other"}, {"X-Custom", "1"}, {"X-Other", "2"}},
       {"X-Custom:", "X-Other:", "Connection:"}, {}},
      {"fixed hop-by-hop list",
       {{"Keep-Alive", "timeout=5"}, {"Proxy-Authorization", "Basic eA=="}, {"Te", "trailers"},
        {"Proxy-Connection", "keep-alive"}, {"Trailer", "X-T"}},
       {"Keep-Alive:", "Proxy-Authorization:", "Te:", "Proxy-Connection:", "Trailer:"}, {}},
      {"forwarding headers a client sent",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-Host", "evil"}, {"X-Forwarded-Proto", "https"},
        {"Forwarded", "for=6.6.6.6"}},
       {"X-Forwarded-For:", "X-Forwarded-Host:", "X-Forwarded-Proto:", "Forwarded:", "6.6.6.6"}, {}},
      {"end-to-end headers pass", {{"X-Keep", "yes"}, {"Accept", "text/plain"}}, {},
       {"X-Keep: yes\r\n", "Accept: text/plain\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Get("/echo?a=1", c.send);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    auto body = ReadAll(*resp->body);
    (void)resp->body->Close();
    ASSERT_TRUE(body.ok());
    // rewrite changes just the scheme and host, so the path and the query must arrive as sent.
    EXPECT_TRUE(body->starts_with("GET /echo?a=1\n")) << *body;
    for (const std::string& a : c.absent) EXPECT_EQ(body->find(a), std::string::npos) << a << " in\n" << *body;
    for (const std::string& p : c.present) EXPECT_NE(body->find(p), std::string::npos) << p << " not in\n" << *body;
    // The backend's own hop-by-hop headers stop at the proxy too.
    EXPECT_FALSE(resp->header.Has("X-Back-Hop"));
    EXPECT_FALSE(resp->header.Has("Keep-Alive"));
    EXPECT_EQ(resp->header.Get("X-Back-End"), "kept");
  }
}

TEST_F(ReverseProxyTest, RequestBodyPasses) {
  auto resp = Get("/post", {}, "POST", "payload");
  ASSERT_TRUE(resp.ok());
  auto body = ReadAll(*resp->body);
  (void)resp->body->Close();
  // The backend writes this line for a non-empty body, so finding it shows the payload went
  // through both hops.
  EXPECT_NE(body->find("body=payload\n"), std::string::npos) << *body;
}

TEST_F(ReverseProxyTest, AnswerIsStreamedAsItComes) {
  auto resp = Get("/stream", {});
  ASSERT_TRUE(resp.ok());
  std::string got;
  uint8_t buf[64];
  // One read may bring just a piece of "part1;", so reading goes on until it is whole.
  while (got.find("part1;") == std::string::npos) {
    io::IoResult r = resp->body->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    ASSERT_FALSE(r.err) << "ended before the first part arrived: " << got;
  }
  // Releases the backend's handler, which writes "part2;" after this; setting it earlier would no
  // longer show that the first part came through alone.
  client_has_part1.Set();
  auto rest = ReadAll(*resp->body);
  (void)resp->body->Close();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(got + *rest, "part1;part2;");
}

TEST_F(ReverseProxyTest, FailuresAnswer502Or500) {
  auto refused = Get("/refuse", {});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status_code, 500);
  EXPECT_EQ(*ReadAll(*refused->body), "unable to process app capabilities\n");
  (void)refused->body->Close();

  // A backend that is gone: its port refuses every connection.
  const vdtest::RefusingTCPPort gone;
  target = gone.Addr();
  auto bad = Get("/x", {});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status_code, 502);
  (void)bad->body->Close();
  std::lock_guard<std::mutex> lock(log_mu);
  // One line for two failures: the error from rewrite is answered 500 without being logged, and
  // the unreachable backend is logged once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("http: proxy error: ")) << log[0];
}

TEST_F(ReverseProxyTest, UpgradeJoinsBothConnections) {
  struct Case {
    std::string path{};
    std::string want_status{};
  };
  // In the first case backend and client agree on "echo" and the switch goes through. In the
  // second the backend answers "other" to a request for "echo", which the proxy must turn into a
  // 502.
  for (const Case& c : std::vector<Case>{{"/up", "HTTP/1.1 101 "}, {"/up?answer=other", "HTTP/1.1 502 "}}) {
    SCOPED_TRACE(c.path);
    auto conn = net::Dial(Background(), "tcp", front.HostPort());
    ASSERT_TRUE(conn.ok());
    std::string req = "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
    ASSERT_FALSE((*conn)->Write(Bytes(req)).err);
    std::string head = ReadUntil(**conn, "\r\n\r\n");
    ASSERT_TRUE(head.starts_with(c.want_status)) << head;
    if (c.want_status != "HTTP/1.1 101 ") continue;
    EXPECT_NE(head.find("Upgrade: echo\r\n"), std::string::npos) << head;
    // Keeps whatever came behind the head in the same read; the 4 skips the blank line's
    // "\r\n\r\n".
    std::string after = head.substr(head.find("\r\n\r\n") + 4);
    ASSERT_FALSE((*conn)->Write(Bytes("hello")).err);
    EXPECT_EQ(after + ReadUntil(**conn, "HELLO").substr(0), "HELLO");
    // Ending our side ends the joined connection.
    ASSERT_FALSE((*conn)->CloseWrite());
    // The backend sends upper-case text, so "never" cannot match and the read runs until the
    // connection ends. The empty result shows that nothing stray followed "HELLO".
    EXPECT_EQ(ReadUntil(**conn, "never"), "");
  }
}

TEST(RemoveHopByHopHeadersTest, KeepsEndToEndHeaders) {
  Header h;
  // X-A is hop-by-hop solely because it is named here, so the names have to be taken from
  // Connection before that header is removed.
  h.Set("Connection", "close, X-A");
  h.Set("X-A", "1");
  h.Set("Upgrade", "websocket");
  h.Set("Transfer-Encoding", "chunked");
  h.Set("Content-Type", "text/plain");
  RemoveHopByHopHeaders(h);
  Header want;
  want.Set("Content-Type", "text/plain");
  // Comparing whole headers catches both a leftover hop-by-hop header and a lost Content-Type.
  EXPECT_EQ(h, want);
}

}  // namespace
}  // namespace vd::platform::http
