// The client's read side against a hostile relay: the fuzz input is the
// relay's byte stream, from the greeting on (or, when its first byte is
// odd, from the first frame after a fast start). The client must give up
// with an error, never crash or over-read.
#include <algorithm>
#include <cstring>

#include "derp/client.h"

namespace {

using namespace vd;  // NOLINT

// A connection whose reads hand out the input in uneven pieces and whose
// writes go nowhere.
class InputConn final : public platform::net::Conn {
 public:
  explicit InputConn(std::span<const uint8_t> in) : in_(in) {}
  platform::net::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == in_.size()) return {0, platform::io::ErrEOF};
    size_t n = std::min({buf.size(), in_.size() - pos_, size_t{1} + in_[pos_] % 997});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, platform::Error()};
  }
  platform::net::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), platform::Error()}; }
  platform::Error Close() override { return platform::Error(); }
  platform::Error SetReadDeadline(platform::Time) override { return platform::Error(); }
  platform::Error SetWriteDeadline(platform::Time) override { return platform::Error(); }
  platform::net::NetAddr LocalAddr() const override { return {}; }
  platform::net::NetAddr RemoteAddr() const override { return {}; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

const key::NodePrivate& NodeKey() {
  static const key::NodePrivate k = key::NewNode();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fast = data[0] & 1;
  auto conn = std::make_shared<InputConn>(std::span<const uint8_t>(data + 1, size - 1));
  std::vector<derp::ClientOpt> opts;
  static const key::NodePublic relay = key::NewNode().Public();
  if (fast) opts.push_back(derp::ServerPublicKey(relay));
  auto c = derp::NewClient(NodeKey(), conn, std::make_unique<platform::bufio::Reader>(conn.get(), 4096),
                           std::make_unique<platform::bufio::Writer>(conn.get(), 4096), vd::logger::Logf(), opts);
  if (!c) return 0;
  for (int i = 0; i < 10000; ++i) {
    auto m = (*c)->Recv();
    if (!m) break;
    if (auto* p = std::get_if<derp::ReceivedPacket>(&*m)) {
      uint8_t sum = 0;
      for (uint8_t b : p->Data) sum = static_cast<uint8_t>(sum ^ b);  // every byte of the view must be readable
      volatile uint8_t sink = sum;
      (void)sink;
    }
  }
  return 0;
}
