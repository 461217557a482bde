// The served connections of one kind that the backend keeps track of.
#pragma once

#include <cstddef>
#include <memory>
#include <set>

#include "platform/http/server.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"

namespace vd::ipnlocal {

// The served connections running now (their HTTP servers, or forwards), so
// that shut-down can end them, and at most max of them at once.
// Thread-safe.
class serveConnServers {
 public:
  // Other hosts reach served ports (peers, and the public through ingress),
  // so they hold no more than any server that other hosts reach.
  static constexpr size_t kDefaultMax = platform::http::kExposedMaxConns;
  explicit serveConnServers(size_t max = kDefaultMax) : max_(max) {}
  class Entry {
   public:
    virtual ~Entry() = default;
    virtual void close() = 0;
  };
  // Adds e; false (e not added) once CloseAll ran, or with max entries
  // already (logged once with logf, and again only after the entries have
  // fallen to half of it).
  bool Add(const std::shared_ptr<Entry>& e, const logger::Logf& logf) EXCLUDES(mu_);
  void Remove(const std::shared_ptr<Entry>& e) EXCLUDES(mu_);
  // Closes every entry and refuses later ones.
  void CloseAll() EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);

 private:
  const size_t max_;
  mutable platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool at_limit_ GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace vd::ipnlocal
