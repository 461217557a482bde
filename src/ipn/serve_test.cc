/*
 * Tests the serve configuration's JSON form, its deep clone, its lookups and its port ranges.
 * Small builders make handlers and web configurations, which the tests place at the top level, in
 * a foreground session and in a service to see which places each query reaches. The query test
 * builds up one configuration step by step, so its later expectations depend on the earlier
 * changes.
 */
#include "ipn/serve.h"

#include <gtest/gtest.h>

namespace vd::ipn {
namespace {

std::shared_ptr<TCPPortHandler> Fwd(std::string target) {
  auto h = std::make_shared<TCPPortHandler>();
  h->TCPForward = std::move(target);
  return h;
}

// The pointer to member picks which string of the handler is set, so one helper covers Text, Proxy
// and Path.
HTTPHandler Handler(std::string HTTPHandler::*field, std::string v) {
  HTTPHandler h;
  h.*field = std::move(v);
  return h;
}

std::shared_ptr<WebServerConfig> Web(std::string mount, HTTPHandler h) {
  auto w = std::make_shared<WebServerConfig>();
  w->Handlers[mount] = std::make_shared<HTTPHandler>(std::move(h));
  return w;
}

TEST(ServeConfig, JSONAndClone) {
  ServeConfig empty;
  // ETag is kept out of the JSON, so the marshalled form is empty and reading it back leaves ETag
  // empty.
  empty.ETag = "abc";
  EXPECT_EQ(json::Marshal(empty), "{}");
  ServeConfig back;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(empty), back));
  EXPECT_EQ(back.ETag, "");

  // The text must survive a round trip byte for byte, including the null web entry, which is kept
  // rather than dropped.
  const std::string golden =
      R"({"TCP":{"443":{"HTTPS":true},"5432":{"TCPForward":"127.0.0.1:5432","ProxyProtocol":2}},)"
      R"("Web":{"node.example:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000","AcceptAppCaps":["x/y"]}}},"none:1":null},)"
      R"("Services":{"svc:web":{"TCP":{"80":{"HTTP":true}},"Tun":true}},"AllowDevivi":{"node.example:443":true},)"
      R"("Foreground":{"sess1":{"TCP":{"443":{"TCPForward":"localhost:8443"}}}}})";
  ServeConfig sc;
  ASSERT_FALSE(json::Unmarshal(golden, sc));
  EXPECT_EQ(json::Marshal(sc), golden);

  sc.ETag = "tag";
  // Clone carries ETag along although JSON leaves it out.
  ServeConfig c = sc.Clone();
  EXPECT_EQ(c.ETag, "tag");
  ASSERT_TRUE(c.Web.contains("none:1"));
  EXPECT_EQ(c.Web.at("none:1"), nullptr);
  // These changes go through the clone's pointers at several depths. If the clone shared any of
  // those handlers, sc would no longer marshal to the golden text.
  c.Web.at("node.example:443")->Handlers.at("/")->AcceptAppCaps.push_back("more");
  c.Foreground.at("sess1")->TCP.at(443)->TCPForward = "changed";
  c.AllowDevivi["other:1"] = true;
  EXPECT_EQ(json::Marshal(sc), golden);

  ServeConfigView v(&sc);
  EXPECT_EQ(v.TCP().size(), 2u);
  EXPECT_TRUE(v.Foreground().contains("sess1"));
}

TEST(ServeConfig, Queries) {
  ServeConfig sc;
  sc.TCP[443] = Fwd("background:443");
  sc.TCP[22] = Fwd("background:22");
  // The test keeps this pointer after storing it in sc, so later changes through fg show up in
  // sc's answers.
  auto fg = std::make_shared<ServeConfig>();
  fg->TCP[443] = Fwd("foreground:443");
  fg->Web["n:443"] = Web("/", Handler(&HTTPHandler::Text, "fg"));
  sc.Foreground["s"] = fg;
  sc.Web["n:443"] = Web("/", Handler(&HTTPHandler::Text, "bg"));
  sc.Web["n:80"] = Web("/", Handler(&HTTPHandler::Text, "bg80"));

  EXPECT_EQ(sc.FindTCP(443)->TCPForward, "foreground:443");
  EXPECT_EQ(sc.FindTCP(22)->TCPForward, "background:22");
  EXPECT_EQ(sc.FindTCP(23), nullptr);
  EXPECT_EQ(sc.FindWeb("n:443")->Handlers.at("/")->Text, "fg");
  EXPECT_EQ(sc.FindWeb("n:80")->Handlers.at("/")->Text, "bg80");

  std::vector<uint16_t> ports;
  sc.TCPs([&](uint16_t p, const TCPPortHandler*) {
    ports.push_back(p);
    return true;
  });
  // Top-level ports come first in ascending order, then the session's, so 443 appears twice
  // although FindTCP picks only one.
  EXPECT_EQ(ports, (std::vector<uint16_t>{22, 443, 443}));
  int seen = 0;
  // fn returns true on the first call and false on the second, which must be the last.
  sc.Webs([&](const HostPort&, const WebServerConfig*) { return ++seen < 2; });
  EXPECT_EQ(seen, 2) << "stops early";

  // Ingress: entries with false values count for HasAllowDevivi only.
  sc.AllowDevivi["n:443"] = false;
  EXPECT_TRUE(sc.HasAllowDevivi());
  EXPECT_FALSE(sc.IsDeviviOn());
  EXPECT_FALSE(sc.HasDeviviForTarget("n:443"));
  fg->AllowDevivi["n:8443"] = true;
  EXPECT_TRUE(sc.IsDeviviOn());
  EXPECT_TRUE(sc.HasDeviviForTarget("n:8443"));

  EXPECT_FALSE(sc.HasPathHandler());
  EXPECT_FALSE(sc.IsServingUnixAny());
  auto svc = std::make_shared<ServiceConfig>();
  svc->Web["svc:443"] = Web("/", Handler(&HTTPHandler::Proxy, "UNIX:/tmp/sock"));
  sc.Services[veldcfg::ServiceName("svc:a")] = svc;
  EXPECT_FALSE(sc.IsServingUnixAny()) << "the prefix is case-sensitive";
  // The bare prefix is enough, and the match is found inside a service's web handlers.
  svc->Web["svc:443"]->Handlers.at("/")->Proxy = "unix:";
  EXPECT_TRUE(sc.IsServingUnixAny());
  svc->Web["svc:80"] = Web("/files", Handler(&HTTPHandler::Path, "/srv"));
  EXPECT_TRUE(sc.HasPathHandler());
  svc->TCP[8080] = Fwd("x");
  EXPECT_EQ(sc.FindServiceTCP(veldcfg::ServiceName("svc:a"), 8080)->TCPForward, "x");
  EXPECT_EQ(sc.FindServiceTCP(veldcfg::ServiceName("svc:b"), 8080), nullptr);
  EXPECT_NE(sc.FindServiceWeb(veldcfg::ServiceName("svc:a"), "svc:80"), nullptr);

  ServeConfig unix_fwd;
  unix_fwd.TCP[1] = Fwd("unix:/run/x");
  EXPECT_TRUE(unix_fwd.IsServingUnixAny());
}

TEST(ServiceConfig, PortRange) {
  ServiceConfig s;
  EXPECT_TRUE(s.ServicePortRange().empty());
  // The ports are inserted out of order and with a 0, which must not appear in the result.
  for (uint16_t p : {445, 80, 443, 0, 444}) s.TCP[p] = std::make_shared<TCPPortHandler>();
  EXPECT_EQ(json::Marshal(s.ServicePortRange()), R"(["tcp:80","tcp:443-445"])");
  // The TCP ports are still set, but Tun replaces them with the single full range.
  s.Tun = true;
  EXPECT_EQ(json::Marshal(s.ServicePortRange()), R"(["*"])");
}

}  // namespace
}  // namespace vd::ipn
