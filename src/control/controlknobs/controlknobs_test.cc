/*
 * Drives one Knobs value through several capability maps in a row and checks the switches and the
 * debug map after each. Because the same value is reused, the steps also show that an update drops
 * what the previous map had turned on.
 */
#include "control/controlknobs/controlknobs.h"

#include <gtest/gtest.h>

namespace vd::controlknobs {
namespace {

veldcfg::NodeCapMap Caps(std::initializer_list<const char*> names) {
  veldcfg::NodeCapMap m;
  // The value stays empty, so the name alone has to turn a switch on.
  for (const char* n : names) m[n] = {};
  return m;
}

TEST(Knobs, FollowTheCapabilityNames) {
  Knobs k;
  k.UpdateFromNodeAttributes(Caps({"debug-disable-upnp", "scope-quad100-macos", "linux-netfilter?v=nftables",
                                   "one-cgnat?v=false", "unrelated"}));
  EXPECT_TRUE(k.DisableUPnP.load());
  EXPECT_TRUE(k.ScopeQuad100OnMacOS.load());
  EXPECT_TRUE(k.LinuxForceNfTables.load());
  EXPECT_FALSE(k.LinuxForceIPTables.load());
  EXPECT_TRUE(k.OneCGNAT.Load().EqualBool(false));

  // Both one-cgnat names: true wins.
  k.UpdateFromNodeAttributes(Caps({"one-cgnat?v=false", "one-cgnat?v=true"}));
  EXPECT_TRUE(k.OneCGNAT.Load().EqualBool(true));
  EXPECT_FALSE(k.DisableUPnP.load());

  // A map without any of the names clears everything, OneCGNAT included.
  k.UpdateFromNodeAttributes(Caps({}));
  auto [v, ok] = k.OneCGNAT.Load().Get();
  EXPECT_FALSE(ok);
  // OneCGNAT is left out because its unset state shows as null, not false.
  for (const auto& [name, value] : k.AsDebugJSON()) {
    if (name != "OneCGNAT") {
      EXPECT_EQ(value, platform::json::Value(false)) << name;
    }
  }
}

TEST(Knobs, DebugMapOfAFreshNode) {
  Knobs k;
  std::map<std::string, platform::json::Value> m = k.AsDebugJSON();
  // That is 26 booleans plus OneCGNAT. A field added to Knobs and to the debug map changes this
  // count.
  EXPECT_EQ(m.size(), 27u);
  EXPECT_EQ(m.at("OneCGNAT"), platform::json::Value());
  EXPECT_EQ(m.at("CacheNetworkMaps"), platform::json::Value(false));
  k.UpdateFromNodeAttributes(Caps({"cache-network-maps", "one-cgnat?v=true"}));
  m = k.AsDebugJSON();
  EXPECT_EQ(m.at("CacheNetworkMaps"), platform::json::Value(true));
  EXPECT_EQ(m.at("OneCGNAT"), platform::json::Value(true));
  EXPECT_FALSE(AsDebugJSON(nullptr));
  UpdateFromNodeAttributes(nullptr, Caps({"cache-network-maps"}));  // nothing to update, and no crash
}

}  // namespace
}  // namespace vd::controlknobs
