#include "platform/zstd/zstd.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <thread>

namespace vd::platform::zstd {
namespace {

// Compressible but not trivial: words from a small vocabulary.
std::vector<uint8_t> Text(size_t n, uint32_t seed = 1) {
  static const char* words[] = {"mesh ", "node ", "relay ", "packet ", "key ", "route ", "peer ", "derp "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const char* w = words[rng() % 8];
    out.insert(out.end(), w, w + strlen(w));
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& src, const EncoderOptions& o = {}) {
  std::vector<uint8_t> f;
  AppendCompress(f, src, o);
  return f;
}

// A frame without a declared content size, as a stream encoder makes it.
std::vector<uint8_t> CompressStreamed(const std::vector<uint8_t>& src, const EncoderOptions& o = {}) {
  StreamEncoder enc(o);
  std::vector<uint8_t> f;
  enc.Write(src, f);
  enc.Close(f);
  return f;
}

TEST(Zstd, RoundTripAcrossOptions) {
  struct Case {
    size_t size;
    EncoderOptions opts;
  } cases[] = {
      {0, {}},
      {1, {}},
      {1000, {.level = 1, .checksum = false}},
      {100000, {.level = 19}},
      {300000, {.level = -5}},
      {1 << 20, {.level = 3, .checksum = true, .window_log = 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> src = Text(c.size);
    std::vector<uint8_t> frame = Compress(src, c.opts);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), c.size);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size()) << "exactly one frame";
    // Appending keeps what dst held.
    std::vector<uint8_t> out = {'x'};
    ASSERT_FALSE(AppendDecompress(out, frame));
    ASSERT_EQ(out.size(), c.size + 1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin() + 1));

    std::vector<uint8_t> streamed = CompressStreamed(src, c.opts);
    // (An empty stream closed at once knows its size is zero.)
    EXPECT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), c.size ? ZSTD_CONTENTSIZE_UNKNOWN : 0);
    out.clear();
    ASSERT_FALSE(AppendDecompress(out, streamed));
    EXPECT_EQ(out, src);
  }
  std::vector<uint8_t> none;
  EXPECT_FALSE(AppendDecompress(none, {}));
  EXPECT_TRUE(none.empty());
}

TEST(Zstd, ConcatenatedAndSkippableFrames) {
  std::vector<uint8_t> a = Text(5000, 1), b = Text(7000, 2);
  std::vector<uint8_t> src = Compress(a);
  // A skippable frame: magic 0x184D2A50, length 4, payload.
  const uint8_t skip[] = {0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  src.insert(src.end(), skip, skip + sizeof skip);
  std::vector<uint8_t> fb = CompressStreamed(b);
  src.insert(src.end(), fb.begin(), fb.end());
  std::vector<uint8_t> out;
  ASSERT_FALSE(AppendDecompress(out, src));
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(out, want);
}

TEST(Zstd, SizeLimitIsExact) {
  // Declared and undeclared sizes, single and several frames: exactly the
  // limit passes, one byte less is refused, and never more than the limit is
  // appended.
  const size_t n = 300000;
  std::vector<uint8_t> src = Text(n);
  std::vector<uint8_t> declared = Compress(src), undeclared = CompressStreamed(src);
  std::vector<uint8_t> two = declared;
  two.insert(two.end(), undeclared.begin(), undeclared.end());
  struct Case {
    const char* name;
    const std::vector<uint8_t>& frames;
    size_t total;
    size_t kept_on_refusal;  // bytes left in dst after ErrSizeLimit at total-1
  } cases[] = {
      {"declared", declared, n, 0},
      {"undeclared", undeclared, n, n - 1},
      {"declared then undeclared", two, 2 * n, 2 * n - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    EXPECT_FALSE(AppendDecompress(out, c.frames, {.max_size = c.total}));
    EXPECT_EQ(out.size(), c.total);
    out.clear();
    Error err = AppendDecompress(out, c.frames, {.max_size = c.total - 1});
    EXPECT_TRUE(Is(err, ErrSizeLimit)) << err.Message();
    EXPECT_EQ(err.Message(), "decompressed size exceeds configured limit");
    EXPECT_EQ(out.size(), c.kept_on_refusal);
    // What was kept is the start of the content.
    std::vector<uint8_t> content = src;
    if (c.total == 2 * n) content.insert(content.end(), src.begin(), src.end());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin()));
  }
}

TEST(Zstd, HugeDeclaredSizeRefusedBeforeAllocating) {
  // A frame header that claims 2^40 bytes (single segment, 8-byte size)
  // followed by one small RLE block. Reserving the claimed size would abort
  // under the sanitizer.
  std::vector<uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0, 0, 0, 0, 0, 1, 0, 0};
  // Last block, RLE, 16 bytes of 'A': header = 1 | (1 << 1) | (16 << 3).
  uint32_t bh = 1 | (1 << 1) | (16 << 3);
  frame.insert(frame.end(), {uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16), 'A'});
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 1ull << 40);
  std::vector<uint8_t> out;
  EXPECT_TRUE(Is(AppendDecompress(out, frame, {.max_size = 1 << 30}), ErrSizeLimit));
  EXPECT_TRUE(out.empty());
  // Without a limit, a frame claiming 1 GiB reserves nothing near that: the
  // output grows with what is decoded, and the lie is caught at the end.
  std::vector<uint8_t> gib = {0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0, 0, 0, 0x40, 0, 0, 0, 0};
  gib.insert(gib.end(), {uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16), 'A'});
  ASSERT_EQ(ZSTD_getFrameContentSize(gib.data(), gib.size()), 1ull << 30);
  EXPECT_FALSE(AppendDecompress(out, gib).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_LT(out.capacity(), 1u << 20);
  std::vector<uint8_t> small_lie = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 100};  // single segment, 1-byte size 100
  small_lie.insert(small_lie.end(), {uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16), 'A'});
  EXPECT_FALSE(AppendDecompress(out, small_lie).ok());
  EXPECT_TRUE(out.empty());
}

TEST(Zstd, UndeclaredBombStopsAtTheLimit) {
  std::vector<uint8_t> zeros(64 << 20, 0);
  std::vector<uint8_t> bomb = CompressStreamed(zeros, {.level = 1});
  ASSERT_LT(bomb.size(), 10000u);
  std::vector<uint8_t> out;
  EXPECT_TRUE(Is(AppendDecompress(out, bomb, {.max_size = 1 << 20}), ErrSizeLimit));
  EXPECT_EQ(out.size(), 1u << 20);
  EXPECT_LE(out.capacity(), 2u << 20) << "grew past the limit";
}

// A frame whose size is unknown, or declared but not believable for its
// length, is counted first and then decoded into room set aside once: the
// output is never copied while it grows, so it never costs more than itself
// (up to the limit, when the limit stops it).
TEST(Zstd, OutputIsSetAsideOnce) {
  const std::vector<uint8_t> text = Text(1 << 20);
  const std::vector<uint8_t> zeros(4 << 20, 0);
  std::vector<uint8_t> two = CompressStreamed(text), both = text;
  const std::vector<uint8_t> more = CompressStreamed(zeros, {.level = 1});
  two.insert(two.end(), more.begin(), more.end());
  both.insert(both.end(), zeros.begin(), zeros.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> frames;
    const std::vector<uint8_t>& content;  // what the frames hold
    uint64_t limit;
    size_t want;  // the bytes appended: the start of content, set aside at once
  } cases[] = {
      {"undeclared", CompressStreamed(text), text, DecoderOptions::kNoLimit, text.size()},
      {"declared beyond belief", Compress(zeros), zeros, DecoderOptions::kNoLimit, zeros.size()},
      {"two undeclared frames", two, both, DecoderOptions::kNoLimit, both.size()},
      {"stopped by the limit", more, zeros, 3 << 20, 3 << 20},
      {"stopped inside the second frame", two, both, (2 << 20) + 1, (2 << 20) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    Error err = AppendDecompress(out, c.frames, {.max_size = c.limit});
    EXPECT_EQ(Is(err, ErrSizeLimit), c.want < c.content.size()) << err.Message();
    ASSERT_EQ(out.size(), c.want);
    EXPECT_EQ(out.capacity(), c.want) << "the output grew by copies";
    EXPECT_TRUE(std::equal(out.begin(), out.end(), c.content.begin()));
  }
}

TEST(Zstd, GarbageAndDamageRefused) {
  std::vector<uint8_t> src = Text(50000);
  std::vector<uint8_t> frame = Compress(src);
  std::vector<uint8_t> truncated(frame.begin(), frame.end() - 5);
  std::vector<uint8_t> trailing = frame;
  trailing.insert(trailing.end(), {1, 2, 3});
  std::vector<uint8_t> bad_checksum = frame;
  bad_checksum.back() ^= 0xff;
  std::vector<uint8_t> garbage(1000);
  std::mt19937 rng(7);
  for (auto& b : garbage) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> bad_magic = frame;
  bad_magic[0] ^= 1;
  for (const auto* in : {&truncated, &trailing, &bad_checksum, &garbage, &bad_magic}) {
    std::vector<uint8_t> out = {'k'};
    Error err = AppendDecompress(out, *in);
    EXPECT_TRUE(err);
    EXPECT_FALSE(Is(err, ErrSizeLimit));
    EXPECT_EQ(out, std::vector<uint8_t>{'k'}) << "dst restored";
  }
  // With checksums not verified, the damaged checksum is accepted.
  std::vector<uint8_t> out;
  EXPECT_FALSE(AppendDecompress(out, bad_checksum, {.checksum = false}));
  EXPECT_EQ(out, src);
}

TEST(Zstd, WindowLimit) {
  std::vector<uint8_t> src = Text(1000);
  std::vector<uint8_t> wide = CompressStreamed(src, {.window_log = 23});
  std::vector<uint8_t> out;
  EXPECT_TRUE(AppendDecompress(out, wide, {.max_window_log = 20}));
  EXPECT_FALSE(AppendDecompress(out, wide, {.max_window_log = 23}));
  EXPECT_EQ(out, src);
}

TEST(ZstdStream, PiecewiseDecodeAcrossFrames) {
  std::vector<uint8_t> a = Text(100000, 3), b = Text(3000, 4);
  std::vector<uint8_t> in = Compress(a);
  std::vector<uint8_t> fb = CompressStreamed(b);
  in.insert(in.end(), fb.begin(), fb.end());
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, in.size()}) {
    SCOPED_TRACE(piece);
    StreamDecoder dec;
    EXPECT_TRUE(dec.AtFrameEnd());
    std::vector<uint8_t> out;
    bool mid_frame_seen = false;
    for (size_t pos = 0; pos < in.size(); pos += piece) {
      ASSERT_FALSE(dec.Write(std::span(in).subspan(pos, std::min(piece, in.size() - pos)), out));
      if (!dec.AtFrameEnd()) mid_frame_seen = true;
    }
    EXPECT_EQ(out, want);
    EXPECT_TRUE(dec.AtFrameEnd());
    EXPECT_EQ(dec.Produced(), want.size());
    EXPECT_EQ(mid_frame_seen, piece < in.size());
  }
  // Truncated: not at a frame end.
  StreamDecoder dec;
  std::vector<uint8_t> out;
  ASSERT_FALSE(dec.Write(std::span(fb).first(fb.size() - 2), out));
  EXPECT_FALSE(dec.AtFrameEnd());
}

TEST(ZstdStream, LimitAndStickyError) {
  std::vector<uint8_t> src = Text(20000);
  std::vector<uint8_t> frame = Compress(src);
  StreamDecoder dec({.max_size = 15000});
  std::vector<uint8_t> out;
  Error err;
  for (size_t pos = 0; pos < frame.size() && !err; pos += 100) {
    err = dec.Write(std::span(frame).subspan(pos, std::min<size_t>(100, frame.size() - pos)), out);
  }
  EXPECT_TRUE(Is(err, ErrSizeLimit));
  EXPECT_EQ(out.size(), 15000u);
  EXPECT_TRUE(Is(dec.Write(frame, out), ErrSizeLimit));

  StreamDecoder garbage;
  std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
  Error first = garbage.Write(junk, out);
  EXPECT_TRUE(first);
  EXPECT_EQ(garbage.Write(frame, out), first);
}

TEST(ZstdStream, FlushMakesWrittenDataDecodable) {
  StreamEncoder enc({.level = 1});
  StreamDecoder dec;
  std::vector<uint8_t> wire, got;
  std::vector<uint8_t> part1 = Text(777, 5), part2 = Text(999, 6);
  enc.Write(part1, wire);
  enc.Flush(wire);
  ASSERT_FALSE(dec.Write(wire, got));
  EXPECT_EQ(got, part1);
  wire.clear();
  enc.Write(part2, wire);
  enc.Close(wire);
  ASSERT_FALSE(dec.Write(wire, got));
  EXPECT_TRUE(dec.AtFrameEnd());
  part1.insert(part1.end(), part2.begin(), part2.end());
  EXPECT_EQ(got, part1);
  // The encoder starts a second frame after Close.
  wire.clear();
  enc.Write(part2, wire);
  enc.Close(wire);
  got.clear();
  ASSERT_FALSE(AppendDecompress(got, wire));
  EXPECT_EQ(got, part2);
}

TEST(Zstd, ConcurrentUseOfThePools) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 20; i++) {
        std::vector<uint8_t> src = Text(10000 + static_cast<size_t>(t * 100 + i), static_cast<uint32_t>(t * 100 + i));
        std::vector<uint8_t> frame;
        AppendCompress(frame, src, {.level = 1 + (i % 5)});
        std::vector<uint8_t> out;
        if (!AppendDecompress(out, frame, {.max_size = src.size()}) && out == src) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace vd::platform::zstd
