#include "sidecar/node.h"

#include <optional>

#include "ipn/backend.h"
#include "ipn/store.h"
#include "ipn/store/store.h"
#include "paths/paths.h"
#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "sidecar/cause.h"

namespace vd::sidecar {

using platform::Errorf;
using platform::NewError;
using platform::Sprintf;
namespace strings = platform::strings;

const Error ErrNotStarted = NewError("Veldrosin 节点还没启动");
const Error ErrNotConnected = NewError("Veldrosin 还没连上：请先登录并等状态变成已连接");
const Error ErrStarting = NewError("Veldrosin 正在登录：请等这次登录结束，或先登出");
const Error ErrStartCancelled = NewError("Veldrosin 登录已取消");

namespace {

const Error ErrNeedsLogin = NewError(
    "Veldrosin 需要登录：没有 auth key，本地也没有旧登录状态。请在 Veldrosin 后台生成一个 auth key "
    "后填入，或点“登录”去浏览器开授权链接");
const Error ErrClosedNode = NewError("节点已关闭，不能重用");
const Error ErrBadAuthKey = NewError("auth key 里不应有空格或换行（是不是多复制了空白？）");

constexpr std::string_view kMaskedKey = "[auth-key 已隐藏]";
constexpr size_t kMaxLogBuffer = 65536;

bool HostnameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Trimmed, lower case, one trailing dot dropped.
std::string NormaliseTarget(std::string_view target) {
  return std::string(TrimOneDot(strings::Lower(strings::TrimSpace(target))));
}

// The backend state a status names in its text form; nullopt for a text that
// names no state.
std::optional<ipn::State> BackendState(const ipnstate::Status& st) {
  using ipn::State;
  for (State s : {State::NoState, State::InUseOtherUser, State::NeedsLogin, State::NeedsMachineAuth, State::Stopped,
                  State::Starting, State::Running}) {
    if (st.BackendState == ipn::String(s)) return s;
  }
  return std::nullopt;
}

bool Connected(const ipnstate::Status& st) {
  return BackendState(st) == ipn::State::Running && !st.VeldrosinIPs.empty();
}

}  // namespace

Error Config::Validate() const {
  for (unsigned char c : Hostname) {
    if (!HostnameChar(c)) return Errorf("主机名 %q 含非法字符（只允许字母、数字、-、.）", Hostname);
  }
  if (!ControlURL.empty() && !ControlURL.starts_with("http://") && !ControlURL.starts_with("https://")) {
    return Errorf("control 地址 %q 须以 http:// 或 https:// 开头", ControlURL);
  }
  if (AuthKey.find_first_of(" \n") != std::string::npos) return ErrBadAuthKey;
  return {};
}

std::string Config::EffectiveDir() const {
  if (!Dir.empty()) return Dir;
  auto base = paths::UserConfigDir();
  if (!base.ok() || base->empty()) return "Plov/veldrosin";
  std::string dir = *base;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/Plov/veldrosin";
}

bool HasStoredLogin(const std::string& dir) {
  auto state = store::ReadStateFile(dir + "/" + std::string(kStateFileName));
  if (!state.ok()) return false;
  const std::string_view prefs = ipn::CurrentProfilePrefs(*state);
  if (prefs.empty()) return false;
  auto node_key = ipn::StoredNodeKey(prefs);
  return node_key.ok() && !node_key->IsZero();
}

NodeStatus FromIPNStatus(const ipnstate::Status& st) {
  NodeStatus out;
  out.BackendState = st.BackendState;
  out.AuthURL = st.AuthURL;
  switch (BackendState(st).value_or(ipn::State::InUseOtherUser)) {
    case ipn::State::NoState:
      out.State = "未启动";
      break;
    case ipn::State::Running:
      out.Connected = !st.VeldrosinIPs.empty();
      out.State = out.Connected ? "已连接" : "启动中";
      break;
    case ipn::State::Starting:
      out.State = "启动中";
      break;
    case ipn::State::Stopped:
      out.State = "已停止";
      break;
    case ipn::State::NeedsLogin:
    case ipn::State::NeedsMachineAuth:
      out.State = "需要登录";
      break;
    case ipn::State::InUseOtherUser:  // and every text that names no state
      out.State = "出错";
      out.Error = "未知的后端状态：" + st.BackendState;
      break;
  }
  if (!st.VeldrosinIPs.empty()) out.IP = st.VeldrosinIPs.front().String();
  if (st.Self) out.Hostname = st.Self->HostName;
  if (st.CurrentVeldnet) {
    out.Veldnet = st.CurrentVeldnet->Name;
    out.DNSSuffix = st.CurrentVeldnet->VeldDNSSuffix;
  }
  if (st.ExitNodeStatus) {
    out.ExitNodeOnline = st.ExitNodeStatus->Online;
    // The last prefix: with an IPv4 and an IPv6 address that is the IPv6 one.
    if (!st.ExitNodeStatus->VeldrosinIPs.empty()) {
      out.ExitNode = st.ExitNodeStatus->VeldrosinIPs.back().Address().String();
    }
  }
  for (const auto& [node_key, p] : st.Peer) {
    if (!p) continue;
    Peer peer;
    peer.ID = p->ID.String();
    peer.Name = p->HostName;
    peer.DNSName = std::string(TrimOneDot(p->DNSName));
    if (!p->VeldrosinIPs.empty()) peer.IP = p->VeldrosinIPs.front().String();
    peer.Online = p->Online;
    peer.IsExitNode = p->ExitNode;
    out.Peers.push_back(std::move(peer));
  }
  return out;
}

Node::Node(Config cfg, ServerFactory factory) : cfg_(std::move(cfg)), factory_(std::move(factory)) {}

Node::~Node() {
  // A server still running would log through this node after it is gone.
  // Close fails only for a server already closed, which this one is not.
  if (srv_ && !closed_) (void)srv_->Close();
}

std::shared_ptr<Node> New(Config cfg, ServerFactory factory) {
  return std::make_shared<Node>(std::move(cfg), std::move(factory));
}

logger::Logf Node::UserLogf() {
  // The node outlives its server (Close, then destruction), so the server's
  // tasks may log through this pointer until the server is closed.
  return logger::Logf::FromLines([this](std::string_view line) { Logf(line); });
}

void Node::Logf(std::string_view text) {
  std::string line(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const std::string& key = cfg_.AuthKey;
  if (!key.empty()) {
    std::string masked;
    size_t pos = 0;
    for (size_t hit; (hit = line.find(key, pos)) != std::string::npos; pos = hit + key.size()) {
      masked.append(line, pos, hit - pos);
      masked.append(kMaskedKey);
    }
    masked.append(line, pos);
    line = std::move(masked);
  }
  platform::MutexLock lock(log_mu_);
  if (logs_.size() > kMaxLogBuffer) logs_.clear();
  logs_ += line;
  logs_ += '\n';
}

std::string Node::Logs() const {
  platform::MutexLock lock(log_mu_);
  return logs_;
}

Error Node::Start(const Context& ctx) {
  std::shared_ptr<NodeServer> srv;
  Context wait_ctx;
  {
    platform::MutexLock lock(mu_);
    if (started_) return {};
    if (closed_) return ErrClosedNode;
    if (starting_) return ErrStarting;
    if (Error err = cfg_.Validate()) return err;
    const std::string dir = cfg_.EffectiveDir();
    if (cfg_.AuthKey.empty() && !HasStoredLogin(dir)) return ErrNeedsLogin;

    ServerOptions opts;
    opts.Dir = dir;
    opts.Hostname = cfg_.Hostname.empty() ? std::string(kDefaultHostname) : cfg_.Hostname;
    opts.AuthKey = cfg_.AuthKey;
    opts.ControlURL = cfg_.ControlURL;
    opts.Ephemeral = cfg_.Ephemeral;
    opts.UserLogf = UserLogf();
    opts.Logf = logger::Logf();  // discards every line
    auto built = factory_(opts);
    if (!built.ok()) return Errorf("Veldrosin 启动失败：%w", built.error());
    srv = std::move(*built);
    srv_ = srv;
    starting_ = true;
    auto [c, cancel] = platform::WithCancel(ctx);
    wait_ctx = std::move(c);
    cancel_start_ = std::move(cancel);
  }

  // The wait, which may last until ctx ends, holds no lock. The one-time
  // initialisation comes first on its own, so that Status can tell a server
  // still being built (whose local API would make it wait) from one that
  // answers; Up returns its failure again, in Up's words.
  if (!srv->Start()) {
    platform::MutexLock lock(mu_);
    initialised_ = true;
  }
  Error err = srv->Up(wait_ctx);
  // Why the node never ran, told before its server goes: a login that runs
  // out of time leads its error with what the backend knows of the cause.
  // The wait may see its deadline pass (a connection deadline taken from
  // ctx) a moment before ctx's own timer ends ctx.
  const bool ran_out = ctx.Err() || platform::Is(err, platform::ErrDeadlineExceeded);
  const std::string cause = err && ran_out ? ControlCause(srv->Health()) : std::string();
  bool closed;
  {
    platform::MutexLock lock(mu_);
    closed = closed_;
  }
  // A failed start leaves no server running. When a Close ended the wait,
  // that Close closes the server once this Start is done with it.
  // Close of a server never closed before does not fail.
  if (err && !closed) (void)srv->Close();
  {
    platform::MutexLock lock(mu_);
    starting_ = false;
    cancel_start_();  // releases the wait's context
    cancel_start_ = nullptr;
    start_done_.SignalAll();
    if (closed_) return ErrStartCancelled;
    if (err) {
      srv_.reset();
      initialised_ = false;
      if (!cause.empty()) return platform::WrapError("Veldrosin 启动失败：" + cause, {err});
      return Errorf("Veldrosin 启动失败：%w", err);
    }
    started_ = true;
  }
  if (!cfg_.ExitNode.empty()) {
    platform::MutexLock edit(edit_mu_);
    if (Error err = SetExitNodeOn(*srv, ctx, cfg_.ExitNode, cfg_.ExitNodeAllowLAN)) {
      Logf(Sprintf("启动时设置出口节点失败：%v", err));
    }
  }
  return {};
}

Result<std::shared_ptr<NodeServer>> Node::StartedServer() {
  platform::MutexLock lock(mu_);
  if (!started_ || !srv_) return ErrNotStarted;
  return srv_;
}

Result<std::shared_ptr<NodeServer>> Node::ClientServer() {
  auto srv = StartedServer();
  if (!srv.ok()) return srv;
  if (Error err = (*srv)->Start()) return err;
  return srv;
}

NodeStatus Node::Status(const Context& ctx) {
  NodeStatus out;
  std::shared_ptr<NodeServer> srv;
  bool starting = false, building = false;
  {
    platform::MutexLock lock(mu_);
    if (srv_ && !closed_ && (started_ || starting_)) {
      srv = srv_;
      starting = starting_;
      building = starting_ && !initialised_;
    }
  }
  if (building) {
    // No backend exists yet to ask; the node is on its way.
    out.State = "启动中";
    out.BackendState = ipn::String(ipn::State::NoState);
    return out;
  }
  if (!srv || srv->Start()) {
    out.State = "未启动";
    out.BackendState = ipn::String(ipn::State::NoState);
    return out;
  }
  auto st = srv->LocalAPIClient().Status(ctx);
  if (!st.ok()) {
    out.State = "出错";
    out.Error = st.error().Message();
    return out;
  }
  out = FromIPNStatus(*st);
  // A backend that has not got going yet belongs to a node on its way.
  if (starting && out.State == "未启动") out.State = "启动中";
  // The state is the backend's own even when it is wrong about the control
  // plane (Running with every map poll failing); the error says so.
  if (out.Error.empty()) out.Error = ControlCause(srv->Health());
  return out;
}

Error Node::SetExitNode(const Context& ctx, std::string_view target, bool allow_lan) {
  // Edits follow one another; none holds mu_, so a slow one never keeps
  // Status, Ping or Close waiting.
  platform::MutexLock edit(edit_mu_);
  auto srv = StartedServer();
  if (!srv.ok()) return srv.error();
  return SetExitNodeOn(**srv, ctx, target, allow_lan);
}

Error Node::SetExitNodeOn(NodeServer& srv, const Context& ctx, std::string_view target, bool allow_lan) {
  if (Error err = srv.Start()) return err;
  LocalClient& lc = srv.LocalAPIClient();
  ipn::MaskedPrefs edit;
  edit.Prefs.ExitNodeAllowLANAccess = allow_lan;
  edit.ExitNodeAllowLANAccessSet = true;
  if (target.empty()) {
    edit.ExitNodeIDSet = true;
    edit.ExitNodeIPSet = true;
    return lc.EditPrefs(ctx, edit);
  }
  auto st = lc.Status(ctx);
  if (!st.ok()) return Errorf("查 veldnet 状态失败：%w", st.error());
  if (!Connected(*st)) return ErrNotConnected;
  const std::string want = NormaliseTarget(target);
  for (const auto& [node_key, p] : st->Peer) {
    if (!p) continue;
    bool match = want == strings::Lower(TrimOneDot(p->DNSName)) || want == strings::Lower(p->HostName) ||
                 want == strings::Lower(p->ID.String()) ||
                 (!p->VeldrosinIPs.empty() && want == strings::Lower(p->VeldrosinIPs.front().String()));
    if (!match) continue;
    edit.Prefs.ExitNodeID = p->ID;
    edit.ExitNodeIDSet = true;
    if (Error err = lc.EditPrefs(ctx, edit)) return Errorf("设置出口节点失败：%w", err);
    return {};
  }
  auto ip = platform::net::ParseAddr(want);
  if (!ip.ok()) return Errorf("veldnet 里找不到出口节点 %q（请用节点名、VeldDNS 全名或 IP）", want);
  edit.Prefs.ExitNodeIP = *ip;
  edit.ExitNodeIPSet = true;
  if (Error err = lc.EditPrefs(ctx, edit)) return Errorf("设置出口节点失败：%w", err);
  return {};
}

Result<double> Node::Ping(const Context& ctx, std::string_view target) {
  auto srv = ClientServer();
  if (!srv.ok()) return srv.error();
  LocalClient& lc = (*srv)->LocalAPIClient();
  auto st = lc.Status(ctx);
  if (!st.ok()) return Errorf("查 veldnet 状态失败：%w", st.error());
  if (!Connected(*st)) return ErrNotConnected;
  const std::string want = NormaliseTarget(target);
  Addr ip;
  if (auto parsed = platform::net::ParseAddr(want); parsed.ok()) {
    ip = *parsed;
  } else {
    for (const auto& [node_key, p] : st->Peer) {
      if (p && (want == strings::Lower(TrimOneDot(p->DNSName)) || want == strings::Lower(p->HostName))) {
        if (!p->VeldrosinIPs.empty()) ip = p->VeldrosinIPs.front();
        break;
      }
    }
    if (!ip.IsValid()) return Errorf("veldnet 里找不到节点 %q", want);
  }
  auto res = lc.PingWithOpts(ctx, ip, "disco", 0);
  if (!res.ok()) return Errorf("ping 失败：%w", res.error());
  if (!res->Err.empty()) return Errorf("ping 失败：%s", res->Err);
  return res->LatencySeconds * 1000;
}

Result<std::vector<Addr>> Node::LookupIP(const Context& ctx, std::string_view host) {
  auto srv = StartedServer();
  if (!srv.ok()) return srv.error();
  auto addrs = (*srv)->LookupIP(ctx, "ip", host);
  if (!addrs.ok()) return Errorf("veldnet DNS 查询 %q 失败：%w", host, addrs.error());
  return addrs;
}

Error Node::Logout(const Context& ctx) {
  auto srv = ClientServer();
  if (!srv.ok()) return srv.error();
  if (Error err = (*srv)->LocalAPIClient().Send(ctx, "POST", "/localapi/v0/logout", 204)) {
    return Errorf("登出失败：%w", err);
  }
  return {};
}

Error Node::Close() {
  std::shared_ptr<NodeServer> srv;
  {
    platform::MutexLock lock(mu_);
    if (!srv_) return {};
    started_ = false;
    closed_ = true;
    // A Start still waiting gives up; it leaves the server to this Close.
    if (cancel_start_) cancel_start_();
    start_done_.Wait(mu_, [this]() REQUIRES(mu_) { return !starting_; });
    srv = srv_;
  }
  return srv->Close();
}

}  // namespace vd::sidecar
