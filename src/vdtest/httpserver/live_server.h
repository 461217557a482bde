// LiveServer: an HTTP server on 127.0.0.1 for tests and benchmarks, serving
// on its own thread; plain HTTP, or HTTPS with a TLS configuration.
//
//   LiveServer s;
//   s.mux.HandleFunc("/ping", ...);
//   s.Start();
//   client.Get(ctx, s.URL("/ping"));
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"
#include "platform/error/error.h"
#include "platform/tls/tls.h"

namespace vd::vdtest {

// Listens on a free port at Start; Close of the server and the join happen
// on destruction, so declare it after what its handlers use.
struct LiveServer {
  platform::http::ServeMux mux;
  platform::http::Server srv;
  std::unique_ptr<platform::net::Listener> ln;
  std::thread t;
  platform::Error serve_err;

  bool tls = false;

  // Serves srv.handler (mux when none is set) over plain HTTP, or HTTPS with
  // tls_config when given. A loopback port that cannot be had stops the
  // program: nothing can run without it.
  void Start(std::optional<platform::tls::Config> tls_config = std::nullopt) {
    if (!srv.handler) srv.handler = mux.AsHandler();
    auto l = platform::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) platform::Fatal("LiveServer: " + l.error().Message());
    ln = std::move(*l);
    if (tls_config) {
      tls = true;
      ln = platform::tls::NewListener(std::move(ln), *tls_config);
    }
    t = std::thread([this] { serve_err = srv.Serve(*ln); });
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(ln->Addr().IPPort().Port()); }
  std::string URL(const std::string& path) const { return (tls ? "https://" : "http://") + HostPort() + path; }
  ~LiveServer() {
    (void)srv.Close();
    if (t.joinable()) t.join();
  }
};

}  // namespace vd::vdtest
