// The client against a scripted server (status handling, error texts, what
// goes on the wire, the notification stream) and against the real backend
// through the local API.

#include "client/local/local.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "ipn/localapi/localapi.h"
#include "net/memnet/memnet.h"
#include "platform/chan/event.h"
#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/net/errors.h"
#include "platform/sync/mutex.h"
#include "safesocket/safesocket.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::local {
namespace {

using platform::Background;
namespace json = platform::json;

// What the scripted server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  // Kept in its encoded form, so a test can check the escaping itself, as with
  // addr=fe80%3A%3A1%25eth0.
  std::string raw_query;
  http::Header header;
  std::string body;
};

// A local API stand-in over an in-memory listener whose replies the test
// scripts, and a client dialing it.
class ScriptedServer {
 public:
  using Reply = std::function<void(http::ResponseWriter& w, http::Request& r)>;

  ScriptedServer() {
    srv_.handler = [this](http::ResponseWriter& w, http::Request& r) {
      // The body is read to its end before the lock is taken. A failed read is recorded as an
      // empty body.
      auto body = http::ReadAll(*r.body);
      Reply reply;
      {
        // Handlers run on the server's side while the test thread scripts replies and reads the
        // record, so both go through mu_. The reply is copied out and run after the lock is
        // released: WatchTest's reply blocks until the test ends, and SeenRequests would hang if
        // mu_ were still held.
        platform::MutexLock lock(mu_);
        seen_.push_back({r.method, r.url.path, r.url.raw_query, r.header, body.ok() ? *body : ""});
        reply = reply_;
      }
      // Calling an empty std::function throws, so a request that arrives before any SetReply is
      // recorded and gets nothing written by a script.
      if (reply) reply(w, r);
    };
    // Started last in this block of server setup: the handler has to be in place before Serve can
    // accept a connection.
    t_ = std::thread([this] { (void)srv_.Serve(ln_); });  // ends with ErrServerClosed
    // The client's connections go to ln_ in memory, so no socket file or port is involved.
    client.Dial = [this](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return ln_.Dial(ctx, network, addr);
    };
  }
  // Close makes Serve return, which lets the join finish. Both happen before the members go,
  // because the thread uses srv_ and ln_, and destroying a joinable std::thread ends the process.
  ~ScriptedServer() {
    (void)srv_.Close();  // nothing to report at the end of a test
    t_.join();
  }

  void SetReply(Reply r) {
    // Takes effect for requests that reach the handler from now on. One that has already copied
    // its reply keeps the old one.
    platform::MutexLock lock(mu_);
    reply_ = std::move(r);
  }
  // Answers every request with status and body.
  void SetReply(int status, std::string body, std::string content_type = "text/plain; charset=utf-8") {
    // Captures by copy, since the reply is called long after this function's arguments are gone.
    // The header is set before WriteHeader because the headers go out with the status.
    SetReply([=](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", content_type);
      w.WriteHeader(status);
      (void)w.Write(body);
    });
  }
  std::vector<Seen> SeenRequests() {
    platform::MutexLock lock(mu_);
    // Returns a copy made under the lock, so the test can index it freely while the server goes on
    // recording.
    return seen_;
  }

  Client client;

 private:
  memnet::Listener ln_{"local-veldrosind.sock:80"};
  platform::Mutex mu_;
  Reply reply_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  http::Server srv_;
  std::thread t_;
};

// Logout is the probe because it accepts only 204, so even the 200 row comes back as an error. The
// rows fix two choices: 403 and 412 get their own types and anything else an httpStatusError, and
// the text is the JSON "error" member when it is non-empty, otherwise the trimmed body. With a 500
// and an empty "error", the status line and the raw JSON are shown instead.
TEST(ClientErrorTest, RepliesBecomeTypedErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_text;
    int want_http_status;  // 0: not an httpStatusError
  } cases[] = {
      {"403 plain text", 403, "debug access denied\n", "Access denied: debug access denied", 0},
      {"403 JSON", 403, R"({"error":"no way"})", "Access denied: no way", 0},
      {"412", 412, "serve config changed\n", "Preconditions failed: serve config changed", 0},
      {"500 JSON error", 500, "{\"error\":\"boom\"}\n", "boom", 500},
      {"500 empty JSON error", 500, "{\"error\":\"\"}\n", "500 Internal Server Error: {\"error\":\"\"}", 500},
      {"200 where 204 is wanted", 200, "  hello\n", "200 OK: hello", 200},
  };
  ScriptedServer s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.SetReply(c.status, c.body);
    Error err = s.client.Logout(Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want_text);
    // As gives null when the error holds no such type, which is how the rows with a
    // want_http_status of 0 are told apart.
    const auto* se = platform::As<httpStatusError>(err);
    if (c.want_http_status == 0) {
      EXPECT_EQ(se, nullptr);
      EXPECT_TRUE(platform::As<AccessDeniedError>(err) != nullptr || platform::As<PreconditionsFailedError>(err) != nullptr);
    } else {
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->HTTPStatus, c.want_http_status);
      // The reply's headers travel with the error. The value is the default content type of
      // SetReply.
      EXPECT_EQ(se->Header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ClientErrorTest, FailuresOfTheCallers) {
  ScriptedServer s;
  // A reply that does not decode names the expected record.
  s.SetReply(200, "[1,2]");
  // The body is valid JSON of the wrong shape, an array where a record is wanted, and 200 gets it
  // past the status check. Status and GetPrefs therefore both fail in decoding, each with its own
  // prefix.
  auto st = s.client.Status(Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("failed to unmarshal JSON into ")) << st.error().Message();
  auto prefs = s.client.GetPrefs(Background());
  ASSERT_FALSE(prefs.ok());
  EXPECT_TRUE(prefs.error().Message().starts_with("invalid prefs JSON: ")) << prefs.error().Message();
  // A failed ping keeps the (always empty) body operand.
  s.SetReply(500, R"({"error":"ping timed out"})");
  auto ping = s.client.PingWithOpts(Background(), platform::net::MustParseAddr("100.64.0.2"), "disco", 0);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().Message(), "error ping timed out: ");
  // A refused watch is its status line.
  s.SetReply(400, "bad mask\n");
  auto w = s.client.WatchIPNBus(Background(), 0);
  ASSERT_FALSE(w.ok());
  // Unlike the calls above, the body's "bad mask" does not appear in the text.
  EXPECT_EQ(w.error().Message(), "400 Bad Request");
}

// The checks below pick requests by index, so the order of the calls is part of the test: ping,
// counter, two serve configs, status.
TEST(ClientWireTest, WhatGoesOnTheWire) {
  ScriptedServer s;
  // An empty record is enough for each of the calls here to succeed, so a single reply serves all
  // five.
  s.SetReply(200, "{}", "application/json");

  auto ping = s.client.PingWithOpts(Background(), platform::net::MustParseAddr("100.64.0.2"), "disco", 0);
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  ASSERT_FALSE(s.client.IncrementCounter(Background(), "web_clicks", 0));
  ipn::ServeConfig sc;
  // The ETag is expected back as the If-Match header, which makes the write conditional on the
  // server's config being unchanged.
  sc.ETag = "etag-1";
  ASSERT_FALSE(s.client.SetServeConfig(Background(), &sc));
  ASSERT_FALSE(s.client.SetServeConfig(Background(), nullptr));
  // The reason is carried by the context and not by an argument. It goes out base64-encoded: "user
  // asked" becomes dXNlciBhc2tlZA==.
  auto reason_ctx = apitype::RequestReasonKey.WithValue(Background(), "user asked");
  ASSERT_TRUE(s.client.Status(reason_ctx, "?peers=false").ok());

  std::vector<Seen> seen = s.SeenRequests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/localapi/v0/ping");
  // The parameters come out sorted by name, and a size of 0 is sent, not left out.
  EXPECT_EQ(seen[0].raw_query, "ip=100.64.0.2&size=0&type=disco");
  EXPECT_EQ(seen[0].header.Get("Veldrosin-Cap"), "152");
  EXPECT_EQ(seen[1].path, "/localapi/v0/upload-client-metrics");
  // A delta of 0 still makes a request; only negative ones are refused.
  EXPECT_EQ(seen[1].body, R"([{"name":"web_clicks","type":"counter","value":0,"op":"add"}])");
  EXPECT_EQ(seen[2].path, "/localapi/v0/serve-config");
  EXPECT_EQ(seen[2].header.Get("If-Match"), "etag-1");
  EXPECT_EQ(seen[3].body, "null");
  // A null config has no ETag to send. Has tells a missing header from an empty one, which Get
  // could not.
  EXPECT_FALSE(seen[3].header.Has("If-Match"));
  EXPECT_EQ(seen[4].method, "GET");
  // The argument was "?peers=false"; the question mark only separates path and query and is not
  // part of raw_query.
  EXPECT_EQ(seen[4].raw_query, "peers=false");
  EXPECT_EQ(seen[4].header.Get("X-Veldrosin-Reason"), "dXNlciBhc2tlZA==");
  EXPECT_FALSE(seen[0].header.Has("X-Veldrosin-Reason"));
}

TEST(ClientWireTest, CallsThatSendNothingOrStopEarly) {
  ScriptedServer s;
  s.SetReply(404, "no match for IP:port\n");
  // An IPv6 address with a zone has both colons and a percent sign, so it shows that the address
  // is escaped: the colon becomes %3A and the percent sign %25.
  auto who = s.client.WhoIs(Background(), "fe80::1%eth0");
  ASSERT_FALSE(who.ok());
  // Compared with the error value itself, so callers can test for an unknown peer without reading
  // the text.
  EXPECT_EQ(who.error(), ErrPeerNotFound);
  // Any other refusal stays an httpStatusError.
  s.SetReply(500, "oops\n");
  auto who500 = s.client.WhoIs(Background(), "100.64.0.9:80");
  ASSERT_FALSE(who500.ok());
  EXPECT_NE(platform::As<httpStatusError>(who500.error()), nullptr);
  // A failed first request of ProfileStatus makes no second.
  auto ps = s.client.ProfileStatus(Background());
  // The 500 scripted above is still in force.
  EXPECT_FALSE(ps.ok());
  // A negative delta is refused before anything is sent.
  EXPECT_EQ(s.client.IncrementCounter(Background(), "c", -1).Message(), "negative delta not allowed");

  std::vector<Seen> seen = s.SeenRequests();
  // Two WhoIs calls and one from ProfileStatus. A fourth entry would mean that ProfileStatus went
  // on after its failure or that the negative delta was sent.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].raw_query, "addr=fe80%3A%3A1%25eth0");
  EXPECT_EQ(seen[2].path, "/localapi/v0/profiles/current");
}

TEST(ClientDialTest, DialFailuresAndTheDefaultDialer) {
  Client c;
  c.Dial = [](const platform::Context&, const std::string&, const std::string&)
      -> Result<std::unique_ptr<platform::net::Conn>> { return platform::NewError("no listener"); };
  // The query is passed to show that the error text names the route without it.
  auto st = c.Status(Background(), "?peers=false");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with(
      "Failed to connect to local Veldrosin daemon for /localapi/v0/status; not running? Error: "))
      << st.error().Message();
  // The dialer's own text has to survive the wrapping, or the user would not learn why the
  // connection failed.
  EXPECT_NE(st.error().Message().find("no listener"), std::string::npos);

  auto wrong = defaultDialer(Background(), "tcp", "localhost:80");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "unexpected URL address \"localhost:80\"");
  // Without a Dial function the client connects to the daemon's socket.
  vdtest::TempDir dir("vd-sock");
  Client no_dial;
  // The directory exists and the file does not, so connecting fails with ENOENT and with no daemon
  // needed.
  no_dial.Socket = dir.Path("missing.sock");
  auto none = no_dial.Status(Background());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Message().starts_with(
      "Failed to connect to local Veldrosin daemon for /localapi/v0/status; not running? Error: dial unix " +
      no_dial.Socket + ": "))
      << none.error().Message();
  // The errno can still be found beneath the text added by the client, so callers can tell a
  // missing socket from other failures.
  EXPECT_TRUE(platform::net::IsErrno(none.error(), ENOENT)) << none.error().Message();
}

// The default dialer reaches a backend whose local API is served on a socket
// only the current user may use.
TEST(ClientDialTest, TheDefaultDialerReachesTheDaemonsSocket) {
  vdtest::LocalAPINode n;
  vdtest::TempDir dir("vd-sock");
  const std::string path = dir.Path("veldrosind.sock");
  // Listening starts before the client is made, so the socket already exists when the first dial
  // comes, however late the serving thread runs.
  auto l = safesocket::listenCurrentUser(path);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  platform::http::Server server;
  server.handler = n.handler.AsHTTPHandler();
  std::thread serve([&] { (void)server.Serve(**l); });

  Client c;
  c.Socket = path;
  auto prefs = c.GetPrefs(Background());
  EXPECT_TRUE(prefs.ok()) << prefs.error().Message();
  auto st = c.Status(Background(), "?peers=false");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // This test never calls Start, so the backend is still in its first state.
  EXPECT_EQ(st->BackendState, "NoState");

  (void)server.Close();
  serve.join();
}

// A stream of notifications that stays open until the test releases it.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes two notifications, each a JSON record ended by a newline, and flushes them so that
    // they reach the client while the response is still open.
    s.SetReply([this](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      ipn::Notify first;
      first.State = ipn::State::NeedsLogin;
      (void)w.Write(json::Marshal(first) + "\n");
      ipn::Notify second;
      second.ErrMessage = "second";
      (void)w.Write(json::Marshal(second) + "\n");
      (void)w.Flush();
      // Returning would end the response, and Next would then fail by itself. Waiting here leaves
      // Close or cancellation as the only things in these tests that can end a pending Next.
      release.Wait();
    });
  }
  // Runs before the fixture's members are destroyed, so the handler is not left waiting when the
  // server is shut down.
  void TearDown() override { release.Set(); }

  // Declared ahead of s and so destroyed after it: the handler that s runs waits on this event.
  platform::Event release;
  ScriptedServer s;
};

TEST_F(WatchTest, NextReadsTheStreamAndCloseUnblocksIt) {
  auto w = s.client.WatchIPNBus(Background(), 2);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // The watch is open only once the reply has begun, and the request is recorded before that, so
  // at(0) is already there.
  EXPECT_EQ(s.SeenRequests().at(0).raw_query, "mask=2");
  auto n1 = (*w)->Next();
  ASSERT_TRUE(n1.ok()) << n1.error().Message();
  ASSERT_TRUE(n1->State.has_value());
  EXPECT_EQ(*n1->State, ipn::State::NeedsLogin);
  auto n2 = (*w)->Next();
  ASSERT_TRUE(n2.ok());
  ASSERT_TRUE(n2->ErrMessage);
  EXPECT_EQ(*n2->ErrMessage, "second");

  // The third Next blocks until Close.
  platform::Event returned;
  // Next runs on its own thread because Close has to come from another one while it waits. Both
  // notifications have been consumed, so nothing but Close can make it return.
  std::thread t([&] {
    EXPECT_FALSE((*w)->Next().ok());
    returned.Set();
  });
  EXPECT_FALSE(returned.IsSet());
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(returned.WaitFor(vdtest::kWaitTimeout));
  t.join();
  EXPECT_FALSE((*w)->Close()) << "a second Close succeeds";
}

TEST_F(WatchTest, NextAfterCancellationGivesTheContextsError) {
  auto [ctx, cancel] = platform::WithCancel(Background());
  auto w = s.client.WatchIPNBus(ctx, 0);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(s.SeenRequests().at(0).raw_query, "mask=0");
  ASSERT_TRUE((*w)->Next().ok());
  cancel();
  // The second notification has been written but not read. After the cancellation Next has to
  // report the context's error and not hand out that notification.
  auto n = (*w)->Next();
  ASSERT_FALSE(n.ok());
  // The error is the context's own, so callers can compare it directly.
  EXPECT_EQ(n.error(), ctx.Err());
}

// Against the real backend.
TEST(ClientBackendTest, PrefsStartAndLogoutThroughTheLocalAPI) {
  vdtest::LocalAPINode n;
  auto prefs = n.client.GetPrefs(Background());
  ASSERT_TRUE(prefs.ok()) << prefs.error().Message();
  ipn::MaskedPrefs edit;
  edit.Prefs.Hostname = "through-client";
  // Goes with the value: the flag marks Hostname as part of the edit.
  edit.HostnameSet = true;
  auto edited = n.client.EditPrefs(Background(), edit);
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  EXPECT_EQ(edited->Hostname, "through-client");
  // Reads the backend directly, so the test does not rest on the reply alone.
  EXPECT_EQ(n.backend->Prefs().get()->Hostname, "through-client");

  ASSERT_FALSE(n.client.Start(Background(), ipn::Options{"fe-log", nullptr, ""}));
  // Also makes sure there is an entry for Last() below.
  EXPECT_EQ(n.clients->Made().size(), 1u);
  // Without a node key, logout has nothing to do at control.
  ASSERT_FALSE(n.client.Logout(Background()));
  EXPECT_EQ(n.clients->Last()->Log().Count("Logout"), 0);

  // Refused by the server's flags.
  n.handler.PermitWrite = false;
  // The same call succeeded just above, so only the changed flag can explain the refusal. The text
  // is the client's prefix for a 403 followed by the server's own message.
  Error denied = n.client.Logout(Background());
  EXPECT_EQ(denied.Message(), "Access denied: logout access denied");
}

}  // namespace
}  // namespace vd::local
