/*
 * Serves the control server's HTTP side for tests: a key endpoint and an upgrade endpoint that
 * turns a request into an encrypted connection. Start opens the listeners and runs each HTTP
 * server on its own thread. An upgrade is hijacked from HTTP, answered through Respond, wrapped by
 * PrefixWriteConn and NewServerConn, and then handed to HTTP/2 or to a test's hook. Handshake
 * counts, node keys, the closed flag and the hooked connections are shared between threads under
 * mu_, and Close uses them to end everything in order.
 */
#include "vdtest/testcontrol/server.h"

#include "control/controlhttp/controlhttp.h"
#include "net/netutil/netutil.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"
#include "vdtest/testcontrol/responder.h"

namespace vd::testcontrol {

namespace http = platform::http;
namespace net = platform::net;
using platform::MutexLock;

namespace {

// A view, not a copy: the string must outlive the use of the span.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Sends prefix together with the first write (or on Flush), so that the
// upgrade's answer, the handshake response and the first record leave in
// one segment, as they often do from a real server.
class PrefixWriteConn final : public net::Conn {
 public:
  PrefixWriteConn(std::unique_ptr<net::Conn> c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}
  platform::io::IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  platform::io::IoResult Write(std::span<const uint8_t> b) override {
    // Taking the prefix empties it under the lock, so it is sent once even if Write and Flush
    // meet. The write itself runs without the lock.
    std::string pending = TakePrefix();
    if (pending.empty()) return c_->Write(b);
    pending.append(reinterpret_cast<const char*>(b.data()), b.size());
    platform::io::IoResult r = c_->Write(Bytes(pending));
    const size_t prefix = pending.size() - b.size();
    // The caller must see only its own bytes counted. With a prefix of 150 and 20 bytes of data,
    // 170 written reports 20, and 100 written reports 0.
    return {r.n > prefix ? r.n - prefix : 0, r.err};
  }
  // Sends the prefix when no write has carried it yet; after a write it does nothing.
  Error Flush() {
    std::string pending = TakePrefix();
    return pending.empty() ? Error() : c_->Write(Bytes(pending)).err;
  }
  Error Close() override { return c_->Close(); }
  Error SetReadDeadline(platform::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(platform::Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::string TakePrefix() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::exchange(prefix_, {});
  }
  const std::unique_ptr<net::Conn> c_;
  platform::Mutex mu_;
  std::string prefix_ GUARDED_BY(mu_);
};

Result<std::string> DecodeBase64(const std::string& text) {
  platform::json::Bytes b;
  // JSON carries byte lists as base64 strings, so quoting the text and reading it back as Bytes
  // decodes it, and bad base64 comes back as an error.
  if (Error err = platform::json::Unmarshal(platform::json::Marshal(text), b)) return err;
  return std::string(b.begin(), b.end());
}

const std::string kSwitchHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " +
                                std::string(controlhttp::kUpgradeHeaderValue) + "\r\nConnection: upgrade\r\n\r\n";

}  // namespace

std::string EncodeEarlyPayload(const veldcfg::EarlyNoise& e) {
  const std::string body = platform::json::Marshal(e);
  std::string out("\xff\xff\xffVD", 5);
  // The length follows the five marker bytes as four bytes, highest first: a body of 300 bytes
  // gives 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(body.size() >> shift & 0xff);
  return out + body;
}

Server::Server(Options opts)
    : opts_(std::move(opts)),
      key_(opts_.private_key ? *opts_.private_key : key::NewMachine()),
      legacy_(key::NewMachine()) {
  mux_.HandleFunc("/key", [this](http::ResponseWriter& w, http::Request& r) { HandleKey(w, r); });
  mux_.HandleFunc(std::string(controlhttp::kUpgradePath),
                  [this](http::ResponseWriter& w, http::Request& r) { HandleUpgrade(w, r); });
  auto log = [](const std::string&) {};  // a test sees failures through its client
  http_ = std::make_unique<http::Server>();
  https_ = std::make_unique<http::Server>();
  http_->error_log = log;
  https_->error_log = log;
  h2_.error_log = log;
}

Server::~Server() { Close(); }

Error Server::Start() {
  http_->handler = mux_.AsHandler();
  https_->handler = mux_.AsHandler();
  h2_.handler = noise_mux_.AsHandler();
  // Listening happens before the thread starts, so a failure reaches the caller and the port is
  // known when Start returns, even if port 0 was asked for.
  auto l = net::Listen("tcp", opts_.listen_addr);
  if (!l) return l.error();
  ln_ = std::move(*l);
  serve_ = std::thread([this] { (void)http_->Serve(*ln_); });  // ends with ErrServerClosed at Close
  if (opts_.tls_cert) {
    // Uses the host the plain listener got, so that one has to be open first; port 0 lets the
    // system pick.
    auto tl = net::Listen("tcp", net::JoinHostPort(Host(), "0"));
    if (!tl) return tl.error();
    platform::tls::Config cfg;
    cfg.certificates = {*opts_.tls_cert};
    tls_ln_ = platform::tls::NewListener(std::move(*tl), std::move(cfg));
    serve_tls_ = std::thread([this] { (void)https_->Serve(*tls_ln_); });  // likewise
  }
  return {};
}

void Server::Close() {
  {
    MutexLock lock(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit Close.
    if (closed_) return;
    closed_ = true;
    // The pointers are still valid here: ServeNoise removes its entry under the same lock before
    // it destroys the connection.
    for (controlbase::Conn* c : hooked_) (void)c->Close();  // wakes the hooks
  }
  // The HTTP/2 connections first: their handlers run on the HTTP server's
  // connection threads, which the HTTP servers wait for.
  (void)h2_.Close();
  (void)http_->Close();
  (void)https_->Close();
  // The threads use the servers through http_ and https_, so they are joined before those are
  // reset.
  if (serve_.joinable()) serve_.join();
  if (serve_tls_.joinable()) serve_tls_.join();
  http_.reset();
  https_.reset();
}

// Empty until Start has opened the listener.
std::string Server::Host() const { return ln_ ? ln_->Addr().IPPort().Address().String() : std::string(); }
std::string Server::HTTPPort() const { return ln_ ? std::to_string(ln_->Addr().IPPort().Port()) : std::string(); }
std::string Server::HTTPSPort() const {
  return tls_ln_ ? std::to_string(tls_ln_->Addr().IPPort().Port()) : std::string();
}
std::string Server::URL() const { return "http://" + net::JoinHostPort(Host(), HTTPPort()); }

int Server::Handshakes() const {
  MutexLock lock(mu_);
  return handshakes_;
}

std::vector<key::MachinePublic> Server::Nodes() const {
  MutexLock lock(mu_);
  return nodes_;
}

void Server::HandleKey(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return http::ErrorReply(w, "method not allowed", 405);
  veldcfg::OverTLSPublicKeyResponse resp;
  resp.LegacyPublicKey = LegacyKey();
  resp.PublicKey = ControlKey();
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(platform::json::Marshal(resp));  // the client sees a cut answer
}

void Server::HandleUpgrade(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::ErrorReply(w, "method not allowed", 405);
  if (r.header.Get("Upgrade") != controlhttp::kUpgradeHeaderValue) {
    return http::ErrorReply(w, "missing next protocol", 400);
  }
  Result<std::string> init = DecodeBase64(r.header.Get(std::string(controlhttp::kHandshakeHeaderName)));
  if (!init) return http::ErrorReply(w, "invalid handshake header", 400);
  Result<Accepted> a = Respond(key_, Bytes(*init));
  // A failed handshake and a refusal by the test's check take the same path: the client still gets
  // the protocol switch, then an error message in place of the response.
  std::optional<std::string> refusal;
  if (!a) {
    refusal = "handshake failed: " + a.error().Message();
  } else if (check_handshake) {
    refusal = check_handshake(a->peer, a->version);
  }
  Result<http::Hijacked> hj = w.Hijack();
  if (!hj) return;
  // Bytes the HTTP server read beyond the request belong to the new protocol, so they are handed
  // out before anything from the socket.
  std::unique_ptr<net::Conn> raw =
      netutil::NewDrainBufConn(std::move(hj->conn), std::vector<uint8_t>(hj->buffered.begin(), hj->buffered.end()));
  if (refusal) {
    (void)raw->Write(Bytes(kSwitchHead + ErrorMessage(*refusal)));  // the connection ends either way
    return;
  }
  {
    // Only accepted handshakes are counted; refused ones have returned above.
    MutexLock lock(mu_);
    handshakes_++;
    nodes_.push_back(a->peer);
  }
  auto prefixed = std::make_unique<PrefixWriteConn>(
      std::move(raw), kSwitchHead + std::string(a->response.begin(), a->response.end()));
  // Ownership moves into c on the next line. The plain pointer stays good for the Flush because c
  // lives until it is passed on.
  PrefixWriteConn* p = prefixed.get();
  std::unique_ptr<controlbase::Conn> c = NewServerConn(std::move(prefixed), *a);
  // This first record takes the prefix along in one write, and the Flush below then finds nothing
  // left. Without an early payload, the Flush is what sends the response.
  if (early_payload && c->Write(Bytes(EncodeEarlyPayload(*early_payload))).err) return;
  if (p->Flush()) return;
  ServeNoise(std::move(c));
}

void Server::ServeNoise(std::unique_ptr<controlbase::Conn> c) {
  {
    MutexLock lock(mu_);
    // The check and the insert share one lock, so Close either finds the connection in the set or
    // this call sees closed_ and gives up.
    if (closed_) return;
    if (on_noise_conn) hooked_.insert(c.get());
  }
  if (!on_noise_conn) return h2_.ServeConn(std::move(c));
  on_noise_conn(*c);
  // The entry goes before c is destroyed at the return, so Close cannot reach a dead connection.
  MutexLock lock(mu_);
  hooked_.erase(c.get());
}

}  // namespace vd::testcontrol
