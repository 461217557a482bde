/*
 * Moves UDP datagrams between callers' buffers and one non-blocking socket, singly or in batches.
 * Each transfer takes a NetFD::Op for its direction, then tries the system call at once: EINTR
 * repeats it, EAGAIN waits for readiness and tries again, and other failures return wrapped with
 * the operation and addresses. The batch calls build their message headers in per-direction
 * scratch arrays that are kept between calls, so they may touch those arrays only while holding
 * the Op. Addresses pass through SockAddr on the way in and out, converted to the socket's family
 * for sending.
 */
#include "platform/net/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/net/sockaddr.h"

namespace vd::platform::net {

namespace {
// Room for a UDP_SEGMENT or UDP_GRO control message and a few others that a
// socket option set elsewhere may add (a packet-info or a timestamp one).
constexpr size_t kControlSize = 128;
// The most messages the kernel takes in one recvmmsg or sendmmsg
// (UIO_MAXIOV).
constexpr size_t kMaxBatch = 1024;
}  // namespace

// Backing store for one direction's batch call. The headers in hdrs hold raw pointers into iovs,
// addrs and controls, so none of these may be resized between filling the headers and the system
// call.
struct UDPConn::Scratch {
  std::vector<mmsghdr> hdrs;
  std::vector<iovec> iovs;
  std::vector<SockAddr> addrs;
  std::vector<std::array<char, kControlSize>> controls;
  // Later batches of the same size or smaller reuse the arrays without allocating. Growing can
  // move the elements, so call this before taking any pointer into them.
  void Resize(size_t n) {
    if (hdrs.size() < n) {
      hdrs.resize(n);
      iovs.resize(n);
      addrs.resize(n);
      controls.resize(n);
    }
  }
};

UDPConn::UDPConn(SysCalls& sys, int fd, int family, std::string network)
    : fd_(sys, fd), family_(family), net_(std::move(network)),
      read_scratch_(std::make_unique<Scratch>()), write_scratch_(std::make_unique<Scratch>()) {
  SockAddr sa;
  // The length is in-out: the call reads it as the room available and writes back the size used,
  // which is why it is set again before the second call.
  sa.len = sizeof(sa.storage);
  if (sys.GetSockName(fd, sa.get(), &sa.len).ok()) local_ = NetAddr(net_, FromSockAddr(sa.get(), sa.len));
  sa.len = sizeof(sa.storage);
  // Fails on a socket that is not connected, which is no error here: remote_ then keeps its
  // default value.
  if (sys.GetPeerName(fd, sa.get(), &sa.len).ok()) remote_ = NetAddr(net_, FromSockAddr(sa.get(), sa.len));
}

Result<std::unique_ptr<UDPConn>> UDPConn::Adopt(SysCalls& sys, int fd, int family, std::string network) {
  std::unique_ptr<UDPConn> c(new UDPConn(sys, fd, family, std::move(network)));
  return c;
}

// Defined here because destroying the unique_ptr members needs the complete Scratch, which the
// header only declares.
UDPConn::~UDPConn() = default;

Error UDPConn::Wrap(const char* op, const NetAddr& to, Error err) const {
  return NewOpError(op, net_, local_, to, err);
}

IoResult UDPConn::Read(std::span<uint8_t> buf) {
  NetFD::Op op(fd_, NetFD::kRead);
  if (op.err()) return {0, Wrap("read", remote_, op.err())};
  for (;;) {
    SysResult r = op.sys().Recv(op.fd(), buf.data(), buf.size(), 0);
    // An empty datagram is a success with a count of 0, so 0 without an error does not mean end of
    // stream.
    if (r.ok()) return {static_cast<size_t>(r.rc), Error()};
    if (r.err == EINTR) continue;
    if (r.err != EAGAIN) return {0, Wrap("read", remote_, NewSyscallError("recvfrom", r.err))};
    if (Error err = op.Wait(POLLIN).error()) return {0, Wrap("read", remote_, err)};
  }
}

IoResult UDPConn::Write(std::span<const uint8_t> data) {
  NetFD::Op op(fd_, NetFD::kWrite);
  if (op.err()) return {0, Wrap("write", remote_, op.err())};
  for (;;) {
    SysResult r = op.sys().Send(op.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (r.ok()) return {static_cast<size_t>(r.rc), Error()};
    if (r.err == EINTR) continue;
    if (r.err != EAGAIN) return {0, Wrap("write", remote_, NewSyscallError("write", r.err))};
    if (Error err = op.Wait(POLLOUT).error()) return {0, Wrap("write", remote_, err)};
  }
}

Result<ReadFromResult> UDPConn::ReadFrom(std::span<uint8_t> buf) {
  NetFD::Op op(fd_, NetFD::kRead);
  if (op.err()) return Wrap("read", remote_, op.err());
  for (;;) {
    SockAddr from;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = from.get();
    // Goes in as the room for the sender's address and comes back as its real length, so it is set
    // afresh on each try.
    msg.msg_namelen = sizeof(from.storage);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    SysResult r = op.sys().RecvMsg(op.fd(), &msg, 0);
    if (r.ok()) {
      return ReadFromResult{static_cast<size_t>(r.rc), FromSockAddr(from.get(), msg.msg_namelen)};
    }
    if (r.err == EINTR) continue;
    if (r.err != EAGAIN) return Wrap("read", remote_, NewSyscallError("recvmsg", r.err));
    if (Error err = op.Wait(POLLIN).error()) return Wrap("read", remote_, err);
  }
}

IoResult UDPConn::WriteTo(std::span<const uint8_t> data, const AddrPort& addr) {
  NetAddr to(net_, addr);
  // A zero length marks an address the socket's family cannot express; it is turned down before
  // the write direction is taken.
  SockAddr dst = ToSockAddr(addr, family_);
  if (dst.len == 0) {
    return {0, Wrap("write", to, NewAddrError("address family not supported by the socket", addr.String()))};
  }
  NetFD::Op op(fd_, NetFD::kWrite);
  if (op.err()) return {0, Wrap("write", to, op.err())};
  for (;;) {
    // iovec and msghdr have no const form; sendmsg only reads the data and the address.
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(dst.get());
    msg.msg_namelen = dst.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    SysResult r = op.sys().SendMsg(op.fd(), &msg, MSG_NOSIGNAL);
    if (r.ok()) return {static_cast<size_t>(r.rc), Error()};
    if (r.err == EINTR) continue;
    if (r.err != EAGAIN) return {0, Wrap("write", to, NewSyscallError("sendmsg", r.err))};
    if (Error err = op.Wait(POLLOUT).error()) return {0, Wrap("write", to, err)};
  }
}

Result<size_t> UDPConn::ReadBatch(std::span<Message> msgs) {
  if (msgs.empty()) return size_t{0};
  // Messages past the first 1024 are left untouched; the caller sees from the returned count how
  // many were filled.
  if (msgs.size() > kMaxBatch) msgs = msgs.first(kMaxBatch);
  NetFD::Op op(fd_, NetFD::kRead);
  if (op.err()) return Wrap("read", remote_, op.err());
  Scratch& s = *read_scratch_;
  s.Resize(msgs.size());
  for (;;) {
    // Rebuilt on every try, since the kernel writes lengths and flags back into the headers.
    for (size_t i = 0; i < msgs.size(); ++i) {
      s.iovs[i] = iovec{msgs[i].buffer.data(), msgs[i].buffer.size()};
      s.hdrs[i] = mmsghdr{};
      s.hdrs[i].msg_hdr.msg_name = s.addrs[i].get();
      s.hdrs[i].msg_hdr.msg_namelen = sizeof(s.addrs[i].storage);
      s.hdrs[i].msg_hdr.msg_iov = &s.iovs[i];
      s.hdrs[i].msg_hdr.msg_iovlen = 1;
      s.hdrs[i].msg_hdr.msg_control = s.controls[i].data();
      s.hdrs[i].msg_hdr.msg_controllen = kControlSize;
    }
    SysResult r = op.sys().RecvMmsg(op.fd(), s.hdrs.data(), static_cast<unsigned>(msgs.size()), 0);
    if (r.ok()) {
      // May be fewer than asked for; entries from got onwards keep whatever they held before the
      // call.
      size_t got = static_cast<size_t>(r.rc);
      for (size_t i = 0; i < got; ++i) {
        msgs[i].n = s.hdrs[i].msg_len;
        msgs[i].addr = FromSockAddr(s.addrs[i].get(), s.hdrs[i].msg_hdr.msg_namelen);
        // Control data cut short may have lost the segment size, so where
        // the datagrams of a coalesced message end is unknown: the message
        // counts as cut.
        msgs[i].truncated = (s.hdrs[i].msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
        // Cleared first, as the caller may reuse its messages; 0 stays when no UDP_GRO message
        // came with the data.
        msgs[i].segment_size = 0;
        msghdr& h = s.hdrs[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          // Other control messages are skipped, and the length check ensures a whole int is there
          // to copy. With n 3000 and a size of 1200, the buffer holds datagrams of 1200, 1200 and
          // 600 bytes.
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            msgs[i].segment_size = static_cast<uint16_t>(size);
          }
        }
      }
      return got;
    }
    if (r.err == EINTR) continue;
    if (r.err != EAGAIN) return Wrap("read", remote_, NewSyscallError("recvmmsg", r.err));
    if (Error err = op.Wait(POLLIN).error()) return Wrap("read", remote_, err);
  }
}

IoResult UDPConn::WriteBatch(std::span<Message> msgs) {
  if (msgs.empty()) return {};
  NetFD::Op op(fd_, NetFD::kWrite);
  if (op.err()) return {0, Wrap("write", remote_, op.err())};
  Scratch& s = *write_scratch_;
  s.Resize(msgs.size());
  // One iovec per piece (or per buffer); the array only grows.
  size_t niov = 0;
  // Messages with 0, 2 and 3 pieces need 1 + 2 + 3 = 6 entries, starting at 0, 1 and 3. The total
  // is counted ahead so that the array reaches its full size before the headers point into it.
  for (const Message& m : msgs) niov += m.pieces.empty() ? 1 : m.pieces.size();
  if (s.iovs.size() < niov) s.iovs.resize(niov);
  size_t iov = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // If sending stops partway, the messages the kernel did not take still show 0.
    msgs[i].n = 0;
    iovec* first = &s.iovs[iov];
    if (msgs[i].pieces.empty()) {
      s.iovs[iov++] = iovec{msgs[i].buffer.data(), msgs[i].buffer.size()};
    } else {
      for (const auto& p : msgs[i].pieces) s.iovs[iov++] = iovec{p.data(), p.size()};
    }
    s.hdrs[i] = mmsghdr{};
    // Without a valid address msg_name stays null, and the datagram goes to the connected peer.
    if (msgs[i].addr.IsValid()) {
      s.addrs[i] = ToSockAddr(msgs[i].addr, family_);
      if (s.addrs[i].len == 0) {
        return {i, Wrap("write", NetAddr(net_, msgs[i].addr),
                        NewAddrError("address family not supported by the socket", msgs[i].addr.String()))};
      }
      s.hdrs[i].msg_hdr.msg_name = s.addrs[i].get();
      s.hdrs[i].msg_hdr.msg_namelen = s.addrs[i].len;
    }
    s.hdrs[i].msg_hdr.msg_iov = first;
    // Entries used by this message alone: the running index less the offset of its first entry.
    s.hdrs[i].msg_hdr.msg_iovlen = static_cast<size_t>(&s.iovs[0] + iov - first);
    if (msgs[i].segment_size > 0) {
      msghdr& h = s.hdrs[i].msg_hdr;
      h.msg_control = s.controls[i].data();
      // CMSG_FIRSTHDR yields null unless the length has room for a header, so the full buffer size
      // is given first and cut to the real size below.
      h.msg_controllen = kControlSize;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = msgs[i].segment_size;
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      // Covers just the one control message, so the kernel does not parse leftover bytes from an
      // earlier batch as further ones.
      h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
    }
  }
  size_t sent = 0;
  while (sent < msgs.size()) {
    // The headers are built once and sent in slices: 2500 messages go as 1024, 1024 and 452 if
    // each call takes all it is offered.
    SysResult r = op.sys().SendMmsg(op.fd(), s.hdrs.data() + sent,
                                    static_cast<unsigned>(std::min(msgs.size() - sent, kMaxBatch)), MSG_NOSIGNAL);
    if (r.ok()) {
      // A short count: the kernel stopped at a message it could not take now;
      // the next call sends it or reports why not.
      for (size_t i = sent; i < sent + static_cast<size_t>(r.rc); ++i) msgs[i].n = s.hdrs[i].msg_len;
      sent += static_cast<size_t>(r.rc);
      continue;
    }
    if (r.err == EINTR) continue;
    // sendmmsg fails only when the first message offered fails, so the error belongs to msgs[sent]
    // and names its destination.
    NetAddr to = msgs[sent].addr.IsValid() ? NetAddr(net_, msgs[sent].addr) : remote_;
    if (r.err != EAGAIN) return {sent, Wrap("write", to, NewSyscallError("sendmmsg", r.err))};
    if (Error err = op.Wait(POLLOUT).error()) return {sent, Wrap("write", to, err)};
  }
  return {sent, Error()};
}

Error UDPConn::Close() { return Wrap("close", remote_, fd_.Close()); }

Error UDPConn::SetDeadline(Time t) {
  // If the read deadline cannot be set, the write deadline is left as it was.
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}
Error UDPConn::SetReadDeadline(Time t) { return Wrap("set", remote_, fd_.SetDeadline(NetFD::kRead, t)); }
Error UDPConn::SetWriteDeadline(Time t) { return Wrap("set", remote_, fd_.SetDeadline(NetFD::kWrite, t)); }

}  // namespace vd::platform::net
