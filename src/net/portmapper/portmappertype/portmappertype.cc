/*
 * Defines the shared error values and the one process-wide factory hook, which is built on the
 * first call, so it can be filled even during another file's static initialisation.
 */
#include "net/portmapper/portmappertype/portmappertype.h"

namespace vd::portmappertype {

const Error ErrServicesNotFound = platform::NewError("no port mapping services were found");
const Error ErrGatewayUnsupported = platform::NewError("skipping portmap; gateway range likely lacks support");
const Error ErrGatewayNotIPv4 = platform::NewError("skipping portmap; no IPv6 support for portmapping");
const Error ErrMappingDisabled = platform::NewError("port mapping is disabled");

feature::Hook<NewPortMapperFunc>& MapperFactoryHook() {
  static feature::Hook<NewPortMapperFunc> hook;
  return hook;
}

}  // namespace vd::portmappertype
