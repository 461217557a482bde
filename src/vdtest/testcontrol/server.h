// A test control server in one process: GET /key with its keys, the control
// handshake behind the HTTP upgrade at "/vd2021", and HTTP/2 over the
// encrypted channel, optionally preceded by an early payload. Routes of the
// control protocol go on NoiseMux (register and the map stream are added
// there by the control client's tests).
//
//   testcontrol::Server control;
//   control.NoiseMux().HandleFunc("/machine/register", ...);
//   ASSERT_FALSE(control.Start());
//   dialer.Hostname = "127.0.0.1"; dialer.HTTPPort = control.HTTPPort(); ...
//
// Set the hooks and routes before Start; the server is then safe to use
// from any thread. No test framework is needed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/controlbase/conn.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/http2/http2.h"
#include "platform/sync/mutex.h"
#include "platform/tls/cert.h"
#include "types/key/machine.h"
#include "veldcfg/aux.h"

namespace vd::testcontrol {

using platform::Error;

struct Options {
  // Where to listen for plain HTTP ("127.0.0.1:0": a free port).
  std::string listen_addr = "127.0.0.1:0";
  // When set, HTTPS on a second listener with this certificate (on the same
  // host as listen_addr, a free port of its own).
  std::optional<platform::tls::Certificate> tls_cert{};
  // The server's machine key; unset: a new one. A server started again with
  // its old key is the same server to the nodes that know it.
  std::optional<key::MachinePrivate> private_key{};
};

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hooks, set before Start.
  // Written first on every encrypted connection (the early payload).
  std::optional<veldcfg::EarlyNoise> early_payload;
  // When set, every encrypted connection goes to it (on the connection's
  // thread) instead of the HTTP/2 server. The connection lives until the
  // hook returns; Close closes it, so a blocked read in the hook returns.
  std::function<void(controlbase::Conn&)> on_noise_conn;
  // Decides whether an upgrade request is accepted; an error text refuses
  // the handshake with an error message carrying it. Unset: all accepted.
  std::function<std::optional<std::string>(const key::MachinePublic& node, uint16_t version)> check_handshake;

  // The routes served over HTTP/2 on the encrypted channel.
  platform::http::ServeMux& NoiseMux() { return noise_mux_; }
  // The routes served over plain HTTP (and HTTPS), beside /key and the
  // upgrade.
  platform::http::ServeMux& PlainMux() { return mux_; }

  Error Start();
  // Closes the listeners and every connection, and waits for their threads.
  void Close();

  const key::MachinePrivate& ControlPrivateKey() const { return key_; }
  key::MachinePublic ControlKey() const { return key_.Public(); }
  // The key sent as the legacy one by /key.
  key::MachinePublic LegacyKey() const { return legacy_.Public(); }

  std::string Host() const;
  std::string HTTPPort() const;
  std::string HTTPSPort() const;  // empty without TLS
  std::string URL() const;        // "http://host:port"

  // Upgrades that completed the handshake, and the node keys they carried.
  int Handshakes() const;
  std::vector<key::MachinePublic> Nodes() const;

 private:
  void HandleKey(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleUpgrade(platform::http::ResponseWriter& w, platform::http::Request& r);
  void ServeNoise(std::unique_ptr<controlbase::Conn> c);

  const Options opts_;
  const key::MachinePrivate key_;
  const key::MachinePrivate legacy_;
  platform::http::ServeMux mux_;
  platform::http::ServeMux noise_mux_;
  platform::http2::Server h2_;
  // Reset by Close, which waits for their connection threads (the upgrade
  // handlers serve HTTP/2 on them).
  std::unique_ptr<platform::http::Server> http_, https_;
  std::unique_ptr<platform::net::Listener> ln_, tls_ln_;
  std::thread serve_, serve_tls_;

  mutable platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int handshakes_ GUARDED_BY(mu_) = 0;
  std::vector<key::MachinePublic> nodes_ GUARDED_BY(mu_);
  std::set<controlbase::Conn*> hooked_ GUARDED_BY(mu_);
};

// The early payload as it travels: ff ff ff 'V' 'D', a 32-bit big-endian
// length, then the JSON of the record.
std::string EncodeEarlyPayload(const veldcfg::EarlyNoise& e);

}  // namespace vd::testcontrol
