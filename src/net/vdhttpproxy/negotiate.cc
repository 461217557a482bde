#include "net/vdhttpproxy/negotiate.h"

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"

namespace vd::vdhttpproxy {

platform::Result<std::string> NegotiateAuthHeader(SSPI& sspi, const platform::http::URL& proxy) {
  std::u16string spn = u"HTTP/";
  for (char c : proxy.Hostname()) spn += static_cast<char16_t>(static_cast<unsigned char>(c));
  platform::Result<uintptr_t> cred = sspi.AcquireCredentials(u"Negotiate");
  if (!cred) return platform::Errorf("negotiate: acquiring credentials: %w", cred.error());
  uintptr_t context = 0;
  platform::Result<std::vector<uint8_t>> token = sspi.InitializeContext(*cred, spn, kRequestConnection, &context);
  if (!token) {
    sspi.FreeCredentials(*cred);
    return platform::Errorf("negotiate: creating the security context: %w", token.error());
  }
  std::string out = "Negotiate " + platform::encoding::Base64Encode(platform::encoding::kStdEncoding, *token);
  sspi.DeleteContext(context);
  sspi.FreeCredentials(*cred);
  return out;
}

}  // namespace vd::vdhttpproxy
