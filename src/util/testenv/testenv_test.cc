#include "util/testenv/testenv.h"

#include <gtest/gtest.h>

namespace vd::testenv {
namespace {

TEST(TestEnvTest, InTestInsideATestBinary) {
  EXPECT_TRUE(InTest());
  AssertInTest();  // must not stop the process here
}

}  // namespace
}  // namespace vd::testenv
