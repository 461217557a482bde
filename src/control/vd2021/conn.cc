/*
 * Takes an optional early payload off the front of the encrypted connection before HTTP/2 reads
 * from it. The first Read parses it once and wakes the callers waiting in EarlyPayload. Bytes that
 * turn out to be HTTP/2's are handed back first, and a failed parse is kept and returned by each
 * later Read.
 */
#include "control/vd2021/conn.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/io/io.h"
#include "platform/json/json.h"

namespace vd::vd2021 {

namespace {
constexpr uint8_t kMagic[5] = {0xff, 0xff, 0xff, 'V', 'D'};
}  // namespace

Conn::Conn(std::unique_ptr<net::Conn> noise, std::function<void()> on_close)
    : ForwardingConn(std::move(noise)), onClose_(std::move(on_close)) {}

Conn::~Conn() { (void)Close(); }  // the result went to whoever closed first

void Conn::readEarlyPayload() {
  platform::io::IoResult got = platform::io::ReadFull(inner(), head_);
  if (got.err) {
    earlyPayloadErr_ = got.err;
  } else if (!std::equal(std::begin(kMagic), std::end(kMagic), head_.begin())) {
    headLen_ = head_.size();  // no payload: these are HTTP/2's first bytes
  } else {
    // Big-endian: 00 00 01 02 means 258 bytes.
    const uint32_t len = uint32_t{head_[5]} << 24 | uint32_t{head_[6]} << 16 | uint32_t{head_[7]} << 8 | head_[8];
    // Checked before the buffer is allocated, since the peer chooses the length.
    if (len > kMaxEarlyPayloadSize) {
      earlyPayloadErr_ = platform::NewError("invalid early payload length");
    } else {
      std::vector<uint8_t> js(len);
      got = platform::io::ReadFull(inner(), js);
      if (got.err) {
        // The header promised a payload, so an end right after it is a cut stream, not a normal
        // EOF.
        earlyPayloadErr_ = got.err == platform::io::ErrEOF ? platform::io::ErrUnexpectedEOF : got.err;
      } else {
        veldcfg::EarlyNoise e;
        earlyPayloadErr_ = platform::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(js.data()), len), e);
        if (!earlyPayloadErr_) earlyPayload_ = e;
      }
    }
  }
  // Reached on failures too; otherwise EarlyPayload would wait forever.
  earlyPayloadReady_.Set();
}

platform::io::IoResult Conn::Read(std::span<uint8_t> buf) {
  std::call_once(readHeaderOnce_, [this] { readEarlyPayload(); });
  if (earlyPayloadErr_) return {0, earlyPayloadErr_};
  if (headPos_ < headLen_) {
    const size_t n = std::min(buf.size(), headLen_ - headPos_);
    std::copy_n(head_.data() + headPos_, n, buf.data());
    headPos_ += n;
    return {n, {}};
  }
  return inner().Read(buf);
}

Result<std::optional<veldcfg::EarlyNoise>> Conn::EarlyPayload() {
  earlyPayloadReady_.Wait();
  if (earlyPayloadErr_) return earlyPayloadErr_;
  return earlyPayload_;
}

Error Conn::Close() {
  std::function<void()> on_close;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return closeErr_;
    closed_ = true;
    closeErr_ = inner().Close();
    // Moved out to run once, after mu_ is released, because the client's action takes another
    // lock.
    on_close = std::move(onClose_);
  }
  if (on_close) on_close();
  platform::MutexLock lock(mu_);
  return closeErr_;
}

}  // namespace vd::vd2021
