// The mesh key that relay servers of one region present to each other: 32
// secret bytes, written (as a JSON string too) as 64 bare hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/json/document.h"
#include "platform/json/writer.h"

namespace vd::key {

// Wrapped by the size error of UnmarshalJSON, for errors.Is-style tests.
extern const platform::Error ErrInvalidMeshKey;

class DERPMesh {
 public:
  static constexpr size_t kSize = 32;

  DERPMesh() = default;

  bool IsZero() const;                    // constant time
  bool Equal(const DERPMesh& o) const;  // constant time

  // The 64 lowercase hex digits. Logs never use it: %v prints "[redacted]".
  std::string String() const;

  // A JSON string of the hex.
  void MarshalJSON(platform::json::Writer& w) const;
  // Reads a JSON string of 64 hex digits (either case). A value that is not
  // a string reads as empty text. Errors: "types/key/derp: cannot unmarshal,
  // incorrect size mesh key len: %d, must be %d, %w" (wrapping
  // ErrInvalidMeshKey) and "types/key/derp: cannot unmarshal, invalid mesh
  // key: %w" for bad hex.
  platform::Error UnmarshalJSON(const platform::json::Node& n);

  friend bool operator==(const DERPMesh&, const DERPMesh&) = delete;

 private:
  std::array<uint8_t, kSize> k_{};
};

void VdFormat(platform::Formatter& f, const DERPMesh& k, const platform::FormatSpec& fspec);

}  // namespace vd::key
