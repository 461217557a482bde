/*
 * Tests the connection and the client, from raw early-payload bytes over an in-memory pipe up to
 * whole requests against a test control server. The Conn cases go through ReadThrough, which feeds
 * chosen pieces to one end and collects what the other end reads. The ClientTest cases use an echo
 * handler that notes each request's load-balancing header and host under mu_, so a test can
 * compare what it sent with what the server saw. Blocking hooks and events put Close in the middle
 * of a dial.
 */
#include "control/vd2021/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/memnet/memnet.h"
#include "platform/chan/event.h"
#include "platform/net/dial.h"
#include "vdtest/testcontrol/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vd2021 {
namespace {

using platform::Background;
using platform::Second;

// The span points into the text, which must outlive it.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Builds the magic, the length as four big-endian bytes, then the JSON; a len of 3 is written as
// 00 00 00 03. The length is a separate argument so that a case can announce more than it sends.
std::string EarlyPayload(uint32_t len, std::string_view js) {
  std::string out("\xff\xff\xffVD", 5);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(len >> shift & 0xff);
  return out + std::string(js);
}

// Writes the pieces to one end of an in-memory connection, a piece per
// write, then closes it; reads everything from a Conn over the other end.
struct Read {
  std::string data;
  platform::Error err;
  // Starts as an error, so a result that was not filled in cannot pass for success.
  Result<std::optional<veldcfg::EarlyNoise>> early = platform::NewError("unset");
};
Read ReadThrough(const std::vector<std::string>& pieces) {
  auto [ours, theirs] = memnet::NewConn("early", 1 << 20);
  std::thread writer([&, w = std::move(theirs)]() mutable {
    for (const std::string& p : pieces) {
      if (w->Write(Bytes(p)).err) break;
    }
    (void)w->Close();  // the reader sees the end
  });
  // A null action is allowed: Close runs the action only if there is one.
  Conn c(std::move(ours), nullptr);
  Read out;
  uint8_t buf[5000];
  for (;;) {
    platform::io::IoResult r = c.Read(buf);
    // The bytes are kept before the error is looked at, because one read may return both.
    out.data.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      out.err = r.err;
      break;
    }
  }
  // A failure is final: the next read fails the same way.
  if (out.err != platform::io::ErrEOF) {
    EXPECT_EQ(c.Read(buf).err, out.err);
  }
  // Asked only after the reads. EarlyPayload waits until the header has been parsed, and only Read
  // parses it, so calling it first on this thread would block forever.
  out.early = c.EarlyPayload();
  writer.join();
  return out;
}

TEST(Conn, EarlyPayload) {
  const std::string key = "chalpub:" + std::string(64, 'a');
  const std::string js = R"({"nodeKeyChallenge":")" + key + R"("})";
  // These 24 bytes are longer than the 9-byte header. With no payload, the first 9 come back from
  // the saved header and the other 15 straight from the connection.
  const std::string h2 = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The largest length, filled with JSON white space after the record.
  const std::string padded = js + std::string(kMaxEarlyPayloadSize - js.size(), ' ');
  struct Case {
    const char* name;
    // Each piece is one write. The case with the header in pieces cuts its 9 bytes into 2, 2, 3
    // and 2, the last two arriving together with the JSON and the HTTP/2 bytes.
    std::vector<std::string> pieces;
    std::string data;   // what HTTP/2 reads
    // Left empty where the text comes from the JSON decoder; such a case only has to fail with
    // something other than EOF.
    std::string error;  // the reads' error ("EOF" when none)
    bool has_payload;
  } cases[] = {
      {"payload, then HTTP/2", {EarlyPayload(js.size(), js) + h2}, h2, "EOF", true},
      {"the header in pieces", {"\xff\xff", "\xff" "V", "D" + EarlyPayload(js.size(), js).substr(5, 2),
                                EarlyPayload(js.size(), js).substr(7) + h2},
       h2, "EOF", true},
      {"no payload: nothing lost", {h2}, h2, "EOF", false},
      {"largest length", {EarlyPayload(kMaxEarlyPayloadSize, padded), h2}, h2, "EOF", true},
      {"one over the largest", {EarlyPayload(kMaxEarlyPayloadSize + 1, "")}, "", "invalid early payload length",
       false},
      {"stream ends after 4 bytes", {"\xff\xff\xffV"}, "", "unexpected EOF", false},
      {"short payload", {EarlyPayload(js.size(), js.substr(0, 10))}, "", "unexpected EOF", false},
      {"empty payload", {EarlyPayload(0, "") + h2}, "", "", false},
      {"payload not JSON", {EarlyPayload(3, "{{{") + h2}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = ReadThrough(c.pieces);
    EXPECT_EQ(r.data, c.data);
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.Message(), c.error);
    } else {
      EXPECT_NE(r.err, platform::io::ErrEOF) << "a bad payload fails every read";
    }
    if (c.has_payload) {
      ASSERT_TRUE(r.early.ok());
      ASSERT_TRUE(r.early->has_value());
      EXPECT_EQ((*r.early)->NodeKeyChallenge.String(), key);
    } else if (c.data == h2) {
      // HTTP/2 got its bytes although no payload came. That is a success with an empty optional,
      // unlike the broken payloads below, which return an error.
      ASSERT_TRUE(r.early.ok());
      EXPECT_FALSE(r.early->has_value());
    } else {
      EXPECT_FALSE(r.early.ok());
    }
  }
}

TEST(Conn, CloseRunsItsActionOnce) {
  auto [ours, theirs] = memnet::NewConn("close", 1024);
  // Declared before c, whose destructor calls Close a third time. The action has been moved out by
  // then, so the count stays at 1.
  int closes = 0;
  Conn c(std::move(ours), [&] { ++closes; });
  // An Error is true when it holds a failure, so EXPECT_FALSE checks for success. The second call
  // only returns the stored result.
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(closes, 1);
}

// NewClient refuses a null Dialer, so even the cases that never connect need one. This one opens
// ordinary network connections.
std::shared_ptr<vddial::Dialer> PlainDialer() {
  auto d = std::make_shared<vddial::Dialer>();
  d->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
    return platform::net::Dial(ctx, network, addr);
  };
  return d;
}

TEST(NewClient, ChecksAndPorts) {
  struct Case {
    std::string url;
    std::string error;
    std::string http, https;
    bool logs;  // the private-host line
  } cases[] = {
      {"http://10.0.0.1:8080", "", "8080", "", true},
      {"http://100.64.0.1:8080", "", "8080", "443", false},
      {"http://localhost", "", "80", "", false},
      {"http://127.0.0.1", "", "80", "", false},
      {"https://control.example:8443", "", "", "8443", false},
      {"https://control.example", "", "80", "443", false},
      {"http://control.example", "", "80", "443", false},
      {"http://[fd00::1]:81", "", "81", "", true},
      {"ftp://control.example", "invalid ServerURL scheme, must be http or https", "", "", false},
      {"http://[::1", "invalid ClientOpts.ServerURL: ", "", "", false},
      {"", "ServerURL is required", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> lines;
    ClientOpts o;
    o.ServerURL = c.url;
    o.PrivKey = key::NewMachine();
    o.ServerPubKey = key::NewMachine().Public();
    o.Dialer = PlainDialer();
    o.Logf = logger::Logf::FromLines([&](std::string_view l) { lines.emplace_back(l); });
    // NewClient only parses and checks, so the hosts in the table need not exist.
    auto got = Client::NewClient(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Compared as a prefix, because the URL parser's own message follows the fixed text.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ((*got)->httpPort(), c.http);
    EXPECT_EQ((*got)->httpsPort(), c.https);
    EXPECT_EQ(lines.size(), c.logs ? 1u : 0u);
    if (c.logs) {
      EXPECT_TRUE(lines[0].starts_with("setting empty HTTPS port with http scheme and private host "));
    }
  }
  // The options are filled in one by one in the order NewClient checks them, so each message names
  // the first one still lacking.
  ClientOpts o;
  o.ServerURL = "http://x";
  EXPECT_EQ(Client::NewClient(o).error().Message(), "PrivKey is required");
  o.PrivKey = key::NewMachine();
  EXPECT_EQ(Client::NewClient(o).error().Message(), "ServerPubKey is required");
  o.ServerPubKey = key::NewMachine().Public();
  EXPECT_EQ(Client::NewClient(o).error().Message(), "Dialer is required");
}

TEST(DialTimeout, FollowsThePlan) {
  auto plan = [](std::vector<std::pair<double, double>> cands) {
    veldcfg::ControlDialPlan p;
    p.Candidates = platform::json::List<veldcfg::ControlIPCandidate>::Empty();
    for (auto [delay, timeout] : cands) {
      veldcfg::ControlIPCandidate c;
      c.DialStartDelaySec = delay;
      c.DialTimeoutSec = timeout;
      p.Candidates.push_back(c);
    }
    return p;
  };
  EXPECT_EQ(dialTimeout(nullptr), 10 * Second);
  // In a, the second candidate wins with 10 + 30 = 40, plus 5. In b, 50 + 50 + 5 = 105 is cut to
  // 60. In c, the sum of -2.5 loses to the minimum of 5, which gives 10, the same as for the empty
  // plan e.
  const veldcfg::ControlDialPlan a = plan({{1, 2}, {10, 30}}), b = plan({{50, 50}}), c = plan({{-3, 0.5}}), e = plan({});
  EXPECT_EQ(dialTimeout(&a), 45 * Second);
  EXPECT_EQ(dialTimeout(&b), 60 * Second);
  EXPECT_EQ(dialTimeout(&c), 10 * Second);
  EXPECT_EQ(dialTimeout(&e), 10 * Second);
}

class ClientTest : public ::testing::Test {
 protected:
  // Start is left to each test, so that one can still set a hook first, as CloseDuringADial does.
  void SetUp() override {
    control_.early_payload = veldcfg::EarlyNoise();
    control_.NoiseMux().HandleFunc("/echo", [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
      {
        platform::MutexLock lock(mu_);
        const std::vector<std::string>* v = r.header.Values("Vd-Lb");
        // A request without the header is stored as an empty list, so lb_ has one entry per
        // request and stays in step with hosts_.
        lb_.push_back(v ? *v : std::vector<std::string>());
        hosts_.push_back(r.host);
      }
      // Read after mu_ is released, so a slow body does not hold up the handlers of other
      // requests.
      auto body = platform::http::ReadAll(*r.body);
      (void)w.Write(body.ok() ? *body : std::string("?"));  // the client checks what came back
    });
  }
  std::unique_ptr<Client> NewClient() {
    ClientOpts o;
    o.ServerURL = control_.URL();
    o.PrivKey = key::NewMachine();
    o.ServerPubKey = control_.ControlKey();
    o.Dialer = PlainDialer();
    auto c = Client::NewClient(o);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  // The text travels as a JSON string and comes back unchanged, so the result includes the quotes:
  // one returns as "one" with them. Failures are returned as text too, which lets other threads
  // call this and leave the checking to the test.
  std::string Echo(Client& c, const std::string& text, key::NodePublic k = {}) {
    auto resp = c.DoWithBody(Background(), "POST", "/echo", text, k);
    if (!resp.ok()) return "error: " + resp.error().Message();
    auto body = platform::http::ReadAll(*resp->body);
    (void)resp->body->Close();  // read to its end
    return body.ok() ? *body : "error: " + body.error().Message();
  }

  testcontrol::Server control_;
  platform::Mutex mu_;
  std::vector<std::vector<std::string>> lb_ GUARDED_BY(mu_);
  std::vector<std::string> hosts_ GUARDED_BY(mu_);
};

TEST_F(ClientTest, RequestsShareOneConnectionAfterTheEarlyPayload) {
  ASSERT_FALSE(control_.Start());
  auto c = NewClient();
  const key::NodePublic k = key::NewNode().Public();
  // The server writes an early payload before HTTP/2: it is consumed.
  EXPECT_EQ(Echo(*c, "one", k), "\"one\"");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the thread runs.
    ts.emplace_back([&, i] { ok += Echo(*c, std::to_string(i)) == "\"" + std::to_string(i) + "\""; });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(control_.Handshakes(), 1) << "one connection carries every request";
  platform::MutexLock lock(mu_);
  // One request with a key and eight without. The order of the eight is open, but index 1 is one
  // of them whichever came first.
  ASSERT_EQ(lb_.size(), 9u);
  EXPECT_EQ(lb_[0], (std::vector<std::string>{k.String()}));
  EXPECT_TRUE(lb_[1].empty()) << "no header for the zero key";
  EXPECT_EQ(hosts_[0], control_.Host()) << "the authority is the bare host";
}

TEST(Client, IPv6LiteralServer) {
  // Port 0 lets the system choose a free port, so the URL is read only after Start.
  testcontrol::Server control({.listen_addr = "[::1]:0", .tls_cert = std::nullopt});
  platform::Mutex mu;
  std::string host;  // under mu
  control.NoiseMux().HandleFunc("/echo", [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
    platform::MutexLock lock(mu);
    host = r.host;
    (void)w.Write("{}");  // the client checks the status only
  });
  if (platform::Error err = control.Start()) GTEST_SKIP() << "no IPv6 loopback: " << err.Message();
  ClientOpts o;
  o.ServerURL = control.URL();
  o.PrivKey = key::NewMachine();
  o.ServerPubKey = control.ControlKey();
  o.Dialer = PlainDialer();
  auto c = Client::NewClient(o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The stored host has no brackets; doJSON adds them back when it builds the authority, as the
  // last check shows.
  EXPECT_EQ((*c)->host(), "::1");
  auto resp = (*c)->DoWithBody(Background(), "POST", "/echo", std::string("x"), key::NodePublic());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  (void)resp->body->Close();  // nothing more to read
  platform::MutexLock lock(mu);
  EXPECT_EQ(host, "[::1]") << "an IPv6 authority keeps its brackets";
}

TEST_F(ClientTest, CloseEndsTheConnectionAndRefusesNewDials) {
  ASSERT_FALSE(control_.Start());
  auto c = NewClient();
  EXPECT_EQ(Echo(*c, "x"), "\"x\"");
  EXPECT_FALSE(c->Close());
  // The closed flag is seen before a dial is tried, so the server gets no second handshake.
  EXPECT_EQ(Echo(*c, "y"), "error: noise client closed");
}

// Holds the server inside the handshake, so that the dial has begun but cannot finish. Close runs
// in that gap and finds no connection to close yet; once the handshake is released, dial sees the
// closed flag and returns the error instead of a connection.
TEST_F(ClientTest, CloseDuringADial) {
  platform::Event in_handshake, release;
  control_.check_handshake = [&](const key::MachinePublic&, uint16_t) -> std::optional<std::string> {
    // Must come before the wait: the test calls Close and sets release only after this event.
    in_handshake.Set();
    release.Wait();
    return std::nullopt;
  };
  ASSERT_FALSE(control_.Start());
  auto c = NewClient();
  std::string got;
  std::thread t([&] { got = Echo(*c, "late"); });
  in_handshake.Wait();
  EXPECT_FALSE(c->Close());
  release.Set();
  t.join();
  // got is written by the other thread, so it is read only after the join.
  EXPECT_EQ(got, "error: noise client closed");
}

}  // namespace
}  // namespace vd::vd2021
