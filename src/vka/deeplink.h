// Sign-device deep links: "veldrosin://sign-device/v1/<anything>?nk=..&tp=..
// &dn=..&os=..&em=..&hm=..", naming a device whose node key waits for a
// signature. hm is HMAC-SHA256 over the other five values joined without
// separators, keyed with the authority state's first state ID (8 bytes,
// least significant first), so only holders of the state can make one.
// Validation reports every problem in its result; it never fails otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace vd::vka {

struct DeeplinkValidationResult {
  bool IsValid = false;
  std::string Error;  // the first failed check; empty when valid
  uint8_t Version = 0;
  std::string NodeKey;
  std::string VLPub;
  std::string DeviceName;
  std::string OSName;
  std::string EmailAddress;
  VD_JSON_RECORD(DeeplinkValidationResult, (IsValid), (Error), (Version), (NodeKey), (VLPub), (DeviceName), (OSName),
                 (EmailAddress))
};

}  // namespace vd::vka
