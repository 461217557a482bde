#include "drive/drive.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vd::drive {
namespace {

TEST(Share, NormalizeName) {
  auto ok = NormalizeShareName("  My Docs (2)  ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "my docs (2)");
  for (const char* bad : {"my-docs", "   ", "", "ü"}) {
    auto r = NormalizeShareName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(platform::Is(r.error(), ErrInvalidShareName));
  }
}

json::List<json::RawMessage> Grants(std::initializer_list<const char*> texts) {
  json::List<json::RawMessage> out = json::List<json::RawMessage>::Empty();
  for (const char* t : texts) out.push_back(json::RawMessage(t));
  return out;
}

TEST(Share, Permissions) {
  for (auto grants : {Grants({R"({"shares":["a","b"],"access":"ro"})", R"({"Shares":["a"],"ACCESS":"rw"})"}),
                      Grants({R"({"shares":["a"],"access":"rw"})", R"({"shares":["a","b"],"access":"ro"})"})}) {
    auto p = ParsePermissions(grants);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->at("a"), Permission::ReadWrite);
    EXPECT_EQ(p->at("b"), Permission::ReadOnly);
  }
  auto bad = ParsePermissions(Grants({R"({"shares":["a"]})", "[1,2]"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("unmarshal raw grants [1,2]: ", 0), 0u) << bad.error().Message();
}

TEST(Share, CompareEqualClone) {
  auto a = std::make_shared<Share>(Share{"a", "/x", "", {}});
  auto b = std::make_shared<Share>(Share{"b", "/y", "", {}});
  std::vector<std::shared_ptr<Share>> l = {b, nullptr, a};
  std::sort(l.begin(), l.end(), [](auto& x, auto& y) { return CompareShares(x, y) < 0; });
  EXPECT_EQ(l[0], nullptr);
  EXPECT_EQ(l[1], a);
  EXPECT_EQ(l[2], b);

  Share s{"docs", "/home/u/docs", "u", json::Bytes{1, 2, 3}};
  Share c = s.Clone();
  EXPECT_TRUE(SharesEqual(&s, &c));
  c.BookmarkData[0] = 9;
  EXPECT_EQ(s.BookmarkData[0], 1);
  EXPECT_FALSE(SharesEqual(&s, &c));
  EXPECT_FALSE(SharesEqual(&s, nullptr));
  EXPECT_TRUE(SharesEqual(nullptr, nullptr));
  Share nil_bm{"docs", "/home/u/docs", "u", {}};
  Share empty_bm{"docs", "/home/u/docs", "u", json::Bytes::Empty()};
  EXPECT_TRUE(ShareViewsEqual(ShareView(&nil_bm), ShareView(&empty_bm)));

  EXPECT_EQ(json::Marshal(s), R"({"name":"docs","path":"/home/u/docs","who":"u","bookmarkData":"AQID"})");
  EXPECT_EQ(json::Marshal(Share{}), "{}");
  EXPECT_EQ(json::Marshal(ShareView()), "null");
  ShareView v(&s);
  EXPECT_EQ(json::Unmarshal(R"({"name":"x"})", v).Message(), "already initialized");
  ShareView fresh;
  ASSERT_FALSE(json::Unmarshal(R"({"name":"x"})", fresh));
  EXPECT_EQ(fresh.Name(), "x");
}

}  // namespace
}  // namespace vd::drive
