/*
 * Tests a map response's way from framed bytes to decoded struct, in two halves. The framing tests
 * run readMapResponseMessage over an in-memory stream that hands out limited pieces, and check
 * payloads, error texts and buffer reuse. The decoding tests skip the framing and pass payloads
 * straight to a session's decodeMsg, then look at the response and at what the session keeps for
 * later messages: the bytes of a plain keep-alive and the decode buffer.
 */
#include "control/controlclient/map_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/controlclient/map_session.h"
#include "util/zstdframe/zstdframe.h"

namespace vd::controlclient {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::io::ErrEOF;
using platform::io::ErrUnexpectedEOF;

// A stream over fixed bytes, handed out at most chunk bytes per read.
class BytesReader final : public platform::io::Reader {
 public:
  // chunk must not be zero: Read would then return no bytes and no error, and a caller filling a
  // buffer would make no progress.
  BytesReader(Bytes b, size_t chunk) : b_(std::move(b)), chunk_(chunk) {}
  platform::io::IoResult Read(std::span<uint8_t> buf) override {
    // Comes before the end check, so an empty read at the end is not reported as ErrEOF.
    if (buf.empty()) return {};
    if (pos_ == b_.size()) return {0, ErrEOF};
    size_t n = std::min({buf.size(), chunk_, b_.size() - pos_});
    std::copy_n(b_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  Bytes b_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Puts the low byte of the length first: 300000 is 0x493E0, so its header is E0 93 04 00.
Bytes Frame(const Bytes& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes out;
  out.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// 0x10 in the top byte is 268435456, the maximum itself, so that length is accepted and only the
// absent payload fails; one more is refused on the header alone.
TEST(ReadMapResponseMessage, Framing) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string want;   // the payload, when read
    std::string error;  // else the error's text
  } cases[] = {
      {"little-endian length", {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 'X'}, "hello", ""},
      {"empty payload", {0, 0, 0, 0}, "", ""},
      {"nothing at all", {}, "", "EOF"},
      {"short length", {5, 0}, "", "unexpected EOF"},
      {"short payload", {5, 0, 0, 0, 'h', 'i'}, "", "unexpected EOF"},
      {"largest length, then the end", {0, 0, 0, 0x10}, "", "unexpected EOF"},
      {"one over the largest", {1, 0, 0, 0x10}, "", "map response message size 268435457 exceeds max 268435456"},
  };
  // One byte per read splits header and payload everywhere, three splits the header as 3 + 1, and
  // 4096 serves each request here whole.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      BytesReader r(c.stream, chunk);
      Bytes buf;
      auto got = readMapResponseMessage(r, buf);
      if (!c.error.empty()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), c.error);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
    }
  }
}

TEST(ReadMapResponseMessage, ReusesAndGrowsItsBuffer) {
  // 300000 bytes exceed the first 64 KiB, so the buffer has to grow while the payload arrives.
  Bytes big(300000, 'b'), small = {'s'};
  Bytes stream = Frame(big);
  Bytes second = Frame(small);
  stream.insert(stream.end(), second.begin(), second.end());
  BytesReader r(stream, 7000);
  Bytes buf;
  auto a = readMapResponseMessage(r, buf);
  ASSERT_TRUE(a.ok());
  // Compared before the next read, which overwrites the storage that a views.
  EXPECT_EQ(Bytes(a->begin(), a->end()), big);
  const uint8_t* storage = buf.data();
  auto b = readMapResponseMessage(r, buf);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Bytes(b->begin(), b->end()), small);
  EXPECT_EQ(buf.data(), storage) << "a smaller message reuses the storage";
  EXPECT_EQ(readMapResponseMessage(r, buf).error(), ErrEOF);
}

class NoMaps final : public NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap>) override {}
};

Bytes Compressed(std::string_view js) {
  Bytes out;
  zstdframe::AppendEncode(out, Bytes(js.begin(), js.end()));
  return out;
}

TEST(DecodeMsg, KeepAlivesAndErrors) {
  NoMaps up;
  mapSession s(key::NewNode(), &up, nullptr);
  // A keep-alive with more than the flag is not remembered.
  veldcfg::MapResponse r;
  ASSERT_FALSE(s.decodeMsg(Compressed(R"({"KeepAlive":true,"Seq":3})"), r));
  EXPECT_TRUE(r.KeepAlive);
  EXPECT_TRUE(s.keepAliveZ.empty());

  const Bytes plain = Compressed(R"({"KeepAlive":true})");
  // Cleared so that a flag left by the previous call cannot satisfy the check.
  r = {};
  ASSERT_FALSE(s.decodeMsg(plain, r));
  EXPECT_TRUE(r.KeepAlive);
  EXPECT_EQ(s.keepAliveZ, plain);
  // A repeat is recognised by its bytes alone, before any decompression:
  // remembered bytes that are not even zstd still pass.
  s.keepAliveZ = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  r = {};
  ASSERT_FALSE(s.decodeMsg(s.keepAliveZ, r));
  EXPECT_TRUE(r.KeepAlive);

  r = {};
  ASSERT_FALSE(s.decodeMsg(Compressed(R"({"Domain":"example.net","Peers":[{"ID":1}]})"), r));
  EXPECT_FALSE(r.KeepAlive);
  EXPECT_EQ(r.Domain, "example.net");

  r = {};
  EXPECT_TRUE(s.decodeMsg(Bytes{1, 2, 3}, r)) << "not zstd";
  r = {};
  EXPECT_TRUE(s.decodeMsg(Bytes(), r)) << "an empty payload is no frame of JSON";
  r = {};
  // The compression is valid and the JSON is not, so the error comes from parsing, as its prefix
  // shows.
  platform::Error err = s.decodeMsg(Compressed(R"({"Peers":[}")"), r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("response: ")) << err.Message();
}

// The decode buffer keeps a small map's storage for the next message and
// lets a large map's text go once decoded, also when the text fails to
// decode.
TEST(DecodeMsg, KeepsOnlyASmallDecodeBuffer) {
  const std::string pad(4 * kKeptMapBuffer, 'a');
  struct Case {
    const char* name;
    std::string js;
    bool ok;
    bool kept;  // the decode buffer keeps the text's storage
  } cases[] = {
      {"a small map", R"({"Domain":"example.net"})", true, true},
      {"a large map", R"({"Domain":")" + pad + R"("})", true, false},
      {"a large map that fails", R"({"Domain":")" + pad + R"(")", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoMaps up;
    // A new session per case, so no capacity carries over from the one before.
    mapSession s(key::NewNode(), &up, nullptr);
    veldcfg::MapResponse r;
    EXPECT_EQ(!s.decodeMsg(Compressed(c.js), r), c.ok);
    if (c.ok) {
      // 13 is the text around the value: 11 characters up to its opening quote and 2 after it, so
      // 24 - 13 = 11 for example.net.
      EXPECT_EQ(r.Domain.size(), c.js.size() - 13);
    }
    if (c.kept) {
      EXPECT_GE(s.decodeBufferCapacity(), c.js.size());
    } else {
      EXPECT_LE(s.decodeBufferCapacity(), kKeptMapBuffer);
    }
  }
}

}  // namespace
}  // namespace vd::controlclient
