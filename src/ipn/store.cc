#include "ipn/store.h"

#include <charconv>

#include "platform/fmt/fmt.h"

namespace vd::ipn {

const platform::Error ErrNoSuchState = platform::NewError("no state with given ID");

namespace {
constexpr std::string_view kStateStoreHelpURL = "https://veldrosin.net/kb/state-store";
}

const health::Warnable* StateStoreHealth() {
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

platform::Error WriteState(StateStore& store, const StateKey& id, std::optional<std::string_view> bs) {
  platform::Result<std::string> have = store.ReadState(id);
  if (have.ok() && *have == bs.value_or(std::string_view())) return platform::Error();
  return store.WriteState(id, bs);
}

platform::Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& id) {
  platform::Result<std::string> r = store.ReadState(id);
  if (!r.ok()) return r.error();
  std::string_view s = *r;
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || (digits[0] == '-' && s[0] == '+') || res.ptr != digits.data() + digits.size() ||
      res.ec != std::errc()) {
    const char* why = res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return platform::Errorf("strconv.ParseInt: parsing %q: %s", s, why);
  }
  return n;
}

platform::Error PutStoreInt(StateStore& store, const StateKey& id, int64_t v) {
  std::string text = std::to_string(v);
  return WriteState(store, id, std::string_view(text));
}

}  // namespace vd::ipn
