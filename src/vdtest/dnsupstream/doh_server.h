// DoHServer: a DNS-over-HTTPS server for tests on a loopback address, with
// a TestCA certificate for doh.test and that address. It speaks HTTP/2 (ALPN "h2", one
// connection serving every request) or HTTP/1.1 (a LiveServer), and answers
// every POST with what is scripted: a status, a Content-Type and a body (by
// default ScriptedUpstream's answer to the query); kHold waits for Release.
// Requests and TLS connections are counted. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/event.h"
#include "platform/http2/http2.h"
#include "platform/sync/mutex.h"
#include "platform/tls/cert.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/dnsupstream/dnsupstream.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::vdtest {

class DoHServer {
 public:
  struct Script {
    int status = 200;
    std::string content_type = "application/dns-message";
    Reply reply = Reply::kAnswer;  // kHold: wait for Release, then answer
    size_t body_size = 0;          // not 0: a body of this many bytes instead (the answer, padded)
  };
  // ip: where the HTTP/2 server listens (HTTP/1.1 always on 127.0.0.1).
  explicit DoHServer(bool h2 = true, std::string ip = "127.0.0.1");
  ~DoHServer();

  void Set(Script s) EXCLUDES(mu_);
  void Release() { release_.Set(); }
  uint16_t Port() const { return port_; }
  // "https://doh.test:PORT/dns-query".
  std::string URL() const { return "https://doh.test:" + std::to_string(port_) + "/dns-query"; }
  platform::tls::CertPool Roots() const { return ca_.Pool(); }
  int Requests() const { return requests_.load(); }
  int Connections() const { return connections_.load(); }
  // The last request's header fields.
  platform::http::Header LastHeader() const EXCLUDES(mu_);

 private:
  void Serve(platform::http::ResponseWriter& w, platform::http::Request& r) EXCLUDES(mu_);

  TestCA ca_;
  platform::tls::Config tls_;
  uint16_t port_ = 0;
  platform::Event release_;
  std::atomic<int> requests_{0}, connections_{0};
  mutable platform::Mutex mu_;
  Script script_ GUARDED_BY(mu_);
  platform::http::Header last_header_ GUARDED_BY(mu_);
  // HTTP/2: our own accept loop.
  std::unique_ptr<platform::net::Listener> ln_;
  platform::http2::Server h2_;
  std::thread accept_;
  platform::Mutex threads_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mu_);
  // HTTP/1.1.
  std::unique_ptr<LiveServer> h1_;
};

}  // namespace vd::vdtest
