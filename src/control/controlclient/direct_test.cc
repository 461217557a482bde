// The Direct client's single requests against servers that answer as each
// case needs.
#include "control/controlclient/direct.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/controlclient/login.h"
#include "control/controlclient/rate_limit.h"
#include "control/controlclient/registration.h"
#include "control/controlclient/testing.h"
#include "envknob/envknob.h"
#include "platform/http/body.h"
#include "platform/crypto/ed25519.h"
#include "platform/encoding/base64.h"
#include "util/vizerror/vizerror.h"
#include "vka/sig.h"
#include "util/zstdframe/zstdframe.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/httpserver/live_server.h"
#include "vdtest/testcontrol/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::controlclient {
namespace {

namespace http = platform::http;
using platform::Background;
using platform::Second;
using testing::NodeOptions;
using vdtest::WaitUntil;

// The clock value is passed in, so the date forms give exact waits: 12:10:00 GMT against noon is
// 10 minutes. In seconds, 3600 is still taken at its word and 3601 is not. Zero, negative and
// unparsable values, past dates, impossible dates such as 31 Feb and a zone other than GMT all
// fall back to the random wait.
TEST(RetryAfter, Table) {
  const platform::Time now = platform::Time::Date(2026, 3, 1, 12, 0, 0);
  struct Case {
    std::string header;
    platform::Duration want;  // zero: random between 5 s and 10 s
  } cases[] = {
      {"30", 30 * Second},
      {"3600", 3600 * Second},
      {"0", {}},
      {"-5", {}},
      {"7200", {}},
      {"3601", {}},
      {"999999999999", {}},
      {"-99999999999", {}},
      {"soon", {}},
      {"", {}},
      {"Sun, 01 Mar 2026 12:10:00 GMT", 10 * platform::Minute},
      {"Sunday, 01-Mar-26 12:10:00 GMT", 10 * platform::Minute},
      {"Sun Mar  1 12:10:00 2026", 10 * platform::Minute},
      {"Sun, 01 Mar 2026 11:59:00 GMT", {}},
      {"Sun, 31 Feb 2026 12:10:00 GMT", {}},
      {"Sun, 01 Mar 2026 12:10:00 UTC", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const platform::Duration got = RetryAfter(c.header, now);
    // The fallback can only be checked by its range, which is half-open: 5 s may come out, 10 s
    // may not. Because the zero duration marks this case, the table cannot ask for an exact wait
    // of zero.
    if (c.want == platform::Duration()) {
      EXPECT_GE(got, 5 * Second);
      EXPECT_LT(got, 10 * Second);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A testcontrol server whose register and map routes answer as the test says.
class DirectTest : public ::testing::Test {
 protected:
  // Both routes first record the decoded request and then answer it, so whatever a finished client
  // call sent can already be read from the recorded vectors.
  void SetUp() override {
    server_.NoiseMux().HandleFunc("/machine/register", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = http::ReadAll(*r.body);
      veldcfg::RegisterRequest req;
      EXPECT_FALSE(platform::json::Unmarshal(body.ok() ? *body : "", req));
      // The test's handler is copied out under mu_ and called after the lock is released. It may
      // therefore block for as long as it likes while the test swaps handlers or reads the
      // recorded requests.
      std::function<void(http::ResponseWriter&, const veldcfg::RegisterRequest&)> h;
      {
        platform::MutexLock lock(mu_);
        // Request and headers are stored under one lock, so the same index in registers_ and
        // headers_ belongs to the same request.
        registers_.push_back(req.Clone());
        headers_.push_back(r.header);
        h = register_;
      }
      // A handler set by the test replaces the default answer entirely. Without one the login
      // succeeds at once as user 5.
      if (h) return h(w, req);
      veldcfg::RegisterResponse ok;
      ok.User.ID = veldcfg::UserID(5);
      ok.Login.LoginName = "bob@example.com";
      (void)w.Write(platform::json::Marshal(ok));  // the client sees a cut answer
    });
    server_.NoiseMux().HandleFunc("/machine/map", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = http::ReadAll(*r.body);
      veldcfg::MapRequest req;
      EXPECT_FALSE(platform::json::Unmarshal(body.ok() ? *body : "", req));
      std::function<void(http::ResponseWriter&, const veldcfg::MapRequest&)> h;
      {
        platform::MutexLock lock(mu_);
        maps_.push_back(req);
        h = map_;
      }
      // There is no default map answer: without a handler the route writes nothing.
      if (h) h(w, req);
    });
    // A platform::Error tests true when it holds an error, so the FALSE macros assert success here
    // and in the tests below.
    ASSERT_FALSE(server_.Start());
  }
  // Handlers parked in release_.Wait() are let go first, so that neither the client nor the server
  // is taken down while one is still blocked. The client then goes before the server it talks to.
  void TearDown() override {
    release_.Set();
    direct_.reset();
    server_.Close();
  }

  // Replaces any log function in the options, so that the tests can count and search the client's
  // log lines through lines_.
  std::unique_ptr<Direct> NewDirect(Options o) {
    o.Logf = lines_.logf();
    auto d = Direct::NewDirect(o);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return std::move(*d);
  }
  // The URL ends in slashes on purpose: each test that uses this helper also runs with a server
  // URL that needs trimming. The reference stays valid until the next Make or TearDown, as direct_
  // owns the client.
  Direct& Make(const std::string& auth_key = "auth-1", std::shared_ptr<const vdtime::Clock> clock = nullptr) {
    Options o = NodeOptions(server_.URL() + "//", "box");
    o.AuthKey = auth_key;
    o.Clock = std::move(clock);
    direct_ = NewDirect(o);
    return *direct_;
  }
  // Returns a snapshot cloned under mu_, so the caller can inspect it unlocked while the route
  // goes on appending.
  std::vector<veldcfg::RegisterRequest> Registers() {
    platform::MutexLock lock(mu_);
    std::vector<veldcfg::RegisterRequest> out;
    for (const auto& r : registers_) out.push_back(r.Clone());
    return out;
  }
  // Takes effect with the next request; one already being answered keeps the handler it copied. An
  // empty function brings the default answer back.
  void OnRegister(std::function<void(http::ResponseWriter&, const veldcfg::RegisterRequest&)> h) {
    platform::MutexLock lock(mu_);
    register_ = std::move(h);
  }
  void OnMap(std::function<void(http::ResponseWriter&, const veldcfg::MapRequest&)> h) {
    platform::MutexLock lock(mu_);
    map_ = std::move(h);
  }
  // Writes one framed message of the map stream.
  static bool Send(http::ResponseWriter& w, const std::string& js) {
    // A frame is the length of the compressed message in four bytes, lowest byte first, followed
    // by the zstd data. A compressed size of 300 (0x12c) gives the prefix 2c 01 00 00. The result
    // is true only when both the write and the flush succeeded, so a handler can stop once it is
    // false.
    std::vector<uint8_t> z;
    zstdframe::AppendEncode(z, std::span(reinterpret_cast<const uint8_t*>(js.data()), js.size()));
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(z.size() >> shift & 0xff));
    out.append(z.begin(), z.end());
    // Each message is flushed by itself, because several handlers wait on release_ right after
    // sending and the client must have the message by then.
    return !w.Write(out).err && !w.Flush();
  }
  // Logs in (the default register answer) so that map requests can go.
  void LogIn(Direct& d) {
    // An empty URL means the login is complete, with no step left for the user. The ASSERT macros
    // return only from this helper, and they require it to return void.
    auto r = d.TryLogin(Background(), LoginDefault);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(*r, "");
  }

  testcontrol::Server server_;
  testing::Lines lines_;
  platform::Event release_;  // ends handlers that wait
  platform::Mutex mu_;
  std::vector<veldcfg::RegisterRequest> registers_ GUARDED_BY(mu_);
  std::vector<http::Header> headers_ GUARDED_BY(mu_);
  std::vector<veldcfg::MapRequest> maps_ GUARDED_BY(mu_);
  std::function<void(http::ResponseWriter&, const veldcfg::RegisterRequest&)> register_ GUARDED_BY(mu_);
  std::function<void(http::ResponseWriter&, const veldcfg::MapRequest&)> map_ GUARDED_BY(mu_);
  // Declared last and therefore destroyed first, ahead of lines_, which the client's log function
  // writes to.
  std::unique_ptr<Direct> direct_;
};

TEST_F(DirectTest, AuthKeyLoginAndTheRequestItSends) {
  Direct& d = Make();
  LogIn(d);
  persist::PersistView p = d.GetPersist();
  ASSERT_FALSE(p.get()->PrivateNodeKey.IsZero());
  EXPECT_EQ(p.get()->UserProfile.LoginName, "bob@example.com");
  EXPECT_FALSE(p.get()->NetworkLockKey.IsZero()) << "a network-lock key is made when none is stored";
  auto regs = Registers();
  // Fatal, because the next line indexes the vector.
  ASSERT_EQ(regs.size(), 1u);
  const veldcfg::RegisterRequest& r = regs[0];
  EXPECT_EQ(r.NodeKey, p.get()->PrivateNodeKey.Public());
  EXPECT_TRUE(r.OldNodeKey.IsZero());
  EXPECT_EQ(r.Auth->AuthKey, "auth-1");
  EXPECT_EQ(r.Hostinfo->BackendLogID, "log-box");
  // No device certificate here: none of the signing fields.
  EXPECT_FALSE(r.Timestamp);
  EXPECT_EQ(r.SignatureType, veldcfg::SignatureNone);
  EXPECT_TRUE(r.DeviceCert.IsNil());
  EXPECT_TRUE(r.Signature.IsNil());
  // Taken only after the login has returned. The register route needs mu_ to answer, so a request
  // made while the test holds it would never finish.
  platform::MutexLock lock(mu_);
  const std::vector<std::string>* lb = headers_[0].Values("Vd-Lb");
  ASSERT_TRUE(lb);
  EXPECT_EQ(*lb, (std::vector<std::string>{r.NodeKey.String()})) << "no old key: only the new one";
}

TEST_F(DirectTest, RegisterDumpRedactsTheAuthKey) {
  envknob::Setenv("VD_DEBUG_REGISTER", "true");
  Direct& d = Make("secret-auth-key");
  LogIn(d);
  // The knob outlives the client and would make logins in later tests dump their requests too. A
  // failed assertion inside LogIn cannot skip this reset, as it leaves only LogIn.
  envknob::Setenv("VD_DEBUG_REGISTER", "");
  auto dumps = lines_.With("RegisterRequest: ");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].find("secret-auth-key"), std::string::npos) << dumps[0];
  EXPECT_NE(dumps[0].find("[redacted]"), std::string::npos);
  EXPECT_EQ(lines_.Count("RegisterResponse: "), 1u);
  EXPECT_EQ(Registers().at(0).Auth->AuthKey, "secret-auth-key") << "only the log line is redacted";
}

// "plainkey--VL<signature>-<wrapping private key>", the signature by a
// trusted key of the given kind (a credential signs the wrapping key).
std::string WrappedAuthKey(vka::SigKind kind, const platform::crypto::Ed25519Private& priv) {
  // The trusted key is made afresh on each call and control is never told of it, so these tests
  // exercise only what the client itself does with the signature.
  const key::VLPrivate trusted = key::NewVLPrivate();
  vka::NodeKeySignature sig;
  sig.SigKind = kind;
  const std::vector<uint8_t> id = trusted.KeyID();
  sig.KeyID = platform::json::Bytes(id.begin(), id.end());
  const auto pub = platform::crypto::Ed25519PublicOf(priv);
  // The signature names the public half of priv, and the private half travels at the end of the
  // auth key. Whoever holds the whole string can thus sign on the strength of the credential.
  sig.WrappingPubkey = platform::json::Bytes(pub.begin(), pub.end());
  // Only the direct kind gets a Pubkey here. The bytes are filler, since the test that uses this
  // kind expects a refusal because of the kind.
  if (kind == vka::SigKind::SigDirect) sig.Pubkey = platform::json::Bytes(34, 1);
  // The hash is taken once the other fields are set, and the signature goes in last. A field
  // changed after this point would no longer match what was signed.
  const auto raw = trusted.SignNKS(sig.SigHash());
  sig.Signature = platform::json::Bytes(raw.begin(), raw.end());
  using platform::encoding::Base64Encode;
  using platform::encoding::kRawStdEncoding;
  // Standard base64 never contains "-", so the dash between signature and private key cannot be
  // mistaken for part of either.
  return "plainkey--VL" + Base64Encode(kRawStdEncoding, sig.Serialize()) + "-" + Base64Encode(kRawStdEncoding, priv);
}

TEST_F(DirectTest, AWrappedAuthKeyRegistersItsPlainPartSignedByTheCredential) {
  const platform::crypto::Ed25519Private priv = platform::crypto::NewEd25519Private();
  Direct& d = Make(WrappedAuthKey(vka::SigKind::SigCredential, priv));
  LogIn(d);
  const auto regs = Registers();
  ASSERT_EQ(regs.size(), 1u);
  // The part from "--VL" on is used up by the client; control sees only the plain key.
  EXPECT_EQ(regs[0].Auth->AuthKey, "plainkey");
  vka::NodeKeySignature got;
  ASSERT_FALSE(got.Unserialize(std::span<const uint8_t>(regs[0].NodeKeySignature.data(), regs[0].NodeKeySignature.size())));
  // The client wraps the credential rather than passing it on: the outer signature is a rotation
  // over the node key of this same request, in its binary form, and the credential sits nested
  // inside.
  EXPECT_EQ(got.SigKind, vka::SigKind::SigRotation);
  const std::vector<uint8_t> pub = regs[0].NodeKey.MarshalBinary();
  EXPECT_EQ(got.Pubkey, platform::json::Bytes(pub.begin(), pub.end()));
  ASSERT_TRUE(got.Nested);
  EXPECT_EQ(got.Nested->SigKind, vka::SigKind::SigCredential);
}

TEST_F(DirectTest, AWrappedSignatureThatIsNoCredentialFailsBeforeRegistering) {
  // The signature is well formed apart from its kind, so it decodes and the kind is what gets
  // refused, as "got direct" in the message shows.
  Direct& d = Make(WrappedAuthKey(vka::SigKind::SigDirect, platform::crypto::NewEd25519Private()));
  auto r = d.TryLogin(Background(), LoginDefault);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "signing the node key with a wrapped auth key: wrapped signature must be a credential, got direct");
  EXPECT_TRUE(Registers().empty()) << "nothing went to control";
  EXPECT_TRUE(d.GetPersist().get()->PrivateNodeKey.IsZero());
}

TEST_F(DirectTest, SignatureFromControlMeansOneMoreRequestWithANewKey) {
  Direct& d = Make();
  LogIn(d);
  const key::NodePublic first = d.GetPersist().get()->PrivateNodeKey.Public();
  // The answer depends on OldNodeKey. The second login first sends the stored key with no old key
  // and gets a signature back; the client then registers a new key naming the first as old, gets
  // none, and is done. With the login above that makes three requests.
  OnRegister([](http::ResponseWriter& w, const veldcfg::RegisterRequest& req) {
    veldcfg::RegisterResponse out;
    if (req.OldNodeKey.IsZero()) out.NodeKeySignature = platform::json::Bytes{1, 2, 3};
    (void)w.Write(platform::json::Marshal(out));  // the client sees a cut answer
  });
  LogIn(d);
  auto regs = Registers();
  ASSERT_EQ(regs.size(), 3u) << "exactly one more request";
  EXPECT_EQ(regs[1].NodeKey, first);
  EXPECT_EQ(regs[2].OldNodeKey, first);
  EXPECT_FALSE(regs[2].NodeKey == first);
  EXPECT_TRUE(regs[2].NodeKeySignature.empty()) << "a signature that does not decode is not re-signed";
  EXPECT_EQ(lines_.Count("Failed re-signing node-key signature: "), 1u);
  EXPECT_EQ(d.GetPersist().get()->PrivateNodeKey.Public(), regs[2].NodeKey);
  // The replaced key is kept in the persisted state beside the new one.
  EXPECT_EQ(d.GetPersist().get()->OldPrivateNodeKey.Public(), first);
  platform::MutexLock lock(mu_);
  EXPECT_EQ(*headers_[2].Values("Vd-Lb"), (std::vector<std::string>{first.String(), regs[2].NodeKey.String()}))
      << "the old key's header, then the new one's";
}

TEST_F(DirectTest, ExpiredAnswerToANewKeyIsNotTriedAThirdTime) {
  // Each register request gets this answer, so a client that met every expiry with yet another key
  // would never stop. Regeneration is already on for the first request here, so the error comes
  // after that single one.
  OnRegister([](http::ResponseWriter& w, const veldcfg::RegisterRequest&) {
    veldcfg::RegisterResponse out;
    out.NodeKeyExpired = true;
    (void)w.Write(platform::json::Marshal(out));  // the client sees a cut answer
  });
  Direct& d = Make();
  // An interactive login asks for a new key from the start.
  auto r = d.TryLogin(Background(), LoginInteractive);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("weird: regen=true but server says NodeKeyExpired: ")) << r.error().Message();
  EXPECT_EQ(Registers().size(), 1u);
}

TEST_F(DirectTest, RefusalsAndErrors) {
  struct Case {
    const char* name;
    int status;
    std::string retry_after;
    std::string body;
    std::string error;
    platform::Duration wait;  // the rate limit's, when there is one
  } cases[] = {
      {"429", 429, "30", "slow down", "node registration rate limited; will retry after 30s", 30 * Second},
      {"503 with Retry-After", 503, "12", "busy", "node registration rate limited; will retry after 12s", 12 * Second},
      {"503 without", 503, "", " busy \n", "register request: http 503: busy", {}},
      {"500 with a long body", 500, "", std::string(300, 'x'), "register request: http 500: " + std::string(200, 'x'),
       {}},
      {"control's own error", 200, "", R"({"Error":"node limit reached"})", "node limit reached", {}},
      {"not JSON", 200, "", "{", "register request: ", {}},
  };
  // One client serves all the cases, so the check after the loop covers every failure at once: had
  // any of them stored a node key, it would show there.
  Direct& d = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnRegister([&c](http::ResponseWriter& w, const veldcfg::RegisterRequest&) {
      if (!c.retry_after.empty()) w.Header().Set("Retry-After", c.retry_after);
      w.WriteHeader(c.status);
      (void)w.Write(c.body);  // the client sees a cut answer
    });
    auto r = d.TryLogin(Background(), LoginDefault);
    ASSERT_FALSE(r.ok());
    // Compared as a prefix, because the case that is not JSON ends in the parser's own wording.
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    const auto* rl = platform::As<rateLimitError>(r.error());
    // Checked both ways: a zero wait means there must be no rate limit error at all. A 503 counts
    // as one only when it carries Retry-After.
    EXPECT_EQ(rl != nullptr, c.wait != platform::Duration());
    if (rl) {
      EXPECT_EQ(rl->retryAfter, c.wait);
      EXPECT_TRUE(vizerror::As(r.error())) << "shown to the user as it stands";
    }
    if (std::string_view(c.name) == "control's own error") {
      EXPECT_TRUE(vizerror::As(r.error()));
    }
  }
  EXPECT_TRUE(d.GetPersist().get()->PrivateNodeKey.IsZero()) << "a failed login leaves the state";
}

TEST_F(DirectTest, LogoutWithoutKeyFailsAndStillEmptiesTheState) {
  Direct& d = Make();
  // A missing key is reported as an error, yet the client stays usable: the login that follows
  // works, and the logout after it succeeds.
  EXPECT_EQ(d.TryLogout(Background()).Message(), "no nodekey to log out");
  EXPECT_TRUE(d.GetPersist().get()->PrivateNodeKey.IsZero());
  LogIn(d);
  ASSERT_FALSE(d.GetPersist().get()->PrivateNodeKey.IsZero());
  EXPECT_FALSE(d.TryLogout(Background()));
  EXPECT_TRUE(d.GetPersist().get()->PrivateNodeKey.IsZero());
  // Logging out is itself a register request, whose expiry lies long in the past: 123 seconds
  // after the start of 1970.
  EXPECT_EQ(Registers().back().Expiry, platform::Time::FromUnix(123));
}

TEST_F(DirectTest, HostinfoChangesAndTheNoiseClientIsMadeOnce) {
  Direct& d = Make();
  // The values must equal those the client was built with, the "box" passed by Make and the log ID
  // derived from it, or the first comparison would report a change.
  veldcfg::Hostinfo hi;
  hi.Hostname = "box";
  hi.BackendLogID = "log-box";
  EXPECT_FALSE(d.SetHostinfo(hi)) << "the same as given at construction";
  hi.NetInfo = std::make_shared<veldcfg::NetInfo>();
  hi.NetInfo->PreferredDERP = 3;
  EXPECT_FALSE(d.SetHostinfo(hi)) << "network information is not part of it";
  hi.Hostname = "box2";
  EXPECT_TRUE(d.SetHostinfo(hi));
  EXPECT_FALSE(d.SetHostinfo(hi));

  EXPECT_EQ(d.getNoiseClient().error().Message(), "zero serverNoiseKey");
  LogIn(d);  // fetches control's keys
  // Sized before the threads start, so each thread writes its own element and nothing moves
  // underneath it. The elements are read only after the joins.
  std::vector<std::shared_ptr<vd2021::Client>> got(8);
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&] { g = *d.getNoiseClient(); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // After Close a new one is made.
  EXPECT_FALSE(d.Close());
  // The old client is still held in got, so a new one cannot be given its address and comparing
  // pointers is enough. Control's key survives Close, which is why no new login is needed.
  EXPECT_NE(*d.getNoiseClient(), got[0]);
}

TEST(DirectKeys, KeyEndpointAnswers) {
  vdtest::LiveServer srv;
  std::string answer;
  srv.mux.HandleFunc("/key", [&](http::ResponseWriter& w, http::Request& r) {
    // The key request carries the client's protocol version in its query.
    EXPECT_EQ(r.url.Query().Get("v"), "152");
    // "404" is a signal to this handler, not a body to send.
    if (answer == "404") return http::ErrorReply(w, "no", 404);
    (void)w.Write(answer);  // the client sees a cut answer
  });
  srv.Start();
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {std::string(64, 'a'), "control server is too old; no noise key"},
      {std::string(70000, ' '), "fetch control key response: response body too large: limit 65536 bytes"},
      {"404", "fetch control key: 404 Not Found"},
      {"not a key", ""},
  };
  // The answer changes only between logins, when no request is running, and each case builds a new
  // client so that no key from an earlier one is kept. The 64 hex digits read as a bare key, which
  // lacks the Noise key; 70000 bytes exceed the limit of 65536.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 10));
    answer = c.answer;
    // A trailing slash of the server URL is not part of the key's path.
    auto d = Direct::NewDirect(NodeOptions(srv.URL("/"), "box"));
    ASSERT_TRUE(d.ok());
    auto r = (*d)->TryLogin(Background(), LoginDefault);
    ASSERT_FALSE(r.ok());
    // An empty expected error stands for an answer that is neither form of key reply. The two
    // parse errors are joined by a newline, which is all that is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      EXPECT_NE(r.error().Message().find("\n"), std::string::npos) << "both parse errors: " << r.error().Message();
    }
  }
}

// The options are completed one at a time in the order in which they are checked, so each step
// gets past the previous error and stops at the next. Reordering the checks in NewDirect changes
// what is reported here.
TEST(NewDirect, RefusesIncompleteOptions) {
  Options o;
  EXPECT_EQ(Direct::NewDirect(o).error().Message(), "controlclient.New: no server URL specified");
  o.ServerURL = "http://x";
  EXPECT_EQ(Direct::NewDirect(o).error().Message(), "controlclient.New: no GetMachinePrivateKey specified");
  o.GetMachinePrivateKey = [] { return platform::Result<key::MachinePrivate>(key::NewMachine()); };
  EXPECT_EQ(Direct::NewDirect(o).error().Message(), "controlclient.New: no Dialer specified");
  o.Dialer = std::make_shared<vddial::Dialer>();
  EXPECT_EQ(Direct::NewDirect(o).error().Message(), "controlclient.New: Dialer has nil NetMon");
}

// ---- The map stream

class Recorder final : public NetmapUpdater {
 public:
  // Called from the polling thread while the test thread counts, hence the lock. The recorder has
  // to outlive the poll it is passed to.
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override {
    platform::MutexLock lock(mu);
    maps.push_back(std::move(nm));
  }
  size_t Count() {
    platform::MutexLock lock(mu);
    return maps.size();
  }
  platform::Mutex mu;
  std::vector<std::shared_ptr<const netmap::NetworkMap>> maps GUARDED_BY(mu);
};

// Builds a first map message with the node in it, which a poll cannot start without. The extra
// text holds further top-level members without a leading comma: it goes in before the last brace,
// so "A":1 turns ...}} into ...},"A":1}.
std::string SelfMap(std::string_view extra = "") {
  std::string js = R"({"Node":{"ID":1,"Name":"box.test.","Key":"nodekey:)" + std::string(64, '1') + R"("}})";
  if (!extra.empty()) js.insert(js.size() - 1, "," + std::string(extra));
  return js;
}

TEST_F(DirectTest, StreamMessagesAndTheirRules) {
  std::vector<std::string> opened;
  Options o = NodeOptions(server_.URL(), "box");
  o.AuthKey = "a";
  o.PopBrowserURL = [&](const std::string& u) { opened.push_back(u); };
  direct_ = NewDirect(o);
  Direct& d = *direct_;
  LogIn(d);
  const Metrics& m = metrics();
  OnMap([this](http::ResponseWriter& w, const veldcfg::MapRequest& req) {
    if (!req.Stream) return (void)w.Write("ignored by a light update");  // read to its end
    // Five messages make two maps and three keep-alives: the second message carries the node and
    // the last changes only who is online. A keep-alive may come before the first map. The browser
    // URL arrives twice but must be opened once.
    for (const std::string& js :
         {std::string(R"({"KeepAlive":true})"), SelfMap(R"("PopBrowserURL":"https://open/1")"),
          std::string(R"({"KeepAlive":true})"), std::string(R"({"KeepAlive":true})"),
          std::string(R"({"PopBrowserURL":"https://open/1","OnlineChange":{"1":true}})")}) {
      if (!Send(w, js)) return;
    }
    // Returning would end the stream and the poll would fail with EOF, so the handler holds it
    // open until the test is over.
    release_.Wait();
  });
  // The metrics are shared by the whole process, so only the difference from this reading means
  // anything.
  const int64_t keepalives = m.map_response_keepalive->Value();
  Recorder rec;
  std::atomic<bool> done{false};
  platform::Error err;
  auto [poll_ctx, cancel] = platform::WithCancel(Background());
  const platform::Context ctx = poll_ctx;  // clang 14 cannot capture a structured binding
  std::thread poll([&] {
    err = d.PollNetMap(ctx, rec);
    done = true;
  });
  // Watching done as well ends the wait at once when the poll fails early, instead of running into
  // the timeout.
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 2 || done; }));
  // A poll that ended early is joined before the assertion leaves the test, since destroying a
  // joinable thread terminates the process. The join also makes err fit to read in the failure
  // text.
  if (done) poll.join();
  ASSERT_FALSE(done) << err.Message();
  EXPECT_EQ(m.map_response_keepalive->Value(), keepalives + 3);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://open/1"})) << "a URL is opened once per poll";
  cancel();
  poll.join();
  EXPECT_TRUE(platform::Is(err, platform::ErrCanceled)) << err.Message();

  // The map request itself.
  platform::MutexLock lock(mu_);
  const veldcfg::MapRequest& req = maps_.back();
  EXPECT_TRUE(req.Stream);
  EXPECT_EQ(req.Compress, "zstd");
  EXPECT_TRUE(req.KeepAlive);
  EXPECT_FALSE(req.OmitPeers);
  EXPECT_EQ(req.NodeKey, d.GetPersist().get()->PrivateNodeKey.Public());
}

TEST_F(DirectTest, StreamFailures) {
  Direct& d = Make();
  LogIn(d);
  // Each handler ends the stream itself, so the poll returns on its own and needs neither a second
  // thread nor a cancel.
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> serve;
    std::string error;
    bool removed;
    platform::Duration wait;
  } cases[] = {
      {"404", [](http::ResponseWriter& w) { http::ErrorReply(w, "gone", 404); },
       "node removed from veldnet: initial fetch failed 404: gone", true, {}},
      {"429",
       [](http::ResponseWriter& w) {
         w.Header().Set("Retry-After", "20");
         http::ErrorReply(w, "later", 429);
       },
       "initial fetch failed 429: rate limited: later (retry after 20s)", false, 20 * Second},
      {"first map without the node",
       [](http::ResponseWriter& w) {
         // The keep-alive is let through, but the first real message must contain the node, and
         // one with only a domain ends the poll.
         if (Send(w, R"({"KeepAlive":true})")) (void)Send(w, R"({"Domain":"x"})");  // the client has gone
       },
       "initial MapResponse lacked node", false, {}},
      {"closed between messages", [](http::ResponseWriter& w) { (void)Send(w, SelfMap()); }, "EOF", false, {}},
      {"not zstd",
       [](http::ResponseWriter& w) {
         (void)w.Write(std::string("\x03\0\0\0abc", 7));
         (void)w.Flush();  // the client reads what came
       },
       "zstd: ", false, {}},
  };
  // A stream that closes after a complete message is reported as plain EOF, even though a map was
  // delivered. In the last case the prefix announces 3 bytes and exactly 3 follow, so the frame is
  // whole and the failure comes from decompressing it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMap([&c](http::ResponseWriter& w, const veldcfg::MapRequest&) { c.serve(w); });
    Recorder rec;
    platform::Error err = d.PollNetMap(Background(), rec);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    EXPECT_EQ(platform::Is(err, ErrNodeRemoved), c.removed);
    const auto* rl = platform::As<rateLimitError>(err);
    // A zero wait stands for no rate limit error, so this line also fails if one turns up where
    // none is expected.
    EXPECT_EQ(rl ? rl->retryAfter : platform::Duration(), c.wait);
  }
}

TEST_F(DirectTest, LightUpdateReadsItsAnswerToTheEnd) {
  Direct& d = Make();
  LogIn(d);
  OnMap([](http::ResponseWriter& w, const veldcfg::MapRequest& req) {
    // The flags are the reverse of those of the streaming poll, which asks for a stream and for
    // the peers.
    EXPECT_FALSE(req.Stream);
    EXPECT_TRUE(req.OmitPeers);
    (void)w.Write(std::string(100000, 'z'));  // not a map stream at all: nobody decodes it
  });
  EXPECT_FALSE(d.SendUpdate(Background()));
}

TEST_F(DirectTest, SilentStreamTripsTheWatchdog) {
  // This clock moves only through Advance, so the two-minute timeout is reached without waiting
  // for it.
  auto clock = std::make_shared<vdtest::FakeClock>();
  Direct& d = Make("auth-1", clock);
  LogIn(d);
  OnMap([this](http::ResponseWriter& w, const veldcfg::MapRequest&) {
    // One map, then silence with the connection still open, so only the watchdog can end this
    // poll.
    if (Send(w, SelfMap())) release_.Wait();
  });
  const int64_t timeouts = metrics().map_request_watchdog_timeout->Value();
  Recorder rec;
  std::atomic<bool> done{false};
  platform::Error err;
  std::thread poll([&] {
    err = d.PollNetMap(Background(), rec);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }));
  // The watchdog is armed again once the message was handled.
  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() > 0; }));
  // The limit is 120 s after the last message: at 119 s the poll must still be running, and one
  // more second ends it.
  clock->Advance(119 * Second);
  EXPECT_FALSE(done);
  clock->Advance(Second);
  poll.join();
  // The watchdog ends the poll by cancelling it, so the error looks the same as a caller's own
  // cancel. The metric and the log line are what tell the two apart.
  EXPECT_TRUE(platform::Is(err, platform::ErrCanceled)) << err.Message();
  EXPECT_EQ(metrics().map_request_watchdog_timeout->Value(), timeouts + 1);
  EXPECT_EQ(lines_.Count("map response long-poll timed out!"), 1u);
}

}  // namespace
}  // namespace vd::controlclient
