// A test DERP relay in one process: the HTTP upgrade of "/derp" (answered
// with 101, or the fast-start form that sends no answer), the relay's key
// frame, ClientInfo opened with the relay's key, a sealed ServerInfo with
// the token-bucket values the test chooses, packets forwarded by public key,
// peer-present and peer-gone notices to watching clients, keep-alives, pongs
// for the clients' pings, health and restarting frames, and
// "/derp/latency-check". It listens for plain HTTP and, unless switched off,
// for HTTPS on a second port; over TLS it presents its leaf certificate
// followed by the "derpkey" certificate that carries its key. When asked, it
// also answers STUN binding requests on a UDP port, as a relay node does, and
// its relay map names that port.
//
//   testderp::Server relay;
//   ASSERT_FALSE(relay.Start());
//   veldcfg::DERPMap map = relay.DERPMap();   // one region, one node: this relay
//   client.TLSConfig.root_cas = relay.RootCAs();
//
// Set the options and hooks before Start; the server is then safe to use
// from any thread. No test framework is needed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "derp/frame.h"
#include "derp/info.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/time/time.h"
#include "platform/tls/cert.h"
#include "types/key/derp.h"
#include "types/key/node.h"
#include "vdtest/testderp/stun.h"
#include "veldcfg/derpmap.h"

namespace vd::testderp {

using platform::Duration;
using platform::Error;
using platform::Result;

struct Options {
  // The host to listen on ("127.0.0.1": free ports on loopback).
  std::string host = "127.0.0.1";
  // The ports to listen on; 0: a free one. A relay started again with the
  // ports it had is the same relay to its clients' relay map.
  int http_port = 0;
  int https_port = 0;
  // Whether to serve HTTPS beside plain HTTP.
  bool tls = true;
  // The TLS leaf (PEM); empty: issued for "localhost" and 127.0.0.1 by a
  // throw-away authority whose pool RootCAs returns.
  std::string leaf_cert_pem, leaf_key_pem;
  // The serial number (the protocol version it announces) of the "derpkey"
  // certificate sent after the leaf; none: no such certificate.
  std::optional<int64_t> meta_cert_serial = derp::ProtocolVersion;
  // The newest TLS version offered; 0: the newest supported.
  uint16_t max_tls_version = 0;
  // The rate limit announced in ServerInfo.
  int64_t token_bucket_bytes_per_second = 0;
  int64_t token_bucket_bytes_burst = 0;
  // How long a client's connection may be idle before a keep-alive.
  Duration keep_alive = 60 * platform::Second;
  // Whether a packet for a client whose queue is full makes its sender's
  // reader wait instead of being dropped (benchmarks measure throughput
  // without losses this way).
  bool block_when_full = false;
  // When set, only clients presenting this mesh key may watch connection
  // changes; unset, any client may.
  std::optional<key::DERPMesh> mesh_key;
  // Whether to answer STUN on a UDP port of host (STUNListener); DERPMap then
  // names it. Off, the map's node keeps the default STUN port, where this
  // relay does not answer.
  bool stun = false;
  // That UDP port; 0: a free one.
  int stun_port = 0;
};

// The frame bytes: header, then payload.
std::vector<uint8_t> Frame(derp::FrameType t, std::span<const uint8_t> payload);

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hooks, set before Start; they run on a client's reader thread.
  // For every upgrade request of "/derp", before it is answered.
  std::function<void(const platform::http::Request& req)> on_upgrade;
  // After a client's ClientInfo has been opened (fast: it used fast start).
  std::function<void(const key::NodePublic& client, const derp::ClientInfo& info, bool fast)> on_client;
  // For every frame a client sends after its ClientInfo, before the relay
  // acts on it.
  std::function<void(const key::NodePublic& client, derp::FrameType t, std::span<const uint8_t> payload)> on_frame;

  Error Start();
  // Closes the listeners and every connection, and waits for their threads.
  void Close();

  // Drops every client connection, as a relay that restarts does; the key,
  // the ports and the options stay, so clients reconnect to the same relay.
  void Restart();
  // Closes one client's connection; false when it is not connected.
  bool CloseClient(const key::NodePublic& client);
  // Queues bytes (frames, or anything else) to one connected client, after
  // what is already queued for it; false when it is not connected.
  bool SendRaw(const key::NodePublic& client, std::vector<uint8_t> bytes);
  // Queues bytes to every connected client.
  void Broadcast(const std::vector<uint8_t>& bytes);
  // Reports a problem (empty: none) to every client now and to each new one.
  void SetHealth(std::string problem);

  const key::NodePrivate& PrivateKey() const { return key_; }
  key::NodePublic PublicKey() const { return key_.Public(); }
  // The pool that verifies the relay's leaf (empty for a leaf from options).
  const platform::tls::CertPool& RootCAs() const { return roots_; }
  // SHA-256 of the leaf's DER, 64 lower-case hex digits.
  const std::string& LeafHash() const { return leaf_hash_; }

  std::string Host() const { return opts_.host; }
  int HTTPPort() const { return http_port_; }
  int HTTPSPort() const { return https_port_; }  // 0 without TLS
  int STUNPort() const { return stun_ ? stun_->Port() : 0; }  // 0 without STUN
  // Binding requests answered (0 without STUN).
  uint64_t STUNAnswered() const { return stun_ ? stun_->Answered() : 0; }
  std::string URL() const;                       // "http(s)://host:port"

  // A relay map with one region holding one node, this relay: host name
  // "localhost", IPv4 "127.0.0.1", IPv6 switched off ("none"), the HTTPS
  // port (the HTTP port when https is false) and, with STUN, its STUN port.
  veldcfg::DERPMap DERPMap(int64_t region_id = 900, bool https = true) const;

  // Connected clients, by key.
  std::vector<key::NodePublic> Clients() const;
  // Handshakes completed, and how many of them used fast start.
  int Accepted() const;
  int FastStarts() const;
  uint64_t PacketsForwarded() const { return forwarded_.load(); }
  uint64_t PacketsDropped() const { return dropped_.load(); }

  struct Peer;  // one connected client

 private:
  void HandleDERP(platform::http::ResponseWriter& w, platform::http::Request& r);
  void ServeClient(std::unique_ptr<platform::net::Conn> conn, bool fast);
  Error Handshake(Peer& p, bool fast);
  void ReadLoop(const std::shared_ptr<Peer>& p);
  void WriteLoop(std::shared_ptr<Peer> p);
  void Forward(Peer& from, std::span<const uint8_t> payload);
  void Register(const std::shared_ptr<Peer>& p);
  void Unregister(const std::shared_ptr<Peer>& p);
  void Watch(const std::shared_ptr<Peer>& p);
  std::vector<uint8_t> PeerPresentFrame(const Peer& p) const;
  std::shared_ptr<Peer> Find(const key::NodePublic& k) const;

  const Options opts_;
  const key::NodePrivate key_;
  platform::tls::CertPool roots_;
  platform::tls::Certificate cert_;
  std::string leaf_hash_;
  platform::http::ServeMux mux_;
  std::unique_ptr<platform::http::Server> http_, https_;
  std::unique_ptr<platform::net::Listener> ln_, tls_ln_;
  std::unique_ptr<STUNListener> stun_;
  std::thread serve_, serve_tls_;
  int http_port_ = 0, https_port_ = 0;
  platform::WaitGroup writers_;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0};

  mutable platform::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<key::NodePublic, std::shared_ptr<Peer>> clients_ GUARDED_BY(mu_);
  // Every connection from the upgrade on, registered or not.
  std::set<std::shared_ptr<Peer>> conns_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Peer>> watchers_ GUARDED_BY(mu_);
  std::string health_ GUARDED_BY(mu_);
  int accepted_ GUARDED_BY(mu_) = 0;
  int fast_starts_ GUARDED_BY(mu_) = 0;
};

}  // namespace vd::testderp
