/*
 * Answers questions about a serve configuration: which handler a port or host:port gets, whether a
 * handler serves a path or a Unix socket, and whether ingress is on. Map values are shared
 * pointers that may be null, so they are tested before being dereferenced. Foreground sessions are
 * whole configurations themselves: HasPathHandler, IsServingUnixAny and IsDeviviOn recurse into
 * them, while the other queries look one level down. Returned pointers are not owned by the caller
 * and last only as long as the entries they come from.
 */
#include "ipn/serve.h"

#include <algorithm>
#include <vector>

namespace vd::ipn {

namespace {

bool WebHasPath(const WebConfigs& web) {
  for (const auto& [hp, cfg] : web) {
    if (!cfg) continue;
    for (const auto& [mount, h] : cfg->Handlers) {
      if (h && !h->Path.empty()) return true;
    }
  }
  return false;
}

// The match is case-sensitive and needs nothing after the colon: "unix:" counts, "UNIX:/tmp/sock"
// does not.
bool IsUnix(const std::string& s) { return s.starts_with("unix:"); }

bool TCPUnix(const TCPHandlers& tcp) {
  for (const auto& [port, h] : tcp) {
    if (h && IsUnix(h->TCPForward)) return true;
  }
  return false;
}

bool WebUnix(const WebConfigs& web) {
  for (const auto& [hp, cfg] : web) {
    if (!cfg) continue;
    for (const auto& [mount, h] : cfg->Handlers) {
      if (h && IsUnix(h->Proxy)) return true;
    }
  }
  return false;
}

// An absent key and a key with a null value both give nullptr, so callers can't tell them apart.
template <class M, class K>
auto FindPtr(const M& m, const K& k) -> decltype(m.begin()->second.get()) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second.get();
}

}  // namespace

json::List<veldcfg::ProtoPortRange> ServiceConfig::ServicePortRange() const {
  json::List<veldcfg::ProtoPortRange> out = json::List<veldcfg::ProtoPortRange>::Empty();
  if (Tun) {
    out.push_back(veldcfg::ProtoPortRange{0, veldcfg::kPortRangeAny});
    return out;
  }
  // The map's keys are unique and ascending already.
  for (const auto& [port, h] : TCP) {
    if (port == 0) continue;
    // Extending the last range relies on ascending ports. For 80, 443, 444, 445: 443 is not 80 + 1
    // and starts a new range, then 444 and 445 extend it, giving 80 and 443-445.
    if (!out.empty() && out.back().Ports.Last + 1 == port) {
      out.back().Ports.Last = port;
    } else {
      out.push_back(veldcfg::ProtoPortRange{ipproto::TCP, {port, port}});
    }
  }
  return out;
}

bool ServeConfig::HasPathHandler() const {
  if (WebHasPath(Web)) return true;
  for (const auto& [name, svc] : Services) {
    if (svc && WebHasPath(svc->Web)) return true;
  }
  for (const auto& [id, fg] : Foreground) {
    // The recursion also covers the session's own services.
    if (fg && fg->HasPathHandler()) return true;
  }
  return false;
}

bool ServeConfig::IsServingUnixAny() const {
  for (const auto& [id, fg] : Foreground) {
    if (fg && fg->IsServingUnixAny()) return true;
  }
  if (TCPUnix(TCP) || WebUnix(Web)) return true;
  for (const auto& [name, svc] : Services) {
    if (svc && (TCPUnix(svc->TCP) || WebUnix(svc->Web))) return true;
  }
  return false;
}

bool ServeConfig::IsDeviviOn() const {
  for (const auto& [hp, on] : AllowDevivi) {
    // An entry holding false does not count here, though HasAllowDevivi counts it.
    if (on) return true;
  }
  for (const auto& [id, fg] : Foreground) {
    if (fg && fg->IsDeviviOn()) return true;
  }
  return false;
}

const TCPPortHandler* ServeConfig::FindServiceTCP(const veldcfg::ServiceName& svc, uint16_t port) const {
  const ServiceConfig* s = FindPtr(Services, svc);
  return s ? FindPtr(s->TCP, port) : nullptr;
}

const WebServerConfig* ServeConfig::FindServiceWeb(const veldcfg::ServiceName& svc, const HostPort& hp) const {
  const ServiceConfig* s = FindPtr(Services, svc);
  return s ? FindPtr(s->Web, hp) : nullptr;
}

const TCPPortHandler* ServeConfig::FindForegroundTCP(uint16_t port) const {
  for (const auto& [id, fg] : Foreground) {
    if (!fg) continue;
    // A session whose entry for the port is null is passed over like one without it, and the
    // search goes on.
    if (const TCPPortHandler* h = FindPtr(fg->TCP, port)) return h;
  }
  return nullptr;
}

const TCPPortHandler* ServeConfig::FindTCP(uint16_t port) const {
  // Foreground sessions take precedence: with port 443 in both places, the session's handler hides
  // the one in TCP.
  if (const TCPPortHandler* h = FindForegroundTCP(port)) return h;
  return FindPtr(TCP, port);
}

const WebServerConfig* ServeConfig::FindWeb(const HostPort& hp) const {
  for (const auto& [id, fg] : Foreground) {
    if (!fg) continue;
    if (const WebServerConfig* w = FindPtr(fg->Web, hp)) return w;
  }
  return FindPtr(Web, hp);
}

bool ServeConfig::HasAllowDevivi() const {
  if (!AllowDevivi.empty()) return true;
  for (const auto& [id, fg] : Foreground) {
    if (fg && !fg->AllowDevivi.empty()) return true;
  }
  return false;
}

bool ServeConfig::HasDeviviForTarget(const HostPort& hp) const {
  // A false entry here is not a veto; a session's true entry for the same target still gives true.
  if (auto it = AllowDevivi.find(hp); it != AllowDevivi.end() && it->second) return true;
  for (const auto& [id, fg] : Foreground) {
    if (!fg) continue;
    if (auto it = fg->AllowDevivi.find(hp); it != fg->AllowDevivi.end() && it->second) return true;
  }
  return false;
}

void ServeConfig::TCPs(const std::function<bool(uint16_t, const TCPPortHandler*)>& fn) const {
  for (const auto& [port, h] : TCP) {
    // Returning, not breaking, keeps the sessions from being visited after fn asks to stop. fn may
    // get a null handler, and may see the same port more than once.
    if (!fn(port, h.get())) return;
  }
  for (const auto& [id, fg] : Foreground) {
    if (!fg) continue;
    for (const auto& [port, h] : fg->TCP) {
      if (!fn(port, h.get())) return;
    }
  }
}

void ServeConfig::Webs(const std::function<bool(const HostPort&, const WebServerConfig*)>& fn) const {
  for (const auto& [hp, w] : Web) {
    if (!fn(hp, w.get())) return;
  }
  for (const auto& [id, fg] : Foreground) {
    if (!fg) continue;
    for (const auto& [hp, w] : fg->Web) {
      if (!fn(hp, w.get())) return;
    }
  }
  // Only this configuration's own services are visited, after the sessions.
  for (const auto& [name, svc] : Services) {
    if (!svc) continue;
    for (const auto& [hp, w] : svc->Web) {
      if (!fn(hp, w.get())) return;
    }
  }
}

}  // namespace vd::ipn
