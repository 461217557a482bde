// MessageCache: whole DNS answers in wire form, keyed by question (lower-
// cased name and type, class IN only), so that a client that speaks raw DNS
// messages can be answered locally. An entry lives until its smallest
// answer TTL runs out; answers are replayed with the TTL left, the new
// query's ID, and no name compression. Names inside NS, CNAME, PTR, MX, SOA
// and SRV data are stored decompressed (data that will not decompress is
// refused), so a replayed record never points into another message. At most
// 500 entries; the least recently used goes first.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/io/io.h"
#include "platform/sync/mutex.h"
#include "vdtime/clock.h"

namespace vd::dnscache {

// "question not cacheable", "cache miss".
extern const platform::Error ErrNotCacheable;
extern const platform::Error ErrCacheMiss;

class MessageCache {
 public:
  // Expiry times; tests set a fake clock.
  vdtime::DefaultClock Clock;

  // Stores response as the answer to query.
  platform::Error AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> response) EXCLUDES(mu_);
  // Writes the cached answer to query to w in one write, or fails with
  // ErrCacheMiss having written nothing.
  platform::Error ReplyFromCache(platform::io::Writer& w, std::span<const uint8_t> query) EXCLUDES(mu_);
  void Flush() EXCLUDES(mu_);
  size_t SizeForTest() const EXCLUDES(mu_);

  struct Key {
    std::string name;  // lower case, trailing dot
    uint16_t type = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Record {
    std::string name;  // the owner as the response spelled it (text, trailing dot)
    uint16_t type = 0;
    std::vector<uint8_t> data;  // names in it decompressed
  };
  struct Value {
    platform::Time expires;  // zero: no answer qualified
    std::vector<Record> answers;
  };

 private:
  static constexpr size_t kMaxEntries = 500;

  mutable platform::Mutex mu_;
  // Most recently used first.
  std::list<std::pair<Key, std::shared_ptr<const Value>>> lru_ GUARDED_BY(mu_);
  std::map<Key, decltype(lru_)::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace vd::dnscache
