// The bodies the key authority's local API routes ("vka/...") read, as its
// clients send them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json.h"
#include "types/key/node.h"

namespace vd::apitype {

// A trusted key: its kind, votes, public bytes and metadata.
struct VKAKey {
  int Kind = 0;
  uint64_t Votes = 0;
  platform::json::Bytes Public;
  platform::json::Map<std::string, std::string> Meta;
  VD_JSON_RECORD(VKAKey, (Kind), (Votes), (Public), (Meta))
};

// "vka/init": the first trusted keys and the disablement values.
struct VKAInitRequest {
  platform::json::List<VKAKey> Keys;
  platform::json::List<platform::json::Bytes> DisablementValues;
  platform::json::Bytes SupportDisablement;
  VD_JSON_RECORD(VKAInitRequest, (Keys), (DisablementValues), (SupportDisablement))
};

// "vka/sign": the node key to sign and its rotation key.
struct VKASignRequest {
  key::NodePublic NodeKey;
  platform::json::Bytes RotationPublic;
  VD_JSON_RECORD(VKASignRequest, (NodeKey), (RotationPublic))
};

// "vka/modify": keys to add and to remove.
struct VKAModifyRequest {
  platform::json::List<VKAKey> AddKeys;
  platform::json::List<VKAKey> RemoveKeys;
  VD_JSON_RECORD(VKAModifyRequest, (AddKeys), (RemoveKeys))
};

// "vka/wrap-preauth-key": the auth key and the key authority key to wrap.
struct VKAWrapRequest {
  std::string VDKey;
  std::string VKAKey;
  VD_JSON_RECORD(VKAWrapRequest, (VDKey), (VKAKey))
};

// "vka/verify-deeplink".
struct VKAVerifyDeeplinkRequest {
  std::string URL;
  VD_JSON_RECORD(VKAVerifyDeeplinkRequest, (URL))
};

// "vka/generate-recovery-aum": the keys to remove and the update to fork
// from.
struct VKARecoveryRequest {
  platform::json::List<platform::json::Bytes> Keys;
  std::string ForkFrom;
  VD_JSON_RECORD(VKARecoveryRequest, (Keys), (ForkFrom))
};

}  // namespace vd::apitype
