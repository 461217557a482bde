// The control-to-node network-map route: the current map (and, on request,
// a candidate map built from a map response the server sends) as JSON,
// with the top-level fields the server names left out.

#include <functional>

#include "control/controlclient/auto.h"
#include "control/controlclient/direct.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/http/body.h"
#include "platform/json/writer.h"

namespace vd::ipnlocal {

namespace http = platform::http;
namespace json = platform::json;

namespace {

// One top-level field of the network map: its name, how it is written and
// how it is set to its zero value.
struct netmapField {
  // Matched exactly, case included, against the names in omitFields, and also written as the JSON
  // key. Renaming an entry therefore changes both the reply and what a request can leave out.
  std::string_view name;
  // Writes the value alone. marshalNetmap has already written the key, so an encoder must write
  // one value on every path, if only null.
  std::function<void(json::Writer& w, const netmap::NetworkMap& nm)> encode;
  // Runs on marshalNetmap's own copy of the map. The key of a zeroed field stays in the output: an
  // omitted Domain comes out as "Domain":"".
  std::function<void(netmap::NetworkMap& nm)> zero;
};

// The member's name is both the string and the access, so the two cannot drift apart. It suits
// fields that json::Encode takes as they are; the fields that are dereferenced and may be null
// have entries of their own below.
#define VD_NETMAP_FIELD(F)                                                              \
  netmapField {                                                                         \
    #F, [](json::Writer& w, const netmap::NetworkMap& nm) { json::Encode(w, nm.F); }, \
        [](netmap::NetworkMap& nm) { nm.F = decltype(nm.F){}; }                         \
  }

// Built on the first call and shared afterwards; the language makes that first initialisation
// thread-safe. The order of the entries is the order of the keys in the JSON. A field added to
// NetworkMap shows up in the debug output, and can be omitted, only once it is listed here.
const std::vector<netmapField>& netmapFields() {
  static const std::vector<netmapField> fields = {
      VD_NETMAP_FIELD(Cached),
      VD_NETMAP_FIELD(SelfNode),
      VD_NETMAP_FIELD(NodeKey),
      VD_NETMAP_FIELD(MachineKey),
      VD_NETMAP_FIELD(Peers),
      VD_NETMAP_FIELD(DNS),
      netmapField{"PacketFilter",
                  [](json::Writer& w, const netmap::NetworkMap& nm) {
                    // The key is already written, so a missing filter still needs a value; the
                    // next line would dereference a null pointer.
                    if (!nm.PacketFilter) return w.Null();
                    json::Encode(w, *nm.PacketFilter);
                  },
                  [](netmap::NetworkMap& nm) { nm.PacketFilter = nullptr; }},
      VD_NETMAP_FIELD(PacketFilterRules),
      netmapField{"SSHPolicy",
                  [](json::Writer& w, const netmap::NetworkMap& nm) {
                    if (!nm.SSHPolicy) return w.Null();
                    json::Encode(w, *nm.SSHPolicy);
                  },
                  [](netmap::NetworkMap& nm) { nm.SSHPolicy = nullptr; }},
      VD_NETMAP_FIELD(CollectServices),
      netmapField{"DERPMap",
                  [](json::Writer& w, const netmap::NetworkMap& nm) {
                    if (!nm.DERPMap) return w.Null();
                    json::Encode(w, *nm.DERPMap);
                  },
                  [](netmap::NetworkMap& nm) { nm.DERPMap = nullptr; }},
      VD_NETMAP_FIELD(DisplayMessages),
      VD_NETMAP_FIELD(VKAEnabled),
      VD_NETMAP_FIELD(VKAHead),
      VD_NETMAP_FIELD(Domain),
      VD_NETMAP_FIELD(DomainAuditLogID),
      VD_NETMAP_FIELD(UserProfiles),
  };
  return fields;
}

#undef VD_NETMAP_FIELD

// The JSON of nm with the named fields zeroed; names that are no field are
// logged once each.
std::string marshalNetmap(netmap::NetworkMap nm, const std::vector<std::string>& omit, const logger::Logf& logf) {
  // nm came by value, so zeroing a member leaves the caller's map as it was. That matters because
  // the handler passes the node's current map.
  for (const std::string& name : omit) {
    bool found = false;
    for (const netmapField& f : netmapFields()) {
      if (f.name != name) continue;
      f.zero(nm);
      found = true;
    }
    // An unknown name does not fail the request. With ["Peers","NoSuchField","Domain"], Peers and
    // Domain are cleared, one line is logged for NoSuchField and the reply is still a 200.
    if (!found) logf("c2n: /debug/netmap: unknown field %q in omitFields", name);
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const netmapField& f : netmapFields()) {
    w.Key(f.name);
    f.encode(w, nm);
  }
  w.EndObject();
  return out;
}

}  // namespace

// With nothing to omit, the loop that logs unknown names never runs, so the logger can be one that
// discards.
std::string NetmapDebugJSON(const netmap::NetworkMap& nm) { return marshalNetmap(nm, {}, logger::DiscardLogf()); }

struct C2NDebugNetmapRequest {
  // Being optional, it tells a request that only omits fields from one that also wants a second
  // map built.
  std::optional<veldcfg::MapResponse> candidate;
  json::List<std::string> omitFields;
  VD_JSON_RECORD(C2NDebugNetmapRequest, (candidate, OmitEmpty), (omitFields, OmitEmpty))
};

struct C2NDebugNetmapResponse {
  // Holds text that marshalNetmap has already encoded, so it is embedded as JSON and not quoted as
  // a string.
  json::RawMessage current;
  // Stays empty unless a candidate was converted; OmitEmpty then drops the key from the reply.
  json::RawMessage candidate;
  VD_JSON_RECORD(C2NDebugNetmapResponse, (current), (candidate, OmitEmpty))
};

// The candidate is converted before the current map is read, and the reply is written last, so a
// failure on the way answers with the error alone and no part of a map.
void c2nBuiltin::handleDebugNetmap(LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
  // The path accepts any method in the route table, so PUT gets this text and not the dispatcher's
  // "bad method".
  if (r.method != "GET" && r.method != "POST") return http::ErrorReply(w, "method not allowed", 405);
  b.logf("c2n: %s /debug/netmap received", r.method);
  C2NDebugNetmapResponse res;
  std::vector<std::string> omit;
  if (r.method == "POST") {
    C2NDebugNetmapRequest req;
    auto body = http::ReadAll(*r.body);
    // A body that could not be read and one that does not parse end in the same 400; parsing is
    // tried only after a complete read.
    platform::Error err = body.ok() ? json::Unmarshal(std::string_view(*body), req) : body.error();
    if (err) return http::ErrorReply(w, platform::Sprintf("failed to decode request body: %v", err), 400);
    omit.assign(req.omitFields.begin(), req.omitFields.end());
    if (req.candidate) {
      // p keeps the login state alive while the conversion uses a view made from its raw pointer.
      // Without a login state an empty view is passed.
      std::shared_ptr<const persist::Persist> p = b.unsanitizedPersist();
      platform::Result<std::shared_ptr<netmap::NetworkMap>> cand =
          controlclient::Direct::NetmapFromMapResponseForDebug(r.ctx, p ? persist::PersistView(p.get()) : persist::PersistView(),
                                                              *req.candidate);
      if (!cand.ok()) {
        return http::ErrorReply(w, platform::Sprintf("failed to convert candidate MapResponse: %v", cand.error()), 400);
      }
      res.candidate = json::RawMessage(marshalNetmap(**cand, omit, b.logf));
    }
  }
  std::shared_ptr<const netmap::NetworkMap> nm = b.currentNode()->netMapWithPeers();
  // Without a map the value is the JSON literal null, so the "current" key is there either way.
  res.current = json::RawMessage(nm ? marshalNetmap(*nm, omit, b.logf) : std::string("null"));
  writeJSON(w, res);
}

}  // namespace vd::ipnlocal
