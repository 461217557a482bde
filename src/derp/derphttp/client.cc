#include "derp/derphttp/client.h"

#include "derp/derphttp/upgrade.h"
#include "derp/derphttp/watch.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "platform/chan/select.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"

namespace vd::derphttp {

using platform::Errorf;
using platform::MutexLock;
using platform::NewError;
namespace bufio = platform::bufio;
namespace tls = platform::tls;

const Error ErrClientClosed = NewError("derphttp.Client closed");
const Error ErrReconnectPending = NewError("derphttp.Client.Send: waiting for a reconnect");

namespace {

constexpr platform::Duration kConnectTimeout = 10 * platform::Second;
constexpr platform::Duration kPingTimeout = 5 * platform::Second;
// The reader holds a whole packet frame, so each frame is parsed in place
// and a stream of frames needs few reads; the writer only carries the
// upgrade request and the handshake (the DERP client gathers its frames
// itself).
constexpr size_t kReadBufSize = derp::MaxPacketSize + derp::kKeyLen;
constexpr size_t kWriteBufSize = 4096;
constexpr size_t kMaxErrorBody = 1024;

// Runs f when the scope ends.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

envknob::KnobGetter<bool>& UseHTTPKnob() {
  static envknob::KnobGetter<bool> knob = envknob::RegisterBool("VD_DEBUG_USE_DERP_HTTP");
  return knob;
}

}  // namespace

void RegisterKnobs() { (void)UseHTTPKnob(); }
bool useHTTPS() { return !UseHTTPKnob()(); }

Client::Client(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon)
    : logf_(std::move(logf)), netMon_(std::move(netMon)), dialer_(netns::NewDialer(logf_, netMon_)) {}

std::unique_ptr<Client> Client::NewRegionClient(const key::NodePrivate& priv, logger::Logf logf,
                                                std::shared_ptr<netmon::Monitor> netMon, RegionFunc region) {
  if (!netMon) platform::Fatal("nil netMon");
  std::unique_ptr<Client> c(new Client(std::move(logf), std::move(netMon)));
  c->privateKey_ = priv;
  c->getRegion_ = std::move(region);
  std::tie(c->ctx_, c->cancelCtx_) = platform::WithCancel(platform::Background());
  return c;
}

std::unique_ptr<Client> Client::NewNetcheckClient(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon) {
  if (!netMon) platform::Fatal("nil netMon");
  return std::unique_ptr<Client>(new Client(std::move(logf), std::move(netMon)));
}

Client::~Client() {
  (void)Close();  // a client closed before fails harmlessly
  tasks_.Wait();
}

void Client::Go(platform::Task f) { tasks_.Go(std::move(f)); }

void Client::SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> sel) {
  addrFamSelAtomic_.Store(std::move(sel));
}

Context Client::newContext() const {
  if (!BaseContext) return platform::Background();
  return BaseContext();
}

bool Client::isClosed() {
  MutexLock lock(mu_);
  return closed_;
}

Error Client::Close() {
  // First, without the lock: a connect holding it is cut short by this.
  if (cancelCtx_) cancelCtx_();
  std::shared_ptr<net::Conn> conn;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrClientClosed;
    closed_ = true;
    conn = netConn_;
    atomicState_.Store(ConnectedState{false, false, true, {}});
  }
  if (conn) (void)conn->Close();  // the DERP client's calls fail from here on
  return Error();
}

Result<Client::Connected> Client::connect(const Context& ctx, const char* label, bool may_dial) {
  MutexLock lock(mu_);
  if (closed_) return ErrClientClosed;
  if (client_) return Connected{client_, connGen_};
  if (!may_dial && lastFailure_) return Errorf("%w after: %v", ErrReconnectPending, lastFailure_);
  atomicState_.Store(ConnectedState{false, true, false, {}});
  Result<Connected> c = connectLocked(ctx, label);
  if (!c) {
    atomicState_.Store(ConnectedState{});
    lastFailure_ = c.error();
  }
  return c;
}

Result<Client::Connected> Client::sendConnect() {
  // A send waiting on the lock while the reader's connect fails finds the
  // failure here and does not dial again behind it.
  return connect(newContext(), "derphttp.Client.Send", /*may_dial=*/false);
}

Result<Client::Connected> Client::connectLocked(const Context& caller_ctx, const char* label) {
  std::pair<Context, platform::CancelFunc> timed = platform::WithTimeout(caller_ctx, kConnectTimeout);
  const Context ctx = timed.first;
  const platform::CancelFunc cancel = timed.second;
  // Close ends the client's own context, which ends this connect.
  std::function<bool()> stop_close_watch = platform::AfterFunc(ctx_, [cancel] { cancel(); });
  Defer end_connect([&] {
    (void)stop_close_watch();
    cancel();
  });

  std::shared_ptr<const veldcfg::DERPRegion> region = getRegion_ ? getRegion_() : nullptr;
  if (!region) return NewError("DERP region not available");
  const std::string target = platform::Sprintf("region %d (%v)", region->RegionID, region->RegionCode);

  std::shared_ptr<net::Conn> tcp;
  auto fail = [&](Error err) -> Error {
    if (tcp) Go([tcp] { (void)tcp->Close(); });
    if (ctx.Err()) err = Errorf("%v: %w", ctx.Err(), err);
    return Errorf("%s connect to %v: %w", label, target, err);
  };

  logf_("%s: connecting to derp-%d (%v)", label, region->RegionID, region->RegionCode);
  Result<Dialed> dialed = dialRegion(ctx, *region);
  if (!dialed) return fail(dialed.error());
  const veldcfg::DERPNode& node = *dialed->node;
  const bool first_node = region->Nodes[0].get() == dialed->node.get();

  // The stream the upgrade and DERP run over: TLS over the TCP connection,
  // or the TCP connection itself. tcp shares its ownership.
  net::Conn* tcp_raw = dialed->conn.get();
  std::shared_ptr<tls::Conn> tls_conn;
  std::shared_ptr<net::Conn> stream;
  if (useHTTPS()) {
    tls_conn = tlsClient(std::move(dialed->conn), node);
    stream = tls_conn;
  } else {
    stream = std::move(dialed->conn);
  }
  tcp = std::shared_ptr<net::Conn>(stream, tcp_raw);
  // Every blocking step below ends when the connect context does.
  CloseOnDone watch(ctx, tcp_raw);

  std::optional<tls::ConnectionState> tls_state;
  MetaCert meta;
  if (tls_conn) {
    if (Error err = tls_conn->Handshake()) return fail(err);
    tls_state = tls_conn->ConnectionState();
    if (tls_state->version >= tls::VersionTLS13) meta = ParseMetaCert(tls_state->peer_certificates);
  }
  const bool fast = !meta.key.IsZero() && meta.version != 0;

  auto br = std::make_unique<bufio::Reader>(stream.get(), kReadBufSize);
  auto bw = std::make_unique<bufio::Writer>(stream.get(), kWriteBufSize);
  UpgradeRequestOptions up;
  up.host = URLHost(node, useHTTPS());
  if (!first_node && region->Nodes[0]) up.ideal_node = region->Nodes[0]->Name;
  up.fast_start = fast;
  Result<std::string> req = UpgradeRequest(up);
  if (!req) return fail(UpgradeError(req.error()));
  if (fast) {
    // Leaves together with the frameClientInfo, in one flush.
    if (Error err = bw->Write(*req).err) return fail(err);
  } else {
    if (Error err = bw->Write(*req).err) return fail(UpgradeError(err));
    if (Error err = bw->Flush()) return fail(UpgradeError(err));
    // The reader that reads the answer goes on as the DERP client's: bytes
    // read past the answer are its first frames.
    Result<ResponseHead> resp = ReadResponse(*br, kMaxErrorBody);
    if (!resp) return fail(UpgradeError(resp.error()));
    if (resp->status != 101) {
      return fail(UpgradeError(Errorf("GET failed: status %v: %q", resp->status_text, resp->body)));
    }
  }

  const std::vector<derp::ClientOpt> opts = {
      derp::MeshKey(MeshKey), derp::ServerPublicKey(fast ? meta.key : key::NodePublic()),
      derp::CanAckPings(canAckPings_), derp::IsProber(IsProber), derp::AppName(AppName)};
  Result<std::unique_ptr<derp::Client>> made =
      derp::NewClient(privateKey_, stream, std::move(br), std::move(bw), logf_, opts);
  if (!made) return fail(made.error());
  std::shared_ptr<derp::Client> client = std::move(*made);
  if (preferred_) {
    if (Error err = client->NotePreferred(true)) return fail(err);
  }
  if (WatchConnectionChanges) {
    if (Error err = client->WatchConnectionChanges()) return fail(err);
  }
  if (!watch.Release()) {
    // The connect context ended just now and closed the connection.
    return fail(ctx.Err() ? ctx.Err() : ErrClientClosed);
  }

  serverPubKey_ = client->ServerPublicKey();
  lastFailure_ = Error();
  client_ = client;
  netConn_ = tcp;
  tlsState_ = tls_state;
  ++connGen_;
  ConnectedState st;
  st.Connected = true;
  if (Result<net::AddrPort> la = client->LocalAddr()) st.LocalAddr = *la;
  atomicState_.Store(st);
  return Connected{client, connGen_};
}

Error Client::Connect(const Context& ctx) { return connect(ctx, "derphttp.Client.Connect").error(); }

void Client::closeForReconnect(const std::shared_ptr<derp::Client>& broken, const Error& why) {
  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<derp::Client> dropped;
  {
    MutexLock lock(mu_);
    if (client_ != broken) return;  // a newer connection replaced it already
    conn = std::move(netConn_);
    netConn_.reset();
    dropped = std::move(client_);
    client_.reset();
    lastFailure_ = why;
  }
  if (conn) (void)conn->Close();
  // The DERP client goes only now, outside mu_ and with its connection
  // closed: its destruction waits for its writer, which the close ends.
  dropped.reset();
}

Error Client::Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  Result<Connected> c = sendConnect();
  if (!c) return c.error();
  if (Error err = c->client->Send(dst, pkt)) {
    closeForReconnect(c->client, err);
    return err;
  }
  return Error();
}

Error Client::SendBatch(const key::NodePublic& dst, std::span<const std::span<const uint8_t>> pkts) {
  Result<Connected> c = sendConnect();
  if (!c) return c.error();
  if (Error err = c->client->SendBatch(dst, pkts)) {
    closeForReconnect(c->client, err);
    return err;
  }
  return Error();
}

RecvDetailResult Client::RecvDetail() {
  lastRead_.reset();  // the previous message's view ends here
  Result<Connected> c = connect(newContext(), "derphttp.Client.Recv");
  if (!c) return RecvDetailResult{std::nullopt, 0, c.error()};
  lastRead_ = c->client;
  for (;;) {
    Result<derp::ReceivedMessage> m = c->client->Recv();
    if (!m) {
      closeForReconnect(c->client, m.error());
      Error err = m.error();
      if (isClosed()) err = ErrClientClosed;
      return RecvDetailResult{std::nullopt, c->gen, err};
    }
    if (auto* pong = std::get_if<derp::PongMessage>(&*m); pong && handledPong(pong->Data)) continue;
    return RecvDetailResult{std::move(*m), c->gen, Error()};
  }
}

bool Client::handledPong(const std::array<uint8_t, 8>& data) {
  MutexLock lock(mu_);
  auto it = pingOut_.find(data);
  if (it == pingOut_.end()) return false;
  (void)it->second.TrySend(true);  // room for one: never waits
  pingOut_.erase(it);
  return true;
}

Error Client::Ping(const Context& caller_ctx) {
  Context ctx = caller_ctx;
  platform::CancelFunc cancel = [] {};
  if (std::optional<platform::Time> d = ctx.Deadline(); !d || d->After(platform::Time::Now().Add(kPingTimeout))) {
    std::tie(ctx, cancel) = platform::WithTimeout(caller_ctx, kPingTimeout);
  }
  const std::array<uint8_t, 8> data = platform::crypto::RandomArray<8>();
  platform::Chan<bool> answered(1);
  {
    MutexLock lock(mu_);
    pingOut_[data] = answered;
  }
  Defer unregister([&] {
    {
      MutexLock lock(mu_);
      pingOut_.erase(data);
    }
    cancel();
  });
  if (Error err = SendPing(data)) return err;
  // The pong arrives through whichever task is inside RecvDetail.
  Error err;
  platform::Select(platform::OnRecv(answered), platform::OnEvent(ctx.Done(), [&] { err = ctx.Err(); }));
  return err;
}

Error Client::SendPing(const std::array<uint8_t, 8>& data) {
  std::shared_ptr<derp::Client> c;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrClientClosed;
    c = client_;
  }
  if (!c) return NewError("client not connected");
  return c->SendPing(data);
}

Error Client::SendPong(const std::array<uint8_t, 8>& data) {
  std::shared_ptr<derp::Client> c;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrClientClosed;
    c = client_;
  }
  if (!c) return NewError("not connected");
  return c->SendPong(data);
}

void Client::NotePreferred(bool v) {
  std::shared_ptr<derp::Client> c;
  {
    MutexLock lock(mu_);
    if (preferred_ == v) return;
    preferred_ = v;
    c = client_;
  }
  if (c) {
    // Not reported: the owner's next read reconnects.
    if (Error err = c->NotePreferred(v)) closeForReconnect(c, err);
  }
}

void Client::SetCanAckPings(bool v) {
  MutexLock lock(mu_);
  canAckPings_ = v;
}

Result<net::AddrPort> Client::LocalAddr() const {
  ConnectedState st = atomicState_.Load();
  if (st.Closed) return ErrClientClosed;
  if (st.Connected || st.LocalAddr.IsValid()) return st.LocalAddr;
  return NewError("client not connected");
}

key::NodePublic Client::ServerPublicKey() {
  MutexLock lock(mu_);
  return serverPubKey_;
}

std::string Client::String() {
  return platform::Sprintf("<derphttp_client.Client %s url=%s>", ServerPublicKey().ShortString(), "<nil>");
}

}  // namespace vd::derphttp
