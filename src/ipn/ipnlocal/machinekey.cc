// The machine key: loaded lazily from the state store, created on first use
// and shared by every profile and control client of that store; and the
// hardware attestation key, which this system never creates.

#include "ipn/ipnlocal/machinekey.h"

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/store.h"
#include "platform/fmt/fmt.h"
#include "syncs/atomic_value.h"

namespace vd::ipnlocal {

namespace {

const ipn::StateKey kMachineKey(ipn::kMachineKeyStateKey);

// The store's text form, for error messages.
std::string storeName(ipn::StateStore& s) {
  if (auto* fs = dynamic_cast<store::FileStore*>(&s)) return fs->String();
  if (auto* ms = dynamic_cast<store::mem::Store*>(&s)) return ms->String();
  return "state store";
}

}  // namespace

// The caller holds mu. A zero machinePrivKey means not loaded yet, so later calls return at once.
platform::Error LocalBackend::initMachineKeyLocked() {
  if (!machinePrivKey.IsZero()) return {};
  auto stored = store->ReadState(kMachineKey);
  // Only a missing entry may lead to a new key. After any other read error the store may still
  // hold a key, and writing a new one would replace the machine's identity.
  if (!stored.ok() && !platform::Is(stored.error(), ipn::ErrNoSuchState)) {
    return platform::Errorf("error reading %v key of %v: %w", kMachineKey, storeName(*store), stored.error());
  }
  // An empty entry counts as missing, because that is what clearMachineKeyLocked leaves behind.
  if (!stored.ok() || stored->empty()) {
    logf("generating new machine key");
    machinePrivKey = key::NewMachine();
    const std::string text = machinePrivKey.MarshalText();
    if (platform::Error err = ipn::WriteState(*store, kMachineKey, text)) {
      logf("error writing machine key to store: %v", err);
      return err;
    }
    logf("machine key written to store");
    return {};
  }
  // Decoded into a local, so a malformed or zero key never reaches machinePrivKey.
  key::MachinePrivate k;
  if (platform::Error err = k.UnmarshalText(*stored)) {
    return platform::Errorf("invalid key in %s key of %v: %w", kMachineKey, storeName(*store), err);
  }
  // Zero stands for not loaded, so a stored zero key could not be told from none.
  if (k.IsZero()) return platform::Errorf("invalid zero key stored in %v key of %v", kMachineKey, storeName(*store));
  machinePrivKey = k;
  return {};
}

platform::Error LocalBackend::clearMachineKeyLocked() {
  // The store comes first: if the write fails, the key in memory still matches the stored one.
  if (platform::Error err = ipn::WriteState(*store, kMachineKey, std::string_view())) return err;
  machinePrivKey = key::MachinePrivate();
  logf("machine key cleared");
  return {};
}

// Each returned function has its own cache and takes mu until its first success, so that first
// call must not be made with mu held.
std::function<platform::Result<key::MachinePrivate>()> LocalBackend::createGetMachinePrivateKeyFunc() {
  auto cache = std::make_shared<syncs::AtomicValue<key::MachinePrivate>>();
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  return [weak, cache]() -> platform::Result<key::MachinePrivate> {
    if (knobs().DebugPanicMachineKey()) platform::Fatal("machine key generated");
    if (auto [k, ok] = cache->LoadOk(); ok) return k;
    std::shared_ptr<LocalBackend> b = weak.lock();
    if (!b) return platform::NewError("backend is gone");
    backendLock lock(b->mu);
    // Another caller may have filled the cache while this one waited for mu.
    if (auto [k, ok] = cache->LoadOk(); ok) return k;
    // Errors are not cached, so the next call tries again.
    if (platform::Error err = b->initMachineKeyLocked()) return err;
    cache->Store(b->machinePrivKey);
    return b->machinePrivKey;
  };
}

std::pair<bool, platform::Error> generateAttestationKeyIfEmpty(persist::Persist* p, const logger::Logf& logf) {
  if (p != nullptr && !p->AttestationKey.IsZero()) return {false, {}};
  auto k = key::NewHardwareAttestationKey();
  if (!k.ok()) {
    // An unsupported key type is the normal case on a system without such hardware and is not
    // logged. Other failures are logged, but neither kind is returned as an error.
    if (!platform::Is(k.error(), key::ErrUnsupportedAttestationKeyType)) {
      logf("failed to create hardware attestation key: %v", k.error());
    }
    return {false, {}};
  }
  persist::AttestationKeyRef ref(*k);
  logf("using new hardware attestation key: %v", ref.Public());
  if (p != nullptr) p->AttestationKey = std::move(ref);
  return {true, {}};
}

feature::Hook<std::pair<bool, platform::Error>(persist::Persist*, const logger::Logf&)>& HookAttestationKey() {
  // Built on the first call, so code that runs during static initialization can already use it.
  static feature::Hook<std::pair<bool, platform::Error>(persist::Persist*, const logger::Logf&)> hook;
  return hook;
}

}  // namespace vd::ipnlocal
