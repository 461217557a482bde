/*
 * Merges each pass's endpoints with those seen earlier, keeping one heap of records per IP address
 * under mu_. update renews the records that match the report, drops the expired ones, then inserts
 * the new ones and trims their heaps to the cap. It ends by appending the survivors that the
 * caller did not report.
 */
#include "wgengine/rozivodod/endpoint_tracker.h"

#include <algorithm>
#include <unordered_set>

namespace vd::rozivodod {

namespace {

template <class E>
bool laterUntil(const E& a, const E& b) {
  return a.until.After(b.until);  // std::*_heap build max-heaps; this makes a min-heap
}

}  // namespace

void endpointTracker::extendLocked(const std::vector<veldcfg::Endpoint>& eps, mono::Time until) {
  for (const auto& ep : eps) {
    auto it = endpoints_.find(ep.Addr.Address());
    if (it == endpoints_.end()) continue;
    auto& h = it->second;
    for (auto& e : h) {
      if (e.endpoint == ep) {
        e.until = until;
        // Raising until in place can break the heap order at an inner entry, which push_heap
        // cannot repair, so the heap is rebuilt.
        std::make_heap(h.begin(), h.end(), laterUntil<entry>);
        break;
      }
    }
  }
}

void endpointTracker::removeExpiredLocked(mono::Time now) {
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    auto& h = it->second;
    // The front expires first, so the loop stops at the first live entry. After is strict: an
    // entry still counts at exactly until.
    while (!h.empty() && now.After(h.front().until)) {
      std::pop_heap(h.begin(), h.end(), laterUntil<entry>);
      h.pop_back();
    }
    it = h.empty() ? endpoints_.erase(it) : std::next(it);
  }
}

void endpointTracker::addLocked(const std::vector<veldcfg::Endpoint>& eps, mono::Time until) {
  for (const auto& ep : eps) {
    auto& h = endpoints_[ep.Addr.Address()];
    if (std::none_of(h.begin(), h.end(), [&](const entry& e) { return e.endpoint == ep; })) {
      h.push_back(entry{ep, until});
      std::push_heap(h.begin(), h.end(), laterUntil<entry>);
    }
    while (h.size() > kEndpointTrackerMaxPerAddr) {
      std::pop_heap(h.begin(), h.end(), laterUntil<entry>);
      h.pop_back();
    }
  }
}

std::vector<veldcfg::Endpoint> endpointTracker::update(mono::Time now, std::vector<veldcfg::Endpoint> eps) {
  std::unordered_set<platform::net::AddrPort> reported;
  // Keyed by ip:port without the type, so a remembered record of another type is not returned
  // beside the reported one.
  for (const auto& ep : eps) reported.insert(ep.Addr);
  platform::MutexLock l(mu_);
  const mono::Time until = now.Add(kEndpointTrackerLifetime);
  extendLocked(eps, until);
  removeExpiredLocked(now);
  addLocked(eps, until);
  for (const auto& [addr, h] : endpoints_) {
    for (const auto& e : h) {
      if (reported.contains(e.endpoint.Addr) || now.After(e.until)) continue;
      eps.push_back(e.endpoint);
    }
  }
  return eps;
}

}  // namespace vd::rozivodod
