/*
 * Runs a relay that takes clients in through an HTTP upgrade and passes packets between them by
 * public key. Each client has a Peer: the HTTP connection's thread does the handshake and then
 * reads frames until the client leaves, while a separate task writes what others queued for it.
 * Apart from the handshake's greeting, whatever a client is sent goes through its Peer's queue.
 * The server's lock guards the sets of clients and watchers, each Peer's lock guards its queue,
 * and frames are pushed after the server's lock is released. Start works once; Close ends the
 * connections and waits for their threads.
 */
#include "vdtest/testderp/server.h"

#include <chrono>
#include <deque>

#include "platform/bufio/bufio.h"
#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "platform/http/conn_util.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "platform/strings/strings.h"
#include "platform/tls/tls.h"
#include "vdtest/certs/test_ca.h"

namespace vd::testderp {

using platform::MutexLock;
using platform::NewError;
namespace bufio = platform::bufio;
namespace http = platform::http;
namespace net = platform::net;
namespace tls = platform::tls;

namespace {

// A whole packet frame (64 KiB and its key) fits the read buffer, so every
// frame is looked at in place.
constexpr size_t kReadBuf = 128 << 10;
constexpr size_t kWriteBuf = 64 << 10;
// Frames queued for one client; more are dropped, as a relay drops for a
// client that does not keep up.
constexpr size_t kQueueLen = 1024;
// Must stay within kReadBuf, since Handshake peeks at the whole ClientInfo frame inside the read
// buffer.
constexpr size_t kMaxClientInfo = 64 << 10;

// key's 32 bytes followed by rest, in a buffer sized once.
std::vector<uint8_t> KeyThen(const key::NodePublic& k, std::span<const uint8_t> rest) {
  std::vector<uint8_t> out(derp::kKeyLen + rest.size());
  std::copy(k.Raw32().begin(), k.Raw32().end(), out.begin());
  std::copy(rest.begin(), rest.end(), out.begin() + derp::kKeyLen);
  return out;
}

// The result only views s, so the string must outlive every use of the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The first PEM block of text.
std::string FirstPEMBlock(const std::string& pem) {
  const std::string end = "-----END CERTIFICATE-----\n";
  size_t at = pem.find(end);
  // The end marker stays with the block, so another block can be appended directly; text without a
  // marker comes back whole.
  return at == std::string::npos ? pem : pem.substr(0, at + end.size());
}

// A writer's buffer that grew past this in a burst is given back after the
// burst is written.
constexpr size_t kKeepWriteBuffer = 1 << 20;

}  // namespace

// The length in the header counts the payload alone: an 8-byte pong payload gives kFrameHeaderLen
// + 8 bytes with a length of 8.
std::vector<uint8_t> Frame(derp::FrameType t, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(derp::kFrameHeaderLen + payload.size());
  derp::PutFrameHeader(std::span<uint8_t, derp::kFrameHeaderLen>(out.data(), derp::kFrameHeaderLen), t,
                       static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + derp::kFrameHeaderLen);
  return out;
}

// One client's connection and send queue. The reader thread owns br and the writer task bw; other
// threads touch only the queue and Close. Handshake fills key, info and can_watch before Register
// makes the peer findable, which is why they are read without a lock. It is held by shared_ptr, so
// a sender that found it can still push after it was unregistered.
struct Server::Peer {
  explicit Peer(std::unique_ptr<net::Conn> c)
      : conn(std::move(c)), br(conn.get(), kReadBuf), bw(conn.get(), kWriteBuf), remote(conn->RemoteAddr().IPPort()) {}

  // Queues bytes (one frame, as the queue counts them) for the writer; false
  // when closed, or full unless wait_for_room.
  bool Push(std::span<const uint8_t> frame, bool wait_for_room = false) EXCLUDES(mu) {
    return Queue(frame.size(), wait_for_room, [&](uint8_t* out) { std::copy(frame.begin(), frame.end(), out); });
  }

  // Queues a frame of n bytes that fill writes in place: a forwarded packet
  // is copied once, straight into the bytes the writer sends.
  template <class Fill>
  bool Queue(size_t n, bool wait_for_room, const Fill& fill) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (wait_for_room) {
      // Lets the writer skip the room signal when nobody waits for it.
      ++room_waiters;
      while (!closed && count == kQueueLen) room.Wait(mu);
      --room_waiters;
    }
    // Checked again after the wait, because Close ends that wait too. Without waiting, a frame
    // that finds 1024 queued is refused.
    if (closed || count == kQueueLen) return false;
    const size_t at = queued.size();
    queued.resize(at + n);
    // The pointer is taken after the resize, which may have moved the earlier bytes. fill runs
    // with mu held, so it must not push to this same peer.
    fill(queued.data() + at);
    ++count;
    if (writer_waiting) {
      writer_waiting = false;  // signalled once per wait
      cv.Signal();
    }
    return true;
  }

  // Wakes everyone who may be blocked on this peer: the writer, senders waiting for room, and, by
  // closing the connection, a blocked read or write. Frames still queued are not sent, as
  // WriteLoop checks closed before it takes them.
  void Close() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      closed = true;
      cv.SignalAll();
      room.SignalAll();
    }
    (void)conn->Close();  // a second close (the reader's own) fails harmlessly
  }

  // Declared first because br, bw and remote are initialised from it, and members are built in
  // declaration order.
  std::unique_ptr<net::Conn> conn;
  bufio::Reader br;  // the reader's
  bufio::Writer bw;  // the handshake's, then the writer task's
  const net::AddrPort remote;
  key::NodePublic key;
  derp::ClientInfo info;
  bool fast = false;
  bool can_watch = false;

  platform::Mutex mu;
  platform::CondVar cv;    // frames queued, or closed
  platform::CondVar room;  // frames taken, or closed
  // The frames queued, back to back, and how many there are: the writer
  // takes them all at once by swapping in the buffer it wrote last.
  std::vector<uint8_t> queued GUARDED_BY(mu);
  size_t count GUARDED_BY(mu) = 0;
  size_t room_waiters GUARDED_BY(mu) = 0;
  bool writer_waiting GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
};

Server::Server(Options opts) : opts_(std::move(opts)), key_(key::NewNode()) {}

Server::~Server() { Close(); }

std::string Server::URL() const {
  // With both listeners up, the HTTPS address is the one given.
  if (https_port_) return platform::Sprintf("https://%s:%d", opts_.host, https_port_);
  return platform::Sprintf("http://%s:%d", opts_.host, http_port_);
}

// Describes this relay as one region with one node; region 900 gets the node "900a". The ports are
// the ones Start recorded, so call it after Start.
veldcfg::DERPMap Server::DERPMap(int64_t region_id, bool https) const {
  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = std::to_string(region_id) + "a";
  node->RegionID = region_id;
  node->HostName = "localhost";
  node->IPv4 = opts_.host;
  node->IPv6 = "none";
  node->DERPPort = https ? https_port_ : http_port_;
  if (stun_) node->STUNPort = stun_->Port();
  auto region = std::make_shared<veldcfg::DERPRegion>();
  region->RegionID = region_id;
  region->RegionCode = "test";
  region->RegionName = "Test relay";
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>({node});
  veldcfg::DERPMap m;
  m.Regions = platform::json::Map<veldcfg::DERPRegionID, std::shared_ptr<veldcfg::DERPRegion>>({{region_id, region}});
  return m;
}

// Stops at the first failure and leaves running what was already started, for Close to end.
// started_ stays set, so a failed Start cannot be tried again on the same object.
Error Server::Start() {
  {
    MutexLock lock(mu_);
    if (started_ || closed_) return NewError("testderp: already started");
    started_ = true;
  }
  if (opts_.tls) {
    std::string leaf_pem = opts_.leaf_cert_pem, key_pem = opts_.leaf_key_pem;
    // Without a given leaf, a throw-away authority issues one, and only then is roots_ filled for
    // clients to verify against.
    if (leaf_pem.empty()) {
      vdtest::TestCA ca("vd test relay root");
      vdtest::Issued issued = ca.Issue({"localhost", "127.0.0.1"});
      roots_ = ca.Pool();
      leaf_pem = FirstPEMBlock(issued.cert_pem);
      key_pem = issued.key_pem;
    }
    std::string chain = leaf_pem;
    if (opts_.meta_cert_serial) {
      // Appended after the leaf, since TLS wants the server's own certificate first. This one
      // carries the relay's public key in its name.
      chain += vdtest::TestCA::Named("derpkey" + key_.Public().UntypedHexString(), *opts_.meta_cert_serial).cert_pem;
    }
    Result<tls::Certificate> cert = tls::Certificate::FromPEM(chain, key_pem);
    if (!cert) return cert.error();
    cert_ = *cert;
    // The chain begins with leaf_pem, so entry 0 is the leaf whose SHA-256 is kept here in hex.
    leaf_hash_ = platform::Sprintf("%x", platform::crypto::Sha256::Sum(AsBytes(cert_.Chain()[0])));
  }

  // The routes are complete before either listener serves, so no request meets a half-filled mux.
  mux_.HandleFunc("/derp", [this](http::ResponseWriter& w, http::Request& r) { HandleDERP(w, r); });
  mux_.HandleFunc("/derp/latency-check", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  mux_.HandleFunc("/", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("DERP test relay\n");  // a failed write only loses the page
  });

  auto serve = [this](std::unique_ptr<http::Server>& srv, std::unique_ptr<net::Listener>& ln, std::thread& t,
                      std::unique_ptr<net::Listener> raw, int& port) {
    // Read back from the listener, because a requested port of 0 lets the system choose one.
    port = raw->Addr().IPPort().Port();
    ln = std::move(raw);
    srv = std::make_unique<http::Server>();
    srv->handler = mux_.AsHandler();
    srv->read_header_timeout = 10 * platform::Second;
    srv->error_log = [](const std::string&) {};
    // The thread holds plain pointers to the server and listener, so both must outlive it; Close
    // joins the thread before it resets the server.
    t = std::thread([s = srv.get(), l = ln.get()] { (void)s->Serve(*l); });  // ends with ErrServerClosed
  };
  Result<std::unique_ptr<net::Listener>> ln =
      net::Listen("tcp", net::JoinHostPort(opts_.host, std::to_string(opts_.http_port)));
  if (!ln) return ln.error();
  serve(http_, ln_, serve_, std::move(*ln), http_port_);
  if (opts_.tls) {
    Result<std::unique_ptr<net::Listener>> tln =
        net::Listen("tcp", net::JoinHostPort(opts_.host, std::to_string(opts_.https_port)));
    // Plain HTTP is already being served here and goes on until Close.
    if (!tln) return tln.error();
    tls::Config cfg;
    cfg.certificates = {cert_};
    cfg.max_version = opts_.max_tls_version;
    serve(https_, tls_ln_, serve_tls_, tls::NewListener(std::move(*tln), cfg), https_port_);
  }
  if (opts_.stun) {
    Result<std::unique_ptr<STUNListener>> stun = STUNListener::Listen(opts_.host, opts_.stun_port);
    if (!stun) return stun.error();
    stun_ = std::move(*stun);
  }
  return Error();
}

void Server::Close() {
  std::set<std::shared_ptr<Peer>> conns;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // Set under the same lock as the copy of conns_: a connection arriving now is either in the
    // copy and closed below, or sees closed_ in ServeClient and gives up.
    closed_ = true;
    conns = conns_;
  }
  if (http_) (void)http_->Close();
  if (https_) (void)https_->Close();
  if (stun_) stun_->Close();
  // Must come before the waits below, as a reader blocked on its client returns only once the
  // connection is closed.
  for (const auto& p : conns) p->Close();
  if (serve_.joinable()) serve_.join();
  if (serve_tls_.joinable()) serve_tls_.join();
  http_.reset();  // waits for the connection threads, the readers among them
  https_.reset();
  // Last, because the connection threads start the writer tasks; with those threads gone, no
  // further task can be added.
  writers_.Wait();
}

// Drops the connections but keeps the listeners and the key, and leaves closed_ unset, so clients
// can reconnect to the same relay.
void Server::Restart() {
  std::set<std::shared_ptr<Peer>> conns;
  {
    MutexLock lock(mu_);
    conns = conns_;
  }
  for (const auto& p : conns) p->Close();
}

// Returns a shared reference that outlives the lock. The peer may be closed by the time it is
// used; a push then just returns false.
std::shared_ptr<Server::Peer> Server::Find(const key::NodePublic& k) const {
  MutexLock lock(mu_);
  auto it = clients_.find(k);
  return it == clients_.end() ? nullptr : it->second;
}

// True means the connection was closed, not that the client is gone from Clients(): its own reader
// thread unregisters it a little later.
bool Server::CloseClient(const key::NodePublic& client) {
  std::shared_ptr<Peer> p = Find(client);
  if (!p) return false;
  p->Close();
  return true;
}

// Adds no header, so the caller supplies the frame as it should travel. False for an unknown
// client, a closed one or a full queue.
bool Server::SendRaw(const key::NodePublic& client, std::vector<uint8_t> bytes) {
  std::shared_ptr<Peer> p = Find(client);
  return p && p->Push(std::move(bytes));
}

void Server::Broadcast(const std::vector<uint8_t>& bytes) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    // The peers are copied out so that mu_ is not held while each peer's lock is taken.
    MutexLock lock(mu_);
    for (const auto& [k, p] : clients_) all.push_back(p);
  }
  for (const auto& p : all) (void)p->Push(bytes);  // a full queue drops the frame, as for any client
}

// The stored text serves later handshakes, the broadcast the clients already registered. An empty
// text is still broadcast, as a frame without payload, whereas a new client gets a health frame
// only for a non-empty one.
void Server::SetHealth(std::string problem) {
  {
    MutexLock lock(mu_);
    health_ = problem;
  }
  Broadcast(Frame(derp::frameHealth, AsBytes(problem)));
}

std::vector<key::NodePublic> Server::Clients() const {
  MutexLock lock(mu_);
  std::vector<key::NodePublic> out;
  for (const auto& [k, p] : clients_) out.push_back(k);
  return out;
}

int Server::Accepted() const {
  MutexLock lock(mu_);
  return accepted_;
}

int Server::FastStarts() const {
  MutexLock lock(mu_);
  return fast_starts_;
}

void Server::HandleDERP(http::ResponseWriter& w, http::Request& r) {
  if (!platform::strings::EqualFold(r.header.Get("Upgrade"), "derp")) {
    http::ErrorReply(w, "DERP requires connection upgrade", 426);
    return;
  }
  if (on_upgrade) on_upgrade(r);
  const bool fast = r.header.Get("Derp-Fast-Start") == "1";
  if (!fast) {
    // A fast-starting client reads no answer: its first frame follows its
    // request at once.
    w.Header().Set("Upgrade", "DERP");
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Derp-Version", std::to_string(derp::ProtocolVersion));
    w.Header().Set("Derp-Public-Key", key_.Public().UntypedHexString());
    w.WriteHeader(101);
  }
  Result<http::Hijacked> h = w.Hijack();
  if (!h) return;
  std::unique_ptr<net::Conn> conn = std::move(h->conn);
  // Bytes read along with the request, such as a fast-starting client's first frame, go back in
  // front of the connection; otherwise the handshake would miss them.
  if (!h->buffered.empty()) conn = http::NewPrefixConn(std::move(conn), std::move(h->buffered));
  // Runs on this HTTP connection's thread until the client leaves, which is why Close can wait for
  // the readers by resetting the HTTP servers.
  ServeClient(std::move(conn), fast);
}

void Server::ServeClient(std::unique_ptr<net::Conn> conn, bool fast) {
  auto p = std::make_shared<Peer>(std::move(conn));
  p->fast = fast;
  {
    MutexLock lock(mu_);
    if (closed_) return;  // p's connection closes with it
    conns_.insert(p);
  }
  // An Error tests true on failure, so this branch is the successful handshake.
  if (!Handshake(*p, fast)) {
    // Called before Register, so the hook hears of a client before other clients can send to it.
    if (on_client) on_client(p->key, p->info, fast);
    Register(p);
    // The task holds its own reference to p, which keeps the buffers alive until the last write
    // has ended.
    writers_.Go([this, p] {
      WriteLoop(p);
      platform::tls::ReleaseThreadState();  // the pool thread wrote TLS records
    });
    ReadLoop(p);
    Unregister(p);
  }
  // Also ends the writer task, which would otherwise go on sending keep-alives until a write
  // failed.
  p->Close();
  MutexLock lock(mu_);
  conns_.erase(p);
}

// Sends the greeting unless the client starts fast, reads one ClientInfo frame, opens it with the
// relay's private key, and queues the ServerInfo reply. On an error nothing has been registered,
// and ServeClient just closes the connection.
Error Server::Handshake(Peer& p, bool fast) {
  if (!fast) {
    const key::NodePublic pub = key_.Public();
    std::vector<uint8_t> greeting(derp::kMagic.size() + derp::kKeyLen);
    std::copy(derp::kMagic.begin(), derp::kMagic.end(), greeting.begin());
    std::copy(pub.Raw32().begin(), pub.Raw32().end(), greeting.begin() + derp::kMagic.size());
    if (Error err = derp::WriteFrame(p.bw, derp::frameServerKey, greeting)) return err;
  }
  Result<derp::FrameHeader> h = derp::ReadFrameHeader(p.br);
  if (!h) return h.error();
  // The lower bound makes the key and nonce slices below valid; the upper one keeps the frame
  // within what Peek can hold.
  if (h->type != derp::frameClientInfo || h->len < derp::kKeyLen + derp::kNonceLen || h->len > kMaxClientInfo) {
    return NewError("testderp: expected a ClientInfo frame");
  }
  bufio::PeekResult pr = p.br.Peek(h->len);
  if (pr.err) return pr.err;
  p.key = key::NodePublicFromRaw32(pr.data.first(derp::kKeyLen));
  std::optional<std::vector<uint8_t>> text;
  // A zero key skips the opening, leaves text unset and so fails in the same way as a box that
  // does not open.
  if (!p.key.IsZero()) text = key_.OpenFrom(p.key, pr.data.subspan(derp::kKeyLen));
  if (!text) return NewError("testderp: ClientInfo does not open");
  if (Error err = platform::json::Unmarshal(
          std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), p.info)) {
    return err;
  }
  (void)p.br.Discard(h->len);  // peeked: buffered
  // With no mesh key configured every client may watch; otherwise only one that presented the same
  // key.
  p.can_watch = !opts_.mesh_key || p.info.MeshKey.Equal(*opts_.mesh_key);

  // ServerInfo (and a health notice) go first through the writer, which
  // starts once the client is registered: a client that has read its
  // ServerInfo can be sent to.
  derp::ServerInfo si;
  si.Version = derp::ProtocolVersion;
  si.TokenBucketBytesPerSecond = opts_.token_bucket_bytes_per_second;
  si.TokenBucketBytesBurst = opts_.token_bucket_bytes_burst;
  std::string json = platform::json::Marshal(si);
  (void)p.Push(Frame(derp::frameServerInfo, key_.SealTo(p.key, AsBytes(json))));  // the queue is empty
  std::string health;
  {
    MutexLock lock(mu_);
    health = health_;
  }
  if (!health.empty()) (void)p.Push(Frame(derp::frameHealth, AsBytes(health)));
  return Error();
}

void Server::Register(const std::shared_ptr<Peer>& p) {
  std::shared_ptr<Peer> old;
  std::vector<std::shared_ptr<Peer>> watchers;
  {
    MutexLock lock(mu_);
    auto& slot = clients_[p->key];
    // Null when the key is new. Swapping the slot under the lock means lookups find either the old
    // connection or the new one, with no gap between them.
    old = std::move(slot);
    slot = p;
    ++accepted_;
    if (p->fast) ++fast_starts_;
    for (const auto& w : watchers_) {
      if (w != p) watchers.push_back(w);
    }
  }
  for (const auto& w : watchers) (void)w->Push(PeerPresentFrame(*p));
  if (old) old->Close();  // the newer connection of a key wins
}

// For a key that connects twice, Register puts the second connection in the slot and closes the
// first. The first one's Unregister then finds a different peer there and stops, so the key stays
// reachable and watchers get no false PeerGone.
void Server::Unregister(const std::shared_ptr<Peer>& p) {
  std::vector<std::shared_ptr<Peer>> watchers;
  {
    MutexLock lock(mu_);
    // Done before the early return below, so that a replaced connection stops being a watcher too.
    watchers_.erase(p);
    auto it = clients_.find(p->key);
    if (it == clients_.end() || it->second != p) return;  // replaced by a newer connection
    clients_.erase(it);
    watchers.assign(watchers_.begin(), watchers_.end());
  }
  const uint8_t reason = derp::PeerGoneReasonDisconnected;
  std::vector<uint8_t> payload = KeyThen(p->key, std::span<const uint8_t>(&reason, 1));
  for (const auto& w : watchers) (void)w->Push(Frame(derp::framePeerGone, payload));
}

void Server::Watch(const std::shared_ptr<Peer>& p) {
  if (!p->can_watch) return;
  std::vector<std::shared_ptr<Peer>> present;
  {
    MutexLock lock(mu_);
    // Joining the watchers and listing the present clients happen under one lock. A client
    // registering at the same moment is thus either in the list or finds p among the watchers, and
    // is not overlooked.
    watchers_.insert(p);
    for (const auto& [k, c] : clients_) {
      if (c != p) present.push_back(c);
    }
  }
  for (const auto& c : present) (void)p->Push(PeerPresentFrame(*c));
}

std::vector<uint8_t> Server::PeerPresentFrame(const Peer& c) const {
  // Address (16, IPv4-mapped), port, flags, then the length-prefixed name.
  const std::string& name = c.info.AppName;
  std::vector<uint8_t> rest(16 + 2 + 1 + 1 + name.size());
  const std::array<uint8_t, 16> ip = c.remote.Address().As16();
  std::copy(ip.begin(), ip.end(), rest.begin());
  // High byte first: port 443 (0x01bb) becomes 01 bb.
  rest[16] = static_cast<uint8_t>(c.remote.Port() >> 8);
  rest[17] = static_cast<uint8_t>(c.remote.Port());
  rest[18] = 0;  // flags
  rest[19] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), rest.begin() + 20);
  return Frame(derp::framePeerPresent, KeyThen(c.key, rest));
}

// Replaces the destination key at the front of the payload with the sender's key. A 100-byte
// packet arrives as 132 bytes of payload and leaves as 132.
void Server::Forward(Peer& from, std::span<const uint8_t> payload) {
  // Too short to name a destination: ignored without counting as a drop.
  if (payload.size() < derp::kKeyLen) return;
  const key::NodePublic dst_key = key::NodePublicFromRaw32(payload.first(derp::kKeyLen));
  std::span<const uint8_t> pkt = payload.subspan(derp::kKeyLen);
  std::shared_ptr<Peer> dst = Find(dst_key);
  if (!dst) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    // Tells the sender that this key is not connected here, besides counting the packet as
    // dropped.
    const uint8_t reason = derp::PeerGoneReasonNotHere;
    (void)from.Push(Frame(derp::framePeerGone, KeyThen(dst_key, std::span<const uint8_t>(&reason, 1))));
    return;
  }
  const size_t n = derp::kFrameHeaderLen + derp::kKeyLen + pkt.size();
  // With block_when_full the sender's own reader thread waits here, which slows the sender down
  // instead of losing packets.
  const bool queued = dst->Queue(n, opts_.block_when_full, [&](uint8_t* f) {
    derp::PutFrameHeader(std::span<uint8_t, derp::kFrameHeaderLen>(f, derp::kFrameHeaderLen), derp::frameRecvPacket,
                         static_cast<uint32_t>(derp::kKeyLen + pkt.size()));
    std::copy(from.key.Raw32().begin(), from.key.Raw32().end(), f + derp::kFrameHeaderLen);
    std::copy(pkt.begin(), pkt.end(), f + derp::kFrameHeaderLen + derp::kKeyLen);
  });
  if (queued) {
    // Relaxed is enough, as the counters order no other data.
    forwarded_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Server::ReadLoop(const std::shared_ptr<Peer>& p) {
  for (;;) {
    Result<derp::FrameHeader> h = derp::ReadFrameHeader(p->br);
    // A frame larger than the read buffer could never be peeked whole, so it ends the connection.
    if (!h || h->len > p->br.Size()) return;
    bufio::PeekResult pr = p->br.Peek(h->len);
    if (pr.err) return;
    // The data points into the read buffer and is valid only until the Discard below, so a hook
    // that keeps it must copy it.
    if (on_frame) on_frame(p->key, h->type, pr.data);
    switch (h->type) {
      case derp::frameSendPacket:
        // Copies the packet into the destination's queue before the Discard below gives up the
        // bytes.
        Forward(*p, pr.data);
        break;
      case derp::frameWatchConnectionChanges:
        Watch(p);
        break;
      case derp::framePing:
        // Echoes the first 8 bytes and ignores the rest; a shorter ping gets no answer.
        if (pr.data.size() >= 8) (void)p->Push(Frame(derp::framePong, pr.data.first(8)));
        break;
      default:
        break;  // preferences, pongs and anything else: seen by on_frame only
    }
    (void)p->br.Discard(h->len);  // peeked: buffered
  }
}

// Sends queued frames in batches, and a keep-alive when none came for opts_.keep_alive. Ends when
// the peer is closed or a write fails.
void Server::WriteLoop(std::shared_ptr<Peer> p) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> keep_alive = Frame(derp::frameKeepAlive, {});
  const auto idle = std::chrono::nanoseconds(opts_.keep_alive.Nanoseconds());
  for (;;) {
    {
      MutexLock lock(p->mu);
      // Fixed before the loop, so a wakeup without frames does not extend the idle time.
      const auto deadline = std::chrono::steady_clock::now() + idle;
      bool timed_out = false;
      while (p->count == 0 && !p->closed && !timed_out) {
        p->writer_waiting = true;
        timed_out = !p->cv.WaitUntil(p->mu, deadline);
      }
      // After a timeout no sender has cleared it, and the next push would signal a writer that is
      // not waiting.
      p->writer_waiting = false;
      if (p->closed) break;
      // out is empty here, so the queue gets an empty buffer that keeps its capacity. If out is
      // still empty afterwards, the wait timed out and a keep-alive goes out.
      out.swap(p->queued);
      p->count = 0;
      // The whole queue was taken, so there is room for many senders, not just one.
      if (p->room_waiters != 0) p->room.SignalAll();
    }
    // Everything queued leaves in one write, which the buffered writer
    // passes straight on when it is larger than its buffer.
    Error err = p->bw.Write(out.empty() ? std::span<const uint8_t>(keep_alive) : std::span<const uint8_t>(out)).err;
    // Without the flush, a batch smaller than the write buffer would stay there while the loop
    // waits.
    if (!err) err = p->bw.Flush();
    out.clear();
    // clear() keeps the capacity; swapping with a fresh vector is what frees it.
    if (out.capacity() > kKeepWriteBuffer) std::vector<uint8_t>().swap(out);
    if (err) {
      // Ends the reader's blocked read as well, so that its thread unregisters the client.
      p->Close();
      break;
    }
  }
}

}  // namespace vd::testderp
