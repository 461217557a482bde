/*
 * Turns mangled names into readable ones through the C++ ABI's demangler, giving back the input
 * when that fails.
 */
#include "platform/demangle/demangle.h"

#include <cxxabi.h>

#include <cstdlib>

namespace vd::platform {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // The ABI call allocates its result with malloc, and free accepts null.
  std::free(demangled);
  return name;
}

}  // namespace vd::platform
