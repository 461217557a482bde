/*
 * Pins the exact results and error texts of region number parsing, the order of region numbers,
 * the relay check, and the JSON form of a relay map. The JSON test decodes one fixed text, encodes
 * it again and expects the same bytes, then changes a clone to show that the source map stays as
 * it was. The last test feeds JSON of the wrong shape, which decoding has to refuse.
 */
#include "veldcfg/derpmap.h"

#include <gtest/gtest.h>

namespace vd::veldcfg {
namespace {

TEST(DERPRegionID, Parse) {
  struct Good {
    const char* in;
    DERPRegionID want;
  } good[] = {{"1", 1}, {"9007199254740991", kMaxDERPRegionID}, {"+7", 7}, {"+9007199254740991", kMaxDERPRegionID}};
  // The upper bound 9007199254740991 is 2^53-1 and still passes; one more is in the list of
  // refused texts below, where it parses as a number but fails the range check.
  for (const Good& c : good) {
    auto r = ParseDERPRegionID(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string in;
    std::string err;
  } bad[] = {
      {"0", "invalid region ID: 0"},
      {"+0", "invalid region ID: +0"},
      {"9007199254740992", "invalid region ID: 9007199254740992"},
      {"-1", "invalid region ID: -1"},
      {"x1", "strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {"+", "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"+-1", "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {"++1", "strconv.ParseInt: parsing \"++1\": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  // The message is compared whole, so the cases also tell apart the three ways to fail: bad
  // syntax, a number too large for int64, and a number outside the region range.
  for (const Bad& c : bad) {
    auto r = ParseDERPRegionID(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

std::shared_ptr<DERPNode> Server(std::string name, bool stun_only) {
  auto n = std::make_shared<DERPNode>();
  n->Name = std::move(name);
  n->RegionID = 1;
  n->STUNOnly = stun_only;
  return n;
}

TEST(DERPMap, RegionIDsAndCanServe) {
  DERPMap m;
  EXPECT_TRUE(m.RegionIDs().empty());
  // Inserted out of order, so the ascending result below can only come from the map's own
  // ordering.
  for (DERPRegionID id : {900, 1, 17}) {
    auto r = std::make_shared<DERPRegion>();
    r->RegionID = id;
    m.Regions[id] = r;
  }
  EXPECT_EQ(m.RegionIDs(), (std::vector<DERPRegionID>{1, 17, 900}));

  DERPRegion r;
  // A region without servers cannot relay, and neither can one whose servers are all STUN-only;
  // adding the single full server "c" turns the answer.
  EXPECT_FALSE(CanServeDERP(DERPRegionView(&r)));
  r.Nodes = {Server("a", true), Server("b", true)};
  EXPECT_FALSE(CanServeDERP(DERPRegionView(&r)));
  r.Nodes.push_back(Server("c", false));
  EXPECT_TRUE(CanServeDERP(DERPRegionView(&r)));
  // A view of no region gives false instead of being dereferenced.
  EXPECT_FALSE(CanServeDERP(DERPRegionView()));
  EXPECT_EQ(DERPRegionView(&r).Nodes().At(2).Name(), "c");
}

TEST(DERPMap, JSON) {
  DERPMap empty;
  // Regions is written even when absent, as null, because its record entry has no OmitEmpty; the
  // other two members vanish.
  EXPECT_EQ(json::Marshal(empty), R"({"Regions":null})");

  // Holds a null server and a null region on purpose, since both must survive decoding and
  // encoding. The zero Longitude is left out, while a STUNPort of -1 is kept because it is not
  // zero.
  const std::string golden =
      R"({"HomeParams":{"RegionScore":{"1":0.5,"10":2}},"Regions":{"1":{"RegionID":1,"RegionCode":"fra",)"
      R"("RegionName":"Frankfurt","Latitude":50.1,"Nodes":[{"Name":"1a","RegionID":1,"HostName":"r1.example",)"
      R"("IPv4":"none","STUNPort":-1,"CanPort80":true},null]},"2":null},"omitDefaultRegions":true})";
  DERPMap m;
  // Unmarshal returns an error that is true on failure, so false means that decoding succeeded.
  ASSERT_FALSE(json::Unmarshal(golden, m));
  ASSERT_TRUE(m.HomeParams);
  EXPECT_EQ(m.HomeParams->RegionScore.at(10), 2);
  ASSERT_EQ(m.Regions.size(), 2u);
  EXPECT_EQ(m.Regions.at(2), nullptr);
  EXPECT_EQ(m.Regions.at(1)->Nodes.size(), 2u);
  EXPECT_EQ(m.Regions.at(1)->Nodes[0]->STUNPort, -1);
  EXPECT_EQ(json::Marshal(m), golden);

  // A clone owns new regions and servers; a null region stays null.
  DERPMap c = m.Clone();
  EXPECT_EQ(c, m);
  EXPECT_NE(c.Regions.at(1).get(), m.Regions.at(1).get());
  EXPECT_NE(c.Regions.at(1)->Nodes[0].get(), m.Regions.at(1)->Nodes[0].get());
  EXPECT_NE(c.HomeParams.get(), m.HomeParams.get());
  // Writes through the clone's pointers; had the clone shared a server or the home parameters, the
  // checks on m below would see the change.
  c.Regions.at(1)->Nodes[0]->HostName = "changed";
  c.HomeParams->RegionScore[3] = 1;
  EXPECT_EQ(m.Regions.at(1)->Nodes[0]->HostName, "r1.example");
  EXPECT_FALSE(m.HomeParams->RegionScore.contains(3));
  EXPECT_EQ(c.Regions.at(2), nullptr);
  EXPECT_EQ(json::Marshal(m), golden);
}

TEST(DERPMap, HostileInput) {
  // In turn: a region key that is no number, a list where a map belongs, an object where a list
  // belongs, a quoted number, and an exponent form for an integer field.
  for (const char* in : {R"({"Regions":{"x":{}}})", R"({"Regions":[1]})", R"({"Regions":{"1":{"Nodes":{}}}})",
                         R"({"Regions":{"1":{"RegionID":"1"}}})", R"({"Regions":{"1":{"Nodes":[{"STUNPort":1e3}]}}})"}) {
    DERPMap m;
    EXPECT_TRUE(json::Unmarshal(std::string_view(in), m)) << in;
  }
}

}  // namespace
}  // namespace vd::veldcfg
