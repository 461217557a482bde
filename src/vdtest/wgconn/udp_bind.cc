#include "vdtest/wgconn/udp_bind.h"

#include <sys/socket.h>

#include <unordered_map>

#include "platform/net/dial.h"

namespace vd::vdtest {

using platform::Error;
using platform::MutexLock;
using platform::net::AddrPort;
using platform::net::Message;

conn::EndpointBytes UDPEndpoint::DstToBytes() const {
  conn::EndpointBytes out;
  std::vector<uint8_t> ip = dst_.Address().AsSlice();
  std::copy(ip.begin(), ip.end(), out.b.begin());
  out.b[ip.size()] = static_cast<uint8_t>(dst_.Port() >> 8);
  out.b[ip.size() + 1] = static_cast<uint8_t>(dst_.Port());
  out.len = ip.size() + 2;
  return out;
}

UDPBind::~UDPBind() {
  Error err = Close();
  (void)err;  // nothing to report from a destructor
}

Error UDPBind::Close() {
  Socket v4, v6;
  {
    MutexLock lock(mu_);
    v4 = std::move(v4_);
    v6 = std::move(v6_);
  }
  Error e4 = v4 ? v4->Close() : Error();
  Error e6 = v6 ? v6->Close() : Error();
  return platform::Join({e4, e6});
}

conn::ReceiveFunc UDPBind::Receiver(Socket s, std::string name) {
  // The state below belongs to the one receive task that calls this
  // function: the message slots and the endpoints already seen, so that a
  // warm receive allocates nothing.
  struct Hash {
    size_t operator()(const AddrPort& a) const { return std::hash<platform::net::Addr>()(a.Address()) ^ a.Port(); }
  };
  struct State {
    std::vector<Message> msgs;
    std::unordered_map<AddrPort, conn::EndpointPtr, Hash> endpoints;
  };
  auto st = std::make_shared<State>();
  return {[s, st](std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets) -> conn::BatchResult {
            if (packets.empty()) return {};
            const size_t stride = buf.size() / packets.size();
            st->msgs.resize(packets.size());
            for (size_t i = 0; i < packets.size(); ++i) st->msgs[i] = Message{.buffer = buf.subspan(i * stride, stride)};
            platform::Result<size_t> got = s->ReadBatch(st->msgs);
            if (!got) return {0, got.error()};
            int n = 0;
            for (size_t i = 0; i < *got; ++i) {
              const Message& m = st->msgs[i];
              if (m.truncated) continue;
              conn::EndpointPtr& ep = st->endpoints[m.addr];
              if (!ep) ep = std::make_shared<UDPEndpoint>(m.addr);
              packets[n++] = conn::ReceivedPacket{static_cast<int>(i * stride), static_cast<int>(m.n), ep};
            }
            return {n, {}};
          },
          std::move(name)};
}

platform::Result<conn::OpenResult> UDPBind::Open(uint16_t port) {
  MutexLock lock(mu_);
  if (v4_ || v6_) return platform::NewError("bind already open");
  conn::OpenResult out;
  uint16_t bound = port;
  platform::net::ListenConfig lc;
  const int size = opts_.socket_buffer;
  lc.control = [size](const std::string&, const std::string&, int fd) -> Error {
    if (size <= 0) return {};
    for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
      if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);  // best effort: the default also works
      }
    }
    return {};
  };
  if (!opts_.v4.empty()) {
    auto c = lc.ListenUDP("udp4", platform::net::JoinHostPort(opts_.v4, std::to_string(bound)));
    if (!c) return c.error();
    v4_ = Socket(std::move(*c));
    bound = v4_->LocalAddr().IPPort().Port();
    out.fns.push_back(Receiver(v4_, "vd::vdtest::UDPBind::receiveIPv4"));
  }
  if (!opts_.v6.empty()) {
    auto c = lc.ListenUDP("udp6", platform::net::JoinHostPort(opts_.v6, std::to_string(bound)));
    if (!c) {
      if (v4_) {
        Error err = v4_->Close();
        (void)err;  // the listen error is the one to report
        v4_.reset();
      }
      return c.error();
    }
    v6_ = Socket(std::move(*c));
    bound = v6_->LocalAddr().IPPort().Port();
    out.fns.push_back(Receiver(v6_, "vd::vdtest::UDPBind::receiveIPv6"));
  }
  if (out.fns.empty()) return platform::NewError("UDPBind: no address to bind");
  out.port = bound;
  return out;
}

std::vector<std::string> UDPBind::ReceiveNames() {
  std::vector<std::string> names;
  if (!opts_.v4.empty()) names.push_back("udp4");
  if (!opts_.v6.empty()) names.push_back("udp6");
  return names;
}

platform::Result<conn::EndpointPtr> UDPBind::ParseEndpoint(const std::string& s) {
  platform::Result<AddrPort> ap = platform::net::ParseAddrPort(s);
  if (!ap) return ap.error();
  // Sockets report IPv4 senders unmapped; so are the endpoints.
  return conn::EndpointPtr(std::make_shared<UDPEndpoint>(AddrPort(ap->Address().Unmap(), ap->Port())));
}

Error UDPBind::Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) {
  auto* udp = dynamic_cast<const UDPEndpoint*>(ep.get());
  if (udp == nullptr) return platform::NewError("UDPBind: not a UDP endpoint");
  Socket s;
  {
    MutexLock lock(mu_);
    s = udp->Dst().Address().Is4() ? v4_ : v6_;
  }
  if (!s) return platform::net::ErrClosed;
  thread_local std::vector<Message> msgs;
  msgs.resize(bufs.size());
  for (size_t i = 0; i < bufs.size(); ++i) {
    msgs[i] = Message{.buffer = bufs[i].subspan(static_cast<size_t>(offset)), .addr = udp->Dst()};
  }
  platform::io::IoResult r = s->WriteBatch(msgs);
  return r.err;
}

}  // namespace vd::vdtest
