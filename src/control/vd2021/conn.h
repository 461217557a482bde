// Conn: one encrypted connection to control as the HTTP/2 layer sees it.
//
// Control may write an early payload at the very start of the stream,
// before the HTTP/2 bytes:
//
//   offset 0  5 bytes  ff ff ff 'V' 'D'
//   offset 5  4 bytes  length L of the JSON, big-endian, at most 10 MiB
//   offset 9  L bytes  the JSON of an EarlyNoise record
//
// The first Read takes the first 9 bytes (across as many records as they
// come in). When they are the magic and a length, the payload is read and
// decoded and never reaches HTTP/2; otherwise the 9 bytes are the start of
// the HTTP/2 stream and are handed on first. A failure (a short stream, a
// length over the limit, a short or undecodable payload) makes every Read
// fail with that error.
//
// One Read at a time (the HTTP/2 reader); Write and the other operations
// pass straight to the encrypted connection (the forwarding base's) and may
// run beside it. Close is safe from any task, any number of times.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/chan/event.h"
#include "platform/net/conn.h"
#include "platform/net/forwarding_conn.h"
#include "platform/sync/mutex.h"
#include "veldcfg/aux.h"

namespace vd::vd2021 {

namespace net = platform::net;
using platform::Error;
using platform::Result;

// The most a payload may announce: 10 MiB.
inline constexpr uint32_t kMaxEarlyPayloadSize = 10 << 20;

class Conn final : public net::ForwardingConn<> {
 public:
  // on_close runs once, after the encrypted connection is closed.
  Conn(std::unique_ptr<net::Conn> noise, std::function<void()> on_close);
  ~Conn() override;

  platform::io::IoResult Read(std::span<uint8_t> buf) override;
  // Closes the encrypted connection, then runs on_close (once); returns the
  // first close's result.
  Error Close() override;

  // The early payload (none when the stream had none) once the first Read
  // has dealt with it; the read's error when it failed. Blocks until then.
  Result<std::optional<veldcfg::EarlyNoise>> EarlyPayload();

 private:
  void readEarlyPayload();

  std::once_flag readHeaderOnce_;
  platform::Event earlyPayloadReady_;
  // Written once before earlyPayloadReady_ is set, then only read.
  std::optional<veldcfg::EarlyNoise> earlyPayload_;
  Error earlyPayloadErr_;
  // The first bytes of the HTTP/2 stream when there was no early payload.
  std::array<uint8_t, 9> head_{};
  size_t headLen_ = 0, headPos_ = 0;  // the reader's own

  platform::Mutex mu_;
  std::function<void()> onClose_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Error closeErr_ GUARDED_BY(mu_);
};

}  // namespace vd::vd2021
