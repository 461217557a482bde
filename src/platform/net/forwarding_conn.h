// Bases for connections that wrap another endpoint, change a few of its
// operations (track it, buffer its first bytes, frame or encrypt it, present
// a datagram endpoint as a stream) and pass the rest on as they are.
//
//   class Tracked final : public net::ForwardingConn<> {
//    public:
//     using ForwardingConn::ForwardingConn;
//     Error Close() override { forget(); return ForwardingConn::Close(); }
//   };
//
// ForwardingConn passes every Conn operation to the inner connection,
// CloseWrite included: a wrapper whose stream cannot be half-closed where
// the inner one can (a framed or encrypted stream) overrides it.
// ForwardingEndpoint passes on only what a Conn shares with a PacketConn
// (Close, the deadlines, LocalAddr), for a wrapper that makes a stream of a
// datagram endpoint and writes Read, Write and RemoteAddr itself.
// ForwardingPacketEndpoint is its twin the other way round: a PacketConn
// over a stream (a connected datagram flow seen as a socket), passing on the
// same shared operations and writing the datagram ones itself.
//
// Ptr owns the inner endpoint: a unique_ptr, or a shared_ptr where others
// hold it too. It is set at construction and never changes, so the wrapper
// is as thread-safe as the endpoint it wraps.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "platform/net/conn.h"

namespace vd::platform::net {

// Face is the interface the wrapper presents: Conn, or PacketConn for the
// packet twin.
template <class Inner, class Ptr = std::unique_ptr<Inner>, class Face = Conn>
class ForwardingEndpoint : public Face {
 public:
  explicit ForwardingEndpoint(Ptr inner) : inner_(std::move(inner)) {}

  Error Close() override { return inner_->Close(); }
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  Inner& inner() const { return *inner_; }

 private:
  const Ptr inner_;
};

template <class Inner = Conn, class Ptr = std::unique_ptr<Inner>>
using ForwardingPacketEndpoint = ForwardingEndpoint<Inner, Ptr, PacketConn>;

template <class Inner = Conn, class Ptr = std::unique_ptr<Inner>>
class ForwardingConn : public ForwardingEndpoint<Inner, Ptr> {
 public:
  using ForwardingEndpoint<Inner, Ptr>::ForwardingEndpoint;

  IoResult Read(std::span<uint8_t> buf) override { return this->inner().Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override { return this->inner().Write(data); }
  Error CloseWrite() override { return this->inner().CloseWrite(); }
  NetAddr RemoteAddr() const override { return this->inner().RemoteAddr(); }
};

}  // namespace vd::platform::net
