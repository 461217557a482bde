/*
 * Answers whether a platform-bound feature can run here, an empty error meaning yes: one check
 * always fails, naming the OS, the other fails on two named distributions.
 */
#include "feature/featureknob/featureknob.h"

#include <string>

#include "version/distro/distro.h"
#include "version/version.h"

namespace vd::featureknob {

platform::Error CanRunVeldrosinSSH() {
  return platform::NewError("The Veldrosin SSH server is not supported on " + std::string(version::OS()));
}

platform::Error CanUseExitNode() {
  const distro::Distro& d = distro::Get();
  if (d == "synology" || d == "qnap") return platform::NewError("Veldrosin exit nodes cannot be used on " + d);
  return {};
}

}  // namespace vd::featureknob
