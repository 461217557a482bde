/*
 * Puts a wrapper around a connection that hands out a stored prefix before it reads from the
 * connection. Both factories build the same class, which works through c_ and uses owned_ just to
 * hold the connection's lifetime. The mutex guards the prefix and its position.
 */
#include "platform/http/conn_util.h"

#include <cstring>
#include <mutex>

#include "platform/sync/mutex.h"

namespace vd::platform::http {

namespace {

class PrefixConn final : public net::Conn {
 public:
  PrefixConn(std::unique_ptr<net::Conn> c, std::string prefix)
      : owned_(std::move(c)), c_(owned_.get()), prefix_(std::move(prefix)) {}
  PrefixConn(net::Conn& c, std::string prefix) : c_(&c), prefix_(std::move(prefix)) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    {
      // Held for the copy alone and released before c_->Read, which may block.
      MutexLock lock(mu_);
      if (pos_ < prefix_.size() && !buf.empty()) {
        size_t n = std::min(buf.size(), prefix_.size() - pos_);
        std::memcpy(buf.data(), prefix_.data() + pos_, n);
        pos_ += n;
        // A read that reaches the end of the prefix returns short and does not go on to the
        // connection, so bytes at hand never wait for the network.
        if (pos_ == prefix_.size()) {
          prefix_.clear();
          pos_ = 0;
        }
        return {n, Error()};
      }
    }
    return c_->Read(buf);
  }
  net::IoResult Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  // Declared before c_, which the owning constructor initializes from it.
  std::unique_ptr<net::Conn> owned_;  // null when borrowed
  net::Conn* const c_;
  Mutex mu_;
  std::string prefix_ GUARDED_BY(mu_);
  size_t pos_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::unique_ptr<net::Conn> NewPrefixConn(std::unique_ptr<net::Conn> conn, std::string prefix) {
  if (prefix.empty()) return conn;
  return std::make_unique<PrefixConn>(std::move(conn), std::move(prefix));
}

std::unique_ptr<net::Conn> NewBorrowedPrefixConn(net::Conn& conn, std::string prefix) {
  return std::make_unique<PrefixConn>(conn, std::move(prefix));
}

}  // namespace vd::platform::http
