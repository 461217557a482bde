// Control-to-node requests through the backend's dispatcher: method and
// path matching, the built-in routes and their refusals.

#include "ipn/ipnlocal/c2n.h"

#include <gtest/gtest.h>

#include "ipn/ipnlocal/serve.h"
#include "platform/http/body.h"
#include "platform/http/message.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

namespace http = platform::http;

// Runs requests through handleC2N with the process's own route table. Tests that rely on a path
// being unknown belong in C2NTest below, since routes registered by earlier tests stay in this
// one.
class C2NRequestTest : public BackendTest {
 protected:
  void SetUp() override { Make(); }
  http::ResponseRecorder Do(const std::string& method, const std::string& target, std::string body = "") {
    // Goes through the real request parser, so query parameters and the body reach the handlers as
    // they would from the wire. A body of "ping" gives "Content-Length: 4", an empty one gives 0.
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    auto req = http::ReadRequest(raw);
    // ASSERT_TRUE cannot be used in a function that returns a value. If parsing fails, the test is
    // marked failed and the untouched recorder is returned.
    EXPECT_TRUE(req.ok());
    http::ResponseRecorder rec;
    if (req.ok()) b->handleC2N(rec, *req);
    return rec;
  }
};

// The route table is the built-in routes alone, whatever routes of other
// components (the serve feature's "/vip-services") earlier tests registered.
class C2NTest : public C2NRequestTest {
 protected:
  // As a member it is built before SetUp makes the backend and destroyed after TearDown, so the
  // backend's whole set-up already sees the test's table.
  scopedC2NRoutesForTest routes;
};

// A test's table hides the routes the process registered and gives them back
// when it ends; what was registered meanwhile goes with it.
TEST_F(C2NRequestTest, ATestsTableHidesTheProcessRoutesUntilItEnds) {
  registerServeHooks();  // a component's route in the process's table
  // Stops here on failure: the "unknown c2n path" below would prove nothing if the route had never
  // been there.
  ASSERT_EQ(Do("GET", "/vip-services").Code(), 200);
  {
    // Lives until the closing brace; the checks after the brace depend on its destructor having
    // run.
    const scopedC2NRoutesForTest scope;
    EXPECT_EQ(Do("GET", "/vip-services").Body(), "unknown c2n path\n");
    EXPECT_EQ(Do("POST", "/echo", "x").Body(), "x") << "the built-in routes are there";
    RegisterC2N("GET /scoped", [](LocalBackend&, http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
    EXPECT_EQ(Do("GET", "/scoped").Code(), 204);
  }
  EXPECT_EQ(Do("GET", "/vip-services").Code(), 200);
  EXPECT_EQ(Do("GET", "/scoped").Body(), "unknown c2n path\n") << "gone with the test's table";
  EXPECT_EQ(Do("POST", "/echo", "x").Body(), "x");
}

// The rows cover the dispatcher's outcomes. PUT /echo is answered because that route takes any
// method, GET /logtail/flush is a 405 because the path is known only for another method, and
// /nowhere is a 400. The 500 for POST /logtail/flush comes from the handler itself, as no flush
// function has been set.
TEST_F(C2NTest, Dispatch) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // exact, or the beginning when prefix is set
    bool prefix;
    // Empty means the header is not checked, not that it must be absent.
    std::string contentType;
  } cases[] = {
      {"POST", "/echo", "ping", 200, "ping", false, ""},
      {"GET", "/echo", "", 200, "", false, ""},
      {"PUT", "/echo", "x", 200, "x", false, ""},
      {"GET", "/logtail/flush", "", 405, "bad method\n", false, "text/plain; charset=utf-8"},
      {"POST", "/logtail/flush", "", 500, "no log flusher wired up\n", false, "text/plain; charset=utf-8"},
      {"GET", "/nowhere", "", 400, "unknown c2n path\n", false, "text/plain; charset=utf-8"},
      {"GET", "/vip-services", "", 400, "unknown c2n path\n", false, ""},
      {"POST", "/tls-cert-status", "", 405, "bad method\n", false, ""},
      {"GET", "/tls-cert-status", "", 200, "{\"Missing\":true}", false, "application/json"},
      {"POST", "/sockstats", "", 500, "no sockstatLogger\n", false, ""},
      {"GET", "/sockstats", "", 405, "bad method\n", false, ""},
      {"GET", "/debug/metrics", "", 200, "", true, "text/plain"},
      {"GET", "/debug/goroutines", "", 200, "thread ", true, "text/plain"},
      {"GET", "/debug/health", "", 200, "{\"Warnings\":", true, "application/json"},
      {"GET", "/debug/prefs", "", 200, "{", true, "application/json"},
      {"GET", "/debug/pprof/allocs?debug=1", "", 200, "<malloc", true, "text/plain; charset=utf-8"},
      {"GET", "/debug/pprof/heap?gc=1", "", 200, "<malloc", true, "application/octet-stream"},
      {"GET", "/debug/logheap", "", 200, "<malloc", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::ResponseRecorder rec = Do(c.method, c.target, c.body);
    EXPECT_EQ(rec.Code(), c.status) << rec.Body();
    if (c.prefix) {
      // Used for replies whose text varies from run to run. The empty prefix of /debug/metrics
      // matches any body, so that row tests only the status and the content type.
      EXPECT_TRUE(rec.Body().starts_with(c.answer)) << rec.Body().substr(0, 200);
    } else {
      EXPECT_EQ(rec.Body(), c.answer);
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(rec.Headers().Get("Content-Type"), c.contentType);
    }
  }
}

TEST_F(C2NTest, ProfilesAndTheLogFlusher) {
  http::ResponseRecorder allocs = Do("GET", "/debug/pprof/allocs");
  EXPECT_EQ(allocs.Headers().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(allocs.Headers().Get("Content-Disposition"), "attachment; filename=\"allocs\"");
  EXPECT_EQ(allocs.Headers().Get("X-Content-Type-Options"), "nosniff");
  http::ResponseRecorder text = Do("GET", "/debug/pprof/allocs?debug=1");
  // A debug value other than 0 asks for text to read in place, so the reply is not marked as a
  // download.
  EXPECT_FALSE(text.Headers().Has("Content-Disposition"));
  http::ResponseRecorder unknown;
  http::Request r;
  // Called without the dispatcher, so the 404 is the writer's own and not the table's 400. An
  // empty request is enough, because the name is checked before any parameter is read.
  c2nWriteNamedProfile(unknown, r, "block");
  EXPECT_EQ(unknown.Code(), 404);
  EXPECT_EQ(unknown.Body(), "Unknown profile\n");

  int flushes = 0;
  // The same POST answers 500 in Dispatch, where no function is set; with one it runs once and
  // answers 204.
  b->SetLogFlushFunc([&] { flushes++; });
  http::ResponseRecorder flushed = Do("POST", "/logtail/flush");
  EXPECT_EQ(flushed.Code(), 204);
  EXPECT_EQ(flushes, 1);

  // The preferences carry no private keys.
  http::ResponseRecorder prefs = Do("GET", "/debug/prefs");
  EXPECT_EQ(prefs.Body().find("privkey:"), std::string::npos) << prefs.Body();
}

// The steps build on each other: first no map, then a map with one peer, then omitted fields, then
// a candidate before and after login. Moving a step changes what the later ones see.
TEST_F(C2NTest, TheNetworkMap) {
  EXPECT_EQ(Do("PUT", "/debug/netmap").Code(), 405);
  EXPECT_EQ(Do("PUT", "/debug/netmap").Body(), "method not allowed\n");
  // "candidate" is missing, not null, because an empty one is left out; the newline comes from
  // writeJSON.
  EXPECT_EQ(Do("GET", "/debug/netmap").Body(), "{\"current\":null}\n") << "no map yet";
  EXPECT_TRUE(log.Has("c2n: GET /debug/netmap received"));

  // The two nodes get distinct stable IDs so that a plain text search of the reply tells whether
  // the self node or the peer is in it.
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self, other;
  self.ID = veldcfg::NodeID(1);
  self.StableID = veldcfg::StableNodeID("nSelfNode");
  other.ID = veldcfg::NodeID(2);
  other.StableID = veldcfg::StableNodeID("nOtherPeer");
  nm->SelfNode = json::NewView(std::move(self));
  nm->Peers = {json::NewView(std::move(other))};
  nm->Domain = "example.veld.net";
  (void)b->currentNode()->SetNetMap(nm);  // the view alone matters here

  http::ResponseRecorder all = Do("GET", "/debug/netmap");
  EXPECT_EQ(all.Headers().Get("Content-Type"), "application/json");
  EXPECT_TRUE(all.Body().starts_with("{\"current\":{")) << all.Body();
  EXPECT_NE(all.Body().find("nOtherPeer"), std::string::npos);
  EXPECT_NE(all.Body().find("\"Domain\":\"example.veld.net\""), std::string::npos);
  EXPECT_EQ(all.Body().find("\"candidate\""), std::string::npos);

  // Drops the lines of earlier requests, so the count of 1 below belongs to this request.
  log.Clear();
  http::ResponseRecorder omitted =
      Do("POST", "/debug/netmap", R"({"omitFields":["Peers","NoSuchField","Domain"]})");
  EXPECT_EQ(omitted.Code(), 200);
  EXPECT_EQ(omitted.Body().find("nOtherPeer"), std::string::npos) << omitted.Body();
  EXPECT_NE(omitted.Body().find("nSelfNode"), std::string::npos) << omitted.Body();
  // Omitting clears the value and keeps the key, hence an empty Domain and not a missing one.
  EXPECT_NE(omitted.Body().find("\"Domain\":\"\""), std::string::npos) << omitted.Body();
  EXPECT_EQ(log.Count("c2n: /debug/netmap: unknown field \"NoSuchField\" in omitFields"), 1);

  http::ResponseRecorder bad = Do("POST", "/debug/netmap", "{nope");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_TRUE(bad.Body().starts_with("failed to decode request body: ")) << bad.Body();

  // A candidate needs the login state's keys.
  const std::string cand = R"({"candidate":{"Node":{"ID":42,"StableID":"nCandidate","Name":"cand.example."}},)"
                           R"("omitFields":["Peers"]})";
  // The same body is sent again after the profile is set, so the change from 400 to 200 is due to
  // the login state alone.
  http::ResponseRecorder no_keys = Do("POST", "/debug/netmap", cand);
  EXPECT_EQ(no_keys.Code(), 400);
  EXPECT_TRUE(no_keys.Body().starts_with("failed to convert candidate MapResponse: ")) << no_keys.Body();
  // SetPrefs hands back an error, so false means that it succeeded.
  ASSERT_FALSE(peer->WithProfiles([](profileManager& pm) {
    return pm.SetPrefs(json::NewView(LoggedInPrefs(true)), ipn::NetworkProfile{});
  }));
  http::ResponseRecorder with = Do("POST", "/debug/netmap", cand);
  EXPECT_EQ(with.Code(), 200) << with.Body();
  // "current" is written before "candidate", so a match from this position on lies in the
  // candidate's part of the reply.
  const size_t at = with.Body().find("\"candidate\":{");
  ASSERT_NE(at, std::string::npos) << with.Body();
  EXPECT_NE(with.Body().find("nCandidate", at), std::string::npos) << with.Body();
  // Searches from the start of the body, so it covers both maps.
  EXPECT_EQ(with.Body().find("nOtherPeer"), std::string::npos) << "omitted from the current map too";
}

// The cases share one backend and run in order. Verbose logging goes on with secs=600, off without
// secs, on with secs=60 and off with secs=soon, so each "off" row follows an "on" row and shows a
// real change. Keep that alternation when adding rows.
TEST_F(C2NTest, ComponentLogging) {
  struct Case {
    std::string target;
    std::string answer;
    bool on;  // the component logs verbosely afterwards
  } cases[] = {
      {"/debug/component-logging?component=rozivodod&secs=600", "{\"Error\":\"\"}\n", true},
      {"/debug/component-logging?component=rozivodod", "{\"Error\":\"\"}\n", false},
      {"/debug/component-logging?component=rozivodod&secs=60", "{\"Error\":\"\"}\n", true},
      {"/debug/component-logging?component=rozivodod&secs=soon", "{\"Error\":\"\"}\n", false},
      {"/debug/component-logging?component=nosuch&secs=60", "{\"Error\":\"unknown component \\\"nosuch\\\"\"}\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::ResponseRecorder rec = Do("POST", c.target);
    // An unknown component is a 200 as well; the failure is told only in the JSON's Error field.
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.Body(), c.answer);
    EXPECT_EQ(rec.Headers().Get("Content-Type"), "application/json");
    if (c.target.find("rozivodod") != std::string::npos) {
      // The zero time means that verbose logging is off for the component.
      EXPECT_EQ(b->GetComponentDebugLogging("rozivodod") != platform::Time(), c.on);
    }
  }
}

// googletest runs suites whose names end in DeathTest ahead of the others.
TEST(C2NRegistrationDeathTest, ADuplicatePatternStopsTheProcess) {
  const scopedC2NRoutesForTest routes;  // the routes added here go with it
  RegisterC2N("GET /test-only", [](LocalBackend&, http::ResponseWriter&, http::Request&) {});
  // Another method of the same path is a route of its own.
  RegisterC2N("POST /test-only", [](LocalBackend&, http::ResponseWriter&, http::Request&) {});
  // "/echo" is already there as a built-in any-method route. EXPECT_DEATH runs the call in a child
  // process, so this process lives on with its table unchanged, and the message is matched against
  // the child's stderr.
  EXPECT_DEATH(RegisterC2N("/echo", [](LocalBackend&, http::ResponseWriter&, http::Request&) {}),
               "c2n: duplicate handler for \"/echo\"");
  EXPECT_DEATH(RegisterC2N("GET /test-only", [](LocalBackend&, http::ResponseWriter&, http::Request&) {}),
               "c2n: duplicate handler for \"GET /test-only\"");
}

}  // namespace
}  // namespace vd::ipnlocal
