/*
 * Runs the control side of one signing chain and answers the nodes' requests about it. InitBegin
 * builds a candidate chain in pending_, and InitFinish turns it into the live auth_, store_ and
 * genesis_ once the submitted signatures pass; sync, signing and disabling then work on that live
 * chain. Callers pass the nodes in as Member lists and get IDs or signatures back, so storing a
 * signature on a node is left to them. Info and Bootstrap tell apart three states: never on (auth_
 * null), on, and disabled (auth_ kept, disabled_ set).
 */
#include "vdtest/testcontrol/keyauthority.h"

#include <algorithm>

#include "platform/fmt/fmt.h"

namespace vd::testcontrol {

namespace json = platform::json;
using platform::Errorf;
using platform::Error;
using platform::Result;

namespace {

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }
// A view into b's memory, so b must outlive every use of the span.
std::span<const uint8_t> Span(const json::Bytes& b) { return {b.data(), b.size()}; }

Result<vka::AUM> Decode(const json::Bytes& b) {
  vka::AUM a;
  if (Error err = a.Unserialize(Span(b))) return err;
  return a;
}

}  // namespace

// The raw 32 bytes of a lock key (its text is a prefix and hex digits).
json::Bytes LockKeyBytes(const key::VLPublic& k) {
  const std::string text = k.MarshalText();
  // Without a colon, find gives npos and npos + 1 wraps to 0, so the whole text is read as hex.
  const std::string_view hex = std::string_view(text).substr(text.find(':') + 1);
  json::Bytes out;
  // Handles lowercase hex only: '7' gives 7 and 'c' gives 12, so the pair "c7" becomes 12 << 4 | 7
  // = 199.
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

// Decodes first and flips a bit inside the signature field, so the result still has the form of a
// node key signature and fails on verification, not on parsing. Bytes that don't decode, or hold
// no signature, get their last byte flipped instead; empty input stays empty.
json::Bytes TamperedSignature(const json::Bytes& sig) {
  vka::NodeKeySignature s;
  if (s.Unserialize(Span(sig)) || s.Signature.empty()) {
    json::Bytes out = sig;
    if (!out.empty()) out[out.size() - 1] ^= 0x01;
    return out;
  }
  s.Signature[0] ^= 0x01;
  return Bytes(s.Serialize());
}

std::shared_ptr<veldcfg::VKAInfo> KeyAuthority::Info() const {
  if (!auth_) return nullptr;
  auto info = std::make_shared<veldcfg::VKAInfo>();
  // Checked before the head, since auth_ survives a disablement and would still yield one.
  if (disabled_) {
    info->Disabled = true;
    return info;
  }
  info->Head = lagging_ ? *lagging_ : auth_->Head().String();
  return info;
}

// Leaves the live state alone: until InitFinish succeeds, Info and Bootstrap answer as before. A
// second call replaces the pending chain. Every member is listed as needing a signature, including
// one that already has one.
Result<veldcfg::VKAInitBeginResponse> KeyAuthority::InitBegin(const veldcfg::VKAInitBeginRequest& req,
                                                              const std::vector<Member>& members) {
  if (Enabled()) return platform::NewError("network-lock is already enabled");
  Result<vka::AUM> genesis = Decode(req.GenesisAUM);
  if (!genesis.ok()) return Errorf("decoding genesis: %v", genesis.error());
  Pending p;
  p.genesis = *genesis;
  p.store = std::make_shared<vka::Mem>();
  Result<vka::Authority> auth = vka::Authority::Bootstrap(*p.store, *genesis);
  if (!auth.ok()) return Errorf("invalid genesis: %v", auth.error());
  p.auth = std::move(*auth);
  pending_ = std::move(p);
  veldcfg::VKAInitBeginResponse out;
  out.NeedSignatures = json::List<veldcfg::VKASignInfo>::Empty();
  for (const Member& m : members) {
    veldcfg::VKASignInfo info;
    info.NodeID = m.id;
    info.NodePublic = m.key;
    info.RotationPubkey = m.rotationPubkey;
    out.NeedSignatures.push_back(info);
  }
  return out;
}

// Checks every signature before changing anything, so one bad entry leaves pending_ in place and
// the call can be repeated. A member without an entry is no error; it is just absent from the
// returned map.
Result<std::map<veldcfg::NodeID, json::Bytes>> KeyAuthority::InitFinish(const veldcfg::VKAInitFinishRequest& req,
                                                                       const std::vector<Member>& members) {
  if (!pending_) return platform::NewError("no network-lock initialisation in progress");
  std::map<veldcfg::NodeID, json::Bytes> out;
  for (const auto& entry : req.Signatures) {
    const veldcfg::NodeID id = entry.first;
    const json::Bytes& sig = entry.second;
    auto m = std::find_if(members.begin(), members.end(), [id](const Member& m) { return m.id == id; });
    if (m == members.end()) return Errorf("signature for unknown node %d", id.v);
    // Must ask the pending chain: auth_ is still null here, or belongs to an earlier, disabled
    // lock.
    if (Error err = pending_->auth->NodeKeyAuthorized(m->key, Span(sig))) {
      return Errorf("signature for node %d: %v", id.v, err);
    }
    out[id] = sig;
  }
  genesis_ = pending_->genesis;
  store_ = pending_->store;
  auth_ = std::move(pending_->auth);
  pending_.reset();
  // Clears what an earlier disabled lock left behind; otherwise Info would report the new chain as
  // disabled and Bootstrap would hand out the old secret.
  disabled_ = false;
  secret_.clear();
  support_ = req.SupportDisablement;
  lagging_.reset();
  return out;
}

veldcfg::VKABootstrapResponse KeyAuthority::Bootstrap() const {
  veldcfg::VKABootstrapResponse out;
  if (!auth_) return out;
  if (disabled_) {
    out.DisablementSecret = secret_;
  } else {
    out.GenesisAUM = Bytes(genesis_.Serialize());
  }
  return out;
}

Result<veldcfg::VKASyncOfferResponse> KeyAuthority::SyncOffer(const veldcfg::VKASyncOfferRequest& req) const {
  if (!Enabled()) return platform::NewError("network-lock is not enabled");
  const std::vector<std::string> ancestors(req.Ancestors.begin(), req.Ancestors.end());
  Result<vka::SyncOffer> theirs = vka::ToSyncOffer(req.Head, ancestors);
  if (!theirs.ok()) return Errorf("parsing offer: %v", theirs.error());
  Result<vka::SyncOffer> ours = auth_->SyncOffer(*store_);
  if (!ours.ok()) return Errorf("our offer: %v", ours.error());
  const vka::SyncOfferText text = vka::FromSyncOffer(*ours);
  veldcfg::VKASyncOfferResponse out;
  out.Head = text.head;
  out.Ancestors = json::List<std::string>::Empty();
  for (const std::string& a : text.ancestors) out.Ancestors.push_back(a);
  out.MissingAUMs = json::List<veldcfg::VKAMarshaledAUM>::Empty();
  // A node ahead of us lacks nothing: then the intersection is its to find.
  if (Result<std::vector<vka::AUM>> missing = auth_->MissingAUMs(*store_, *theirs); missing.ok()) {
    for (const vka::AUM& a : *missing) out.MissingAUMs.push_back(Bytes(a.Serialize()));
  }
  return out;
}

Result<veldcfg::VKASyncSendResponse> KeyAuthority::SyncSend(const veldcfg::VKASyncSendRequest& req) {
  if (!Enabled()) return platform::NewError("network-lock is not enabled");
  std::vector<vka::AUM> updates;
  for (size_t i = 0; i < req.MissingAUMs.size(); ++i) {
    Result<vka::AUM> a = Decode(req.MissingAUMs[i]);
    if (!a.ok()) return Errorf("MissingAUMs[%d]: %v", i, a.error());
    // Recorded before the chain judges it, so refused updates count as received too. If the third
    // of three fails to decode, the first two are recorded but none is applied. The copy must also
    // come before the move below.
    received_.push_back(*a);
    updates.push_back(std::move(*a));
  }
  // An empty send changes nothing and just learns the current head.
  if (!updates.empty()) {
    if (Error err = auth_->Inform(*store_, updates)) return Errorf("updates refused: %v", err);
  }
  veldcfg::VKASyncSendResponse out;
  out.Head = auth_->Head().String();
  return out;
}

// The chain itself checks the secret; ForceDisable does the switching and takes any secret
// unchecked. The accepted secret is kept for Bootstrap to hand out.
Error KeyAuthority::Disable(const veldcfg::VKADisableRequest& req) {
  if (!Enabled()) return platform::NewError("network-lock is not enabled");
  if (!auth_->ValidDisablement(Span(req.DisablementSecret))) return platform::NewError("invalid disablement secret");
  ForceDisable(req.DisablementSecret);
  return {};
}

Result<veldcfg::NodeID> KeyAuthority::Sign(const veldcfg::VKASubmitSignatureRequest& req,
                                           const std::vector<Member>& members) const {
  if (!Enabled()) return platform::NewError("network-lock is not enabled");
  vka::NodeKeySignature sig;
  if (Error err = sig.Unserialize(Span(req.Signature))) return Errorf("decoding signature: %v", err);
  for (const Member& m : members) {
    // The signature names its node only by public key, so the member is found by comparing the raw
    // key bytes.
    if (Bytes(m.key.MarshalBinary()) != sig.Pubkey) continue;
    if (Error err = auth_->NodeKeyAuthorized(m.key, Span(req.Signature))) return Errorf("signature: %v", err);
    return m.id;
  }
  return platform::NewError("signature for a node key of no node");
}

// Works from the members' stored signatures alone, without consulting the chain, so it also
// answers while the lock is off. Signatures that are empty or don't decode are skipped.
veldcfg::VKASignaturesUsingKeyResponse KeyAuthority::SignaturesUsingKey(
    const veldcfg::VKASignaturesUsingKeyRequest& req, const std::vector<Member>& members) const {
  veldcfg::VKASignaturesUsingKeyResponse out;
  out.Signatures = json::List<veldcfg::VKAMarshaledSignature>::Empty();
  for (const Member& m : members) {
    if (m.signature.empty()) continue;
    vka::NodeKeySignature sig;
    if (sig.Unserialize(Span(m.signature))) continue;
    Result<vka::KeyID> id = vka::UnverifiedAuthorizingKeyID(sig);
    if (id.ok() && *id == req.KeyID) out.Signatures.push_back(m.signature);
  }
  return out;
}

// An empty Error means accepted. While the lock is off this is an error, not a pass.
Error KeyAuthority::CheckNodeSignature(const key::NodePublic& nk, const json::Bytes& sig) const {
  if (!Enabled()) return platform::NewError("network-lock is not enabled");
  return auth_->NodeKeyAuthorized(nk, Span(sig));
}

void KeyAuthority::ForceDisable(json::Bytes secret) {
  if (!auth_) return;  // never on: nothing to switch off
  disabled_ = true;
  secret_ = std::move(secret);
  lagging_.reset();
}

// Freezes only the head that Info reports; SyncOffer and SyncSend keep answering with the real
// one. Switching on twice keeps the first frozen head, and switching on before the lock exists has
// no effect, even once it is initialised.
void KeyAuthority::SetLaggingHead(bool on) {
  if (!on) {
    lagging_.reset();
  } else if (!lagging_ && auth_) {
    lagging_ = auth_->Head().String();
  }
}

}  // namespace vd::testcontrol
