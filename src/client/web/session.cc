// Browser-session records, the bounded session table and the session cookie.
#include <algorithm>
#include <vector>

#include "client/web/internal.h"
#include "platform/strings/strings.h"

namespace vd::web {

namespace {
constexpr platform::Duration kSessionLifetime = 720 * platform::Hour;
}

Time browserSession::expires() const { return Created.Add(kSessionLifetime); }

bool browserSession::isExpired(Time now) const {
  if (Created.IsZero()) return false;
  return now.After(expires());
}

bool isAuthorized(const std::shared_ptr<const browserSession>& s, Time now) {
  return s && s->Authenticated && !s->isExpired(now);
}

// The returned pointer keeps its record alive after the lock is released, and a later Replace puts
// in another record instead of changing this one.
std::shared_ptr<const browserSession> sessionTable::Load(const std::string& id) const {
  platform::MutexLock lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second.s;
}

bool sessionTable::Contains(const std::string& id) const {
  platform::MutexLock lock(mu_);
  return m_.contains(id);
}

bool sessionTable::Add(std::shared_ptr<const browserSession> s, Time now) {
  platform::MutexLock lock(mu_);
  // Sweep what has expired, and find the caller's own sessions, oldest first.
  std::vector<std::map<std::string, entry>::iterator> mine;
  // Erasing a map element leaves iterators to the others valid, so those collected in mine survive
  // the rest of the sweep and the erasures below.
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->second.s->isExpired(now)) {
      it = m_.erase(it);
      continue;
    }
    if (it->second.s->SrcNode == s->SrcNode && it->second.s->SrcUser == s->SrcUser) mine.push_back(it);
    ++it;
  }
  if (mine.size() >= kMaxSessionsPerCaller) {
    // Sessions made at one clock reading (a coarse or frozen clock) go in
    // the order they came; the map's order is the IDs', which are random.
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
      const Time ta = a->second.s->Created, tb = b->second.s->Created;
      if (ta.Before(tb) || tb.Before(ta)) return ta.Before(tb);
      return a->second.added < b->second.added;
    });
    // One more than the excess, to make room for the new session: 8 held with a limit of 8 gives 8
    // - 8 + 1 = 1 to drop.
    size_t drop = mine.size() - kMaxSessionsPerCaller + 1;
    for (size_t i = 0; i < drop; i++) m_.erase(mine[i]);
  }
  // Checked after the evictions, so a caller at its own limit has freed a slot and still gets in
  // when the table is full.
  if (m_.size() >= kMaxSessions) return false;
  std::string id = s->ID;
  m_.insert_or_assign(std::move(id), entry{std::move(s), next_added_++});
  return true;
}

// Keeps the entry's place in the eviction order, and does nothing for an ID that is gone, so a
// late update can't bring back a deleted session.
void sessionTable::Replace(std::shared_ptr<const browserSession> s) {
  platform::MutexLock lock(mu_);
  auto it = m_.find(s->ID);
  if (it != m_.end()) it->second.s = std::move(s);
}

void sessionTable::Delete(const std::string& id) {
  platform::MutexLock lock(mu_);
  m_.erase(id);
}

size_t sessionTable::Size() const {
  platform::MutexLock lock(mu_);
  return m_.size();
}

// The first cookie of that name wins; the bool tells an empty value from a missing cookie.
std::pair<std::string, bool> requestCookie(const http::Request& r, std::string_view name) {
  const std::vector<std::string>* lines = r.header.Values("Cookie");
  if (!lines) return {"", false};
  for (const std::string& line : *lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = platform::strings::TrimSpace(rest.substr(0, semi));
      // Without the npos case, npos + 1 would wrap to 0 and the loop would read the same text
      // again for ever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (platform::strings::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = platform::strings::TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return {std::string(value), true};
    }
  }
  return {"", false};
}

}  // namespace vd::web
