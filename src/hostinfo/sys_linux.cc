// Linux answers: the kernel release from uname, the host name from the
// kernel, and no package managers of the desktop platform.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "hostinfo/sys.h"

namespace vd::hostinfo::sys {

using platform::NewError;
using platform::Result;

namespace {

// The leading decimal number of s, advancing s past it and one separator.
unsigned TakeNumber(std::string_view& s) {
  unsigned v = 0;
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000) v = v * 10 + unsigned(s[i++] - '0');
  s.remove_prefix(i);
  if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  return v;
}

}  // namespace

Result<KernelVersion> GetKernelVersion() {
  utsname u;
  if (uname(&u) != 0) return NewError(std::string("uname: ") + std::strerror(errno));
  std::string_view rel(u.release);
  KernelVersion v;
  v.major = TakeNumber(rel);
  v.minor = TakeNumber(rel);
  v.build = TakeNumber(rel) & 0xffff;
  return v;
}

Result<unsigned> UpdateBuildRevision() { return NewError("no update build revision on this platform"); }

Result<std::string> HostName() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return NewError(std::string("gethostname: ") + std::strerror(errno));
  buf[sizeof(buf) - 1] = 0;
  return std::string(buf);
}

bool ChocolateyInstalled() { return false; }

Result<std::string> ScoopAppDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) return NewError("no home folder");
  return std::string(home) + "/scoop/apps/veldrosin";
}

}  // namespace vd::hostinfo::sys
