// Every decoder of received WireGuard bytes: classification, the three
// handshake records, and the transport header. A decoded record must encode
// back to the same bytes.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "wireguard/device/messages.h"

using namespace vd::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  DatagramClass c = ClassifyDatagram(in);
  std::vector<uint8_t> out(size);
  MessageInitiation init;
  if (!init.unmarshal(in)) {
    if (init.marshal(out) || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  MessageResponse resp;
  if (!resp.unmarshal(in)) {
    if (resp.marshal(out) || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  MessageCookieReply reply;
  if (!reply.unmarshal(in)) {
    if (reply.marshal(out) || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  if (c.kind == DatagramKind::kTransport) {
    uint8_t h[MessageTransportHeaderSize];
    WriteTransportHeader(h, TransportReceiver(data), TransportCounter(data));
    if (std::memcmp(h + 4, data + 4, 12) != 0) std::abort();
  }
  return 0;
}
