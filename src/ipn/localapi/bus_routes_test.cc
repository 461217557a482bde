// The routes that follow the backend, over the in-memory listener against a
// real backend: refusals as a table, the status with and without peers, a
// notification stream that is resumed under its session ID, and an
// interactive login.

#include <gtest/gtest.h>

#include "client/local/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/json/json.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd::localapi {
namespace {

using platform::Background;
using vdtest::Reply;

// Prepares each test's node before its backend is used: a stored profile with login preferences,
// and UpdateStatus allowed in the fake engine's call log because status requests lead to it.
void LoggedIn(ipnlocal::FakeNode& node) {
  ipnlocal::SeedProfile(node.store, ipnlocal::LoggedInPrefs(false));
  node.engine->Log().Allow("UpdateStatus");
}

// The rows also fix which refusal wins. Mask 65800 is 65536 + 256 + 8, three refused bits at once,
// and gets the in-process answer. Mask "abc" is a bad mask on a streaming writer, but "not a
// flusher" on one that cannot stream, because that check comes before parsing.
TEST(BusRoutesTest, RefusalsAnswerWithTheirTexts) {
  struct Case {
    const char* method;
    const char* path;
    bool read, write;
    int status;
    const char* body;
    bool whole_reply = false;  // through a writer that sends its reply only whole
  } cases[] = {
      {"GET", "/localapi/v0/status", false, true, 403, "status access denied\n"},
      {"GET", "/localapi/v0/watch-ipn-bus", false, true, 403, "watch ipn bus access denied\n"},
      {"GET", "/localapi/v0/watch-ipn-bus?mask=256", true, false, 400,
       "the NotifyRateLimit IPN bus subscription bit is no longer supported\n"},
      {"GET", "/localapi/v0/watch-ipn-bus?mask=524288", true, false, 400,
       "NotifySuspendWhenBehind requires NotifyInitialState\n"},
      {"GET", "/localapi/v0/watch-ipn-bus?mask=65800", true, false, 400,  // 0x10000 | 0x100 | 0x8
       "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers\n"},
      {"GET", "/localapi/v0/watch-ipn-bus?mask=8", true, false, 400,
       "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
       "instead\n"},
      {"GET", "/localapi/v0/watch-ipn-bus?mask=abc", true, false, 400, "bad mask\n"},
      {"GET", "/localapi/v0/watch-ipn-bus?mask=-1", true, false, 400, "bad mask\n"},
      {"GET", "/localapi/v0/watch-ipn-bus?mask=abc", true, false, 500, "not a flusher\n", true},
      {"POST", "/localapi/v0/resume-ipn-bus", false, true, 403, "watch ipn bus access denied\n"},
      {"GET", "/localapi/v0/resume-ipn-bus", true, false, 400, "want POST\n"},
      {"POST", "/localapi/v0/resume-ipn-bus?session=0123abcd", true, false, 404,
       "no IPN bus watch session \"0123abcd\"\n"},
      {"POST", "/localapi/v0/login-interactive", true, false, 403, "login access denied\n"},
      {"GET", "/localapi/v0/login-interactive", false, true, 400, "want POST\n"},
  };
  vdtest::LocalAPINode n(LoggedIn);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // One handler serves all rows, so both permissions are set anew each time and nothing carries
    // over from the previous row.
    n.handler.PermitRead = c.read;
    n.handler.PermitWrite = c.write;
    Reply r = c.whole_reply ? n.DoWhole(c.method, c.path) : n.Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(BusRoutesTest, TheStatusListsPeersUnlessTheCallerSaysNo) {
  vdtest::LocalAPINode n(LoggedIn);
  // The map holds this node and a single peer, so the peer count can only be 1 or 0 below.
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Key = key::NewNode().Public();
  nm->SelfNode = platform::json::NewView(std::move(self));
  veldcfg::Node peer;
  peer.ID = veldcfg::NodeID(2);
  peer.Key = key::NewNode().Public();
  nm->Peers.push_back(platform::json::NewView(std::move(peer)));
  (void)n.backend->currentNode()->SetNetMap(nm);  // the change sets matter only to the engine

  // "maybe" does not parse as a boolean and falls back to the default, so it lists the peer just
  // as an empty query does. Only an explicit false gives 0.
  for (auto [query, peers] : {std::pair{"", 1u}, {"?peers=false", 0u}, {"?peers=maybe", 1u}}) {
    SCOPED_TRACE(query);
    auto st = n.client.Status(Background(), query);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(st->BackendState, "NoState");
    EXPECT_EQ(st->Peer.size(), peers);
    // Self must be present for the query without peers too; leaving peers out does not drop the
    // node's own entry.
    ASSERT_NE(st->Self, nullptr);
    EXPECT_TRUE(st->Self->InNetworkMap);
  }
  Reply raw = n.Do("GET", "/localapi/v0/status");
  EXPECT_EQ(raw.header.Get("Content-Type"), "application/json");
  // A newline, a tab and a quote in a row show that the status is written over several lines with
  // tab indents.
  EXPECT_NE(raw.body.find("\n\t\""), std::string::npos) << "indented";
}

TEST(BusRoutesTest, AWatchStreamsNotificationsAndIsReseededUnderItsSessionID) {
  vdtest::LocalAPINode n(LoggedIn);
  // Asking for the initial state makes the stream open with a notification that holds the session
  // ID and the current state, before anything is sent.
  auto w = n.client.WatchIPNBus(Background(), ipn::NotifyInitialState.v);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto first = (*w)->Next();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->SessionID.size(), 16u);
  EXPECT_EQ(first->State, ipn::State::NoState);

  ipn::Notify n1;
  n1.LocalTCPPort = 4242;
  // The port 4242 marks this notification, so the next read shows that it followed the seed on the
  // same stream.
  n.backend->SendNotify(n1);
  auto second = (*w)->Next();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->LocalTCPPort, 4242);

  // Resuming answers 204 at once; the effect appears on the open watch, which gets its state again
  // under the unchanged session ID.
  Reply resumed = n.Do("POST", "/localapi/v0/resume-ipn-bus?session=" + first->SessionID);
  EXPECT_EQ(resumed.status, 204) << resumed.body;
  auto again = (*w)->Next();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SessionID, first->SessionID);
  EXPECT_TRUE(again->State.has_value());
  EXPECT_FALSE((*w)->Close());
  // The server learns that the caller went away when it next writes to it.
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    // Sending inside the polled condition gives the server a fresh write on each try, until one
    // fails and the watcher count drops to 0.
    n.backend->SendNotify(n1);
    return n.peer->Watchers() == 0;
  })) << "the watch ends with its caller";
}

TEST(BusRoutesTest, AnInteractiveLoginAsksTheControlClientForOne) {
  vdtest::LocalAPINode n(LoggedIn);
  ASSERT_FALSE(n.backend->Start({}));
  // Counted after Start, so a login that Start itself requested is not mistaken for the one the
  // request causes.
  const size_t logins = n.clients->Last()->Logins().size();
  Reply r = n.Do("POST", "/localapi/v0/login-interactive");
  EXPECT_EQ(r.status, 204) << r.body;
  ASSERT_EQ(n.clients->Last()->Logins().size(), logins + 1);
  // The flags are a bit set, so the interactive bit is tested by itself and others may accompany
  // it.
  EXPECT_NE(n.clients->Last()->Logins().back() & controlclient::LoginInteractive, 0);
}

}  // namespace
}  // namespace vd::localapi
