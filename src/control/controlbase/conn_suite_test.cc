// The Noise channel keeps the contract of every Conn (vdtest/conntest), over
// TCP and over the in-memory pipe, with its own two rules: a record stream
// has no half close, and a failed Write ends writing for good.
#include <gtest/gtest.h>

#include "control/controlbase/client.h"
#include "net/memnet/memnet.h"
#include "platform/context/context.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/conntest/conn_suite.h"
#include "vdtest/testcontrol/responder.h"

namespace vd::controlbase {
namespace {

// The node's end and control's end of a finished handshake over inner's
// ends; null ends when the handshake fails.
vdtest::ConnPair NoisePair(vdtest::ConnPair inner) {
  if (!inner.first || !inner.second) return {};
  const key::MachinePrivate machine = key::NewMachine(), control = key::NewMachine();
  Result<Deferred> d = ClientDeferred(machine, control.Public(), 152);
  if (!d.ok()) return {};
  Result<testcontrol::Accepted> a = testcontrol::Respond(control, d->initiation);
  if (!a.ok() || inner.second->Write(a->response).err) return {};
  std::unique_ptr<Conn> server = testcontrol::NewServerConn(std::move(inner.second), *a);
  Result<std::unique_ptr<Conn>> client = std::move(d->cont)(platform::Background(), std::move(inner.first));
  if (!client.ok()) return {};
  return {std::move(*client), std::move(server)};
}

constexpr vdtest::ConnTraits kNoiseTraits{.half_close = false, .write_failure_final = true};

}  // namespace
}  // namespace vd::controlbase

namespace vd::vdtest {
INSTANTIATE_TEST_SUITE_P(
    Noise, ConnSuite,
    testing::Values(
        ConnKind("noise over tcp", [] { return controlbase::NoisePair(TCPPair()); }, controlbase::kNoiseTraits),
        ConnKind("noise over pipe", [] { return controlbase::NoisePair(memnet::NewConn("noise", 1 << 20)); },
                 controlbase::kNoiseTraits)));
}  // namespace vd::vdtest
