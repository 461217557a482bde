/*
 * Checks that repeated calls yield one pool object, holding two certificates and no system roots.
 */
#include "net/bakedroots/bakedroots.h"

#include <gtest/gtest.h>

namespace vd::bakedroots {
namespace {

TEST(BakedRoots, OnePoolOfTheAuthoritysRoots) {
  const platform::tls::CertPool& p = Get();
  EXPECT_EQ(&p, &Get());
  EXPECT_EQ(p.Size(), 2u);
  EXPECT_FALSE(p.IncludesSystem());
}

}  // namespace
}  // namespace vd::bakedroots
