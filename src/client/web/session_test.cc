/*
 * Tests browser sessions at three levels: the expiry rule and the bounded table on their own, the
 * capabilities worked out from a status and a WhoIs answer, and the sign-in endpoints of a whole
 * server. The server tests script the LocalAPI's status, WhoIs and, for sign-ins, preferences,
 * because these decide whose node it is, who is calling and whether a check is needed. A sign-in
 * starts at /api/auth/session/new, which sets the cookie; /api/auth/session/wait confirms a
 * pending session, and /api/auth reports the result. The fixture's clock stands still unless a
 * test advances it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/web/testing.h"
#include "platform/http/header.h"
#include "vdtest/wait/wait_until.h"

namespace vd::web {
namespace {

using webtest::Caller;
using webtest::kStatusNoPeers;
using webtest::MakeRequest;
using webtest::SelfStatus;
using webtest::ServerFixture;
using webtest::WhoIsKey;
namespace json = platform::json;

// The host check lets this address through without a port, so the requests below reach the API
// instead of being redirected.
constexpr std::string_view kHost = "100.100.100.100";
// The control URL picks the sign-in path: with kSelfHosted a new session is confirmed at once,
// with kHosted it stays pending until a wait completes.
const std::string kSelfHosted = R"({"ControlURL":"https://control.example.org"})";
const std::string kHosted = R"({"ControlURL":"https://controlplane.veldrosin.net"})";

std::shared_ptr<browserSession> Session(std::string id, int64_t node, int64_t user, Time created) {
  auto s = std::make_shared<browserSession>();
  s->ID = std::move(id);
  s->SrcNode = veldcfg::NodeID(node);
  s->SrcUser = veldcfg::UserID(user);
  s->Created = created;
  s->Authenticated = true;
  return s;
}

TEST(BrowserSession, Expiry) {
  Time t0 = Time::FromUnix(1767225600);
  auto s = Session("a", 1, 1, t0);
  // The limit itself still counts as valid: at 720 hours the session holds, one nanosecond later
  // it has expired.
  EXPECT_FALSE(s->isExpired(t0.Add(720 * platform::Hour)));
  EXPECT_TRUE(s->isExpired(t0.Add(720 * platform::Hour + platform::Nanosecond)));
  EXPECT_TRUE(isAuthorized(s, t0));
  EXPECT_FALSE(isAuthorized(s, t0.Add(721 * platform::Hour)));
  EXPECT_FALSE(isAuthorized(nullptr, t0));
  // A default Time is the zero time, which isExpired takes as no creation time at all; without
  // that case the session would count as long expired.
  auto zero = Session("z", 1, 1, Time());
  EXPECT_FALSE(zero->isExpired(t0.Add(100000 * platform::Hour)));
  zero->Authenticated = false;
  EXPECT_FALSE(isAuthorized(zero, t0));
}

TEST(SessionTable, SweepsAndBounds) {
  Time t0 = Time::FromUnix(1767225600);
  sessionTable t;
  // Expired records go when one is added.
  ASSERT_TRUE(t.Add(Session("old", 1, 1, t0), t0));
  ASSERT_TRUE(t.Add(Session("other", 2, 2, t0.Add(platform::Hour)), t0.Add(platform::Hour)));
  // "old" ran out at t0 + 720 h, one second before this, but "other" was made an hour later and
  // lasts until t0 + 721 h.
  Time later = t0.Add(720 * platform::Hour + platform::Second);
  ASSERT_TRUE(t.Add(Session("new", 3, 3, later), later));
  EXPECT_FALSE(t.Contains("old"));
  EXPECT_TRUE(t.Contains("other"));
  EXPECT_EQ(t.Size(), 2u);

  // A caller holds at most eight; a ninth drops its oldest, not another
  // caller's.
  sessionTable per;
  for (int i = 0; i < 8; i++)
    ASSERT_TRUE(per.Add(Session("c" + std::to_string(i), 5, 6, t0.Add(i * platform::Second)), t0));
  ASSERT_TRUE(per.Add(Session("x", 5, 7, t0), t0));  // same node, other user
  ASSERT_TRUE(per.Add(Session("c8", 5, 6, t0.Add(8 * platform::Second)), t0));
  EXPECT_FALSE(per.Contains("c0"));
  EXPECT_TRUE(per.Contains("c1"));
  EXPECT_TRUE(per.Contains("c8"));
  EXPECT_TRUE(per.Contains("x"));
  // Eight sessions of node 5 and user 6, plus "x", which belongs to user 7 and so has a limit of
  // its own.
  EXPECT_EQ(per.Size(), 9u);

  // Sessions made at one clock reading leave in the order they came, whatever
  // their IDs' order; a replaced session keeps its place.
  sessionTable frozen;
  const std::string ids = "hgfedcba";  // each added ID sorts before the last
  // With equal creation times the order of arrival decides: h is the first to go although it has
  // the highest ID of the eight, where sorting by ID would have dropped a.
  for (char id : ids) ASSERT_TRUE(frozen.Add(Session(std::string(1, id), 5, 6, t0), t0));
  // Replace swaps the record but leaves its arrival number alone. A new number would put g behind
  // a, and the later Add of j would drop f instead.
  frozen.Replace(Session("g", 5, 6, t0));
  ASSERT_TRUE(frozen.Add(Session("i", 5, 6, t0), t0));
  EXPECT_FALSE(frozen.Contains("h")) << "the first one made goes";
  ASSERT_TRUE(frozen.Add(Session("j", 5, 6, t0), t0));
  EXPECT_FALSE(frozen.Contains("g")) << "then the second, replaced since";
  for (char id : std::string("fedcbaij")) EXPECT_TRUE(frozen.Contains(std::string(1, id))) << id;

  // The whole table is bounded.
  sessionTable all;
  // Each session has a node of its own, so the limit per caller does not come into play and the
  // table's bound is what refuses the next one.
  for (size_t i = 0; i < sessionTable::kMaxSessions; i++) {
    ASSERT_TRUE(all.Add(Session("s" + std::to_string(i), static_cast<int64_t>(i), 1, t0), t0));
  }
  EXPECT_FALSE(all.Add(Session("one-more", 99999, 1, t0), t0));
  EXPECT_EQ(all.Size(), sessionTable::kMaxSessions);
  // Replacing keeps the count; a replaced record that has gone stays gone.
  auto changed = Session("s1", 1, 1, t0);
  changed->Authenticated = false;
  all.Replace(changed);
  EXPECT_FALSE(all.Load("s1")->Authenticated);
  all.Delete("s2");
  all.Replace(Session("s2", 2, 1, t0));
  EXPECT_FALSE(all.Contains("s2"));
}

TEST(PeerCapabilities, FromStatusAndWhois) {
  auto owner = SelfStatus();
  auto tagged = SelfStatus({"tag:server"});
  auto grant = [](std::vector<std::string> rules) {
    auto w = Caller();
    for (const auto& r : rules) w.CapMap["veldrosin.net/cap/webui"].push_back(veldcfg::RawMessage(r));
    return w;
  };
  struct Case {
    std::string name;
    ipnstate::Status st;
    apitype::WhoIsResponse who;
    peerCapabilities want;
    std::string err;
  };
  // On an untagged node the owner may edit everything and the other callers here nothing; on a
  // tagged node the grants decide. In the case with two grants, "SSH" and "Subnets" are put in
  // lower case, "devivi" is left out and "account" is added from the second rule, which gives ssh,
  // subnets and account.
  std::vector<Case> cases = {
      {"owner", owner, Caller(), {{"*", true}}, ""},
      {"other user", owner, Caller(8), {}, ""},
      {"tagged caller", owner, Caller(7, "nPEER", {"tag:ci"}), {}, ""},
      {"tagged self, no grant", tagged, Caller(), {}, ""},
      {"tagged self, grants",
       tagged,
       grant({R"({"canEdit":["SSH","devivi","Subnets"]})", R"({"canEdit":["account"]})"}),
       {{"ssh", true}, {"subnets", true}, {"account", true}},
       ""},
      {"tagged self, all", tagged, grant({R"({"canEdit":["*"]})"}), {{"*", true}}, ""},
      {"tagged self, empty rule", tagged, grant({R"({})"}), {}, ""},
      {"bad grant", tagged, grant({R"({"canEdit":"ssh"})"}), {}, "failed to unmarshal capability: "},
  };
  for (const auto& c : cases) {
    auto got = toPeerCapabilities(&c.st, &c.who);
    // A grant that can't be parsed is an error and not an empty set. The message is matched by its
    // start, since the parser's text follows.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_TRUE(toPeerCapabilities(nullptr, nullptr)->empty());
  EXPECT_TRUE(canEdit({{"*", true}}, "ssh"));
  // An entry counts by its value: ssh set to false gives no right, and a set with nothing but
  // false entries is empty.
  EXPECT_FALSE(canEdit({{"ssh", false}}, "ssh"));
  EXPECT_TRUE(isEmpty({{"ssh", false}}));
}

// "/api/auth" for each kind of caller: the answer and the counter.
TEST(APIAuth, ClassifiesTheCaller) {
  struct Case {
    std::string name;
    ipnstate::Status st;
    std::optional<apitype::WhoIsResponse> who;  // none: not a node of the network
    std::string counter;
    std::string viewer_ip;
  };
  // The ID "nSELF" marks the caller as this node itself, which is what turns a remote counter into
  // a local one.
  auto self_caller = Caller(7, "nSELF");
  std::vector<Case> cases = {
      {"outside", SelfStatus(), std::nullopt, "web_client_viewing_local", ""},
      {"other user", SelfStatus(), Caller(8), "web_client_viewing_not_owner", "100.64.0.2"},
      {"tagged here", SelfStatus({"tag:a"}), Caller(7, "nSELF", {"tag:a"}), "web_client_viewing_local_tag",
       "100.64.0.2"},
      {"tagged peer", SelfStatus(), Caller(7, "nPEER", {"tag:b"}), "web_client_viewing_remote_tag", "100.64.0.2"},
      {"owner, no session", SelfStatus(), Caller(), "web_client_viewing_remote", "100.64.0.2"},
      {"self, no session", SelfStatus(), self_caller, "web_client_viewing_local", "100.64.0.2"},
  };
  for (const auto& c : cases) {
    ServerFixture f(kManageServerMode);
    // The start-up counter can come in late; waiting for it first keeps it from landing behind the
    // viewing counter that back() reads below.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return !f.api.Counters().empty(); }));
    f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(c.st));
    if (c.who) {
      f.api.OnJSON(WhoIsKey(), json::Marshal(*c.who));
    } else {
      // A 404 means that the address is no node of the network. For /api/auth this is an answer
      // and not a failure: it replies 200 without a viewerIdentity.
      f.api.OnJSON(WhoIsKey(), R"({"error":"peer not found"})", 404);
    }
    auto w = f.Do(MakeRequest("GET", "/api/auth", std::string(kHost)));
    EXPECT_EQ(w.Code(), 200) << c.name << ": " << w.Body();
    std::string want = R"({"serverMode":"manage","authorized":false)";
    if (c.who) {
      // The expected capabilities come from the same function that the PeerCapabilities test
      // checks, so this test covers how they are placed in the reply, and that one covers their
      // values.
      auto caps = toPeerCapabilities(&c.st, &*c.who);
      want += R"(,"viewerIdentity":{"loginName":"ann@example.com","nodeName":"laptop.example.veld.net.","nodeIP":")" +
              c.viewer_ip + R"(","capabilities":)" + json::Marshal(*caps) + "}";
    }
    want += "}\n";
    EXPECT_EQ(w.Body(), want) << c.name;
    EXPECT_EQ(f.api.Counters().back(), c.counter) << c.name;
  }
}

// The whole sign-in against the hosted control plane: a new session gets a
// check URL, waiting confirms it, and the session then manages.
TEST(APIAuth, CheckModeSignIn) {
  ServerFixture f(kManageServerMode, [](ServerOpts& o) {
    o.RandRead = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0xfb); };
  });
  f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
  f.api.OnJSON(WhoIsKey(), json::Marshal(Caller()));
  f.api.OnJSON("GET /localapi/v0/prefs", kHosted);
  std::atomic<int> waits{0};
  f.newAuthURL = [](const Context&, veldcfg::NodeID src) -> Result<veldcfg::WebClientAuthResponse> {
    EXPECT_EQ(src, veldcfg::NodeID(21));
    return veldcfg::WebClientAuthResponse{.ID = "a1", .URL = "https://login.example/a1"};
  };
  f.waitAuthURL = [&](const Context&, const std::string& id,
                      veldcfg::NodeID) -> Result<veldcfg::WebClientAuthResponse> {
    EXPECT_EQ(id, "a1");
    waits++;
    veldcfg::WebClientAuthResponse a;
    a.ID = "a1";
    a.Complete = waits > 1;
    return a;
  };

  auto w = f.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"authUrl":"https://login.example/a1"})"
                      "\n");
  std::string cookie = w.Headers().Get("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("VD-Web-Session=vd-web-")) << cookie;
  // 15 is the length of "VD-Web-Session="; the ID runs from there to the first semicolon.
  std::string sid = cookie.substr(15, cookie.find(';') - 15);
  EXPECT_EQ(sid.size(), 29u);
  EXPECT_EQ(cookie, "VD-Web-Session=" + sid + "; Path=/; Expires=" +
                        http::FormatHTTPDate(Time::FromUnix(1767225600).Add(720 * platform::Hour)) +
                        "; HttpOnly; SameSite=Strict");
  // Sixteen bytes of 0xfb: three of them encode to "-_v7" in the URL-safe base64 alphabet, so five
  // such groups and "-w" for the single last byte give 22 characters, and the prefix "vd-web-"
  // makes it 29.
  EXPECT_EQ(sid, "vd-web--_v7-_v7-_v7-_v7-_v7-w");

  auto with_cookie = [&](std::string target, std::string method = "GET") {
    auto r = MakeRequest(std::move(method), std::move(target), std::string(kHost));
    r.header.Set("Cookie", "other=1; VD-Web-Session=" + sid);
    return r;
  };
  // Asking again with the cookie gives the same URL and no new cookie.
  auto again = f.Do(with_cookie("/api/auth/session/new"));
  EXPECT_EQ(again.Body(), w.Body());
  EXPECT_FALSE(again.Headers().Has("Set-Cookie"));

  // The API refuses a pending session.
  auto refused = f.Do(with_cookie("/api/exit-nodes"));
  EXPECT_EQ(refused.Code(), 401);
  EXPECT_EQ(refused.Body(), "no valid session\n");

  // A wait that does not complete leaves it pending; the next completes it.
  EXPECT_EQ(f.Do(with_cookie("/api/auth/session/wait")).Code(), 200);
  auto done = f.Do(with_cookie("/api/auth/session/wait"));
  EXPECT_EQ(done.Code(), 200);
  EXPECT_EQ(waits.load(), 2);

  auto auth = f.Do(with_cookie("/api/auth"));
  EXPECT_NE(auth.Body().find(R"("authorized":true)"), std::string::npos) << auth.Body();
  EXPECT_EQ(f.api.Counters().back(), "web_client_managing_remote");
  EXPECT_EQ(waits.load(), 2);  // a confirmed session waits no more

  // Expiry: presented after 720 hours by its own node and user, the session
  // is deleted.
  f.Advance(720 * platform::Hour + platform::Second);
  auto expired = f.Do(with_cookie("/api/auth/session/wait"));
  EXPECT_EQ(expired.Code(), 401);
  EXPECT_EQ(expired.Body(), "no-browser-session\n");
}

TEST(APIAuth, WaitFailures) {
  struct Case {
    std::string name;
    Error err;
    bool kept;
  };
  // A cancelled wait says nothing about the sign-in itself, so the session stays for another try,
  // while the other failure drops it. Both cases answer 401 with the error's text, so it takes the
  // next request for a session to tell them apart.
  std::vector<Case> cases = {
      {"cancelled", platform::ErrCanceled, true},
      {"failed", platform::NewError("control said no"), false},
  };
  for (const auto& c : cases) {
    ServerFixture f(kManageServerMode);
    f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
    f.api.OnJSON(WhoIsKey(), json::Marshal(Caller()));
    f.api.OnJSON("GET /localapi/v0/prefs", kHosted);
    f.newAuthURL = [](const Context&, veldcfg::NodeID) -> Result<veldcfg::WebClientAuthResponse> {
      return veldcfg::WebClientAuthResponse{.ID = "a2", .URL = "https://login.example/a2"};
    };
    f.waitAuthURL = [&](const Context&, const std::string&, veldcfg::NodeID) -> Result<veldcfg::WebClientAuthResponse> {
      return c.err;
    };
    auto w = f.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
    std::string cookie = w.Headers().Get("Set-Cookie");
    std::string sid = cookie.substr(15, cookie.find(';') - 15);
    auto r = MakeRequest("GET", "/api/auth/session/wait", std::string(kHost));
    r.header.Set("Cookie", "VD-Web-Session=" + sid);
    auto waited = f.Do(std::move(r));
    EXPECT_EQ(waited.Code(), 401) << c.name;
    EXPECT_EQ(waited.Body(), c.err.Message() + "\n") << c.name;
    auto r2 = MakeRequest("GET", "/api/auth/session/new", std::string(kHost));
    r2.header.Set("Cookie", "VD-Web-Session=" + sid);
    auto after = f.Do(std::move(r2));
    // Kept: the same session answers without a new cookie; forgotten: a new
    // session is made.
    EXPECT_EQ(after.Headers().Has("Set-Cookie"), !c.kept) << c.name;
  }
}

TEST(APIAuth, SelfHostedControlConfirmsAtOnce) {
  ServerFixture f(kManageServerMode);
  f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
  f.api.OnJSON(WhoIsKey(), json::Marshal(Caller()));
  f.api.OnJSON("GET /localapi/v0/prefs", kSelfHosted);
  auto w = f.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
  EXPECT_EQ(w.Code(), 200);
  // No authUrl, because there is nothing to visit: the session is authenticated without a wait.
  EXPECT_EQ(w.Body(), "{}\n");
  std::string cookie = w.Headers().Get("Set-Cookie");
  std::string sid = cookie.substr(15, cookie.find(';') - 15);
  auto r = MakeRequest("GET", "/api/auth", std::string(kHost));
  r.header.Set("Cookie", "VD-Web-Session=" + sid);
  auto auth = f.Do(std::move(r));
  EXPECT_NE(auth.Body().find(R"("authorized":true)"), std::string::npos) << auth.Body();

  // A session presented by another node is not that node's, and stays.
  auto other = Caller();
  // Same user but node 22 in place of 21, so the cookie alone does not open the session; the node
  // it was made for still gets 200 with it below.
  other.Node->ID = veldcfg::NodeID(22);
  f.api.OnJSON(WhoIsKey(), json::Marshal(other));
  auto r2 = MakeRequest("GET", "/api/auth/session/wait", std::string(kHost));
  r2.header.Set("Cookie", "VD-Web-Session=" + sid);
  EXPECT_EQ(f.Do(std::move(r2)).Body(), "no-browser-session\n");
  f.api.OnJSON(WhoIsKey(), json::Marshal(Caller()));
  auto r3 = MakeRequest("GET", "/api/auth/session/wait", std::string(kHost));
  r3.header.Set("Cookie", "VD-Web-Session=" + sid);
  EXPECT_EQ(f.Do(std::move(r3)).Code(), 200);
}

TEST(APIAuth, SessionLimits) {
  // Five colliding IDs in a row.
  ServerFixture f(kManageServerMode, [](ServerOpts& o) {
    o.RandRead = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0x01); };
  });
  f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
  f.api.OnJSON(WhoIsKey(), json::Marshal(Caller()));
  f.api.OnJSON("GET /localapi/v0/prefs", kSelfHosted);
  auto first = f.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
  EXPECT_EQ(first.Code(), 200);
  // The 45 characters are 15 for the cookie's name and "=", 7 for "vd-web-", 22 for sixteen 0x01
  // bytes in base64 and 1 for the semicolon.
  EXPECT_EQ(first.Headers().Get("Set-Cookie").substr(0, 45), "VD-Web-Session=vd-web-AQEBAQEBAQEBAQEBAQEBAQ;");
  // Each try draws the same bytes and hits the ID already in the table, so the server gives up
  // with an error instead of overwriting the first session.
  auto second = f.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
  EXPECT_EQ(second.Code(), 500);
  EXPECT_EQ(second.Body(), "too many collisions generating new session; please refresh page\n");

  // The table full of other callers' sessions: 503.
  std::atomic<uint32_t> n{0};
  ServerFixture g(kManageServerMode, [&](ServerOpts& o) {
    o.RandRead = [&](std::span<uint8_t> b) {
      uint32_t v = n++;
      std::fill(b.begin(), b.end(), 0);
      std::memcpy(b.data(), &v, sizeof v);
    };
  });
  g.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
  g.api.OnJSON("GET /localapi/v0/prefs", kSelfHosted);
  // 128 nodes with 8 logins each make 1024 sessions, which fills the table. A ninth login of one
  // node would push out its own oldest and add nothing to the count.
  for (int node = 0; node < 1024 / 8; node++) {
    auto c = Caller();
    c.Node->ID = veldcfg::NodeID(1000 + node);
    g.api.OnJSON(WhoIsKey(), json::Marshal(c));
    for (int i = 0; i < 8; i++) {
      ASSERT_EQ(g.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost))).Code(), 200);
    }
  }
  auto newcomer = Caller();
  newcomer.Node->ID = veldcfg::NodeID(5000);
  g.api.OnJSON(WhoIsKey(), json::Marshal(newcomer));
  auto full = g.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
  EXPECT_EQ(full.Code(), 503);
  EXPECT_EQ(full.Body(), "too many browser logins\n");
  // A caller at its own limit still signs in: its oldest session makes room.
  auto last = Caller();
  // Node 1127, the last one of the loop. Its eight sessions are at the limit, so one is dropped,
  // the table falls to 1023 and the new session fits.
  last.Node->ID = veldcfg::NodeID(1000 + 1024 / 8 - 1);
  g.api.OnJSON(WhoIsKey(), json::Marshal(last));
  EXPECT_EQ(g.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost))).Code(), 200);
}

// The fixture's clock stands still, so every login of a caller has the same
// creation time; the IDs come out in falling order. At the caller's limit
// its first login goes, and the others still sign it in.
TEST(APIAuth, AtItsLimitACallerLosesItsFirstLoginOfOneClockReading) {
  std::atomic<uint8_t> n{0};
  ServerFixture f(kManageServerMode, [&](ServerOpts& o) {
    o.RandRead = [&](std::span<uint8_t> b) {
      std::fill(b.begin(), b.end(), 0);
      // Successive first bytes begin with 0xF0, 0xE0 and 0xD0, whose top six bits 60, 56 and 52
      // encode to 8, 4 and 0. The third login thus sorts before the first two, and dropping by ID
      // instead of arrival would hit it.
      b[0] = static_cast<uint8_t>(0xF0 - 0x10 * n++);
    };
  });
  f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
  f.api.OnJSON(WhoIsKey(), json::Marshal(Caller()));
  f.api.OnJSON("GET /localapi/v0/prefs", kSelfHosted);
  std::vector<std::string> sids;
  // One login more than the limit, so that exactly one has to go.
  for (size_t i = 0; i <= sessionTable::kMaxSessionsPerCaller; i++) {
    auto w = f.Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
    ASSERT_EQ(w.Code(), 200);
    const std::string cookie = w.Headers().Get("Set-Cookie");
    sids.push_back(cookie.substr(15, cookie.find(';') - 15));
  }
  ASSERT_GT(sids[1], sids[2]);
  // Asks /api/auth because it also replies to a caller without a valid session, with authorized
  // false, and so works for the dropped ID as well.
  auto authorized = [&](const std::string& sid) {
    auto r = MakeRequest("GET", "/api/auth", std::string(kHost));
    r.header.Set("Cookie", "VD-Web-Session=" + sid);
    return f.Do(std::move(r)).Body().find(R"("authorized":true)") != std::string::npos;
  };
  EXPECT_FALSE(authorized(sids[0]));
  for (size_t i = 1; i < sids.size(); i++) EXPECT_TRUE(authorized(sids[i])) << i;
}

TEST(Authorize, ManageModeRules) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    bool outside;
    int code;
    std::string body;
  };
  // The caller's network comes before its session: from outside, both routes are refused with the
  // same message. From inside, reading exit-nodes needs a session, while the click route does not.
  std::vector<Case> cases = {
      {"data from outside", "GET", "/api/data", true, 401, "must access over veldrosin\n"},
      {"click from outside", "POST", "/api/device-details-click", true, 401, "must access over veldrosin\n"},
      {"no session", "GET", "/api/exit-nodes", false, 401, "no valid session\n"},
      {"click without session", "POST", "/api/device-details-click", false, 200, "{}"},
  };
  for (const auto& c : cases) {
    ServerFixture f(kManageServerMode);
    f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
    if (c.outside) {
      f.api.OnJSON(WhoIsKey(), R"({"error":"peer not found"})", 404);
    } else {
      f.api.OnJSON(WhoIsKey(), json::Marshal(Caller()));
    }
    auto r = MakeRequest(c.method, c.target, std::string(kHost));
    // Lets the POST cases past the request-forgery check, so that the answer comes from the
    // authorisation rules.
    r.header.Set("Sec-Fetch-Site", "same-origin");
    auto w = f.Do(std::move(r));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
  }
}

}  // namespace
}  // namespace vd::web
