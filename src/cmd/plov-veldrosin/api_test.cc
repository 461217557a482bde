// The routes over a node whose embedded server is a test double, served
// through an in-memory listener.
#include "cmd/plov-veldrosin/api.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "net/memnet/memnet.h"
#include "platform/chan/event.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/net/addr.h"
#include "types/key/node.h"

namespace vd::sidecar_api {
namespace {

namespace http = platform::http;
using platform::Background;
using platform::Error;
using platform::Result;
using platform::net::Addr;
using platform::net::MustParseAddr;

struct Double : sidecar::NodeServer, sidecar::LocalClient {
  Error Start() override { return {}; }
  Error Up(const platform::Context& ctx) override {
    if (hold_up) {
      // A control server that never answers.
      up_waits.Set();
      ctx.Done().Wait();
      return ctx.Err();
    }
    return up_err;
  }
  Error Close() override { return {}; }
  sidecar::LocalClient& LocalAPIClient() override { return *this; }
  Result<std::vector<Addr>> LookupIP(const platform::Context&, std::string_view, std::string_view host) override {
    if (host == "none.example") return platform::NewError("no such host");
    if (host == "empty.example") return std::vector<Addr>{};
    return std::vector<Addr>{MustParseAddr("100.64.0.9"), MustParseAddr("fd7a::9")};
  }
  sidecar::BackendHealth Health() override { return {}; }
  Result<ipnstate::Status> Status(const platform::Context&) override { return status; }
  Error EditPrefs(const platform::Context&, const ipn::MaskedPrefs& e) override {
    edits.push_back(e);
    return {};
  }
  Result<ipnstate::PingResult> PingWithOpts(const platform::Context&, const Addr&, std::string_view, int) override {
    ipnstate::PingResult r;
    r.LatencySeconds = 0.0125;
    return r;
  }
  Error Send(const platform::Context&, std::string_view, std::string_view path, int) override {
    sent.push_back(std::string(path));
    return platform::NewError("control unreachable");  // the answer must not care
  }

  Error up_err;
  // With hold_up, Up sets up_waits and waits until its context ends.
  bool hold_up = false;
  platform::Event up_waits;
  ipnstate::Status status;
  std::vector<ipn::MaskedPrefs> edits;
  std::vector<std::string> sent;
};

class APITest : public ::testing::Test {
 protected:
  APITest()
      : api_("/tmp", [this](const sidecar::ServerOptions& o) -> Result<std::shared_ptr<sidecar::NodeServer>> {
          ++built_;
          hostnames_.push_back(o.Hostname);
          return std::shared_ptr<sidecar::NodeServer>(double_);
        }) {
    api_.Register(mux_);
    srv_.handler = Guarded(mux_.AsHandler());
    serve_ = std::thread([this] { EXPECT_TRUE(platform::Is(srv_.Serve(l_), http::ErrServerClosed)); });
    tr_.dial = [this](const platform::Context& ctx, const std::string& network, const std::string&) {
      return l_.Dial(ctx, network, "sidecar:80");
    };
    double_->status.BackendState = "Running";
    double_->status.VeldrosinIPs = {MustParseAddr("100.64.0.1")};
  }
  ~APITest() override {
    tr_.CloseIdleConnections();
    EXPECT_FALSE(srv_.Close());
    serve_.join();
  }
  std::string Post(const std::string& path, const std::string& body) {
    http::Client c(&tr_);
    auto resp = c.Post(Background(), "http://127.0.0.1" + path, "application/json", body);
    if (!resp.ok()) return "request failed: " + resp.error().Message();
    auto text = http::ReadAll(*resp->body);
    EXPECT_FALSE(resp->body->Close());
    return text.ok() ? *text : "read failed";
  }

  std::shared_ptr<Double> double_ = std::make_shared<Double>();
  int built_ = 0;
  std::vector<std::string> hostnames_;
  API api_;
  http::ServeMux mux_;
  http::Server srv_;
  memnet::Listener l_{"sidecar:80"};
  std::thread serve_;
  http::Transport tr_;
};

TEST_F(APITest, LoginStatusAndLogout) {
  EXPECT_EQ(Post("/login", R"({"auth_key":"k","hostname":"first"})"),
            "{\"auth_url\":\"\",\"connected\":true,\"ip\":\"100.64.0.1\",\"ok\":true,\"state\":\"已连接\"}\n");
  // A second login answers the node that exists and builds nothing.
  EXPECT_EQ(Post("/login", R"({"auth_key":"other","hostname":"second"})"),
            "{\"auth_url\":\"\",\"connected\":true,\"ip\":\"100.64.0.1\",\"ok\":true,\"state\":\"已连接\"}\n");
  EXPECT_EQ(built_, 1);
  EXPECT_EQ(hostnames_, std::vector<std::string>{"first"});

  // No peers: peers is null; all thirteen members present.
  EXPECT_EQ(Post("/status", ""),
            "{\"auth_url\":\"\",\"backend_state\":\"Running\",\"connected\":true,\"dns_suffix\":\"\",\"error\":\"\","
            "\"exit_node\":\"\",\"exit_node_online\":false,\"hostname\":\"\",\"ip\":\"100.64.0.1\",\"ok\":true,"
            "\"peers\":null,\"state\":\"已连接\",\"veldnet\":\"\"}\n");
  auto peer = std::make_shared<ipnstate::PeerStatus>();
  peer->ID = veldcfg::StableNodeID("nGW");
  peer->HostName = "gw";
  peer->DNSName = "gw.example.veld.net.";
  peer->VeldrosinIPs = {MustParseAddr("100.64.0.2")};
  peer->Online = true;
  std::array<uint8_t, 32> raw{};
  raw[0] = 1;
  double_->status.Peer[key::NodePublicFromRaw32(raw)] = peer;
  std::string st = Post("/status", "");
  EXPECT_NE(st.find("\"peers\":[{\"ID\":\"nGW\",\"Name\":\"gw\",\"DNSName\":\"gw.example.veld.net\",\"IP\":"
                    "\"100.64.0.2\",\"Online\":true,\"IsExitNode\":false}]"),
            std::string::npos)
      << st;

  EXPECT_EQ(Post("/exit-node", R"({"target":"  GW. ","allow_lan":true})"), "{\"ok\":true}\n");
  ASSERT_EQ(double_->edits.size(), 1u);
  EXPECT_EQ(double_->edits[0].Prefs.ExitNodeID.String(), "nGW");
  EXPECT_EQ(Post("/ping", R"({"target":"gw"})"), "{\"ms\":12.5,\"ok\":true}\n");
  EXPECT_EQ(Post("/lookup", R"({"host":" h.example "})"), "{\"addrs\":[\"100.64.0.9\",\"fd7a::9\"],\"ok\":true}\n");
  EXPECT_EQ(Post("/lookup", R"({"host":"empty.example"})"), "{\"addrs\":[],\"ok\":true}\n");
  EXPECT_EQ(Post("/lookup", R"({"host":"none.example"})"),
            "{\"error\":\"veldnet DNS 查询 \\\"none.example\\\" 失败：no such host\",\"ok\":false}\n");

  // Logout answers the same although the logout itself failed.
  EXPECT_EQ(Post("/logout", ""), "{\"ok\":true,\"state\":\"未启动\"}\n");
  EXPECT_EQ(double_->sent, std::vector<std::string>{"/localapi/v0/logout"});
  EXPECT_EQ(Post("/ping", R"({"target":"gw"})"), "{\"error\":\"Veldrosin 节点还没启动\",\"ok\":false}\n");
  EXPECT_EQ(Post("/status", ""),
            "{\"backend_state\":\"NoState\",\"connected\":false,\"ok\":true,\"state\":\"未启动\"}\n");
}

TEST_F(APITest, FailedLoginStoresNothing) {
  double_->up_err = platform::NewError("context deadline exceeded");
  EXPECT_EQ(Post("/login", R"({"auth_key":"k"})"),
            "{\"error\":\"Veldrosin 启动失败：context deadline exceeded\",\"ok\":false}\n");
  EXPECT_EQ(Post("/exit-node", R"({"target":""})"), "{\"error\":\"Veldrosin 节点还没启动\",\"ok\":false}\n");
  double_->up_err = {};
  EXPECT_EQ(Post("/login", R"({"auth_key":"k"})"),
            "{\"auth_url\":\"\",\"connected\":true,\"ip\":\"100.64.0.1\",\"ok\":true,\"state\":\"已连接\"}\n");
  EXPECT_EQ(built_, 2);
}

// A login that waits for a node that never runs holds up no other route: the
// status shows the starting node, a second login is refused at once, and a
// logout (or the signal task) cancels the wait, which the login then
// answers. Nothing is kept, no logout goes to the control server, and the
// next login builds a new node.
TEST_F(APITest, AWaitingLoginHoldsUpNoOtherRoute) {
  const std::string idle = "{\"backend_state\":\"NoState\",\"connected\":false,\"ok\":true,\"state\":\"未启动\"}\n";
  struct Case {
    const char* name;
    std::function<void()> cancel;
  } cases[] = {
      {"logout", [&] { EXPECT_EQ(Post("/logout", ""), "{\"ok\":true,\"state\":\"未启动\"}\n"); }},
      {"signal", [&] { EXPECT_FALSE(api_.CloseNode()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double_->hold_up = true;
    double_->up_waits.Reset();
    double_->status.BackendState = "NeedsLogin";
    double_->status.VeldrosinIPs.clear();
    double_->status.AuthURL = "https://login.example/a";
    std::string login;
    std::thread waiting([&] { login = Post("/login", R"({"auth_key":"k","hostname":"first"})"); });
    ASSERT_TRUE(double_->up_waits.WaitFor(30 * platform::Second));

    EXPECT_EQ(Post("/status", ""),
              "{\"auth_url\":\"https://login.example/a\",\"backend_state\":\"NeedsLogin\",\"connected\":false,"
              "\"dns_suffix\":\"\",\"error\":\"\",\"exit_node\":\"\",\"exit_node_online\":false,\"hostname\":\"\","
              "\"ip\":\"\",\"ok\":true,\"peers\":null,\"state\":\"需要登录\",\"veldnet\":\"\"}\n");
    EXPECT_EQ(Post("/login", R"({"auth_key":"k","hostname":"second"})"),
              "{\"error\":\"Veldrosin 正在登录：请等这次登录结束，或先登出\",\"ok\":false}\n");
    EXPECT_EQ(Post("/exit-node", R"({"target":""})"), "{\"error\":\"Veldrosin 节点还没启动\",\"ok\":false}\n");
    c.cancel();
    waiting.join();
    EXPECT_EQ(login, "{\"error\":\"Veldrosin 登录已取消\",\"ok\":false}\n");
    EXPECT_EQ(Post("/status", ""), idle);
  }
  EXPECT_TRUE(double_->sent.empty());
  EXPECT_TRUE(double_->edits.empty());

  double_->hold_up = false;
  double_->status.BackendState = "Running";
  double_->status.VeldrosinIPs = {MustParseAddr("100.64.0.1")};
  double_->status.AuthURL.clear();
  EXPECT_EQ(Post("/login", R"({"auth_key":"k","hostname":"third"})"),
            "{\"auth_url\":\"\",\"connected\":true,\"ip\":\"100.64.0.1\",\"ok\":true,\"state\":\"已连接\"}\n");
  EXPECT_EQ(built_, 3);
  EXPECT_EQ(hostnames_, (std::vector<std::string>{"first", "first", "third"}));
}

// A body's first JSON value must be an object; what follows it is ignored.
// A null used to decode as an empty request, so that /exit-node with the
// body null cleared the exit node of a running node.
TEST_F(APITest, BodiesWhoseFirstValueIsNoObjectAreRefused) {
  ASSERT_EQ(Post("/login", R"({"auth_key":"k"})"),
            "{\"auth_url\":\"\",\"connected\":true,\"ip\":\"100.64.0.1\",\"ok\":true,\"state\":\"已连接\"}\n");
  const std::string bad = "{\"error\":\"参数错误\",\"ok\":false}\n";
  struct Case {
    const char* path;
    const char* body;
    std::string want;
  } cases[] = {
      {"/exit-node", "null", bad},
      {"/exit-node", " null {}", bad},
      {"/exit-node", "[]", bad},
      {"/exit-node", "[{\"target\":\"\"}]", bad},
      {"/exit-node", "1", bad},
      {"/exit-node", "true", bad},
      {"/exit-node", "\"gw\"", bad},
      {"/ping", "null", bad},
      {"/lookup", "null", bad},
      {"/login", "null", bad},
      {"/ping", R"({"target":"100.64.0.2"} [1] trailing)", "{\"ms\":12.5,\"ok\":true}\n"},
      {"/lookup", R"({"host":"empty.example"}null)", "{\"addrs\":[],\"ok\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EXPECT_EQ(Post(c.path, c.body), c.want);
  }
  EXPECT_TRUE(double_->edits.empty());
  // An object followed by other bytes is accepted, and only the object counts.
  EXPECT_EQ(Post("/exit-node", R"({"target":"","allow_lan":true} {"allow_lan":false})"), "{\"ok\":true}\n");
  ASSERT_EQ(double_->edits.size(), 1u);
  EXPECT_TRUE(double_->edits[0].ExitNodeIDSet);
  EXPECT_TRUE(double_->edits[0].Prefs.ExitNodeAllowLANAccess);
  EXPECT_EQ(built_, 1);
}

TEST(FirstJSONValueTest, Extents) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {" {\"a\":\"}\"} tail", "{\"a\":\"}\"}"},
      {"{\"a\":[1,{\"b\":\"\\\"]\"}]}{}", "{\"a\":[1,{\"b\":\"\\\"]\"}]}"},
      {"[1] [2]", "[1]"},
      {"\"s\\\"x\" y", "\"s\\\"x\""},
      {"null{}", "null"},
      {"123 4", "123"},
      {"{\"open\":", "{\"open\":"},  // incomplete: left for the decoder to refuse
  };
  for (const Case& c : cases) EXPECT_EQ(FirstJSONValue(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vd::sidecar_api
