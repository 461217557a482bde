// CallSite: the source file and line of a call, taken as a defaulted
// argument, and the package path that file belongs to.
//
//   void Subscribe(Client& c, CallSite site = CallSite());   // site: the caller
//
// The package path of a source file is its directory below the tree's last
// "src/" element ("src/net/netmon/netmon.cc" -> "net/netmon"); a file
// outside such a tree counts as being in its directory's last element.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vd::callsite {

struct CallSite {
  CallSite(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE()) : file(f), line(l) {}
  const char* file;
  unsigned line;
};

// (package path, base name) of a source file path; the package path is
// empty for a file with no directory below src/.
std::pair<std::string, std::string> PackageOf(std::string_view file);

}  // namespace vd::callsite
