// The local API client's key-authority calls: the method, route and body
// each sends, what it makes of the answer, and refusals passed on.
#include <gtest/gtest.h>

#include <thread>

#include "client/local/local.h"
#include "net/memnet/memnet.h"
#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/sync/mutex.h"

namespace vd::local {
namespace {

namespace json = platform::json;
using platform::Background;

// Lets a test write byte arguments as literals, which then show up in the request either unchanged
// or as base64.
json::Bytes Bytes(std::string_view s) { return json::Bytes(s.begin(), s.end()); }

// What Routes saw of one request. The body holds the exact bytes, so serialized updates can be
// compared too.
struct Seen {
  std::string method;
  std::string path;
  std::string raw_query;
  std::string body;
};

// A local API stand-in answering each route from a table.
class Routes {
 public:
  Routes() {
    srv_.handler = [this](http::ResponseWriter& w, http::Request& r) {
      auto body = http::ReadAll(*r.body);
      // Held until the reply is written, because the iterator points into answers_ and Answer may
      // change the map from the test's thread. Nothing in the handler waits for the test, so this
      // cannot hang it.
      platform::MutexLock lock(mu_);
      // Recorded before the lookup, so a request to a wrong route shows up as well.
      seen_.push_back({r.method, r.url.path, r.url.raw_query, body.ok() ? *body : ""});
      auto it = answers_.find(r.url.path);
      // A route without an answer gives a 404, which the client call returns as an error.
      if (it == answers_.end()) return http::ErrorReply(w, "no such route", 404);
      w.WriteHeader(it->second.first);
      (void)w.Write(it->second.second);
    };
    t_ = std::thread([this] { (void)srv_.Serve(ln_); });  // ends with ErrServerClosed
    client.Dial = [this](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return ln_.Dial(ctx, network, addr);
    };
  }
  // Close ends Serve so that the join can finish; the thread uses srv_ and ln_ and has to be gone
  // before they are.
  ~Routes() {
    (void)srv_.Close();  // nothing to report at the end of a test
    t_.join();
  }
  void Answer(const std::string& route, int status, std::string body) {
    platform::MutexLock lock(mu_);
    // Tests name only the last part of the route and the prefix is added here. A second answer for
    // the same route replaces the first.
    answers_["/localapi/v0/vka/" + route] = {status, std::move(body)};
  }
  std::vector<Seen> SeenRequests() {
    platform::MutexLock lock(mu_);
    return seen_;
  }

  Client client;

 private:
  memnet::Listener ln_{"local-veldrosind.sock:80"};
  platform::Mutex mu_;
  // Keyed by the full path, with the status and the body to send.
  std::map<std::string, std::pair<int, std::string>> answers_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  http::Server srv_;
  std::thread t_;
};

vka::AUM NoOp() {
  vka::AUM a;
  a.MessageKind = vka::AUMKind::AUMNoOp;
  // A fixed filler value, so each call builds the same update, and its bytes and Hash can be
  // compared.
  a.PrevAUMHash = json::Bytes(std::vector<uint8_t>(32, 0x07));
  return a;
}
// The test's own conversion of an update to a body, used both for scripted answers and for the
// bytes expected in requests.
std::string Raw(const vka::AUM& a) {
  const auto b = a.Serialize();
  return std::string(b.begin(), b.end());
}

// The calls below and the rows of want are matched by position, so a new call needs its row at the
// same place, besides an answer for its route.
TEST(ClientVKATest, EachCallSendsItsRouteAndBody) {
  Routes s;
  const vka::AUM update = NoOp();
  s.Answer("status", 200, R"({"Enabled":true,"StateID":7})");
  s.Answer("init", 200, R"({"Enabled":true})");
  s.Answer("sign", 200, "");
  // This route succeeds with 204, where the others use 200.
  s.Answer("modify", 204, "");
  s.Answer("wrap-preauth-key", 200, "vdkey-wrapped");
  s.Answer("verify-deeplink", 200, R"({"IsValid":true,"DeviceName":"pc"})");
  s.Answer("disable", 200, "");
  s.Answer("force-local-disable", 200, "");
  s.Answer("log", 200, R"([{"Change":"no-op"}])");
  s.Answer("affected-sigs", 200, R"(["AQI="])");
  s.Answer("generate-recovery-aum", 200, Raw(update));
  s.Answer("cosign-recovery-aum", 200, Raw(update));
  s.Answer("submit-recovery-aum", 200, "");

  vka::Key k;
  k.Kind = vka::KeyKind::Key25519;
  k.Votes = 2;
  k.Public = json::Bytes(std::vector<uint8_t>(32, 0x01));
  // Both keys are new on each run, so the expected bodies are built from their text and cannot be
  // fixed strings.
  const key::NodePublic nk = key::NewNode().Public();
  const key::VLPrivate lock = key::NewVLPrivate();

  auto st = s.client.VeldnetLockStatus(Background());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->Enabled);
  EXPECT_EQ(st->StateID, 7u);
  // Inside the JSON record the byte arguments become base64: "dv" is sent as "ZHY=" and "sd" as
  // "c2Q=".
  auto init = s.client.VeldnetLockInit(Background(), {k}, {Bytes("dv")}, Bytes("sd"));
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_TRUE(init->Enabled);
  EXPECT_FALSE(s.client.VeldnetLockSign(Background(), nk, Bytes("rp")));
  // The empty list of keys to remove has to arrive as [] and not as null.
  EXPECT_FALSE(s.client.VeldnetLockModify(Background(), {k}, {}));
  auto wrapped = s.client.VeldnetLockWrapPreauthKey(Background(), "vdkey-auth", lock);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, "vdkey-wrapped");
  auto link = s.client.VeldnetLockVerifySigningDeeplink(Background(), "veldrosin://x");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->IsValid);
  EXPECT_EQ(link->DeviceName, "pc");
  // The unprintable last byte shows that the secret is sent raw, neither escaped nor encoded.
  EXPECT_FALSE(s.client.VeldnetLockDisable(Background(), Bytes("secret\x01")));
  EXPECT_FALSE(s.client.VeldnetLockForceLocalDisable(Background()));
  auto log = s.client.VeldnetLockLog(Background(), 12);
  ASSERT_TRUE(log.ok()) << log.error().Message();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Change, "no-op");
  auto sigs = s.client.VeldnetLockAffectedSigs(Background(), Bytes("kid"));
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 1u);
  // The scripted "AQI=" is base64 for these two bytes.
  EXPECT_EQ((*sigs)[0], json::Bytes({1, 2}));
  auto made = s.client.VeldnetLockGenerateRecoveryAUM(Background(), {Bytes("k1")}, update.Hash());
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Equal hashes stand for equal updates, so the members need not be compared one by one.
  EXPECT_EQ(made->Hash(), update.Hash());
  auto cosigned = s.client.VeldnetLockCosignRecoveryAUM(Background(), update);
  ASSERT_TRUE(cosigned.ok());
  EXPECT_EQ(cosigned->Hash(), update.Hash());
  EXPECT_FALSE(s.client.VeldnetLockSubmitRecoveryAUM(Background(), update));

  struct Want {
    std::string method, route, query, body;
  };
  // The 32 bytes of 0x01 in base64: ten groups of three bytes and a rest of two, hence the single
  // "=" at the end.
  const std::string pub = R"("Public":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=")";
  const std::vector<Want> want = {
      {"GET", "status", "", ""},
      {"POST", "init", "",
       R"({"Keys":[{"Kind":1,"Votes":2,)" + pub + R"(,"Meta":null}],"DisablementValues":["ZHY="],"SupportDisablement":"c2Q="})"},
      {"POST", "sign", "", R"({"NodeKey":")" + nk.String() + R"(","RotationPublic":"cnA="})"},
      {"POST", "modify", "", R"({"AddKeys":[{"Kind":1,"Votes":2,)" + pub + R"(,"Meta":null}],"RemoveKeys":[]})"},
      {"POST", "wrap-preauth-key", "", R"({"VDKey":"vdkey-auth","VKAKey":")" + lock.MarshalText() + R"("})"},
      {"POST", "verify-deeplink", "", R"({"URL":"veldrosin://x"})"},
      {"POST", "disable", "", "secret\x01"},
      {"POST", "force-local-disable", "", "{}"},
      {"GET", "log", "limit=12", ""},
      {"POST", "affected-sigs", "", "kid"},
      {"POST", "generate-recovery-aum", "", R"({"Keys":["azE="],"ForkFrom":")" + update.Hash().String() + R"("})"},
      {"POST", "cosign-recovery-aum", "", Raw(update)},
      {"POST", "submit-recovery-aum", "", Raw(update)},
  };
  const std::vector<Seen> seen = s.SeenRequests();
  // Has to stop the test on a mismatch, since the loop indexes seen by the size of want. It also
  // shows that each call makes exactly one request.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].route);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].path, "/localapi/v0/vka/" + want[i].route);
    EXPECT_EQ(seen[i].raw_query, want[i].query);
    EXPECT_EQ(seen[i].body, want[i].body);
  }
}

TEST(ClientVKATest, RefusalsAndBadAnswers) {
  Routes s;
  s.Answer("sign", 500, R"({"error":"signing failed: this node is not trusted by Veldnet Lock"})");
  s.Answer("log", 403, "veldnet-lock log access denied\n");
  s.Answer("modify", 200, "");  // the route answers 204
  s.Answer("cosign-recovery-aum", 200, "not an update");
  s.Answer("status", 200, "[1]");
  s.Answer("generate-recovery-aum", 200, "");

  // The text is the "error" member alone, without the JSON around it or a status line.
  EXPECT_EQ(s.client.VeldnetLockSign(Background(), key::NewNode().Public(), {}).Message(),
            "signing failed: this node is not trusted by Veldnet Lock");
  auto log = s.client.VeldnetLockLog(Background(), 1);
  ASSERT_FALSE(log.ok());
  // A 403 keeps its type through decoded, so callers can tell a refusal from a bad answer.
  EXPECT_NE(platform::As<AccessDeniedError>(log.error()), nullptr);
  EXPECT_EQ(log.error().Message(), "Access denied: veldnet-lock log access denied");
  // True here means an error: 200 is not the status this call wants, even though the body is
  // empty.
  EXPECT_TRUE(s.client.VeldnetLockModify(Background(), {}, {}));
  // The status is right but the bytes are no serialized update, so the failure comes from aumOf
  // and carries its prefix.
  auto cosigned = s.client.VeldnetLockCosignRecoveryAUM(Background(), NoOp());
  ASSERT_FALSE(cosigned.ok());
  EXPECT_TRUE(cosigned.error().Message().starts_with("decoding AUM: ")) << cosigned.error().Message();
  // Valid JSON, but an array where a record is wanted.
  auto st = s.client.VeldnetLockStatus(Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("failed to unmarshal JSON into ")) << st.error().Message();
  // No fork point asked for: the member stays empty.
  (void)s.client.VeldnetLockGenerateRecoveryAUM(Background(), {}, vka::AUMHash());
  const std::vector<Seen> seen = s.SeenRequests();
  ASSERT_FALSE(seen.empty());
  // The last call's request is the last one recorded. Only what was sent counts, so that call's
  // result was dropped.
  EXPECT_EQ(seen.back().body, R"({"Keys":[],"ForkFrom":""})");
}

}  // namespace
}  // namespace vd::local
