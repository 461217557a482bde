/*
 * Answers IPv4 STUN binding requests on four UDP sockets, one for each pairing of two addresses
 * with two ports. Start binds all four before it launches a reader thread per socket. Each reader
 * has the static Answer build the reply and extract the change flags, then sends through the
 * socket those flags select, so the readers share the socket array. Close shuts the sockets to end
 * the blocked reads, then joins the readers.
 */
#include "vdtest/stunserver/change_request.h"

#include <algorithm>

#include "platform/net/dial.h"

namespace vd::vdtest {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kChangeRequest = 0x0003;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The value is 8 bytes: a zero, family 1, port, address. In XOR form port 3478 (0x0D96) goes out
// as 0x2C84.
void addAddress(std::vector<uint8_t>& b, uint16_t type, const platform::net::AddrPort& ap, bool xored) {
  const std::array<uint8_t, 4> ip = ap.Address().As4();
  uint16_t port = ap.Port();
  b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 8, 0, 1});
  if (xored) port ^= 0x2112;
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  for (size_t i = 0; i < 4; ++i) b.push_back(xored ? static_cast<uint8_t>(ip[i] ^ kCookie[i]) : ip[i]);
}

}  // namespace

std::vector<uint8_t> ChangeRequestServer::Answer(std::span<const uint8_t> req, const platform::net::AddrPort& sender,
                                                 uint32_t* change) {
  *change = 0;
  if (req.size() < 20 || get16(req, 0) != kBindingRequest) return {};
  if (!std::equal(std::begin(kCookie), std::end(kCookie), req.begin() + 4)) return {};
  // The smaller of the declared and received lengths bounds the walk, so an overstated length
  // field cannot lead past the datagram.
  const size_t end = std::min(req.size(), size_t{20} + get16(req, 2));
  for (size_t i = 20; i + 4 <= end;) {
    const uint16_t type = get16(req, i), len = get16(req, i + 2);
    if (type == kChangeRequest && len == 4 && i + 8 <= end) {
      *change = static_cast<uint32_t>(req[i + 4]) << 24 | req[i + 5] << 16 | req[i + 6] << 8 | req[i + 7];
    }
    // Values are padded to 4 bytes: a length of 5 advances 4 + 8 = 12.
    i += 4 + ((len + 3u) & ~3u);
  }
  // The body length 24 covers two 12-byte address attributes.
  std::vector<uint8_t> b = {static_cast<uint8_t>(kBindingSuccess >> 8), static_cast<uint8_t>(kBindingSuccess), 0, 24};
  b.insert(b.end(), req.begin() + 4, req.begin() + 20);  // cookie and transaction ID
  addAddress(b, kXorMappedAddress, sender, true);
  addAddress(b, kMappedAddress, sender, false);
  return b;
}

platform::Error ChangeRequestServer::Start() {
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 2; ++j) {
      auto c = platform::net::ListenPacket("udp4", ips_[i] + ":" + std::to_string(ports_[j]));
      if (!c) return c.error();
      conns_[i * 2 + j] = std::move(*c);
    }
  }
  // Any reader may write through any socket, so none starts until the whole array is filled.
  for (size_t k = 0; k < conns_.size(); ++k) readers_.emplace_back([this, k] { Serve(k); });
  return platform::Error();
}

void ChangeRequestServer::Serve(size_t k) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = conns_[k]->ReadFrom(buf);
    if (!r) return;
    uint32_t change = 0;
    const std::vector<uint8_t> resp = Answer(std::span(buf.data(), r->n), r->addr, &change);
    if (resp.empty()) continue;
    // The answering socket: the other address and/or the other port.
    const size_t i = (k / 2) ^ ((change & 4) ? 1 : 0);
    // With k = 1 and change = 6, i becomes 1 and j becomes 0: socket 2 answers.
    const size_t j = (k % 2) ^ ((change & 2) ? 1 : 0);
    if (change & 6) ++changes_;
    ++answered_;
    (void)conns_[i * 2 + j]->WriteTo(resp, r->addr);  // a sender that left gets nothing
  }
}

void ChangeRequestServer::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& c : conns_) {
    if (c) (void)c->Close();  // ends its reader
  }
  for (auto& t : readers_) t.join();
}

}  // namespace vd::vdtest
