// The per-profile network-map disk cache: "profile-data/<profile>/
// netmap-cache" under the state directory. The backend writes full maps,
// self-only updates and peer deltas into it while the self node holds
// "cache-network-maps", loads it at start, and deletes it once a map comes
// without the capability. Cache failures never stop the backend: they are
// logged and the node goes on as it would without a cache.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/netmapcache/netmapcache.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/fmt/fmt.h"

namespace vd::ipnlocal {

namespace {

constexpr std::string_view kCacheCapability = "cache-network-maps";
constexpr std::string_view kCacheDir = "netmap-cache";

// Whether a profile ID can name a directory of its own: profile IDs come
// from the state store, and one that climbs out of "profile-data" is
// refused rather than followed.
bool safeProfileID(std::string_view id) {
  // Without a slash, and with "." and ".." refused, the ID stays a single path component. A NUL is
  // refused because it would cut the path short in C calls such as chmod.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

std::string LocalBackend::profileDataPathLocked(std::string_view id, std::string_view elem) {
  // The empty string is the refusal, so callers must test for it before using the path. With ID
  // "p1" and elem "netmap-cache" the result is varRoot followed by
  // "/profile-data/p1/netmap-cache".
  if (varRoot.empty() || !safeProfileID(id)) return {};
  std::string p = varRoot + "/profile-data/" + std::string(id);
  if (!elem.empty()) p += "/" + std::string(elem);
  return p;
}

platform::Result<std::string> LocalBackend::profileMkdirAllLocked(std::string_view id, std::string_view elem) {
  // The empty ID and the missing root are tested first to get messages of their own; an empty path
  // further down can then only mean an ID that safeProfileID refused.
  if (id.empty()) return platform::NewError("profile not found");
  if (varRoot.empty()) return platform::NewError("profile local data storage unavailable");
  const std::string p = profileDataPathLocked(id, elem);
  if (p.empty()) return platform::Errorf("invalid profile ID %q", id);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  // The error code decides, not the return value, which is also false when the directory already
  // exists.
  if (ec) return platform::Errorf("create profile directory: %w", platform::NewError(ec.message()));
  // Only this node reads its maps, whatever the umask left.
  if (::chmod(p.c_str(), 0700) != 0) {
    return platform::Errorf("create profile directory: %w", platform::NewError(platform::ErrnoText(errno)));
  }
  return p;
}

bool LocalBackend::cachingNetMapsLocked(const netmap::NetworkMap* nm) {
  // A null map counts as one without the capability, so cacheNetMapLocked discards the cache for
  // it.
  if (!nm || !nm->AllCaps.Contains(veldcfg::NodeCapability(kCacheCapability))) return false;
  // The knob is on unless set otherwise. Turning it off has the same effect as losing the
  // capability: the next map discards the open cache.
  return envknob::BoolDefaultTrue("VD_USE_CACHED_NETMAP");
}

void LocalBackend::cacheNetMapLocked(const std::shared_ptr<const netmap::NetworkMap>& nm) {
  if (cachingNetMapsLocked(nm.get())) {
    if (platform::Error err = writeNetmapToDiskLockedWithPeers(nm)) logf("write netmap to cache: %v", err);
  } else {
    discardDiskCacheLocked();
  }
}

// Makes diskCache match the current profile and is called before each load or write. The open
// cache is reused while the directory stays the same; after a profile switch the path differs, so
// the old cache is closed and a new one opened.
platform::Result<std::string> LocalBackend::ensureDiskCacheLocked() {
  platform::Result<std::string> dir = profileMkdirAllLocked(pm->CurrentProfile().ID(), kCacheDir);
  if (!dir) return dir.error();
  if (!diskCache.cache || diskCache.dir != *dir) {
    closeDiskCacheLocked();
    diskCache.cache = std::make_shared<netmapcache::Cache>(std::make_unique<netmapcache::FileStore>(*dir), &clock);
    // Must change together with the cache, since the comparison above and discardDiskCacheLocked
    // both rely on dir naming the open cache's directory.
    diskCache.dir = *dir;
  }
  return dir;
}

std::shared_ptr<netmap::NetworkMap> LocalBackend::patchNetmapHomeDERPLocked(const netmap::NetworkMap& nm) {
  // The incoming map is const and shared, so the home relay is set on a copy, and the self node is
  // cloned because it is held as a view.
  auto out = std::make_shared<netmap::NetworkMap>(nm);
  if (!nm.SelfNode.valid()) return out;
  veldcfg::Node self = nm.SelfNode.get()->Clone();
  // Takes the relay the current node holds now, which may differ from the one in the map as it was
  // delivered.
  self.HomeDERP = static_cast<veldcfg::DERPRegionID>(currentNode()->homeDERP().load());
  out->SelfNode = json::NewView(std::move(self));
  return out;
}

platform::Error LocalBackend::writeNetmapToDiskLockedWithPeers(const std::shared_ptr<const netmap::NetworkMap>& nm) {
  // A map that was itself loaded from the cache is not written back. Skipping it is reported as
  // success.
  if (!nm || nm->Cached) return {};
  if (platform::Result<std::string> dir = ensureDiskCacheLocked(); !dir) return dir.error();
  logf("writing netmap to disk cache");
  std::shared_ptr<netmap::NetworkMap> patched = patchNetmapHomeDERPLocked(*nm);
  return diskCache.cache->Store(currentNode()->Context(), patched.get());
}

platform::Error LocalBackend::writeNetmapToDiskLockedWithoutPeers(const std::shared_ptr<const netmap::NetworkMap>& nm) {
  if (!nm || nm->Cached) return {};
  if (platform::Result<std::string> dir = ensureDiskCacheLocked(); !dir) return dir.error();
  logf("updating netmap in disk cache");
  std::shared_ptr<netmap::NetworkMap> patched = patchNetmapHomeDERPLocked(*nm);
  // Differs from the full write only in this call, which leaves the peers out of the update.
  return diskCache.cache->UpdateSelfOnly(currentNode()->Context(), patched.get());
}

platform::Error LocalBackend::writePeerDeltaToDiskLocked(const std::vector<veldcfg::NodeView>& changed,
                                                         const std::vector<veldcfg::StableNodeID>& removed) {
  // An empty delta returns before the cache is opened, so it does not create a directory.
  if (changed.empty() && removed.empty()) return {};
  if (platform::Result<std::string> dir = ensureDiskCacheLocked(); !dir) return dir.error();
  return diskCache.cache->UpdatePeers(currentNode()->Context(), changed, removed);
}

// Null covers both an unusable directory and a failed load; the reason goes to the log only.
// Loading also creates the profile's cache directory if it is not there yet.
std::shared_ptr<const netmap::NetworkMap> LocalBackend::loadDiskCacheLocked() {
  platform::Result<std::string> dir = ensureDiskCacheLocked();
  if (!dir) {
    logf("profile data directory: %v", dir.error());
    return nullptr;
  }
  auto nm = diskCache.cache->Load(currentNode()->Context());
  if (!nm) {
    logf("load netmap from cache: %v", nm.error());
    return nullptr;
  }
  return *std::move(nm);
}

// Leaves diskCache.cache and dir as they are, so each caller must replace or reset them
// afterwards. A failed close is only logged.
void LocalBackend::closeDiskCacheLocked() {
  if (!diskCache.cache) return;
  if (platform::Error err = diskCache.cache->Close(currentNode()->Context())) logf("error closing cache: %v", err);
}

void LocalBackend::discardDiskCacheLocked() {
  if (!diskCache.cache) return;
  const platform::Context& ctx = currentNode()->Context();
  if (platform::Error err = diskCache.cache->Clear(ctx)) logf("clearing netmap cache: %v", err);
  // Goes over the directory again through a separate FileStore, even if the first clear failed. It
  // needs diskCache.dir, so dir is emptied last.
  if (platform::Error err = netmapcache::FileStore(diskCache.dir).Clear(ctx)) logf("clearing netmap cache: %v", err);
  closeDiskCacheLocked();
  diskCache.cache.reset();
  diskCache.dir.clear();
}

// Unlike the Locked methods this takes mu itself. It covers the current user's profiles, not just
// the active one, and gathers errors so that one failing profile does not keep the others from
// being cleared.
platform::Error LocalBackend::ClearNetmapCache(const platform::Context& ctx) {
  backendLock lock(mu);
  // The open cache is dropped first because its directory may be among those cleared below; the
  // next write or load opens a new one.
  closeDiskCacheLocked();
  diskCache.cache.reset();
  diskCache.dir.clear();
  std::vector<platform::Error> errs;
  for (const ipn::LoginProfileView& p : pm->allProfilesFor(pm->CurrentUserID())) {
    const std::string id(p.ID());
    const std::string dir = profileDataPathLocked(id, kCacheDir);
    if (dir.empty()) continue;
    platform::Result<std::unique_ptr<netmapcache::FileStore>> store = netmapcache::OpenStore(ctx, dir);
    if (!store) {
      errs.push_back(platform::Errorf("open store for profile %q: %w", id, store.error()));
      continue;
    }
    // A null store without an error means there is nothing to clear for this profile.
    if (!*store) continue;
    if (platform::Error err = (*store)->Clear(ctx)) {
      errs.push_back(platform::Errorf("clear netmap cache for profile %q: %w", id, err));
    }
    if (platform::Error err = (*store)->Close(ctx)) {
      errs.push_back(platform::Errorf("clear netmap cache for profile %q: %w", id, err));
    }
    if (platform::Error err = netmapcache::FileStore(dir).Clear(ctx)) {
      errs.push_back(platform::Errorf("clear file cache for profile %q: %w", id, err));
    }
  }
  return platform::Join(std::move(errs));
}

}  // namespace vd::ipnlocal
