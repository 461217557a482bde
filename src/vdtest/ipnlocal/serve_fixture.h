// A backend fixture for the serve tests: a logged-in node of the network
// "example.veldnet" whose map names it node.example.veldnet.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/serve.h"
#include "platform/json/view.h"
#include "platform/net/prefix.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {

class ServeBackendTest : public BackendTest {
 protected:
  // Registers the serve hooks and makes the backend, its profile in the
  // network and its map's self node holding addresses. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void MakeNamedNode(const std::vector<platform::net::Prefix>& addresses = {}) {
    registerServeHooks();
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    ASSERT_FALSE(peer->WithProfiles([](profileManager& pm) {
      ipn::NetworkProfile np;
      np.VeldDNSName = "example.veldnet";
      return pm.SetPrefs(pm.CurrentPrefs(), np);
    }));
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.Name = "node.example.veldnet.";
    for (const platform::net::Prefix& a : addresses) self.Addresses.push_back(a);
    nm->SelfNode = platform::json::NewView(std::move(self));
    b->currentNode()->SetNetMap(nm);
  }
};

}  // namespace vd::ipnlocal
