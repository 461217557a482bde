// The few parts of a PE image the support snapshot reads: the data
// directories, the CodeView record of a loaded image's debug directory, and
// the Authenticode certificate of a file's security directory.
//
// Parsers of outside bytes: every offset and length is checked, and a
// malformed image is an error, never a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "util/osdiag/sys.h"

namespace vd::osdiag::pe {

// Reads up to buf's size at off; fewer bytes only at the end.
using ReadAt = std::function<platform::Result<size_t>(std::span<uint8_t> buf, uint64_t off)>;
ReadAt ReadAtBytes(std::span<const uint8_t> bytes);

inline constexpr int kDirectorySecurity = 4;
inline constexpr int kDirectoryDebug = 6;

struct DataDirectory {
  uint32_t virtual_address = 0;
  uint32_t size = 0;
};

// Entry index of the image's data directories; ErrNotPresentInPE when the
// image has no such entry or it is empty. "not a PE image" and "truncated
// PE image" for images that are neither.
platform::Result<DataDirectory> FindDataDirectory(const ReadAt& r, int index);

// What the first CodeView (type 2) entry of a debug directory holds.
struct CodeView {
  Guid signature;
  uint32_t age = 0;
  std::string pdb_path;
};

// From a loaded image (laid out by relative address). ErrNotPresentInPE
// when there is no debug directory or no CodeView entry; the error
// "asserting DataDirectory type" when the directory is not a whole number
// of entries.
platform::Result<CodeView> FindCodeView(std::span<const uint8_t> image);

inline constexpr uint16_t kCertRevision2 = 0x0200;
inline constexpr uint16_t kCertTypePKCSSignedData = 2;

// From an image file: the signed message of the first certificate entry of
// revision 2.0 and type PKCS signed data; an entry without data is passed
// over. "authenticode signature not found" when there is none, also for a
// file that is no PE image.
platform::Result<std::vector<uint8_t>> FindAuthenticode(const ReadAt& r);

}  // namespace vd::osdiag::pe
