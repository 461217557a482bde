/*
 * Drives the login-mode endpoints through a whole server: each case builds a fresh ServerFixture,
 * cans the local API's answers, sends one request and checks the answer. Three tables cover
 * answers that need no waiting, answers that come from backend notifications, and refusals by mode
 * and method. For /api/up the canned answers must be in place before Do, because the handler asks
 * for the status first. Its start and login calls run in a background task, so the tests wait for
 * them before counting.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/web/testing.h"
#include "vdtest/wait/wait_until.h"

namespace vd::web {
namespace {

using webtest::kStatus;
using webtest::MakeRequest;
using webtest::SelfStatus;
using webtest::ServerFixture;
namespace json = platform::json;

// Sets the two status fields on which veldrosinUp branches. An empty auth_url means that no login
// is pending, so the answer then depends on the state and the request's options.
ipnstate::Status StatusIn(std::string state, std::string auth_url = "") {
  auto st = SelfStatus();
  st.BackendState = std::move(state);
  st.AuthURL = std::move(auth_url);
  return st;
}

http::Request Up(std::string body) {
  auto r = MakeRequest("POST", "/api/up", "nas.local", "192.168.1.5:5000", std::move(body));
  // Satisfies csrfProtect, which answers 403 to a POST that has neither this header nor an Origin.
  r.header.Set("Sec-Fetch-Site", "same-origin");
  return r;
}

TEST(LoginAPI, AnswersAtOnce) {
  struct Case {
    std::string name;
    ipnstate::Status st;
    std::string body;
    int code;
    std::string answer;
    std::vector<std::string> calls;  // beyond the status and counters
  };
  // The URL answer ends in a newline because writeJSONStatus adds one; the bare {} is written
  // directly and has none.
  std::vector<Case> cases = {
      {"pending login URL",
       StatusIn("NeedsLogin", "https://login.example/x"),
       "{}",
       200,
       "{\"url\":\"https://login.example/x\"}\n",
       {}},
      {"running", StatusIn("Running"), "{}", 200, "{}", {}},
      {"stopped", StatusIn("Stopped"), "{}", 200, "{}", {"PATCH /localapi/v0/prefs"}},
      {"not JSON", StatusIn("Running"), "{", 400, "", {}},
  };
  for (const auto& c : cases) {
    ServerFixture f(kLoginServerMode);
    f.api.OnJSON(std::string(kStatus), json::Marshal(c.st));
    f.api.OnJSON("PATCH /localapi/v0/prefs", "{}");
    auto w = f.Do(Up(c.body));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    // The parser's wording is not pinned, only that the error comes as a JSON object.
    if (c.code == 400) {
      EXPECT_TRUE(w.Body().starts_with("{\"error\":")) << w.Body();
    } else {
      EXPECT_EQ(w.Body(), c.answer) << c.name;
    }
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json") << c.name;
    std::vector<std::string> calls;
    for (const auto& call : f.api.Calls()) {
      // The counter is sent by a task that NewServer starts, so it may or may not have arrived by
      // now; leaving it out keeps the comparison stable.
      if (call != kStatus && call != "POST /localapi/v0/upload-client-metrics") calls.push_back(call);
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.code == 200) {
      // One line is logged before the work and one after. The second tells only whether there is a
      // URL, so the URL itself stays out of the log; <nil> is how an empty Error prints.
      auto logs = f.Logs();
      ASSERT_EQ(logs.size(), 2u) << c.name;
      EXPECT_EQ(logs[0], "veldrosinUp(reauth=false) ...");
      EXPECT_EQ(logs[1], std::string("veldrosinUp = (URL ") + (c.answer == "{}" ? "false" : "true") + ", <nil>)");
    }
    // A stopped node is brought up by this edit alone, without a watch or a start call. The Set
    // flag must travel with the value to mark it as changed.
    if (c.name == "stopped") {
      EXPECT_NE(f.api.Body("PATCH /localapi/v0/prefs").find(R"("WantRunningSet":true)"), std::string::npos);
    }
  }
}

// A node that must log in is started and the answer is what the backend
// announces next.
TEST(LoginAPI, StartsAndWaitsForTheBackend) {
  struct Case {
    std::string name;
    std::string body;
    std::string state;
    std::vector<std::string> notifications;
    int code;
    std::string answer;
    std::string start_body;  // in the start call
  };
  // A notification with none of the awaited fields, like the one with only a Version, is read
  // past. In the last case the status already holds the old URL, so its announcement is skipped
  // and the second one is the answer.
  std::vector<Case> cases = {
      {"login URL",
       R"({"AuthKey":""})",
       "NeedsLogin",
       {R"({"Version":"1.2.3"})", R"({"BrowseToURL":"https://login.example/new"})"},
       200,
       "{\"url\":\"https://login.example/new\"}\n",
       R"("AuthKey":"")"},
      {"auth key runs",
       R"({"AuthKey":"vdkey-1","ControlURL":"https://control.example.org"})",
       "NeedsLogin",
       {R"({"State":6})"},
       200,
       "{}",
       R"("AuthKey":"vdkey-1")"},
      {"backend error",
       "{}",
       "NeedsLogin",
       {R"({"ErrMessage":"no route"})"},
       500,
       "{\"error\":\"backend error: no route\"}\n",
       ""},
      {"reauthenticate running",
       R"({"Reauthenticate":true})",
       "Running",
       {R"({"BrowseToURL":"https://login.example/old"})", R"({"BrowseToURL":"https://login.example/again"})"},
       200,
       "{\"url\":\"https://login.example/again\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    ServerFixture f(kLoginServerMode);
    f.api.OnJSON(std::string(kStatus),
                 json::Marshal(StatusIn(c.state, c.state == "Running" ? "https://login.example/old" : "")));
    auto bus = f.api.bus;
    // The backend's notifications follow the start (or the interactive login).
    auto announce = [bus, n = c.notifications](const http::Request&, const std::string&) {
      // A node that needs a login gets both calls, so the list can be pushed twice. The handler
      // returns on the first notification that decides, so repeats do not change the answer.
      for (const auto& line : n) bus->Push(line + "\n");
      return webtest::Answer{204, "", ""};
    };
    f.api.On("POST /localapi/v0/start", announce);
    f.api.On("POST /localapi/v0/login-interactive", announce);
    f.api.OnJSON("PATCH /localapi/v0/prefs", "{}");
    auto w = f.Do(Up(c.body));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Body(), c.answer) << c.name;
    // Every case asks for a login: a running node only for it, a node that
    // needs one after its start (the start alone does not begin a first
    // login).
    ASSERT_TRUE(vdtest::WaitUntil([&] { return f.api.Count("POST /localapi/v0/login-interactive") > 0; }))
        << c.name;
    // The task makes its prefs, start and login calls one after the other, so once the login call
    // is seen, the earlier ones have been recorded too.
    EXPECT_EQ(f.api.Count("POST /localapi/v0/login-interactive"), 1) << c.name;
    if (c.state == "Running") {
      EXPECT_EQ(f.api.Count("POST /localapi/v0/start"), 0) << c.name;
    } else {
      EXPECT_EQ(f.api.Count("POST /localapi/v0/start"), 1) << c.name;
      // An empty start_body is found in any string, so the backend error case checks only the
      // count.
      EXPECT_NE(f.api.Body("POST /localapi/v0/start").find(c.start_body), std::string::npos)
          << f.api.Body("POST /localapi/v0/start");
    }
    if (c.body.find("ControlURL") != std::string::npos) {
      EXPECT_NE(f.api.Body("PATCH /localapi/v0/prefs").find(R"("ControlURL":"https://control.example.org")"),
                std::string::npos);
    }
    // The auth key is never logged.
    for (const auto& l : f.Logs()) EXPECT_EQ(l.find("vdkey"), std::string::npos) << l;
  }
}

// The read-only check comes before routing, so a POST there gets 405 whatever its path, while a
// GET on a POST-only path gets 404, as a wrong method does in login mode.
TEST(LoginAPI, RoutesByModeAndMethod) {
  struct Case {
    std::string mode;
    std::string method;
    std::string path;
    int code;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"login", "PUT", "/api/up", 404, "invalid endpoint or method\n"},
      {"login", "GET", "/api/device-details-click", 404, "invalid endpoint or method\n"},
      {"login", "POST", "/api/device-details-click", 200, "{}"},
      {"readonly", "POST", "/api/up", 405, "method not allowed\n"},
      {"readonly", "POST", "/api/device-details-click", 405, "method not allowed\n"},
      {"readonly", "GET", "/api/up", 404, "invalid endpoint or method\n"},
  };
  for (const auto& c : cases) {
    ServerFixture f(c.mode);
    auto r = MakeRequest(c.method, c.path, "nas.local");
    // Lets PUT and POST past csrfProtect, whose 403 would otherwise hide the routing under test.
    r.header.Set("Sec-Fetch-Site", "same-origin");
    auto w = f.Do(std::move(r));
    EXPECT_EQ(w.Code(), c.code) << c.mode << " " << c.method << " " << c.path;
    EXPECT_EQ(w.Body(), c.answer) << c.mode << " " << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace vd::web
