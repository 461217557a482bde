/*
 * Checks what a new registry holds, that a slot keeps its first part, and how the policy client
 * and router lookups fall back. Each test builds its own System and closes its bus at the end.
 */
#include "vdd/vdd.h"

#include <gtest/gtest.h>

#include "ipn/store/mem/mem.h"

namespace vd::vdd {
namespace {

TEST(SystemTest, NewSystemFillsBusAndTracker) {
  auto sys = NewSystem();
  EXPECT_TRUE(sys->Bus.Get());
  EXPECT_TRUE(sys->HealthTracker.Get());
  // Tests the tracker object itself, where the line above tests only the pointer.
  EXPECT_TRUE(*sys->HealthTracker.Get());
  EXPECT_FALSE(sys->StateStore.IsSet());
  EXPECT_EQ(sys->ProxyMapper().String(), "no mappings");
  sys->Bus.Get()->Close();
}

TEST(SystemTest, SlotsFillOnce) {
  auto sys = NewSystem();
  auto store = std::make_shared<store::mem::Store>();
  sys->Set(std::shared_ptr<ipn::StateStore>(store));
  sys->Set(std::shared_ptr<ipn::StateStore>(store));  // the same part again: accepted
  EXPECT_EQ(sys->StateStore.Get().get(), store.get());
  // Slots compare pointers, so a second store of the same type counts as another part. Death
  // checks run in a child process, which leaves this sys unchanged.
  EXPECT_DEATH(sys->Set(std::shared_ptr<ipn::StateStore>(std::make_shared<store::mem::Store>())),
               "ipn.StateStore is already set");
  EXPECT_DEATH(sys->Netstack.Get(), "vdd.NetstackImpl is not set");
  EXPECT_DEATH(sys->PolicyClient.Get(), "policyclient.Client is not set");
  EXPECT_DEATH(NewSystemWithBus(nullptr), "nil eventbus");
  sys->Bus.Get()->Close();
}

TEST(SystemTest, PolicyClientAndNetstackRouter) {
  auto sys = NewSystem();
  EXPECT_EQ(&sys->PolicyClientOrDefault(), &syspolicy::policyclient::Get());
  syspolicy::policyclient::NoPolicyClient own;
  // own lives on the stack, so the deleter does nothing when the last pointer goes.
  sys->Set(std::shared_ptr<const syspolicy::policyclient::Client>(&own, [](const syspolicy::policyclient::Client*) {}));
  EXPECT_EQ(&sys->PolicyClientOrDefault(), &own);

  EXPECT_FALSE(sys->IsNetstackRouter());
  sys->SetTun(nullptr, /*wraps_fake_device=*/true);
  EXPECT_TRUE(sys->IsNetstackRouter());  // without the NetstackRouter slot
  EXPECT_FALSE(sys->NetstackRouter.IsSet());
  sys->Bus.Get()->Close();
}

}  // namespace
}  // namespace vd::vdd
