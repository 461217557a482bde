/*
 * Sends requests of a signed-in browser to the management API and checks both the answer and,
 * where it matters, the calls that reached the fake local API. Managed registers the status,
 * caller and preference replies, signs in, and keeps the session id that Req then attaches to each
 * request. Tests register further replies on api before the request that needs them. Every table
 * case builds its own fixture, so grants and recorded calls do not carry over to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/web/testing.h"

namespace vd::web {
namespace {

using webtest::Caller;
using webtest::kStatus;
using webtest::kStatusNoPeers;
using webtest::MakeRequest;
using webtest::SelfStatus;
using webtest::ServerFixture;
using webtest::WhoIsKey;
namespace json = platform::json;

constexpr std::string_view kHost = "100.100.100.100";

// A signed-in browser of a caller with the given grants (a tagged node's
// web-UI rules; none: the owner of an untagged node, who may do anything).
struct Managed : ServerFixture {
  explicit Managed(std::string prefs, std::vector<std::string> can_edit = {"*"}) : ServerFixture(kManageServerMode) {
    auto who = Caller();
    ipnstate::Status st = SelfStatus();
    // The default {"*"} stands for an untagged node and adds no rule. Any other list makes the
    // node tagged and grants exactly those names: {"subnets"} becomes the rule
    // {"canEdit":["subnets"]}.
    if (can_edit != std::vector<std::string>{"*"}) {
      st = SelfStatus({"tag:server"});
      std::string rule = R"({"canEdit":)" + json::Marshal(can_edit) + "}";
      who.CapMap["veldrosin.net/cap/webui"].push_back(veldcfg::RawMessage(rule));
    }
    // serveAPI asks for the status without peers and for the caller on every management request,
    // so both replies must be in place. Handlers that need peers use kStatus, which a test
    // registers itself.
    api.OnJSON(std::string(kStatusNoPeers), json::Marshal(st));
    api.OnJSON(WhoIsKey(), json::Marshal(who));
    api.OnJSON("GET /localapi/v0/prefs", std::move(prefs));
    auto w = Do(MakeRequest("GET", "/api/auth/session/new", std::string(kHost)));
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::string cookie = w.Headers().Get("Set-Cookie");
    // "VD-Web-Session=" is 15 characters long, so this takes the value from there up to the first
    // ";". A renamed cookie needs a new number here.
    sid = cookie.substr(15, cookie.find(';') - 15);
  }
  http::Request Req(std::string method, std::string target, std::string body = "") {
    // The remote address is the one the server passes to WhoIs to find the caller.
    auto r = MakeRequest(std::move(method), std::move(target), std::string(kHost), "100.64.0.2:41000", std::move(body));
    r.header.Set("Cookie", "VD-Web-Session=" + sid);
    r.header.Set("Sec-Fetch-Site", "same-origin");
    // A default for all requests, needed by PATCH; SSHPreference replaces it to test other values.
    r.header.Set("Content-Type", "application/json");
    return r;
  }
  std::string sid;
};

// Uses an exit node and advertises two subnets, but no default route: the start for edits that
// must keep or replace nEXIT.
const std::string kPrefs =
    R"({"ControlURL":"https://control.example.org","ExitNodeID":"nEXIT","AdvertiseRoutes":["10.0.0.0/8","192.168.1.0/24"],"RunSSH":true})";

// The opposite state: no exit node in use, and both default routes advertised beside one subnet.
const std::string kAdvertising =
    R"({"ControlURL":"https://control.example.org","AdvertiseRoutes":["10.0.0.0/8","0.0.0.0/0","::/0"]})";

// Each edit changes one half of the preferences and must send the other half back as it was.
// Grants are tested separately: {"subnets"} is enough for SetRoutes and {"exitnodes"} for
// SetExitNode. "use and advertise" fails with 500 because nX is chosen while the default routes
// are added, and nothing is saved.
TEST(ManagementAPI, RouteEdits) {
  struct Case {
    std::string name;
    std::string prefs;
    std::string body;
    std::vector<std::string> can_edit;
    int code;
    std::string answer;             // prefix of the answer's body
    std::vector<std::string> edit;  // parts of the edit sent; none: no edit
  };
  std::vector<Case> cases = {
      {"nothing asked", kPrefs, "{}", {"*"}, 400, "must specify SetExitNode or SetRoutes\n", {}},
      {"not JSON", kPrefs, "{", {"*"}, 500, "", {}},
      {"routes keep exit choice",
       kPrefs,
       R"({"SetRoutes":true,"AdvertiseRoutes":["10.1.0.0/16"]})",
       {"*"},
       200,
       "",
       {R"("ExitNodeID":"nEXIT")", R"("AdvertiseRoutes":["10.1.0.0/16"])"}},
      {"routes keep exit advertising",
       kAdvertising,
       R"({"SetRoutes":true,"AdvertiseRoutes":["10.1.0.0/16"]})",
       {"subnets"},
       200,
       "",
       {R"("ExitNodeID":"")", R"("AdvertiseRoutes":["0.0.0.0/0","::/0","10.1.0.0/16"])"}},
      {"exit node keeps routes",
       kAdvertising,
       R"({"SetExitNode":true,"UseExitNode":"","AdvertiseExitNode":false})",
       {"exitnodes"},
       200,
       "",
       {R"("ExitNodeID":"")", R"("AdvertiseRoutes":["10.0.0.0/8"])"}},
      {"choose exit node",
       kPrefs,
       R"({"SetExitNode":true,"UseExitNode":"nOTHER"})",
       {"*"},
       200,
       "",
       {R"("ExitNodeID":"nOTHER")", R"("AdvertiseRoutes":["10.0.0.0/8","192.168.1.0/24"])"}},
      {"use and advertise",
       kPrefs,
       R"({"SetExitNode":true,"UseExitNode":"nX","AdvertiseExitNode":true})",
       {"*"},
       500,
       "cannot use and advertise exit node at same time\n",
       {}},
      {"v4 default alone", kPrefs, R"({"SetRoutes":true,"AdvertiseRoutes":["0.0.0.0/0"]})", {"*"}, 500, "", {}},
      {"bad route",
       kPrefs,
       R"({"SetRoutes":true,"AdvertiseRoutes":["nope"]})",
       {"*"},
       500,
       "\"nope\" is not a valid IP address or CIDR prefix",
       {}},
      {"exit without grant", kPrefs, R"({"SetExitNode":true})", {"subnets"}, 401, "SetExitNode not allowed\n", {}},
      {"routes without grant", kPrefs, R"({"SetRoutes":true})", {"exitnodes"}, 401, "SetRoutes not allowed\n", {}},
      {"exit tested first",
       kPrefs,
       R"({"SetExitNode":true,"SetRoutes":true})",
       {"ssh"},
       401,
       "SetExitNode not allowed\n",
       {}},
  };
  for (const auto& c : cases) {
    Managed m(c.prefs, c.can_edit);
    // Registered for refused cases too, so that an edit sent by mistake would be answered and
    // counted.
    m.api.On("PATCH /localapi/v0/prefs", [](const http::Request&, const std::string&) {
      return webtest::Answer{200, kPrefs};
    });
    auto w = m.Do(m.Req("POST", "/api/routes", c.body));
    EXPECT_EQ(w.Code(), c.code) << c.name << ": " << w.Body();
    EXPECT_TRUE(w.Body().starts_with(c.answer)) << c.name << ": " << w.Body();
    std::string sent = m.api.Body("PATCH /localapi/v0/prefs");
    if (c.edit.empty()) {
      // A refusal has to happen before the edit, not merely be reported after it.
      EXPECT_EQ(m.api.Count("PATCH /localapi/v0/prefs"), 0) << c.name;
      continue;
    }
    EXPECT_EQ(m.api.Count("PATCH /localapi/v0/prefs"), 1) << c.name;
    for (const auto& part : c.edit) EXPECT_NE(sent.find(part), std::string::npos) << c.name << ": " << part;
    // Both set flags are expected in every accepted case, even when the browser asked for one half
    // only.
    EXPECT_NE(sent.find(R"("ExitNodeIDSet":true)"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("AdvertiseRoutesSet":true)"), std::string::npos) << sent;
  }
}

// "nothing set" has RunSSH without its flag: it passes without the "ssh" grant because it asks for
// no change.
TEST(ManagementAPI, SSHPreference) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::vector<std::string> can_edit;
    int code;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"charset refused", "application/json; charset=utf-8", R"({"RunSSHSet":true})", {"*"}, 400, "invalid request\n"},
      {"allowed", "application/json", R"({"RunSSHSet":true,"RunSSH":true})", {"ssh"}, 200, ""},
      {"not allowed", "application/json", R"({"RunSSHSet":true})", {"subnets"}, 401, "RunSSHSet not allowed\n"},
      {"nothing set", "application/json", R"({"RunSSH":true})", {"subnets"}, 200, ""},
  };
  for (const auto& c : cases) {
    Managed m(kPrefs, c.can_edit);
    m.api.On("PATCH /localapi/v0/prefs", [](const http::Request&, const std::string&) {
      return webtest::Answer{200, kPrefs};
    });
    auto r = m.Req("PATCH", "/api/local/v0/prefs", c.body);
    // Replaces the value Req has set; the charset case shows that parameters after the type are
    // refused.
    r.header.Set("Content-Type", c.content_type);
    auto w = m.Do(std::move(r));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Body(), c.answer) << c.name;
    if (c.code == 200) {
      std::string sent = m.api.Body("PATCH /localapi/v0/prefs");
      // The flag must appear in the edit exactly when the browser sent it, so an unset flag is
      // left out of the JSON and not written as false.
      EXPECT_EQ(sent.find("RunSSHSet") != std::string::npos, c.body.find("RunSSHSet") != std::string::npos) << sent;
    }
  }
}

// The same update path behaves differently by method: a caller with only "ssh" may GET it, while
// POST needs "account". Unlisted local paths, such as the certificate one, get the same 404 as an
// unknown route.
TEST(ManagementAPI, ProxyAndRouteTable) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> can_edit;
    int code;
    std::string answer;
    std::string forwarded;  // the local API call made, "" for none
  };
  std::vector<Case> cases = {
      {"update check GET",
       "GET",
       "/api/local/v0/update/check?x=1",
       {"ssh"},
       200,
       "checked",
       "GET /localapi/v0/update/check"},
      {"update check POST needs account", "POST", "/api/local/v0/update/check", {"ssh"}, 401, "not allowed\n", ""},
      {"update check POST",
       "POST",
       "/api/local/v0/update/check",
       {"account"},
       200,
       "checked",
       "POST /localapi/v0/update/check"},
      {"logout needs account", "POST", "/api/local/v0/logout", {"ssh"}, 401, "not allowed\n", ""},
      {"data by POST", "POST", "/api/data", {"*"}, 404, "invalid endpoint\n", ""},
      {"unknown", "GET", "/api/nothing", {"*"}, 404, "invalid endpoint\n", ""},
      {"certificates", "GET", "/api/local/v0/cert/box.example", {"*"}, 404, "invalid endpoint\n", ""},
      {"state store", "POST", "/api/local/v0/dev-set-state-store", {"*"}, 404, "invalid endpoint\n", ""},
  };
  for (const auto& c : cases) {
    Managed m(kPrefs, c.can_edit);
    for (std::string key : {"GET /localapi/v0/update/check", "POST /localapi/v0/update/check"}) {
      m.api.On(key, [](const http::Request&, const std::string&) {
        // An unusual content type, so finding it in the answer proves that the header was copied
        // from the local API.
        return webtest::Answer{200, "checked", "text/x-check"};
      });
    }
    auto w = m.Do(m.Req(c.method, c.target));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Body(), c.answer) << c.name;
    if (!c.forwarded.empty()) {
      EXPECT_EQ(m.api.Count(c.forwarded), 1) << c.name;
      EXPECT_EQ(w.Headers().Get("Content-Type"), "text/x-check") << c.name;
    }
  }
}

TEST(ManagementAPI, ExitNodesAndNodeData) {
  Managed m(kPrefs);
  ipnstate::Status st = SelfStatus();
  m.api.OnJSON(std::string(kStatus), json::Marshal(st));
  auto none = m.Do(m.Req("GET", "/api/exit-nodes"));
  // With no peers the list is written as null, not as [].
  EXPECT_EQ(none.Body(), "null\n");

  auto peer = std::make_shared<ipnstate::PeerStatus>();
  peer->ID = veldcfg::StableNodeID("nEXIT");
  peer->DNSName = "exit.example.veld.net.";
  peer->ExitNodeOption = true;
  peer->Online = true;
  st.Peer[key::NodePublic()] = peer;
  st.ExitNodeStatus = std::make_shared<ipnstate::ExitNodeStatus>();
  // The same ID as the peer's, which is how the node data finds the exit node's name.
  st.ExitNodeStatus->ID = veldcfg::StableNodeID("nEXIT");
  st.ExitNodeStatus->Online = true;
  // Only one of the two routes in kPrefs is allowed, so the answer must hold one approved and one
  // unapproved route.
  st.Self->AllowedIPs = std::make_shared<json::List<platform::net::Prefix>>(
      json::List<platform::net::Prefix>{platform::net::MustParsePrefix("10.0.0.0/8")});
  // Registered again because the first reply was marshalled before the peer was added; later
  // changes to st do not reach it.
  m.api.OnJSON(std::string(kStatus), json::Marshal(st));
  auto one = m.Do(m.Req("GET", "/api/exit-nodes"));
  EXPECT_EQ(one.Body(), R"([{"ID":"nEXIT","Name":"exit.example.veld.net.","Location":null,"Online":true}])"
                        "\n");

  struct Case {
    std::string name;
    std::string rules;  // "" : the rules cannot be read
    bool acl;
  };
  // The port in question is 5252. It lies within 1-65535, equals both ends of the last range and
  // is outside 22-22. With unreadable rules the flag is false and the page still loads.
  std::vector<Case> cases = {
      {"rules unavailable", "", false},
      {"all ports", R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":1,"Last":65535}}]}])", true},
      {"other ports", R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}}]}])", false},
      {"exactly 5252", R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"100.64.0.9","Ports":{"First":5252,"Last":5252}}]}])",
       true},
  };
  for (const auto& c : cases) {
    Managed d(kPrefs);
    d.api.OnJSON(std::string(kStatus), json::Marshal(st));
    if (c.rules.empty()) {
      d.api.OnJSON("POST /localapi/v0/debug-packet-filter-rules", R"({"error":"no"})", 500);
    } else {
      d.api.OnJSON("POST /localapi/v0/debug-packet-filter-rules", c.rules);
    }
    // The update check and the profile fail in every case, yet the answer must still be 200.
    d.api.OnJSON("GET /localapi/v0/update/check", R"({"error":"offline"})", 500);
    d.api.OnJSON("GET /localapi/v0/profiles/current", R"({"error":"no"})", 500);
    auto w = d.Do(d.Req("GET", "/api/data"));
    ASSERT_EQ(w.Code(), 200) << c.name << ": " << w.Body();
    const std::string& b = w.Body();
    EXPECT_NE(b.find(std::string(R"("ACLAllowsAnyIncomingTraffic":)") + (c.acl ? "true" : "false")), std::string::npos)
        << c.name << ": " << b;
    // The rest of the data does not depend on the rules, so it is compared once, in the first
    // case.
    if (c.name != "rules unavailable") continue;
    for (std::string want :
         {R"("ID":"nSELF")", R"("Status":"Running")", R"("DeviceName":"box")", R"("IPv4":"100.64.0.1")",
          R"("IPv6":"fd7a:115c:a1e0::1")", R"("IPNVersion":"1.2.3")", R"("UnraidToken":"")",
          R"("AdvertisingExitNode":false)", R"("AdvertisingExitNodeApproved":false)",
          R"("AdvertisedRoutes":[{"Route":"10.0.0.0/8","Approved":true},{"Route":"192.168.1.0/24","Approved":false}])",
          R"("RunningSSHServer":true)", R"("ClientVersion":null)",
          R"("UsingExitNode":{"ID":"nEXIT","Name":"exit.example.veld.net.","Location":null,"Online":true})"}) {
      EXPECT_NE(b.find(want), std::string::npos) << want << " in " << b;
    }
    bool logged = false;
    // The failed update check must leave a log line, as the browser only sees a null
    // ClientVersion.
    for (const auto& l : d.Logs()) logged = logged || l.starts_with("could not check for updates: ");
    EXPECT_TRUE(logged);
  }
}

}  // namespace
}  // namespace vd::web
