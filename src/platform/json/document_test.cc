/*
 * Checks Document::Parse from the outside: the tree, texts and source spans it yields, the
 * malformed inputs it refuses, the nesting limit, and long strings with escapes. Successful parses
 * are read back through Root, Find and the iterators, so these are tested along with the builder.
 * Each source string outlives the nodes read from it, because unescaped text and raw spans point
 * into it.
 */
#include "platform/json/document.h"

#include <gtest/gtest.h>

#include <string>

namespace vd::platform::json {
namespace {

TEST(DocumentTest, TreeTextsAndSpans) {
  std::string src = R"( {"a": [1, -2.5e3, true, null], "esc\"aped": "x\u00e9\n", "o": {}, "": "plain"} )";
  Document doc;
  ASSERT_FALSE(doc.Parse(src));
  Node root = doc.Root();
  ASSERT_EQ(root.kind(), Kind::kObject);
  EXPECT_EQ(root.Size(), 4u);
  // The source has one space at each end, which the root's span must leave out.
  EXPECT_EQ(root.Raw(), src.substr(1, src.size() - 2));

  std::vector<std::string> keys;
  for (const Node::Member& m : root.Members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "esc\"aped", "o", ""}));

  Node a = root.Find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Raw(), "[1, -2.5e3, true, null]");
  std::vector<std::string> raws;
  for (Node e : a.Elements()) raws.emplace_back(e.Raw());
  EXPECT_EQ(raws, (std::vector<std::string>{"1", "-2.5e3", "true", "null"}));
  EXPECT_EQ(root.Find("esc\"aped").Text(), "x\xc3\xa9\n");
  EXPECT_EQ(root.Find("esc\"aped").Raw(), R"("x\u00e9\n")");
  EXPECT_EQ(root.Find("o").Raw(), "{}");
  EXPECT_EQ(root.Find("").Text(), "plain");
  EXPECT_FALSE(root.Find("missing"));
}

TEST(DocumentTest, RefusesMalformedInput) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,2",
      R"({"a":)",
      R"("abc)",
      "tru",
      "[1,]",
      R"({"a":1,})",
      "{'a':1}",
      "[1] x",
      "1 2",
      "// c\n1",
      "01",
      "1.",
      "-",
      "NaN",
      "[\"\x01\"]",              // raw control character in a string
      "\"\xff\"",                // invalid UTF-8
      "\"\xc3\"",                // truncated UTF-8
      "\"\xed\xa0\x80\"",        // encoded surrogate
      R"("\x")",                 // bad escape
      R"("\u12")",               // short \u escape
  };
  for (const std::string& c : cases) {
    Document doc;
    Error err = doc.Parse(c);
    EXPECT_TRUE(err) << "accepted: " << c;
  }
  Document doc;
  // A plain error isn't enough here: truncation must be recognisable by its own error value.
  EXPECT_TRUE(Is(doc.Parse("[1, 2"), ErrUnexpectedEnd));
}

TEST(DocumentTest, DepthLimit) {
  Document doc;
  std::string ok = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_FALSE(doc.Parse(ok));
  // The second depth is far past the limit, so it also shows that the parser stops early instead
  // of recursing through all the input.
  for (size_t depth : {size_t(kMaxDepth + 1), size_t(200000)}) {
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Error err = doc.Parse(deep);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("depth"), std::string::npos) << err.Message();
  }
  // The second brace stands where a key is required, so only a refusal is expected, not the depth
  // message.
  std::string open_only(100000, '{');
  EXPECT_TRUE(doc.Parse(open_only));
}

TEST(DocumentTest, LongStringsWithEscapesAcrossParts) {
  // Long strings mixing escapes make the parser hand the text over in parts.
  std::string text;
  // Every seventh step, from 0 on, adds an escape: 715 escapes and 4285 pairs make 10000 source
  // bytes and 9285 decoded ones.
  for (int i = 0; i < 5000; ++i) text += i % 7 ? "ab" : "\\n";
  std::string src = "[\"" + text + "\", 7]";
  Document doc;
  ASSERT_FALSE(doc.Parse(src));
  Node s = *doc.Root().Elements().begin();
  std::string want;
  for (int i = 0; i < 5000; ++i) want += i % 7 ? "ab" : "\n";
  EXPECT_EQ(s.Text(), want);
  EXPECT_EQ(s.Raw(), "\"" + text + "\"");
  auto it = doc.Root().Elements().begin();
  ++it;
  // Reading 7 correctly proves that the cursor landed just past the long string's closing quote.
  EXPECT_EQ((*it).Raw(), "7");
}

}  // namespace
}  // namespace vd::platform::json
