// Views that own their record, views held inside records, and the JSON and
// equality rules of views.
#include <gtest/gtest.h>

#include <thread>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

struct Host {
  std::string Name;
  List<std::string> Tags;
  VD_JSON_RECORD(Host, (Name), (Tags, OmitEmpty))
};

// A record with an equality rule of its own: nil and empty lists are equal.
struct Loose {
  List<int> Ports;
  bool Equal(const Loose& o) const { return SameElements(Ports, o.Ports); }
  VD_JSON_RECORD(Loose, (Ports))
};

// A record that holds views: they are shared by Clone, not copied.
struct Machine {
  std::string ID;
  Host::View Hostinfo;
  List<Host::View> Peers;
  std::optional<int> Port;
  Map<std::string, List<int>> Caps;
  VD_JSON_RECORD(Machine, (ID), (Hostinfo, OmitZero), (Peers), (Port, OmitEmpty), (Caps, OmitEmpty))
};

TEST(ViewTest, OwnedViewOutlivesItsSourceAcrossThreads) {
  Host::View v;
  {
    Host h{"a", {"x", "y"}};
    v = NewView(std::move(h));
  }
  ASSERT_TRUE(v.valid());
  std::string seen;
  std::thread t([copy = v, &seen] { seen = std::string(copy.Name()) + std::to_string(copy.Tags().size()); });
  t.join();
  EXPECT_EQ(seen, "a2");
  EXPECT_EQ(Marshal(v), R"({"Name":"a","Tags":["x","y"]})");
  EXPECT_EQ(Marshal(Host::View()), "null");
}

TEST(ViewTest, UnmarshalFillsOnlyAnEmptyView) {
  Host::View v;
  ASSERT_FALSE(Unmarshal(R"({"Name":"n","Tags":[]})", v));
  ASSERT_TRUE(v.valid());
  EXPECT_EQ(v.Name(), "n");
  EXPECT_FALSE(v.Tags().IsNil());

  Error err = Unmarshal(R"({"Name":"other"})", v);
  EXPECT_TRUE(Is(err, detail::ErrViewAlreadyInitialized));
  EXPECT_EQ(err.Message(), "already initialized");
  EXPECT_EQ(v.Name(), "n");

  // A decode error passes through unchanged and leaves the view empty.
  Host::View bad;
  Host plain;
  Error want = Unmarshal(R"({"Name":7})", plain);
  err = Unmarshal(R"({"Name":7})", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), want.Message());
  EXPECT_FALSE(bad.valid());
}

TEST(ViewTest, EqualUsesTheRecordsOwnRule) {
  Loose nil_ports, empty_ports{List<int>::Empty()}, one{{1}};
  EXPECT_FALSE(nil_ports == empty_ports);  // declared equality keeps them apart
  EXPECT_TRUE(Loose::View(&nil_ports).Equal(Loose::View(&empty_ports)));
  EXPECT_FALSE(Loose::View(&nil_ports).Equal(Loose::View(&one)));
  EXPECT_TRUE(Loose::View().Equal(Loose::View()));
  EXPECT_FALSE(Loose::View(&one).Equal(Loose::View()));
  Host a{"a", {}}, a2{"a", {}}, b{"b", {}};
  EXPECT_TRUE(Host::View(&a) == Host::View(&a2));
  EXPECT_FALSE(Host::View(&a) == Host::View(&b));
}

TEST(ViewTest, RecordsHoldingViews) {
  Machine m;
  m.ID = "m1";
  m.Hostinfo = NewView(Host{"h", {"t"}});
  m.Peers.push_back(NewView(Host{"p1", {}}));
  m.Port = 80;
  m.Caps["c"] = List<int>{1};

  Machine c = m.Clone();
  EXPECT_TRUE(c == m);
  EXPECT_EQ(c.Hostinfo.get(), m.Hostinfo.get());  // shared, not copied
  EXPECT_EQ(c.Peers[0].get(), m.Peers[0].get());
  *c.Port = 81;
  c.Caps["c"].push_back(2);
  EXPECT_EQ(*m.Port, 80);
  EXPECT_EQ(m.Caps.at("c").size(), 1u);

  const std::string text = Marshal(m);
  EXPECT_EQ(text, R"({"ID":"m1","Hostinfo":{"Name":"h","Tags":["t"]},"Peers":[{"Name":"p1"}],"Port":80,)"
                  R"("Caps":{"c":[1]}})");
  Machine back;
  ASSERT_FALSE(Unmarshal(text, back));
  EXPECT_TRUE(back == m);  // views compare the records they show
  EXPECT_NE(back.Hostinfo.get(), m.Hostinfo.get());

  // An empty view is the zero value: left out by OmitZero.
  Machine bare;
  EXPECT_EQ(Marshal(bare), R"({"ID":"","Peers":null})");
  // Decoding into a record whose view is set refuses to replace it.
  EXPECT_TRUE(Is(Unmarshal(R"({"Hostinfo":{"Name":"x"}})", back), detail::ErrViewAlreadyInitialized));
  EXPECT_EQ(back.Hostinfo.Name(), "h");
}

}  // namespace
}  // namespace vd::platform::json
