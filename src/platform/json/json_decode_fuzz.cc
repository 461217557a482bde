// Decodes arbitrary bytes into a record that uses every kind of field and into
// a free-form Value; whatever decodes must encode, and the encoding must decode
// to the same value and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

struct FuzzKey {
  std::string s;
  std::string MarshalText() const { return "k" + s; }
  Error UnmarshalText(std::string_view t) {
    if (t.empty() || t[0] != 'k') return NewError("bad key");
    s = std::string(t.substr(1));
    return Error();
  }
  auto operator<=>(const FuzzKey&) const = default;
};

struct Leaf {
  std::string Name;
  int32_t N = 0;
  List<Leaf> Kids;  // recursion through a list
  VD_JSON_RECORD(Leaf, (Name, OmitEmpty), (N, "n"), (Kids, OmitEmpty))
};

struct Inner {
  std::string Tag;
  VD_JSON_RECORD(Inner, (Tag))
};

struct Doc {
  Inner inner;
  bool B = false;
  std::optional<bool> OB;
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::string S64;
  Bytes Blob;
  Duration D;
  Duration DT;
  Time T;
  FuzzKey K;
  List<std::string> L;
  Map<std::string, Leaf> M;
  Map<FuzzKey, int> KM;
  Map<int16_t, bool> IM;
  std::shared_ptr<Leaf> P;
  std::array<int, 2> A{};
  RawMessage R;
  Value V;
  VD_JSON_RECORD(Doc, (inner, Embed), (B), (OB, OmitEmpty), (I8), (I64), (U64), (F32), (F64), (S), (S64, Base64),
                 (Blob), (D), (DT, DurationText), (T), (K), (L), (M), (KM), (IM), (P), (A), (R), (V))
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
}  // namespace vd::platform::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::platform::json;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Every value's source span is itself a document with the same value.
  Document doc;
  if (!doc.Parse(in)) {
    size_t checked = 0;
    for (uint32_t i = 0; i < doc.entries().size() && checked < 64; i += 1 + doc.entries().size() / 64, ++checked) {
      Node n(&doc, i);
      vd::platform::Result<Value> again = Parse(n.Raw());
      Check(again.ok());
      Check(*again == Value::FromNode(n));
    }
  }

  Value v;
  if (!Unmarshal(in, v)) {
    std::string once = Marshal(v);
    Value again;
    Check(!Unmarshal(once, again));
    Check(again == v);
    Check(Marshal(again) == once);
  }

  Doc d;
  if (Unmarshal(in, d)) return 0;
  std::string out;
  Check(!MarshalTo(out, d));
  // Other members may change form on the first encoding (escapes, number
  // forms), so compare from there on; a raw member is written as received.
  Doc back;
  Check(!Unmarshal(out, back));
  Check(d.R.IsNil() || back.R == d.R);
  Check(Marshal(back) == out);
  Doc back2;
  Check(!Unmarshal(out, back2));
  Check(back2 == back);
  Check(back.Clone() == back);
  std::string indented = MarshalIndent(back, "", "\t");
  Doc from_indented;
  Check(!Unmarshal(indented, from_indented));
  Check(Marshal(from_indented) == out);
  return 0;
}
