#include "wgengine/wgcfg/config.h"

namespace vd::wgcfg {

bool Config::Equal(const Config& o) const {
  return PrivateKey.Equal(o.PrivateKey) && Addresses == o.Addresses;
}

bool Equal(const Config* a, const Config* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace vd::wgcfg
