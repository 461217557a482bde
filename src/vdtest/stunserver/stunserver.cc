/*
 * Runs a STUN responder and a plain UDP endpoint, each with one socket and one reader thread. The
 * responder parses a request, builds the reply and sends it from the reader or, when a delay is
 * set, from a timer callback. The mutex guards the timer list and the closed flag, and a wait
 * group tracks delayed replies so that Close returns only after the last one has finished or been
 * cancelled.
 */
#include "vdtest/stunserver/stunserver.h"

#include <algorithm>

#include "platform/net/dial.h"

namespace vd::vdtest {

std::vector<uint8_t> STUNResponse(const stun::TxID& tx, const AddrPort& mapped) {
  const platform::net::Addr ip = mapped.Address();
  const bool v6 = ip.Is6();
  const uint16_t value_len = v6 ? 20 : 8;
  std::vector<uint8_t> b = {0x01, 0x01, 0x00, static_cast<uint8_t>(4 + value_len), 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  const uint16_t port = mapped.Port() ^ 0x2112;
  b.insert(b.end(), {0x00, 0x20, 0x00, static_cast<uint8_t>(value_len), 0x00, static_cast<uint8_t>(v6 ? 2 : 1),
                     static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  std::vector<uint8_t> addr = ip.AsSlice();
  // The mask is the cookie followed by the transaction ID: IPv4 uses only the cookie, while byte 4
  // of an IPv6 address takes tx[0].
  for (size_t i = 0; i < addr.size(); ++i) addr[i] ^= i < 4 ? cookie[i] : tx[i - 4];
  b.insert(b.end(), addr.begin(), addr.end());
  return b;
}

Error STUNServer::Start() {
  auto c = platform::net::ListenPacket("udp", listen_);
  if (!c) return c.error();
  conn_ = std::move(*c);
  addr_ = conn_->LocalAddr().IPPort();
  reader_ = std::thread([this] { Serve(); });
  return Error();
}

void STUNServer::Serve() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = conn_->ReadFrom(buf);
    if (!r) return;
    stun::BindingRequest req = stun::ParseBindingRequest(std::span(buf.data(), r->n));
    if (req.err) continue;
    ++requests_;
    if (drop_) continue;
    std::vector<uint8_t> resp = STUNResponse(req.tx, r->addr);
    const Duration delay(delay_ns_.load());
    if (delay <= Duration()) {
      Answer(resp, r->addr);
      continue;
    }
    platform::MutexLock lock(mu_);
    if (closed_) return;
    // Counted before the timer exists, so its Done cannot come first even with a tiny delay.
    delayed_.Add(1);
    timers_.push_back(clock_.AfterFunc(delay, [this, resp, to = r->addr] {
      Answer(resp, to);
      delayed_.Done();
    }));
  }
}

void STUNServer::Answer(const std::vector<uint8_t>& resp, const AddrPort& to) {
  // A test that closed the server early gets no answer.
  (void)conn_->WriteTo(resp, to).err;
}

void STUNServer::Close() {
  if (!conn_) return;
  std::vector<std::shared_ptr<vdtime::TimerController>> timers;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  (void)conn_->Close();  // ends the reader; a second close reports nothing of use
  // Joined without the mutex, which the reader may need to finish; afterwards no timer can be
  // added.
  reader_.join();
  {
    platform::MutexLock lock(mu_);
    timers.swap(timers_);
  }
  for (auto& t : timers) {
    // A successful Stop means the callback will not run, so its Done happens here.
    if (t->Stop()) delayed_.Done();
  }
  delayed_.Wait();
}

Error UDPPeer::Start() {
  auto c = platform::net::ListenPacket("udp", listen_);
  if (!c) return c.error();
  conn_ = std::move(*c);
  addr_ = conn_->LocalAddr().IPPort();
  reader_ = std::thread([this] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = conn_->ReadFrom(buf);
      if (!r) return;
      // The span points into the reused buffer: a handler that keeps the bytes must copy them.
      handler_(std::span<const uint8_t>(buf.data(), r->n), r->addr);
    }
  });
  return Error();
}

platform::io::IoResult UDPPeer::Send(std::span<const uint8_t> b, const AddrPort& to) { return conn_->WriteTo(b, to); }

void UDPPeer::Close() {
  if (!conn_ || !reader_.joinable()) return;
  (void)conn_->Close();  // ends the reader
  reader_.join();
}

}  // namespace vd::vdtest
