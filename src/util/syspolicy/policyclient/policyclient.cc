/*
 * Hands out one shared client, built on the first call.
 */
#include "util/syspolicy/policyclient/policyclient.h"

namespace vd::syspolicy::policyclient {

const Client& Get() {
  static const NoPolicyClient client;
  return client;
}

}  // namespace vd::syspolicy::policyclient
