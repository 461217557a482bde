/*
 * Builds signed updates for tests from a set of freshly made keys. The update makers share one
 * pattern: set the kind, the parent hash and the payload, then pass the result through Sign as the
 * last step. Nothing here is checked against a state, so a test can also build an update that an
 * authority would refuse. Stores makes the stores that hold such chains.
 */
#include "vka/chain_fixture.h"

#include <cstdlib>

namespace vd::vka::testing {

Chain::Chain(int n, std::vector<uint64_t> votes) : votes_(std::move(votes)) {
  for (int i = 0; i < n; i++) keys_.push_back(key::NewVLPrivate());
  // Fills missing votes with 1 and cuts off surplus ones: 3 keys with votes {5} get 5, 1 and 1.
  votes_.resize(static_cast<size_t>(n), 1);
}

KeyID Chain::ID(int i) const {
  const std::vector<uint8_t> id = Priv(i).KeyID();
  return KeyID(id.begin(), id.end());
}

vka::Key Chain::TrustedKey(int i) const {
  vka::Key k;
  k.Kind = KeyKind::Key25519;
  k.Votes = votes_[static_cast<size_t>(i)];
  k.Public = ID(i);
  return k;
}

vka::State Chain::StateOf(const std::vector<int>& keys) const {
  vka::State s;
  s.DisablementValues.push_back(json::Bytes(32, 0xd5));
  s.Keys = json::List<vka::Key>::Empty();
  for (int k : keys) s.Keys.push_back(TrustedKey(k));
  return s;
}

json::Bytes ParentOf(const vka::AUM& a) {
  const AUMHash h = a.Hash();
  return json::Bytes(h.bytes().begin(), h.bytes().end());
}

// Signs the content as it stands, so callers fill in the other fields first. Signatures already
// present are kept, and an empty signer list adds none.
vka::AUM Chain::Sign(vka::AUM a, const std::vector<int>& signers) const {
  for (int s : signers) {
    for (Signature& sig : Priv(s).SignAUM(a.SigHash())) a.Signatures.push_back(std::move(sig));
  }
  return a;
}

// keys must not be empty, since front() picks the signer. The parent is left unset, which makes
// this the start of a chain.
vka::AUM Chain::Genesis(const std::vector<int>& keys) const {
  vka::AUM a;
  a.MessageKind = AUMKind::AUMCheckpoint;
  a.State = StateOf(keys);
  return Sign(std::move(a), {keys.front()});
}

vka::AUM Chain::NoOp(const vka::AUM& parent, const std::vector<int>& signers, uint64_t salt) const {
  vka::AUM a;
  a.MessageKind = AUMKind::AUMNoOp;
  a.PrevAUMHash = ParentOf(parent);
  // A no-op may carry metadata: the salt tells siblings apart.
  if (salt != 0) a.Meta["salt"] = std::to_string(salt);
  return Sign(std::move(a), signers);
}

vka::AUM Chain::AddKey(const vka::AUM& parent, int key, const std::vector<int>& signers) const {
  vka::AUM a;
  a.MessageKind = AUMKind::AUMAddKey;
  a.PrevAUMHash = ParentOf(parent);
  a.Key = TrustedKey(key);
  return Sign(std::move(a), signers);
}

vka::AUM Chain::RemoveKey(const vka::AUM& parent, int key, const std::vector<int>& signers) const {
  vka::AUM a;
  a.MessageKind = AUMKind::AUMRemoveKey;
  a.PrevAUMHash = ParentOf(parent);
  a.KeyID = ID(key);
  return Sign(std::move(a), signers);
}

vka::AUM Chain::Checkpoint(const vka::AUM& parent, const std::vector<int>& keys, const std::vector<int>& signers) const {
  vka::AUM a;
  a.MessageKind = AUMKind::AUMCheckpoint;
  a.PrevAUMHash = ParentOf(parent);
  a.State = StateOf(keys);
  return Sign(std::move(a), signers);
}

std::vector<vka::AUM> Chain::Linear(int n) const {
  std::vector<vka::AUM> out{Genesis()};
  // Entry 0 is the genesis and entry i the i-th no-op. NoOp returns a finished value before
  // push_back runs, so its reference to out.back() is no longer in use when the vector grows.
  for (int i = 0; i < n; i++) out.push_back(NoOp(out.back()));
  return out;
}

Stores::Stores()
    : clock(std::make_shared<vdtest::FakeClock>(platform::Time::Now().Add(-30 * 24 * platform::Hour))) {}

std::unique_ptr<CompactableChonk> Stores::Make(bool on_disk) {
  if (!on_disk) return std::make_unique<Mem>(clock);
  // The counter gives each disk store its own directory, store0, then store1, so a later store
  // does not open an earlier one's files.
  platform::Result<std::unique_ptr<FS>> fs = FS::ChonkDir(dir.Path("store" + std::to_string(n_++)));
  // Stops the whole test program, so callers need not check for a null store.
  if (!fs.ok()) std::abort();
  (*fs)->clock.clock = clock;
  return std::move(*fs);
}

}  // namespace vd::vka::testing
