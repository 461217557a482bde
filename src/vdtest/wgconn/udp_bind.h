// UDPBind: a WireGuard Bind over plain UDP sockets with batched receive and
// send (recvmmsg/sendmmsg), for interoperability tests against other
// WireGuard implementations and for benchmarks. The product's bind is the
// peer transport's; this one knows no relays.
//
//   vdtest::UDPBind bind({.v4 = "127.0.0.1"});
//   auto open = bind.Open(0);  // one receive function per socket
//
// Endpoints are "ip:port" texts (ParseEndpoint). Each datagram received is
// placed in the device's buffer at a slot of buf.size() / packets.size()
// bytes; a datagram larger than its slot is dropped. Thread-safe.
//
// With offload on (the default), Send hands runs of equal-sized datagrams
// to the kernel as one segmented message (UDP_SEGMENT) and the sockets
// accept coalesced datagrams (UDP_GRO), which the receive functions split
// again. When the kernel refuses segmentation, Send switches it off, sends
// again without it and reports conn::ErrUDPGSODisabled with that outcome.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/udp.h"
#include "platform/sync/mutex.h"
#include "wireguard/conn/conn.h"

namespace vd::vdtest {

class UDPEndpoint final : public conn::Endpoint {
 public:
  explicit UDPEndpoint(platform::net::AddrPort dst) : dst_(dst) {}
  void ClearSrc() override {}
  platform::net::Addr DstIP() const override { return dst_.Address(); }
  // The address bytes (4 or 16), then the port, big-endian.
  conn::EndpointBytes DstToBytes() const override;
  std::string DstToString() const override { return dst_.String(); }
  platform::net::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  const platform::net::AddrPort& Dst() const { return dst_; }

 private:
  platform::net::AddrPort dst_;
};

class UDPBind final : public conn::NamedBind {
 public:
  struct Options {
    // Addresses to bind, "" for none: at least one must be set.
    std::string v4 = "0.0.0.0";
    std::string v6 = "";
    int batch = 128;
    // The port Open binds when asked for port 0 (a new device asks for 0).
    uint16_t port = 0;
    // Send and receive buffer of each socket, so a burst of whole batches
    // is not dropped (SO_RCVBUFFORCE where allowed, else capped by the
    // system's maximum).
    int socket_buffer = 7 << 20;
    bool offload = true;
  };
  UDPBind() : UDPBind(Options{}) {}
  explicit UDPBind(Options o) : opts_(std::move(o)), gso_(opts_.offload) {}
  // Whether Send still segments (false once the kernel refused).
  bool Segmenting() const { return gso_.load(); }
  ~UDPBind() override;

  int BatchSize() override { return opts_.batch; }
  platform::Error Close() override;
  platform::Result<conn::OpenResult> Open(uint16_t port) override;
  platform::Result<conn::EndpointPtr> ParseEndpoint(const std::string& s) override;
  std::vector<std::string> ReceiveNames() override;
  platform::Error Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) override;
  platform::Error SetMark(uint32_t) override { return {}; }

 private:
  using Socket = std::shared_ptr<platform::net::UDPConn>;
  static conn::ReceiveFunc Receiver(Socket s, std::string name);
  platform::Error SendPlain(platform::net::UDPConn& s, conn::Buffers bufs, const platform::net::AddrPort& to,
                            int offset);
  platform::Error SendSegmented(platform::net::UDPConn& s, conn::Buffers bufs, const platform::net::AddrPort& to,
                                int offset);

  const Options opts_;
  std::atomic<bool> gso_;
  platform::Mutex mu_;
  Socket v4_ GUARDED_BY(mu_);
  Socket v6_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
