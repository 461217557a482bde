/*
 * Asks the platform layer whether this is a test binary, and ends the process through Fatal when
 * not.
 */
#include "util/testenv/testenv.h"

#include "platform/error/error.h"
#include "platform/log/bug.h"

namespace vd::testenv {

bool InTest() { return platform::log::InTestBinary(); }

void AssertInTest() {
  if (!InTest()) platform::Fatal("func called outside of test binary");
}

}  // namespace vd::testenv
