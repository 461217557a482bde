// The register request's decisions as tables, with no server: the request an
// attempt makes from the client's state and the time, and what control's
// answer means for the caller and for the persisted state.
#include "control/controlclient/login_attempt.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/controlclient/rate_limit.h"
#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "platform/crypto/ed25519.h"
#include "platform/encoding/base64.h"
#include "util/vizerror/vizerror.h"
#include "vka/sig.h"

namespace vd::controlclient {
namespace {

using platform::Error;
using platform::Minute;
using platform::Second;

// Lines logged, each compared with a prefix (so that key texts need not be
// spelled out): as many lines as prefixes, in order.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& prefixes) {
  // A wrong count does not end the check: this expectation is non-fatal, so the lines both sides
  // have are still compared and the failure shows where they part. An empty prefix list means that
  // nothing may be logged.
  EXPECT_EQ(got.size(), prefixes.size()) << platform::Sprintf("%v", got);
  for (size_t i = 0; i < std::min(got.size(), prefixes.size()); ++i) {
    EXPECT_TRUE(got[i].starts_with(prefixes[i])) << "line " << i << ": " << got[i] << "\nwant: " << prefixes[i];
  }
}

// A credential by a trusted key for the wrapping key of priv, as a wrapped
// auth key "<plain>--VL<signature>-<private key>" carries it.
std::string WrappedKey(const std::string& plain, const key::VLPrivate& trusted,
                       const platform::crypto::Ed25519Private& priv) {
  // The kind, key ID and wrapping key must all be filled in before SigHash is taken. The signature
  // goes in last, and only then is the credential serialised.
  vka::NodeKeySignature cred;
  cred.SigKind = vka::SigKind::SigCredential;
  const std::vector<uint8_t> id = trusted.KeyID();
  cred.KeyID = platform::json::Bytes(id.begin(), id.end());
  const auto pub = platform::crypto::Ed25519PublicOf(priv);
  cred.WrappingPubkey = platform::json::Bytes(pub.begin(), pub.end());
  const auto sig = trusted.SignNKS(cred.SigHash());
  cred.Signature = platform::json::Bytes(sig.begin(), sig.end());
  using platform::encoding::Base64Encode;
  using platform::encoding::kRawStdEncoding;
  // The standard base64 alphabet has no '-', so the '-' between the two encoded parts can only be
  // the separator. The raw form also leaves out '=' padding.
  return plain + "--VL" + Base64Encode(kRawStdEncoding, cred.Serialize()) + "-" + Base64Encode(kRawStdEncoding, priv);
}

// The public half of a key that may be zero.
key::NodePublic PublicOf(const key::NodePrivate& k) { return k.IsZero() ? key::NodePublic() : k.Public(); }

// The keys of the tables, by role.
enum Which { kNoKey, kCurrent, kOld, kTrying, kFresh };

// Holds one key per role, plus the log lines and the count of generated node keys. GoogleTest
// builds a new fixture for each TEST_F but not for each table row, so the tables reset the
// recorded state themselves.
class LoginAttemptTest : public ::testing::Test {
 protected:
  // Gives a zero key for kNoKey, which is how State leaves a persisted key unset.
  key::NodePrivate Key(Which w) const {
    switch (w) {
      case kCurrent: return current_;
      case kOld: return old_;
      case kTrying: return trying_;
      case kFresh: return fresh_;
      case kNoKey: break;
    }
    return {};
  }
  // Handles kNoKey apart, so that Public() is not called on a zero key. The result is then the
  // zero public key, which is what a request without an old key is compared with.
  key::NodePublic Public(Which w) const { return w == kNoKey ? key::NodePublic() : Key(w).Public(); }

  // The client's state: control's keys known, a log ID, the given
  // persisted keys, a stored network-lock key unless told otherwise.
  loginState State(Which persisted, Which persistedOld = kNoKey, bool lockKey = true) const {
    loginState s;
    s.persist.PrivateNodeKey = Key(persisted);
    s.persist.OldPrivateNodeKey = Key(persistedOld);
    if (lockKey) s.persist.NetworkLockKey = storedLock_;
    // Differs from the name in AnswerTable's profile, so a store that kept the earlier profile
    // would fail there.
    s.persist.UserProfile.LoginName = "before@example.com";
    // Set in every state, not just where a login URL is being completed. The other rows thereby
    // also show that the waiting key is not picked up by mistake: a first login expects kFresh,
    // not kTrying.
    s.tryingNewKey = trying_;
    // With both of control's keys present the attempt needs no fetch. RequestTable zeroes the two
    // to force one.
    s.serverLegacyKey = legacy_.Public();
    s.serverNoiseKey = noise_.Public();
    // Allocated anew for each state, because a row may change it through the pointer, as the one
    // that clears BackendLogID does.
    s.hostinfo = std::make_shared<veldcfg::Hostinfo>();
    s.hostinfo->BackendLogID = "log-box";
    return s;
  }
  // The callbacks capture this and write to the fixture, so the options, and an attempt that holds
  // them, must not outlive it.
  loginOptions Opts() {
    loginOptions o;
    o.logf = logger::Logf::FromLines([this](std::string_view l) { lines_.emplace_back(l); });
    o.serverURL = "https://ctl.example";
    // Hands out the same key on each call and counts the calls, so a test can tell both which key
    // was used and whether one was generated needlessly.
    o.newNodeKey = [this] {
      ++newNodeKeys_;
      return fresh_;
    };
    o.newNetworkLockKey = [this] { return freshLock_; };
    return o;
  }

  // A fixed time, on which the tables' results depend: a Retry-After date of 12:10:00 GMT must
  // come out as a wait of exactly ten minutes.
  const platform::Time now_ = platform::Time::Date(2026, 3, 1, 12, 0, 0);
  // Each role has its own generated key, so a request that mixes up two roles fails the
  // comparison.
  const key::NodePrivate current_ = key::NewNode(), old_ = key::NewNode(), trying_ = key::NewNode(),
                         fresh_ = key::NewNode();
  const key::VLPrivate storedLock_ = key::NewVLPrivate(), freshLock_ = key::NewVLPrivate();
  const key::MachinePrivate machine_ = key::NewMachine(), legacy_ = key::NewMachine(), noise_ = key::NewMachine();
  std::vector<std::string> lines_;
  int newNodeKeys_ = 0;
};

// Each row edits a common state, drives an attempt through Start, ServerKeys where needed, and
// Request, and then checks either the error result or the register request. The log is checked for
// both outcomes.
TEST_F(LoginAttemptTest, RequestTable) {
  const Error boom = platform::NewError("boom");
  // kKnown leaves control's keys in the state. The other values clear them and choose what
  // ServerKeys is given: both keys, an error, or the legacy key alone.
  enum Fetch { kKnown, kFetched, kFetchFails, kFetchedWithoutNoise };
  struct Case {
    const char* name = "";
    LoginRequest req{};
    std::function<void(loginState&)> edit{};  // on State(kCurrent)
    // This and the defaults below describe the plainest attempt, which registers the persisted key
    // with no old key, no expiry and the stored network-lock key. Rows name only what differs.
    Fetch fetch = kKnown;
    bool machineKeyFails = false;
    // The outcome: an error (with the result's mustRegen and URL), or the
    // request's keys and fields.
    std::string error{};
    // Compared only when error is set, as is the URL below. A row that expects a request says
    // nothing about either.
    bool mustRegen = false;
    std::string url{};
    Which node = kCurrent, old = kNoKey;
    bool freshLock = false;
    // Left empty, it stands for the zero time in the request.
    std::optional<platform::Time> expiry{};
    bool ephemeral = false;
    std::string authKey{};
    std::vector<std::string> logs{};
    // The request carries a rotation signature of its node key over this
    // kind (SigInvalid: no signature).
    vka::SigKind nestedKind = vka::SigKind::SigInvalid;
  };
  LoginRequest interactive, ephemeral, rerun, completing, logout, sooner, resign;
  // Only the flag is set, not regen. The rows expect the attempt to derive regen=true from it and
  // to log that.
  interactive.flags = LoginInteractive;
  ephemeral.flags = LoginEphemeral;
  rerun.regen = true;
  completing.url = "https://ctl.example/a/1";
  logout.logout = true;
  sooner.expiry = now_.Add(10 * Minute);
  resign.regen = true;
  // These bytes do not decode as a signature, so the row that uses them reaches the logged
  // re-signing failure and still expects a request to be made.
  resign.oldNodeKeySignature = {1, 2, 3};
  // A direct signature of the current key that allows rotations by the
  // stored network-lock key.
  LoginRequest resignValid = resign;
  {
    const key::VLPrivate trusted = key::NewVLPrivate();
    vka::NodeKeySignature direct;
    direct.SigKind = vka::SigKind::SigDirect;
    // The signature must be for the key being replaced: the row persists kCurrent, and the
    // rotation to kFresh is built on top of this signature.
    const std::vector<uint8_t> pub = Public(kCurrent).MarshalBinary();
    direct.Pubkey = platform::json::Bytes(pub.begin(), pub.end());
    const std::vector<uint8_t> id = trusted.KeyID();
    direct.KeyID = platform::json::Bytes(id.begin(), id.end());
    // Names the stored network-lock key as the one that may sign rotations. State persists that
    // same key, which is what lets the attempt re-sign for the new node key.
    const std::vector<uint8_t> lock = storedLock_.KeyID();
    direct.WrappingPubkey = platform::json::Bytes(lock.begin(), lock.end());
    // Taken after the kind, node key, key ID and wrapping key are set, so that the hash is of the
    // finished contents.
    const auto sig = trusted.SignNKS(direct.SigHash());
    direct.Signature = platform::json::Bytes(sig.begin(), sig.end());
    const auto wire = direct.Serialize();
    resignValid.oldNodeKeySignature = platform::json::Bytes(wire.begin(), wire.end());
  }
  // Removes both the node key and the network-lock key, as on a first start. The old key is
  // already zero in State(kCurrent), so no key is left to log out with.
  auto none = [](loginState& s) {
    s.persist.PrivateNodeKey = key::NodePrivate();
    s.persist.NetworkLockKey = key::VLPrivate();
  };
  // Both signing keys are made for this one credential. The checks look at the kinds and the node
  // key of the resulting signature, not at who signed the credential.
  const std::string wrapped = WrappedKey("plainkey", key::NewVLPrivate(), platform::crypto::NewEd25519Private());
  const std::string malformed = "plainkey--VLc2lnbmF0dXJl-cHJpdmF0ZQ";
  // Log prefixes are listed in order and in full, since ExpectLines compares the count too.
  // Several rows settle precedence: logout keeps the current key even when it has expired, and a
  // failed re-signing leaves the request unsigned rather than falling back on the wrapped key's
  // credential, though the auth key is still cut to "plainkey".
  Case cases[] = {
      {.name = "first login with an auth key",
       .edit = [none](loginState& s) {
         none(s);
         s.authKey = "auth-1";
       },
       .node = kFresh,
       .freshLock = true,
       .authKey = "auth-1",
       .logs = {"doLogin(regen=false, hasUrl=false)", "Generating a new nodekey.", "RegisterReq: onode= node=["}},
      {.name = "the persisted key again", .logs = {"doLogin(regen=false, hasUrl=false)", "RegisterReq: onode= node=["}},
      {.name = "the persisted old key goes along",
       .edit = [this](loginState& s) { s.persist.OldPrivateNodeKey = Key(kOld); },
       .old = kOld,
       .logs = {"doLogin(regen=false, hasUrl=false)", "RegisterReq: onode=["}},
      {.name = "interactive: a new key, the current one as old",
       .req = interactive,
       .node = kFresh,
       .old = kCurrent,
       .logs = {"LoginInteractive -> regen=true", "doLogin(regen=true, hasUrl=false)", "Generating a new nodekey.",
                "RegisterReq: "}},
      {.name = "an expired key: a new one",
       .edit = [this](loginState& s) { s.expiry = now_.Add(-Second); },
       .node = kFresh,
       .old = kCurrent,
       .logs = {"Old key expired -> regen=true", "doLogin(regen=true, hasUrl=false)", "Generating a new nodekey.",
                "RegisterReq: "}},
      {.name = "an expiry still ahead",
       .edit = [this](loginState& s) { s.expiry = now_.Add(Second); },
       .logs = {"doLogin(regen=false, hasUrl=false)", "RegisterReq: "}},
      {.name = "the rerun with a new key",
       .req = rerun,
       .node = kFresh,
       .old = kCurrent,
       .logs = {"doLogin(regen=true, hasUrl=false)", "Generating a new nodekey.", "RegisterReq: "}},
      {.name = "ephemeral", .req = ephemeral, .ephemeral = true, .logs = {"doLogin(", "RegisterReq: "}},
      {.name = "completing a login URL keeps the waiting key",
       .req = completing,
       .node = kTrying,
       .logs = {"doLogin(regen=false, hasUrl=true)", "RegisterReq: onode= node=["}},
      {.name = "logout registers the current key, expired long ago",
       .req = logout,
       .edit = [this](loginState& s) { s.expiry = now_.Add(-Second); },
       .expiry = platform::Time::FromUnix(123),
       .logs = {"logging out...", "doLogin(regen=false, hasUrl=false)", "RegisterReq: "}},
      {.name = "logout without a key",
       .req = logout,
       .edit = none,
       .error = "no nodekey to log out",
       .logs = {"logging out...", "doLogin(regen=false, hasUrl=false)"}},
      {.name = "expiry sooner", .req = sooner, .expiry = now_.Add(10 * Minute), .logs = {"doLogin(", "RegisterReq: "}},
      {.name = "veldnet", .edit = [](loginState& s) { s.veldnet = "corp"; }, .logs = {"doLogin(", "RegisterReq: "}},
      {.name = "a wrapped auth key signs the new node key with its credential",
       .req = interactive,
       .edit = [wrapped](loginState& s) { s.authKey = wrapped; },
       .node = kFresh,
       .old = kCurrent,
       .authKey = "plainkey",
       .logs = {"LoginInteractive -> ", "doLogin(", "Generating a new nodekey.", "RegisterReq: "},
       .nestedKind = vka::SigKind::SigCredential},
      {.name = "a malformed wrapped key is logged and goes whole as a plain key",
       .edit = [malformed](loginState& s) { s.authKey = malformed; },
       .authKey = malformed,
       .logs = {"decoding wrapped auth-key: signature: ", "doLogin(", "RegisterReq: "}},
      {.name = "re-signing fails, is logged, and comes before the wrapped key",
       .req = resign,
       .edit = [wrapped](loginState& s) { s.authKey = wrapped; },
       .node = kFresh,
       .old = kCurrent,
       .authKey = "plainkey",
       .logs = {"doLogin(regen=true", "Generating a new nodekey.", "Failed re-signing node-key signature: decoding NKS: ",
                "RegisterReq: "}},
      {.name = "the old key's signature is re-signed for the new key",
       .req = resignValid,
       .node = kFresh,
       .old = kCurrent,
       .logs = {"doLogin(regen=true", "Generating a new nodekey.", "RegisterReq: "},
       .nestedKind = vka::SigKind::SigDirect},
      {.name = "the machine key fails: the URL being completed comes back",
       .req = completing,
       .machineKeyFails = true,
       .error = "getMachinePrivKey: boom",
       .url = "https://ctl.example/a/1"},
      {.name = "control's keys are fetched first",
       .fetch = kFetched,
       .logs = {"doLogin(", "control server key from https://ctl.example: vd2021=[", "RegisterReq: "}},
      {.name = "control's keys fail, with the regen decided",
       .req = interactive,
       .fetch = kFetchFails,
       .error = "fetch control key: 404 Not Found",
       .mustRegen = true,
       .logs = {"LoginInteractive -> ", "doLogin(regen=true"}},
      {.name = "control without a noise key",
       .fetch = kFetchedWithoutNoise,
       .error = "control server is too old; no noise key",
       .logs = {"doLogin(", "control server key from "}},
      {.name = "no log ID",
       .edit = [](loginState& s) { s.hostinfo->BackendLogID.clear(); },
       .error = "hostinfo: BackendLogID missing",
       .logs = {"doLogin("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the key counter belong to the fixture, so without this reset a row would see
    // what the rows before it left.
    lines_.clear();
    newNodeKeys_ = 0;
    loginState s = State(kCurrent);
    if (c.edit) c.edit(s);
    // Runs after the row's own edit and clears both keys together, so that the attempt has to ask
    // for them.
    if (c.fetch != kKnown) s.serverLegacyKey = s.serverNoiseKey = key::MachinePublic();
    // Taken before the state is moved into the attempt, for comparison with the request's Hostinfo
    // below.
    const std::shared_ptr<veldcfg::Hostinfo> hostinfo = s.hostinfo;
    loginAttempt a(c.req, std::move(s), Opts());

    // Plays the caller's part in the required order: Start, then ServerKeys if the attempt asks
    // for keys, then Request. Any step may end the attempt early with a LoginResult, which the
    // variant carries out alongside a finished request.
    auto run = [&]() -> std::variant<veldcfg::RegisterRequest, LoginResult> {
      const platform::Result<key::MachinePrivate> machineKey =
          c.machineKeyFails ? platform::Result<key::MachinePrivate>(boom) : platform::Result<key::MachinePrivate>(machine_);
      if (auto r = a.Start(machineKey, now_)) return *r;
      // Must be an EXPECT: GoogleTest's ASSERT macros return without a value and do not compile in
      // a function that returns one.
      EXPECT_EQ(a.NeedsServerKeys(), c.fetch != kKnown);
      if (a.NeedsServerKeys()) {
        // Begins as the failure, which kFetchFails leaves in place. The other two fetch kinds
        // overwrite it with a response.
        platform::Result<veldcfg::OverTLSPublicKeyResponse> keys = platform::NewError("fetch control key: 404 Not Found");
        if (c.fetch != kFetchFails) {
          veldcfg::OverTLSPublicKeyResponse k;
          k.LegacyPublicKey = legacy_.Public();
          // Left zero for kFetchedWithoutNoise, which is what makes ServerKeys answer that control
          // is too old.
          if (c.fetch == kFetched) k.PublicKey = noise_.Public();
          keys = k;
        }
        if (auto r = a.ServerKeys(keys)) return *r;
      }
      // This step can fail as well: a missing BackendLogID is reported only here, after "doLogin("
      // has been logged.
      return a.Request(now_);
    };
    auto out = run();
    ExpectLines(lines_, c.logs);
    if (!c.error.empty()) {
      const auto* r = std::get_if<LoginResult>(&out);
      // Fatal, because r is dereferenced below. It ends the whole test, so the rows after a
      // failing one are not run.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->err.Message(), c.error);
      EXPECT_EQ(r->mustRegen, c.mustRegen);
      EXPECT_EQ(r->newURL, c.url);
      EXPECT_TRUE(r->nks.empty());
      continue;
    }
    const auto* req = std::get_if<veldcfg::RegisterRequest>(&out);
    ASSERT_TRUE(req) << std::get<LoginResult>(out).err.Message();
    EXPECT_EQ(req->Version, veldcfg::kCurrentCapabilityVersion);
    EXPECT_EQ(req->NodeKey, Public(c.node));
    EXPECT_EQ(req->OldNodeKey, Public(c.old));
    // Exactly one key may be generated when the fresh one is registered, and none otherwise. This
    // catches an attempt that makes a key and then drops it.
    EXPECT_EQ(newNodeKeys_, c.node == kFresh ? 1 : 0);
    // Only the first login starts without a network-lock key, and so only it expects the generated
    // one.
    EXPECT_EQ(req->NLKey, (c.freshLock ? freshLock_ : storedLock_).Public());
    EXPECT_EQ(req->Expiry, c.expiry.value_or(platform::Time()));
    // The login URL being completed goes back to control as the follow-up, and is empty in the
    // rows without one.
    EXPECT_EQ(req->Followup, c.req.url);
    EXPECT_EQ(req->Ephemeral, c.ephemeral);
    // A request without an auth key may have no Auth at all, which counts as an empty key here.
    EXPECT_EQ(req->Auth ? req->Auth->AuthKey : "", c.authKey);
    // This row is recognised by its name, so renaming it in the table means changing this line
    // too.
    EXPECT_EQ(req->Veldnet, std::string(c.name) == "veldnet" ? "corp" : "");
    EXPECT_EQ(req->Hostinfo, hostinfo);
    if (c.nestedKind == vka::SigKind::SigInvalid) {
      EXPECT_TRUE(req->NodeKeySignature.empty());
    } else {
      vka::NodeKeySignature got;
      // Unserialize returns an error, so a false value means that the signature was decoded.
      ASSERT_FALSE(got.Unserialize(std::span<const uint8_t>(req->NodeKeySignature.data(), req->NodeKeySignature.size())));
      // The outer signature is a rotation to the new node key. What it rests on is nested inside:
      // the credential from a wrapped auth key, or the old key's direct signature when re-signing.
      EXPECT_EQ(got.SigKind, vka::SigKind::SigRotation);
      const std::vector<uint8_t> pub = Public(c.node).MarshalBinary();
      EXPECT_EQ(got.Pubkey, platform::json::Bytes(pub.begin(), pub.end()));
      ASSERT_TRUE(got.Nested);
      EXPECT_EQ(got.Nested->SigKind, c.nestedKind);
    }
    // No device certificate: none of the signing fields.
    EXPECT_FALSE(req->Timestamp);
    EXPECT_EQ(req->SignatureType, veldcfg::SignatureNone);
    EXPECT_TRUE(req->DeviceCert.IsNil());
    EXPECT_TRUE(req->Signature.IsNil());
  }
}

// Checks the logged copy of the request: the auth key must be replaced by a marker, not printed.
TEST_F(LoginAttemptTest, RequestDumpIsRedacted) {
  loginState s = State(kCurrent);
  s.authKey = "secret-auth-key";
  loginOptions o = Opts();
  o.dumpRegister = true;
  loginAttempt a({}, std::move(s), std::move(o));
  // An empty result from Start means that the attempt goes on. A value would be its final result.
  ASSERT_FALSE(a.Start(machine_, now_));
  ASSERT_TRUE(std::holds_alternative<veldcfg::RegisterRequest>(a.Request(now_)));
  // The "doLogin(" and "RegisterReq: " lines come first and the dump third. The check is fatal
  // because the lines below index that third entry.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[2].starts_with("RegisterRequest: {")) << lines_[2];
  EXPECT_EQ(lines_[2].find("secret-auth-key"), std::string::npos);
  EXPECT_NE(lines_[2].find("[redacted]"), std::string::npos);
  // The dump is expected to show version 1, while the request that Request returns is checked in
  // RequestTable against kCurrentCapabilityVersion.
  EXPECT_NE(lines_[2].find("\"Version\": 1,"), std::string::npos) << "dumped as it would be signed";
}

// Each row takes an attempt through Start and Request, then feeds Answer a status, a Retry-After
// header and a body. An accepted login yields a store to persist, and Finish then gives the
// result. Other answers give the result at once.
TEST_F(LoginAttemptTest, AnswerTable) {
  // The outer object is left open on purpose: a row closes it with "}" or first appends another
  // field such as AuthURL.
  const std::string profile =
      R"({"User":{"ID":5},"Login":{"LoginName":"bob@example.com","DisplayName":"Bob","ProfilePicURL":"https://pic"})";
  // The rows fill these fields by position, so a new field belongs at the end, or every row has to
  // change.
  struct Case {
    const char* name;
    bool regen;                // the attempt asked for a new key
    std::string completing;    // the login URL being completed
    int status;
    std::string retryAfter;
    platform::Result<std::string> body;
    // The result when nothing is stored; else the store, and Finish's result.
    bool stored;
    std::string error{};
    bool mustRegen = false;
    std::string url{};
    platform::Duration wait{};  // a rate limit's
    bool visible = false;       // a user-visible error
    platform::json::Bytes nks{};
    bool waiting = false;       // the key waits for a login URL
    Error ctxErr{};
    std::vector<std::string> logs{};
  } cases[] = {
      {"login complete", false, "", 200, "", profile + "}", true, "", false, "", {}, false, {}, false, {},
       {"RegisterReq: got response; nodeKeyExpired=false, machineAuthorized=false; authURL=false", "[v1] No AuthURL"}},
      {"a login URL to visit", true, "", 200, "", profile + R"(,"AuthURL":"https://ctl.example/a/1"})", true, "",
       false, "https://ctl.example/a/1", {}, false, {}, true, {},
       {"RegisterReq: got response; nodeKeyExpired=false, machineAuthorized=false; authURL=true",
        "AuthURL is https://ctl.example/a/1"}},
      {"the context ended meanwhile", true, "", 200, "", profile + "}", true, "context canceled", true, "", {}, false,
       {}, false, platform::ErrCanceled, {"RegisterReq: got response", "[v1] No AuthURL"}},
      {"control's own error, whatever was asked", true, "https://ctl.example/a/1", 200, "", R"({"Error":"node limit reached"})", false, "node limit reached",
       false, "", {}, true, {}, false, {}, {"RegisterReq: got response"}},
      {"a signature to re-sign", false, "", 200, "", R"({"NodeKeySignature":"AQID"})", false, "", true, "", {}, false,
       {1, 2, 3}, false, {}, {"RegisterReq: got response"}},
      {"the key expired", false, "", 200, "", R"({"NodeKeyExpired":true,"MachineAuthorized":true})", false, "", true,
       "", {}, false, {}, false, {},
       {"RegisterReq: got response; nodeKeyExpired=true, machineAuthorized=true; authURL=false",
        "server reports new node key [", }},
      {"expired although a new key was asked for", true, "", 200, "", R"({"NodeKeyExpired":true})", false,
       "weird: regen=true but server says NodeKeyExpired: [", true, "", {}, false, {}, false, {},
       {"RegisterReq: got response"}},
      {"429", true, "https://ctl.example/a/1", 429, "30", std::string("slow down"), false,
       "node registration rate limited; will retry after 30s", false, "", 30 * Second, true},
      {"503 with an HTTP date", false, "", 503, "Sun, 01 Mar 2026 12:10:00 GMT", std::string("busy"), false,
       "node registration rate limited; will retry after 10m0s", false, "", 10 * Minute, true},
      {"503 without Retry-After", false, "", 503, "", std::string(" busy \n"), false,
       "register request: http 503: busy"},
      {"a failure keeps the URL being completed and the regen", true, "https://ctl.example/a/1", 500, "",
       std::string(300, 'x'), false, "register request: http 500: " + std::string(200, 'x'), true,
       "https://ctl.example/a/1"},
      {"not JSON", false, "", 200, "", std::string("{"), false, "register request: ", false, "", {}, false, {}, false,
       {}, {"error decoding RegisterResponse with server key mkey:"}},
      {"the body could not be read", false, "", 200, "", platform::NewError("unexpected EOF"), false,
       "register request: unexpected EOF", false, "", {}, false, {}, false, {},
       {"error decoding RegisterResponse with server key mkey:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    LoginRequest req;
    req.regen = c.regen;
    req.url = c.completing;
    loginAttempt a(req, State(kCurrent), Opts());
    ASSERT_FALSE(a.Start(machine_, now_));
    ASSERT_TRUE(std::holds_alternative<veldcfg::RegisterRequest>(a.Request(now_)));
    // The key the request registered: the waiting one when a login URL is being completed, else a
    // fresh one if regen was asked for, else the persisted one.
    const Which registered = c.completing.empty() ? (c.regen ? kFresh : kCurrent) : kTrying;
    // Drops what Start and Request logged, so that the row's list covers Answer alone.
    lines_.clear();

    auto answer = a.Answer(c.status, c.retryAfter, c.body, now_);
    ExpectLines(lines_, c.logs);
    // Fatal, because the branches below read the variant according to this answer.
    ASSERT_EQ(std::holds_alternative<loginStore>(answer), c.stored);
    LoginResult r;
    if (auto* store = std::get_if<loginStore>(&answer)) {
      const veldcfg::UserProfile& up = store->persist.UserProfile;
      EXPECT_EQ(up.ID, veldcfg::UserID(5));
      EXPECT_EQ(up.LoginName, "bob@example.com");
      EXPECT_EQ(up.DisplayName, "Bob");
      EXPECT_EQ(up.ProfilePicURL, "https://pic");
      EXPECT_EQ(store->persist.NetworkLockKey.Public(), storedLock_.Public());
      // While a login URL is still to be visited, the new key is handed over only as tryingNewKey
      // and the persisted node key stays the current one. Once the login is complete, the
      // registered key takes its place.
      if (c.waiting) {
        ASSERT_TRUE(store->tryingNewKey);
        EXPECT_EQ(store->tryingNewKey->Public(), Public(registered));
        EXPECT_EQ(store->persist.PrivateNodeKey.Public(), Public(kCurrent)) << "the login is not complete";
      } else {
        EXPECT_FALSE(store->tryingNewKey);
        EXPECT_EQ(store->persist.PrivateNodeKey.Public(), Public(registered));
      }
      // The replaced key is kept as the old one whenever a new key was asked for, even while the
      // login waits. In that row both the private and the old key are therefore kCurrent.
      EXPECT_EQ(PublicOf(store->persist.OldPrivateNodeKey), Public(c.regen ? kCurrent : kNoKey));
      // Called only after the store has been examined. In the row with an ended context there is
      // still a store to persist, and only the result turns into "context canceled" with mustRegen
      // set.
      r = a.Finish(c.ctxErr);
    } else {
      r = std::get<LoginResult>(answer);
    }
    // Compared as a prefix, so that the JSON decoder's own wording after "register request: " need
    // not be spelled out.
    EXPECT_TRUE(r.err ? r.err.Message().starts_with(c.error) : c.error.empty()) << r.err.Message();
    // The retry state depends on the kind of failure. A plain 500 hands back both the regen and
    // the URL being completed, while a rate limit or control's own error returns neither, although
    // those rows asked for both.
    EXPECT_EQ(r.mustRegen, c.mustRegen);
    EXPECT_EQ(r.newURL, c.url);
    EXPECT_EQ(r.nks, c.nks);
    const auto* rl = platform::As<rateLimitError>(r.err);
    // With no rate limit in the error chain the wait counts as zero. A 503 is a rate limit only
    // with a Retry-After header: the row without one expects a plain error and no wait.
    EXPECT_EQ(rl ? rl->retryAfter : platform::Duration(), c.wait);
    EXPECT_EQ(r.err && vizerror::As(r.err), c.visible);
  }
}

}  // namespace
}  // namespace vd::controlclient
