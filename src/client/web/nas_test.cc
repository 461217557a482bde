/*
 * Runs the QNAP and Synology login checks inside a login-mode server, with the NAS side replaced
 * through ServerOpts: a function plays QNAP's login CGI, and small shell scripts play Synology's
 * program. Most cases ask /api/auth, whose answer shows the reason for a refusal. Outside must be
 * called on each fixture before its first request, and the requests must come from the address it
 * cans, so that the NAS check decides. Two helpers, qnapAuthnURL and hasSynoToken, are also called
 * directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/web/testing.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::web {
namespace {

using webtest::kStatusNoPeers;
using webtest::MakeRequest;
using webtest::SelfStatus;
using webtest::ServerFixture;
using webtest::WhoIsKey;
namespace json = platform::json;

// A login-mode server on a NAS: the caller is no node of the network.
void Outside(ServerFixture& f) {
  // The WhoIs key holds the caller's address and port, so it has to match the remote address given
  // to MakeRequest.
  f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(SelfStatus()));
  f.api.OnJSON(WhoIsKey("192.168.1.5:5000"), R"({"error":"peer not found"})", 404);
}

TEST(QNAP, LoginCheck) {
  struct Case {
    std::string name;
    std::string cookies;
    std::string answer;  // the login CGI's
    int code;
    std::string body;
    std::string asked;  // the URL the check went to
  };
  // Mixes a CDATA value with a plain one, so both spellings go through elementText.
  const std::string ok = "<QDocRoot><authPassed><![CDATA[1]]></authPassed><isAdmin>1</isAdmin></QDocRoot>";
  // The first two cases fail on the cookies alone: asked stays empty because no request may go
  // out. The garbage case leaves out isAdmin, but decoding stops at authPassed before that could
  // matter.
  std::vector<Case> cases = {
      {"no user", "qtoken=t", ok, 401, "http: named cookie not present\n", ""},
      {"user only", "NAS_USER=ann", ok, 401, "not authenticated by any mechanism\n", ""},
      {"token wins", "NAS_USER=ann; NAS_SID=s1; qtoken=t1", ok, 200, "",
       "http://localhost/cgi-bin/authLogin.cgi?qtoken=t1&user=ann"},
      {"session ID", "NAS_USER=ann; NAS_SID=s1", ok, 200, "", "http://localhost/cgi-bin/authLogin.cgi?sid=s1"},
      {"not admin", "NAS_USER=ann; NAS_SID=s1", "<QDocRoot><authPassed>1</authPassed><isAdmin>0</isAdmin></QDocRoot>",
       401, "user is not an admin\n", "http://localhost/cgi-bin/authLogin.cgi?sid=s1"},
      {"not passed", "NAS_USER=ann; NAS_SID=s1", "<QDocRoot><authPassed>0</authPassed><isAdmin>1</isAdmin></QDocRoot>",
       401, "not authenticated\n", "http://localhost/cgi-bin/authLogin.cgi?sid=s1"},
      {"garbage", "NAS_USER=ann; NAS_SID=s1", "<QDocRoot><authPassed>yes</authPassed></QDocRoot>", 401,
       "qnap: authPassed: invalid integer \"yes\"\n", "http://localhost/cgi-bin/authLogin.cgi?sid=s1"},
  };
  for (const auto& c : cases) {
    // Declared before the fixture because the round trip given to the server writes to it by
    // reference.
    std::string asked;
    ServerFixture f(kLoginServerMode, [&](ServerOpts& o) {
      o.Distro = "qnap";
      o.QNAPRoundTrip = [&](const Context&, http::Request& req) -> Result<http::Response> {
        asked = req.url.String();
        http::Response res;
        res.status_code = 200;
        res.body = http::StringBody(c.answer);
        return res;
      };
    });
    Outside(f);
    // The Host header carries port 8080, yet the expected URLs have no port: the port is taken
    // from the request's URL and not from this header.
    auto r = MakeRequest("GET", "/api/auth", "nas.local:8080", "192.168.1.5:5000");
    r.header.Set("Cookie", c.cookies);
    auto w = f.Do(std::move(r));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    if (c.code == 200) {
      // Passing the NAS check shows as status 200; the authorized field is false all the same.
      EXPECT_EQ(w.Body(), "{\"serverMode\":\"login\",\"authorized\":false}\n") << c.name;
    } else {
      EXPECT_EQ(w.Body(), c.body) << c.name;
    }
    // Compared before the /api/data request below, which runs the check again and can write asked
    // a second time.
    EXPECT_EQ(asked, c.asked) << c.name;
    // The API itself: only the verdict counts, refusals are "not authorized".
    auto api = MakeRequest("GET", "/api/data", "nas.local:8080", "192.168.1.5:5000");
    api.header.Set("Cookie", c.cookies);
    if (c.code != 200) {
      auto refused = f.Do(std::move(api));
      EXPECT_EQ(refused.Code(), 401) << c.name;
      EXPECT_EQ(refused.Body(), "not authorized\n") << c.name;
    }
  }
}

// A request for another host still leads to localhost; only its scheme and port 8443 survive. The
// space in "a b" becomes a plus sign in the query.
TEST(QNAP, LoginURLKeepsSchemeAndPortButNotHost) {
  std::vector<std::string> logs;
  auto logf = [&](const std::string& l) { logs.push_back(l); };
  EXPECT_EQ(qnapAuthnURL("https://nas.example:8443/cgi/x", {{"sid", "a b"}}, logf),
            "https://localhost:8443/cgi-bin/authLogin.cgi?sid=a+b");
  EXPECT_EQ(qnapAuthnURL("http://evil.example/", {{"qtoken", "t"}, {"user", "u"}}, logf),
            "http://localhost/cgi-bin/authLogin.cgi?qtoken=t&user=u");
  // The first two URLs have a scheme, so nothing has been logged yet and the single line below
  // belongs to the bare path.
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(qnapAuthnURL("/api/auth", {{"sid", "s"}}, logf), "http://localhost/cgi-bin/authLogin.cgi?sid=s");
  // The path parses without error but has no scheme, hence <nil> where the parse error would
  // stand.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Cannot parse QNAP login URL <nil>");
}

TEST(Synology, TokenAndProgram) {
  vdtest::TempDir dir;
  std::string prog = dir.WriteFile("auth.cgi", "#!/bin/sh\necho ann\n");
  // The server executes the script as a program, so it needs the execute bit.
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  // Writes to stderr and exits with 3, to show that the error text includes what the program wrote
  // there.
  std::string failing = dir.WriteFile("fail.cgi", "#!/bin/sh\necho denied >&2\nexit 3\n");
  ASSERT_EQ(chmod(failing.c_str(), 0755), 0);

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string header_token;
    std::string form;
    std::string program;
    bool member;
    int code;
    std::string body;
  };
  // A missing token is answered with 200 and needsSynoAuth, a failed check with 401. A token in
  // the form of a GET counts as missing, since the body is read only for POST. In the last case
  // the message ends in two newlines, one from the script's echo and one from httpError.
  std::vector<Case> cases = {
      {"no token", "GET", "/api/auth", "", "", prog, true, 200,
       "{\"serverMode\":\"login\",\"authorized\":false,\"needsSynoAuth\":true}\n"},
      {"header token", "GET", "/api/auth", "tok", "", prog, true, 200,
       "{\"serverMode\":\"login\",\"authorized\":false}\n"},
      {"query token", "GET", "/api/auth?SynoToken=tok", "", "", prog, true, 200,
       "{\"serverMode\":\"login\",\"authorized\":false}\n"},
      {"form token on GET", "GET", "/api/auth", "", "SynoToken=tok", prog, true, 200,
       "{\"serverMode\":\"login\",\"authorized\":false,\"needsSynoAuth\":true}\n"},
      {"not admin", "GET", "/api/auth", "tok", "", prog, false, 401, "not a member of administrators group\n"},
      {"program fails", "GET", "/api/auth", "tok", "", failing, true, 401, "auth: exit status 3: denied\n\n"},
  };
  for (const auto& c : cases) {
    // Collects the names passed to the membership lookup; it stays empty when the check ends
    // earlier, as it does without a token or when the program fails.
    std::vector<std::string> users;
    ServerFixture f(kLoginServerMode, [&](ServerOpts& o) {
      o.Distro = "synology";
      o.SynologyAuthProgram = c.program;
      o.IsMemberOfGroup = [&](std::string_view group, std::string_view user) -> Result<bool> {
        EXPECT_EQ(group, "administrators");
        users.emplace_back(user);
        return c.member;
      };
    });
    Outside(f);
    auto r = MakeRequest(c.method, c.target, "nas.local:5001", "192.168.1.5:5000", c.form);
    if (!c.header_token.empty()) r.header.Set("X-Syno-Token", c.header_token);
    // hasSynoToken looks for a token only in a body of this type.
    if (!c.form.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto w = f.Do(std::move(r));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
    // Leaves out the cases in which no lookup takes place. The user who is not an administrator
    // stays in, because the lookup is what refuses him.
    if (c.program == prog && c.body.find("needsSynoAuth") == std::string::npos) {
      // The program's output less its newline names the user.
      EXPECT_EQ(users, std::vector<std::string>{"ann"}) << c.name;
    }
  }
  // A form token counts on a POST.
  ServerFixture f(kLoginServerMode, [&](ServerOpts& o) {
    o.Distro = "synology";
    o.SynologyAuthProgram = prog;
    o.IsMemberOfGroup = [](std::string_view, std::string_view) -> Result<bool> { return true; };
  });
  auto post = MakeRequest("POST", "/api/device-details-click", "nas.local", "192.168.1.5:5000", "SynoToken=tok");
  post.header.Set("Content-Type", "application/x-www-form-urlencoded");
  post.header.Set("Sec-Fetch-Site", "same-origin");
  // Called directly, without the server, so that the request's body can be examined afterwards.
  EXPECT_TRUE(hasSynoToken(post));
  // The body is still there for the handler.
  auto rest = http::ReadAll(*post.body);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "SynoToken=tok");
  // A fresh request, since the body of the first has been read to its end above.
  auto post2 = MakeRequest("POST", "/api/device-details-click", "nas.local", "192.168.1.5:5000", "SynoToken=tok");
  post2.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The token only gets the request past authorizeRequest; csrfProtect runs after it and wants
  // this header on a POST.
  post2.header.Set("Sec-Fetch-Site", "same-origin");
  auto w = f.Do(std::move(post2));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{}");
}

}  // namespace
}  // namespace vd::web
