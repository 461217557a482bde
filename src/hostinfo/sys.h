// The operating-system services behind the host facts. The build compiles
// one implementation per platform.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace vd::hostinfo::sys {

// The kernel's version numbers.
struct KernelVersion {
  unsigned major = 0, minor = 0, build = 0;
};
platform::Result<KernelVersion> GetKernelVersion();
// The update build revision of the running release; fails when the
// platform has none.
platform::Result<unsigned> UpdateBuildRevision();
platform::Result<std::string> HostName();
// Whether the package manager's folder of the product exists.
bool ChocolateyInstalled();
// The folder below which a per-user package manager installs the product.
platform::Result<std::string> ScoopAppDir();

}  // namespace vd::hostinfo::sys
