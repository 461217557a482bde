// The peer transport the transport benchmarks drive: a conn over the test
// fixture's sockets with one peer in its map, logging nothing.
#pragma once

#include <memory>
#include <utility>

#include "platform/sync/mutex.h"
#include "wgengine/rozivodod/testing.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

struct transportBench {
  transportFixture f;
  std::shared_ptr<Transport> c;
  endpointPtr peer;

  explicit transportBench(PacketListener l = nullptr) {
    auto o = f.options();
    o.Logf = logger::DiscardLogf();
    if (l) o.TestOnlyPacketListener = std::move(l);
    c = *NewConn(o);
    (void)c->SetPrivateKey(key::NewNode());
    endpointOptions eo;
    eo.nodeID = veldcfg::NodeID(1);
    eo.publicKey = key::NewNode().Public();
    peer = std::make_shared<endpoint>(eo);
    platform::MutexLock l2(c->mu());
    c->peerMapLocked().upsertEndpoint(peer, false, {});
  }
  // Packets from a are the peer's.
  void bindSource(const epAddr& a) {
    platform::MutexLock l(c->mu());
    c->peerMapLocked().setNodeKeyForEpAddr(a, peer->publicKey);
  }
  void bindSource(const AddrPort& ap) { bindSource(epAddr{ap, {}}); }
  ~transportBench() { (void)c->Close(); }
};

}  // namespace vd::rozivodod
