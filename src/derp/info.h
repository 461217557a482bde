// The two sealed records of the DERP handshake: the client's ClientInfo and
// the relay's ServerInfo, each travelling as a 24-byte nonce and a NaCl box
// of its JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "derp/frame.h"
#include "platform/json/json.h"
#include "types/key/derp.h"
#include "types/key/node.h"

namespace vd::derp {

// The client's announcement.
struct ClientInfo {
  key::DERPMesh MeshKey;  // written only when set
  int64_t Version = 0;
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;

  VD_JSON_RECORD_BASE(ClientInfo, (MeshKey, "meshKey", OmitZero), (Version, "version", OmitEmpty), (CanAckPings),
                      (IsProber, OmitEmpty), (AppName, OmitEmpty))
};

// Both absent, or both present with equal fields; the mesh keys compare in
// constant time.
bool Equal(const ClientInfo* a, const ClientInfo* b);

// The relay's parameters for one connection; a rate of 0 means no limit.
struct ServerInfo {
  int64_t Version = 0;
  int64_t TokenBucketBytesPerSecond = 0;
  int64_t TokenBucketBytesBurst = 0;

  VD_JSON_RECORD(ServerInfo, (Version, "version", OmitEmpty), (TokenBucketBytesPerSecond, OmitEmpty),
                 (TokenBucketBytesBurst, OmitEmpty))
};

// The payload of a frameClientInfo: the client's public key, then the sealed
// JSON. Sealing to the zero key is refused (it cannot be opened by anyone).
Result<std::vector<uint8_t>> ClientInfoPayload(const key::NodePrivate& priv, const key::NodePublic& server,
                                               const ClientInfo& info);

// Opens a frameServerInfo payload sealed by server to priv's key. Errors:
// "short serverInfo frame", "failed to open naclbox from server key %s",
// "invalid JSON: %v".
Result<ServerInfo> OpenServerInfo(const key::NodePrivate& priv, const key::NodePublic& server,
                                  std::span<const uint8_t> payload);

}  // namespace vd::derp
