/*
 * Maps Bool's text to JSON null, true or false and back, and reports other content as an error in
 * both directions.
 */
#include "types/opt/opt.h"

namespace vd::opt {

void Bool::MarshalJSON(platform::json::Writer& w) const {
  if (s_.empty() || s_ == "unset") return w.Null();
  if (s_ == "true") return w.Bool(true);
  if (s_ == "false") return w.Bool(false);
  w.Fail(platform::Errorf("invalid opt.Bool value %q", s_));
  w.Null();
}

platform::Error Bool::UnmarshalJSON(const platform::json::Node& n) {
  switch (n.kind()) {
    case platform::json::Kind::kNull:
      // A cleared Bool thus returns from a round trip as "unset", which equals the empty text only
      // after Normalized.
      s_ = "unset";
      return platform::Error();
    case platform::json::Kind::kBool:
      s_ = n.Bool() ? "true" : "false";
      return platform::Error();
    default:
      return platform::Errorf("invalid opt.Bool value %q", n.Raw());
  }
}

}  // namespace vd::opt
