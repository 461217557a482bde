/*
 * Implements the text form of SignatureType, the comparison of display messages and the JSON entry
 * points for map responses.
 */
#include "veldcfg/control.h"

#include "platform/strings/enum_text.h"

namespace vd::veldcfg {

namespace {
// Indexed by SignatureType::v, so the order must match the constants in the header: v 2 gives
// "signature-v1".
constexpr std::string_view kSignatureTypeNames[] = {"signature-none", "signature-unknown", "signature-v1",
                                                    "signature-v2"};
constexpr platform::strings::EnumText kSignatureTypeText(kSignatureTypeNames, "signature-unknown(");
}  // namespace

std::string SignatureType::String() const { return kSignatureTypeText.Format(v); }

platform::Error SignatureType::UnmarshalText(std::string_view s) {
  v = kSignatureTypeText.Parse(s).value_or(SignatureUnknown.v);
  return platform::Error();
}

bool DisplayMessage::Equal(const DisplayMessage& o) const {
  if (Title != o.Title || Text != o.Text || Severity != o.Severity || ImpactsConnectivity != o.ImpactsConnectivity) {
    return false;
  }
  // With an action missing on either side, the messages are equal just when both lack one. Past
  // this line both pointers are set and can be dereferenced.
  if (!PrimaryAction || !o.PrimaryAction) return !PrimaryAction && !o.PrimaryAction;
  return PrimaryAction->URL == o.PrimaryAction->URL && PrimaryAction->Label == o.PrimaryAction->Label;
}

platform::Error DecodeMapResponse(std::string_view data, MapResponse& out) { return json::Unmarshal(data, out); }

std::string EncodeMapResponse(const MapResponse& r) { return json::Marshal(r); }

}  // namespace vd::veldcfg
