/*
 * Holds the state store's shared error and health warning, and the helpers that read and write
 * entries through the StateStore interface. The write helpers read first and pass on only what
 * differs from the stored bytes; the integer helpers keep numbers as decimal text on top of that.
 */
#include "ipn/store.h"

#include <charconv>
#include <vector>

#include "platform/fmt/fmt.h"

namespace vd::ipn {

const platform::Error ErrNoSuchState = platform::NewError("no state with given ID");

namespace {
constexpr std::string_view kStateStoreHelpURL = "https://veldrosin.net/kb/state-store";
}

const health::Warnable* StateStoreHealth() {
  // The static makes the first call register the warning; later calls return the same pointer.
  static const health::Warnable* w = health::Register(new health::Warnable{
      .Code = "state-store-health",
      .Title = "Veldrosin state store failed to initialize",
      .Text =
          [](const health::Args& args) {
            return "State store failed to initialize, Veldrosin will not work until this is resolved. See " +
                   std::string(kStateStoreHelpURL) + ". Error: " + health::ArgOf(args, health::ArgError);
          },
      .Severity = std::string(health::SeverityHigh),
      .DependsOn = {},
      .MapDebugFlag = "",
      .ImpactsConnectivity = true,
      .TimeToVisible = platform::Duration(),
  });
  return w;
}

void RegisterWarnables() { (void)StateStoreHealth(); }

StateKey CurrentProfileKey(std::string_view uid) { return "_current/" + std::string(uid); }
StateKey ServeConfigKey(std::string_view pid) { return "_serve/" + std::string(pid); }

std::string_view CurrentProfilePrefs(const std::map<StateKey, std::string>& entries) {
  auto value = [&](const StateKey& key) -> std::string_view {
    auto it = entries.find(key);
    // A missing key reads as empty, so absent and empty entries are treated alike below.
    return it == entries.end() ? std::string_view() : std::string_view(it->second);
  };
  // A backend that acts for no particular user (the in-process local API)
  // keeps its current profile under the shared key; one that acts for a
  // user, under that user's.
  std::string_view profile = value(StateKey(kCurrentProfileStateKey));
  if (profile.empty()) {
    const StateKey per_user = CurrentProfileKey("");
    // The bare prefix "_current/" is the lowest per-user key. "_current-profile" sorts before it
    // because '-' is less than '/', and a key such as "_currentS" sorts after and ends the scan.
    for (auto it = entries.lower_bound(per_user); it != entries.end() && it->first.starts_with(per_user); ++it) {
      if (!it->second.empty()) {
        profile = it->second;
        break;
      }
    }
  }
  return profile.empty() ? std::string_view() : value(StateKey(profile));
}

platform::Error WriteState(StateStore& store, const StateKey& id, std::optional<std::string_view> bs) {
  platform::Result<std::string> have = store.ReadState(id);
  // Only a successful read can skip the write; a missing key or a failed read goes on to the
  // store. nullopt compares as empty bytes, so deleting an entry that holds "" leaves it in place.
  if (have.ok() && *have == bs.value_or(std::string_view())) return platform::Error();
  return store.WriteState(id, bs);
}

platform::Error WriteStates(StateStore& store, std::span<const StateWrite> writes) {
  std::vector<StateWrite> changed;
  for (const StateWrite& w : writes) {
    platform::Result<std::string> have = store.ReadState(w.id);
    if (have.ok() && *have == w.bs.value_or(std::string())) continue;
    changed.push_back(w);
  }
  // With nothing changed, the store's WriteStates is not called at all.
  if (changed.empty()) return {};
  return store.WriteStates(changed);
}

platform::Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& id) {
  platform::Result<std::string> r = store.ReadState(id);
  if (!r.ok()) return r.error();
  std::string_view s = *r;
  std::string_view digits = s;
  // from_chars accepts a leading '-' but not '+', so the plus is removed by hand.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The sign check rejects "+-1", which would otherwise parse as -1 once the plus is gone. The
  // end-pointer check rejects trailing characters, as in "1 ".
  if (digits.empty() || (digits[0] == '-' && s[0] == '+') || res.ptr != digits.data() + digits.size() ||
      res.ec != std::errc()) {
    const char* why = res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return platform::Errorf("strconv.ParseInt: parsing %q: %s", s, why);
  }
  return n;
}

platform::Error PutStoreInt(StateStore& store, const StateKey& id, int64_t v) {
  std::string text = std::to_string(v);
  // Going through WriteState means storing the same number again writes nothing.
  return WriteState(store, id, std::string_view(text));
}

}  // namespace vd::ipn
