/*
 * Runs the responder's side of a Noise handshake on one message in memory, then wraps a connection
 * with the resulting keys. Respond checks the header, replays the initiator's hashing and key
 * mixing step by step, and builds the reply from a fresh ephemeral key. Its Accepted result feeds
 * NewServerConn; ErrorMessage frames a refusal instead.
 */
#include "vdtest/testcontrol/responder.h"

#include <algorithm>

#include "platform/fmt/fmt.h"

namespace vd::testcontrol {

using namespace controlbase;  // NOLINT: the handshake's constants and types
using platform::Errorf;
using platform::NewError;

// Offsets used below: 0-1 version, 2 type, 3-4 payload length, 5-36 the node's ephemeral key,
// 37-84 its sealed machine key, 85-100 the tag of an empty payload.
Result<Accepted> Respond(const key::MachinePrivate& control_key, std::span<const uint8_t> init) {
  if (init.size() != kInitiationLen) return Errorf("wrong initiation length %d", init.size());
  if (init[2] != kMsgTypeInitiation) return Errorf("unexpected initiation type %d", init[2]);
  if ((init[3] << 8 | init[4]) != kInitiationPayloadLen) return NewError("wrong initiation payload length");
  Accepted a;
  a.version = static_cast<uint16_t>(init[0] << 8 | init[1]);

  // Both ends must mix the same values in the same order; one step moved or left out makes the
  // next decryption fail.
  SymmetricState s;
  const std::string prologue = ProtocolVersionPrologue(a.version);
  s.MixHash(ByteView(reinterpret_cast<const uint8_t*>(prologue.data()), prologue.size()));
  s.MixHash(control_key.Public().UntypedBytes());
  Key32 ie;
  std::copy_n(init.begin() + 5, 32, ie.begin());
  s.MixHash(ie);
  Result<SingleUseCHP> es = s.MixDH(control_key.UntypedBytes(), ie);
  if (!es) return Errorf("computing es: %w", es.error());
  Key32 is;
  if (Error err = s.DecryptAndHash(*es, is, init.subspan(37, 48))) return Errorf("decrypting machine key: %w", err);
  a.peer = key::MachinePublicFromRaw32(is);
  Result<SingleUseCHP> ss = s.MixDH(control_key.UntypedBytes(), is);
  if (!ss) return Errorf("computing ss: %w", ss.error());
  if (Error err = s.DecryptAndHash(*ss, {}, init.subspan(85, 16))) return Errorf("decrypting payload: %w", err);

  const key::MachinePrivate ephemeral = key::NewMachine();
  const Key32 re = ephemeral.Public().UntypedBytes();
  Response& r = a.response;
  r[0] = kMsgTypeResponse;
  r[1] = 0;
  r[2] = kResponsePayloadLen;
  std::copy(re.begin(), re.end(), r.begin() + 3);
  s.MixHash(re);
  Result<SingleUseCHP> ee = s.MixDH(ephemeral.UntypedBytes(), ie);
  if (!ee) return Errorf("computing ee: %w", ee.error());
  Result<SingleUseCHP> se = s.MixDH(ephemeral.UntypedBytes(), is);
  if (!se) return Errorf("computing se: %w", se.error());
  s.EncryptAndHash(*se, std::span(r).subspan(35, 16), {});
  a.hash = s.Hash();
  a.keys = s.Split();
  return a;
}

std::unique_ptr<Conn> NewServerConn(std::unique_ptr<platform::net::Conn> conn, const Accepted& a) {
  // Split gives both ends the same two keys, one per direction, so the server passes them in
  // swapped order.
  return std::make_unique<Conn>(std::move(conn), a.version, a.peer, a.hash, a.keys.k2, a.keys.k1);
}

std::string ErrorMessage(std::string_view text) {
  std::string m;
  m += static_cast<char>(kMsgTypeError);
  m += static_cast<char>(text.size() >> 8);
  m += static_cast<char>(text.size() & 0xff);
  m += text;
  return m;
}

}  // namespace vd::testcontrol
