// The serve configuration inside the backend: stored per login profile under
// "_serve/" + the profile ID, validated against the active one before it is
// replaced, guarded by an entity tag, and loaded back (and applied) each time
// the intercepted ports are recomputed.

#include "ipn/ipnlocal/serve.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store.h"
#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/strings/hex.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {

namespace {

using platform::Error;
using platform::Errorf;

bool hasTCPOrWeb(const ipn::ServiceConfig& s) { return !s.TCP.empty() || !s.Web.empty(); }

// Every port a foreground session serves: its own TCP keys and those of the
// foreground sessions nested in it.
void foregroundPorts(const ipn::ServeConfig& sc, std::vector<uint16_t>& out) {
  for (const auto& [port, h] : sc.TCP) out.push_back(port);
  for (const auto& [id, nested] : sc.Foreground) {
    if (nested) foregroundPorts(*nested, out);
  }
}

// Whether two paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

const Error ErrETagMismatch = platform::NewError("etag mismatch");

Error encodeServeConfig(const ipn::ServeConfig* sc, std::string& out) {
  if (sc) return platform::json::MarshalTo(out, *sc);
  return platform::json::MarshalTo(out, std::shared_ptr<const ipn::ServeConfig>());
}

std::string String(serveType t) {
  switch (t) {
    case serveType::https:
      return "https";
    case serveType::http:
      return "http";
    case serveType::tcp:
      return "tcp";
    case serveType::tlsTerminatedTCP:
      return "tls-terminated-tcp";
    default:
      return "unknownServeType";
  }
}

serveType serveTypeFromPortHandler(const ipn::TCPPortHandler& h) {
  if (h.HTTP) return serveType::http;
  if (h.HTTPS) return serveType::https;
  if (!h.TerminateTLS.empty()) return serveType::tlsTerminatedTCP;
  if (!h.TCPForward.empty()) return serveType::tcp;
  return serveType::unknown;
}

platform::Result<std::string> generateServeConfigETag(const ipn::ServeConfigView& sc) {
  std::string enc;
  if (Error err = encodeServeConfig(sc.valid() ? sc.get() : nullptr, enc)) return Errorf("encoding config: %w", err);
  auto digest = platform::crypto::Sha256::Sum(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
  return platform::strings::Hex(digest);
}

Error validateServeConfigUpdate(const ipn::ServeConfig* existing, const ipn::ServeConfig* incoming) {
  if (!incoming) return {};
  for (const auto& [name, svc] : incoming->Services) {
    if (svc && svc->Tun && hasTCPOrWeb(*svc)) {
      return Errorf("cannot configure TUN mode in combination with TCP or web handlers for %s", name);
    }
  }
  if (!existing) return {};
  for (const auto& [id, fg] : incoming->Foreground) {
    if (!fg || existing->Foreground.contains(id)) continue;
    std::vector<uint16_t> ports;
    foregroundPorts(*fg, ports);
    for (uint16_t port : ports) {
      if (existing->FindTCP(port)) return Errorf("listener already exists for port %d", port);
    }
  }
  for (const auto& [port, h] : incoming->TCP) {
    if (existing->FindForegroundTCP(port)) return Errorf("foreground listener already exists for port %d", port);
  }
  for (const auto& [port, h] : incoming->TCP) {
    const ipn::TCPPortHandler* old = existing->FindTCP(port);
    if (!old || !h) continue;
    const serveType want = serveTypeFromPortHandler(*h), have = serveTypeFromPortHandler(*old);
    if (want != have) {
      return Errorf("want to serve %q, but port %d is already serving %q", String(want), port, String(have));
    }
  }
  for (const auto& [name, svc] : incoming->Services) {
    auto it = existing->Services.find(name);
    if (!svc || it == existing->Services.end() || !it->second) continue;
    const ipn::ServiceConfig& old = *it->second;
    for (const auto& [port, h] : svc->TCP) {
      auto oh = old.TCP.find(port);
      if (!h || oh == old.TCP.end() || !oh->second) continue;
      const serveType want = serveTypeFromPortHandler(*h), have = serveTypeFromPortHandler(*oh->second);
      if (want != have) {
        return Errorf("want to serve %q, but port %d is already serving %q for %s", String(want), port,
                      String(have), name);
      }
    }
    if (svc->Tun && hasTCPOrWeb(old)) {
      return Errorf("cannot turn on TUN mode with existing TCP or web handlers for %s", name);
    }
    if (hasTCPOrWeb(*svc) && old.Tun) {
      return Errorf("cannot add TCP or web handlers as TUN mode is enabled for %s", name);
    }
  }
  return {};
}

feature::Hook<std::vector<uint16_t>(LocalBackend& b, const ipn::PrefsView& prefs)>& HookServeSetTCPPortsIntercepted() {
  static feature::Hook<std::vector<uint16_t>(LocalBackend&, const ipn::PrefsView&)> hook;
  return hook;
}

void registerServeHooks() {
  if (!HookServeSetTCPPortsIntercepted().IsSet()) {
    HookServeSetTCPPortsIntercepted().Set(LocalBackend::serveHookLocked);
  }
  static std::once_flag c2n_once;
  std::call_once(c2n_once, [] { RegisterC2N("GET /vip-services", LocalBackend::handleC2NVIPServicesGet); });
}

std::vector<uint16_t> LocalBackend::serveHookLocked(LocalBackend& b, const ipn::PrefsView& prefs) {
  b.mu.AssertHeld();
  std::vector<uint16_t> ports = b.serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);
  // The service list and the ingress flags follow the configuration just
  // applied.
  b.updateServeHostinfoLocked(prefs);
  return ports;
}

void LocalBackend::updateServeHostinfoLocked(const ipn::PrefsView& prefs) {
  if (!hostinfo) return;  // no host record before the first start
  auto hi = std::make_shared<veldcfg::Hostinfo>(*hostinfo);
  const bool services_changed = maybeUpdateHostinfoServicesHashLocked(*hi, prefs);
  const bool ingress_changed = maybeUpdateHostinfoDeviviLocked(*hi, prefs);
  if (!services_changed && !ingress_changed) return;
  hostinfo = hi;
  doSetHostinfoFilterServicesLocked();
}

Error LocalBackend::SetServeConfig(const ipn::ServeConfig* config, const std::string& etag) {
  backendLock lock(mu);
  return setServeConfigLocked(config, etag);
}

platform::Result<std::pair<ipn::ServeConfigView, std::string>> LocalBackend::ServeConfigETag() {
  ipn::ServeConfigView sc;
  {
    backendLock lock(mu);
    sc = serveConfig;
  }
  // An active configuration is replaced, never changed, so it is encoded
  // without the lock.
  auto etag = generateServeConfigETag(sc);
  if (!etag.ok()) return Errorf("generating ETag: %w", etag.error());
  return std::pair{sc, std::move(*etag)};
}

Error LocalBackend::DeleteForegroundSession(const std::string& session_id) {
  backendLock lock(mu);
  if (!serveConfig.valid() || !serveConfig.get()->Foreground.contains(session_id)) return {};
  ipn::ServeConfig sc = serveConfig.get()->Clone();
  sc.Foreground.erase(session_id);
  return setServeConfigLocked(&sc, "");
}

Error LocalBackend::setServeConfigLocked(const ipn::ServeConfig* config, const std::string& etag) {
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (config && config->IsDeviviOn() && prefs.valid() && prefs.get()->ShieldsUp) {
    return platform::NewError("Unable to turn on Devivi while shields-up is enabled");
  }
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm) return platform::NewError("netMap is nil");
  if (!nm->SelfNode.valid()) return platform::NewError("netMap SelfNode is nil");
  if (!etag.empty()) {
    auto previous = generateServeConfigETag(serveConfig);
    if (!previous.ok()) return Errorf("generating ETag for previous config: %w", previous.error());
    if (*previous != etag) return ErrETagMismatch;
  }
  if (Error err = validateServeConfigUpdate(serveConfig.valid() ? serveConfig.get() : nullptr, config)) return err;
  if (serveTargetsVeldrosindSocket(config)) {
    return platform::NewError("serving to the veldrosind socket is prohibited for security reasons");
  }

  std::string enc;
  if (Error err = encodeServeConfig(config, enc)) return Errorf("encoding serve config: %w", err);
  const ipn::StateKey key = ipn::ServeConfigKey(pm->CurrentProfile().ID());
  if (Error werr = store->WriteState(key, enc)) return Errorf("writing ServeConfig to StateStore: %w", werr);

  const ipn::ServeConfigView previous = serveConfig;
  // The intercepted-port recomputation runs the serve step, which reloads
  // the value just written and applies it.
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);

  // Foreground sessions that the update dropped end their watches.
  if (previous.valid()) {
    for (const auto& [id, fg] : previous.get()->Foreground) {
      if (!serveConfig.valid() || !serveConfig.get()->Foreground.contains(id)) cancelWatchSessionsLocked(id);
    }
  }
  return {};
}

void LocalBackend::reloadServeConfigLocked(const ipn::PrefsView& prefs) {
  auto clear = [this] {
    mu.AssertHeld();  // called only below, under the caller's lock
    lastServeConfJSON.clear();
    serveConfig = ipn::ServeConfigView();
  };
  if (!currentNode()->Self().valid() || !prefs.valid()) return clear();
  const ipn::ProfileID profile(pm->CurrentProfile().ID());
  if (profile.empty()) return clear();

  const ipn::StateKey key = ipn::ServeConfigKey(profile);
  auto stored = store->ReadState(key);
  if (!stored.ok()) {
    clear();
  } else {
    if (*stored == lastServeConfJSON) return;
    lastServeConfJSON = *stored;
    ipn::ServeConfig sc;
    if (Error err = platform::json::Unmarshal(*stored, sc)) {
      logf("invalid ServeConfig %q in StateStore: %v", key, err);
      serveConfig = ipn::ServeConfigView();
    } else {
      // A foreground configuration lives only as long as its watch.
      for (auto it = sc.Foreground.begin(); it != sc.Foreground.end();) {
        it = hasWatchSessionLocked(it->first) ? std::next(it) : sc.Foreground.erase(it);
      }
      serveConfig = json::NewView(std::move(sc));
    }
  }
  updateCertRefreshLoopLocked();
}

std::vector<uint16_t> LocalBackend::serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs) {
  reloadServeConfigLocked(prefs);
  if (!serveConfig.valid()) {
    setVIPServicesTCPPortsInterceptedLocked(nullptr);
    // Without a configuration nothing is served: host listeners opened
    // for an earlier one go too.
    if (!sys.IsNetstack() && !serveListeners.empty()) updateServeTCPPortNetMapAddrListenersLocked({});
    return {};
  }
  const ipn::ServeConfig& sc = *serveConfig.get();
  std::vector<uint16_t> ports;
  for (const auto& [port, h] : sc.TCP) {
    if (port != 0) ports.push_back(port);
  }
  for (const auto& [id, fg] : sc.Foreground) {
    if (!fg) continue;
    for (const auto& [port, h] : fg->TCP) {
      if (port != 0) ports.push_back(port);
    }
  }
  std::map<veldcfg::ServiceName, std::vector<uint16_t>> service_ports;
  for (const auto& [name, svc] : sc.Services) {
    std::vector<uint16_t>& list = service_ports[name];
    if (!svc) continue;
    for (const auto& [port, h] : svc->TCP) {
      if (port != 0) list.push_back(port);
    }
  }
  setServeProxyHandlersLocked();
  // With a real TUN device connections to the node's addresses may also
  // arrive through the host's stack.
  if (!sys.IsNetstack()) updateServeTCPPortNetMapAddrListenersLocked(ports);
  setVIPServicesTCPPortsInterceptedLocked(&service_ports);
  return ports;
}

bool LocalBackend::serveTargetsVeldrosindSocket(const ipn::ServeConfig* sc) const {
  const std::string& socket = sys.SocketPath;
  if (!sc || socket.empty()) return false;
  auto targets = [&](const std::string& target) {
    return target.starts_with("unix:") && sameFile(target.substr(5), socket);
  };
  bool found = false;
  sc->Webs([&](const ipn::HostPort&, const ipn::WebServerConfig* web) {
    if (!web) return true;
    for (const auto& [path, h] : web->Handlers) found = found || (h && targets(h->Proxy));
    return !found;
  });
  if (found) return true;
  sc->TCPs([&](uint16_t, const ipn::TCPPortHandler* h) {
    found = found || (h && targets(h->TCPForward));
    return !found;
  });
  for (const auto& [name, svc] : sc->Services) {
    if (!svc) continue;
    for (const auto& [port, h] : svc->TCP) found = found || (h && targets(h->TCPForward));
  }
  return found;
}

}  // namespace vd::ipnlocal
