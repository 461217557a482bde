/*
 * Runs one of two TLS 1.3 servers whose requests all end in Serve, which replays the current
 * script. In HTTP/2 mode the constructor starts an accept thread, which in turn starts a thread
 * per connection; in HTTP/1.1 mode h1_ does the listening. Tests may swap the script under mu_
 * while requests are being served. Teardown frees held requests first, then stops accepting, then
 * joins the connection threads.
 */
#include "vdtest/dnsupstream/doh_server.h"

#include "platform/http/body.h"
#include "platform/net/dial.h"

namespace vd::vdtest {

DoHServer::DoHServer(bool h2, std::string ip) {
  Issued cert = ca_.Issue({"doh.test", h2 ? ip : std::string("127.0.0.1")});
  tls_.certificates = {cert.cert};
  tls_.min_version = platform::tls::VersionTLS13;
  auto handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) { Serve(w, r); };
  if (!h2) {
    tls_.next_protos = {"http/1.1"};
    h1_ = std::make_unique<LiveServer>();
    h1_->srv.handler = handler;
    h1_->Start(tls_);
    port_ = h1_->ln->Addr().IPPort().Port();
    return;
  }
  tls_.next_protos = {"h2"};
  h2_.handler = handler;
  h2_.error_log = [](const std::string&) {};
  auto l = platform::net::Listen("tcp", ip + ":0");
  if (!l.ok()) platform::Fatal("DoHServer: " + l.error().Message());
  ln_ = std::move(*l);
  port_ = ln_->Addr().IPPort().Port();
  accept_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      // Counted before the handshake, so a client that rejects the certificate still adds one.
      connections_.fetch_add(1);
      std::unique_ptr<platform::tls::Conn> tc = platform::tls::Server(std::move(*c), tls_);
      platform::MutexLock lock(threads_mu_);
      threads_.emplace_back([this, tc = std::shared_ptr<platform::tls::Conn>(std::move(tc))]() mutable {
        if (tc->Handshake()) {
          (void)tc->Close();
          return;
        }
        struct Ref final : platform::net::Conn {
          explicit Ref(std::shared_ptr<platform::tls::Conn> c) : c(std::move(c)) {}
          platform::io::IoResult Read(std::span<uint8_t> b) override { return c->Read(b); }
          platform::io::IoResult Write(std::span<const uint8_t> b) override { return c->Write(b); }
          platform::Error Close() override { return c->Close(); }
          platform::Error SetReadDeadline(platform::Time t) override { return c->SetReadDeadline(t); }
          platform::Error SetWriteDeadline(platform::Time t) override { return c->SetWriteDeadline(t); }
          platform::net::NetAddr LocalAddr() const override { return c->LocalAddr(); }
          platform::net::NetAddr RemoteAddr() const override { return c->RemoteAddr(); }
          std::shared_ptr<platform::tls::Conn> c;
        };
        h2_.ServeConn(std::make_unique<Ref>(tc));
      });
    }
  });
}

DoHServer::~DoHServer() {
  // Must come first: a handler parked on a kHold script would otherwise keep its connection thread
  // from ending, and the joins below would hang.
  release_.Set();
  if (ln_) {
    (void)ln_->Close();
    (void)h2_.Close();
    accept_.join();
    // With accept_ joined nothing adds threads any more, so the list is taken out and joined
    // without holding threads_mu_.
    std::vector<std::thread> ts;
    {
      platform::MutexLock lock(threads_mu_);
      ts = std::move(threads_);
    }
    for (std::thread& t : ts) t.join();
  }
  h1_.reset();
}

void DoHServer::Set(Script s) {
  platform::MutexLock lock(mu_);
  script_ = std::move(s);
}

platform::http::Header DoHServer::LastHeader() const {
  platform::MutexLock lock(mu_);
  return last_header_;
}

void DoHServer::Serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
  requests_.fetch_add(1);
  Script s;
  {
    platform::MutexLock lock(mu_);
    // Works on a copy, so mu_ is free during a hold and a later Set affects only requests that
    // arrive after it.
    s = script_;
    last_header_ = r.header;
  }
  auto q = platform::http::ReadAll(*r.body, 65535);
  if (!q.ok()) {
    w.WriteHeader(400);
    return;
  }
  if (s.reply == Reply::kHold) {
    release_.Wait();
    s.reply = Reply::kAnswer;
  }
  const std::span<const uint8_t> query(reinterpret_cast<const uint8_t*>(q->data()), q->size());
  std::vector<uint8_t> body = ScriptedUpstream::Build(query, s.reply);
  // Cuts as well as pads: with a 45-byte answer, body_size 10 keeps the first 10 bytes and 100
  // appends 55 zeros.
  if (s.body_size > 0) body.resize(s.body_size, 0);
  if (!s.content_type.empty()) w.Header().Set("Content-Type", s.content_type);
  w.WriteHeader(s.status);
  (void)w.Write(body);
}

}  // namespace vd::vdtest
