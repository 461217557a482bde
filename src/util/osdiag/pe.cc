/*
 * Parses PE headers through a ReadAt callback, so one walk serves both a memory span and a file.
 * FindDataDirectory goes from the DOS header to a single directory entry, and the other two
 * finders start from its result: FindCodeView uses the address as an offset into the mapped image,
 * FindAuthenticode as an offset into the file. U16 and U32 check no bounds, so a caller has to
 * establish the length before using them.
 */
#include "util/osdiag/pe.h"

#include <algorithm>
#include <cstring>

#include "platform/fmt/fmt.h"
#include "util/osdiag/osdiag.h"

namespace vd::osdiag::pe {

using platform::Error;
using platform::Result;

namespace {

// Shared values rather than ad hoc errors, because the finders below test for them with
// platform::Is to tell a foreign file from a failed read.
const Error kErrNotPE = platform::NewError("not a PE image");
const Error kErrTruncated = platform::NewError("truncated PE image");

// The largest security directory read into memory.
constexpr uint32_t kMaxSecurityDirectory = 16 << 20;
constexpr size_t kDebugEntrySize = 28;

// Little-endian, so the bytes 0B 02 give 0x20b. The caller guarantees that off + 2 lies within b.
uint16_t U16(std::span<const uint8_t> b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
uint32_t U32(std::span<const uint8_t> b, size_t off) {
  // Each byte is widened before its shift; as a promoted int, a high byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Exactly n bytes at off.
Result<std::vector<uint8_t>> ReadExactly(const ReadAt& r, uint64_t off, size_t n) {
  // Allocated before anything is read, so a length taken from the input needs a cap first, as
  // FindAuthenticode applies.
  std::vector<uint8_t> buf(n);
  auto got = r(buf, off);
  if (!got.ok()) return got.error();
  if (*got != n) return kErrTruncated;
  return buf;
}

}  // namespace

// The reader holds the span, not a copy: the bytes must outlive it.
ReadAt ReadAtBytes(std::span<const uint8_t> bytes) {
  return [bytes](std::span<uint8_t> buf, uint64_t off) -> Result<size_t> {
    // Comes first so that the subtraction below cannot wrap.
    if (off >= bytes.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(buf.size(), bytes.size() - off);
    std::memcpy(buf.data(), bytes.data() + off, n);
    return n;
  };
}

Result<DataDirectory> FindDataDirectory(const ReadAt& r, int index) {
  auto dos = ReadExactly(r, 0, 64);
  // Input too short for a DOS header counts as no PE image; short reads further on stay truncation
  // errors.
  if (!dos.ok()) return platform::Is(dos.error(), kErrTruncated) ? kErrNotPE : dos.error();
  if ((*dos)[0] != 'M' || (*dos)[1] != 'Z') return kErrNotPE;
  const uint32_t nt = U32(*dos, 0x3C);
  // The signature, the file header and the optional header's first 112
  // bytes, enough for both optional-header forms' directory counts.
  auto head = ReadExactly(r, nt, 4 + 20 + 112);
  if (!head.ok()) return head.error();
  if (std::memcmp(head->data(), "PE\0\0", 4) != 0) return kErrNotPE;
  const uint16_t optional_size = U16(*head, 4 + 16);
  const uint16_t magic = U16(*head, 24);
  size_t count_at, dirs_at;
  if (magic == 0x10b) {
    count_at = 92;
    dirs_at = 96;
  } else if (magic == 0x20b) {
    count_at = 108;
    dirs_at = 112;
  } else {
    return platform::Errorf("unknown PE optional header magic %#x", magic);
  }
  const uint32_t count = U32(*head, 24 + count_at);
  // For index 6 in a PE32+ image this is 112 + 8 * 7 = 168. A negative index gives a meaningless
  // value here, which the index < 0 test below rejects.
  const size_t entry_end = dirs_at + 8 * (static_cast<size_t>(index) + 1);
  if (index < 0 || static_cast<uint32_t>(index) >= count || entry_end > optional_size) return ErrNotPresentInPE;
  auto entry = ReadExactly(r, uint64_t{nt} + 24 + dirs_at + 8 * static_cast<uint64_t>(index), 8);
  if (!entry.ok()) return entry.error();
  DataDirectory d{U32(*entry, 0), U32(*entry, 4)};
  if (d.virtual_address == 0 || d.size == 0) return ErrNotPresentInPE;
  return d;
}

Result<CodeView> FindCodeView(std::span<const uint8_t> image) {
  auto dir = FindDataDirectory(ReadAtBytes(image), kDirectoryDebug);
  if (!dir.ok()) return dir.error();
  if (dir->size % kDebugEntrySize != 0) return ErrDataDirectoryType;
  // Summed in 64 bits: 0xFFFFFFF0 + 28 would wrap to 12 in 32 bits and pass.
  if (uint64_t{dir->virtual_address} + dir->size > image.size()) return kErrTruncated;
  for (size_t off = dir->virtual_address; off < uint64_t{dir->virtual_address} + dir->size; off += kDebugEntrySize) {
    if (U32(image, off + 12) != 2) continue;  // not CodeView
    const uint32_t size = U32(image, off + 16);
    const uint32_t at = U32(image, off + 20);
    // The fixed part takes 24 bytes: 4 of signature, 16 of GUID and 4 of age.
    if (uint64_t{at} + size > image.size() || size < 24) return kErrTruncated;
    const std::span<const uint8_t> rec = image.subspan(at, size);
    if (std::memcmp(rec.data(), "RSDS", 4) != 0) return platform::NewError("unsupported CodeView format");
    CodeView cv;
    cv.signature.data1 = U32(rec, 4);
    cv.signature.data2 = U16(rec, 8);
    cv.signature.data3 = U16(rec, 10);
    std::copy(rec.begin() + 12, rec.begin() + 20, cv.signature.data4.begin());
    cv.age = U32(rec, 20);
    const std::span<const uint8_t> path = rec.subspan(24);
    // Without a NUL, find returns the end and the rest of the record becomes the path.
    const auto nul = std::find(path.begin(), path.end(), 0);
    cv.pdb_path.assign(path.begin(), nul);
    return cv;
  }
  return ErrNotPresentInPE;
}

Result<std::vector<uint8_t>> FindAuthenticode(const ReadAt& r) {
  auto dir = FindDataDirectory(r, kDirectorySecurity);
  // A file that is no PE image holds no signature either.
  if (!dir.ok()) {
    const bool none = platform::Is(dir.error(), ErrNotPresentInPE) || platform::Is(dir.error(), kErrNotPE);
    return none ? ErrAuthenticodeNotFound : dir.error();
  }
  if (dir->size > kMaxSecurityDirectory) return platform::Errorf("security directory of %d bytes", dir->size);
  // The security directory's address is a file offset.
  auto table = ReadExactly(r, dir->virtual_address, dir->size);
  if (!table.ok()) return table.error();
  const std::span<const uint8_t> t = *table;
  size_t off = 0;
  while (off + 8 <= t.size()) {
    const uint32_t len = U32(t, off);
    // The length includes the 8-byte head, so a smaller one is malformed, and zero would keep the
    // loop in place. Stopping here reports no signature rather than an error.
    if (len < 8 || len > t.size() - off) break;
    if (U16(t, off + 4) == kCertRevision2 && U16(t, off + 6) == kCertTypePKCSSignedData && len > 8) {
      return std::vector<uint8_t>(t.begin() + static_cast<std::ptrdiff_t>(off + 8),
                                  t.begin() + static_cast<std::ptrdiff_t>(off + len));
    }
    // A length of 13 advances by 16.
    off += (static_cast<size_t>(len) + 7) & ~size_t{7};  // entries are 8-byte aligned
  }
  return ErrAuthenticodeNotFound;
}

}  // namespace vd::osdiag::pe
