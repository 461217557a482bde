// The node's side of the control handshake, split in two so that the first
// message can travel by any means (the upgrade dialer sends it in an HTTP
// header) before the reply is read from the upgraded connection:
//
//   Result<Deferred> d = ClientDeferred(machine_key, control_key, 152);
//   send(d->initiation);
//   Result<std::unique_ptr<Conn>> c = std::move(d->cont)(ctx, std::move(upgraded));
#pragma once

#include <memory>
#include <optional>

#include "control/controlbase/conn.h"
#include "control/controlbase/noise.h"
#include "platform/context/context.h"

namespace vd::controlbase {

// Completes a handshake once: reads control's reply from conn and gives the
// transport. If ctx has a deadline it applies to the reply's reads and is
// cleared again afterwards; cancelling ctx cuts the wait short. On failure
// conn is closed.
class Continuation {
 public:
  explicit Continuation(Initiator in) : in_(std::move(in)) {}
  Result<std::unique_ptr<Conn>> operator()(const platform::Context& ctx, std::unique_ptr<net::Conn> conn) &&;

 private:
  Initiator in_;
};

struct Deferred {
  Initiation initiation;
  Continuation cont;
};

// The 101-byte initiation for the node's machine key, control's key and the
// protocol version, and the continuation that finishes the handshake. Fails
// only when a key agreement fails.
Result<Deferred> ClientDeferred(const key::MachinePrivate& machine_key, const key::MachinePublic& control_key,
                                uint16_t version);

// Reads control's reply to the initiation from r and completes the handshake
// (the part of the continuation between the reads): the transport keys and
// the final hash. The error texts are those of the continuation.
Result<SplitKeys> ReadResponse(platform::io::Reader& r, Initiator& in, Key32* hash);

}  // namespace vd::controlbase
