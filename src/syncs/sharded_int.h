// ShardedInt: a counter spread over cache-line-sized shards, so that
// increments from different threads do not contend; only reading sums them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vd::syncs {

class ShardedInt {
 public:
  static constexpr int kShards = 16;

  ShardedInt() = default;
  ShardedInt(const ShardedInt&) = delete;
  ShardedInt& operator=(const ShardedInt&) = delete;

  // Adds delta to the calling thread's shard.
  void Add(int64_t delta);
  // The sum of all shards, read one by one: concurrent additions may be
  // partly included.
  int64_t Value() const;

 private:
  struct alignas(64) Shard {
    std::atomic<int64_t> v{0};
  };
  Shard shards_[kShards];
};

}  // namespace vd::syncs
