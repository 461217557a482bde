// Auth keys of the administration API: what a new key may do, the key
// record, and their creation.
#pragma once

#include <string>
#include <utility>

#include "client/veldrosin/client.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace vd::veldrosin {

struct KeyDeviceCreateCapabilities {
  bool Reusable = false;
  bool Ephemeral = false;
  bool Preauthorized = false;
  platform::json::List<std::string> Tags;
  VD_JSON_RECORD(KeyDeviceCreateCapabilities, (Reusable, "reusable"), (Ephemeral, "ephemeral"),
                 (Preauthorized, "preauthorized"), (Tags, "tags", OmitEmpty))
};
struct KeyDeviceCapabilities {
  KeyDeviceCreateCapabilities Create;
  VD_JSON_RECORD(KeyDeviceCapabilities, (Create, "create"))
};
struct KeyCapabilities {
  KeyDeviceCapabilities Devices;
  VD_JSON_RECORD(KeyCapabilities, (Devices, "devices"))
};

struct Key {
  std::string ID;
  platform::Time Created;
  platform::Time Expires;
  KeyCapabilities Capabilities;
  VD_JSON_RECORD(Key, (ID, "id"), (Created, "created"), (Expires, "expires"), (Capabilities, "capabilities"))
};

// Client::CreateKeyWithExpiry POSTs a new key of these capabilities to
// BuildVeldnetURL("keys") and returns its secret and its record. The expiry
// counts in whole seconds: negative fails "expiry must be positive", under a
// second (but not zero) "non-zero expiry must be at least one second", zero
// sends none. A reply other than 200 is HandleErrorResponse's error.

}  // namespace vd::veldrosin
