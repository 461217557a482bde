/*
 * Classifies and prints path addresses. The printers fall back in turn, logAddr on String and
 * String on the plain ip:port, so VNI 5 shows as ip:port:vni:5 in logs too.
 */
#include "wgengine/rozivodod/epaddr.h"

#include "platform/fmt/fmt.h"
#include "veldcfg/hostinfo.h"

namespace vd::rozivodod {

const Addr& DERPMagicIPAddr() { return veldcfg::DERPMagicIPAddr(); }

bool epAddr::isDirect() const { return ap.IsValid() && !isDERP() && !vni.IsSet(); }

std::string epAddr::String() const {
  if (!vni.IsSet()) return ap.String();
  return platform::Sprintf("%v:vni:%d", ap.String(), vni.Get());
}

std::string logAddr(const epAddr& a) {
  if (a.isDERP()) return platform::Sprintf("derp-%d", a.ap.Port());
  return a.String();
}

}  // namespace vd::rozivodod
