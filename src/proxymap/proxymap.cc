/*
 * Keeps a table from protocol and local address to peer under one mutex. Lookups poll it: a
 * registration signals no one, and a waiting reader simply looks again after each pause.
 */
#include "proxymap/proxymap.h"

#include "platform/fmt/fmt.h"

namespace vd::proxymap {

using platform::Millisecond;

platform::Error Mapper::RegisterIPPortIdentity(std::string_view proto, const AddrPort& ip_port, const Addr& peer) {
  platform::MutexLock lock(mu_);
  Key k{std::string(proto), ip_port};
  // emplace leaves an existing entry alone, so the error can quote the peer that holds the key.
  auto [it, inserted] = m_.emplace(k, peer);
  if (!inserted) {
    return platform::Errorf("proxymap: RegisterIPPortIdentity: already registered: %v/%v=>%v", proto, ip_port,
                            it->second);
  }
  return {};
}

void Mapper::UnregisterIPPortIdentity(std::string_view proto, const AddrPort& ip_port) {
  platform::MutexLock lock(mu_);
  m_.erase(Key{std::string(proto), ip_port});
}

std::pair<Addr, bool> Mapper::WhoIsIPPort(std::string_view proto, const AddrPort& ip_port) {
  static constexpr platform::Duration kWaits[] = {platform::Duration(), 10 * Millisecond, 20 * Millisecond,
                                                  50 * Millisecond, 100 * Millisecond};
  Key k{std::string(proto), ip_port};
  for (platform::Duration wait : kWaits) {
    // The zero first entry skips the timer, so a mapping already present is returned without a
    // wait.
    if (wait > platform::Duration()) {
      auto [timer, fired] = clock.NewTimer(wait);
      fired.Recv();
    }
    // Taken afresh for each try and released before the next wait, so that a registration can get
    // in between.
    platform::MutexLock lock(mu_);
    if (auto it = m_.find(k); it != m_.end()) return {it->second, true};
  }
  return {Addr(), false};
}

std::string Mapper::String() {
  platform::MutexLock lock(mu_);
  if (m_.empty()) return "no mappings";
  std::string out;
  for (const auto& [k, peer] : m_) platform::Appendf(out, "%v/%v=>%v\n", k.first, k.second, peer);
  return out;
}

}  // namespace vd::proxymap
