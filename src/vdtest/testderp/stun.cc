#include "vdtest/testderp/stun.h"

#include <array>
#include <vector>

#include "net/stun/stun.h"
#include "platform/net/dial.h"

namespace vd::testderp {

namespace net = platform::net;

platform::Result<std::unique_ptr<STUNListener>> STUNListener::Listen(const std::string& host, int port) {
  auto c = net::ListenPacket("udp", net::JoinHostPort(host, std::to_string(port)));
  if (!c) return c.error();
  return std::unique_ptr<STUNListener>(new STUNListener(std::move(*c)));
}

STUNListener::STUNListener(std::unique_ptr<net::PacketConn> conn)
    : conn_(std::move(conn)), port_(conn_->LocalAddr().IPPort().Port()) {
  reader_ = std::thread([this] { Serve(); });
}

STUNListener::~STUNListener() { Close(); }

void STUNListener::Serve() {
  // A binding request with its attributes fits easily; anything longer is
  // cut and then fails the length check.
  std::array<uint8_t, 1500> buf;
  for (;;) {
    auto r = conn_->ReadFrom(buf);
    if (!r) return;  // closed
    const std::span<const uint8_t> pkt(buf.data(), r->n);
    const stun::BindingRequest req = stun::ParseAnyBindingRequest(pkt);
    if (req.err) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::vector<uint8_t> answer = stun::BindingResponse(req.tx, r->addr);
    // Counted before the send, so that a client holding the answer sees it
    // counted. A lost answer is what UDP allows; the client asks again.
    answered_.fetch_add(1, std::memory_order_relaxed);
    (void)conn_->WriteTo(answer, r->addr).err;
  }
}

void STUNListener::Close() {
  if (closed_.exchange(true)) return;
  (void)conn_->Close();  // wakes the reader; a second close reports nothing of use
  reader_.join();
}

}  // namespace vd::testderp
