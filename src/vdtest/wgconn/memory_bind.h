// MemoryBind: two WireGuard Binds joined in memory, for device tests and
// benchmarks: what one sends, the other receives, in order, through a ring
// of 1,024 datagrams of up to 2,048 bytes, made once when the bind opens
// (so no datagram allocates; a full ring, or a larger datagram, drops, as a
// socket would). Endpoints are any text; every datagram goes to the other
// bind of the pair, and arrives with the sender's endpoint ("mem:a" or
// "mem:b").
//
// Follows the Bind contract: after Close, every pending and later receive
// call fails with an error that Is platform::net::ErrClosed; Open works
// again after Close. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"
#include "wireguard/conn/conn.h"

namespace vd::vdtest {

class MemoryEndpoint final : public conn::Endpoint {
 public:
  explicit MemoryEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override { ++clears; }
  platform::net::Addr DstIP() const override;
  conn::EndpointBytes DstToBytes() const override;
  std::string DstToString() const override { return name_; }
  platform::net::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }

  int clears = 0;

 private:
  std::string name_;
};

class MemoryBind final : public conn::Bind {
 public:
  static std::pair<std::shared_ptr<MemoryBind>, std::shared_ptr<MemoryBind>> NewPair(int batch = 16);

  int BatchSize() override { return batch_; }
  platform::Error Close() override;
  platform::Result<conn::OpenResult> Open(uint16_t port) override;
  platform::Result<conn::EndpointPtr> ParseEndpoint(const std::string& s) override;
  platform::Error Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) override;
  platform::Error SetMark(uint32_t mark) override;

  // Datagrams this bind sent that the other side dropped (closed or full).
  uint64_t Dropped() const;
  uint32_t Mark() const;
  // This bind's endpoint as the other side sees it.
  const std::shared_ptr<MemoryEndpoint>& Self() const { return self_; }

 private:
  class Inbox;
  MemoryBind(std::string name, int batch);
  // Queues datagrams (each offset bytes into its buffer) for this bind's
  // receiver; returns how many were dropped.
  uint64_t Deliver(conn::Buffers bufs, int offset);

  const int batch_;
  const std::shared_ptr<MemoryEndpoint> self_;
  std::weak_ptr<MemoryBind> other_;
  mutable platform::Mutex mu_;
  std::shared_ptr<Inbox> inbox_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint32_t mark_ GUARDED_BY(mu_) = 0;
  uint16_t port_ GUARDED_BY(mu_) = 0;
};

}  // namespace vd::vdtest
