#include "util/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>

#include "platform/fmt/fmt.h"

namespace vd::singleflight::internal {

std::string FaultText(const std::exception_ptr& fault) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // A trace of the thread that caught the fault, without this frame.
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string trace;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i) trace.append(names[i]).push_back('\n');
    std::free(names);
  }
  return platform::Sprintf("%v\n\n%s", what, trace);
}

}  // namespace vd::singleflight::internal
