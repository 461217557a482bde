// Builds small PE images for the tests: headers, data directories and
// blobs placed at chosen offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/osdiag/pe.h"

namespace vd::osdiag::pe::testing {

// Low byte first, matching U16 in the parser. The vector grows when needed, and the bytes in
// between are zero.
inline void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBytes(std::vector<uint8_t>& b, size_t off, const std::vector<uint8_t>& v) {
  if (b.size() < off + v.size()) b.resize(off + v.size());
  std::memcpy(b.data() + off, v.data(), v.size());
}

// Set the fields, then call Build, which changes nothing in the builder; a test can copy one,
// alter a field and build again.
struct PEBuilder {
  bool pe32plus = true;
  // Sets both the directory count and the optional header's size.
  uint32_t num_dirs = 16;
  // Pairs of entry index and value. The index is not compared with num_dirs, so an entry can be
  // placed beyond the count.
  std::vector<std::pair<int, DataDirectory>> dirs;
  // Pairs of image offset and bytes, written in order; a later blob overwrites an earlier one
  // where they overlap.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blobs;

  static constexpr uint32_t kNTHeaders = 0x80;

  std::vector<uint8_t> Build() const {
    // Room for the headers with 16 directories: 0x80 + 24 + 112 + 8 * 16 = 392 bytes, under 512.
    std::vector<uint8_t> b(0x200, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, kNTHeaders);
    std::memcpy(b.data() + kNTHeaders, "PE\0\0", 4);
    const size_t dirs_at = pe32plus ? 112 : 96;
    Put16(b, kNTHeaders + 4 + 16, static_cast<uint16_t>(dirs_at + 8 * num_dirs));
    const size_t opt = kNTHeaders + 24;
    Put16(b, opt, pe32plus ? 0x20b : 0x10b);
    Put32(b, opt + (pe32plus ? 108 : 92), num_dirs);
    for (const auto& [i, d] : dirs) {
      Put32(b, opt + dirs_at + 8 * static_cast<size_t>(i), d.virtual_address);
      Put32(b, opt + dirs_at + 8 * static_cast<size_t>(i) + 4, d.size);
    }
    // Goes last, and may extend the image: a blob at 0x400 fills the gap after 0x200 with zeros.
    for (const auto& [off, blob] : blobs) PutBytes(b, off, blob);
    return b;
  }
};

// A debug directory entry of the type pointing at data of size bytes.
inline std::vector<uint8_t> DebugEntry(uint32_t type, uint32_t at, uint32_t size) {
  std::vector<uint8_t> e(28, 0);
  Put32(e, 12, type);
  Put32(e, 16, size);
  Put32(e, 20, at);
  return e;
}

// Signature at 0, GUID at 4, age at 20, then the path from 24 with its closing NUL, the offsets
// FindCodeView reads.
inline std::vector<uint8_t> CodeViewRecord(const Guid& g, uint32_t age, const std::string& pdb) {
  std::vector<uint8_t> r = {'R', 'S', 'D', 'S'};
  Put32(r, 4, g.data1);
  Put16(r, 8, g.data2);
  Put16(r, 10, g.data3);
  r.resize(12);
  r.insert(r.end(), g.data4.begin(), g.data4.end());
  Put32(r, 20, age);
  r.insert(r.end(), pdb.begin(), pdb.end());
  r.push_back(0);
  return r;
}

// A loaded image whose debug directory holds one CodeView entry.
inline std::vector<uint8_t> ImageWithCodeView(const Guid& g, uint32_t age, const std::string& pdb) {
  const std::vector<uint8_t> cv = CodeViewRecord(g, age, pdb);
  PEBuilder pb;
  // Two entries of 28 bytes.
  pb.dirs = {{kDirectoryDebug, {0x300, 56}}};
  std::vector<uint8_t> dir = DebugEntry(13, 0, 0);  // a POGO entry first
  const std::vector<uint8_t> second = DebugEntry(2, 0x400, static_cast<uint32_t>(cv.size()));
  dir.insert(dir.end(), second.begin(), second.end());
  pb.blobs = {{0x300, dir}, {0x400, cv}};
  return pb.Build();
}

// A certificate table entry: length, revision, type, then the data,
// padded to 8 bytes.
inline std::vector<uint8_t> CertEntry(uint16_t revision, uint16_t type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> e;
  // The stored length leaves out the padding: 5 bytes of data give a length of 13 in a vector of
  // 16 bytes.
  Put32(e, 0, static_cast<uint32_t>(8 + data.size()));
  Put16(e, 4, revision);
  Put16(e, 6, type);
  e.insert(e.end(), data.begin(), data.end());
  e.resize((e.size() + 7) & ~size_t{7}, 0);
  return e;
}

// An image file whose security directory holds the entries.
inline std::vector<uint8_t> FileWithCerts(const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> table;
  // The entries arrive padded, so plain concatenation keeps each on an 8-byte boundary.
  for (const auto& e : entries) table.insert(table.end(), e.begin(), e.end());
  PEBuilder pb;
  pb.dirs = {{kDirectorySecurity, {0x600, static_cast<uint32_t>(table.size())}}};
  pb.blobs = {{0x600, table}};
  return pb.Build();
}

}  // namespace vd::osdiag::pe::testing
