#include "util/testenv/testenv.h"

#include "platform/error/error.h"

// A weak reference to the test harness's entry point: it resolves only when
// the harness is linked in (every test binary's main calls it), and is null
// in the program, which never links it.
namespace testing {
__attribute__((weak)) void InitGoogleTest(int* argc, char** argv);
}  // namespace testing

namespace vd::testenv {

bool InTest() {
  static const bool in_test = &testing::InitGoogleTest != nullptr;
  return in_test;
}

void AssertInTest() {
  if (!InTest()) platform::Fatal("func called outside of test binary");
}

}  // namespace vd::testenv
