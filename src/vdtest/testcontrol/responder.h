// The control server's half of the control handshake, for tests: takes the
// node's initiation and gives the response message and the transport keys.
// Pure: no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "control/controlbase/conn.h"
#include "control/controlbase/noise.h"
#include "types/key/machine.h"

namespace vd::testcontrol {

using platform::Error;
using platform::Result;

struct Accepted {
  controlbase::Response response{};  // the 51 bytes to send back
  key::MachinePublic peer;           // the node's machine key
  uint16_t version = 0;
  controlbase::Key32 hash{};
  controlbase::SplitKeys keys{};
};

// Answers an initiation made for control_key's public key. Fails when the
// message is malformed or was made for another key.
Result<Accepted> Respond(const key::MachinePrivate& control_key, std::span<const uint8_t> initiation);

// The server's transport over conn once the response is on its way.
std::unique_ptr<controlbase::Conn> NewServerConn(std::unique_ptr<platform::net::Conn> conn, const Accepted& a);

// The error message of the handshake (type 3) carrying text.
std::string ErrorMessage(std::string_view text);

}  // namespace vd::testcontrol
