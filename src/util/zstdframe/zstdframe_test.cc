#include "util/zstdframe/zstdframe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::zstdframe {
namespace {

using Bytes = std::vector<uint8_t>;

// Compressible text from a small vocabulary.
Bytes Text(size_t n, uint32_t seed = 7) {
  static const char* words[] = {"peer ", "map ", "node ", "relay ", "filter ", "key ", "route "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 7];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(n);
  return out;
}

Bytes Encode(const Bytes& src, Options o = {}) {
  Bytes f;
  AppendEncode(f, src, o);
  return f;
}

// The zstd command-line tool as an independent encoder and decoder.
class ZstdTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vdtest::FindTool("zstd").empty()) GTEST_SKIP() << "the zstd tool is not installed";
  }
  // The tool's output for the arguments and standard input; fails the test
  // when the tool does.
  static Bytes Run(std::vector<std::string> args, const Bytes& input = {}) {
    args.insert(args.begin(), "zstd");
    vdtest::ToolResult r = vdtest::RunTool(args, std::string(input.begin(), input.end()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
  }
};

TEST_F(ZstdTool, ExactDecodedSizeLimit) {
  const Bytes data = Text(1'000'001);
  vdtest::TempDir dir;
  const std::string file = dir.WriteFile("data", std::string(data.begin(), data.end()));
  // From a file the tool declares the content size; through a pipe it does
  // not, and the decoder has to count as it goes (level 1 keeps a window of
  // 512 KiB, below every limit here).
  const std::pair<const char*, Bytes> frames[] = {
      {"declared", Run({"-q", "-3", "-c", file})},
      {"streamed", Run({"-q", "-1", "-c"}, data)},
  };
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    Bytes out;
    EXPECT_FALSE(AppendDecode(out, frame, {MaxDecodedSize(1'000'001)}));
    EXPECT_EQ(out, data);

    // One byte less than the content: the limit's power of two (2^20) would
    // let the frame through, the exact limit does not.
    out.clear();
    platform::Error err = AppendDecode(out, frame, {MaxDecodedSize(1'000'000)});
    EXPECT_TRUE(platform::Is(err, ErrSizeLimit)) << err.Message();
    EXPECT_EQ(err.Message(), "decompressed size exceeds configured limit");
    EXPECT_LE(out.size(), 1'000'000u);

    // A power of two is the same kind of limit, exact as well.
    out.clear();
    EXPECT_TRUE(platform::Is(AppendDecode(out, frame, {MaxDecodedSize(1 << 19)}), ErrSizeLimit));
    out.clear();
    EXPECT_FALSE(AppendDecode(out, frame, {MaxDecodedSize(1 << 20)}));
  }
}

TEST_F(ZstdTool, ConcatenatedFramesBothWays) {
  const Bytes a = Text(5000, 1), b = Text(70000, 2);
  Bytes both = Run({"-q", "-c"}, a);
  const Bytes second = Run({"-q", "-19", "-c"}, b);
  both.insert(both.end(), second.begin(), second.end());
  Bytes out = {'>'};
  ASSERT_FALSE(AppendDecode(out, both));
  Bytes want = {'>'};
  want.insert(want.end(), a.begin(), a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(out, want);

  // Our frames, concatenated, read back by the tool; every level and the
  // empty input make standard frames.
  Bytes ours;
  Bytes plain;
  int i = 0;
  for (Option level : {FastestCompression, DefaultCompression, BetterCompression, BestCompression}) {
    Bytes part = Text(20000 + 1000 * i, 10 + i);
    AppendEncode(ours, part, {level});
    plain.insert(plain.end(), part.begin(), part.end());
    ++i;
  }
  AppendEncode(ours, {});
  EXPECT_EQ(Run({"-q", "-d", "-c"}, ours), plain);
}

TEST(ZstdFrame, OptionsApplyInOrder) {
  const Bytes data = Text(300000);
  // The later option of a kind wins: the checksum is off after on, and the
  // frame is four bytes shorter than one with it.
  Bytes with = Encode(data, {WithChecksum(false), WithChecksum(true)});
  Bytes without = Encode(data, {WithChecksum(true), WithChecksum(false)});
  EXPECT_EQ(with.size(), without.size() + 4);

  // A later decoded-size limit replaces an earlier one, of either kind.
  Bytes out;
  EXPECT_TRUE(platform::Is(AppendDecode(out, with, {MaxDecodedSize(1 << 30), MaxDecodedSize(1000)}), ErrSizeLimit));
  out.clear();
  EXPECT_FALSE(AppendDecode(out, with, {MaxDecodedSize(1000), MaxDecodedSize(1 << 30)}));
  EXPECT_EQ(out, data);

  // Options a coder does not read are ignored.
  out.clear();
  EXPECT_FALSE(AppendDecode(out, Encode(data, {MaxDecodedSize(10), BestCompression}), {FastestCompression}));
  EXPECT_EQ(out, data);
}

TEST(ZstdFrame, ChecksumAndCorruption) {
  const Bytes data = Text(50000);
  Bytes frame = Encode(data);
  frame[frame.size() - 1] ^= 0x55;  // inside the checksum
  Bytes out = {1, 2};
  EXPECT_TRUE(AppendDecode(out, frame));
  EXPECT_EQ(out, (Bytes{1, 2})) << "a failed decode leaves dst as it was";
  // Not verifying checksums gets the data back.
  EXPECT_FALSE(AppendDecode(out, frame, {WithChecksum(false)}));
  EXPECT_EQ(out.size(), 2 + data.size());

  for (const Bytes& bad : {Bytes{0x28, 0xb5, 0x2f}, Bytes{'n', 'o', 't', ' ', 'z', 's', 't', 'd'}}) {
    out.clear();
    EXPECT_TRUE(AppendDecode(out, bad));
    EXPECT_TRUE(out.empty());
  }
}

TEST(ZstdFrame, WindowLimits) {
  // A streamed frame of 4 MiB keeps a window of its level's size (2 MiB
  // and more), which a decoder limited to 64 KiB of output refuses before
  // allocating it.
  const Bytes data = Text(4 << 20);
  auto [enc, put] = GetStreamingEncoder({BestCompression});
  Bytes frame;
  enc->Write(data, frame);
  enc->Close(frame);
  put();
  Bytes out;
  platform::Error err = AppendDecode(out, frame, {MaxDecodedSize(1 << 16)});
  ASSERT_TRUE(err);
  EXPECT_FALSE(platform::Is(err, ErrSizeLimit)) << "refused for its window, not for its output: " << err.Message();
  out.clear();
  EXPECT_FALSE(AppendDecode(out, frame, {MaxDecodedSize(4 << 20)}));
  EXPECT_EQ(out, data);

  // A small encoder window is read by a decoder limited to it.
  Bytes small = Encode(data, {MaxWindowSize(1 << 16)});
  out.clear();
  EXPECT_FALSE(AppendDecode(out, small, {MaxWindowSize(1 << 16)}));
  EXPECT_EQ(out, data);

  EXPECT_DEATH(MaxWindowSize(1000), "maximum window size cannot be less than 1024");
  EXPECT_DEATH(MaxWindowSize(3000), "maximum window size must be a power-of-two");
  EXPECT_DEATH(MaxWindowSize(uint64_t{1} << 30), "maximum window size cannot be greater than 536870912");
  (void)MaxWindowSize(1024);
  (void)MaxWindowSize(uint64_t{1} << 29);
}

TEST(ZstdFrame, StreamingCoders) {
  const Bytes data = Text(200000);
  auto [enc, put_enc] = GetStreamingEncoder({MaxWindowSize(65536), FastestCompression});
  Bytes frame;
  for (size_t pos = 0; pos < data.size(); pos += 7000) {
    enc->Write(ByteView(data).subspan(pos, std::min<size_t>(7000, data.size() - pos)), frame);
  }
  enc->Close(frame);
  put_enc();

  auto [dec, put_dec] = GetDecoder();
  Bytes out;
  for (size_t pos = 0; pos < frame.size(); pos += 333) {
    ASSERT_FALSE(dec->Write(ByteView(frame).subspan(pos, std::min<size_t>(333, frame.size() - pos)), out));
  }
  EXPECT_TRUE(dec->AtFrameEnd());
  put_dec();
  EXPECT_EQ(out, data);
}

TEST(ZstdFrame, WarmCoderPoolBuildsNothing) {
  const Bytes data = Text(10000);
  Bytes frame = Encode(data), out;
  ASSERT_FALSE(AppendDecode(out, frame, {MaxDecodedSize(1 << 30)}));
  const uint64_t built = platform::zstd::ContextsBuilt();
  for (int i = 0; i < 50; ++i) {
    frame.clear();
    out.clear();
    AppendEncode(frame, data, {i % 2 ? FastestCompression : BestCompression});
    ASSERT_FALSE(AppendDecode(out, frame, {MaxDecodedSize(1 << 30 | i)}));
  }
  EXPECT_EQ(platform::zstd::ContextsBuilt(), built);
}

}  // namespace
}  // namespace vd::zstdframe
