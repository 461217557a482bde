// Signing of register requests with a device certificate. On a managed
// machine the policy setting "MachineCertificateSubject" names the subject
// of a certificate in the machine's "MY" store; before every registration
// the request is then signed with that certificate's key (RSA-PSS over
// SHA-256 of the digest below) and carries the chain, so that control can
// tell the node runs on a machine that holds it. Without a subject (the
// default) nothing is signed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/sha.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/key/machine.h"
#include "util/certstore/certstore.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "veldcfg/control.h"

namespace vd::controlclient {

// "no certificate subject configured": the policy names no subject (the
// caller stays silent about it).
extern const platform::Error errNoCertSubject;

// Fills req's DeviceCert (the chain's DER, leaf first, concatenated),
// SignatureType (v2) and Signature, or fails, each error wrapped as
// "signRegisterRequest: %w": "malformed request" (no Timestamp),
// errNoCertSubject, "open cert store: %w", "find identity: %w", "create
// signer: %w", "hash: %w", "sign: %w". No store is opened without a subject.
// serverKey is the server key of the legacy registration path, machineKey
// this machine's.
platform::Error signRegisterRequest(const syspolicy::policyclient::Client& polc,
                                    const certstore::OpenFunc& openStore, veldcfg::RegisterRequest& req,
                                    const std::string& serverURL, const key::MachinePublic& serverKey,
                                    const key::MachinePublic& machineKey);

// SHA-256 over the timestamp (UTC, RFC 3339 without fractions), the server
// URL, the certificate bytes and the two keys, in the short form for v1 and
// the full "mkey:" form for v2; other types fail "unsupported signature
// version".
platform::Result<platform::crypto::Sha256::Digest> HashRegisterRequest(veldcfg::SignatureType version,
                                                                        platform::Time ts,
                                                                        std::string_view serverURL,
                                                                        std::string_view deviceCert,
                                                                        const key::MachinePublic& serverPubKey,
                                                                        const key::MachinePublic& machinePubKey);

// The identity of the store chosen for subject at now and its chain; every
// other identity is closed. "no matching certificate" when none is.
struct chosenIdentity {
  std::unique_ptr<certstore::Identity> identity;
  std::vector<std::string> chain;
};
platform::Result<chosenIdentity> findIdentity(std::string_view subject, certstore::Store& store, platform::Time now);

// The index of the chosen identity (-1: none) and its chain: a readable,
// non-empty chain whose leaf has an RSA key, is valid at now, and has the
// subject in its chain; the newest leaf wins, the later one among equally
// new.
std::pair<int, std::vector<std::string>> selectIdentityFromSlice(
    std::string_view subject, const std::vector<std::unique_ptr<certstore::Identity>>& ids, platform::Time now);

// Whether subject equals the subject text (RFC 2253 form) of any
// certificate of the chain, leaf or issuer.
bool isSubjectInChain(std::string_view subject, const std::vector<std::string>& chain);

}  // namespace vd::controlclient
