#include "vdtest/connectproxy/connect_proxy.h"

#include "platform/encoding/base64.h"
#include "platform/net/dial.h"

namespace vd::vdtest {

namespace http = platform::http;
namespace net = platform::net;
using platform::MutexLock;

namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void Copy(net::Conn& from, net::Conn& to) {
  uint8_t buf[16384];
  for (;;) {
    net::IoResult r = from.Read(buf);
    if (r.n > 0 && to.Write(std::span<const uint8_t>(buf, r.n)).err) break;
    if (r.err) break;
  }
  // Either end's close ends the other's copy too.
  (void)to.Close();
  (void)from.Close();
}

}  // namespace

ConnectProxy::ConnectProxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  srv_.error_log = [](const std::string&) {};  // a test sees failures through its client
}

ConnectProxy::~ConnectProxy() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    for (auto& c : open_) (void)c->Close();  // ends the tunnels' handlers
  }
  (void)srv_.Close();
  if (serve_.joinable()) serve_.join();
}

void ConnectProxy::Map(const std::string& host, const std::string& addr_host) { hosts_[host] = addr_host; }

platform::Error ConnectProxy::Start() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l) return l.error();
  ln_ = std::move(*l);
  srv_.handler = [this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); };
  serve_ = std::thread([this] { (void)srv_.Serve(*ln_); });  // ends with ErrServerClosed
  return {};
}

std::string ConnectProxy::HostPort() const { return ln_->Addr().String(); }

std::string ConnectProxy::URL(bool with_credentials) const {
  return "http://" + (with_credentials ? user_ + ":" + password_ + "@" : std::string()) + HostPort();
}

std::string ConnectProxy::WantAuth() const {
  const std::string creds = user_ + ":" + password_;
  return "Basic " + platform::encoding::Base64Encode(platform::encoding::kStdEncoding, Bytes(creds));
}

std::vector<ConnectProxy::Connect> ConnectProxy::Connects() {
  MutexLock lock(mu_);
  return connects_;
}

void ConnectProxy::Handle(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "CONNECT") return http::ErrorReply(w, "CONNECT only", 405);
  const std::string target = r.url.host;
  const std::string auth = r.header.Get("Proxy-Authorization");
  auto answer = [&](int status) {
    MutexLock lock(mu_);
    connects_.push_back(Connect{target, auth, status});
  };
  if (auth != WantAuth()) {
    answer(407);
    w.Header().Set("Proxy-Authenticate", "Basic realm=\"test proxy\"");
    return http::ErrorReply(w, "proxy authentication required", 407);
  }
  auto hp = net::SplitHostPort(target);
  auto mapped = hp ? hosts_.find(hp->first) : hosts_.end();
  if (mapped == hosts_.end()) {
    answer(502);
    return http::ErrorReply(w, "unknown host", 502);
  }
  auto up = net::Dial(platform::Background(), "tcp", net::JoinHostPort(mapped->second, hp->second));
  if (!up) {
    answer(502);
    return http::ErrorReply(w, up.error().Message(), 502);
  }
  answer(200);
  auto hj = w.Hijack();
  if (!hj) return;
  std::shared_ptr<net::Conn> down = std::move(hj->conn), upstream = std::move(*up);
  if (down->Write(Bytes("HTTP/1.1 200 Connection established\r\n\r\n")).err) return;
  if (!hj->buffered.empty() && upstream->Write(Bytes(hj->buffered)).err) return;
  Tunnel(std::move(down), std::move(upstream));
}

void ConnectProxy::Tunnel(std::shared_ptr<net::Conn> down, std::shared_ptr<net::Conn> up) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    open_.push_back(down);
    open_.push_back(up);
  }
  std::thread back([down, up] { Copy(*up, *down); });
  Copy(*down, *up);
  back.join();
}

}  // namespace vd::vdtest
