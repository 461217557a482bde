// The records disco sealing keeps: the node's own disco key pair, and one
// record per remote disco key with the precomputed box key.
#pragma once

#include <memory>
#include <string>

#include "platform/time/time.h"
#include "types/key/disco.h"
#include "wgengine/rozivodod/epaddr.h"

namespace vd::rozivodod {

// The node's own disco keys, replaced as a whole (readers take no lock).
struct discoKeyPair {
  key::DiscoPrivate priv;
  key::DiscoPublic pub;
  std::string shortKey;  // "d:" + hex of the first 8 bytes

  static std::shared_ptr<const discoKeyPair> make(const key::DiscoPrivate& k) {
    auto p = std::make_shared<discoKeyPair>();
    p->priv = k;
    p->pub = k.Public();
    p->shortKey = p->pub.ShortString();
    return p;
  }
};

// One remote disco key: its box key with this node's disco key as it was
// when the record was made (a rotation drops every record).
struct discoInfo {
  key::DiscoPublic discoKey;
  std::string discoShort;
  key::DiscoShared sharedKey;
  // The last ping received with this key, for the heartbeat test of the
  // ping log line.
  epAddr lastPingFrom;
  platform::Time lastPingTime;
};

// When the "sent" line of a disco send is logged: normal with debug
// logging on, verbose only when VD_DEBUG_DISCO is set as well.
enum class discoLogLevel : uint8_t { normal = 0, verbose = 1 };

}  // namespace vd::rozivodod
