/*
 * Checks the DNS name helpers against fixed inputs, comparing exact results and exact error texts,
 * since those texts may be shown to users. The larger tests walk a local table in one loop; in two
 * of them an empty expected text or error picks the branch that is checked. Converting a name and
 * merely checking it run on the same rows, so the two cannot drift apart unnoticed. Where a result
 * must share memory with its input, data pointers are compared as well as text.
 */
#include "util/dnsname/dnsname.h"

#include <gtest/gtest.h>

#include <string>

#include "util/vizerror/vizerror.h"

namespace vd::dnsname {
namespace {

// A name of n bytes made of 63-byte labels and a shorter last one.
std::string NameOfLength(size_t n) {
  std::string s;
  while (s.size() < n) {
    // The dot counts towards n: 253 gives labels of 63, 63, 63 and 61 bytes plus three dots. A
    // multiple of 64 would end in a dot, as no bytes are left for the next label.
    if (!s.empty()) s.push_back('.');
    s.append(std::min<size_t>(63, n - s.size()), 'a');
  }
  return s;
}

TEST(ToFQDNTest, Table) {
  const std::string label64(64, 'x');
  struct Case {
    std::string in;
    std::string want;  // empty: an error is expected
    std::string err;
  } cases[] = {
      {"", ".", ""},
      {".", ".", ""},
      {"..", ".", ""},  // no labels at all
      {"foo.com", "foo.com.", ""},
      {"foo.com.", "foo.com.", ""},
      {".foo.com", "foo.com.", ""},
      {"Ab.Cd", "Ab.Cd.", ""},  // case kept
      {"a_b.c", "a_b.c.", ""},  // label contents otherwise free
      {"..host", "", "\"\" is not a valid DNS label"},
      {"a..b", "", "\"\" is not a valid DNS label"},
      {"a..", "", "\"\" is not a valid DNS label"},
      {"my host", "", "\"my host\" contains invalid character ' '"},
      {"my\x7fhost.", "", "\"my\\x7fhost.\" contains invalid character '\\x7f'"},
      {"tab\there", "", "\"tab\\there\" contains invalid character '\\t'"},
      {"foo." + label64, "", "\"" + label64 + "\" is not a valid DNS label"},
      {label64 + ".foo", "", "\"" + label64 + "\" is not a valid DNS label"},
  };
  for (const Case& c : cases) {
    // Passes a copy, because c.in is compared again below.
    platform::Result<FQDN> got = ToFQDN(c.in);
    if (c.want.empty()) {
      // ASSERT leaves the whole test on failure, so error() is not read from a result that holds a
      // name.
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
      EXPECT_NE(vizerror::As(got.error()), nullptr) << "not user-visible: " << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->str(), c.want) << c.in;
    }
    // CheckFQDN accepts exactly the names ToFQDN gives back unchanged, and
    // refuses a fully qualified one with ToFQDN's error.
    const platform::Error check = CheckFQDN(c.in);
    // Success alone is not enough: "foo.com" converts, but to "foo.com.", so CheckFQDN must refuse
    // it. The empty text becomes "." and is refused likewise.
    EXPECT_EQ(!check, got.ok() && got->str() == c.in) << c.in;
    // Restricts the comparison to rows where both functions must give the same error, here "a.."
    // and the one with the DEL byte. Without the final dot, or with a leading one, the error may
    // be the "not fully qualified" one instead.
    if (!got.ok() && c.in.ends_with('.') && !c.in.starts_with('.')) {
      EXPECT_EQ(check.Message(), c.err) << c.in;
    }
  }
  EXPECT_EQ(CheckFQDN("foo.com").Message(), "\"foo.com\" is not fully qualified");
  // With the dot added these are 254 and 255 bytes, either side of kMaxNameLength.
  EXPECT_FALSE(CheckFQDN(NameOfLength(253) + "."));
  EXPECT_TRUE(CheckFQDN(NameOfLength(254) + "."));
}

TEST(ToFQDNTest, LengthLimit) {
  const std::string ok = NameOfLength(253);
  platform::Result<FQDN> got = ToFQDN(ok);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->str().size(), 254u);
  ASSERT_TRUE(ToFQDN(ok + ".").ok());

  const std::string too_long = NameOfLength(254);
  // Of the 256 bytes passed, the two outer dots are not counted, which leaves 254 against the
  // limit of 253.
  platform::Result<FQDN> bad = ToFQDN("." + too_long + ".");
  ASSERT_FALSE(bad.ok());
  // Quoted without its leading and trailing dot.
  EXPECT_EQ(bad.error().Message(), "\"" + too_long + "\" is too long to be a DNS name");
}

TEST(ToFQDNTest, FullyQualifiedInputKeepsItsStorage) {
  std::string s = "some-rather-long-host-name.example.veld.";
  // Taken before the move. The 40-byte text is too long for the usual inline buffer of
  // std::string; a short one would live inside the object and change address even when moved.
  const char* data = s.data();
  platform::Result<FQDN> got = ToFQDN(std::move(s));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->str().data(), data);
}

TEST(FQDNTest, Methods) {
  const FQDN root(".");
  const FQDN abc("a.b.c.");
  EXPECT_EQ(abc.WithoutTrailingDot(), "a.b.c");
  EXPECT_EQ(root.WithoutTrailingDot(), "");
  EXPECT_EQ(abc.Parent(), FQDN("b.c."));
  // FQDN() holds the empty text, which is distinct from the root ".".
  EXPECT_EQ(FQDN("a.").Parent(), FQDN());
  EXPECT_EQ(root.Parent(), FQDN());
  EXPECT_EQ(root.NumLabels(), 0);
  EXPECT_EQ(FQDN("a.").NumLabels(), 1);
  EXPECT_EQ(abc.NumLabels(), 3);

  const FQDN bc("b.c.");
  EXPECT_TRUE(bc.Contains(abc));
  EXPECT_TRUE(bc.Contains(bc));
  EXPECT_FALSE(bc.Contains(FQDN("ab.c.")));
  EXPECT_FALSE(abc.Contains(bc));
  EXPECT_TRUE(root.Contains(abc));
  EXPECT_TRUE(root.Contains(root));

  // The same on text, the parent a view into it.
  const std::string_view text = "a.b.c.";
  // Equal addresses show that nothing was copied: the parent starts 2 bytes in, after "a.".
  EXPECT_EQ(ParentOf(text).data(), text.data() + 2);
  EXPECT_EQ(ParentOf("a."), "");
  EXPECT_TRUE(NameContains("b.c.", text));
  EXPECT_FALSE(NameContains("b.c.", "ab.c."));
  EXPECT_TRUE(NameContains(".", text));
}

// The row with bytes c3 a9 stops at the first of them. The message shows that single byte as the
// character U+00C3, whose UTF-8 form is c3 83, while the quoted label keeps its own bytes.
TEST(ValidLabelTest, Table) {
  struct Case {
    std::string label;
    size_t max;
    std::string err;  // empty: valid
  } cases[] = {
      {"a", 63, ""},
      {"a-b", 63, ""},
      {"1a", 63, ""},
      {std::string(63, 'a'), 63, ""},
      {"", 63, "empty DNS label"},
      {"-a", 63, "\"-a\" is not a valid DNS label: must start with a letter or number"},
      {"a-", 63, "\"a-\" is not a valid DNS label: must end with a letter or number"},
      {"a_b", 63, "\"a_b\" is not a valid DNS label: contains invalid character '_'"},
      {"a\xc3\xa9z", 63, "\"a\xc3\xa9z\" is not a valid DNS label: contains invalid character '\xc3\x83'"},
      {std::string(64, 'a'), 63, "\"" + std::string(64, 'a') + "\" is too long, max length is 63 bytes"},
      {"abcd", 3, "\"abcd\" is too long, max length is 3 bytes"},
  };
  for (const Case& c : cases) {
    platform::Error err = ValidLabelLike(c.label, c.max);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.label << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.label;
      EXPECT_NE(vizerror::As(err), nullptr);
    }
  }
  EXPECT_FALSE(ValidLabel(std::string(63, 'z')));
  EXPECT_EQ(ValidLabel(std::string(64, 'z')).Message(),
            "\"" + std::string(64, 'z') + "\" is too long, max length is 63 bytes");
}

// Suffixes go before the label is cleaned. "box.localdomain.lan" loses just ".lan", because the
// test for ".localdomain" has already passed by then, and the remaining dot becomes a dash. In the
// last check the cut leaves 62 letters and "_", which is then dropped as a trailing byte.
TEST(SanitizeHostnameTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Laptop.local", "my-laptop"},
      {"_x__y_", "x--y"},
      {"--", ""},
      {"", ""},
      {std::string(70, 'Q'), std::string(63, 'q')},
      {"box.localdomain.lan", "box-localdomain"},
      {"box.local.lan", "box-local"},
      {"router.localdomain", "router"},
      {"j\xc3\xb6rg's mac", "jrgs-mac"},  // other bytes dropped
      {"a@b.c", "a-b-c"},
      {"x--y", "x--y"},
      {"host.LOCAL", "host-local"},  // byte-exact suffix match
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeHostname(c.in), c.want) << c.in;
  // The cut to 63 bytes comes first: valid bytes beyond it are lost.
  EXPECT_EQ(SanitizeLabel(std::string(62, 'a') + "_b"), std::string(62, 'a'));
}

// "a.lan.local" loses ".local" and then ".lan", while in "a.local.lan" the ".local" is exposed too
// late to be removed.
TEST(TrimCommonSuffixesTest, EachOnceInOrder) {
  EXPECT_EQ(TrimCommonSuffixes(".local"), "");
  EXPECT_EQ(TrimCommonSuffixes("a.lan.local"), "a");
  EXPECT_EQ(TrimCommonSuffixes("a.local.lan"), "a.local");
  EXPECT_EQ(TrimCommonSuffixes("a.local.local"), "a.local");
}

// A suffix of "." is empty once its dot is ignored, so it does not match. "ab.c" ends with the
// bytes "b.c", but the byte before them is not a dot.
TEST(HasSuffixTest, Table) {
  struct Case {
    std::string name, suffix;
    bool want;
  } cases[] = {
      {"a.b.c.", "b.c", true},  {"b.c", "b.c", false}, {"ab.c", "b.c", false},
      {"a.b.c", ".b.c.", true}, {"a.b.c", "", false},  {"a.b.c", ".", false},
      {"a.b.c", "c", true},     {"a.b.c.", "c.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasSuffix(c.name, c.suffix), c.want) << c.name << " / " << c.suffix;
}

TEST(TrimSuffixTest, Table) {
  EXPECT_EQ(TrimSuffix("a.b.c.", "b.c"), "a");
  EXPECT_EQ(TrimSuffix("a.b.c.", "x.y"), "a.b.c");
  EXPECT_EQ(TrimSuffix("a.b.c.", ".b.c."), "a");
  // One dot off each end leaves ".b.c.", which "a.b.c" does not end with.
  EXPECT_EQ(TrimSuffix("a.b.c", "..b.c.."), "a.b.c");  // only one dot ignored at each end
  // A suffix equal to the whole name is not removed, yet the trailing dot still goes.
  EXPECT_EQ(TrimSuffix("b.c.", "b.c"), "b.c");
}

TEST(FirstLabelTest, Table) {
  EXPECT_EQ(FirstLabel("a.b.c"), "a");
  EXPECT_EQ(FirstLabel("host"), "host");
  // The first dot is at position 0, so the text before it is empty.
  EXPECT_EQ(FirstLabel(".x"), "");
}

}  // namespace
}  // namespace vd::dnsname
