#include "veldcfg/control.h"

#include <charconv>

namespace vd::veldcfg {

namespace {
constexpr std::string_view kSignatureTypeNames[] = {"signature-none", "signature-unknown", "signature-v1",
                                                    "signature-v2"};
}

std::string SignatureType::String() const {
  if (v >= 0 && v < 4) return std::string(kSignatureTypeNames[v]);
  return "signature-unknown(" + std::to_string(v) + ")";
}

platform::Error SignatureType::UnmarshalText(std::string_view s) {
  for (int i = 0; i < 4; ++i) {
    if (s == kSignatureTypeNames[i]) {
      v = i;
      return platform::Error();
    }
  }
  constexpr std::string_view kPrefix = "signature-unknown(";
  if (s.starts_with(kPrefix) && s.ends_with(")")) {
    std::string_view num = s.substr(kPrefix.size(), s.size() - kPrefix.size() - 1);
    int n = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), n);
    if (!num.empty() && r.ec == std::errc() && r.ptr == num.data() + num.size()) {
      v = n;
      return platform::Error();
    }
  }
  v = SignatureUnknown.v;
  return platform::Error();
}

bool DisplayMessage::Equal(const DisplayMessage& o) const {
  if (Title != o.Title || Text != o.Text || Severity != o.Severity || ImpactsConnectivity != o.ImpactsConnectivity) {
    return false;
  }
  if (!PrimaryAction || !o.PrimaryAction) return !PrimaryAction && !o.PrimaryAction;
  return PrimaryAction->URL == o.PrimaryAction->URL && PrimaryAction->Label == o.PrimaryAction->Label;
}

platform::Error DecodeMapResponse(std::string_view data, MapResponse& out) { return json::Unmarshal(data, out); }

std::string EncodeMapResponse(const MapResponse& r) { return json::Marshal(r); }

}  // namespace vd::veldcfg
