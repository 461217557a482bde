/*
 * Signs register requests with a certificate from the machine's store. signRegisterRequest adds
 * its prefix to whatever sign reports. sign takes the subject from the policy, has findIdentity
 * pick an identity from the opened store, and signs the digest of HashRegisterRequest with that
 * identity's key. The choice itself is made by selectIdentityFromSlice, which asks
 * isSubjectInChain about each candidate that passes its other checks.
 */
#include "control/controlclient/sign.h"

#include "platform/fmt/fmt.h"
#include "platform/tls/cert.h"

namespace vd::controlclient {

using platform::Error;
using platform::Result;

const Error errNoCertSubject = platform::NewError("no certificate subject configured");

namespace {

const Error kMalformedRequest = platform::NewError("malformed request");
const Error kNoMatchingCertificate = platform::NewError("no matching certificate");
const syspolicy::policyclient::Key kMachineCertificateSubject = "MachineCertificateSubject";

// Anything but v1 gets the full form, which is enough because HashRegisterRequest has already
// turned away types other than v1 and v2.
std::string KeyText(veldcfg::SignatureType version, const key::MachinePublic& k) {
  return version == veldcfg::SignatureV1 ? k.ShortString() : k.String();
}

Error sign(const syspolicy::policyclient::Client& polc, const certstore::OpenFunc& openStore,
           veldcfg::RegisterRequest& req, const std::string& serverURL, const key::MachinePublic& serverKey,
           const key::MachinePublic& machineKey) {
  // Must come first: the timestamp is part of the digest and is dereferenced below.
  if (!req.Timestamp) return kMalformedRequest;
  auto [subject, polErr] = polc.GetString(kMachineCertificateSubject, "");
  if (subject.empty()) return errNoCertSubject;
  (void)polErr;  // a subject that cannot be read is none

  Result<std::unique_ptr<certstore::Store>> store = openStore("MY");
  if (!store) return platform::Errorf("open cert store: %w", store.error());
  Result<chosenIdentity> chosen = findIdentity(subject, **store, platform::Time::Now());
  if (!chosen) return platform::Errorf("find identity: %w", chosen.error());
  // The locals are destroyed in reverse, so the signer goes before its identity and the identity
  // before the store.
  Result<std::unique_ptr<certstore::Signer>> signer = chosen->identity->NewSigner();
  if (!signer) return platform::Errorf("create signer: %w", signer.error());

  std::string cert;
  for (const std::string& der : chosen->chain) cert += der;
  // The first write to req. Subject, store, identity and signer are all settled by now, so a
  // failure in any of them leaves the request as it came.
  req.DeviceCert = platform::json::Bytes(cert.begin(), cert.end());
  req.SignatureType = veldcfg::SignatureV2;
  Result<platform::crypto::Sha256::Digest> digest =
      HashRegisterRequest(veldcfg::SignatureV2, req.Timestamp->UTC(), serverURL, cert, serverKey, machineKey);
  if (!digest) return platform::Errorf("hash: %w", digest.error());
  Result<std::vector<uint8_t>> sig = (*signer)->SignPSS(*digest);
  if (!sig) return platform::Errorf("sign: %w", sig.error());
  req.Signature = platform::json::Bytes(sig->begin(), sig->end());
  return {};
}

}  // namespace

Error signRegisterRequest(const syspolicy::policyclient::Client& polc, const certstore::OpenFunc& openStore,
                          veldcfg::RegisterRequest& req, const std::string& serverURL,
                          const key::MachinePublic& serverKey, const key::MachinePublic& machineKey) {
  if (Error err = sign(polc, openStore, req, serverURL, serverKey, machineKey)) {
    return platform::Errorf("signRegisterRequest: %w", err);
  }
  return {};
}

Result<platform::crypto::Sha256::Digest> HashRegisterRequest(veldcfg::SignatureType version, platform::Time ts,
                                                               std::string_view serverURL,
                                                               std::string_view deviceCert,
                                                               const key::MachinePublic& serverPubKey,
                                                               const key::MachinePublic& machinePubKey) {
  if (version != veldcfg::SignatureV1 && version != veldcfg::SignatureV2) {
    return platform::NewError("unsupported signature version");
  }
  platform::crypto::Sha256 h;
  // The fields run together without separators or lengths, so their order and exact text are the
  // format. Any change gives a digest the other side will not reproduce.
  auto add = [&h](std::string_view s) { h.Update({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  // 06:07:08.75 at +01:00 is hashed as 05:07:08Z.
  add(platform::FormatRFC3339(ts.UTC()));
  add(serverURL);
  add(deviceCert);
  add(KeyText(version, serverPubKey));
  add(KeyText(version, machinePubKey));
  return h.Final();
}

Result<chosenIdentity> findIdentity(std::string_view subject, certstore::Store& store, platform::Time now) {
  Result<std::vector<std::unique_ptr<certstore::Identity>>> ids = store.Identities();
  if (!ids) return ids.error();
  auto [index, chain] = selectIdentityFromSlice(subject, *ids, now);
  if (index < 0) return kNoMatchingCertificate;
  // The others close as the list goes.
  return chosenIdentity{std::move((*ids)[static_cast<size_t>(index)]), std::move(chain)};
}

std::pair<int, std::vector<std::string>> selectIdentityFromSlice(
    std::string_view subject, const std::vector<std::unique_ptr<certstore::Identity>>& ids, platform::Time now) {
  int best = -1;
  std::vector<std::string> bestChain;
  platform::Time bestStart;
  for (size_t i = 0; i < ids.size(); ++i) {
    Result<std::vector<std::string>> chain = ids[i]->CertificateChain();
    // An identity that cannot be used is passed over instead of failing the search, so one bad
    // entry does not hide a good one.
    if (!chain || chain->empty()) continue;
    Result<platform::tls::CertificateInfo> leaf = platform::tls::ParseCertificateInfo((*chain)[0]);
    if (!leaf || leaf->public_key_algorithm != "RSA") continue;
    // Both ends count as valid: a leaf whose not_before or not_after equals now passes.
    if (now.Before(leaf->not_before) || now.After(leaf->not_after)) continue;
    if (!isSubjectInChain(subject, *chain)) continue;
    // Only a strictly newer best is kept, so a tie goes to the later entry: starts of 10:00, 12:00
    // and 12:00 choose index 2. The test of best comes first because bestStart means nothing until
    // a leaf has been chosen.
    if (best >= 0 && bestStart.After(leaf->not_before)) continue;
    best = static_cast<int>(i);
    bestChain = std::move(*chain);
    bestStart = leaf->not_before;
  }
  return {best, std::move(bestChain)};
}

bool isSubjectInChain(std::string_view subject, const std::vector<std::string>& chain) {
  // Without a leaf nothing matches, even if an issuer further up has the subject.
  if (chain.empty() || chain[0].empty()) return false;
  for (const std::string& der : chain) {
    Result<platform::tls::CertificateInfo> info = platform::tls::ParseCertificateInfo(der);
    // A certificate that does not parse is skipped and the rest are still compared. The comparison
    // is exact, including case and spaces.
    if (info && info->subject == subject) return true;
  }
  return false;
}

}  // namespace vd::controlclient
