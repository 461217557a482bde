// The canonical encoder against python3-cbor2 (canonical mode), and the
// strict decoder's limits and refusals as a table of hand-made inputs.
#include "platform/cbor/cbor.h"

#include <gtest/gtest.h>

#include <string>

#include "vdtest/tools/python.h"

namespace vd::platform::cbor {
namespace {

// Drives the encoder, decoder and number readers with bytes spelled as hex, so each table row
// shows its exact wire form. The encoder test collects Writer output under names and has a Python
// script decode and re-encode it. The table tests go the other way: Unhex turns a row into bytes,
// Decode or DecodeFirst parses them, and the result is checked directly, through ReadUint and
// ReadInt, or as Hex of EncodeCanonical.
std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Takes two digits per byte. The bound i + 1 < s.size() yields no bytes for an empty string and
// ignores an unpaired last digit.
std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Items written by Writer, each checked by cbor2: decoded and written again
// in its canonical mode, it must give our bytes back.
TEST(Writer, AgreesWithCbor2Canonical) {
  std::map<std::string, std::vector<uint8_t>> items;
  // Gives each item a fresh buffer and stores it under its name, so names must be unique: a reused
  // one would replace the earlier bytes and that case would go unchecked.
  auto item = [&](const std::string& name, auto write) {
    std::vector<uint8_t> out;
    Writer w(out);
    write(w);
    items[name] = out;
  };
  // Both sides of each change in head size: 23 still fits in the first byte (17), 24 needs one
  // more (1818), 256 needs two (190100), 65536 four and 0x100000000 eight.
  const uint64_t uints[] = {0, 23, 24, 255, 256, 65535, 65536, 0xffffffff, 0x100000000, UINT64_MAX};
  for (size_t i = 0; i < std::size(uints); i++) {
    item("uint" + std::to_string(i), [&](Writer& w) { w.Uint(uints[i]); });
  }
  // CBOR stores a negative n as -1 - n, so the size steps sit one lower: -24 is 37, -25 is 3818,
  // -256 is 38ff and -257 is 390100.
  const int64_t ints[] = {-1, -24, -25, -256, -257, INT64_MIN};
  for (size_t i = 0; i < std::size(ints); i++) {
    item("int" + std::to_string(i), [&](Writer& w) { w.Int(ints[i]); });
  }
  item("bytes_empty", [](Writer& w) { w.Bytes({}); });
  item("bytes_long", [](Writer& w) { w.Bytes(std::vector<uint8_t>(300, 7)); });
  // The length counts UTF-8 bytes, not characters: five letters here take seven bytes.
  item("text", [](Writer& w) { w.Text("grüße"); });
  item("null_true_false", [](Writer& w) {
    w.ArrayHeader(3);
    w.Null();
    w.Bool(true);
    w.Bool(false);
  });
  // Shorter keys first, then bytewise: "b" < "aa" < "ab" < "zzz".
  item("text_map", [](Writer& w) {
    // The 30-letter key goes last although it starts with "a": its length decides before its
    // letters do.
    w.WriteTextMap({{"zzz", "1"}, {"ab", "2"}, {"aa", "3"}, {"b", "4"}, {std::string(30, 'a'), "5"}});
  });
  item("int_keyed", [](Writer& w) {
    // The header counts pairs, so six items follow. The keys go in ascending, as cbor2 will order
    // them when it writes the map again.
    w.MapHeader(3);
    w.Uint(1);
    w.Uint(5);
    w.Uint(2);
    w.Null();
    w.Uint(23);
    w.ArrayHeader(0);
  });

  std::map<std::string, std::string> in;
  for (const auto& [k, v] : items) in[k] = Hex(v);
  std::optional<vdtest::PythonResult> r = vdtest::RunPython(R"(
try:
    import cbor2
except ImportError:
    print('skip python3-cbor2 is not installed (scripts/deps test installs it)')
    sys.exit(0)
for k, v in I.items():
    out(k, cbor2.dumps(cbor2.loads(v), canonical=True))
)",
                                                            in);
  if (!r) GTEST_SKIP() << "python3 is not installed";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_EQ(r->status, 0) << r->raw;
  // Walks the inputs, not the replies, so an item the script failed to report is still compared.
  for (const auto& [k, v] : in) EXPECT_EQ(r->values[k], v) << k;
}

TEST(Decode, RefusesWhatIsOutsideTheRules) {
  // The innermost map is the empty a0 and counts as a level: nested(3) gives a101a101a0.
  auto nested = [](int maps) {
    std::string h;
    for (int i = 0; i < maps - 1; i++) h += "a101";  // {1: {1: ...}}
    return h + "a0";
  };
  auto array_of = [](size_t n) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.ArrayHeader(n);
    for (size_t i = 0; i < n; i++) w.Uint(0);
    return Hex(out);
  };
  // Keys run from 0 to n - 1 without repeats, so a refusal can come from the pair limit and not
  // from the duplicate check.
  auto map_of = [](size_t n) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.MapHeader(n);
    for (size_t i = 0; i < n; i++) {
      w.Uint(i);
      w.Uint(0);
    }
    return Hex(out);
  };
  struct Row {
    std::string name, hex, err;  // err empty: decodes
  };
  // Messages are compared in full, offsets included. Map elements count from 0, so a second key is
  // index 1. Keys compare by value: in a20118181801 02 the first pair is 1: 24, and the next key,
  // 1801, is 1 again in a longer head. The huge count must fail on the element limit, not as a
  // truncated input, so the limit has to be checked before elements are read. Input that ends
  // inside an item gives "unexpected EOF", while no input at all gives "EOF".
  const Row rows[] = {
      {"empty input", "", "EOF"},
      {"a trailing byte", "a10101" "00", "cbor: 1 bytes of extraneous data starting at index 3"},
      {"a repeated key", "a201010102", "cbor: found duplicate map key at map element index 1"},
      {"a repeated key in a longer form", "a2011818" "180102", "cbor: found duplicate map key at map element index 1"},
      {"a repeated text key", "a261610161610a", "cbor: found duplicate map key at map element index 1"},
      {"two map keys with the same entries in another order", "a2a20102030400a20304010200",
       "cbor: found duplicate map key at map element index 1"},
      {"16 levels", nested(16), ""},
      {"17 levels", nested(17), "cbor: exceeded max nested level 16"},
      {"arrays count as levels", "8181818181818181818181818181818180", "cbor: exceeded max nested level 16"},
      {"an indefinite-length array", "9f01ff", "cbor: indefinite-length items are not allowed (at offset 0)"},
      {"an indefinite-length byte string", "5f4101ff", "cbor: indefinite-length items are not allowed (at offset 0)"},
      {"a tag", "c11a514b67b0", "cbor: tags are not allowed (at offset 0)"},
      {"a nested tag", "a101c0" "6130", "cbor: tags are not allowed (at offset 2)"},
      {"4,096 elements", array_of(4096), ""},
      {"4,097 elements", array_of(4097), "cbor: exceeded max number of elements 4096 for CBOR array"},
      {"1,024 pairs", map_of(1024), ""},
      {"1,025 pairs", map_of(1025), "cbor: exceeded max number of key-value pairs 1024 for CBOR map"},
      {"bad UTF-8", "62c328", "cbor: invalid UTF-8 string"},
      {"a UTF-16 surrogate", "63eda080", "cbor: invalid UTF-8 string"},
      {"an overlong form", "62c0af", "cbor: invalid UTF-8 string"},
      {"a truncated string", "4501", "unexpected EOF"},
      {"a truncated head", "19", "unexpected EOF"},
      {"a huge count", "9bffffffffffffffff", "cbor: exceeded max number of elements 4096 for CBOR array"},
      {"a stray break", "ff", "cbor: unexpected break code at offset 0"},
      {"reserved additional information", "1c", "cbor: invalid additional information 28 for type 0"},
      {"a two-byte simple value below 32", "f814", "cbor: invalid simple value 20 for type 7 at offset 0"},
      {"floats and simple values are well-formed", "84f93c00fa3f800000fb3ff0000000000000f0", ""},
  };
  for (const Row& r : rows) {
    const std::vector<uint8_t> in = Unhex(r.hex);
    Result<Value> v = Decode(in);
    if (r.err.empty()) {
      EXPECT_TRUE(v.ok()) << r.name << ": " << v.error().Message();
    } else {
      // Stops the test here, because the next line reads error(), which needs a failed result.
      ASSERT_FALSE(v.ok()) << r.name;
      EXPECT_EQ(v.error().Message(), r.err) << r.name;
    }
  }
}

TEST(Decode, FirstReadsOneItemAndLeavesTheRest) {
  // The item is a10203, the map {2: 3}, hence used is 3. The tail holds ff, which Decode refuses
  // as a stray break, so success also shows that the tail is not parsed.
  const std::vector<uint8_t> in = Unhex("a1020300ffff");
  size_t used = 0;
  Result<Value> v = DecodeFirst(in, &used);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(v->kind, Value::Kind::kMap);
}

TEST(EncodeCanonical, SortsKeysAndShortensHeads) {
  struct Row {
    std::string in, want;
  };
  // The inputs are valid but not all canonical, which Decode accepts. In the second row 190001 and
  // 1802 shrink to 01 and 02. 3818 stays as it is, since its argument 24 does not fit in the first
  // byte.
  const Row rows[] = {
      {"a2020101f6", "a201f60201"},                    // keys in order
      {"a219000101180203", "a201010203"},          // heads in their short form
      {"a26161016162" "02", "a2616101616202"},
      {"a2626161016162" "02", "a261620262616101"},   // shorter text keys first
      {"3818", "3818"},                              // -25
      {"1b0000000000000001", "01"},
      {"5a0000000141", "4141"},
  };
  for (const Row& r : rows) {
    const std::vector<uint8_t> in = Unhex(r.in);
    Result<Value> v = Decode(in);
    ASSERT_TRUE(v.ok()) << r.in << ": " << v.error().Message();
    EXPECT_EQ(Hex(EncodeCanonical(*v)), r.want) << r.in;
  }
}

TEST(ReadNumbers, FitTheirFields) {
  struct Row {
    std::string hex;
    uint64_t max;
    bool ok;
    uint64_t want;
  };
  // max is inclusive: 255 passes and 256 (190100) fails. The -1 row allows the largest max, so its
  // sign alone must refuse it. Null succeeds with 0, while 4100, a byte string holding one zero
  // byte, is refused for its type.
  const Row rows[] = {
      {"18ff", 255, true, 255},
      {"190100", 255, false, 0},
      {"20", UINT64_MAX, false, 0},  // -1
      {"f6", 255, true, 0},          // null is absent
      {"4100", 255, false, 0},
  };
  for (const Row& r : rows) {
    const std::vector<uint8_t> in = Unhex(r.hex);
    Result<Value> v = Decode(in);
    ASSERT_TRUE(v.ok()) << r.hex;
    Result<uint64_t> n = ReadUint(*v, r.max, "uint8");
    EXPECT_EQ(n.ok(), r.ok) << r.hex;
    if (n.ok()) {
      EXPECT_EQ(*n, r.want) << r.hex;
    }
  }
  // The argument is 2^63 - 1, so the value is -1 - (2^63 - 1) = -2^63, the lowest int64.
  Result<Value> neg = Decode(Unhex("3b7fffffffffffffff"));
  ASSERT_TRUE(neg.ok());
  Result<int64_t> i = ReadInt(*neg, "int64");
  ASSERT_TRUE(i.ok()) << i.error().Message();
  EXPECT_EQ(*i, INT64_MIN);
  // One below that: argument 2^63 means -2^63 - 1. The input is well-formed CBOR, so the refusal
  // must come from ReadInt, not from Decode.
  EXPECT_FALSE(ReadInt(*Decode(Unhex("3b8000000000000000")), "int64").ok());
}

}  // namespace
}  // namespace vd::platform::cbor
