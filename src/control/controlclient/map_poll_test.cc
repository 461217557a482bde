// The map request's decisions as tables, with no server: the request made
// from the client's state, the error of a refused answer, the step of each
// message of a stream, and the persisted state after a map with the self
// node.
#include "control/controlclient/map_poll.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/controlclient/rate_limit.h"
#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"

namespace vd::controlclient {
namespace {

using platform::Error;
using platform::Second;
using veldcfg::MapResponse;

// Builds messages with the decoder for map responses, so the cases are written as JSON. A decoding
// failure is recorded but does not stop the test: the caller still gets whatever was filled in.
MapResponse Parse(std::string_view js) {
  MapResponse r;
  Error err = veldcfg::DecodeMapResponse(js, r);
  EXPECT_FALSE(err) << err.Message() << " in " << js;
  return r;
}

// A log whose lines a test compares.
struct Log {
  // The returned function keeps a pointer to this Log, so the Log has to stay in place for as long
  // as anything may write through it. Each line is copied, since it arrives as a view.
  logger::Logf logf() {
    return logger::Logf::FromLines([this](std::string_view l) { lines.emplace_back(l); });
  }
  std::vector<std::string> lines;
};

// ---- The request

TEST(NewMapRequest, Table) {
  const key::NodePrivate node = key::NewNode();
  const key::MachinePrivate machine = key::NewMachine();
  const key::DiscoPublic disco = key::NewDisco().Public();
  const Error boom = platform::NewError("boom");
  // A state that passes every check, built anew for each case. The Hostinfo is a fresh allocation
  // each time, so a case that clears its BackendLogID cannot affect the next one.
  auto base = [&] {
    mapRequestState s;
    persist::Persist p;
    p.PrivateNodeKey = node;
    s.persist = platform::json::NewView(std::move(p));
    s.serverNoiseKey = key::NewMachine().Public();
    s.discoKey = disco;
    s.hostinfo = std::make_shared<veldcfg::Hostinfo>();
    s.hostinfo->BackendLogID = "log-box";
    s.vkaHead = "head-1";
    veldcfg::Endpoint a, b;
    a.Addr = platform::net::MustParseAddrPort("192.0.2.1:41641");
    a.Type = veldcfg::EndpointType::EndpointLocal;
    b.Addr = platform::net::MustParseAddrPort("198.51.100.7:3478");
    b.Type = veldcfg::EndpointType::EndpointSTUN;
    s.endpoints = {a, b};
    return s;
  };
  // The three outcomes of asking for the machine key: the shared key, the error boom, or success
  // with a zero key.
  enum MachineKey { kGood, kFails, kZero };
  // A null edit leaves the base state as it is. An empty error means that a request is expected,
  // and only then is debugFlags looked at.
  struct Case {
    const char* name;
    std::function<void(mapRequestState&)> edit;
    MachineKey machineKey;
    bool streaming;
    std::string error;                                   // else the request is made
    std::optional<std::vector<std::string>> debugFlags;  // nullopt: absent
    bool asksMachineKey = true;
  } cases[] = {
      {"streaming poll", nullptr, kGood, true, "", std::nullopt},
      {"light update", nullptr, kGood, false, "", std::nullopt},
      {"the client's flags", [](mapRequestState& s) { s.debugFlags = {"mine"}; }, kGood, true, "",
       std::vector<std::string>{"mine"}},
      {"the router's and health's flags after the client's",
       [](mapRequestState& s) {
         // All three sources are filled at once, so the expected list fixes their order as well as
         // their presence.
         s.debugFlags = {"mine"};
         s.routerUnhealthy = true;
         s.healthDebugFlags = {"warn-a", "warn-b"};
       },
       kGood, false, "", std::vector<std::string>{"mine", "warn-router-unhealthy", "warn-a", "warn-b"}},
      {"health's flags alone", [](mapRequestState& s) { s.healthDebugFlags = {"warn-a"}; }, kGood, true, "",
       std::vector<std::string>{"warn-a"}},
      {"no noise key, and the machine key is not asked for",
       [](mapRequestState& s) { s.serverNoiseKey = key::MachinePublic(); }, kFails, true,
       "control server is too old; no noise key", std::nullopt, false},
      {"the machine key fails", nullptr, kFails, true, "getMachinePrivKey: boom", std::nullopt},
      {"a zero machine key", nullptr, kZero, true, "getMachinePrivKey returned zero key", std::nullopt},
      {"no persisted state", [](mapRequestState& s) { s.persist = persist::PersistView(); }, kGood, true,
       "privateNodeKey is zero", std::nullopt},
      {"a zero node key",
       [](mapRequestState& s) { s.persist = platform::json::NewView(persist::Persist()); }, kGood, true,
       "privateNodeKey is zero", std::nullopt},
      {"no backend log ID", [](mapRequestState& s) { s.hostinfo->BackendLogID.clear(); }, kGood, true,
       "hostinfo: BackendLogID missing", std::nullopt},
      {"a zero node key is found before the log ID",
       [](mapRequestState& s) {
         // Two checks would fail on this state. The error that comes back shows which of them runs
         // first.
         s.persist = platform::json::NewView(persist::Persist());
         s.hostinfo->BackendLogID.clear();
       },
       kGood, true, "privateNodeKey is zero", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mapRequestState s = base();
    if (c.edit) c.edit(s);
    // Taken after the edit and before the call, so the comparison at the end of the loop would
    // notice flags appended to the client's own list.
    const std::vector<std::string> clientFlags = s.debugFlags;
    int asked = 0;
    // Counts its calls, because asking for the key at the wrong moment would not show in the
    // returned error alone.
    auto getKey = [&]() -> platform::Result<key::MachinePrivate> {
      ++asked;
      if (c.machineKey == kFails) return boom;
      return c.machineKey == kZero ? key::MachinePrivate() : machine;
    };
    auto plan = NewMapRequest(s, getKey, c.streaming);
    // Zero calls are expected only where the noise key is missing. The cases that fail on a later
    // check still ask once, since the machine key comes before the node key and the log ID.
    EXPECT_EQ(asked, c.asksMachineKey ? 1 : 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().Message(), c.error);
      // The case without a noise key also has a failing machine key, but never reaches it, so boom
      // is not in its error. Where the key was asked for, the wrapping has to keep boom findable
      // by Is and not just repeat its text.
      if (c.machineKey == kFails && c.asksMachineKey) {
        EXPECT_TRUE(platform::Is(plan.error(), boom));
      }
      // A failed result holds no plan, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    const veldcfg::MapRequest& r = plan->request;
    EXPECT_EQ(r.Version, veldcfg::kCurrentCapabilityVersion);
    EXPECT_EQ(r.Compress, "zstd");
    EXPECT_TRUE(r.KeepAlive);
    EXPECT_EQ(r.NodeKey, node.Public());
    EXPECT_EQ(r.DiscoKey, disco);
    EXPECT_EQ(r.Hostinfo, s.hostinfo);
    EXPECT_EQ(r.VKAHead, "head-1");
    EXPECT_EQ(r.Stream, c.streaming);
    // The opposite of Stream: a light update leaves the peers out, a streaming poll wants them.
    EXPECT_EQ(r.OmitPeers, !c.streaming);
    EXPECT_EQ(r.Endpoints.vec(), (std::vector<platform::net::AddrPort>{s.endpoints[0].Addr, s.endpoints[1].Addr}));
    EXPECT_EQ(r.EndpointTypes.vec(),
              (std::vector<veldcfg::EndpointType>{veldcfg::EndpointType::EndpointLocal,
                                                  veldcfg::EndpointType::EndpointSTUN}));
    EXPECT_EQ(plan->endpointTexts, (std::vector<std::string>{"192.0.2.1:41641", "198.51.100.7:3478"}));
    // NewMapRequest does not set these four fields; the checks pin their defaults, so a request
    // neither resumes a session nor is read-only.
    EXPECT_TRUE(r.MapSessionHandle.empty());
    EXPECT_EQ(r.MapSessionSeq, 0);
    EXPECT_FALSE(r.ReadOnly);
    EXPECT_TRUE(r.HardwareAttestationKey.IsZero());
    // An absent list and an empty one are different here: without flags the field has to be nil,
    // not merely have no elements.
    if (c.debugFlags) {
      EXPECT_EQ(r.DebugFlags.vec(), *c.debugFlags);
    } else {
      EXPECT_TRUE(r.DebugFlags.IsNil());
    }
    EXPECT_EQ(s.debugFlags, clientFlags) << "the client's own list is left alone";
    // The node key is compared through its public half, while the plan holds the machine key only
    // as a public key.
    EXPECT_EQ(plan->nodeKey.Public(), node.Public());
    EXPECT_EQ(plan->machineKey, machine.Public());
  }
}

// ---- A refused answer

TEST(MapRefusal, Table) {
  // A fixed clock makes the wait for an HTTP date exact: a Retry-After of 12:10:00 against this
  // 12:00:00 gives 10m0s.
  const platform::Time now = platform::Time::Date(2026, 3, 1, 12, 0, 0);
  // The sign of wait selects the check. Zero means that no rate limit is expected, a positive
  // value is the exact wait, and a negative one stands for a wait picked at random, of which only
  // the range is known.
  struct Case {
    const char* name;
    int status;
    std::string retryAfter;
    std::string body;
    std::string error;
    bool removed;
    platform::Duration wait;  // of the rate limit; zero: none
  } cases[] = {
      {"404", 404, "", "gone\n", "node removed from veldnet: initial fetch failed 404: gone", true, {}},
      {"429", 429, "20", " later ", "initial fetch failed 429: rate limited: later (retry after 20s)", false,
       20 * Second},
      {"429 without Retry-After waits at random", 429, "", "later", "initial fetch failed 429: rate limited: later",
       false, -Second},
      {"503 with an HTTP date", 503, "Sun, 01 Mar 2026 12:10:00 GMT", "busy",
       "initial fetch failed 503: rate limited: busy (retry after 10m0s)", false, 10 * platform::Minute},
      {"503 without Retry-After is no rate limit", 503, "", " busy \n", "initial fetch failed 503: busy", false, {}},
      {"a long body is cut", 500, "", std::string(300, 'x'), "initial fetch failed 500: " + std::string(200, 'x'),
       false, {}},
      {"403 is not a removal", 403, "", "no", "initial fetch failed 403: no", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = MapRefusal(c.status, c.retryAfter, c.body, now);
    ASSERT_TRUE(err);
    // The message of a random wait ends in a duration that changes from run to run, so only its
    // beginning can be compared.
    if (c.wait < platform::Duration()) {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    // Checked for every row, so the 403, 429, 500 and 503 answers also prove that they are not
    // taken for a removed node.
    EXPECT_EQ(platform::Is(err, ErrNodeRemoved), c.removed);
    const auto* rl = platform::As<rateLimitError>(err);
    // Has to stop the test on a mismatch, because the negative case below dereferences rl without
    // another check.
    ASSERT_EQ(rl != nullptr, c.wait != platform::Duration());
    if (c.wait < platform::Duration()) {
      // The random wait lies in a half-open range: 5s is allowed, 10s is not.
      EXPECT_GE(rl->retryAfter, 5 * Second);
      EXPECT_LT(rl->retryAfter, 10 * Second);
    } else if (rl) {
      EXPECT_EQ(rl->retryAfter, c.wait);
    }
  }
}

// ---- The messages of a stream

std::string SelfMap(std::string_view extra = "") {
  // A minimal map with a self node. The key is 64 hex digits, the length of a 32-byte key.
  std::string js = R"({"Node":{"ID":1,"Name":"box.test.","Key":"nodekey:)" + std::string(64, '1') + R"("}})";
  // The text ends in two braces, the node's and the message's. Inserting before the last one puts
  // extra beside Node at the top level, not inside it: {"Node":{...},"PopBrowserURL":"..."}.
  if (!extra.empty()) js.insert(js.size() - 1, "," + std::string(extra));
  return js;
}

// values is a raw JSON array, such as [true,"yes",false], and is not quoted or escaped here. The
// three closing braces end the CapMap, the node and the message.
std::string SelfWithCaps(std::string_view values) {
  return R"({"Node":{"ID":1,"Name":"box.test.","Key":"nodekey:)" + std::string(64, '1') +
         R"(","CapMap":{"default-auto-update":)" + std::string(values) + "}}}";
}

// A structured log record as it reaches a line sink.
std::string Record(std::string_view json) { return std::string("[v\0JSON]1", 9) + std::string(json); }

TEST(MapPollStep, Table) {
  const platform::Time controlTime = platform::Time::Date(2026, 3, 1, 12, 0, 0);
  // Bits that a case combines, as kPlanner | kEmulated does. Four of them switch an option on;
  // kLight switches streaming off, so kNone is a streaming poll of a client with no optional
  // parts.
  enum Has : unsigned { kNone = 0, kOpener = 1, kBus = 2, kPlanner = 4, kEmulated = 8, kLight = 16 };
  // The defaults describe a plain first map on a streaming poll: nothing published, opened, stored
  // or logged, and another message wanted. A row names only what differs, and the fields it leaves
  // out are still checked.
  struct Want {
    bool keepAlive = false;
    std::string openURL{};
    std::string clientVersion{};  // LatestVersion of what is published; "" none
    bool controlTime = false;     // published
    bool dialPlan = false;        // stored
    std::vector<bool> autoUpdates{};
    bool delta = false;
    std::string error{};
    // Compared as a whole list, so a row without logs also asserts that the message wrote nothing
    // to logf.
    std::vector<std::string> logs{};  // of this message, on logf
    bool more = true;               // another message is wanted after it
    std::string ping{};             // the URL of the ping to answer; "" none
  };
  struct Case {
    const char* name;
    unsigned has;
    // Brings the poll into the state the case needs, such as a map already seen or a URL already
    // opened. These messages have to succeed.
    std::vector<std::string> before;  // stepped first, in the same poll
    std::string message;
    Want want;
  } cases[] = {
      {"keep-alive", kNone, {}, R"({"KeepAlive":true})", {.keepAlive = true}},
      {"first map with the node", kNone, {}, SelfMap(), {}},
      {"first map without the node", kNone, {}, R"({"Domain":"x"})",
       {.error = "initial MapResponse lacked node", .logs = {"initial MapResponse lacked Node"}}},
      {"keep-alives before it are not maps", kNone, {R"({"KeepAlive":true})"}, R"({"Domain":"x"})",
       {.error = "initial MapResponse lacked node", .logs = {"initial MapResponse lacked Node"}}},
      {"a later map is a delta and needs no node", kNone, {SelfMap()}, R"({"Domain":"x"})", {.delta = true}},
      {"a keep-alive after a map", kNone, {SelfMap()}, R"({"KeepAlive":true})", {.keepAlive = true}},
      {"browser URL", kOpener, {}, SelfMap(R"("PopBrowserURL":"https://open/1")"),
       {.openURL = "https://open/1", .logs = {"netmap: control says to open URL https://open/1; opening..."}}},
      {"the same URL again is not opened", kOpener, {SelfMap(R"("PopBrowserURL":"https://open/1")")},
       R"({"PopBrowserURL":"https://open/1"})", {.delta = true}},
      {"a new URL is", kOpener, {SelfMap(R"("PopBrowserURL":"https://open/1")")},
       R"({"PopBrowserURL":"https://open/2"})",
       {.openURL = "https://open/2",
        .delta = true,
        .logs = {"netmap: control says to open URL https://open/2; opening..."}}},
      {"a keep-alive's URL", kOpener, {}, R"({"KeepAlive":true,"PopBrowserURL":"https://open/1"})",
       {.keepAlive = true,
        .openURL = "https://open/1",
        .logs = {"netmap: control says to open URL https://open/1; opening..."}}},
      {"no open-URL function", kNone, {}, R"({"KeepAlive":true,"PopBrowserURL":"https://open/1"})",
       {.keepAlive = true, .logs = {"netmap: control says to open URL https://open/1; no popBrowser func"}}},
      {"client version", kBus, {}, R"({"KeepAlive":true,"ClientVersion":{"LatestVersion":"1.2.3"}})",
       {.keepAlive = true, .clientVersion = "1.2.3"}},
      {"client version without a bus", kNone, {}, R"({"KeepAlive":true,"ClientVersion":{"LatestVersion":"1.2.3"}})",
       {.keepAlive = true}},
      {"control time", kBus, {}, R"({"KeepAlive":true,"ControlTime":"2026-03-01T12:00:00Z"})",
       {.keepAlive = true, .controlTime = true, .logs = {Record(R"({"controltime":"2026-03-01T12:00:00Z"})")}}},
      {"control time without a bus is logged only", kNone, {}, R"({"KeepAlive":true,"ControlTime":"2026-03-01T12:00:00Z"})",
       {.keepAlive = true, .logs = {Record(R"({"controltime":"2026-03-01T12:00:00Z"})")}}},
      {"a zero control time", kBus, {}, R"({"KeepAlive":true,"ControlTime":"0001-01-01T00:00:00Z"})",
       {.keepAlive = true}},
      {"dial plan", kPlanner, {}, R"({"KeepAlive":true,"ControlDialPlan":{"Candidates":[]}})",
       {.keepAlive = true, .dialPlan = true, .logs = {"netmap: got new dial plan from control"}}},
      {"dial plan without a planner", kNone, {}, R"({"KeepAlive":true,"ControlDialPlan":{"Candidates":[]}})",
       {.keepAlive = true, .logs = {"netmap: [unexpected] new dial plan; nowhere to store it"}}},
      {"dial plan on an emulated machine", kPlanner | kEmulated, {},
       R"({"KeepAlive":true,"ControlDialPlan":{"Candidates":[]}})", {.keepAlive = true}},
      {"automatic updates from the capability map", kBus, {}, SelfWithCaps("[true]"), {.autoUpdates = {true}}},
      {"every value, and unknown ones logged", kBus, {}, SelfWithCaps(R"([true,"yes",false])"),
       {.autoUpdates = {true, false},
        .logs = {R"(netmap: [unexpected] unknown default-auto-update in CapMap: "\"yes\"")"}}},
      {"the old field after the map's", kBus, {}, SelfMap(R"("DefaultAutoUpdate":false)"), {.autoUpdates = {false}}},
      {"automatic updates without a bus: only the log", kNone, {}, SelfWithCaps(R"([true,"yes"])"),
       {.logs = {R"(netmap: [unexpected] unknown default-auto-update in CapMap: "\"yes\"")"}}},
      {"a keep-alive's automatic update is not looked at", kBus, {}, R"({"KeepAlive":true,"DefaultAutoUpdate":true})",
       {.keepAlive = true}},
      {"a first map without the node still publishes", kBus, {}, R"({"DefaultAutoUpdate":true})",
       {.autoUpdates = {true}, .error = "initial MapResponse lacked node", .logs = {"initial MapResponse lacked Node"}}},
      {"a light update reads one message", kLight, {}, SelfMap(), {.more = false}},
      {"a keep-alive's ping", kNone, {}, R"({"KeepAlive":true,"PingRequest":{"URL":"https://c/p1"}})",
       {.keepAlive = true, .ping = "https://c/p1"}},
      // Whether it was answered before is the client's to know.
      {"a map's ping, repeated", kNone, {R"({"KeepAlive":true,"PingRequest":{"URL":"https://c/p1"}})"},
       SelfMap(R"("PingRequest":{"URL":"https://c/p1","Types":"disco"})"), {.ping = "https://c/p1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two sinks keep the verbose line of each message apart from the log lines that the rows list.
    Log log, vlog;
    mapPollOptions o;
    o.streaming = (c.has & kLight) == 0;
    // Read inverted, unlike the other bits: kLight set means no streaming.
    o.clientID = 7;
    o.opensURLs = (c.has & kOpener) != 0;
    o.publishes = (c.has & kBus) != 0;
    o.storesDialPlans = (c.has & kPlanner) != 0;
    o.ignoresDialPlans = (c.has & kEmulated) != 0;
    o.logf = log.logf();
    o.vlogf = vlog.logf();
    // A new poll for each case, as the count, the seen map and the last URL would otherwise carry
    // over.
    mapPoll poll(std::move(o));
    for (const std::string& js : c.before) {
      mapMessageStep s = poll.OnMessage(Parse(js));
      ASSERT_FALSE(s.err) << js;
    }
    // Drops what the preparing messages logged. The poll goes on writing to these same two
    // objects, so from here on they hold only the lines of the message under test.
    log.lines.clear();
    vlog.lines.clear();
    // Holds for the light update too, because its row steps no message beforehand and its count is
    // still zero.
    ASSERT_TRUE(poll.WantsMessage());
    // Kept in a variable rather than passed as a temporary, since the step's dial plan and ping
    // are compared with this message's own below.
    const MapResponse mr = Parse(c.message);
    mapMessageStep s = poll.OnMessage(mr);
    const Want& w = c.want;
    // True for keep-alives and maps alike: it follows the poll's mode, not the kind of message.
    EXPECT_EQ(s.streamed, (c.has & kLight) == 0);
    EXPECT_EQ(s.keepAlive, w.keepAlive);
    EXPECT_EQ(s.openURL, w.openURL);
    EXPECT_EQ(s.clientVersion ? s.clientVersion->LatestVersion : "", w.clientVersion);
    ASSERT_EQ(s.controlTime.has_value(), w.controlTime);
    if (s.controlTime) {
      EXPECT_EQ(s.controlTime->ClientID, 7);
      EXPECT_EQ(s.controlTime->Value, controlTime);
    }
    EXPECT_EQ(s.dialPlan != nullptr, w.dialPlan);
    if (s.dialPlan) {
      // Compares pointers, not contents: the step has to hand on the very object of the message.
      EXPECT_EQ(s.dialPlan, mr.ControlDialPlan) << "the plan control sent";
    }
    std::vector<bool> updates;
    // Splits each update into the client ID, which has to be the 7 set above, and its value, whose
    // order matters: [true,"yes",false] must give true, then false.
    for (const AutoUpdate& u : s.autoUpdates) {
      EXPECT_EQ(u.ClientID, 7);
      updates.push_back(u.Value);
    }
    EXPECT_EQ(updates, w.autoUpdates);
    EXPECT_EQ(s.delta, w.delta);
    EXPECT_EQ(s.err ? s.err.Message() : "", w.error);
    EXPECT_EQ(log.lines, w.logs);
    // Exactly one verbose line for each message. A first map without its node gives "got new map"
    // as well, since that line is written before the node is checked.
    EXPECT_EQ(vlog.lines, std::vector<std::string>{w.keepAlive ? "netmap: got keep-alive" : "netmap: got new map"});
    // After one message the light update is done, while a streaming poll wants more even after a
    // step with an error: ending the poll on err is left to the caller.
    EXPECT_EQ(poll.WantsMessage(), w.more);
    // Counts the preparing messages and this one, keep-alives included. With one message before,
    // the expected count is 2.
    EXPECT_EQ(poll.messages(), static_cast<int>(c.before.size()) + 1);
    EXPECT_EQ(s.ping ? s.ping->URL : "", w.ping);
    if (s.ping) {
      EXPECT_EQ(s.ping, mr.PingRequest) << "the request control sent";
    }
  }
}

// Covers the choice between two errors. The read error is the same in both rows, so only the
// context's error can change the outcome.
TEST(MapPollStep, ReadFailures) {
  const Error eof = platform::NewError("EOF");
  const Error canceled = platform::ErrCanceled;
  struct Case {
    const char* name;
    Error read, ctx, want;
  } cases[] = {
      {"the stream ended", eof, {}, eof},
      {"the context ended first (the watchdog's cancel)", eof, canceled, canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matched with Is, so the check is about which error comes back and not about its text.
    EXPECT_TRUE(platform::Is(mapPoll::ReadFailed(c.read, c.ctx), c.want));
  }
}

// ---- The self node in the persisted state

TEST(SelfNodeUpdate, Table) {
  const platform::Time expiry = platform::Time::Date(2026, 6, 1, 0, 0, 0);
  persist::Persist start;
  start.PrivateNodeKey = key::NewNode();
  start.UserProfile.LoginName = "old@example.com";
  // Two records with equal contents at different addresses. If SelfNodeUpdate compared by value,
  // the replaced case would wrongly be stored, so this pair is what proves the comparison by
  // identity.
  const persist::PersistView current = platform::json::NewView(start.Clone());
  const persist::PersistView other = platform::json::NewView(start.Clone());
  // Node and profile are switched separately. Both use user ID 5, which is what lets the lookup
  // from the node's user find the profile.
  auto map = [&](bool self, bool profile) {
    netmap::NetworkMap nm;
    if (self) {
      veldcfg::Node n;
      n.StableID = veldcfg::StableNodeID("stable-1");
      n.User = veldcfg::UserID(5);
      n.KeyExpiry = expiry;
      nm.SelfNode = platform::json::NewView(std::move(n));
    }
    // Also used without a self node, where the profile alone must change nothing in the state.
    if (profile) {
      veldcfg::UserProfile up;
      up.ID = veldcfg::UserID(5);
      up.LoginName = "bob@example.com";
      nm.UserProfiles.emplace(veldcfg::UserID(5), platform::json::NewView(std::move(up)));
    }
    return nm;
  };
  struct Case {
    const char* name;
    // replaced makes the poll's starting record a different one from the current record.
    bool self, profile, replaced;
    bool stored;
    std::string login;  // of the stored state
  } cases[] = {
      {"self node and its user", true, true, false, true, "bob@example.com"},
      {"self node, user unknown", true, false, false, true, "old@example.com"},
      {"the state was replaced meanwhile", true, true, true, false, ""},
      {"no self node", false, true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's current record is the same in every row; only the record the poll is said to
    // have started with changes.
    selfNodeUpdate u = SelfNodeUpdate(current, c.replaced ? other.get() : current.get(), map(c.self, c.profile));
    // Expected in the replaced case as well: the expiry depends on the self node alone, not on
    // whether the state may be stored.
    EXPECT_EQ(u.expiry, c.self ? expiry : platform::Time());
    ASSERT_EQ(u.persist.has_value(), c.stored);
    // The rows that store nothing end here, which is why their login is left empty.
    if (!u.persist) continue;
    EXPECT_EQ(u.persist->NodeID.v, "stable-1");
    EXPECT_EQ(u.persist->UserProfile.LoginName, c.login);
    EXPECT_EQ(u.persist->PrivateNodeKey.Public(), start.PrivateNodeKey.Public()) << "the rest is kept";
    EXPECT_EQ(current.get()->NodeID.v, "") << "the client's record is not changed in place";
  }
}

}  // namespace
}  // namespace vd::controlclient
