// Reused buffers for the stack's flows, so that a warm path allocates
// nothing per datagram or packet.
//
// DatagramPool: 1976-byte buffers for the UDP flows (the DNS service and the
// packet copies); one is taken per flow, not per datagram.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/mutex.h"

namespace vd::netstack {

// The largest datagram a UDP flow carries.
inline constexpr size_t kMaxDatagram = 1976;

class DatagramPool {
 public:
  using Buffer = std::array<uint8_t, kMaxDatagram>;
  struct Return {
    DatagramPool* pool;
    void operator()(Buffer* b) const { pool->Put(b); }
  };
  using Handle = std::unique_ptr<Buffer, Return>;

  DatagramPool() = default;
  ~DatagramPool() {
    platform::MutexLock l(mu_);
    for (Buffer* b : free_) delete b;
  }
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;

  Handle Get() {
    {
      platform::MutexLock l(mu_);
      if (!free_.empty()) {
        Buffer* b = free_.back();
        free_.pop_back();
        return Handle(b, Return{this});
      }
      allocated_++;
    }
    return Handle(new Buffer, Return{this});
  }
  // Buffers made so far (in use or free).
  size_t Allocated() const {
    platform::MutexLock l(mu_);
    return allocated_;
  }
  size_t Free() const {
    platform::MutexLock l(mu_);
    return free_.size();
  }

 private:
  void Put(Buffer* b) {
    platform::MutexLock l(mu_);
    free_.push_back(b);
  }
  mutable platform::Mutex mu_;
  std::vector<Buffer*> free_ GUARDED_BY(mu_);
  size_t allocated_ GUARDED_BY(mu_) = 0;
};

}  // namespace vd::netstack
