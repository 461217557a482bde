// Whether the process is a test binary. Test-only hooks (a SetForTest of
// some package) stop the process when they are reached outside a test.
#pragma once

namespace vd::testenv {

// True only when a test harness (GoogleTest) is linked into the process;
// decided once. Always false in the program itself.
bool InTest();

// Stops the process with "func called outside of test binary" unless
// InTest().
void AssertInTest();

}  // namespace vd::testenv
