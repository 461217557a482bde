/*
 * Turns the server URL into a host and ports, keeps one HTTP/2 session to control and sends
 * requests over it. A JSON request passes through doJSON to Do, which asks getConn for a session;
 * getConn calls dial when the current one is missing or takes no more requests. Dials run one at a
 * time under dialMu_, while the closed flag, the pool and the current session are guarded by the
 * state's own lock. That lock is released before a connection is closed, because the connection's
 * close callback takes it again.
 */
#include "control/vd2021/client.h"

#include <algorithm>
#include <vector>

#include "control/controlhttp/controlhttp.h"
#include "platform/fmt/fmt.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"
#include "platform/net/forwarding_conn.h"
#include "util/httpbody/httpbody.h"
#include "vdtime/clock.h"

namespace vd::vd2021 {

namespace {

constexpr uint16_t kCapabilityVersion = 152;
// Returned for a request made after Close, and for one whose dial was still running when Close
// came.
const Error kClosed = platform::NewError("noise client closed");

// The connection the HTTP/2 layer owns: it shares the pooled Conn, which
// Client::Close may close at any time.
using ConnRef = net::ForwardingConn<Conn, std::shared_ptr<Conn>>;

// Nothing is resolved here: a name other than "localhost" does not parse as an address and counts
// as public, even if it leads to a private one.
bool IsPrivateHost(const std::string& host) {
  if (host == "localhost") return true;
  auto a = platform::net::ParseAddr(host);
  return a.ok() && (a->IsPrivate() || a->IsLoopback());
}

}  // namespace

void AddLBHeader(http::Request& req, const key::NodePublic& node_key) {
  if (node_key.IsZero()) return;
  req.header.Add("Vd-Lb", node_key.String());
}

platform::Duration dialTimeout(const veldcfg::ControlDialPlan* plan) {
  if (plan == nullptr) return 10 * platform::Second;
  double secs = 5;
  // Delay and time-out are added per candidate before the largest is taken. A start delay of 2 and
  // a time-out of 5 give 7, and with the 5 s margin 12 s. Since secs starts at 5, a plan with
  // short or no candidates yields 10 s.
  for (const auto& c : plan->Candidates) secs = std::max(secs, c.DialStartDelaySec + c.DialTimeoutSec);
  secs = std::clamp(secs + 5, 5.0, 60.0);
  return platform::Duration(static_cast<int64_t>(secs * 1e9));
}

// logf_ reads opts_, because the parameter has been moved from by then. This relies on opts_ being
// declared before logf_ in the class.
Client::Client(ClientOpts opts) : opts_(std::move(opts)), logf_(opts_.Logf ? opts_.Logf : logger::StdLogf()) {}

Client::~Client() { (void)Close(); }  // always succeeds

Result<std::unique_ptr<Client>> Client::NewClient(ClientOpts opts) {
  if (opts.ServerURL.empty()) return platform::NewError("ServerURL is required");
  if (opts.PrivKey.IsZero()) return platform::NewError("PrivKey is required");
  if (opts.ServerPubKey.IsZero()) return platform::NewError("ServerPubKey is required");
  if (!opts.Dialer) return platform::NewError("Dialer is required");
  auto u = http::ParseURL(opts.ServerURL);
  if (!u.ok()) return platform::Errorf("invalid ClientOpts.ServerURL: %w", u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return platform::NewError("invalid ServerURL scheme, must be http or https");
  }
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Client> c(new Client(std::move(opts)));
  c->host_ = u->Hostname();
  const std::string port = u->Port();
  const bool is_private = IsPrivateHost(c->host_);
  if (!port.empty()) {
    if (u->scheme == "https") {
      c->httpsPort_ = port;
    } else {
      c->httpPort_ = port;
      if (is_private) {
        c->logf_("setting empty HTTPS port with http scheme and private host %s", c->host_);
      } else {
        c->httpsPort_ = "443";
      }
    }
  } else {
    c->httpPort_ = "80";
    if (!(u->scheme == "http" && is_private)) c->httpsPort_ = "443";
  }
  return c;
}

Result<std::shared_ptr<Conn>> Client::dial(const Context& ctx) {
  // Fetched once per dial, so the time limit and the dialer work from the same plan.
  std::shared_ptr<const veldcfg::ControlDialPlan> plan = opts_.DialPlan ? opts_.DialPlan() : nullptr;
  auto [dctx, cancel] = platform::WithTimeout(ctx, dialTimeout(plan.get()));
  controlhttp::Dialer d;
  d.Hostname = host_;
  d.HTTPPort = httpPort_;
  d.HTTPSPort = httpsPort_.empty() ? "none" : httpsPort_;
  d.MachineKey = opts_.PrivKey;
  d.ControlKey = opts_.ServerPubKey;
  d.ProtocolVersion = opts_.ProtocolVersion != 0 ? opts_.ProtocolVersion : kCapabilityVersion;
  // The callback holds its own reference to the dialer and does not touch the client.
  d.SystemDial = [dialer = opts_.Dialer](const Context& c, const std::string& network, const std::string& addr) {
    return dialer->SystemDial(c, network, addr);
  };
  d.DNSCache = opts_.DNSCache;
  d.DialPlan = plan;
  d.Logf = logf_;
  d.NetMon = opts_.NetMon;
  d.HealthTracker = opts_.HealthTracker;
  d.ExtraRootCAs = opts_.ExtraRootCAs;
  auto noise = d.Dial(dctx);
  cancel();
  if (!noise.ok()) return noise.error();

  std::shared_ptr<Conn> conn;
  {
    platform::MutexLock lock(st_->mu);
    const uint64_t handle = ++st_->nextHandle;
    // The state owns the pool and the pool owns the connection, so a strong reference to the state
    // here would form a cycle. The callback locks mu, so a Conn must not be closed by code that
    // holds it. Erasing a handle that Close has already taken out does nothing.
    conn = std::make_shared<Conn>(std::move(*noise), [weak = std::weak_ptr<State>(st_), handle] {
      if (auto st = weak.lock()) {
        platform::MutexLock lock(st->mu);
        st->connPool.erase(handle);
      }
    });
    st_->connPool.emplace(handle, conn);
    // Adding to the pool and reading the flag happen under one lock. Either Close came first and
    // is noticed here, or it comes later and finds this connection in the pool.
    if (!st_->closed) return conn;
  }
  (void)conn->Close();  // its removal from the pool is all that matters
  return kClosed;
}

Result<std::shared_ptr<platform::http2::ClientConn>> Client::getConn(const Context& ctx) {
  State& st = *st_;
  // The session is asked outside st.mu: its close callback takes st.mu
  // while the session holds its own lock.
  auto usable = [&st]() -> Result<std::shared_ptr<platform::http2::ClientConn>> {
    std::shared_ptr<platform::http2::ClientConn> current;
    {
      platform::MutexLock lock(st.mu);
      if (st.closed) return kClosed;
      current = st.current;
    }
    if (current && current->CanTakeNewRequest()) return current;
    return std::shared_ptr<platform::http2::ClientConn>();
  };
  // usable has three outcomes: an error once the client is closed, a session that takes requests,
  // or a null pointer, which means a dial is needed. Only the last one goes on.
  if (auto c = usable(); !c.ok() || *c) return c;
  // One dial at a time: requests that arrive meanwhile take its connection.
  // Only a dial, under dialMu_, replaces the current session.
  platform::MutexLock dial_lock(dialMu_);
  std::shared_ptr<platform::http2::ClientConn> dead;
  if (auto c = usable(); !c.ok() || *c) return c;
  {
    platform::MutexLock lock(st.mu);
    dead = std::move(st.current);
  }
  dead.reset();  // waits for its reader, outside the lock
  auto conn = dial(ctx);
  if (!conn.ok()) return conn.error();
  auto h2 = platform::http2::ClientConn::New(std::make_unique<ConnRef>(*conn));
  if (!h2.ok()) return h2.error();
  std::shared_ptr<platform::http2::ClientConn> fresh = std::move(*h2);
  {
    platform::MutexLock lock(st.mu);
    // Checked again because Close may have run since dial looked. A session stored after that
    // would remain in current with nothing to end it before the next Close.
    if (!st.closed) {
      st.current = fresh;
      return fresh;
    }
  }
  (void)(*conn)->Close();  // closed meanwhile: the session sees its connection go
  return kClosed;
}

Result<http::Response> Client::Do(const Context& ctx, http::Request& req) {
  auto conn = getConn(ctx);
  if (!conn.ok()) return conn.error();
  Result<http::Response> resp = (*conn)->RoundTrip(ctx, req);
  if (resp.ok()) httpbody::LimitSize(*resp, ctx);
  return resp;
}

Result<http::Response> Client::doJSON(const Context& ctx, std::string method, std::string_view path, std::string js,
                                      const key::NodePublic& node_key) {
  // The authority is the bare host; an IPv6 literal keeps its brackets there.
  const std::string authority = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
  auto req = http::NewRequest(std::move(method), "https://" + authority + std::string(path),
                              http::StringBody(std::move(js)));
  if (!req.ok()) return req.error();
  AddLBHeader(*req, node_key);
  req->header.Set("Content-Type", "application/json");
  return Do(ctx, *req);
}

Error Client::Close() {
  std::map<uint64_t, std::shared_ptr<Conn>> pool;
  std::shared_ptr<platform::http2::ClientConn> current;
  {
    platform::MutexLock lock(st_->mu);
    st_->closed = true;
    pool = std::move(st_->connPool);
    // A moved-from map has no guaranteed content, so it is emptied explicitly. A second Close,
    // such as the destructor's, then finds nothing to do.
    st_->connPool.clear();
    current = std::move(st_->current);
  }
  // Each close removes its connection from the (now empty) pool.
  for (auto& [handle, c] : pool) (void)c->Close();  // a failed close leaves nothing to do
  current.reset();
  return {};
}

}  // namespace vd::vd2021
