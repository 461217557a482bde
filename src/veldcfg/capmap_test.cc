/*
 * Feeds small JSON texts through the capability and service types and checks typed reads, map
 * equality, name validation and the exact JSON written back. Caps builds most of the capability
 * maps and reports a text that does not parse. A platform::Error is true when it holds an error,
 * so EXPECT_FALSE around Unmarshal or Validate means success, while typed reads return a Result
 * that is asked with ok(). The expected texts are compared byte for byte, so member order and omit
 * flags are part of what is checked.
 */
#include "veldcfg/capmap.h"

#include <gtest/gtest.h>

#include "util/vizerror/vizerror.h"

namespace vd::veldcfg {
namespace {

// Uses EXPECT because ASSERT macros return without a value, which a function returning a map
// cannot do. After a failed parse the caller still gets m and goes on.
NodeCapMap Caps(std::string_view js) {
  NodeCapMap m;
  EXPECT_FALSE(json::Unmarshal(js, m)) << js;
  return m;
}

TEST(CapMap, TypedDecode) {
  NodeCapMap m = Caps(R"({"a":["x","y"],"mixed":["s",3],"none":[],"null":null})");
  // An absent name succeeds with an empty list, just like "none" below, so a typed read cannot
  // tell the two apart; HasCapability can.
  auto absent = UnmarshalNodeCapJSON<std::string>(m, "missing");
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());

  auto a = UnmarshalNodeCapViewJSON<std::string>(json::ViewOf(m), "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->vec(), (std::vector<std::string>{"x", "y"}));

  // "s" decodes first and is then discarded, because 3 is not a string and its error replaces the
  // whole list.
  auto mixed = UnmarshalNodeCapJSON<std::string>(m, "mixed");
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().Message().find("number"), std::string::npos) << mixed.error().Message();

  auto none = UnmarshalNodeCapJSON<std::string>(m, "none");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  PeerCapMap pm;
  pm["none"] = json::List<RawMessage>::Empty();
  EXPECT_TRUE(HasCapability(pm, "none"));
  EXPECT_FALSE(HasCapability(pm, "other"));

  // Records: the service-host mapping and app connectors.
  NodeCapMap hosts = Caps(R"({"service-host":[{"svc:web":["100.100.0.1","fd7a::1"]}]})");
  auto ipm = UnmarshalNodeCapJSON<ServiceIPMappings>(hosts, std::string(kNodeAttrServiceHost));
  ASSERT_TRUE(ipm.ok());
  // The capability holds a list with one mapping in it: [0] takes the mapping, at() the service
  // and [1] its second address.
  EXPECT_EQ((*ipm)[0].at(ServiceName("svc:web"))[1].String(), "fd7a::1");
  PeerCapMap ac;
  ASSERT_FALSE(json::Unmarshal(R"({"ac":[{"name":"n","domains":["a.example"],"routes":["10.0.0.0/8"]}]})", ac));
  auto attrs = UnmarshalCapJSON<AppConnectorAttr>(ac, "ac");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ((*attrs)[0].Routes[0].String(), "10.0.0.0/8");
  EXPECT_EQ(json::Marshal((*attrs)[0]), R"({"name":"n","domains":["a.example"],"routes":["10.0.0.0/8"]})");
}

TEST(CapMap, Equal) {
  // Key order does not matter, but the order of values under one key does, as the next check
  // shows.
  EXPECT_TRUE(NodeCapMapEqual(Caps(R"({"a":["1"],"b":[]})"), Caps(R"({"b":[],"a":["1"]})")));
  EXPECT_FALSE(NodeCapMapEqual(Caps(R"({"a":["1","2"]})"), Caps(R"({"a":["2","1"]})")));
  // The extra key "b" makes the maps differ although its list is null. When both sides have the
  // key, null and [] count as the same list, as the last check shows.
  EXPECT_FALSE(NodeCapMapEqual(Caps(R"({"a":["1"]})"), Caps(R"({"a":["1"],"b":null})")));
  EXPECT_TRUE(NodeCapMapEqual(NodeCapMap(), NodeCapMap::Empty()));
  EXPECT_TRUE(NodeCapMapEqual(Caps(R"({"a":null})"), Caps(R"({"a":[]})")));
}

struct Holder {
  RawMessage M;
  VD_JSON_RECORD(Holder, (M))
};

TEST(RawMessage, JSON) {
  // A RawMessage that was never set is written as null, which keeps the surrounding object valid
  // JSON.
  EXPECT_EQ(json::Marshal(Holder{}), R"({"M":null})");
  Holder h;
  ASSERT_FALSE(json::Unmarshal(R"({"M":{"k":[1,"v"]}})", h));
  EXPECT_EQ(h.M.Text(), R"({"k":[1,"v"]})");
  EXPECT_EQ(json::Marshal(h), R"({"M":{"k":[1,"v"]}})");
}

// A map written and read back (as the network-map cache does, compact or
// indented) holds the same texts, so it compares equal to the original.
TEST(CapMap, EqualAfterWriteAndRead) {
  // The space before the colon, the escapes and the trailing zero of 1.50 are spellings that a
  // decode and re-encode of the values could change. The comparison is by text, so they have to
  // survive both writers.
  NodeCapMap m = Caps(R"({"a":[{"x" : "\u00e9\/<"}, 1.50],"b":[],"c":["\ud83d\ude00"]})");
  for (bool indented : {false, true}) {
    std::string written = indented ? json::MarshalIndent(m, "", "\t") : json::Marshal(m);
    NodeCapMap back = Caps(written);
    EXPECT_TRUE(NodeCapMapEqual(m, back)) << written;
    EXPECT_EQ(back.at("a")[0].Text(), R"({"x" : "\u00e9\/<"})");
  }
}

TEST(ServiceName, Validate) {
  EXPECT_FALSE(ServiceName("svc:web").Validate());
  // One byte over the limit of 63 for the label; the "svc:" prefix is not part of that count.
  std::string long_label = "svc:" + std::string(64, 'a');
  struct Case {
    std::string in;
    std::string err;  // substring
  } cases[] = {
      {"svc:", "\"svc:\" is not a valid service name: must not be empty after the 'svc:' prefix"},
      {"web", "\"web\" is not a valid service name: must start with 'svc:'"},
      {"svcx:web", "must start with 'svc:'"},
      {long_label, "too long"},
      {"svc:-web", ""},
  };
  for (const Case& c : cases) {
    platform::Error err = ServiceName(c.in).Validate();
    ASSERT_TRUE(err) << c.in;
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.in << ": " << err.Message();
  }
  EXPECT_NE(vizerror::As(ServiceName("web").Validate()), nullptr);
}

TEST(Services, JSON) {
  VIPService s;
  s.Name = ServiceName("svc:web");
  EXPECT_EQ(json::Marshal(s), R"({"Name":"svc:web","Ports":null,"Active":false})");
  s.Ports = {ProtoPortRange{ipproto::TCP, {443, 443}}};
  VIPService c = s.Clone();
  // The clone's list must be its own, so growing it to two entries leaves the source at one.
  c.Ports.push_back(ProtoPortRange{});
  EXPECT_EQ(s.Ports.size(), 1u);

  C2NVIPServicesResponse resp;
  EXPECT_EQ(json::Marshal(resp), R"({"ServicesHash":""})");
  resp.VIPServices = {std::make_shared<VIPService>(s)};
  EXPECT_EQ(json::Marshal(resp),
            R"({"VIPServices":[{"Name":"svc:web","Ports":["tcp:443"],"Active":false}],"ServicesHash":""})");

  ServiceDetails d;
  d.Name = ServiceName("svc:db");
  EXPECT_EQ(json::Marshal(d), R"({"Name":"svc:db"})");
  // Both lists are now empty but no longer null. Addrs is marked OmitEmpty and disappears, while
  // Actions is marked OmitZero, which drops just a null list, so it is written as [].
  d.Actions = json::List<ServiceAction>::Empty();
  d.Addrs = json::List<platform::net::Addr>::Empty();
  EXPECT_EQ(json::Marshal(d), R"({"Name":"svc:db","Actions":[]})");
  ServiceDetails back;
  ASSERT_FALSE(json::Unmarshal(R"({"Name":"svc:db","Addrs":["100.1.2.3"],"Actions":[{"Type":"open","Port":80,"Attributes":{"x":true}}]})", back));
  EXPECT_EQ(json::Marshal(back), R"({"Name":"svc:db","Addrs":["100.1.2.3"],"Actions":[{"Type":"open","Port":80,"Attributes":{"x":true}}]})");
  EXPECT_TRUE(json::Unmarshal(R"({"Addrs":["bad"]})", back));
}

}  // namespace
}  // namespace vd::veldcfg
