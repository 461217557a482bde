// The debug routes over a real backend: the notify action and its header,
// emptying the disk cache, the pacing of a front end's log lines, the
// event-bus stream and the queue report's order.

#include <filesystem>
#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "ipn/localapi/localapi.h"
#include "platform/fmt/fmt.h"
#include "platform/json/value.h"
#include "platform/net/dial.h"
#include "util/eventbus/debug.h"
#include "util/eventbus/publish.h"
#include "util/eventbus/subscribe.h"
#include "vdtest/ipnlocal/watcher.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::localapi {

// Events the tests publish; only the first has an encoder.
struct debugTestEvent {
  std::string Text;
  int N = 0;
  VD_JSON_RECORD(debugTestEvent, (Text), (N))
};
struct debugOpaqueEvent {
  int n = 0;
};

namespace {

using vdtest::Reply;

TEST(DebugActionTest, TheNotifyHeaderWinsOverTheFormsAction) {
  vdtest::LocalAPINode n;
  ipnlocal::Watcher w(*n.backend, ipn::NotifyWatchOpt{});  // registered when made
  Reply r = n.Do("POST", "/localapi/v0/debug?action=rebind", "{\"ErrMessage\":\"from the debug route\"}",
                 [](http::Request& req) { req.header.Set("Debug-Action", "notify"); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain");
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    for (const ipn::Notify& got : w.Got()) {
      if (got.ErrMessage && *got.ErrMessage == "from the debug route") return true;
    }
    return false;
  }));
  EXPECT_EQ(n.node.conn->Log().Count("Rebind"), 0) << "the form's action is not run";
}

TEST(DebugActionTest, ClearNetmapCacheEmptiesTheDiskCache) {
  vdtest::TempDir dir("clearcache");
  vdtest::LocalAPINode n([](ipnlocal::FakeNode& fn) {
    ipnlocal::SeedProfile(fn.store, ipnlocal::LoggedInPrefs(true));
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      fn.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) fn.conn->Log().Allow(call);
  });
  n.backend->SetVarRoot(dir.path());
  ASSERT_FALSE(n.backend->Start({}));
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.StableID = veldcfg::StableNodeID("nSelf");
  self.Key = key::NewNode().Public();
  self.MachineAuthorized = true;
  self.User = veldcfg::UserID(7);
  self.Addresses.push_back(platform::net::MustParsePrefix("100.64.0.1/32"));
  nm->SelfNode = platform::json::NewView(std::move(self));
  veldcfg::UserProfile up;
  up.ID = veldcfg::UserID(7);
  up.LoginName = "alice@example.com";
  nm->UserProfiles[up.ID] = platform::json::NewView(std::move(up));
  nm->AllCaps.Add("cache-network-maps");
  nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
  controlclient::Status st;
  st.NetMap = nm;
  st.LoggedIn = true;
  st.InMapPoll = true;
  n.backend->SetControlClientStatus(n.clients->Last().get(), st);
  auto files = [&] {
    size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path() + "/profile-data", ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      count += it->is_regular_file();
    }
    return count;
  };
  ASSERT_GT(files(), 0u) << [&] {
    std::string all;
    for (const auto& l : n.log.Lines()) all += l + "\n";
    return all;
  }();
  Reply r = n.Do("POST", "/localapi/v0/debug?action=clear-netmap-cache");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done\n");
  EXPECT_EQ(files(), 0u);

  // With a map, the packet-filter routes and the bug report see it.
  EXPECT_EQ(n.Do("GET", "/localapi/v0/debug-packet-filter-rules").body, "null\n") << "the map has no rules";
  Reply bug = n.Do("POST", "/localapi/v0/bugreport");
  EXPECT_TRUE(n.log.Has("user bugreport node info: nodeid=\"1\" stableid=\"nSelf\" expiry="));
  EXPECT_TRUE(n.log.Has("user bugreport public keys: machine="));
  Reply cur = n.Do("POST", "/localapi/v0/debug?action=current-netmap");
  EXPECT_EQ(cur.status, 200);
  EXPECT_NE(cur.body.find("\"StableID\":\"nSelf\""), std::string::npos) << cur.body;
}

// 100 lines at once: the first 60 go out at once, then the bucket gives
// one line per 20 ms, waiting at most 40 ms a time.
TEST(DebugLogTest, LinesArePacedAfterABurstOfSixty) {
  vdtest::LocalAPINode n;
  std::string body = "{\"Prefix\":\"fe\",\"Lines\":[";
  for (int i = 0; i < 100; i++) body += platform::Sprintf("%s\"line %d\"", i ? "," : "", i);
  body += "]}";
  std::vector<platform::Time> at;
  platform::Mutex mu;
  n.handler.logf = logger::Logf::FromLines([&](std::string_view line) {
    if (!line.starts_with("fe: line ")) return;
    platform::MutexLock lock(mu);
    at.push_back(platform::Time::Now());
  });
  const platform::Time start = platform::Time::Now();
  Reply r = n.Do("POST", "/localapi/v0/debug-log", body);
  EXPECT_EQ(r.status, 204);
  platform::MutexLock lock(mu);
  ASSERT_EQ(at.size(), 100u) << "the caller stayed, so every line is logged";
  // Lower bounds only: a busy machine makes the pauses longer, never shorter.
  EXPECT_GE(at[60].Sub(at[59]), 40 * platform::Millisecond) << "the 61st line waits for tokens";
  EXPECT_GE(at[99].Sub(start), 38 * 20 * platform::Millisecond);
}

TEST(DebugLogTest, LinesAreLoggedInOrderWithTheDefaultPrefix) {
  vdtest::LocalAPINode n;
  Reply r = n.Do("POST", "/localapi/v0/debug-log", "{\"Lines\":[\"a\",\"%s b\"]}");
  EXPECT_EQ(r.status, 204);
  const auto lines = n.log.Lines();
  auto a = std::find(lines.begin(), lines.end(), "debug-log: a");
  auto b = std::find(lines.begin(), lines.end(), "debug-log: %s b");
  ASSERT_NE(a, lines.end());
  ASSERT_NE(b, lines.end()) << "a line is text, never a format";
  EXPECT_LT(a, b);
}

TEST(BusEventsTest, RoutedEventsStreamWithCountTypeFromAndTo) {
  vdtest::LocalAPINode n;
  RegisterDebugEventJSON<debugTestEvent>();
  std::shared_ptr<eventbus::Bus> bus = n.backend->Sys().Bus.Get();
  ASSERT_TRUE(bus);
  auto pub_cli = bus->Client("vdtest-pub");
  auto sub_cli = bus->Client("vdtest-sub");
  auto sub = eventbus::Subscribe<debugTestEvent>(*sub_cli);
  auto sub2 = eventbus::Subscribe<debugOpaqueEvent>(*sub_cli);

  auto c = n.listener.Dial(platform::Background(), "tcp", "local-veldrosind.sock:80");
  ASSERT_TRUE(c.ok());
  const std::string head = "GET /localapi/v0/debug-bus-events HTTP/1.1\r\nHost: local-veldrosind.sock\r\n\r\n";
  ASSERT_FALSE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())).err);
  std::string got;
  auto readUntil = [&](std::string_view part) {
    (void)(*c)->SetReadDeadline(platform::Time::Now().Add(60 * platform::Second));  // bounds a hung stream
    while (got.find(part) == std::string::npos) {
      uint8_t buf[4096];
      platform::io::IoResult r = (*c)->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) return got.find(part) != std::string::npos;
    }
    return true;
  };
  ASSERT_TRUE(readUntil("{\"Event\":\"[event listener connected]\\n\"}\n"));
  // The route's own client appears once its watch is attached.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    for (const auto& cli : bus->Debugger().Clients()) {
      if (cli->Name() == "localapi.debugBusEvents") return true;
    }
    return false;
  }));
  eventbus::Publish<debugTestEvent>(*pub_cli).Publish(debugTestEvent{"hello", 3});
  eventbus::Publish<debugOpaqueEvent>(*pub_cli).Publish(debugOpaqueEvent{1});
  ASSERT_TRUE(readUntil("failed to marshal JSON for"));
  EXPECT_NE(got.find("{\"Count\":0,\"Type\":\"localapi.debugTestEvent\",\"From\":\"vdtest-pub\",\"To\":[\"vdtest-sub\"],"
                     "\"Event\":{\"N\":3,\"Text\":\"hello\"}}"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\"Type\":\"localapi.debugOpaqueEvent\",\"From\":\"vdtest-pub\",\"To\":[\"vdtest-sub\"],"
                     "\"Event\":{\"Error\":\"failed to marshal JSON for localapi.debugOpaqueEvent\"}}"),
            std::string::npos)
      << got;
  (void)(*c)->Close();  // the caller leaves
  // The route sees the caller gone at its next write and detaches its
  // watch, and with it its own client.
  auto streaming = [&] {
    for (const auto& cli : bus->Debugger().Clients()) {
      if (cli->Name() == "localapi.debugBusEvents" && !cli->Done().IsSet()) return true;
    }
    return false;
  };
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    eventbus::Publish<debugTestEvent>(*pub_cli).Publish(debugTestEvent{"after", 0});
    return !streaming();
  }));
  pub_cli->Close();
  sub_cli->Close();
}

TEST(BusQueuesTest, TheDeepestClientComesFirstThenNameOrder) {
  vdtest::LocalAPINode n;
  std::shared_ptr<eventbus::Bus> bus = n.backend->Sys().Bus.Get();
  ASSERT_TRUE(bus);
  auto pub_cli = bus->Client("vdtest-q-pub");
  auto slow_cli = bus->Client("vdtest-q-zz-slow");
  auto idle_b = bus->Client("vdtest-q-b");
  auto idle_a = bus->Client("vdtest-q-a");
  auto sub = eventbus::Subscribe<debugOpaqueEvent>(*slow_cli);  // never read
  auto pub = eventbus::Publish<debugOpaqueEvent>(*pub_cli);
  for (int i = 0; i < 3; i++) pub.Publish(debugOpaqueEvent{i});
  eventbus::Debugger d = bus->Debugger();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return d.SubscribeQueue(*slow_cli).size() == 3; }));
  Reply r = n.Do("GET", "/localapi/v0/debug-bus-queues");
  ASSERT_EQ(r.status, 200);
  platform::json::Value v;
  ASSERT_FALSE(platform::json::Unmarshal(r.body, v)) << r.body;
  const auto& clients = v.AsObject().at("clients").AsArray();
  std::vector<std::string> names;
  for (const auto& c : clients) {
    const std::string name = c.AsObject().at("name").AsString();
    if (name.starts_with("vdtest-q-")) names.push_back(name);
  }
  const std::vector<std::string> want = {"vdtest-q-zz-slow", "vdtest-q-a", "vdtest-q-b", "vdtest-q-pub"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(clients.front().AsObject().at("subscribeDepth").NumberLiteral(), "3");
  EXPECT_NE(r.body.find("\"subscribeTypes\":[\"localapi.debugOpaqueEvent\"]"), std::string::npos) << r.body;
  for (auto* cli : {&pub_cli, &slow_cli, &idle_a, &idle_b}) (*cli)->Close();
}

TEST(ComponentLoggingTest, SecondsFromNowAndZeroTurnsItOff) {
  vdtest::LocalAPINode n;
  EXPECT_EQ(n.Do("POST", "/localapi/v0/component-debug-logging?component=rozivodod&secs=60").body, "{\"Error\":\"\"}\n");
  const platform::Time until = n.backend->GetComponentDebugLogging("rozivodod");
  EXPECT_GT(until.Sub(n.backend->Clock().Now()), 50 * platform::Second);
  for (const char* secs : {"0", "", "soon"}) {
    SCOPED_TRACE(secs);
    ASSERT_FALSE(n.backend->SetComponentDebugLogging("rozivodod", n.backend->Clock().Now().Add(platform::Hour)));
    Reply r = n.Do("POST", std::string("/localapi/v0/component-debug-logging?component=rozivodod&secs=") + secs);
    EXPECT_EQ(r.body, "{\"Error\":\"\"}\n");
    EXPECT_EQ(n.backend->GetComponentDebugLogging("rozivodod"), platform::Time());
  }
}

// The four dialers each report one line, in the order they finished; the
// plain dialers reach a listener on loopback.
TEST(DialTypesTest, EveryDialerReportsOneLine) {
  vdtest::LocalAPINode n;
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const uint16_t port = (*ln)->Addr().IPPort().Port();
  std::thread accept([&] {
    for (int i = 0; i < 4; i++) {
      auto c = (*ln)->Accept();
      if (!c.ok()) return;
      (void)(*c)->Close();  // only the connection counts
    }
  });
  Reply r = n.Do("POST", platform::Sprintf("/localapi/v0/debug-dial-types?ip=127.0.0.1&port=%d&network=tcp", port));
  (void)(*ln)->Close();  // ends the accept loop
  accept.join();
  EXPECT_EQ(r.status, 200);
  for (const char* name : {"SystemDial", "UserDial", "PeerDial", "BareDial"}) {
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4) << r.body;
    EXPECT_NE(r.body.find(std::string("[") + name + "] connected="), std::string::npos) << name << "\n" << r.body;
  }
  EXPECT_NE(r.body.find("[BareDial] connected=true err=<nil>\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("[PeerDial] connected=true err=<nil>\n"), std::string::npos) << r.body;
}

TEST(BusGraphTest, TopicsNameTheirPublisherAndSubscribers) {
  vdtest::LocalAPINode n;
  std::shared_ptr<eventbus::Bus> bus = n.backend->Sys().Bus.Get();
  ASSERT_TRUE(bus);
  auto pub_cli = bus->Client("vdtest-g-pub");
  auto sub_a = bus->Client("vdtest-g-a");
  auto sub_b = bus->Client("vdtest-g-b");
  auto pub = eventbus::Publish<debugTestEvent>(*pub_cli);
  auto s1 = eventbus::Subscribe<debugTestEvent>(*sub_a);
  auto s2 = eventbus::Subscribe<debugTestEvent>(*sub_b);
  Reply r = n.Do("GET", "/localapi/v0/debug-bus-graph");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"Name\":\"debugTestEvent\",\"Publisher\":\"vdtest-g-pub\","
                        "\"Subscribers\":[\"vdtest-g-a\",\"vdtest-g-b\"]}"),
            std::string::npos)
      << r.body;
  for (auto* cli : {&pub_cli, &sub_a, &sub_b}) (*cli)->Close();
}

}  // namespace
}  // namespace vd::localapi
