/*
 * Drives the sidecar's Node through gtest against in-memory doubles, plus one start on the
 * built-in factory, and checks config validation, status mapping and the choice of a control-plane
 * error. A Fixture's factory gives the node a shared FakeServer; that server records its options
 * and exposes a FakeClient, whose preset answers and errors steer the node and whose vectors show
 * what it asked for. The hold_* switches park a fake call on an event, so a test can probe the
 * node while another thread is stuck inside it. Switches and answers are set before the call they
 * steer, and plain results are read after that thread is joined or has signalled its return.
 */
#include "sidecar/node.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ipn/store.h"
#include "ipn/store/store.h"
#include "platform/chan/event.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "sidecar/cause.h"
#include "types/key/node.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::sidecar {
namespace {

using platform::Background;
using platform::NewError;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// A local-API client double: answers a fixed status and records the edits
// and pings it is asked for.
class FakeClient : public LocalClient {
 public:
  Result<ipnstate::Status> Status(const Context&) override {
    if (status_err) return status_err;
    return status;
  }
  // A held edit is recorded after its release, so edits stays empty while the caller is parked. A
  // refused edit is recorded too, because edit_err is returned after the push.
  Error EditPrefs(const Context&, const ipn::MaskedPrefs& edit) override {
    if (hold_edit) {
      edit_waits.Set();
      release_edit.Wait();
    }
    edits.push_back(edit);
    return edit_err;
  }
  Result<ipnstate::PingResult> PingWithOpts(const Context&, const Addr& ip, std::string_view type, int size) override {
    // The address is recorded before ping_err is looked at, so a failed ping also shows up in
    // pinged. The two expectations pin the kind and size of ping the node may ask for.
    pinged.push_back(ip);
    EXPECT_EQ(type, "disco");
    EXPECT_EQ(size, 0);
    if (ping_err) return ping_err;
    return ping;
  }
  Error Send(const Context&, std::string_view method, std::string_view path, int want) override {
    // The call is flattened to one string so that a test can compare method, path and expected
    // HTTP status together, as in "POST /localapi/v0/logout 204".
    sent.push_back(platform::Sprintf("%s %s %d", method, path, want));
    return send_err;
  }

  ipnstate::Status status;
  Error status_err, edit_err, ping_err, send_err;
  // With hold_edit, an edit sets edit_waits and waits for release_edit.
  bool hold_edit = false;
  platform::Event edit_waits, release_edit;
  // A ping can fail in two ways: ping_err fails the call itself, while ping.Err reports a failure
  // inside an answer that did arrive.
  ipnstate::PingResult ping;
  std::vector<ipn::MaskedPrefs> edits;
  std::vector<Addr> pinged;
  std::vector<std::string> sent;
};

// The node server double. Its public fields are both the knobs and the record; health is the one
// guarded by a mutex, the rest rely on the tests ordering their accesses.
class FakeServer : public NodeServer {
 public:
  Error Start() override {
    if (hold_start) {
      start_waits.Set();
      release_start.Wait();
    }
    return start_err;
  }
  Error Up(const Context& ctx) override {
    // Up runs the initialisation first, so hold_start and start_err act inside Up as well as on a
    // direct call of Start.
    if (Error err = Start()) return err;
    // The key is logged twice in one line so that masking just its first occurrence would show up
    // in Node::Logs.
    if (opts.UserLogf) opts.UserLogf("up with key %s and %s", opts.AuthKey, opts.AuthKey);
    if (hold_up) {
      // A control server that never answers: the node runs only when ctx
      // ends, which it never does by itself.
      up_waits.Set();
      // Blocks until the context given to Up ends and then returns that context's error, so a test
      // can tell cancellation from other failures with platform::Is.
      ctx.Done().Wait();
      return ctx.Err();
    }
    return up_err;
  }
  Error Close() override {
    // The first Close succeeds and later ones return kAlreadyClosed, while closes keeps counting.
    // Tests use the count to show that a server was closed exactly once.
    ++closes;
    return closes > 1 ? kAlreadyClosed : Error();
  }
  LocalClient& LocalAPIClient() override { return client; }
  Result<std::vector<Addr>> LookupIP(const Context&, std::string_view network, std::string_view host) override {
    EXPECT_EQ(network, "ip");
    // Keeps the host exactly as received, which lets a test check that the node does not trim or
    // lowercase it.
    looked_up = std::string(host);
    if (lookup_err) return lookup_err;
    return std::vector<Addr>{MustParseAddr("100.64.0.9")};
  }
  // Returns a copy made under the lock, so the caller works on a stable snapshot even if SetHealth
  // runs meanwhile.
  BackendHealth Health() override {
    platform::MutexLock lock(health_mu);
    return health;
  }
  void SetHealth(BackendHealth h) {
    platform::MutexLock lock(health_mu);
    health = std::move(h);
  }

  // One shared error object, so that tests can compare the node's result with it directly instead
  // of matching text.
  inline static const Error kAlreadyClosed = NewError("veldnet: server already closed");
  ServerOptions opts;
  Error start_err, up_err, lookup_err;
  // With hold_start, the one-time initialisation sets start_waits and waits
  // for release_start; with hold_up, Up sets up_waits and waits for its
  // context's end.
  bool hold_start = false, hold_up = false;
  platform::Event start_waits, release_start, up_waits;
  int closes = 0;
  std::string looked_up;
  // LocalAPIClient returns a reference to this member, so the reference is valid only as long as
  // the server lives.
  FakeClient client;
  platform::Mutex health_mu;
  BackendHealth health GUARDED_BY(health_mu);
};

// Owns the fake server and counts the builds. The factory captures this, so a Fixture has to stay
// in place and outlive any node that may still call it; tests declare it before the node, which
// destroys the node first.
struct Fixture {
  std::shared_ptr<FakeServer> srv = std::make_shared<FakeServer>();
  int built = 0;
  ServerFactory Factory() {
    return [this](const ServerOptions& o) -> Result<std::shared_ptr<NodeServer>> {
      // Each build hands out the same srv with its options overwritten. Counters such as closes
      // therefore run on across a restart, and built is what tells a rebuild from a reuse.
      ++built;
      srv->opts = o;
      return std::shared_ptr<NodeServer>(srv);
    };
  }
};

// Makes a distinct public key by setting only the last of 32 raw bytes. Small values give keys
// that differ in that byte alone, which keeps the peers in a predictable order: tests expect key 1
// at Peers[0] and key 2 at Peers[1].
key::NodePublic KeyOf(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[31] = b;
  return key::NodePublicFromRaw32(raw);
}

// Builds an online peer with one address. DNS names are passed with their closing dot, as the
// status record carries them; FromIPNStatus is expected to drop it.
std::shared_ptr<ipnstate::PeerStatus> MakePeer(std::string id, std::string host, std::string dns, std::string ip) {
  auto p = std::make_shared<ipnstate::PeerStatus>();
  p->ID = veldcfg::StableNodeID(std::move(id));
  p->HostName = std::move(host);
  p->DNSName = std::move(dns);
  p->VeldrosinIPs = {MustParseAddr(ip)};
  p->Online = true;
  return p;
}

// Two peers: "gateway" (key 1) and "laptop" (key 2).
ipnstate::Status RunningStatus() {
  ipnstate::Status st;
  st.BackendState = "Running";
  // The node's own address matters: a Running state without one counts as still starting, and
  // calls that need a connection are refused.
  st.VeldrosinIPs = {MustParseAddr("100.64.0.1")};
  st.Peer[KeyOf(1)] = MakePeer("nStable1CNTRL", "gateway", "gateway.example.veld.net.", "100.64.0.2");
  st.Peer[KeyOf(2)] = MakePeer("nOther", "laptop", "laptop.example.veld.net.", "100.64.0.3");
  return st;
}

TEST(ConfigTest, Validate) {
  struct Case {
    std::string hostname, control, key, want;
  } cases[] = {
      {"", "", "", ""},
      {"my-host.lan", "https://ctl.example", "key\tx", ""},  // a tab passes
      {"my host", "", "", "主机名 \"my host\" 含非法字符（只允许字母、数字、-、.）"},
      {"my_host", "", "", "主机名 \"my_host\" 含非法字符（只允许字母、数字、-、.）"},
      {"hôte", "", "", "主机名 \"hôte\" 含非法字符（只允许字母、数字、-、.）"},
      {"ok", "HTTPS://ctl.example", "", "control 地址 \"HTTPS://ctl.example\" 须以 http:// 或 https:// 开头"},
      {"ok", "ftp://x", "", "control 地址 \"ftp://x\" 须以 http:// 或 https:// 开头"},
      {"ok", "http://x", "vdkey-1\n", "auth key 里不应有空格或换行（是不是多复制了空白？）"},
      {"ok", "", "a b", "auth key 里不应有空格或换行（是不是多复制了空白？）"},
      // First failure wins: the host name is checked before the key.
      {"a b", "", "a b", "主机名 \"a b\" 含非法字符（只允许字母、数字、-、.）"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Hostname = c.hostname;
    cfg.ControlURL = c.control;
    cfg.AuthKey = c.key;
    Error err = cfg.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.hostname << " " << c.control;
  }
}

// An explicit Dir is returned as it stands; an empty one falls back to a subdirectory of the
// user's configuration directory.
TEST(ConfigTest, EffectiveDir) {
  Config cfg;
  cfg.Dir = "/var/x";
  EXPECT_EQ(cfg.EffectiveDir(), "/var/x");
  cfg.Dir = "";
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned. Later on,
  // old is only tested for null, to tell a variable that was unset from one that was set but
  // empty.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
  EXPECT_EQ(cfg.EffectiveDir(), "/home/u/.cfg/Plov/veldrosin");
  // The environment belongs to the whole process, so it is put back for the tests that run after
  // this one.
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

// Running alone is not enough to be connected: without an address the label stays at "启动中", and an
// address does not lift Starting or Stopped. An unknown state, the empty one included, becomes
// "出错" with the raw name appended to the error.
TEST(FromStatusRecordTest, StateLabels) {
  struct Case {
    std::string backend;
    bool has_ip;
    std::string state;
    bool connected;
    std::string error;
  } cases[] = {
      {"NoState", false, "未启动", false, ""},
      {"Running", true, "已连接", true, ""},
      {"Running", false, "启动中", false, ""},
      {"Starting", true, "启动中", false, ""},
      {"Stopped", true, "已停止", false, ""},
      {"NeedsLogin", false, "需要登录", false, ""},
      {"NeedsMachineAuth", false, "需要登录", false, ""},
      {"InUseOtherUser", false, "出错", false, "未知的后端状态：InUseOtherUser"},
      {"", false, "出错", false, "未知的后端状态："},
  };
  for (const Case& c : cases) {
    ipnstate::Status st;
    st.BackendState = c.backend;
    if (c.has_ip) st.VeldrosinIPs = {MustParseAddr("100.64.0.1")};
    NodeStatus s = FromIPNStatus(st);
    EXPECT_EQ(s.State, c.state) << c.backend;
    EXPECT_EQ(s.Connected, c.connected) << c.backend;
    EXPECT_EQ(s.Error, c.error) << c.backend;
    // The backend's own state name is passed through whatever label was chosen, so callers can
    // still see what lies behind "出错".
    EXPECT_EQ(s.BackendState, c.backend);
  }
}

TEST(FromStatusRecordTest, Members) {
  ipnstate::Status st = RunningStatus();
  st.VeldrosinIPs.push_back(MustParseAddr("fd7a::1"));
  st.AuthURL = "https://login.example/a";
  st.Self = std::make_shared<ipnstate::PeerStatus>();
  st.Self->HostName = "me";
  st.CurrentVeldnet = std::make_shared<ipnstate::VeldnetStatus>();
  st.CurrentVeldnet->Name = "example.org";
  st.CurrentVeldnet->VeldDNSSuffix = "example.veld.net";
  st.ExitNodeStatus = std::make_shared<ipnstate::ExitNodeStatus>();
  st.ExitNodeStatus->Online = true;
  // Two prefixes show which one is reported: the later one replaces the earlier, so the result is
  // the IPv6 address with its "/128" cut off.
  st.ExitNodeStatus->VeldrosinIPs = {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a::2/128")};
  st.Peer[KeyOf(1)]->ExitNode = true;
  // Just one closing dot is removed: "two.dots.." must come out as "two.dots.". The peer also
  // loses its addresses, which has to give an empty IP and not a failure.
  st.Peer[KeyOf(2)]->DNSName = "two.dots..";
  st.Peer[KeyOf(2)]->VeldrosinIPs.clear();
  NodeStatus s = FromIPNStatus(st);
  EXPECT_EQ(s.IP, "100.64.0.1");
  EXPECT_EQ(s.Hostname, "me");
  EXPECT_EQ(s.Veldnet, "example.org");
  EXPECT_EQ(s.DNSSuffix, "example.veld.net");
  EXPECT_EQ(s.ExitNode, "fd7a::2");  // the last prefix, without its length
  EXPECT_TRUE(s.ExitNodeOnline);
  EXPECT_EQ(s.AuthURL, "https://login.example/a");
  ASSERT_EQ(s.Peers.size(), 2u);
  // Comparing the marshalled text fixes the JSON member names and their order too, not only the
  // values.
  EXPECT_EQ(platform::json::Marshal(s.Peers[0]),
            R"({"ID":"nStable1CNTRL","Name":"gateway","DNSName":"gateway.example.veld.net","IP":"100.64.0.2",)"
            R"("Online":true,"IsExitNode":true})");
  EXPECT_EQ(s.Peers[1].DNSName, "two.dots.");
  EXPECT_EQ(s.Peers[1].IP, "");

  // A status with no peers, no own record and an exit node without prefixes. The peer list must
  // stay nil, which marshals as "null" and not as "[]".
  ipnstate::Status lonely;
  lonely.BackendState = "Running";
  lonely.ExitNodeStatus = std::make_shared<ipnstate::ExitNodeStatus>();
  NodeStatus l = FromIPNStatus(lonely);
  EXPECT_TRUE(l.Peers.IsNil());
  EXPECT_EQ(platform::json::Marshal(l.Peers), "null");
  EXPECT_EQ(l.ExitNode, "");
}

// Writes the bytes as they stand, in binary mode, so that broken state files can be made which the
// state store itself would not write.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

using StateEntries = std::map<std::string, std::string>;

// The state entries of a login whose current profile (under current_key)
// has preferences that hold the given node key.
StateEntries LoginWithNodeKey(const std::string& node_key,
                              std::string current_key = std::string(ipn::kCurrentProfileStateKey)) {
  // A stored login is found in two steps: current_key names the profile "profile-1a2b", and the
  // entry under that name holds the serialised preferences with the node key. The machine key is
  // added for realism of the set but is no proof of a login, as the "machine key only" case shows.
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Persist = std::make_shared<persist::Persist>();
  EXPECT_FALSE(prefs.Persist->PrivateNodeKey.UnmarshalText(node_key));
  return {{current_key, "profile-1a2b"},
          {"profile-1a2b", prefs.ToBytes()},
          {std::string(ipn::kMachineKeyStateKey), "privkey:" + std::string(64, '1')}};
}

// Writes entries into the state file of dir through the state store.
void WriteThroughStore(const std::string& dir, const StateEntries& entries) {
  auto st = store::NewFileStore(logger::Logf(), dir + "/veldrosind.state");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  for (const auto& [key, value] : entries) ASSERT_FALSE((*st)->WriteState(key, value));
}

// Without an auth key, Start must find a usable stored login. Each case prepares a state
// directory, asks HasStoredLogin directly and then checks that Start reaches the same verdict.
TEST(NodeTest, StartNeedsAuthKeyOrStoredLogin) {
  const std::string needs_login =
      "Veldrosin 需要登录：没有 auth key，本地也没有旧登录状态。请在 Veldrosin 后台生成一个 auth key "
      "后填入，或点“登录”去浏览器开授权链接";
  const std::string key = "privkey:" + std::string(63, '0') + "7";
  struct Case {
    const char* name;
    std::optional<std::string> file;           // bytes written as they stand
    std::optional<StateEntries> store_entries;  // or entries written through the store
    bool stored;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, false},
      {"empty file", "", std::nullopt, false},
      {"not json", "garbage", std::nullopt, false},
      {"no profile", std::nullopt, StateEntries{}, false},
      {"machine key only", std::nullopt, StateEntries{{std::string(ipn::kMachineKeyStateKey), "privkey:1"}}, false},
      {"zero node key", std::nullopt, LoginWithNodeKey("privkey:" + std::string(64, '0')), false},
      {"node key", std::nullopt, LoginWithNodeKey(key), true},
      {"node key of a user's profile", std::nullopt, LoginWithNodeKey(key, ipn::CurrentProfileKey("S-1-5")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdtest::TempDir tmp("vd-sidecar");
    const std::string dir = tmp.path();
    // At most one of file and store_entries is set in a case, and with neither the directory stays
    // empty. An empty entry map still opens the store, which differs from having no file prepared
    // at all.
    if (c.file) WriteFile(dir + "/veldrosind.state", *c.file);
    if (c.store_entries) WriteThroughStore(dir, *c.store_entries);
    EXPECT_EQ(HasStoredLogin(dir), c.stored);
    Fixture f;
    Config cfg;
    cfg.Dir = dir;
    Node node(cfg, f.Factory());
    Error err = node.Start(Background());
    if (c.stored) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(f.built, 1);
    } else {
      EXPECT_EQ(err.Message(), needs_login);
      // The login check comes before the factory is called, so a refused start leaves no server
      // behind that would need closing.
      EXPECT_EQ(f.built, 0);
    }
  }
}

TEST(NodeTest, StartBuildsServerFromConfig) {
  Fixture f;
  Config cfg;
  // With an auth key given, a state directory that does not exist is no obstacle to Start, because
  // no stored login is needed and the fake server does not touch the disk.
  cfg.Dir = "/nonexistent/dir";
  cfg.AuthKey = "vdkey-auth-123";
  cfg.ControlURL = "https://ctl.example";
  cfg.Ephemeral = true;
  Node node(cfg, f.Factory());
  ASSERT_FALSE(node.Start(Background()));
  EXPECT_EQ(f.srv->opts.Dir, "/nonexistent/dir");
  // The config sets no host name, so the server must receive the default one.
  EXPECT_EQ(f.srv->opts.Hostname, "plov-windows");
  EXPECT_EQ(f.srv->opts.AuthKey, "vdkey-auth-123");
  EXPECT_EQ(f.srv->opts.ControlURL, "https://ctl.example");
  EXPECT_TRUE(f.srv->opts.Ephemeral);
  // Already started: success at once, nothing rebuilt.
  ASSERT_FALSE(node.Start(Background()));
  EXPECT_EQ(f.built, 1);
  // The key is masked wherever it occurs in the user log.
  EXPECT_EQ(node.Logs(), "up with key [auth-key 已隐藏] and [auth-key 已隐藏]\n");
}

TEST(NodeTest, StartFailures) {
  {
    // This build's factory: the embedded node server, whose build fails
    // at once when its state directory is a file.
    vdtest::TempDir dir;
    Config cfg;
    cfg.AuthKey = "k";
    // A regular file stands where the state directory should be, so the embedded server cannot use
    // the path and fails without any network traffic.
    cfg.Dir = dir.WriteFile("state", "");
    Node node(cfg);
    Error err = node.Start(Background());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("Veldrosin 启动失败：vdnet.Up: vdnet: ")) << err.Message();
    // After a failed start the node is back to not started, rather than in an error state.
    EXPECT_EQ(node.Status(Background()).State, "未启动");
  }
  {
    Fixture f;
    // A plain error with familiar wording, not platform::ErrDeadlineExceeded, and no health
    // warning is raised. The message must therefore pass through behind the prefix.
    f.srv->up_err = NewError("context deadline exceeded");
    Config cfg;
    cfg.AuthKey = "k";
    Node node(cfg, f.Factory());
    EXPECT_EQ(node.Start(Background()).Message(), "Veldrosin 启动失败：context deadline exceeded");
    EXPECT_EQ(f.srv->closes, 1);  // the half-built server is closed
    EXPECT_EQ(node.SetExitNode(Background(), "", false), ErrNotStarted);
    EXPECT_EQ(node.Logout(Background()), ErrNotStarted);
    EXPECT_FALSE(node.Close());  // no server kept: nothing to close
  }
}

// After a successful start the server is closed once and the node is finished. A second Close
// reports the server's already-closed error, Start is refused for good, and the other calls answer
// as if the node had not been started.
TEST(NodeTest, CloseIsFinal) {
  Fixture f;
  Config cfg;
  cfg.AuthKey = "k";
  Node node(cfg, f.Factory());
  ASSERT_FALSE(node.Start(Background()));
  EXPECT_FALSE(node.Close());
  EXPECT_EQ(node.Close(), FakeServer::kAlreadyClosed);
  EXPECT_EQ(node.Start(Background()).Message(), "节点已关闭，不能重用");
  NodeStatus st = node.Status(Background());
  EXPECT_EQ(st.State, "未启动");
  EXPECT_EQ(st.BackendState, "NoState");
  EXPECT_EQ(node.LookupIP(Background(), "x").error(), ErrNotStarted);
}

// A node that is already up on the fakes. f is declared before node, so the node goes first on
// destruction and the factory's pointer to f stays valid for the node's whole life.
struct StartedNode {
  Fixture f;
  std::unique_ptr<Node> node;
  explicit StartedNode(Config cfg = {}) {
    if (cfg.AuthKey.empty()) cfg.AuthKey = "k";
    // Has to be in place before Start, since a configured exit node is looked up in this status
    // while starting.
    f.srv->client.status = RunningStatus();
    node = std::make_unique<Node>(cfg, f.Factory());
    EXPECT_FALSE(node->Start(Background()));
  }
  FakeClient& client() { return f.srv->client; }
};

TEST(NodeTest, Status) {
  StartedNode n;
  NodeStatus st = n.node->Status(Background());
  EXPECT_EQ(st.State, "已连接");
  EXPECT_EQ(st.Peers.size(), 2u);
  EXPECT_EQ(st.Peers[1].Name, "laptop");
  // An unreadable status gives "出错" with the client's message, and BackendState is empty because
  // no state was obtained.
  n.client().status_err = NewError("local API unreachable");
  st = n.node->Status(Background());
  EXPECT_EQ(st.State, "出错");
  EXPECT_EQ(st.Error, "local API unreachable");
  EXPECT_EQ(st.BackendState, "");
  // The fake returns this error only from its initialisation, so the expectations show that a
  // started node goes through the server's Start again before it uses the local API. Status then
  // reports not started, while Ping hands the error on without a prefix.
  n.f.srv->start_err = NewError("init failed");
  EXPECT_EQ(n.node->Status(Background()).State, "未启动");
  EXPECT_EQ(n.node->Ping(Background(), "gateway").error().Message(), "init failed");
}

// A backend's health with these warnings raised (code and text).
BackendHealth HealthWith(std::string state, std::vector<std::pair<std::string, std::string>> warnings,
                         bool no_relay_regions = false) {
  BackendHealth h;
  h.BackendState = std::move(state);
  h.NoRelayRegions = no_relay_regions;
  // The loop binds by non-const reference so that text can really be moved out. The code is copied
  // because it serves as both the map key and a member of the value.
  for (auto& [code, text] : warnings) {
    health::UnhealthyState us;
    us.WarnableCode = code;
    us.Text = std::move(text);
    h.Raised.Warnings[code] = std::move(us);
  }
  return h;
}

constexpr const char* kRefused = "You are logged out. The last login error was: connection refused";
constexpr const char* kNetworkDown =
    "Veldrosin cannot connect because the network is down. Check your Internet connection.";
constexpr const char* kOutOfSync =
    "Unable to connect to the Veldrosin coordination server to synchronize the state of your veldnet. Peer "
    "reachability might degrade over time.";

// Rank decides, not the order of the warnings: a dead network beats a login error, although
// "login-state" sorts before "network-status". A lost map poll counts only while Running, and
// missing relays only while Starting and after any login error. Other warnings give no cause.
TEST(ControlCauseTest, FirstThatHolds) {
  const std::string no_relay(kNoRelayNoDirectPeer);
  struct Case {
    const char* name;
    BackendHealth h;
    std::string want;
  } cases[] = {
      {"no backend", {}, ""},
      {"healthy and running", HealthWith("Running", {}), ""},
      {"login refused", HealthWith("NeedsLogin", {{"login-state", kRefused}, {"not-in-map-poll", kOutOfSync}}), kRefused},
      {"no network first", HealthWith("NeedsLogin", {{"login-state", kRefused}, {"network-status", kNetworkDown}}),
       kNetworkDown},
      {"lost map poll while running", HealthWith("Running", {{"not-in-map-poll", kOutOfSync}}), kOutOfSync},
      // Before its first map a node is in no map poll: no loss of control.
      {"no map poll yet", HealthWith("NeedsLogin", {{"not-in-map-poll", kOutOfSync}}), ""},
      {"no map poll yet, starting", HealthWith("Starting", {{"not-in-map-poll", kOutOfSync}}), ""},
      {"other warnings are no control problem",
       HealthWith("Running", {{"no-derp-home", "Veldrosin could not connect to any relay server."}}), ""},
      {"starting without relays", HealthWith("Starting", {{"no-derp-home", "x"}}, true), no_relay},
      {"a login error before the missing relays", HealthWith("Starting", {{"login-state", kRefused}}, true), kRefused},
      {"running without relays", HealthWith("Running", {}, true), ""},
      {"starting with relays", HealthWith("Starting", {}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ControlCause(c.h), c.want) << c.name;
}

// The summary's error tells what the backend knows of the control plane
// even while its state says all is well; an unreadable status keeps its own.
TEST(NodeTest, StatusCarriesTheControlCause) {
  StartedNode n;
  n.f.srv->SetHealth(HealthWith("Running", {{"not-in-map-poll", kOutOfSync}}));
  NodeStatus st = n.node->Status(Background());
  EXPECT_EQ(st.State, "已连接");
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Error, kOutOfSync);
  // Clearing the warning must clear the error on the next call, so Status has to read the health
  // afresh and keep no earlier cause.
  n.f.srv->SetHealth(HealthWith("Running", {}));
  EXPECT_EQ(n.node->Status(Background()).Error, "");
  // Both a control cause and a client error are present here, which shows that the client error
  // wins.
  n.f.srv->SetHealth(HealthWith("Running", {{"not-in-map-poll", kOutOfSync}}));
  n.client().status_err = NewError("local API unreachable");
  EXPECT_EQ(n.node->Status(Background()).Error, "local API unreachable");
}

// While a login waits, the status tells why; when the wait runs out, the
// login's error leads with that cause (and still wraps Up's error). A start
// that fails for its own reason keeps that reason.
TEST(NodeTest, AWaitingLoginTellsWhy) {
  Fixture f;
  f.srv->hold_up = true;
  f.srv->client.status.BackendState = "NeedsLogin";
  f.srv->SetHealth(HealthWith("NeedsLogin", {{"login-state", kRefused}}));
  Config cfg;
  cfg.AuthKey = "k";
  Node node(cfg, f.Factory());
  auto [ctx, cancel] = platform::WithCancel(Background());
  Error err;
  // Start blocks in the fake's Up, so it runs on its own thread. ctx is a structured binding and
  // is copied into the closure; err is shared by reference and may be read only after the join.
  std::thread start([&, ctx = ctx] { err = node.Start(ctx); });
  ASSERT_TRUE(f.srv->up_waits.WaitFor(30 * platform::Second));
  NodeStatus st = node.Status(Background());
  EXPECT_EQ(st.State, "需要登录");
  EXPECT_EQ(st.Error, kRefused);
  cancel();  // the login's deadline
  start.join();
  EXPECT_EQ(err.Message(), std::string("Veldrosin 启动失败：") + kRefused);
  // The message shows the cause in place of Up's text, yet the error chain must still lead to
  // ErrCanceled so that callers can recognise a cancelled login.
  EXPECT_TRUE(platform::Is(err, platform::ErrCanceled)) << err.Message();
  EXPECT_EQ(f.srv->closes, 1);

  Fixture g;
  // The same login warning is raised, but this error wraps no context error, so the cause must not
  // displace it.
  g.srv->up_err = NewError("vdnet.Up: backend: boom");
  g.srv->SetHealth(HealthWith("NeedsLogin", {{"login-state", kRefused}}));
  Node other(cfg, g.Factory());
  EXPECT_EQ(other.Start(Background()).Message(), "Veldrosin 启动失败：vdnet.Up: backend: boom");

  // The wait saw the deadline pass before the caller's context ended.
  Fixture h;
  // The caller's context is still live here. The decision to lead with the cause must therefore
  // look at the error chain and not only at the context passed to Start.
  h.srv->up_err = platform::Errorf("vdnet.Up: waiting for Running: %w", platform::ErrDeadlineExceeded);
  h.srv->SetHealth(HealthWith("NeedsLogin", {{"login-state", kRefused}}));
  Node late(cfg, h.Factory());
  Error late_err = late.Start(Background());
  EXPECT_EQ(late_err.Message(), std::string("Veldrosin 启动失败：") + kRefused);
  EXPECT_TRUE(platform::Is(late_err, platform::ErrDeadlineExceeded)) << late_err.Message();
}

TEST(NodeTest, SetExitNode) {
  struct Case {
    const char* target;
    std::string want_id;  // set when the ID is edited
    std::string want_ip;  // set when the address is edited
    std::string want_err;
  } cases[] = {
      {"GATEWAY.", "nStable1CNTRL", "", ""},
      {"gateway.example.veld.net", "nStable1CNTRL", "", ""},
      {"  Laptop.Example.Veld.Net. ", "nOther", "", ""},
      {"100.64.0.3", "nOther", "", ""},
      {"nstable1cntrl", "nStable1CNTRL", "", ""},  // sent as the record spells it
      {"100.64.0.77", "", "100.64.0.77", ""},
      {"nowhere", "", "", "veldnet 里找不到出口节点 \"nowhere\"（请用节点名、VeldDNS 全名或 IP）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A fresh node for each case keeps edits down to the one edit under test.
    StartedNode n;
    Error err = n.node->SetExitNode(Background(), c.target, true);
    if (!c.want_err.empty()) {
      EXPECT_EQ(err.Message(), c.want_err);
      EXPECT_TRUE(n.client().edits.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(n.client().edits.size(), 1u);
    const ipn::MaskedPrefs& e = n.client().edits[0];
    EXPECT_TRUE(e.ExitNodeAllowLANAccessSet);
    EXPECT_TRUE(e.Prefs.ExitNodeAllowLANAccess);
    // Exactly the field that was chosen may carry its mask flag; a flag set on the other one would
    // overwrite that preference with an empty value.
    EXPECT_EQ(e.ExitNodeIDSet, !c.want_id.empty());
    EXPECT_EQ(e.Prefs.ExitNodeID.String(), c.want_id);
    EXPECT_EQ(e.ExitNodeIPSet, !c.want_ip.empty());
    EXPECT_EQ(e.Prefs.ExitNodeIP.IsValid() ? e.Prefs.ExitNodeIP.String() : "", c.want_ip);
  }
}

TEST(NodeTest, SetExitNodeFailuresAndClearing) {
  StartedNode n;
  n.client().status.BackendState = "NeedsLogin";
  // A named target needs a connected node, because it is resolved through the peer list. No edit
  // is sent, which is why the clearing below finds exactly one.
  EXPECT_EQ(n.node->SetExitNode(Background(), "gateway", false), ErrNotConnected);
  // Clearing needs no status and works in any state.
  n.client().status_err = NewError("boom");
  ASSERT_FALSE(n.node->SetExitNode(Background(), "", false));
  ASSERT_EQ(n.client().edits.size(), 1u);
  // e points into the vector, and a later edit may reallocate it, so it is used only before the
  // next successful clearing or naming.
  const ipn::MaskedPrefs& e = n.client().edits[0];
  // All three mask flags must be set although the values are empty: the flags are what makes the
  // edit erase the ID and the address instead of leaving them alone.
  EXPECT_TRUE(e.ExitNodeIDSet && e.ExitNodeIPSet && e.ExitNodeAllowLANAccessSet);
  EXPECT_EQ(e.Prefs.ExitNodeID.String(), "");
  EXPECT_FALSE(e.Prefs.ExitNodeIP.IsValid());
  EXPECT_EQ(n.node->SetExitNode(Background(), "gateway", false).Message(), "查 veldnet 状态失败：boom");
  n.client().status_err = {};
  n.client().status.BackendState = "Running";
  n.client().edit_err = NewError("denied");
  EXPECT_EQ(n.node->SetExitNode(Background(), "gateway", false).Message(), "设置出口节点失败：denied");
  // For a named target the edit's error gets a prefix, while clearing returns it bare.
  EXPECT_EQ(n.node->SetExitNode(Background(), "", false).Message(), "denied");  // unchanged
}

TEST(NodeTest, ExitNodeAtStart) {
  Config cfg;
  cfg.AuthKey = "k";
  cfg.ExitNode = "nowhere";
  // The constructor expects Start to succeed, so an exit node that cannot be resolved must not
  // fail the start; it is only written to the log.
  StartedNode n(cfg);
  EXPECT_NE(n.node->Logs().find("启动时设置出口节点失败：veldnet 里找不到出口节点 \"nowhere\""), std::string::npos)
      << n.node->Logs();
}

TEST(NodeTest, Ping) {
  StartedNode n;
  n.client().ping.LatencySeconds = 0.0125;
  auto ms = n.node->Ping(Background(), "Gateway.");
  ASSERT_TRUE(ms.ok()) << ms.error().Message();
  // The backend reports seconds and Ping returns milliseconds: 0.0125 s becomes 12.5.
  EXPECT_DOUBLE_EQ(*ms, 12.5);
  EXPECT_EQ(n.client().pinged.back().String(), "100.64.0.2");
  // An address that no peer has is pinged directly, without a lookup error.
  ASSERT_TRUE(n.node->Ping(Background(), "100.64.9.9").ok());
  EXPECT_EQ(n.client().pinged.back().String(), "100.64.9.9");
  // Unlike SetExitNode, Ping does not accept a stable ID. The message quotes the target in its
  // normalised, lowercase form.
  EXPECT_EQ(n.node->Ping(Background(), "nStable1CNTRL").error().Message(), "veldnet 里找不到节点 \"nstable1cntrl\"");
  n.client().ping.Err = "no matching peer";
  EXPECT_EQ(n.node->Ping(Background(), "laptop").error().Message(), "ping 失败：no matching peer");
  n.client().ping_err = NewError("timeout");
  EXPECT_EQ(n.node->Ping(Background(), "laptop").error().Message(), "ping 失败：timeout");
  // The state still says Running, but without an own address the node counts as not connected. The
  // ping_err left over from above is not reached, because this check comes first.
  n.client().status.VeldrosinIPs.clear();
  EXPECT_EQ(n.node->Ping(Background(), "laptop").error(), ErrNotConnected);
}

TEST(NodeTest, LookupAndLogout) {
  StartedNode n;
  auto addrs = n.node->LookupIP(Background(), " Host.Example ");
  ASSERT_TRUE(addrs.ok());
  EXPECT_EQ(n.f.srv->looked_up, " Host.Example ");  // passed unchanged
  n.f.srv->lookup_err = NewError("no such host");
  EXPECT_EQ(n.node->LookupIP(Background(), "h").error().Message(), "veldnet DNS 查询 \"h\" 失败：no such host");
  ASSERT_FALSE(n.node->Logout(Background()));
  EXPECT_EQ(n.client().sent, std::vector<std::string>{"POST /localapi/v0/logout 204"});
  n.client().send_err = NewError("status 500");
  EXPECT_EQ(n.node->Logout(Background()).Message(), "登出失败：status 500");
}

// Runs f on a thread of its own; Returned tells whether it returns while
// the test holds the node in some wait. The thread is joined at the end.
class Call {
 public:
  // The closure captures this, so a Call cannot be moved; its atomic member rules that out as
  // well.
  explicit Call(std::function<void()> f) : t_([this, f = std::move(f)] {
      f();
      // Set after f has returned. The atomic store and the load in Returned make f's plain writes
      // visible to a test that saw true, so results may be read before the join.
      done_ = true;
    }) {}
  // Waits for f without a limit, so whatever f is parked on has to be released before the Call
  // goes out of scope.
  ~Call() { t_.join(); }
  bool Returned() { return vdtest::WaitUntil([this] { return done_.load(); }); }

 private:
  // Declared before t_ because members are initialised in that order: the thread may start at once
  // and must find the flag ready.
  std::atomic<bool> done_{false};
  std::thread t_;
};

// While a Start waits for a node that never runs, nothing else waits for it:
// Status answers from the starting node (its login URL included), a second
// Start fails at once, every other call is refused as before a start, and
// the wait ends either by the caller's context (the server is closed and the
// node may start again) or by Close (the node is finished).
TEST(NodeTest, StartWaitsWithoutHoldingTheNode) {
  enum class End { kCallerCancels, kClose };
  struct Case {
    const char* name;
    End end;
    std::string want_err;
    bool closed;  // the node refuses another start
    std::string backend, want_state;
  } cases[] = {
      {"caller's context ends", End::kCallerCancels, "Veldrosin 启动失败：context canceled", false, "NeedsLogin",
       "需要登录"},
      // A backend without a state yet belongs to a node that is starting.
      {"close", End::kClose, "Veldrosin 登录已取消", true, "NoState", "启动中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.srv->hold_up = true;
    f.srv->client.status.BackendState = c.backend;
    f.srv->client.status.AuthURL = "https://login.example/a";
    Config cfg;
    cfg.AuthKey = "k";
    Node node(cfg, f.Factory());
    auto [start_ctx, cancel] = platform::WithCancel(Background());
    // A plain variable for the lambda below to capture by reference, in place of the structured
    // binding.
    const Context ctx = start_ctx;
    Error start_err;
    {
      // The enclosing block ends with this thread's join, which is what allows start_err and
      // closes to be read after it.
      Call start([&] { start_err = node.Start(ctx); });
      ASSERT_TRUE(f.srv->up_waits.WaitFor(30 * platform::Second));

      NodeStatus st;
      Error again, exit, logout;
      Result<double> ping = ErrNotStarted;
      Result<std::vector<Addr>> lookup = ErrNotStarted;
      // Declared after the results it writes, so it is destroyed, and its thread joined, before
      // they go away.
      Call others([&] {
        st = node.Status(Background());
        again = node.Start(Background());
        exit = node.SetExitNode(Background(), "", false);
        ping = node.Ping(Background(), "gateway");
        lookup = node.LookupIP(Background(), "gateway");
        logout = node.Logout(Background());
      });
      EXPECT_TRUE(others.Returned()) << "a call waited for the start";
      // On its own FromIPNStatus labels NoState as "未启动"; while a start is pending the node has to
      // report "启动中" instead.
      EXPECT_EQ(st.State, c.want_state);
      EXPECT_EQ(st.BackendState, c.backend);
      EXPECT_EQ(st.AuthURL, "https://login.example/a");
      EXPECT_EQ(again, ErrStarting);
      EXPECT_EQ(exit, ErrNotStarted);
      EXPECT_EQ(ping.error(), ErrNotStarted);
      EXPECT_EQ(lookup.error(), ErrNotStarted);
      EXPECT_EQ(logout, ErrNotStarted);
      EXPECT_TRUE(f.srv->client.edits.empty());

      if (c.end == End::kCallerCancels) {
        cancel();
      } else {
        // The caller's context is not cancelled on this path, so Start can return only if Close
        // ends the context that the node itself passed to Up.
        EXPECT_FALSE(node.Close());
      }
      EXPECT_TRUE(start.Returned());
    }
    cancel();
    EXPECT_EQ(start_err.Message(), c.want_err);
    // Start's failure path and Close both have reason to close the server; it must happen once
    // between them.
    EXPECT_EQ(f.srv->closes, 1);
    EXPECT_EQ(node.Status(Background()).State, "未启动");
    // Changed only after the start thread has ended, since the fake reads the flag without a lock.
    f.srv->hold_up = false;
    Error next = node.Start(Background());
    if (c.closed) {
      EXPECT_EQ(next.Message(), "节点已关闭，不能重用");
      EXPECT_EQ(f.built, 1);
    } else {
      EXPECT_FALSE(next) << next.Message();
      EXPECT_EQ(f.built, 2);
    }
  }
}

// While the server is still being built (its local API would wait for the
// build), Status says the node is starting without asking it.
TEST(NodeTest, StatusDuringTheBuildDoesNotWaitForIt) {
  Fixture f;
  f.srv->hold_start = true;
  // The client would answer "已连接" if it were asked, so "启动中" with NoState below shows that Status
  // answered from the node's own knowledge.
  f.srv->client.status = RunningStatus();
  Config cfg;
  cfg.AuthKey = "k";
  Node node(cfg, f.Factory());
  Error start_err;
  {
    Call start([&] { start_err = node.Start(Background()); });
    ASSERT_TRUE(f.srv->start_waits.WaitFor(30 * platform::Second));
    NodeStatus st;
    {
      Call status([&] { st = node.Status(Background()); });
      EXPECT_TRUE(status.Returned()) << "Status waited for the build";
    }
    EXPECT_EQ(st.State, "启动中");
    EXPECT_EQ(st.BackendState, "NoState");
    EXPECT_FALSE(st.Connected);
    // Must come before the block closes, where start is joined. hold_start stays true and the
    // Status at the end goes through the fake's Start again, so the event has to remain set after
    // its first waiter.
    f.srv->release_start.Set();
  }
  ASSERT_FALSE(start_err) << start_err.Message();
  EXPECT_EQ(node.Status(Background()).State, "已连接");
}

// An exit-node edit that takes long keeps neither Status nor Close waiting.
TEST(NodeTest, ASlowExitNodeEditHoldsNothingElse) {
  StartedNode n;
  n.client().hold_edit = true;
  Error edit_err;
  {
    Call edit([&] { edit_err = n.node->SetExitNode(Background(), "", false); });
    ASSERT_TRUE(n.client().edit_waits.WaitFor(30 * platform::Second));
    NodeStatus st;
    {
      Call status([&] { st = n.node->Status(Background()); });
      EXPECT_TRUE(status.Returned()) << "Status waited for the edit";
    }
    EXPECT_EQ(st.State, "已连接");
    // Lets the parked edit finish before the Call joins its thread. The fake records the edit only
    // after this point, hence the count is checked outside the block.
    n.client().release_edit.Set();
  }
  EXPECT_FALSE(edit_err) << edit_err.Message();
  EXPECT_EQ(n.client().edits.size(), 1u);
}

TEST(NodeTest, LogBuffer) {
  Config cfg;
  cfg.AuthKey = "SECRET";
  // Never started, so the default factory is not used; the log function and its buffer work
  // without a server.
  Node node(cfg);
  logger::Logf logf = node.UserLogf();
  logf("a SECRET b SECRETSECRET");
  // Adjacent occurrences are masked separately, and a newline is added to the line.
  EXPECT_EQ(node.Logs(), "a [auth-key 已隐藏] b [auth-key 已隐藏][auth-key 已隐藏]\n");
  // Fill to exactly 65536 bytes: not emptied; one more line past it is.
  std::string filler(65536 - node.Logs().size() - 1, 'x');
  // The filler goes in as an argument, not as the format. Its length leaves one byte for the
  // newline that the log adds, so the total is exactly 65536.
  logf("%s", filler);
  ASSERT_EQ(node.Logs().size(), 65536u);
  logf("y");
  // The size is checked before a line is added, not after: at 65536 the buffer is not yet over the
  // limit, so "y" and its newline bring it to 65538. Only the next line finds it too large,
  // empties it and stands alone.
  EXPECT_EQ(node.Logs().size(), 65538u);
  logf("fresh");
  EXPECT_EQ(node.Logs(), "fresh\n");
}

}  // namespace
}  // namespace vd::sidecar
