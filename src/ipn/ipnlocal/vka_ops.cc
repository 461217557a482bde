// The key authority's operations for the local API: the status, the
// initialisation of the lock for the whole network, the forced local
// disablement, the signing of one node key and the change of the trusted
// keys. Only the forced disablement changes local state; the others send
// signed records to the control plane, and the node takes the result in
// with its next synchronisation like any other change.
//
// No request to the control plane runs under mu. Where an operation takes
// mu again after a request, it checks that the profile and the authority
// are still the ones it started with.

#include <cstring>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "vka/mem.h"

namespace vd::ipnlocal {

using platform::Errorf;

// The shared answer, here and in vka_recovery.cc, when vka is null, meaning that no key authority
// is loaded on this node.
const platform::Error errVKANotActive = platform::NewError("veldnet-lock is not active");
// Returned where vkaKeysLocked yields no lock key; the network map itself is not consulted for it.
const platform::Error errVKAMissingNetmap = platform::NewError("missing netmap: verify that you are logged in");

namespace {

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }
std::span<const uint8_t> Span(const json::Bytes& b) { return {b.data(), b.size()}; }

// Turns an authority key into its form for the local API. Metadata stays unset when the key
// carries none.
ipnstate::VKAKey statusKey(const vka::Key& k) {
  ipnstate::VKAKey out;
  out.Kind = vka::KeyKindString(k.Kind);
  // The key's length is not taken on trust: the copy is bounded by both sizes and the rest stays
  // zero. A 20-byte key would leave 12 trailing zero bytes, and a 40-byte one would be cut to 32.
  std::array<uint8_t, 32> pub{};
  std::memcpy(pub.data(), k.Public.data(), std::min(k.Public.size(), pub.size()));
  out.Key = key::VLPublicFromEd25519Unsafe(pub);
  if (!k.Meta.empty()) out.Metadata = k.Meta;
  out.Votes = k.Votes;
  return out;
}

}  // namespace

platform::Error errNoNodeKey() { return platform::NewError("no node-key: is veldrosin logged in?"); }

// Builds a direct signature with the given lock key. It takes no lock and reads no backend state,
// so VeldnetLockInit can call it without mu and VeldnetLockSign under it.
vka::NodeKeySignature signNodeKey(const veldcfg::VKASignInfo& info, const key::VLPrivate& signer) {
  vka::NodeKeySignature s;
  s.SigKind = vka::SigKind::SigDirect;
  s.Pubkey = Bytes(info.NodePublic.MarshalBinary());
  s.KeyID = Bytes(signer.KeyID());
  s.WrappingPubkey = info.RotationPubkey;
  // Has to come last: SigHash is taken from the record as it stands here, so a signed field set
  // later would not match the signature.
  s.Signature = Bytes(signer.SignNKS(s.SigHash()));
  return s;
}

// Reads the node's public key and its private lock key from the current profile, with mu held by
// the caller. The two are independent: either may be absent, and callers must test the one they
// use before dereferencing it.
LocalBackend::vkaKeys LocalBackend::vkaKeysLocked() {
  vkaKeys k;
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  const persist::Persist* p = prefs.valid() ? prefs.get()->Persist.get() : nullptr;
  if (!p) return k;
  // A zero private key means that none has been created yet, so the field stays empty instead of
  // holding a public key derived from zero.
  if (!p->PrivateNodeKey.IsZero()) k.node = p->PublicNodeKey();
  if (!p->NetworkLockKey.IsZero()) k.lock = p->NetworkLockKey;
  return k;
}

// Fills the status in stages under one hold of mu and returns early with what is known so far.
// Without both keys it holds at most the node key; without an authority it adds the lock key's
// public half. Enabled is set only once the authority has been read.
ipnstate::VeldnetLockStatus LocalBackend::VeldnetLockStatus() {
  backendLock lock(mu);
  const vkaKeys keys = vkaKeysLocked();
  ipnstate::VeldnetLockStatus st;
  if (keys.node) st.NodeKey = *keys.node;
  // The lock key counts only together with a node key.
  if (!keys.node || !keys.lock) return st;
  st.PublicKey = keys.lock->Public();
  if (!vka) return st;

  std::array<uint8_t, 32> head{};
  std::memcpy(head.data(), vka->authority.Head().bytes().data(), head.size());
  st.Head = head;
  auto self_sig = std::make_shared<vka::NodeKeySignature>();
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (nm) {
    const veldcfg::Node* self = nm->SelfNode.get();
    const json::Bytes sig = self ? self->KeySignature : json::Bytes();
    // NodeKeyAuthorized returns an error, and an empty error means authorized, hence the negation.
    // Without a network map or a self node the field keeps its default.
    if (self) st.NodeKeySigned = !vka->authority.NodeKeyAuthorized(self->Key, Span(sig));
    // A signature that cannot be decoded is only logged, so the remaining status is still
    // delivered.
    if (platform::Error err = self_sig->Unserialize(Span(sig))) {
      logf("failed to decode self node key signature: %v", err);
    }
  }
  st.NodeKeySignature = self_sig;
  // Starts from Empty() so that it is a list even without entries; FilteredPeers below stays unset
  // when nothing was filtered.
  st.TrustedKeys = json::List<ipnstate::VKAKey>::Empty();
  for (const vka::Key& k : vka->authority.Keys()) st.TrustedKeys.push_back(statusKey(k));
  if (vka->filtered && !vka->filtered->empty()) {
    for (const auto& [_, p] : *vka->filtered) st.FilteredPeers.push_back(std::make_shared<ipnstate::VKAPeer>(p.Clone()));
  }
  if (nm) {
    st.VisiblePeers = json::List<std::shared_ptr<ipnstate::VKAPeer>>::Empty();
    for (const veldcfg::NodeView& p : nm->Peers) {
      // An invalid view still adds a default entry, which keeps VisiblePeers the same length and
      // in the same order as the map's peers.
      st.VisiblePeers.push_back(std::make_shared<ipnstate::VKAPeer>(p.valid() ? vkaStateFromPeer(*p.get())
                                                                               : ipnstate::VKAPeer()));
    }
  }
  st.Enabled = true;
  st.StateID = vka->authority.StateIDs().first;
  return st;
}

// Runs in two requests: the first submits the genesis update and learns which nodes need
// signatures, the second delivers them. The keys are copied under mu beforehand, and vka is not
// touched at all.
platform::Error LocalBackend::VeldnetLockInit(const std::vector<vka::Key>& keys,
                                              const std::vector<json::Bytes>& disablement_values,
                                              const json::Bytes& support_disablement) {
  vkaKeys k;
  {
    backendLock lock(mu);
    k = vkaKeysLocked();
  }
  if (!k.node || !k.lock) return errNoNodeKey();

  std::array<uint8_t, 16> ids{};
  platform::crypto::RandomBytes(ids);
  vka::State genesis_state;
  genesis_state.Keys = json::List<vka::Key>::Empty();
  for (const vka::Key& key : keys) genesis_state.Keys.push_back(key);
  genesis_state.DisablementValues = json::List<json::Bytes>::Empty();
  for (const json::Bytes& v : disablement_values) genesis_state.DisablementValues.push_back(v);
  // Reads each half of ids as a little-endian number: the loop starts at the highest byte and each
  // round shifts it further up. With ids[0] = 1, ids[1] = 2 and the other six bytes zero, StateID1
  // becomes 2 * 256 + 1 = 513. Bytes 8 to 15 form StateID2 the same way.
  for (int i = 7; i >= 0; --i) {
    genesis_state.StateID1 = genesis_state.StateID1 << 8 | ids[static_cast<size_t>(i)];
    genesis_state.StateID2 = genesis_state.StateID2 << 8 | ids[static_cast<size_t>(8 + i)];
  }

  // Only the signed genesis is used: the authority and its store go.
  vka::Mem scratch;
  vka::AUM genesis;
  // Create writes the signed genesis through the last argument. A state it refuses ends the
  // operation here, before anything has been sent.
  auto created = vka::Authority::Create(scratch, genesis_state, vka::KeySigner(*k.lock), &genesis);
  if (!created.ok()) return Errorf("vka.Create: %v", created.error());

  logf("Generated genesis AUM to initialize veldnet lock, trusting the following keys:");
  if (genesis.State) {
    for (size_t i = 0; i < genesis.State->Keys.size(); ++i) {
      const vka::Key& key = genesis.State->Keys[i];
      logf(" - key[%d] = vlpub:%x with %d votes", i, key.Public.vec(), key.Votes);
    }
  }

  auto begun = vkaInitBegin(*k.node, genesis);
  if (!begun.ok()) return Errorf("vka init-begin RPC: %w", begun.error());
  // An empty map, never null: the control plane reads "no node to sign".
  auto sigs = json::Map<veldcfg::NodeID, veldcfg::VKAMarshaledSignature>::Empty();
  for (const veldcfg::VKASignInfo& info : begun->NeedSignatures) {
    // The map is keyed by node ID, so if an ID came twice, the later signature would replace the
    // earlier one.
    sigs[info.NodeID] = Bytes(signNodeKey(info, *k.lock).Serialize());
  }
  auto finished = vkaInitFinish(*k.node, sigs, support_disablement);
  return finished.ok() ? platform::Error() : finished.error();
}

// Records the authority as refused first and deletes it second. If saving the prefs fails, nothing
// has been deleted and the authority stays loaded.
platform::Error LocalBackend::VeldnetLockForceLocalDisable() {
  backendLock lock(mu);
  if (!vka) return errVKANotActive;
  const auto [id1, id2] = vka->authority.StateIDs();
  // The pair of state IDs identifies the authority in the prefs: IDs 5 and 9 are stored as "5:9".
  const std::string refused = platform::Sprintf("%d:%d", id1, id2);

  const ipn::PrefsView cur = pm->CurrentPrefs();
  if (!cur.valid() || !cur.get()->Persist) {
    return platform::NewError("saving prefs: no login state to record the refused key authority in");
  }
  ipn::Prefs prefs = cur.get()->Clone();
  // Persist is a shared pointer, so it gets its own copy; otherwise the push_back below could
  // alter the object that the current prefs view still refers to.
  prefs.Persist = std::make_shared<persist::Persist>(cur.get()->Persist->Clone());
  prefs.Persist->DisallowedVKAStateIDs.push_back(refused);
  if (platform::Error err = pm->SetPrefs(json::NewView(std::move(prefs)), currentNode()->NetworkProfile())) {
    return Errorf("saving prefs: %w", err);
  }
  // On failure vka stays set, though the refusal is already saved by then.
  if (platform::Error err = vka->storage->RemoveAll()) return Errorf("deleting VKA state: %w", err);
  vka.reset();
  return {};
}

// Signs another node's key with this node's lock key. Signing happens under mu, while the result
// and the node's own key are copied out for the request that follows.
platform::Error LocalBackend::VeldnetLockSign(const key::NodePublic& node_key, const json::Bytes& rotation_public) {
  vka::NodeKeySignature sig;
  key::NodePublic own;
  {
    backendLock lock(mu);
    const vkaKeys k = vkaKeysLocked();
    if (!k.lock) return errVKAMissingNetmap;
    if (!vka) return errVKANotActive;
    // The lock key must be among the trusted keys of the current state; this stops a signature by
    // any other key before it is made or sent.
    if (!vka->authority.current_state().GetKey(Bytes(k.lock->KeyID())).ok()) {
      return platform::NewError("this node is not trusted by Veldnet Lock");
    }
    if (!k.node) return errNoNodeKey();
    veldcfg::VKASignInfo info;
    info.NodePublic = node_key;
    info.RotationPubkey = rotation_public;
    sig = signNodeKey(info, *k.lock);
    own = *k.node;
  }
  logf("Generated veldnet-lock signature for %v, submitting to control plane", node_key.String());
  auto sent = vkaSubmitSignature(own, Bytes(sig.Serialize()));
  return sent.ok() ? platform::Error() : sent.error();
}

// Turns the additions and removals into a chain of signed updates and submits it. Success means
// that the control plane's head is now the last of them; the local authority is not advanced here.
platform::Error LocalBackend::VeldnetLockModify(const std::vector<vka::Key>& add,
                                                const std::vector<vka::Key>& remove) {
  auto fail = [](const platform::Error& err) { return Errorf("modify veldnet-lock keys: %w", err); };
  backendLock lock(mu);
  const vkaKeys k = vkaKeysLocked();
  if (!k.node) return fail(errNoNodeKey());
  if (!k.lock) return fail(errVKAMissingNetmap);
  if (!vka) return fail(errVKANotActive);
  if (!vka->authority.KeyTrusted(Bytes(k.lock->KeyID()))) {
    return fail(platform::NewError("this node does not have a trusted veldnet lock key"));
  }
  const vka::KeySigner signer(*k.lock);
  // The builder is given the signer's address, so signer has to stay alive until Finalize has run.
  vka::UpdateBuilder builder = vka->authority.NewUpdater(&signer);
  for (const vka::Key& key : add) {
    if (platform::Error err = builder.AddKey(key)) return fail(err);
  }
  for (const vka::Key& key : remove) {
    platform::Result<vka::KeyID> id = key.ID();
    if (!id.ok()) return fail(id.error());
    if (platform::Error err = builder.RemoveKey(*id)) return fail(err);
  }
  platform::Result<std::vector<vka::AUM>> updates = builder.Finalize(*vka->storage);
  if (!updates.ok()) return fail(updates.error());
  // With no updates built there is nothing to submit, and the call succeeds without a request.
  if (updates->empty()) return {};

  // Taken before mu is released: it supplies the head for the request and the reference for the
  // comparison afterwards.
  const vkaNote note = vkaNoteLocked();
  // Released by hand inside the scope of backendLock, so every path must reach mu.Lock() again
  // before returning. Between the two, only local copies are used and vka must not be touched.
  mu.Unlock();
  auto sent = vkaDoSyncSend(*k.node, note.head, *updates, true);
  mu.Lock();
  // Checked ahead of the request's own result, so a switch of profile or authority is reported
  // even if sending failed too.
  if (platform::Error err = vkaCheckSameAuthorityLocked(note)) return fail(err);
  if (!sent.ok()) return fail(sent.error());
  vka::AUMHash control_head;
  if (platform::Error err = control_head.UnmarshalText(sent->Head)) return fail(err);
  // For updates A and then B, only B's hash is accepted as the new head. Any other head means that
  // the submitted chain is not what the control plane ended on.
  if (control_head != updates->back().Hash()) {
    return fail(platform::NewError("central vka head differs from submitted AUM, try again"));
  }
  return {};
}

}  // namespace vd::ipnlocal
