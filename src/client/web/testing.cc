/*
 * Supplies the canned requests, node status and whois records that tests feed the web server, with
 * user 7 as both node owner and default caller, and reads counter names back out of the uploads
 * the fake local API collected.
 */
#include "client/web/testing.h"

namespace vd::web::webtest {

std::vector<std::string> FakeLocalAPI::Counters() const {
  platform::MutexLock lock(mu_);
  std::vector<std::string> names;
  for (const std::string& body : counters_) {
    size_t at = body.find("\"name\":\"");
    // An upload without a name is skipped. Otherwise at moves past the 8 characters of "name":" to
    // the value, so {"name":"x_start"} gives x_start; a body yields just its first name.
    if (at == std::string::npos) continue;
    at += 8;
    names.push_back(body.substr(at, body.find('"', at) - at));
  }
  return names;
}

http::Request MakeRequest(std::string method, std::string target, std::string host, std::string remote,
                          std::string body) {
  http::Request r;
  r.method = std::move(method);
  auto u = http::ParseRequestURI(target);
  EXPECT_TRUE(u) << target;
  // A target that does not parse marks the test failed without stopping it; r.url then keeps its
  // default.
  if (u) r.url = *u;
  r.request_uri = target;
  r.host = std::move(host);
  r.remote_addr = std::move(remote);
  // The size is read before the next line moves body away.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = http::StringBody(std::move(body));
  r.ctx = platform::Background();
  return r;
}

ipnstate::Status SelfStatus(std::vector<std::string> tags) {
  ipnstate::Status st;
  st.Version = "1.2.3-tabc";
  st.BackendState = "Running";
  st.Self = std::make_shared<ipnstate::PeerStatus>();
  st.Self->ID = veldcfg::StableNodeID("nSELF");
  st.Self->UserID = veldcfg::UserID(7);
  st.Self->DNSName = "box.example.veld.net.";
  st.Self->OS = "linux";
  st.Self->VeldrosinIPs = {MustParseAddr("100.64.0.1"), MustParseAddr("fd7a:115c:a1e0::1")};
  if (!tags.empty()) st.Self->Tags = std::make_shared<platform::json::List<std::string>>(tags);
  return st;
}

apitype::WhoIsResponse Caller(int64_t user, std::string stable, std::vector<std::string> tags) {
  apitype::WhoIsResponse w;
  w.Node = std::make_shared<veldcfg::Node>();
  w.Node->ID = veldcfg::NodeID(21);
  w.Node->StableID = veldcfg::StableNodeID(stable);
  w.Node->Name = "laptop.example.veld.net.";
  w.Node->Addresses = {platform::net::MustParsePrefix("100.64.0.2/32")};
  w.Node->Tags = platform::json::List<std::string>(tags);
  // No tags become a nil list, not an empty one.
  if (tags.empty()) w.Node->Tags.SetNil();
  w.UserProfile = std::make_shared<veldcfg::UserProfile>();
  w.UserProfile->ID = veldcfg::UserID(user);
  w.UserProfile->LoginName = "ann@example.com";
  return w;
}

}  // namespace vd::web::webtest
