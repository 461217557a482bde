#include "platform/http/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vd::platform::http::wire {
namespace {

// Hands out a text in reads of the sizes given, in turn.
class PieceConn final : public net::Conn {
 public:
  PieceConn(std::string text, std::vector<size_t> sizes) : text_(std::move(text)), sizes_(std::move(sizes)) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return {0, io::ErrEOF};
    size_t n = std::min({buf.size(), text_.size() - pos_, sizes_[reads_++ % sizes_.size()]});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), Error()}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return {}; }
  net::NetAddr RemoteAddr() const override { return {}; }

 private:
  std::string text_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// The reader's buffer moves, grows and shrinks back as reads and
// consumption interleave; the bytes must come out in order, none lost or
// repeated, whatever the sizes.
TEST(ConnReaderTest, KeepsTheStreamAcrossGrowthAndCompaction) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + ",";
  struct Case {
    std::vector<size_t> reads;
    size_t consume;    // bytes taken after each read (at most what is buffered)
    size_t hold_until;  // nothing is consumed while fewer are buffered
  };
  const Case cases[] = {
      {{7}, 3, 0},
      {{1, 16384, 5000}, 4096, 0},
      {{65536}, 100, 40000},  // a long unfinished message grows the buffer
      {{3000, 1}, 1 << 20, 70000},
  };
  for (const Case& c : cases) {
    PieceConn conn(text, c.reads);
    ConnReader rd(&conn);
    std::string out;
    while (rd.Fill() == Error()) {
      std::string_view b = rd.Buffered();
      if (b.size() < c.hold_until) continue;
      size_t n = std::min(b.size(), c.consume);
      out.append(b.substr(0, n));
      rd.Consume(n);
    }
    out += rd.TakeBuffered();
    EXPECT_EQ(out.size(), text.size());
    EXPECT_TRUE(out == text);
    EXPECT_TRUE(rd.Buffered().empty());
  }
}

}  // namespace
}  // namespace vd::platform::http::wire
