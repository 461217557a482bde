/*
 * Joins two pipes crosswise into a pair of connection ends and passes one end of each new pair
 * from a dialling thread to an accepting one. The hand-over goes through a channel, and both
 * Accept and Dial also watch the closed event while they wait, so one Close releases them all.
 * Ownership of an end moves with its pointer.
 */
#include "net/memnet/memnet.h"

#include <mutex>

#include "net/memnet/pipe.h"
#include "platform/chan/select.h"
#include "platform/net/errors.h"

namespace vd::memnet {

namespace net = platform::net;

namespace {

// One end of a connection. The peer holds the same two pipes with the roles swapped, so a pipe
// lives until both ends are gone.
class ConnHalf final : public net::Conn {
 public:
  ConnHalf(std::shared_ptr<Pipe> r, std::shared_ptr<Pipe> w) : r_(std::move(r)), w_(std::move(w)) {}
  ~ConnHalf() override { (void)Close(); }  // closing the pipes cannot fail

  IoResult Read(std::span<uint8_t> buf) override { return r_->Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override { return w_->Write(data); }
  Error Close() override {
    w_->Close();
    r_->Close();
    return {};
  }
  Error CloseWrite() override {
    w_->Close();
    return {};
  }
  Error SetDeadline(Time t) override {
    // Each pipe keeps a read and a write deadline, and this end sets one on each pipe; the peer's
    // deadlines are the other two.
    r_->SetReadDeadline(t);
    w_->SetWriteDeadline(t);
    return {};
  }
  Error SetReadDeadline(Time t) override {
    r_->SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(Time t) override {
    w_->SetWriteDeadline(t);
    return {};
  }
  net::NetAddr LocalAddr() const override { return net::NetAddr("mem", r_->name()); }
  net::NetAddr RemoteAddr() const override { return net::NetAddr("mem", w_->name()); }

 private:
  std::shared_ptr<Pipe> r_, w_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> NewConn(std::string_view name, size_t max_buf) {
  auto p0 = std::make_shared<Pipe>(std::string(name) + "|0", max_buf);
  auto p1 = std::make_shared<Pipe>(std::string(name) + "|1", max_buf);
  return {std::make_unique<ConnHalf>(p0, p1), std::make_unique<ConnHalf>(p1, p0)};
}

Listener::Listener(std::string addr) : addr_(std::move(addr)) {}

Listener::~Listener() { (void)Close(); }  // cannot fail

net::NetAddr Listener::Addr() const { return net::NetAddr("mem", addr_); }

Error Listener::Close() {
  // The event is set before on_close runs, so waiting calls are released without waiting for the
  // hook.
  std::call_once(close_once_, [this] {
    closed_.Set();
    if (on_close) on_close();
  });
  return {};
}

Result<ConnPtr> Listener::Accept() {
  std::optional<ConnPtr> got;
  platform::Select(platform::OnRecv(ch_, [&](std::optional<ConnPtr> c) { got = std::move(c); }),
                   platform::OnEvent(closed_));
  // got stays empty when the closed event ended the wait.
  if (got && *got) return std::move(*got);
  return net::ErrClosed;
}

Result<ConnPtr> Listener::Dial(const Context& ctx, std::string_view network, std::string_view address) {
  if (!network.ends_with("tcp")) return platform::NewError("unknown network " + std::string(network));
  if (address != addr_) return net::NewAddrError("invalid address", address);
  auto [client, server] = new_conn ? new_conn(network, address, kMaxBuf) : NewConn(addr_, kMaxBuf);
  Error err;
  bool sent = false;
  // A send case that is not chosen keeps its value: the server end is then
  // destroyed, which closes it, when Select returns.
  platform::Select(platform::OnSend(ch_, std::move(server), [&](bool ok) { sent = ok; }),
                   platform::OnEvent(closed_, [&] { err = net::ErrClosed; }),
                   platform::OnEvent(ctx.Done(), [&] { err = ctx.Err(); }));
  if (!sent) {
    // Never handed out: the dial's failure is the one to report, and a
    // close of an unused end has nothing to add.
    (void)client->Close();
    // err is empty if the send case itself reported failure; the dial then counts as closed.
    return err ? err : net::ErrClosed;
  }
  // client is a structured binding, which return does not move by itself, and the pointer cannot
  // be copied.
  return std::move(client);
}

}  // namespace vd::memnet
