#include "control/controlbase/client.h"

#include <string>

#include "platform/fmt/fmt.h"
#include "platform/net/context_deadline.h"

namespace vd::controlbase {

using platform::Context;
using platform::Errorf;
using platform::io::ReadFull;

Result<Deferred> ClientDeferred(const key::MachinePrivate& machine_key, const key::MachinePublic& control_key,
                                uint16_t version) {
  Result<Initiator> in = Initiator::Start(machine_key, control_key, version);
  if (!in) return in.error();
  Initiation init = in->Message();
  return Deferred{init, Continuation(std::move(*in))};
}

Result<SplitKeys> ReadResponse(platform::io::Reader& r, Initiator& in, Key32* hash) {
  uint8_t hdr[kHeaderLen];
  if (Error err = ReadFull(r, hdr).err) {
    in.Abandon();
    return Errorf("reading response header: %w", err);
  }
  const size_t len = AnnouncedLength(hdr);
  if (hdr[0] == kMsgTypeError) {
    in.Abandon();
    std::string text(len, '\0');
    if (Error err = ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), len)).err) return err;
    return Errorf("server error: %q", text);
  }
  if (hdr[0] != kMsgTypeResponse) {
    in.Abandon();
    return Errorf("unexpected response message type %d", hdr[0]);
  }
  if (len != kResponsePayloadLen) {
    in.Abandon();
    return Errorf("wrong length %d received for handshake response", len);
  }
  std::array<uint8_t, kResponsePayloadLen> body;
  if (Error err = ReadFull(r, body).err) {
    in.Abandon();
    return err;
  }
  return in.Finish(body, hash);
}

Result<std::unique_ptr<Conn>> Continuation::operator()(const Context& ctx, std::unique_ptr<net::Conn> conn) && {
  Key32 hash;
  Result<SplitKeys> keys = platform::NewError("unreached");
  {
    net::ContextDeadline guard(ctx, *conn);
    if (Error err = guard.err()) {
      in_.Abandon();
      keys = Errorf("setting conn deadline: %w", err);
    } else {
      keys = ReadResponse(*conn, in_, &hash);
    }
  }
  if (!keys) {
    (void)conn->Close();  // the handshake failed; its error is the one to report
    return keys.error();
  }
  return std::make_unique<Conn>(std::move(conn), in_.Version(), in_.ControlKey(), hash, keys->k1, keys->k2);
}

}  // namespace vd::controlbase
