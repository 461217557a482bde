#include "vdtest/dnsfront/dnsfront.h"

#include <array>
#include <string>

#include "platform/net/dial.h"

namespace vd::vdtest {

platform::Result<std::unique_ptr<DNSFrontEnd>> DNSFrontEnd::Start(std::shared_ptr<dns::Manager> m, int udp_threads) {
  std::unique_ptr<DNSFrontEnd> f(new DNSFrontEnd());
  f->m_ = std::move(m);
  // TCP on a free port, then UDP on the same one; a port some other UDP
  // socket holds is given up for another.
  platform::Error last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto l = platform::net::Listen("tcp4", "127.0.0.1:0");
    if (!l.ok()) return l.error();
    const uint16_t port = (*l)->Addr().IPPort().Port();
    auto u = platform::net::ListenConfig().ListenUDP("udp4", "127.0.0.1:" + std::to_string(port));
    if (!u.ok()) {
      last = u.error();
      (void)(*l)->Close();  // try another port
      continue;
    }
    f->tcp_ = std::move(*l);
    f->udp_ = std::move(*u);
    f->port_ = port;
    break;
  }
  if (!f->udp_) return last;
  for (int i = 0; i < udp_threads; ++i) f->threads_.emplace_back([p = f.get()] { p->ServeUDP(); });
  f->threads_.emplace_back([p = f.get()] { p->ServeTCP(); });
  return f;
}

DNSFrontEnd::~DNSFrontEnd() { Close(); }

void DNSFrontEnd::ServeUDP() {
  constexpr size_t kBatch = 32;
  std::vector<std::array<uint8_t, 4096>> bufs(kBatch);
  std::vector<platform::net::Message> in(kBatch), out;
  std::vector<std::vector<uint8_t>> answers(kBatch);
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) in[i] = platform::net::Message{bufs[i]};
    platform::Result<size_t> n = udp_->ReadBatch(in);
    if (!n.ok()) return;  // closed
    out.clear();
    for (size_t i = 0; i < *n; ++i) {
      auto resp = m_->Query(platform::Background(), std::span<const uint8_t>(bufs[i].data(), in[i].n), "udp",
                            in[i].addr);
      if (!resp.ok()) continue;
      answers[i] = std::move(*resp);
      out.push_back(platform::net::Message{answers[i], 0, in[i].addr});
    }
    if (!out.empty()) (void)udp_->WriteBatch(out);  // a lost answer is what UDP allows
  }
}

void DNSFrontEnd::ServeTCP() {
  for (;;) {
    auto c = tcp_->Accept();
    if (!c.ok()) return;  // closed
    std::shared_ptr<platform::net::Conn> conn = std::move(*c);
    ++tcp_accepted_;
    {
      platform::MutexLock lock(mu_);
      if (closed_) {
        (void)conn->Close();  // arrived while closing
        return;
      }
      conns_.push_back(conn);
    }
    const platform::net::AddrPort src = conn->RemoteAddr().IPPort();
    conns_wg_.Go([this, conn, src] { m_->HandleTCPConn(conn, src); });
  }
}

void DNSFrontEnd::Close() {
  std::vector<std::shared_ptr<platform::net::Conn>> conns;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  (void)udp_->Close();  // wakes the readers
  (void)tcp_->Close();  // wakes the acceptor
  for (auto& t : threads_) t.join();
  for (auto& c : conns) (void)c->Close();  // ends each exchange
  conns_wg_.Wait();
}

}  // namespace vd::vdtest
