// Linux has no system certificate store: its stores are directories of PEM
// files (certstore.h).
#include "util/certstore/certstore.h"

namespace vd::certstore {

platform::Result<std::unique_ptr<Store>> OpenSystemStore(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return platform::NewError("invalid certificate store name");
  }
  return OpenPEMDirStore(std::string(kLinuxStoreRoot) + "/" + std::string(name));
}

}  // namespace vd::certstore
