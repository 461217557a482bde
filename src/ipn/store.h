// The state store as the system sees it, the keys it uses, and the helpers
// every writer uses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "health/warnable.h"
#include "platform/error/error.h"

namespace vd::ipn {

// The key of one state-store entry.
using StateKey = std::string;
using ProfileID = std::string;
using WindowsUserID = std::string;

// What every store returns for a key never written or deleted; compare by
// identity (platform::Is).
extern const platform::Error ErrNoSuchState;

inline constexpr std::string_view kMachineKeyStateKey = "_machinekey";
inline constexpr std::string_view kKnownProfilesStateKey = "_profiles";
inline constexpr std::string_view kCurrentProfileStateKey = "_current-profile";
inline constexpr std::string_view kServerModeStartKey = "server-mode-start-key";
inline constexpr std::string_view kProfileKeyPrefix = "profile-";

// One entry of WriteStates: bs stored under id; nullopt deletes the key.
struct StateWrite {
  StateKey id;
  std::optional<std::string> bs;
};

// Key-value storage of persisted state. Implementations do their own locking.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The stored bytes, or ErrNoSuchState, or another error.
  virtual platform::Result<std::string> ReadState(const StateKey& id) = 0;
  // Stores bs under id; nullopt (as opposed to empty bytes) deletes the key.
  virtual platform::Error WriteState(const StateKey& id, std::optional<std::string_view> bs) = 0;
  // The writes of one step, in order, as WriteState would make them one
  // after the other; the first failure ends them and is returned. A store
  // that rewrites a whole file for each write writes it once for all of
  // them, so that they are kept all or none.
  virtual platform::Error WriteStates(std::span<const StateWrite> writes) {
    for (const StateWrite& w : writes) {
      if (platform::Error err = WriteState(w.id, w.bs)) return err;
    }
    return {};
  }
};

// "state-store-health": the state store failed to open (argument "error").
// Made and registered by RegisterWarnables, which the program's start calls.
const health::Warnable* StateStoreHealth();
void RegisterWarnables();

// "_current/" + the user.
StateKey CurrentProfileKey(std::string_view uid);
// "_serve/" + the profile.
StateKey ServeConfigKey(std::string_view pid);

// The stored preferences of the current profile in entries, every entry of
// a store (for looking at a node's state without its backend): those of the
// profile the shared current-profile entry names, else of the one the first
// per-user entry (in key order) names. Empty when no entry names a profile or
// the named one has none. Points into entries.
std::string_view CurrentProfilePrefs(const std::map<StateKey, std::string>& entries);

// Writes bs unless the store already holds exactly these bytes under id.
platform::Error WriteState(StateStore& store, const StateKey& id, std::optional<std::string_view> bs);
// WriteState for the writes of one step: those of bytes the store already
// holds are left out, the others go to the store's WriteStates together.
platform::Error WriteStates(StateStore& store, std::span<const StateWrite> writes);
// The value under id as a signed decimal integer.
platform::Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& id);
platform::Error PutStoreInt(StateStore& store, const StateKey& id, int64_t v);

}  // namespace vd::ipn
