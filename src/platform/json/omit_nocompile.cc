// Declarations that must not compile: each case below is compiled on its own
// at build time (vd_nocompile in cmake/vd.cmake) and must fail with the error
// named after "expect:"; case 0 is the control and must compile, so that a
// broken include or flag cannot pass for the expected failure.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json.h"

namespace vd::platform::json {

struct Inner {
  int A = 0;
  VD_JSON_RECORD(Inner, (A))
};

// A text form with no notion of empty, like an address or a key.
struct Text {
  uint32_t v = 0;
  std::string String() const { return std::to_string(v); }
  Error UnmarshalText(std::string_view) { return Error(); }
  friend bool operator==(const Text&, const Text&) = default;
};

// A number-like ID that says when it is empty.
struct ID {
  int64_t v = 0;
  bool IsEmpty() const { return v == 0; }
  void MarshalJSON(Writer& w) const { w.Int(v); }
  Error UnmarshalJSON(const Node& n) { return Unmarshal(n, v); }
  friend bool operator==(const ID&, const ID&) = default;
};

// A record without equality.
struct Incomparable {
  int A = 0;
  VD_JSON_RECORD_BASE(Incomparable, (A))
};

#if VD_NOCOMPILE_CASE == 0  // the control: every option where it has a meaning
struct Rec {
  int N = 0;
  std::string S;
  List<int> L;
  std::optional<Inner> O;
  ID Id;
  Time T;
  Inner R;
  Text X;
  VD_JSON_RECORD(Rec, (N, OmitEmpty), (S, OmitEmpty), (L, OmitEmpty), (O, OmitEmpty), (Id, OmitEmpty),
                 (T, OmitZero), (R, OmitZero), (X, OmitZero))
};
#elif VD_NOCOMPILE_CASE == 1  // expect: OmitEmpty on a field whose type has no notion of empty
struct Rec {
  Time T;
  VD_JSON_RECORD(Rec, (T, OmitEmpty))
};
#elif VD_NOCOMPILE_CASE == 2  // expect: OmitEmpty on a field whose type has no notion of empty
struct Rec {
  Inner R;
  VD_JSON_RECORD(Rec, (R, OmitEmpty))
};
#elif VD_NOCOMPILE_CASE == 3  // expect: OmitEmpty on a field whose type has no notion of empty
struct Rec {
  Text X;
  VD_JSON_RECORD(Rec, (X, "x", OmitEmpty))
};
#elif VD_NOCOMPILE_CASE == 4  // expect: OmitEmpty on a field whose type has no notion of empty
struct Rec {
  std::array<uint8_t, 32> K{};
  VD_JSON_RECORD(Rec, (K, OmitEmpty))
};
#elif VD_NOCOMPILE_CASE == 5  // expect: OmitZero on a field whose type has no zero test
struct Rec {
  Incomparable I;
  VD_JSON_RECORD(Rec, (I, OmitZero))
};
#endif

// Building the record's table is what checks its options.
const RecordInfo& Table() { return Rec::VdJsonRecord(); }

}  // namespace vd::platform::json
