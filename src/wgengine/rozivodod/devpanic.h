// devPanicf: for conditions that mean the transport's own tables are out of
// step (a zero node ID, a key that moved between nodes). Stops the process
// in test runs and where the crash-on-unexpected setting is on; otherwise
// the condition is tolerated.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "util/testenv/testenv.h"
#include "version/knobs.h"

namespace vd::rozivodod {

template <class... A>
void devPanicf(std::string_view format, const A&... args) {
  if (testenv::InTest() || version::CrashOnUnexpected()) platform::Fatal(platform::Sprintf(format, args...));
}

}  // namespace vd::rozivodod
