/*
 * Keeps the set of open served connections under one mutex: Add admits entries up to a limit,
 * Remove forgets them, and CloseAll ends them for good.
 */
#include "ipn/ipnlocal/serve_conns.h"

#include <utility>

namespace vd::ipnlocal {

bool serveConnServers::Add(const std::shared_ptr<Entry>& e, const logger::Logf& logf) {
  platform::MutexLock lock(mu_);
  if (closed_) return false;
  // With max_ 100, the flag set at 100 entries clears on an Add that finds 49 or fewer.
  if (at_limit_ && entries_.size() < max_ / 2) at_limit_ = false;
  if (entries_.size() >= max_) {
    if (!at_limit_) {
      at_limit_ = true;
      logf("serve: %d connections open, the limit: refusing new ones", max_);
    }
    return false;
  }
  entries_.insert(e);
  return true;
}

void serveConnServers::Remove(const std::shared_ptr<Entry>& e) {
  platform::MutexLock lock(mu_);
  entries_.erase(e);
}

void serveConnServers::CloseAll() {
  std::set<std::shared_ptr<Entry>> entries;
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    entries.swap(entries_);
  }
  // Closing happens after mu_ is released, so an entry's close may call Remove.
  for (const auto& e : entries) e->close();
}

size_t serveConnServers::Count() const {
  platform::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace vd::ipnlocal
