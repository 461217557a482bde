/*
 * Checks what declaring a record gives it: JSON encoding and decoding, cloning, equality, views,
 * the field table and side records, with the JSON compared as exact text. Many tests work on one
 * wide record: a helper fills it and a constant holds the text it must produce, so a change to its
 * field list has to be followed in both. Smaller records isolate one rule each. Unmarshal and
 * MarshalTo return an Error that tests true when set, which is why success is written as
 * ASSERT_FALSE or EXPECT_FALSE. No test depends on what another one left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

// A text-form key type: "k:" and eight hex digits.
struct TestKey {
  uint32_t v = 0;
  std::string MarshalText() const {
    // The text takes 11 bytes with its terminator: two for the prefix, eight digits and the NUL.
    char buf[16];
    std::snprintf(buf, sizeof buf, "k:%08x", v);
    return buf;
  }
  Error UnmarshalText(std::string_view s) {
    // Ten characters are the prefix and the eight digits. The keys "nope" and "bad" in the error
    // tests stop here, before v is touched.
    if (s.size() != 10 || s.substr(0, 2) != "k:") return NewError("bad key \"" + std::string(s) + "\"");
    v = static_cast<uint32_t>(std::stoul(std::string(s.substr(2)), nullptr, 16));
    return Error();
  }
  // Defaulting <=> also declares ==, so this one line gives the key both its order and its
  // equality.
  auto operator<=>(const TestKey&) const = default;
};

// An ID that is a number in JSON and decimal text as a map key, with a text
// form of its own that the map key must not use.
struct TestID {
  int64_t v = 0;
  // Present only to be the wrong answer: if map keys were written with it, IDM would come out as
  // {"id:7":true} instead of {"7":true}.
  std::string String() const { return "id:" + std::to_string(v); }
  void MarshalJSON(Writer& w) const { w.Int(v); }
  // A null is accepted and leaves v as it was.
  Error UnmarshalJSON(const Node& n) { return n.IsNull() ? Error() : Unmarshal(n, v); }
  std::string MarshalJSONKey() const { return std::to_string(v); }
  // The key's text is itself parsed as a JSON number, so "7" gives 7 and text that is no number
  // gives an error.
  Error UnmarshalJSONKey(std::string_view s) { return Unmarshal(s, v); }
  auto operator<=>(const TestID&) const = default;
};

// The nested record used by most of the larger ones. Port is renamed and has OmitEmpty, so {"h2",
// 0} is written as {"Host":"h2"}. The macro adds no constructor, which keeps brace initialization
// such as Endpoint{"opt", 5} working.
struct Endpoint {
  std::string Host;
  int Port = 0;
  VD_JSON_RECORD(Endpoint, (Host), (Port, "port", OmitEmpty))
};

// Embedded in Everything, where BaseName appears as a member of the outer object and Shared loses
// to the outer field of that name.
struct Base {
  std::string BaseName;
  int64_t Shared = 0;
  VD_JSON_RECORD(Base, (BaseName), (Shared))
};

struct Everything {
  Base base;
  std::string Str;
  int64_t I64 = 0;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  double F64 = 0;
  float F32 = 0;
  bool B = false;
  std::optional<bool> OptB;
  std::string Secret;
  Bytes Blob;
  Duration D;
  Duration DT;
  Time T;
  TestKey K;
  TestID ID;
  List<std::string> L;
  List<Endpoint> LE;
  Map<std::string, int> M;
  Map<TestKey, std::string> KM;
  Map<int64_t, std::string> IM;
  Map<TestID, bool> IDM;
  std::optional<Endpoint> OE;
  std::shared_ptr<Endpoint> PE;
  RawMessage RM;
  Value V;
  std::array<uint8_t, 3> Arr{};
  std::string Hidden;
  int Tagged = 0;
  int64_t Shared = 0;  // shadows Base's member of the same name
  // The order of this list is the order of the JSON members, not the order of the struct, and
  // kFilledJSON depends on it. BaseName comes first because base is listed first. Hidden is kept
  // out of JSON but still takes part in Clone and ==.
  VD_JSON_RECORD(Everything, (base, Embed), (Str, "str"), (I64), (I8), (U16), (F64), (F32), (B), (OptB, OmitEmpty),
                 (Secret, Base64), (Blob), (D), (DT, DurationText), (T), (K), (ID), (L), (LE), (M), (KM), (IM),
                 (IDM), (OE), (PE), (RM), (V), (Arr), (Hidden, "-"), (Tagged, Tag("metric", "tagged_total")),
                 (Shared))
};

Everything Filled() {
  Everything e;
  e.base = {"base<>", 9};
  e.Str = "a&b";
  // This is -(2^53 + 1), which a double cannot hold exactly, so a number that passed through a
  // double on its way would come back changed.
  e.I64 = -9007199254740993;
  // The lowest int8_t, and below it the highest uint16_t, must fit without a range error.
  e.I8 = -128;
  e.U16 = 65535;
  e.F64 = 0.1;
  e.F32 = 1.5f;
  e.B = true;
  e.OptB = false;
  // The explicit length is needed: without it the string would end at the leading zero byte. The
  // two bytes 00 ff are AP8= in base64.
  e.Secret = std::string("\x00\xff", 2);
  e.Blob = Bytes{1, 2, 3};
  e.D = 1500 * Millisecond;
  e.DT = Hour + 30 * Second;
  // The second argument is nanoseconds and the third the offset in seconds: 22:13:20 UTC is
  // written as 23:13:20.000005+01:00.
  e.T = Time::FromUnix(1700000000, 5000, 3600);
  e.K = {0xabcdef01};
  e.ID = {42};
  e.L = {"x", "y"};
  e.LE = {{"h1", 1}, {"h2", 0}};
  // Entries are given out of order on purpose; the output must have "a" before "b".
  e.M = {{"b", 2}, {"a", 1}};
  e.KM = {{TestKey{2}, "two"}, {TestKey{1}, "one"}};
  // Keys are ordered by their text, not as numbers, so "10" is written before "9".
  e.IM = {{10, "ten"}, {9, "nine"}};
  e.IDM = {{TestID{7}, true}};
  e.OE = Endpoint{"opt", 5};
  e.PE = std::make_shared<Endpoint>(Endpoint{"ptr", 6});
  // The 1.50 and 1e2 must survive as typed; a writer that parsed and reprinted the numbers would
  // change them.
  e.RM = RawMessage(R"({"raw":[1.50,1e2]})");
  // A parsed Value does not keep the input's member order: "z" is given first, but "a" is written
  // first.
  e.V = *Parse(R"({"z": 1, "a": [true, null]})");
  e.Arr = {7, 8, 9};
  e.Hidden = "never written";
  e.Tagged = 3;
  e.Shared = 11;
  return e;
}

const char kFilledJSON[] =
    R"({"BaseName":"base\u003c\u003e","str":"a\u0026b","I64":-9007199254740993,"I8":-128,"U16":65535,)"
    R"("F64":0.1,"F32":1.5,"B":true,"OptB":false,"Secret":"AP8=","Blob":"AQID","D":1500000000,"DT":"1h0m30s",)"
    R"("T":"2023-11-14T23:13:20.000005+01:00","K":"k:abcdef01","ID":42,"L":["x","y"],)"
    R"("LE":[{"Host":"h1","port":1},{"Host":"h2"}],"M":{"a":1,"b":2},"KM":{"k:00000001":"one","k:00000002":"two"},)"
    R"("IM":{"10":"ten","9":"nine"},"IDM":{"7":true},"OE":{"Host":"opt","port":5},"PE":{"Host":"ptr","port":6},)"
    R"("RM":{"raw":[1.50,1e2]},"V":{"a":[true,null],"z":1},"Arr":[7,8,9],"Tagged":3,"Shared":11})";

TEST(RecordTest, RoundTripEveryOption) {
  Everything e = Filled();
  EXPECT_EQ(Marshal(e), kFilledJSON);

  Everything back;
  ASSERT_FALSE(Unmarshal(kFilledJSON, back));
  EXPECT_EQ(back.base.Shared, 0);  // the outer Shared took the member
  // Equality covers the declared fields, including the two that JSON does not carry, so both are
  // copied by hand before the comparison.
  back.base.Shared = e.base.Shared;
  back.Hidden = e.Hidden;  // not in JSON
  EXPECT_TRUE(back == e);
  EXPECT_EQ(back.RM.Text(), R"({"raw":[1.50,1e2]})");
  EXPECT_EQ(Marshal(back), kFilledJSON);

  // Times keep their offset and nanoseconds; equality sees a changed field.
  back.T = back.T.Add(Nanosecond);
  EXPECT_FALSE(back == e);
}

struct RawHolder {
  RawMessage R;
  List<RawMessage> L;
  VD_JSON_RECORD(RawHolder, (R), (L))
};

// Raw values are written byte for byte as they were read: escapes, number
// forms, white space and characters the writer would escape stay as they are,
// in compact and in indented output.
TEST(RecordTest, RawValuesAreWrittenAsReceived) {
  const std::string texts[] = {
      R"({"raw" : [1.50, 1e2, "\u00e9"]})",
      R"("a\/b")",
      R"("<&>\u2028")",
      "[ 1 ,\n\t2 ]",
      "-0.0E+00",
      R"("\ud83d\ude00")",
      "null",
  };
  for (const std::string& text : texts) {
    // The spaces around each text belong to the enclosing object and must not end up in the raw
    // value; those inside the text must.
    const std::string in = R"({"R": )" + text + R"( , "L": [)" + text + "," + text + "]}";
    RawHolder h;
    ASSERT_FALSE(Unmarshal(in, h)) << in;
    EXPECT_EQ(h.R.Text(), text);
    EXPECT_EQ(Marshal(h), R"({"R":)" + text + R"(,"L":[)" + text + "," + text + "]}");
    std::string indented = MarshalIndent(h, "", "  ");
    // The comma and line break right after the text show that the indenter neither reformatted the
    // value nor added to it. R is followed by L, so the comma is there.
    EXPECT_NE(indented.find(R"("R": )" + text + ",\n"), std::string::npos) << indented;
    RawHolder again;
    ASSERT_FALSE(Unmarshal(indented, again)) << indented;
    EXPECT_TRUE(again == h) << text;
  }

  // Text given by code is checked when written (EncodeFailures) and written
  // without the white space around it.
  RawHolder made;
  made.R = RawMessage(" [1.50,\"\\/\"] ");
  EXPECT_EQ(Marshal(made), R"({"R":[1.50,"\/"],"L":null})");
}

TEST(RecordTest, EmptyRecordAndZeroValues) {
  Everything e;
  // OptB is the only field here with OmitEmpty, so it is the only one missing besides Hidden and
  // the shadowed Shared. Nil lists, maps and pointers are written as null, and the zero time as
  // year 1.
  EXPECT_EQ(Marshal(e),
            R"({"BaseName":"","str":"","I64":0,"I8":0,"U16":0,"F64":0,"F32":0,"B":false,)"
            R"("Secret":"","Blob":null,"D":0,"DT":"0s","T":"0001-01-01T00:00:00Z","K":"k:00000000","ID":0,)"
            R"("L":null,"LE":null,"M":null,"KM":null,"IM":null,"IDM":null,"OE":null,"PE":null,"RM":null,)"
            R"("V":null,"Arr":[0,0,0],"Tagged":0,"Shared":0})");
}

// With no entries the macro loop expands to nothing, and the table holds just the terminating
// FieldDecl.
struct Nothing {
  VD_JSON_RECORD(Nothing)
};

TEST(RecordTest, RecordWithoutMembers) {
  Nothing n;
  EXPECT_EQ(Marshal(n), "{}");
  // The unknown member is skipped along with its nested value, but on the next line an array is
  // still refused where an object is expected.
  EXPECT_FALSE(Unmarshal(R"({"x":[1]})", n));
  EXPECT_TRUE(Unmarshal("[]", n));
  EXPECT_TRUE(n.Clone() == n);
}

struct Shares {
  std::shared_ptr<Endpoint> Deep;
  std::shared_ptr<Endpoint> Shared;
  VD_JSON_RECORD(Shares, (Deep), (Shared, ShallowClone))
};

TEST(RecordTest, ShallowCloneKeepsPointersShared) {
  Shares s{std::make_shared<Endpoint>(), std::make_shared<Endpoint>()};
  Shares c = s.Clone();
  EXPECT_NE(c.Deep.get(), s.Deep.get());
  EXPECT_EQ(c.Shared.get(), s.Shared.get());
  // The two Deep pointers differ, yet the records are equal, because equality looks at the records
  // pointed to.
  EXPECT_TRUE(c == s);
}

struct Holder {
  List<Shares> Items;
  Map<std::string, std::shared_ptr<Endpoint>> ByName;
  std::optional<Shares> Opt;
  VD_JSON_RECORD(Holder, (Items), (ByName), (Opt))
};

TEST(RecordTest, CloneReachesPointersInsideContainers) {
  Holder h;
  h.Items = {Shares{std::make_shared<Endpoint>(), std::make_shared<Endpoint>()}};
  h.ByName = {{"a", std::make_shared<Endpoint>(Endpoint{"a", 1})}};
  h.Opt = Shares{std::make_shared<Endpoint>(), nullptr};
  Holder c = h.Clone();
  EXPECT_TRUE(c == h);
  EXPECT_NE(c.Items[0].Deep.get(), h.Items[0].Deep.get());
  // ShallowClone still holds for a record inside a list: the clone of each element goes by that
  // element's own declaration.
  EXPECT_EQ(c.Items[0].Shared.get(), h.Items[0].Shared.get());
  EXPECT_NE(c.ByName.at("a").get(), h.ByName.at("a").get());
  EXPECT_NE(c.Opt->Deep.get(), h.Opt->Deep.get());
  EXPECT_EQ(c.Opt->Shared, nullptr);
  c.ByName.at("a")->Port = 2;
  EXPECT_FALSE(c == h);  // equality compares the pointed-to values
}

TEST(RecordTest, CloneIsDeep) {
  Everything e = Filled();
  Everything c = e.Clone();
  EXPECT_TRUE(c == e);
  ASSERT_TRUE(c.PE);
  EXPECT_NE(c.PE.get(), e.PE.get());
  c.PE->Host = "changed";
  EXPECT_EQ(e.PE->Host, "ptr");
  EXPECT_FALSE(c == e);
  // Clone starts from a copy of the whole struct, so the key "-" has no effect on it.
  EXPECT_EQ(c.Hidden, e.Hidden);  // undeclared-in-JSON fields are copied too
}

// Pairs each container kind with no option, OmitEmpty and OmitZero, so that one value shows how
// the three differ.
struct Lists {
  List<int> Plain;
  List<int> Omit;
  List<int> Zero;
  Map<std::string, int> MPlain;
  Map<std::string, int> MOmit;
  Map<std::string, int> MZero;
  std::optional<bool> Opt;
  Time Always;  // a time is written even when zero, unless declared OmitZero
  Time When;
  VD_JSON_RECORD(Lists, (Plain), (Omit, OmitEmpty), (Zero, OmitZero), (MPlain), (MOmit, OmitEmpty),
                 (MZero, OmitZero), (Opt, OmitEmpty), (Always), (When, OmitZero))
};

TEST(RecordTest, NilEmptyAndAbsentStayApart) {
  Lists nil;
  Lists empty;
  empty.Plain = empty.Omit = empty.Zero = List<int>::Empty();
  empty.MPlain = empty.MOmit = empty.MZero = Map<std::string, int>::Empty();
  Lists full;
  full.Plain = full.Omit = full.Zero = {1};
  full.MPlain = full.MOmit = full.MZero = {{"k", 1}};
  full.Opt = true;
  full.When = Time::FromUnix(1, 0);

  const std::string zero_time = R"("Always":"0001-01-01T00:00:00Z")";
  // Nil counts as both empty and zero, so both optional forms vanish and only the plain fields are
  // written, as null.
  EXPECT_EQ(Marshal(nil), R"({"Plain":null,"MPlain":null,)" + zero_time + "}");
  // An empty list is empty but not zero: OmitEmpty drops it, while OmitZero writes [] and {}.
  EXPECT_EQ(Marshal(empty), R"({"Plain":[],"Zero":[],"MPlain":{},"MZero":{},)" + zero_time + "}");
  EXPECT_EQ(Marshal(full), R"({"Plain":[1],"Omit":[1],"Zero":[1],"MPlain":{"k":1},"MOmit":{"k":1},"MZero":{"k":1},)"
                           R"("Opt":true,)" + zero_time + R"(,"When":"1970-01-01T00:00:01Z"})");
  EXPECT_FALSE(nil == empty);
  EXPECT_TRUE(nil.Clone() == nil);
  EXPECT_TRUE(empty.Clone() == empty);
  EXPECT_TRUE(empty.Clone().Plain.empty() && !empty.Clone().Plain.IsNil());

  // Omit and MOmit are not compared: OmitEmpty leaves out an empty list just like a nil one, so
  // after a round trip empty.Omit would come back as nil.
  for (const Lists* l : {&nil, &empty, &full}) {
    Lists back;
    ASSERT_FALSE(Unmarshal(Marshal(*l), back));
    EXPECT_TRUE(back.Plain == l->Plain);
    EXPECT_TRUE(back.Zero == l->Zero);
    EXPECT_TRUE(back.MPlain == l->MPlain);
    EXPECT_TRUE(back.MZero == l->MZero);
    EXPECT_EQ(back.Opt, l->Opt);
  }

  // Byte strings too: nil is null, empty is "".
  Everything bytes;
  bytes.Blob = Bytes::Empty();
  EXPECT_NE(Marshal(bytes).find(R"("Blob":"")"), std::string::npos);
  Everything bytes_back;
  ASSERT_FALSE(Unmarshal(Marshal(bytes), bytes_back));
  EXPECT_TRUE(bytes_back.Blob.empty() && !bytes_back.Blob.IsNil());
  ASSERT_FALSE(Unmarshal(R"({"Blob":null})", bytes_back));
  EXPECT_TRUE(bytes_back.Blob.IsNil());

  // null resets to nil; [] gives a present empty list; absent keeps the value.
  Lists over = full;
  // All of the targets start out filled. Zero and MOmit are not in the input and must keep {1} and
  // {"k":1}.
  ASSERT_FALSE(Unmarshal(R"({"Plain":null,"Omit":[],"MPlain":null,"Opt":null})", over));
  EXPECT_TRUE(over.Plain.IsNil());
  EXPECT_TRUE(over.Omit.empty() && !over.Omit.IsNil());
  EXPECT_TRUE(over.MPlain.IsNil());
  EXPECT_FALSE(over.Opt.has_value());
  EXPECT_TRUE(over.Zero == full.Zero);
  EXPECT_TRUE(over.MOmit == full.MOmit);
}

// The same members as a Time and as a WallTime.
struct Times {
  // The field names must match those of WallTimes, since the test compares output and error
  // messages as text.
  Time T;
  Time TZ;
  std::optional<Time> TO;
  VD_JSON_RECORD(Times, (T), (TZ, OmitZero), (TO, OmitEmpty))
};
struct WallTimes {
  WallTime T;
  WallTime TZ;
  std::optional<WallTime> TO;
  VD_JSON_RECORD(WallTimes, (T), (TZ, OmitZero), (TO, OmitEmpty))
};

// A WallTime reads and writes what a Time does, byte for byte, and is
// refused with the same errors; it keeps the instant and offset.
TEST(RecordTest, WallTimeIsWrittenAndReadAsTime) {
  const char* inputs[] = {
      R"({"T":"2026-03-04T05:06:07.123456789+05:30","TZ":"1999-12-31T23:59:59-08:00","TO":"2026-01-01T00:00:00Z"})",
      R"({"T":"0001-01-01T00:00:00Z","TZ":"0001-01-01T00:00:00Z","TO":"0001-01-01T00:00:00Z"})",
      R"({"T":"9999-12-31T23:59:59.5Z","TO":null})",
      R"({"T":null})",
      R"({"T":"2026-02-30T00:00:00Z"})",
      R"({"T":"2026-01-01 00:00:00"})",
      R"({"T":17})",
      R"({"TO":[]})",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    Times t;
    WallTimes w;
    const Error te = Unmarshal(in, t);
    const Error we = Unmarshal(in, w);
    std::string wm = we.Message();
    // Messages name the record, WallTimes.T against Times.T. Removing the four letters "Wall"
    // makes them comparable; a success has no such text and is compared as it is.
    if (const size_t at = wm.find("WallTimes."); at != std::string::npos) wm.replace(at, 4, "");
    EXPECT_EQ(te.Message(), wm);
    // This and the checks below also run after a refused input, so what a failed decode leaves
    // behind has to agree too.
    EXPECT_EQ(Marshal(w), Marshal(t));
    EXPECT_TRUE(w.T == t.T && w.TZ == t.TZ);
    EXPECT_EQ(w.T.time().OffsetSeconds(), t.T.OffsetSeconds());
    ASSERT_EQ(w.TO.has_value(), t.TO.has_value());
    if (w.TO) {
      EXPECT_TRUE(*w.TO == *t.TO);
    }
  }
  // A monotonic reading is dropped: the instant stays and orders by the
  // wall clock.
  const Time now = Time::Now();
  const WallTime w = now;
  EXPECT_TRUE(now.HasMonotonic());
  EXPECT_FALSE(w.time().HasMonotonic());
  EXPECT_TRUE(w.Equal(now) && w.time().Equal(now));
  // Equal looks at the instant alone, while == also sees the monotonic reading that now has and w
  // lacks. Once it is stripped, the next line finds them the same.
  EXPECT_FALSE(w == now);
  EXPECT_TRUE(w == now.StripMonotonic());
  EXPECT_TRUE(w.Before(now.Add(Nanosecond)) && w.After(now.Add(-Nanosecond)));
  EXPECT_EQ(w.Sub(now.StripMonotonic().Add(-Second)), Second);
}

TEST(RecordTest, DecodeOverExistingValue) {
  Everything e = Filled();
  // M starts as a=1, b=2: "a" is overwritten with 10, "c" is added and "b" stays. L had two
  // elements and ends with one.
  const char in[] = R"({"str":"new","M":{"c":3,"a":10},"L":["only"],"OE":{"port":99},"BaseName":"nb"})";
  ASSERT_FALSE(Unmarshal(in, e));
  EXPECT_EQ(e.Str, "new");
  EXPECT_EQ(e.I64, -9007199254740993);  // absent: kept
  EXPECT_EQ(e.base.BaseName, "nb");     // embedded member
  EXPECT_EQ(e.base.Shared, 9);
  EXPECT_TRUE(e.M == (Map<std::string, int>{{"a", 10}, {"b", 2}, {"c", 3}}));  // maps merge
  EXPECT_TRUE(e.L == List<std::string>{"only"});                               // lists are replaced
  ASSERT_TRUE(e.OE);
  EXPECT_EQ(e.OE->Host, "opt");  // decoded into the existing value
  EXPECT_EQ(e.OE->Port, 99);
}

struct Names {
  int Name = 0;
  int name = 0;
  int HTTPPort = 0;
  VD_JSON_RECORD(Names, (Name), (name), (HTTPPort))
};

TEST(RecordTest, MemberNamesMatchExactlyFirstThenIgnoringCase) {
  Names n;
  // "name" matches a field exactly. "NAME" has no exact match, so it falls back to ignoring case
  // and lands on Name; name must keep its 2.
  ASSERT_FALSE(Unmarshal(R"({"name":2,"NAME":1,"httpport":80})", n));
  EXPECT_EQ(n.name, 2);
  EXPECT_EQ(n.Name, 1);
  EXPECT_EQ(n.HTTPPort, 80);

  Endpoint ep;
  ASSERT_FALSE(Unmarshal(R"({"HOST":"h","Port":7,"unknown":{"deep":[1,2]}})", ep));
  EXPECT_EQ(ep.Host, "h");
  EXPECT_EQ(ep.Port, 7);
}

struct Strict {
  // Found by name through a requires check in OptionsOf, so a misspelt constant would still
  // compile and quietly give the default options.
  static constexpr RecordOptions kJSONOptions{.disallow_unknown = true};
  std::string A;
  VD_JSON_RECORD(Strict, (A))
};

TEST(RecordTest, UnknownMembersRefusedWhenDeclared) {
  Strict s;
  // "a" matches A when case is ignored, so it does not count as unknown.
  EXPECT_FALSE(Unmarshal(R"({"a":"x"})", s));
  EXPECT_EQ(s.A, "x");
  Error err = Unmarshal(R"({"A":"y","Other":1})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: unknown field "Other")");
}

struct Outer {
  std::string Name;
  List<Endpoint> Eps;
  Map<std::string, Endpoint> ByName;
  VD_JSON_RECORD(Outer, (Name), (Eps), (ByName))
};

TEST(RecordTest, TypeErrorsNameTheField) {
  // In a message the record is the innermost one and the path starts at the outermost, hence
  // Endpoint.OE.port. Integer fields refuse 1.0 and 1e3 although their values are whole, and
  // 9223372036854775808 is one more than int64 can hold.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"I64":"1"})", "json: cannot unmarshal string into record field Everything.I64 of type int64"},
      {R"({"I8":300})", "json: cannot unmarshal number 300 into record field Everything.I8 of type int8"},
      {R"({"U16":-1})", "json: cannot unmarshal number -1 into record field Everything.U16 of type uint16"},
      {R"({"I64":1.0})", "json: cannot unmarshal number 1.0 into record field Everything.I64 of type int64"},
      {R"({"I64":1e3})", "json: cannot unmarshal number 1e3 into record field Everything.I64 of type int64"},
      {R"({"I64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into record field Everything.I64 of type int64"},
      {R"({"F32":1e39})", "json: cannot unmarshal number 1e39 into record field Everything.F32 of type float32"},
      {R"({"F64":1e400})", "json: cannot unmarshal number 1e400 into record field Everything.F64 of type float64"},
      {R"({"B":0})", "json: cannot unmarshal number into record field Everything.B of type bool"},
      {R"({"L":{}})", "json: cannot unmarshal object into record field Everything.L of type []string"},
      {R"({"L":[1]})", "json: cannot unmarshal number into record field Everything.L of type string"},
      {R"({"M":[]})", "json: cannot unmarshal array into record field Everything.M of type map[string]int32"},
      {R"({"IM":{"x":"y"}})", "json: cannot unmarshal number x into record field Everything.IM of type int64"},
      {R"({"K":1})", "json: cannot unmarshal number into record field Everything.K of type TestKey"},
      {R"({"OE":{"port":"80"}})", "json: cannot unmarshal string into record field Endpoint.OE.port of type int32"},
      {R"({"LE":[{"Host":1}]})", "json: cannot unmarshal number into record field Endpoint.LE.Host of type string"},
      {R"("str")", "json: cannot unmarshal string into value of type Everything"},
  };
  for (const Case& c : cases) {
    Everything e;
    Error err = Unmarshal(c.in, e);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  // Decoding goes on after a mismatch and reports the first one.
  Everything e;
  // I8 fails first and is the one reported; str after it is still stored, so a type error can
  // leave the target partly updated.
  Error err = Unmarshal(R"({"I8":"x","str":"kept","I64":"y"})", e);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Everything.I8"), std::string::npos);
  EXPECT_EQ(e.Str, "kept");

  // Numbers too small for the type round to zero, like other readers do.
  Everything tiny;
  // Starting from 1 shows that the zeros below were really written.
  tiny.F64 = tiny.F32 = 1;
  ASSERT_FALSE(Unmarshal(R"({"F64":-1e-400,"F32":1e-50})", tiny));
  EXPECT_EQ(tiny.F64, 0);
  // -0.0 compares equal to 0, so the kept sign needs a check of its own.
  EXPECT_TRUE(std::signbit(tiny.F64));
  EXPECT_EQ(tiny.F32, 0);

  // Values with a text form report their own parse errors.
  for (std::string_view in : {R"({"K":"nope"})", R"({"Secret":"!!"})", R"({"Blob":"AQI"})", R"({"T":"2023-13-01T00:00:00Z"})",
                              R"({"DT":"5 parsecs"})", R"({"KM":{"bad":"x"}})", R"({"RM":)"}) {
    // Among these, "AQI" lacks its base64 padding, month 13 does not exist, and the last text ends
    // before its value.
    Everything x;
    EXPECT_TRUE(Unmarshal(in, x)) << in;
  }
}

TEST(RecordTest, NullLeavesPlainValuesAlone) {
  Everything e = Filled();
  // "base" is not a member name, since an embedded record only lends its fields, so it is ignored
  // as unknown. An optional is reset by null, while strings, numbers and keys keep their values.
  ASSERT_FALSE(Unmarshal(R"({"str":null,"I64":null,"T":null,"K":null,"base":null,"BaseName":null,"OE":null,"RM":null})", e));
  EXPECT_EQ(e.Str, "a&b");
  EXPECT_EQ(e.I64, -9007199254740993);
  EXPECT_EQ(e.K.v, 0xabcdef01u);
  EXPECT_FALSE(e.OE.has_value());
  EXPECT_EQ(e.RM.Text(), "null");  // raw members keep what they were given
}

TEST(RecordTest, ViewsReadWithoutCopying) {
  Outer o;
  o.Name = "outer";
  o.Eps = {{"a", 1}, {"b", 2}};
  o.ByName = {{"x", {"hx", 3}}};
  // Made from a plain pointer, the view does not own the record: o has to outlive v and stay
  // unchanged while v is used.
  Outer::View v(&o);
  ASSERT_TRUE(v.valid());
  std::string_view name = v.Name();
  // The same address, not just the same text, proves that nothing was copied.
  EXPECT_EQ(name.data(), o.Name.data());
  ListView<Endpoint> eps = v.Eps();
  EXPECT_EQ(eps.size(), 2u);
  EXPECT_FALSE(eps.IsNil());
  Endpoint::View second = eps.At(1);
  EXPECT_EQ(second.Host(), "b");
  EXPECT_EQ(second.Port(), 2);
  MapView<std::string, Endpoint> by = v.ByName();
  ASSERT_NE(by.Find("x"), nullptr);
  EXPECT_EQ(by.Find("x")->Host, "hx");
  EXPECT_EQ(by.Find("y"), nullptr);

  Outer copy = v.AsStruct();
  EXPECT_TRUE(copy == o);
  EXPECT_EQ(Marshal(v), Marshal(o));
  EXPECT_EQ(Marshal(v.Eps()), R"([{"Host":"a","port":1},{"Host":"b","port":2}])");

  Outer::View invalid;
  EXPECT_FALSE(invalid.valid());
  EXPECT_EQ(Marshal(invalid), "null");
  EXPECT_TRUE(Outer().Eps.IsNil());
  EXPECT_TRUE(Outer::View(&copy).Eps().AsList() == o.Eps);

  Everything e = Filled();
  Everything copy_e;
  Everything::View ev(&e);
  EXPECT_EQ(ev.PE().Host(), "ptr");  // a shared record's view
  EXPECT_EQ(ev.OE().Port(), 5);  // an optional record's view
  // An empty optional gives a view that shows nothing, so callers test valid() before using an
  // accessor.
  EXPECT_FALSE(Everything::View(&copy_e).OE().valid());
}

TEST(RecordTest, FieldTableCarriesTags) {
  const RecordInfo& info = Everything::VdJsonRecord();
  auto it = std::find_if(info.fields.begin(), info.fields.end(), [](const FieldInfo& f) { return f.name == "Tagged"; });
  ASSERT_NE(it, info.fields.end());
  EXPECT_EQ(it->Tag("metric"), "tagged_total");
  EXPECT_EQ(it->Tag("other"), "");
  // The table keeps fields as declared, so the embedded base is an entry here even though JSON
  // shows only its members.
  EXPECT_EQ(info.fields.front().name, "base");
}

// Preferences-style record: its own equality treats a nil list like an empty
// one and ignores a bookkeeping field; Clone comes from the declaration.
struct Prefs {
  List<std::string> AdvertiseTags;
  std::string ControlURL;
  int64_t Generation = 0;
  // The BASE form leaves out Clone and ==, which this record defines itself.
  VD_JSON_RECORD_BASE(Prefs, (AdvertiseTags, OmitEmpty), (ControlURL), (Generation, "-"))
  Prefs Clone() const { return DeclaredClone(*this); }
  bool operator==(const Prefs& o) const {
    // AdvertiseTags is skipped in the declared comparison because that one tells nil from empty.
    // Generation has to be skipped by name too, since the key "-" only affects JSON.
    return SameElements(AdvertiseTags, o.AdvertiseTags) && DeclaredEqual(*this, o, {"AdvertiseTags", "Generation"});
  }
};

TEST(RecordTest, HandWrittenEquality) {
  Prefs a, b;
  b.AdvertiseTags = List<std::string>::Empty();
  b.Generation = 5;
  EXPECT_TRUE(a == b);
  b.ControlURL = "https://x";
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(b.Clone() == b);
}

TEST(RecordTest, IndentedRecord) {
  Outer o;
  o.Name = "n";
  o.Eps = List<Endpoint>::Empty();
  o.ByName = {{"k", {"h", 0}}};
  // The empty list stays [] on one line, and the inner record has no port because 0 is omitted.
  EXPECT_EQ(MarshalIndent(o, "", "  "),
            "{\n  \"Name\": \"n\",\n  \"Eps\": [],\n  \"ByName\": {\n    \"k\": {\n      \"Host\": \"h\"\n    }\n  }\n}");
}

TEST(RecordTest, EncodeFailures) {
  Everything e;
  e.F64 = std::nan("");
  std::string out;
  // JSON has no form for NaN. MarshalTo reports that as an error, while Marshal has no way to
  // return one, so it gives "null" and counts a bug.
  EXPECT_TRUE(MarshalTo(out, e));
  long bugs = BugCount();
  EXPECT_EQ(Marshal(e), "null");
  EXPECT_EQ(BugCount(), bugs + 1);

  Everything r;
  // The constructor takes any text; the error only comes when it is written.
  r.RM = RawMessage("{bad");
  std::string out2;
  EXPECT_TRUE(MarshalTo(out2, r));
}

TEST(RecordTest, HostileInputIsRefusedWithoutTouchingTheTarget) {
  Everything e = Filled();
  // These fail as JSON text, not as a type mismatch, so no field may change. The second is well
  // formed but nested too deeply, and the last would already have set "a" if fields were stored
  // during parsing.
  const std::string cases[] = {
      std::string(100000, '['),
      R"({"L":[)" + std::string(5000, '[') + std::string(5000, ']') + "]}",
      R"({"str":"bad )" "\xff" R"("})",
      R"({"str":"trunc)",
      R"({"I64":12345678901234567890123456789)",
      "{\"M\":{\"a\":1,\"b\":",
  };
  for (const std::string& c : cases) {
    EXPECT_TRUE(Unmarshal(c, e)) << c.substr(0, 40);
  }
  // The same e went through all the cases, so one comparison covers them.
  EXPECT_TRUE(e == Filled());
  Error err = Unmarshal(R"({"I64":123456789012345678901234567890})", e);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("number 123456789012345678901234567890"), std::string::npos);
}

// The same members, once all in place and once with the rare ones in a side
// record declared at their place.
struct FlatRecord {
  std::string A;
  List<int> B;
  std::optional<int> C;
  int D = 0;
  std::shared_ptr<Endpoint> P;
  std::string E;
  VD_JSON_RECORD(FlatRecord, (A), (B, OmitEmpty), (C, OmitZero), (D), (P, OmitZero), (E, OmitEmpty))
};
struct RareFields {
  List<int> B;
  std::optional<int> C;
  int D = 0;
  std::shared_ptr<Endpoint> P;
  VD_JSON_RECORD(RareFields, (B, OmitEmpty), (C, OmitZero), (D), (P, OmitZero))
};
// The place of rare in the list matters: flattened between A and E, it gives the order A, B, C, D,
// P, E of FlatRecord.
struct SplitRecord {
  std::string A;
  SideRecord<RareFields> rare;
  std::string E;
  VD_JSON_RECORD(SplitRecord, (A), (rare, Embed), (E, OmitEmpty))
};

// Whatever comes in, the split record writes the bytes the flat one writes,
// and its side record exists only when the input set one of its members.
TEST(RecordTest, ASideRecordReadsAndWritesAsFieldsInPlace) {
  struct Case {
    const char* in;
    bool side;
  } cases[] = {
      {R"({})", false},
      {R"({"A":"x","E":"y"})", false},
      {R"({"E":"y","A":"x","Unknown":[1]})", false},
      {R"({"A":"x","B":[1,2],"E":"y"})", true},
      {R"({"b":[]})", true},  // case-insensitive, and empty but not nil
      {R"({"C":0})", true},
      {R"({"D":7,"A":"z"})", true},
      {R"({"P":{"Host":"h","Port":1}})", true},
      {R"({"C":null,"D":0})", true},  // written at its default: kept, writes as absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    FlatRecord flat;
    SplitRecord split;
    ASSERT_FALSE(Unmarshal(c.in, flat));
    ASSERT_FALSE(Unmarshal(c.in, split));
    // Presence depends on a member being named in the input, not on its value: {"C":null,"D":0}
    // makes the side record although it equals the defaults.
    EXPECT_EQ(split.rare.present(), c.side);
    EXPECT_EQ(Marshal(split), Marshal(flat));
    EXPECT_EQ(MarshalIndent(split, "", " "), MarshalIndent(flat, "", " "));
  }
}

TEST(RecordTest, ASideRecordIsMadeOnlyByWritingAndCopiedDeep) {
  SplitRecord a;
  a.A = "x";
  const SplitRecord& ca = a;
  EXPECT_EQ(ca.rare->D, 0);  // reading gives the defaults...
  EXPECT_TRUE(ca.rare->B.IsNil());
  // D has no omit option, so it is written from the defaults even while the side record is absent.
  EXPECT_EQ(Marshal(ca), R"({"A":"x","D":0})");
  EXPECT_FALSE(a.rare.present());  // ...and makes nothing

  SplitRecord b = a;
  // Calling mut() is enough to allocate. Equality treats an absent side record and one full of
  // defaults as the same.
  b.rare.mut();  // present, every field at its default
  EXPECT_TRUE(b == a);
  b.rare.mut().P = std::make_shared<Endpoint>(Endpoint{"h", 1});
  EXPECT_FALSE(b == a);

  // A plain copy is held to the same standard as Clone here: P inside the side record must be a
  // new object in both, unlike an ordinary shared_ptr field, which a plain copy would share.
  SplitRecord copy = b;
  SplitRecord clone = b.Clone();
  for (SplitRecord* c : {&copy, &clone}) {
    ASSERT_TRUE(c->rare.present());
    EXPECT_TRUE(*c == b);
    EXPECT_NE(c->rare->P.get(), b.rare->P.get());
    c->rare.mut().P->Port = 2;
    EXPECT_FALSE(*c == b);
  }
  EXPECT_EQ(b.rare->P->Port, 1);
  a = b;
  EXPECT_TRUE(a == b);
  // Assigning from a record without a side record must drop the existing one, not just reset its
  // fields.
  a = SplitRecord();
  EXPECT_FALSE(a.rare.present());
}

}  // namespace
}  // namespace vd::platform::json
