// Test fixture shared by the HTTP tests: a server on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"

namespace vd::platform::http {

// A server on 127.0.0.1 with a free port, serving on its own thread.
struct LiveServer {
  ServeMux mux;
  Server srv;
  std::unique_ptr<net::Listener> ln;
  std::thread t;
  Error serve_err;

  bool tls = false;

  // Serves plain HTTP, or HTTPS with tls_config when given.
  void Start(std::optional<tls::Config> tls_config = std::nullopt) {
    if (!srv.handler) srv.handler = mux.AsHandler();
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    ln = std::move(*l);
    if (tls_config) {
      tls = true;
      ln = tls::NewListener(std::move(ln), *tls_config);
    }
    t = std::thread([this] { serve_err = srv.Serve(*ln); });
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(ln->Addr().IPPort().Port()); }
  std::string URL(const std::string& path) const {
    return (tls ? "https://" : "http://") + HostPort() + path;
  }
  ~LiveServer() {
    (void)srv.Close();
    if (t.joinable()) t.join();
  }
};

}  // namespace vd::platform::http
