// Type names as the compiler writes them, demangled:
//
//   Demangle(typeid(x).name())   // "vd::ipnlocal::LocalBackend"
//   DynamicTypeName(conn)        // the concrete class behind a reference
#pragma once

#include <string>
#include <typeinfo>

namespace vd::platform {

// The demangled form of a mangled name; the name as it is when it cannot be
// demangled.
std::string Demangle(const char* mangled);

// The demangled name of v's dynamic type.
template <class T>
std::string DynamicTypeName(const T& v) {
  return Demangle(typeid(v).name());
}

}  // namespace vd::platform
