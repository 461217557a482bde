#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "version/sys.h"

namespace vd::version {

platform::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return platform::NewError(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  if (static_cast<size_t>(n) >= buf.size()) return platform::NewError("readlink /proc/self/exe: path too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace vd::version
