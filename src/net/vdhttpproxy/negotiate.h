// The current Windows user's integrated authorisation for a proxy: a
// Negotiate token, as the detector's system authorisation. The security
// package sits behind a seam (the real one in a Windows build, fakes in
// tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/url.h"

namespace vd::vdhttpproxy {

// ISC_REQ_CONNECTION.
inline constexpr uint32_t kRequestConnection = 0x800;

class SSPI {
 public:
  virtual ~SSPI() = default;
  // The current user's outbound credentials for a security package.
  virtual platform::Result<uintptr_t> AcquireCredentials(std::u16string_view package) = 0;
  // A client context for a target name: its handle in *context and its first
  // output token.
  virtual platform::Result<std::vector<uint8_t>> InitializeContext(uintptr_t credentials, std::u16string_view target,
                                                                   uint32_t flags, uintptr_t* context) = 0;
  virtual void DeleteContext(uintptr_t context) = 0;
  virtual void FreeCredentials(uintptr_t credentials) = 0;
};

// "Negotiate " and the base64 of the first token for "HTTP/<proxy host>";
// "negotiate: acquiring credentials: %w", "negotiate: creating the security
// context: %w". The context and then the credentials are released.
platform::Result<std::string> NegotiateAuthHeader(SSPI& sspi, const platform::http::URL& proxy);

}  // namespace vd::vdhttpproxy
