#include "vdtest/wgconn/udp_bind.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <unordered_map>

#include "platform/net/dial.h"

namespace vd::vdtest {

namespace {
// Messages of up to 64 KiB each (one coalesced run) per receive.
constexpr size_t kReceiveMessages = 8;
}  // namespace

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
  // function: room for coalesced datagrams, the datagrams of a message that
  // did not fit the last call, and the endpoints already seen, so that a
  // warm receive allocates nothing.
  struct Hash {
    size_t operator()(const AddrPort& a) const { return std::hash<platform::net::Addr>()(a.Address()) ^ a.Port(); }
  };
  struct Datagram {
    const uint8_t* data;
    size_t size;
    conn::EndpointPtr ep;
  };
  struct State {
    std::vector<uint8_t> room = std::vector<uint8_t>(kReceiveMessages * 65536);
    std::vector<Message> msgs = std::vector<Message>(kReceiveMessages);
    std::vector<Datagram> pending;  // not yet handed out, in order
    size_t next = 0;
    std::unordered_map<AddrPort, conn::EndpointPtr, Hash> endpoints;
  };
  auto st = std::make_shared<State>();
  return {[s, st](std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets) -> conn::BatchResult {
            if (packets.empty()) return {};
            if (st->next == st->pending.size()) {
              st->pending.clear();
              st->next = 0;
              for (size_t i = 0; i < st->msgs.size(); ++i) {
                st->msgs[i] = Message{.buffer = std::span(st->room).subspan(i * 65536, 65536)};
              }
              platform::Result<size_t> got = s->ReadBatch(st->msgs);
              if (!got) return {0, got.error()};
              for (size_t i = 0; i < *got; ++i) {
                const Message& m = st->msgs[i];
                if (m.truncated) continue;
                conn::EndpointPtr& ep = st->endpoints[m.addr];
                if (!ep) ep = std::make_shared<UDPEndpoint>(m.addr);
                size_t seg = m.segment_size > 0 ? m.segment_size : m.n;
                for (size_t at = 0; at < m.n; at += seg) {
                  st->pending.push_back({m.buffer.data() + at, std::min(seg, m.n - at), ep});
                }
              }
            }
            const size_t stride = buf.size() / packets.size();
            int n = 0;
            for (; st->next < st->pending.size() && static_cast<size_t>(n) < packets.size(); ++st->next) {
              const Datagram& d = st->pending[st->next];
              if (d.size > stride) continue;  // larger than a slot: dropped
              std::memcpy(buf.data() + n * stride, d.data, d.size);
              packets[n] = conn::ReceivedPacket{static_cast<int>(n * stride), static_cast<int>(d.size), d.ep};
              ++n;
            }
            return {n, {}};
          },
          std::move(name)};
}

platform::Result<conn::OpenResult> UDPBind::Open(uint16_t port) {
  MutexLock lock(mu_);
  if (v4_ || v6_) return platform::NewError("bind already open");
  conn::OpenResult out;
  uint16_t bound = port != 0 ? port : opts_.port;
  platform::net::ListenConfig lc;
  const int size = opts_.socket_buffer;
  const bool gro = opts_.offload;
  lc.control = [size, gro](const std::string&, const std::string&, int fd) -> Error {
    int on = 1;
    if (gro) {
      (void)setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort: datagrams then come one by one
    }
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
  if (!gso_.load()) return SendPlain(*s, bufs, udp->Dst(), offset);
  Error err = SendSegmented(*s, bufs, udp->Dst(), offset);
  if (!platform::net::IsErrno(err, EIO)) return err;
  // The kernel (or the device behind the route) cannot segment: stop trying.
  gso_.store(false);
  return conn::NewErrUDPGSODisabled(s->LocalAddr().String(), SendPlain(*s, bufs, udp->Dst(), offset));
}

Error UDPBind::SendPlain(platform::net::UDPConn& s, conn::Buffers bufs, const AddrPort& to, int offset) {
  thread_local std::vector<Message> msgs;
  msgs.resize(bufs.size());
  for (size_t i = 0; i < bufs.size(); ++i) {
    msgs[i] = Message{.buffer = bufs[i].subspan(static_cast<size_t>(offset)), .addr = to};
  }
  return s.WriteBatch(msgs).err;
}

// Runs of datagrams of one size (the last of a run may be shorter) are
// copied back to back into one message of at most 64 segments and 65,000
// bytes, sent with that segment size.
Error UDPBind::SendSegmented(platform::net::UDPConn& s, conn::Buffers bufs, const AddrPort& to, int offset) {
  constexpr size_t kMaxBytes = 65000, kMaxSegments = 64;
  thread_local std::vector<uint8_t> room;
  thread_local std::vector<Message> msgs;
  if (room.size() < bufs.size() * 2048 + kMaxBytes) room.resize(bufs.size() * 2048 + kMaxBytes);
  msgs.clear();
  size_t used = 0, i = 0;
  while (i < bufs.size()) {
    std::span<uint8_t> first = bufs[i].subspan(static_cast<size_t>(offset));
    const size_t seg = first.size();
    size_t start = used, count = 0;
    while (i < bufs.size() && count < kMaxSegments) {
      std::span<uint8_t> d = bufs[i].subspan(static_cast<size_t>(offset));
      if (d.size() > seg || used - start + d.size() > kMaxBytes) break;
      std::memcpy(room.data() + used, d.data(), d.size());
      used += d.size();
      ++count;
      ++i;
      if (d.size() < seg) break;  // a shorter datagram ends the run
    }
    msgs.push_back(Message{.buffer = std::span(room).subspan(start, used - start),
                           .addr = to,
                           .segment_size = static_cast<uint16_t>(count > 1 ? seg : 0)});
  }
  return s.WriteBatch(msgs).err;
}

}  // namespace vd::vdtest
