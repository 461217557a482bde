// Control: a whole coordination server for the control client's tests, a
// Server with registration and the map stream on its Noise routes.
//
//   testcontrol::Control control;
//   control.AddAuthKey("key-1", alice);
//   ASSERT_FALSE(control.Start());
//   ... a client logs in at control.URL() with "key-1" and polls its map ...
//   control.SetDERPMap(dm);   // reaches every open map stream
//
// Registration (POST /machine/register): an auth key logs the node in at
// once; without one a login URL is handed out, and the follow-up request
// waits until the test completes that login (CompleteLogin) or the request
// is abandoned. A register request whose expiry lies in the past logs the
// node out. A node key marked expired is answered NodeKeyExpired; a request
// that names the old key of a known node moves that node to its new key.
//
// The map stream (POST /machine/map): every message is a 4-byte
// little-endian length and the zstd-compressed JSON of a map response. Each
// map request's host record is kept as the node's (peers are told of a new
// one only with the node's next change). A
// poll starts with a full map (the node, its peers, the relay map, DNS, an
// allow-all filter, user profiles); then every change of the network
// reaches every open poll: nodes that come (PeersChanged), change
// (PeersChanged with the new record), go (PeersRemoved), a new relay map,
// the node's own record. A light update (no streaming) updates the node's
// facts and gets an empty answer. Polls of a removed or logged-out node get
// 404. Every route a node's host information advertises is granted: the
// node's allowed IPs become its addresses and those routes, and it is their
// primary router.
//
// Pings (SendToNode with a PingRequest) are answered at URLs of PingURL,
// which record what reaches them. The smaller requests
// (POST /machine/set-dns, PATCH /machine/set-device-attr, POST
// /machine/id-token, POST /machine/feature/query) are recorded and
// answered 200 "{}", or as AnswerNext says.
//
// Thread-safe; set everything up before Start where a comment says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "types/key/node.h"
#include "vdtest/testcontrol/server.h"
#include "veldcfg/aux.h"
#include "veldcfg/control.h"
#include "vka/aum.h"
#include "vka/state.h"

namespace vd::testcontrol {

// One message of the map stream around payload: its 4-byte little-endian
// length, then the payload (normally a zstd frame of a response's JSON).
std::string MapStreamMessage(std::span<const uint8_t> payload);

class Control {
 public:
  explicit Control(Options opts = {});
  ~Control();  // Close
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The server itself (its hooks are set before Start).
  Server& server() { return server_; }
  // Called with every register request as it arrives, before it is
  // answered (on the request's thread); set before Start.
  void OnRegister(std::function<void(const veldcfg::RegisterRequest&)> fn);
  Error Start();
  // Ends every map stream and every waiting login, then closes the server.
  void Close();
  std::string URL() const { return server_.URL(); }

  // ---- Users and logins
  // A user with a profile; its login name is name + "@example.com".
  veldcfg::UserID AddUser(const std::string& name);
  // An auth key that logs nodes in as user.
  void AddAuthKey(const std::string& key, veldcfg::UserID user);
  // Login URLs handed out and not completed yet, oldest first.
  std::vector<std::string> PendingLogins();
  // Completes the login at url as user: the waiting request (or the next
  // follow-up) is answered with the node logged in. False for an unknown URL.
  bool CompleteLogin(const std::string& url, veldcfg::UserID user);

  // ---- Nodes
  // Every node that has logged in and not out, by ID.
  std::vector<veldcfg::Node> Nodes();
  // The node with this key (current keys only).
  std::optional<veldcfg::Node> NodeByKey(const key::NodePublic& k);
  // The node's next register with this key is answered NodeKeyExpired.
  void MarkKeyExpired(const key::NodePublic& k);
  // The key expiry the node's record carries from now on.
  void SetKeyExpiry(const key::NodePublic& k, platform::Time t);
  // Whether the node's own record says it is authorised (true at login).
  void SetMachineAuthorized(const key::NodePublic& k, bool authorized);
  // Whether nodes that log in from now on start authorised (true until set).
  void SetAuthorizeNewNodes(bool authorized);
  // Whether nodes made from now on get an IPv6 address too,
  // fd7a:115c:a1e0::<ID in hex> (false until set).
  void SetGiveIPv6(bool on);
  // Whether nodes made from now on hold the node capability that opens
  // their peer API's debug pages, and every map grants each node the peer
  // capabilities of debug access and ingress towards all others (false
  // until set).
  void SetGrantPeerAPICapabilities(bool on);
  // Whether every map grants the peer capability of ingress from the
  // node's addresses towards all nodes; open polls get the new packet
  // filter at once.
  void SetGrantIngressFrom(const key::NodePublic& k, bool on);
  // The VIP services the node hosts, with their addresses, in its own
  // record from now on (none: the capability goes); its polls get the
  // record at once.
  void SetNodeServices(const key::NodePublic& k, const veldcfg::ServiceIPMappings& services);
  // The capabilities the node's own record carries from now on; its polls
  // get the record at once.
  void SetNodeCapMap(const key::NodePublic& k, const veldcfg::NodeCapMap& caps);
  // The certificate domains of the node's maps from now on (none until
  // set); its polls get the new DNS settings at once.
  void SetNodeCertDomains(const key::NodePublic& k, const std::vector<std::string>& domains);
  // The global resolvers (addresses, "ip:port"s or URLs) of every map from
  // now on (none until set); open polls get the new DNS settings at once.
  void SetResolvers(const std::vector<std::string>& addrs);
  // The names an exit node refuses to resolve for its peers (a suffix
  // starting with a dot, or a whole name) in every map from now on; open
  // polls get the new DNS settings at once.
  // Split DNS: the resolvers of each DNS suffix in every map from now on;
  // open polls get the new DNS settings at once.
  void SetDNSRoutes(const std::map<std::string, std::vector<std::string>>& routes);
  void SetExitNodeFilteredSet(const std::vector<std::string>& names);
  // Called with each set-dns request before it is recorded and answered
  // (for a test that hands TXT records to its own DNS); before Start.
  void OnSetDNS(std::function<void(const veldcfg::SetDNSRequest&)> f);
  // A node of the test's own that never polls (a peer elsewhere): it gets
  // an ID, an address and a name in the network like a logged-in node of
  // user, routes extra beside its address (both default routes make it an
  // exit node), and open polls are told of it.
  veldcfg::Node AddPeer(const std::string& hostname, veldcfg::UserID user,
                        const std::vector<platform::net::Prefix>& extra = {});
  // Deletes the node: its polls end, later ones get 404, its peers are told.
  void RemoveNode(const key::NodePublic& k);
  // The relay map of every poll from now on; open polls get it at once.
  void SetDERPMap(const veldcfg::DERPMap& dm);
  // A keep-alive to every open poll.
  void SendKeepAlive();
  // A response of the test's own to every open poll of the node.
  void SendToNode(const key::NodePublic& k, const veldcfg::MapResponse& resp);
  // Bytes of the test's own, written as they are to every open poll of the
  // node after what is queued for it: a message that is not a response (see
  // MapStreamMessage), or anything else.
  void SendRawToNode(const key::NodePublic& k, const std::string& bytes);
  // Open map polls of the node.
  int OpenPolls(const key::NodePublic& k);

  // ---- Refusals and records
  // The next n requests of the kind ("/machine/register" or "/machine/map")
  // are answered 429 with this Retry-After header and body "slow down".
  void RateLimit(const std::string& path, int n, const std::string& retry_after);
  // The register and map requests received, in order.
  std::vector<veldcfg::RegisterRequest> RegisterRequests();
  std::vector<veldcfg::MapRequest> MapRequests();

  // ---- Ping answers
  // Where a ping's answers go, recorded under name: a plain HTTP URL of the
  // server, or (noise) one the node reaches over the Noise channel.
  std::string PingURL(const std::string& name, bool noise) const;
  struct PingAnswer {
    std::string method;  // "HEAD" or "POST"
    std::string body;
    bool noise = false;  // came over the Noise channel
  };
  // The answers that reached name's URLs, in order.
  std::vector<PingAnswer> PingAnswers(const std::string& name);

  // ---- Other requests
  std::vector<veldcfg::SetDNSRequest> SetDNSRequests();
  std::vector<veldcfg::SetDeviceAttributesRequest> DeviceAttrRequests();
  std::vector<veldcfg::TokenRequest> IDTokenRequests();
  std::vector<veldcfg::QueryFeatureRequest> FeatureQueries();
  // The web client's session checks: the paths asked ("/machine/webclient/
  // init/SRC/to/SELF" answers {"ID":"webauth-N","URL":...}; ".../wait/SRC/
  // to/SELF/ID" waits until CompleteWebClientAuth(ID), the request's end or
  // Close, then answers with "Complete" set when it was completed).
  std::vector<std::string> WebClientRequests();
  void CompleteWebClientAuth(const std::string& id);
  // The next request of path ("/machine/set-dns", "/machine/set-device-attr",
  // "/machine/id-token", "/machine/feature/query" or "/machine/webclient/")
  // is answered with this status and body.
  void AnswerNext(const std::string& path, int status, std::string body);

  // ---- Key authority
  // The control side of the network lock (keyauthority.h): one chain for
  // the network, checked with the nodes' own authority code. Every map
  // carries its info (head, or disabled) once the lock was switched on;
  // a node's record carries the signature its register request, the
  // lock's initialisation or a "sign" request gave it, and a new node key
  // without an accepted one leaves the node unsigned. A register for a new
  // key of a signed node that brings no signature (or names an expired
  // key) is answered with the node's signature, for the node to re-sign.
  // A test that routes "/machine/vka/" on the Noise mux itself before Start
  // keeps its own handler instead.
  bool VKAEnabled();
  // The chain's head; all zero while the lock was never on.
  vka::AUMHash VKAHead();
  std::vector<vka::Key> VKAKeys();
  // Every update nodes sent with sync send, in order, taken or not.
  std::vector<vka::AUM> VKAUpdatesReceived();
  // The paths of the key-authority requests received, in order.
  std::vector<std::string> VKARequests();
  // Switches. The node's signature altered (so that it authorises
  // nothing) in its record from now on; its peers are told.
  void TamperKeySignature(const key::NodePublic& k);
  // The lock off as though a disablement had been accepted: maps say
  // disabled and a bootstrap hands out secret, right or wrong.
  void ForceVKADisable(platform::json::Bytes secret);
  // While on, maps keep naming the head they named when it was switched on.
  void SetVKALaggingHead(bool on);

  // ---- Restarts
  // The users, auth keys and nodes as JSON, for a server started again to
  // know the network (together with the same machine key, Options).
  std::string SaveState();
  // Takes over a saved network; before Start. Fails on text that is not one.
  Error LoadState(std::string_view saved);

  struct State;

 private:
  Server server_;
  std::shared_ptr<State> st_;
};

}  // namespace vd::testcontrol
