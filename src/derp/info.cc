/*
 * Compares client announcements, builds the sealed one that the client sends and opens the sealed
 * parameters that the relay returns. Both directions use the client's private key with the relay's
 * public key, and JSON is the text inside the box. The functions keep no state between calls.
 */
#include "derp/info.h"

#include "platform/fmt/fmt.h"

namespace vd::derp {

using platform::Errorf;

bool Equal(const ClientInfo* a, const ClientInfo* b) {
  // With at least one side null, the pointers are equal only when both are.
  if (a == nullptr || b == nullptr) return a == b;
  // Every field is compared, so the time spent does not depend on which
  // one differs first.
  bool mesh = a->MeshKey.Equal(b->MeshKey);
  return mesh && a->Version == b->Version && a->CanAckPings == b->CanAckPings && a->IsProber == b->IsProber &&
         a->AppName == b->AppName;
}

Result<std::vector<uint8_t>> ClientInfoPayload(const key::NodePrivate& priv, const key::NodePublic& server,
                                               const ClientInfo& info) {
  if (server.IsZero()) return platform::NewError("relay key is zero");
  std::string text;
  if (Error err = platform::json::MarshalTo(text, info)) return err;
  std::vector<uint8_t> sealed =
      priv.SealTo(server, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // The client's public key goes in front unsealed, because the relay needs it to open the box
  // behind it.
  std::vector<uint8_t> out(kKeyLen + sealed.size());
  const key::NodePublic pub = priv.Public();
  std::copy(pub.Raw32().begin(), pub.Raw32().end(), out.begin());
  std::copy(sealed.begin(), sealed.end(), out.begin() + kKeyLen);
  return out;
}

Result<ServerInfo> OpenServerInfo(const key::NodePrivate& priv, const key::NodePublic& server,
                                  std::span<const uint8_t> payload) {
  // Too short to hold even the nonce, so 23 bytes fail here.
  if (payload.size() < kNonceLen) return platform::NewError("short serverInfo frame");
  std::optional<std::vector<uint8_t>> text;
  // A zero relay key skips the opening and leaves text empty, which ends in the same error as a
  // box that does not open.
  if (!server.IsZero()) text = priv.OpenFrom(server, payload);
  if (!text) return Errorf("failed to open naclbox from server key %s", server);
  ServerInfo info;
  if (Error err = platform::json::Unmarshal(
          std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), info)) {
    return Errorf("invalid JSON: %v", err);
  }
  return info;
}

}  // namespace vd::derp
