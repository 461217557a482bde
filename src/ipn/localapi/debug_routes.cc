// The debug routes: backend debug actions, time-limited verbose logging of
// a component, a test of the node's four dial paths, the event bus (a live
// stream of routed events, the publisher/subscriber graph, queue depths),
// log lines written by a front end, the optional features, a new disco
// key, a development write into the state store, the packet filter, and a
// peer's endpoint history. Each route tests its own permission first.

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/controlknobs/controlknobs.h"
#include "feature/feature.h"
#include "ipn/apitype/apitype.h"
#include "ipn/backend.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"
#include "net/vddial/vddial.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/json/value.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "types/logger/ratelimit.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/debug.h"
#include "vdd/vdd.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;
using http::Request;
using http::ResponseWriter;

// A decimal integer, or nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is not part of the number, so "12x" leaves end
  // short of the text and is refused. Empty text, a leading space, a leading plus sign and values
  // beyond 64 bits are refused too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The answer for a route or action that succeeded and has no data of its own to return.
void writeDone(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("done\n");  // the caller may have left
}

// ---- "component-debug-logging"

struct componentLoggingReply {
  // Empty on success. A backend failure is reported in this field of a JSON answer, not through
  // the Error helper, so callers have to look at it.
  std::string Error;
  VD_JSON_RECORD(componentLoggingReply, (Error))
};

void serveComponentDebugLogging(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", http::StatusForbidden);
  const http::Values form = Form(r);
  // A missing or unreadable "secs" counts as 0, which makes the end time equal to now.
  const int64_t secs = parseInt(form.Get("secs")).value_or(0);
  // The handler's own clock wins when it is set; otherwise the backend's clock is used.
  const platform::Time now = h.clock ? h.clock->Now() : h.b->Clock().Now();
  // The backend takes the moment the logging ends, not a length: with secs=30 it gets now plus 30
  // seconds.
  platform::Error err = h.b->SetComponentDebugLogging(form.Get("component"), now.Add(secs * platform::Second));
  WriteJSON(w, componentLoggingReply{err ? err.Message() : std::string()});
}

// ---- "debug"

// A failed action's answer: 400 with the error's text.
struct actionFailure {
  // Wrapped in an optional, this is the result of an action: nullopt means success, and a value
  // carries the text for the caller. Mind the sense when testing it, since a true optional is the
  // failure.
  std::string text;
};

// Writes v as the action's JSON result; nullopt on success.
template <class T>
std::optional<actionFailure> writeActionJSON(ResponseWriter& w, const T& v, bool content_type = true) {
  // Encoded into a string first, so that a value that cannot be marshalled fails before anything
  // is written and serveDebug can still answer 400.
  std::string out;
  if (platform::Error err = json::MarshalTo(out, v)) return actionFailure{err.Message()};
  out += '\n';
  // With content_type false the header is left unset; peer-relay-servers is the one action that
  // asks for this.
  if (content_type) w.Header().Set("Content-Type", "application/json");
  (void)w.Write(out);  // the caller may have left
  return std::nullopt;
}

// Turns a backend call's error into an action's result, so that simple actions can return it in
// one line.
std::optional<actionFailure> failure(const platform::Error& err) {
  if (!err) return std::nullopt;
  return actionFailure{err.Message()};
}

// Runs one action; wrote says whether it wrote its own answer.
std::optional<actionFailure> runDebugAction(Handler& h, ResponseWriter& w, Request& r, const std::string& action,
                                            bool& wrote) {
  ipnlocal::LocalBackend& b = *h.b;
  // May be null, which is why the actions that use it directly go through needConn first. The
  // others act through the backend and do not need the check.
  std::shared_ptr<rozivodod::Conn> conn = b.Sys().RozivOdod.Get();
  auto needConn = [&]() -> std::optional<actionFailure> {
    if (!conn) return actionFailure{"no peer transport"};
    return std::nullopt;
  };
  if (action.empty()) return actionFailure{"missing parameter 'action'"};
  if (action == "notify") {
    ipn::Notify n;
    // The body must be a JSON ipn::Notify. One that does not decode ends the action before
    // anything is sent.
    if (platform::Error err = json::Unmarshal(readBody(r), n)) return actionFailure{err.Message()};
    b.SendNotify(std::move(n));
    return std::nullopt;
  }
  if (action == "rebind") return failure(b.DebugRebind());
  if (action == "restun") return failure(b.DebugReSTUN());
  if (action == "pick-new-derp") return failure(b.DebugPickNewDERP());
  if (action == "break-derp-conns") return failure(b.DebugBreakDERPConns());
  if (action == "rotate-disco-key") return failure(b.DebugRotateDiscoKey());
  if (action == "force-netmap-update") {
    b.DebugForceNetmapUpdate();
    return std::nullopt;
  }
  if (action == "clear-netmap-cache") {
    (void)b.ClearNetmapCache(r.ctx);  // done whatever the clearing's outcome; the backend logs it
    return std::nullopt;
  }
  if (action == "derp-set-homeless" || action == "derp-unset-homeless") {
    if (auto f = needConn()) return f;
    // One call serves both actions: the comparison gives true for "derp-set-homeless" and false
    // for "derp-unset-homeless".
    conn->SetHomeless(action == "derp-set-homeless");
    return std::nullopt;
  }
  if (action == "force-prefer-derp") {
    int64_t region = 0;
    // A body that does not decode as an integer ends the action here, before the backend is
    // touched.
    if (platform::Error err = json::Unmarshal(readBody(r), region)) return actionFailure{err.Message()};
    b.DebugForcePreferDERP(region);
    return std::nullopt;
  }
  if (action == "break-tcp-conns") return actionFailure{"TCP connection breaking not available on this platform"};
  // The actions below write their own answer, so the flag is raised once for all of them. An
  // action that should end with the plain "done" belongs above this line; below it, serveDebug
  // would add nothing and the caller would get no body.
  wrote = true;
  if (action == "statedir") return writeActionJSON(w, b.VeldrosinVarRoot());
  if (action == "control-knobs") {
    const auto& knobs = b.Sys().ControlKnobs();
    // Without knobs the answer is an empty JSON object, not an error.
    return writeActionJSON(w, knobs ? knobs->AsDebugJSON() : std::map<std::string, json::Value>());
  }
  if (action == "current-netmap") {
    auto nm = b.currentNode()->netMapWithPeers();
    if (!nm) {
      // Nothing has been written yet on this path, so the flag goes back down before the failure
      // is returned.
      wrote = false;
      return actionFailure{"no netmap"};
    }
    // NetmapDebugJSON already returns JSON text. Passing it through writeActionJSON would encode
    // it a second time, as one quoted string.
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(ipnlocal::NetmapDebugJSON(*nm) + "\n");  // the caller may have left
    return std::nullopt;
  }
  if (action == "peer-disco-keys") return writeActionJSON(w, b.DebugPeerDiscoKeys());
  if (action == "peer-relay-servers") {
    // The set is ordered, so copying it into a vector gives a JSON array in a stable, sorted order
    // without duplicates.
    const std::set<platform::net::AddrPort> servers = b.DebugPeerRelayServers();
    return writeActionJSON(w, std::vector<platform::net::AddrPort>(servers.begin(), servers.end()), false);
  }
  // No name matched and nothing was written; the caller gets 400 with the unknown name quoted.
  wrote = false;
  return actionFailure{platform::Sprintf("unknown action %q", action)};
}

// Checks access and method, finds the action's name and turns the outcome of runDebugAction into
// an answer: 400 with a text, the action's own output, or "done".
void serveDebug(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "POST required", http::StatusMethodNotAllowed);
  // The notify action reads the body, so the form is read only for others.
  std::string action = r.header.Get("Debug-Action") == "notify" ? "notify" : Form(r).Get("action");
  bool wrote = false;
  // The failure is tested before wrote, because a marshalling failure returns with wrote still
  // true although nothing has been sent.
  if (auto f = runDebugAction(h, w, r, action, wrote)) return Error(w, f->text, http::StatusBadRequest);
  if (!wrote) writeDone(w);
}

// Makes the same backend call as the "rotate-disco-key" action of the debug route, but a failure
// gives 500 here and 400 there.
void serveDebugRotateDiscoKey(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "POST required", http::StatusMethodNotAllowed);
  if (platform::Error err = h.b->DebugRotateDiscoKey()) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  writeDone(w);
}

void serveDevSetStateStore(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", http::StatusForbidden);
  // Write permission is not enough for this route: the actor must also be a local admin, judged
  // with the backend's operator user ID. A request without an actor is refused as well.
  if (!h.Actor || !h.Actor->IsLocalAdmin(h.b->OperatorUserID())) {
    return Error(w, "dev-set-state-store access denied; must be a local admin", http::StatusUnauthorized);
  }
  if (r.method != "POST") return Error(w, "POST required", http::StatusMethodNotAllowed);
  const http::Values form = Form(r);
  if (platform::Error err = h.b->SetDevStateStore(form.Get("key"), form.Get("value"))) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  writeDone(w);
}

// ---- The event bus

// How events of each type are written in the event stream.
struct eventEncoders {
  // Guards byType, since encoders can be registered while event streams on other tasks look them
  // up.
  platform::Mutex mu;
  std::unordered_map<eventbus::TypeId, std::function<json::Value(const eventbus::AnyEvent&)>, eventbus::TypeIdHash>
      byType GUARDED_BY(mu);
};

// The static is initialised once even when several tasks arrive together. Because it is never
// deleted, a stream still running while the process exits cannot meet a destroyed map.
eventEncoders& encoders() {
  static eventEncoders* const e = new eventEncoders;  // lives for the process
  return *e;
}

// Takes the place of the event's value in the stream when no encoder is registered for its type.
struct debugEventError {
  std::string Error;
  VD_JSON_RECORD(debugEventError, (Error))
};

// The record's text; an event without an encoder carries the error record.
std::string encodeDebugEvent(int64_t count, const eventbus::RoutedEvent& ev) {
  // A copy of the encoder, taken under the lock and called after it is released. A slow encoder
  // then does not hold up other streams, and one that registers another encoder does not deadlock.
  std::function<json::Value(const eventbus::AnyEvent&)> enc;
  {
    eventEncoders& e = encoders();
    platform::MutexLock lock(e.mu);
    if (auto it = e.byType.find(ev.event.Type()); it != e.byType.end()) enc = it->second;
  }
  const std::string& type = ev.event.Type().Name();
  json::Value value;
  if (enc) {
    value = enc(ev.event);
  } else {
    // For a type named "netmon.ChangeDelta" the value becomes {"Error":"failed to marshal JSON for
    // netmon.ChangeDelta"}, so the event still appears in the stream with its count and type.
    std::string text = json::Marshal(debugEventError{platform::Sprintf("failed to marshal JSON for %s", type)});
    (void)json::Unmarshal(text, value);  // our own encoding always parses
  }
  std::string out;
  // MarshalTo returns an error, so a true condition means failure. The fallback record is built by
  // formatting alone and does not depend on the marshaller that has just failed.
  if (json::MarshalTo(out, eventbus::MakeDebugEvent(count, ev, std::move(value)))) {
    return platform::Sprintf("{\"Count\": %d, \"Event\":\"[ERROR] failed to marshal JSON for %s\\n\"}", count, type);
  }
  return out;
}

// Holds the request open and writes events as the bus routes them, until the caller leaves, a
// write fails, or the watch or the bus ends.
void serveDebugBusEvents(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "event bus access denied", http::StatusForbidden);
  if (r.method != "GET") return Error(w, "GET required", http::StatusMethodNotAllowed);
  std::shared_ptr<eventbus::Bus> bus = h.b->Sys().Bus.Get();
  if (!bus) return Error(w, "event bus not running", http::StatusNoContent);
  // Tested before the first write, while an error status can still be sent.
  if (!w.CanFlush()) return Error(w, "streaming unsupported", http::StatusInternalServerError);
  (void)w.Write("{\"Event\":\"[event listener connected]\\n\"}\n");
  if (w.Flush()) return;  // the caller left before the stream began
  // Attached only after the greeting has been flushed, so a caller who has already gone costs the
  // bus nothing.
  eventbus::RoutedEventWatch watch = bus->Debugger().WatchBus();
  // A client of the stream's own, whose end tells that the bus closed
  // (closing the bus closes every client, not the watch). Made after the
  // watch, so that its presence shows the watch attached.
  std::shared_ptr<eventbus::Client> closing = bus->Client("localapi.debugBusEvents");
  // Numbers the events of this one stream from 0. It goes up for events without an encoder too, so
  // the numbers have no gaps.
  int64_t count = 0;
  for (bool open = true; open;) {
    // Each turn waits for one of four sources. The handlers only clear open and never leave the
    // function, so every way out of the loop reaches the two Close calls below.
    platform::Select(platform::OnRecv(watch.Events(),
                                      [&](std::optional<eventbus::RoutedEvent> ev) {
                                        // An empty optional means that the channel of events has
                                        // closed and no more will come.
                                        if (!ev) {
                                          open = false;
                                          return;
                                        }
                                        // Flushed after each event, so that the caller sees it at
                                        // once and not when some buffer fills. A failed write
                                        // skips the flush, and either failure ends the stream.
                                        if (w.Write(encodeDebugEvent(count++, *ev)).err || w.Flush()) open = false;
                                      }),
                     platform::OnEvent(watch.Done(), [&] { open = false; }),
                     platform::OnEvent(closing->Done(), [&] { open = false; }),
                     platform::OnEvent(r.ctx.Done(), [&] {
                       (void)w.Write("{\"Event\":\"[event listener closed]\\n\"}\n");  // the caller has gone
                       open = false;
                     }));
  }
  // Both were made for this request alone; left open, they would stay attached to the bus after
  // the caller has gone.
  watch.Close();
  closing->Close();
}

// "netmon.ChangeDelta" -> "ChangeDelta".
std::string unqualified(const std::string& name) {
  // Cuts at the last dot, so a name with several dots keeps only its final part, and a name
  // without any is returned whole.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Builds the graph from the clients' side: it walks each client's published and subscribed types
// and gathers them by type into topics.
void serveDebugBusGraph(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "GET required", http::StatusMethodNotAllowed);
  std::shared_ptr<eventbus::Bus> bus = h.b->Sys().Bus.Get();
  if (!bus) return Error(w, "event bus not running", 412);
  eventbus::Debugger d = bus->Debugger();
  // Keyed by the full type name. Two types that share a short name after unqualified stay separate
  // topics, and the output is ordered by the full name.
  std::map<std::string, eventbus::DebugTopic> topics;
  for (const auto& c : d.Clients()) {
    for (eventbus::TypeId t : d.PublishTypes(*c)) {
      // The first mention of a type creates its topic, whether it comes from a publisher or a
      // subscriber. A type that is subscribed to but not published therefore appears with an empty
      // Publisher.
      eventbus::DebugTopic& topic = topics[t.Name()];
      topic.Name = unqualified(t.Name());
      // There is room for one publisher: when several clients publish the same type, the name of
      // the last one visited stays. Subscribers, by contrast, are collected in a list.
      topic.Publisher = c->Name();
    }
    for (eventbus::TypeId t : d.SubscribeTypes(*c)) {
      eventbus::DebugTopic& topic = topics[t.Name()];
      topic.Name = unqualified(t.Name());
      topic.Subscribers.push_back(c->Name());
    }
  }
  eventbus::DebugTopics out;
  for (auto& [name, topic] : topics) out.Topics.push_back(std::move(topic));
  WriteJSON(w, out);
}

// One client's line in the queue report. The two type lists are left out of the JSON when empty;
// the name and depth are written even when the depth is 0.
struct clientQueue {
  std::string name;
  int64_t subscribeDepth = 0;
  std::vector<std::string> subscribeTypes;
  std::vector<std::string> publishTypes;
  VD_JSON_RECORD(clientQueue, (name), (subscribeDepth), (subscribeTypes, OmitEmpty), (publishTypes, OmitEmpty))
};

struct queueReport {
  int64_t publishQueueDepth = 0;
  std::vector<clientQueue> clients;
  VD_JSON_RECORD(queueReport, (publishQueueDepth), (clients))
};

void serveDebugBusQueues(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "GET required", http::StatusMethodNotAllowed);
  std::shared_ptr<eventbus::Bus> bus = h.b->Sys().Bus.Get();
  if (!bus) return Error(w, "event bus not running", 412);
  eventbus::Debugger d = bus->Debugger();
  queueReport out;
  // This depth belongs to the bus as a whole, while subscribeDepth below is counted for each
  // client.
  out.publishQueueDepth = static_cast<int64_t>(d.PublishQueue().size());
  for (const auto& c : d.Clients()) {
    clientQueue q;
    q.name = c->Name();
    q.subscribeDepth = static_cast<int64_t>(d.SubscribeQueue(*c).size());
    for (eventbus::TypeId t : d.SubscribeTypes(*c)) q.subscribeTypes.push_back(t.Name());
    for (eventbus::TypeId t : d.PublishTypes(*c)) q.publishTypes.push_back(t.Name());
    out.clients.push_back(std::move(q));
  }
  // The deepest queues come first, and equal depths go by name: b with 0, c with 3 and a with 0
  // come out as c, a, b. Names can repeat, as with two open event streams, and the stable sort
  // keeps such clients in the order the bus listed them.
  std::stable_sort(out.clients.begin(), out.clients.end(), [](const clientQueue& a, const clientQueue& b) {
    if (a.subscribeDepth != b.subscribeDepth) return a.subscribeDepth > b.subscribeDepth;
    return a.name < b.name;
  });
  WriteJSON(w, out);
}

// ---- "debug-dial-types"

struct dialResult {
  // The label from the table of dials. Of the two fields after it, conn is set when the dial
  // succeeded and err when it failed.
  std::string name;
  std::unique_ptr<platform::net::Conn> conn;
  platform::Error err;
};

// Dials one address in four ways at the same time and writes a line for each outcome, so that the
// paths can be compared under the same conditions.
void serveDebugDialTypes(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "debug-dial-types access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "only POST allowed", http::StatusMethodNotAllowed);
  const http::Values form = Form(r);
  const std::string addr_text = form.Get("ip") + ":" + form.Get("port");
  auto addr = platform::net::ParseAddrPort(addr_text);
  if (!addr.ok()) {
    // Written by hand instead of through Error, which ends its text with a line break.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(http::StatusBadRequest);
    (void)w.Write(platform::Sprintf("invalid address %q: %v", addr_text, addr.error()));  // no line break here
    return;
  }
  const std::string network = form.Get("network");
  const std::string target = addr->String();
  // One limit of five seconds shared by the four dials, and cut short if the caller leaves. As
  // they run side by side, the route waits about five seconds at worst, not twenty.
  auto timed = platform::WithTimeout(r.ctx, 5 * platform::Second);
  const platform::Context ctx = timed.first;
  std::shared_ptr<vddial::Dialer> dialer = h.b->Sys().Dialer.Get();
  using DialFn = std::function<platform::Result<std::unique_ptr<platform::net::Conn>>()>;
  // Fetched once, before the tasks start. Without a dialer it is null, and PeerDial then runs with
  // no control function.
  const platform::net::SocketControl peer_control = dialer ? dialer->PeerDialControlFunc() : nullptr;
  // The lambdas capture locals of this function by reference. The function must therefore not
  // return before every dial has reported, which the receive loop below ensures by taking one
  // result per entry.
  const std::pair<const char*, DialFn> dials[] = {
      {"SystemDial",
       [&]() -> platform::Result<std::unique_ptr<platform::net::Conn>> {
         if (!dialer) return platform::NewError("no dialer");
         return dialer->SystemDial(ctx, network, target);
       }},
      {"UserDial",
       [&]() -> platform::Result<std::unique_ptr<platform::net::Conn>> {
         if (!dialer) return platform::NewError("no dialer");
         return dialer->UserDial(ctx, network, target);
       }},
      {"PeerDial",
       [&] {
         platform::net::Dialer d;
         d.control = peer_control;
         return d.Dial(ctx, network, target);
       }},
      {"BareDial", [&] { return platform::net::Dialer().Dial(ctx, network, target); }},
  };
  // Room for every outcome, taken in the order the dials completed.
  platform::Chan<dialResult> results(std::size(dials));
  for (const auto& dial : dials) {
    // The entry is captured by reference, which holds because the array outlives the tasks' use of
    // it. The channel is captured by value, so a task keeps its own handle while sending.
    platform::Go([&dial, results] {
      auto c = dial.second();
      dialResult res{dial.first, nullptr, platform::Error()};
      if (c.ok()) {
        res.conn = std::move(*c);
      } else {
        res.err = c.error();
      }
      (void)results.Send(std::move(res));  // the buffer has room for all
    });
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // One receive per dial, so lines appear in order of completion and not in the table's order; the
  // name in each line tells them apart.
  for (size_t i = 0; i < std::size(dials); i++) {
    std::optional<dialResult> res = results.Recv();
    if (!res) break;
    (void)w.Write(platform::Sprintf("[%s] connected=%v err=%v\n", res->name, res->conn != nullptr, res->err));
    if (res->conn) (void)res->conn->Close();  // only the outcome mattered
  }
  // Cancels the context and with it the timer. It comes after the last result, since cancelling
  // earlier would make the dials still running fail.
  timed.second();
}

// ---- "debug-log"

struct logRequestJSON {
  json::List<std::string> Lines;
  std::string Prefix;
  VD_JSON_RECORD(logRequestJSON, (Lines), (Prefix))
};

// The front end's lines: a burst of 60, then one per 20 ms.
constexpr platform::Duration kDebugLogInterval = 20 * platform::Millisecond;
// With 100 lines, the first 60 pass at once and the other 40 are spaced 20 ms apart, so the answer
// comes after about 0.8 seconds.
constexpr int64_t kDebugLogBurst = 60;

void serveDebugLog(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "debug-log access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "only POST allowed", http::StatusMethodNotAllowed);
  // Declared before the body is decoded, so its destructor asks for a flush on the bad-JSON return
  // as well as at the end, after the lines have been logged.
  struct flushOnReturn {
    ipnlocal::LocalBackend& b;
    ~flushOnReturn() { (void)b.TryFlushLogs(); }  // nothing to flush without an uploader
  } flush{*h.b};
  logRequestJSON req;
  if (json::Unmarshal(readBody(r), req)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  // An empty prefix becomes "debug-log". With the prefix "ui", the line "started" is logged as
  // "ui: started".
  const std::string prefix = (req.Prefix.empty() ? std::string("debug-log") : req.Prefix) + ": ";
  // The handler may have no logger; the lines are then dropped, and the request still succeeds.
  const logger::Logf out = h.logf ? h.logf : logger::DiscardLogf();
  logger::Logf slow = logger::SlowLoggerWithClock(r.ctx, out, kDebugLogInterval, kDebugLogBurst,
                                                  [] { return platform::Time::Now(); });
  // Prefix and line are passed as arguments and not as the format, so a percent sign in the front
  // end's text is printed as it is.
  for (const std::string& line : req.Lines) slow("%s%s", prefix, line);
  w.WriteHeader(http::StatusNoContent);
}

// ---- The packet filter and a peer's endpoints

void serveDebugPacketFilterRules(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitWrite) return Error(w, "debug access denied", http::StatusForbidden);
  auto nm = h.b->currentNode()->NetMap();
  // Answers 404 without a netmap, where the routes relayed to control answer 503 for the same
  // condition.
  if (!nm) return Error(w, "no netmap", http::StatusNotFound);
  WriteJSON(w, nm->PacketFilterRules, true);
}

void serveDebugPacketFilterMatches(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitWrite) return Error(w, "debug access denied", http::StatusForbidden);
  auto nm = h.b->currentNode()->NetMap();
  if (!nm) return Error(w, "no netmap", http::StatusNotFound);
  // The filter is held by pointer and may be null; the caller then gets an empty list, the same as
  // for a filter without matches.
  WriteJSON(w, nm->PacketFilter ? *nm->PacketFilter : std::vector<filtertype::Match>(), true);
}

void serveDebugPeerEndpointChanges(Handler& h, ResponseWriter& w, Request& r) {
  // Read permission is enough here, unlike for the packet filter routes above.
  if (!h.PermitRead) return Error(w, "status access denied", http::StatusForbidden);
  const std::string ip_text = Form(r).Get("ip");
  if (ip_text.empty()) return Error(w, "missing 'ip' parameter", http::StatusBadRequest);
  auto ip = platform::net::ParseAddr(ip_text);
  // Text that is not an IP address is the caller's error and gives 400; a failure of the backend's
  // lookup below gives 500.
  if (!ip.ok()) return Error(w, "invalid IP", http::StatusBadRequest);
  auto changes = h.b->GetPeerEndpointChanges(r.ctx, *ip);
  if (!changes.ok()) return Error(w, changes.error().Message(), http::StatusInternalServerError);
  WriteJSON(w, *changes, true);
}

void serveDebugOptionalFeatures(Handler&, ResponseWriter& w, Request&) {
  apitype::OptionalFeatures out;
  // Features maps each registered name to whether it is on, while Disabled is a plain list of
  // names from a separate source, so the two are filled independently.
  for (const auto& [name, on] : feature::Registered()) out.Features.emplace(name, on);
  for (std::string& name : feature::EnvDisabled()) out.Disabled.push_back(std::move(name));
  WriteJSON(w, out);
}

}  // namespace

// Registering a type again replaces its encoder. This may happen while streams are open: since
// encodeDebugEvent looks the encoder up for each event, they use the new one from their next event
// on.
void registerDebugEventEncoder(eventbus::TypeId t, std::function<json::Value(const eventbus::AnyEvent&)> enc) {
  eventEncoders& e = encoders();
  platform::MutexLock lock(e.mu);
  e.byType[t] = std::move(enc);
}

void registerDebugRoutes() {
  // Shutdown is written as an empty object. Without this entry it would appear in the stream with
  // the error record as its value.
  registerDebugEventEncoder(eventbus::TypeOf<Shutdown>(),
                            [](const eventbus::AnyEvent&) { return json::Value(json::Value::Object{}); });
  addRoute("component-debug-logging", serveComponentDebugLogging);
  addRoute("debug", serveDebug);
  addRoute("debug-rotate-disco-key", serveDebugRotateDiscoKey);
  addRoute("dev-set-state-store", serveDevSetStateStore);
  addRoute("debug-bus-events", serveDebugBusEvents);
  addRoute("debug-bus-graph", serveDebugBusGraph);
  addRoute("debug-bus-queues", serveDebugBusQueues);
  addRoute("debug-dial-types", serveDebugDialTypes);
  addRoute("debug-log", serveDebugLog);
  addRoute("debug-packet-filter-matches", serveDebugPacketFilterMatches);
  addRoute("debug-packet-filter-rules", serveDebugPacketFilterRules);
  addRoute("debug-peer-endpoint-changes", serveDebugPeerEndpointChanges);
  addRoute("debug-optional-features", serveDebugOptionalFeatures);
}

}  // namespace vd::localapi
