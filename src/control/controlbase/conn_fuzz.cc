// Bytes from control as the node reads them: the handshake response (the
// first bytes) and records after it. No input may crash either reader.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/controlbase/client.h"
#include "control/controlbase/conn.h"

namespace {

using namespace vd;  // NOLINT

class BytesConn final : public controlbase::net::Conn {
 public:
  BytesConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  platform::io::IoResult Read(std::span<uint8_t> b) override {
    if (off_ == n_) return {0, platform::io::ErrEOF};
    // Short reads of varying size, as a socket gives them.
    size_t n = std::min({b.size(), n_ - off_, static_cast<size_t>(d_[off_ % n_] % 97 + 1)});
    std::memcpy(b.data(), d_ + off_, n);
    off_ += n;
    return {n, platform::Error()};
  }
  platform::io::IoResult Write(std::span<const uint8_t> b) override { return {b.size(), platform::Error()}; }
  platform::Error Close() override { return {}; }
  platform::Error SetReadDeadline(platform::Time) override { return {}; }
  platform::Error SetWriteDeadline(platform::Time) override { return {}; }
  controlbase::net::NetAddr LocalAddr() const override { return {}; }
  controlbase::net::NetAddr RemoteAddr() const override { return {}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const key::MachinePrivate machine = key::NewMachine(), control = key::NewMachine();
  {
    auto in = controlbase::Initiator::Start(machine, control.Public(), 152);
    BytesConn c(data, size);
    controlbase::Key32 hash;
    (void)controlbase::ReadResponse(c, *in, &hash);
  }
  // Records under a fixed key: the fuzzer finds the framing paths; sealed
  // seeds in the corpus reach the decryption.
  controlbase::Key32 key{};
  controlbase::Conn conn(std::make_unique<BytesConn>(data, size), 152, key::MachinePublic(), key, key, key);
  uint8_t buf[5000];
  for (int i = 0; i < 64; i++) {
    size_t want = static_cast<size_t>(i * 131) % sizeof buf + 1;
    if (conn.Read(std::span(buf, want)).err) break;
  }
  return 0;
}
