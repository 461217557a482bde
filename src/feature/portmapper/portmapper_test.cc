// The feature's registration and the constructor it installs.
#include "feature/portmapper/portmapper.h"

#include <mutex>

#include <gtest/gtest.h>

#include "feature/feature.h"
#include "net/portmapper/portmapper.h"
#include "util/eventbus/eventbus.h"

namespace vd::feature::portmapper {
namespace {

TEST(PortMapperFeature, RegisterFillsTheHook) {
  vd::portmapper::RegisterKnobs();
  vd::portmapper::RegisterMetrics();
  // The program's start registers once: the hook is empty before the first.
  static std::once_flag once;
  std::call_once(once, [] {
    EXPECT_FALSE(portmappertype::MapperFactoryHook().IsSet());
    Register();
  });
  EXPECT_TRUE(feature::IsRegistered("portmapper"));
  ASSERT_TRUE(portmappertype::MapperFactoryHook().IsSet());

  // The queries become the client's switches, and its gateway is the
  // monitor's (a static monitor knows none).
  struct Case {
    bool onlyTCP443;
    platform::Error want;
  } cases[] = {{true, portmappertype::ErrMappingDisabled}, {false, portmappertype::ErrGatewayUnsupported}};
  auto bus = eventbus::New();
  for (const Case& c : cases) {
    auto pm = portmappertype::MapperFactoryHook().GetOrNil()(logger::DiscardLogf(), bus, netmon::Monitor::NewStatic(),
                                                            nullptr, [&] { return c.onlyTCP443; });
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->Probe(platform::Background()).second, c.want) << c.onlyTCP443;
    EXPECT_FALSE(pm->GetCachedMappingOrStartCreatingOne().second);
    EXPECT_FALSE(pm->Close());
  }
  bus->Close();
}

}  // namespace
}  // namespace vd::feature::portmapper
