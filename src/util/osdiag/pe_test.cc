/*
 * Checks the three finders against images assembled by PEBuilder and the helpers around it. Tables
 * of cases pair an input with the expected value or error message, and several damaged inputs
 * start as a good image in which bytes are then overwritten or cut off. The error texts are
 * compared literally, so rewording a message in the parser means changing the rows here as well.
 */
#include "util/osdiag/pe.h"

#include <gtest/gtest.h>

#include "util/osdiag/osdiag.h"
#include "util/osdiag/pe_testing.h"

namespace vd::osdiag::pe {
namespace {

using testing::CertEntry;
using testing::CodeViewRecord;
using testing::DebugEntry;
using testing::FileWithCerts;
using testing::ImageWithCodeView;
using testing::PEBuilder;

// The bytes run from 1 to 16 without a repeat, so a swapped field or a wrong byte order shows up
// in the comparison.
const Guid kGuid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

TEST(PETest, DataDirectories) {
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    int index = 0;
    std::string want_err = "";  // empty: found
    DataDirectory want = {};
  };
  PEBuilder plus;
  // The address lies outside the 0x200 bytes that Build produces, which does not matter here:
  // FindDataDirectory returns the entry without reading what it points at.
  plus.dirs = {{kDirectoryDebug, {0x1000, 28}}};
  PEBuilder old = plus;
  // Moves the directory count from offset 108 to 92 and the entries from 112 to 96, so both
  // layouts are covered.
  old.pe32plus = false;
  PEBuilder few = plus;
  // Build derives the optional header's size from the count too, 112 + 8 * 5 = 152, so the entry's
  // end at 168 is beyond that limit as well.
  few.num_dirs = 5;  // entry 6 lies beyond the count
  std::vector<uint8_t> not_mz = plus.Build();
  not_mz[0] = 'X';
  std::vector<uint8_t> not_pe = plus.Build();
  not_pe[PEBuilder::kNTHeaders + 1] = 'X';
  std::vector<uint8_t> magic = plus.Build();
  // The magic opens the optional header, after 4 bytes of signature and 20 of file header.
  testing::Put16(magic, PEBuilder::kNTHeaders + 24, 0x107);
  const std::vector<uint8_t> full = plus.Build();
  // Leaves 128 + 30 = 158 bytes. The DOS header and the PE signature survive, but the header read
  // needs 136 bytes from offset 128, up to 264.
  const std::vector<uint8_t> truncated(full.begin(), full.begin() + PEBuilder::kNTHeaders + 30);
  const std::vector<Case> cases = {
      {"PE32+", plus.Build(), kDirectoryDebug, "", {0x1000, 28}},
      {"PE32", old.Build(), kDirectoryDebug, "", {0x1000, 28}},
      {"an empty entry", plus.Build(), kDirectorySecurity, "not present in this PE image"},
      {"beyond the directory count", few.Build(), kDirectoryDebug, "not present in this PE image"},
      {"no MZ", not_mz, kDirectoryDebug, "not a PE image"},
      {"no PE signature", not_pe, kDirectoryDebug, "not a PE image"},
      {"an unknown optional header", magic, kDirectoryDebug, "unknown PE optional header magic 0x107"},
      {"truncated headers", truncated, kDirectoryDebug, "truncated PE image"},
      {"shorter than a DOS header", std::vector<uint8_t>{'M', 'Z'}, kDirectoryDebug, "not a PE image"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message. An ASSERT that fails leaves the whole test, so later
    // rows do not run.
    SCOPED_TRACE(c.name);
    auto d = FindDataDirectory(ReadAtBytes(c.image), c.index);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->virtual_address, c.want.virtual_address);
    EXPECT_EQ(d->size, c.want.size);
  }
}

TEST(PETest, CodeView) {
  // The image has an entry of another type first, so this also covers skipping to the CodeView
  // one.
  auto cv = FindCodeView(ImageWithCodeView(kGuid, 3, "C:\\build\\out\\Node.pdb"));
  ASSERT_TRUE(cv.ok()) << cv.error().Message();
  EXPECT_EQ(cv->signature, kGuid);
  EXPECT_EQ(cv->age, 3u);
  EXPECT_EQ(cv->pdb_path, "C:\\build\\out\\Node.pdb");

  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blobs;
    // Written to the headers as given, independent of the blobs, so a row can make the two
    // disagree.
    DataDirectory dir;
    std::string want_err;
  };
  std::vector<uint8_t> nb10 = CodeViewRecord(kGuid, 1, "x.pdb");
  // The record stays 30 bytes long and inside the image, so it passes the length checks and fails
  // on its signature alone.
  nb10[0] = 'N';
  const std::vector<Case> cases = {
      {"no CodeView entry", {{0x300, DebugEntry(13, 0, 0)}}, {0x300, 28}, "not present in this PE image"},
      {"not a whole number of entries", {{0x300, DebugEntry(2, 0x400, 30)}}, {0x300, 30}, "asserting DataDirectory type"},
      {"a directory beyond the image", {}, {0x10000, 28}, "truncated PE image"},
      {"a record beyond the image", {{0x300, DebugEntry(2, 0xFFFF0, 40)}}, {0x300, 28}, "truncated PE image"},
      {"a record too short", {{0x300, DebugEntry(2, 0x400, 8)}, {0x400, {'R', 'S', 'D', 'S'}}}, {0x300, 28},
       "truncated PE image"},
      {"another CodeView format", {{0x300, DebugEntry(2, 0x400, static_cast<uint32_t>(nb10.size()))}, {0x400, nb10}},
       {0x300, 28}, "unsupported CodeView format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PEBuilder pb;
    pb.dirs = {{kDirectoryDebug, c.dir}};
    pb.blobs = c.blobs;
    auto got = FindCodeView(pb.Build());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want_err);
  }
}

TEST(PETest, Authenticode) {
  // Five bytes make an entry length of 13, which is no multiple of 8, so the entry needs padding.
  const std::vector<uint8_t> msg = {0x30, 0x82, 0x01, 0x02, 0x03};
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> want;  // empty: not found
  };
  std::vector<uint8_t> bad_length = FileWithCerts({CertEntry(kCertRevision2, kCertTypePKCSSignedData, msg)});
  // The walk stops at this first entry, and the expected result is "not found", not an error about
  // the length.
  testing::Put32(bad_length, 0x600, 4);  // shorter than an entry's head
  std::vector<uint8_t> elf = {0x7F, 'E', 'L', 'F'};
  // Long enough for the 64-byte DOS header read, so the missing MZ decides the outcome and not the
  // length.
  elf.resize(256);
  const std::vector<Case> cases = {
      {"one entry", FileWithCerts({CertEntry(kCertRevision2, kCertTypePKCSSignedData, msg)}), msg},
      {"the first fitting entry, after aligned others",
       FileWithCerts({CertEntry(0x0100, kCertTypePKCSSignedData, {1, 2, 3}), CertEntry(kCertRevision2, 1, {4}),
                      CertEntry(kCertRevision2, kCertTypePKCSSignedData, msg),
                      CertEntry(kCertRevision2, kCertTypePKCSSignedData, {9})}),
       msg},
      {"an entry without data is passed over",
       FileWithCerts({CertEntry(kCertRevision2, kCertTypePKCSSignedData, {}),
                      CertEntry(kCertRevision2, kCertTypePKCSSignedData, msg)}),
       msg},
      {"no fitting entry", FileWithCerts({CertEntry(0x0100, kCertTypePKCSSignedData, msg)}), {}},
      {"a malformed entry length", bad_length, {}},
      {"no security directory", PEBuilder().Build(), {}},
      {"no PE image", elf, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FindAuthenticode(ReadAtBytes(c.file));
    // Empty can stand for "not found" because FindAuthenticode passes over entries without data
    // and so returns no empty message.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), ErrAuthenticodeNotFound);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  // Kept out of the table above, whose failing rows all expect ErrAuthenticodeNotFound; a table
  // cut off by the end of the file is a truncation error instead.
  PEBuilder beyond;
  beyond.dirs = {{kDirectorySecurity, {0x600, 64}}};  // the file ends before the table does
  auto got = FindAuthenticode(ReadAtBytes(beyond.Build()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "truncated PE image");
}

}  // namespace
}  // namespace vd::osdiag::pe
