#include "platform/json/shared_string.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

TEST(SharedStringTest, EqualTextsShareOneCopyUntilTheLastHolderGoes) {
  const size_t base = SharedString::TableSize();
  {
    SharedString a(std::string("shared-string-test-os"));
    SharedString b("shared-string-test-os");
    SharedString c = a;
    EXPECT_EQ(&a.str(), &b.str());
    EXPECT_EQ(&a.str(), &c.str());
    EXPECT_EQ(SharedString::TableSize(), base + 1);
    a = "shared-string-test-other";
    EXPECT_EQ(SharedString::TableSize(), base + 2);
    EXPECT_EQ(b, "shared-string-test-os");  // b and c still hold the first text
    EXPECT_EQ(c, b);
    b.clear();
    c = SharedString();
    EXPECT_EQ(SharedString::TableSize(), base + 1);
    SharedString moved = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    EXPECT_EQ(moved, "shared-string-test-other");
  }
  EXPECT_EQ(SharedString::TableSize(), base);
  // The empty text takes no entry.
  SharedString e(""), f;
  EXPECT_EQ(SharedString::TableSize(), base);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e, f);
  EXPECT_EQ(e.str(), "");
  EXPECT_STREQ(e.c_str(), "");
}

TEST(SharedStringTest, ReadsAndComparesAsAString) {
  const SharedString s("windows");
  const std::string std_s = "windows";
  const std::string_view sv = "windows";
  EXPECT_TRUE(s == "windows");
  EXPECT_TRUE(s == std_s);
  EXPECT_TRUE(std_s == s);
  EXPECT_TRUE(s == sv);
  EXPECT_FALSE(s == "window");
  EXPECT_TRUE(s != "linux");
  EXPECT_TRUE(s > "linux");
  EXPECT_TRUE(SharedString("a") < SharedString("b"));
  EXPECT_TRUE(SharedString() < SharedString("a"));
  EXPECT_EQ(s.size(), 7u);
  EXPECT_TRUE(s.starts_with("win"));
  EXPECT_TRUE(s.ends_with("dows"));
  EXPECT_EQ(s + ".", "windows.");
  EXPECT_EQ("os " + s, "os windows");
  const std::string& ref = s;
  EXPECT_EQ(ref, "windows");
  EXPECT_EQ(std::hash<SharedString>{}(s), std::hash<std::string_view>{}("windows"));
  std::map<SharedString, int> ordered{{"b", 2}, {"a", 1}, {"", 0}};
  std::string keys;
  for (const auto& [k, v] : ordered) keys += "[" + k + "]";
  EXPECT_EQ(keys, "[][a][b]");
}

// One record with plain strings, one with shared texts, under one name so
// that their errors read alike.
namespace plain {
struct Rec {
  std::string OS;
  std::string Hostname;
  std::string Extra;
  VD_JSON_RECORD(Rec, (OS, OmitZero), (Hostname), (Extra, OmitEmpty))
};
}  // namespace plain
namespace shared {
struct Rec {
  SharedString OS;
  SharedString Hostname;
  SharedString Extra;
  VD_JSON_RECORD(Rec, (OS, OmitZero), (Hostname), (Extra, OmitEmpty))
};
}  // namespace shared

// A record with shared texts writes and reads exactly what the same record
// with plain strings does, errors included.
TEST(SharedStringTest, JSONIsThatOfAPlainString) {
  const struct {
    std::string input;
  } cases[] = {
      {R"({"OS":"linux","Hostname":"a<b>&\u00e9\n","Extra":"x"})"},
      {R"({"Hostname":""})"},
      {R"({"OS":"","Hostname":"h","Extra":""})"},
      {R"({"OS":null,"Hostname":"h"})"},
      {R"({"OS":7,"Hostname":"h"})"},
      {R"({"Hostname":["h"]})"},
  };
  for (const auto& c : cases) {
    plain::Rec p{"before", "before", "before"};
    shared::Rec s{"before", "before", "before"};
    const Error perr = Unmarshal(c.input, p);
    const Error serr = Unmarshal(c.input, s);
    EXPECT_EQ(perr.Message(), serr.Message()) << c.input;
    EXPECT_EQ(s.OS, p.OS) << c.input;
    EXPECT_EQ(s.Hostname, p.Hostname) << c.input;
    EXPECT_EQ(s.Extra, p.Extra) << c.input;
    EXPECT_EQ(Marshal(s), Marshal(p)) << c.input;
  }
  shared::Rec s;
  s.Hostname = "desk";
  EXPECT_EQ(Marshal(s), R"({"Hostname":"desk"})");
  const shared::Rec::View v(&s);
  const std::string_view host = v.Hostname();
  EXPECT_EQ(host, "desk");
  EXPECT_TRUE(DeepEqual(s, DeepCopy(s)));
}

// Threads making and dropping the same few texts leave the table as it was
// and never see another text's bytes (the sanitizer builds watch the frees).
TEST(SharedStringTest, ConcurrentHoldersAndDropsKeepTheTableExact) {
  const size_t base = SharedString::TableSize();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string text = "concurrent-" + std::to_string((i + t) % 7);
        SharedString a(text);
        SharedString b = a;
        if (b != text || a.str() != text) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(SharedString::TableSize(), base);
}

}  // namespace
}  // namespace vd::platform::json
