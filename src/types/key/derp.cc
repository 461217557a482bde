/*
 * Compares the mesh key through constant-time helpers and converts it to and from a JSON string of
 * bare hex. Decoding checks the length first, then the digits, and stores the key last. Formatted
 * output goes through VdFormat, which prints a fixed word instead of the key.
 */
#include "types/key/derp.h"

#include "types/key/util.h"

namespace vd::key {

const platform::Error ErrInvalidMeshKey = platform::NewError("invalid mesh key");

bool DERPMesh::IsZero() const { return internal::IsZeroConstantTime(k_); }
bool DERPMesh::Equal(const DERPMesh& o) const { return internal::EqualConstantTime(k_, o.k_); }

std::string DERPMesh::String() const { return internal::HexText("", k_); }

void DERPMesh::MarshalJSON(platform::json::Writer& w) const { w.String(String()); }

platform::Error DERPMesh::UnmarshalJSON(const platform::json::Node& n) {
  std::string_view text;
  if (n.kind() == platform::json::Kind::kString) text = n.Text();
  // Halving rounds down: 63 characters give 31 and fail here, while 65 give 32 and pass on to the
  // odd-length check below.
  if (text.size() / 2 != kSize) {
    return platform::Errorf("types/key/derp: cannot unmarshal, incorrect size mesh key len: %d, must be %d, %w",
                            text.size() / 2, kSize, ErrInvalidMeshKey);
  }
  // 64 or 65 characters: an odd length is a hex error, as a hex decoder reports it.
  if (text.size() % 2 != 0) {
    return platform::Errorf("types/key/derp: cannot unmarshal, invalid mesh key: %w",
                            platform::NewError("odd length hex string"));
  }
  // Decoding into a local array leaves k_ unchanged when the hex is bad.
  std::array<uint8_t, kSize> raw;
  if (platform::Error err = internal::ParseHex(raw, text, "")) {
    return platform::Errorf("types/key/derp: cannot unmarshal, invalid mesh key: %w", err);
  }
  k_ = raw;
  return {};
}

void VdFormat(platform::Formatter& f, const DERPMesh&, const platform::FormatSpec& fspec) {
  f.Pad("[redacted]", fspec);
}

}  // namespace vd::key
