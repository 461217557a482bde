/*
 * Drives a Linux TUN interface whose reads and writes carry a virtio header, so that the kernel
 * can hand over large TCP or UDP packets uncut. A read goes through the queue's scratch buffer,
 * its header is decoded into GSOOptions, and GSOSplit cuts the packet into segments in the
 * caller's buffer; a write sends each packet under an all-zero header. Create opens one descriptor
 * per queue on the same interface, and once Close has run, reads and writes give ErrFileClosed.
 */
#include "vdtest/wgtun/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "platform/net/syscalls.h"

namespace vd::vdtest {

using platform::Error;
using tun::BatchResult;
using tun::GSOOptions;
using tun::GSOType;

namespace {

// Newer than Debian 12's kernel headers.
constexpr unsigned kTunFUSO4 = 0x20;
constexpr unsigned kTunFUSO6 = 0x40;

// struct virtio_net_hdr, little-endian.
constexpr size_t kVirtioHdrLen = 10;
constexpr uint8_t kVirtioNeedsCsum = 1;
constexpr uint8_t kVirtioGSONone = 0;
constexpr uint8_t kVirtioGSOTCPv4 = 1;
constexpr uint8_t kVirtioGSOTCPv6 = 4;
constexpr uint8_t kVirtioGSOUDPL4 = 5;
constexpr uint8_t kVirtioGSOECN = 0x80;

// Segments of one read keep this much room around them (see the header).
constexpr int kSpacing = 64;
constexpr size_t kMaxRead = 65535 + kVirtioHdrLen;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

Error Sys(const char* what, int err) { return platform::Errorf("%s: %s", what, std::strerror(err)); }

}  // namespace

// Gives false for a short header, an unknown type, or headers that would run past the packet. *o
// may be partly filled by then, so a caller must not use it.
bool GSOOptionsFromVirtioHeader(std::span<const uint8_t> hdr, std::span<const uint8_t> packet, GSOOptions* o) {
  if (hdr.size() < kVirtioHdrLen) return false;
  const uint8_t flags = hdr[0];
  // The ECN bit is a flag on top of the type: 0x81 is TCPv4 with ECN.
  const uint8_t type = hdr[1] & static_cast<uint8_t>(~kVirtioGSOECN);
  *o = GSOOptions{};
  o->GSOSize = Le16(hdr.data() + 4);
  o->CsumStart = Le16(hdr.data() + 6);
  o->CsumOffset = Le16(hdr.data() + 8);
  o->NeedsCsum = (flags & kVirtioNeedsCsum) != 0;
  switch (type) {
    case kVirtioGSONone:
      o->GSOType = GSOType::GSONone;
      o->HdrLen = Le16(hdr.data() + 2);
      return true;
    case kVirtioGSOTCPv4:
      o->GSOType = GSOType::GSOTCPv4;
      break;
    case kVirtioGSOTCPv6:
      o->GSOType = GSOType::GSOTCPv6;
      break;
    case kVirtioGSOUDPL4:
      o->GSOType = GSOType::GSOUDPL4;
      break;
    default:
      return false;
  }
  // The headers every segment repeats: IP up to CsumStart, then the TCP
  // header (its data offset) or the 8-byte UDP header.
  if (o->GSOType == GSOType::GSOUDPL4) {
    o->HdrLen = static_cast<uint16_t>(o->CsumStart + 8);
  } else {
    // The data offset is the high half of byte 12 of the TCP header, in 4-byte words, so 13 bytes
    // must be there before it is read. CsumStart 20 and a byte of 0x80 give 20 + 8 * 4 = 52.
    if (size_t{o->CsumStart} + 13 > packet.size()) return false;
    o->HdrLen = static_cast<uint16_t>(o->CsumStart + (packet[o->CsumStart + 12] >> 4) * 4);
  }
  return o->HdrLen <= packet.size();
}

class LinuxTUN::QueueImpl final : public tun::Queue {
 public:
  explicit QueueImpl(int fd) : fd_(platform::net::OsSysCalls(), fd) {}
  int File() override { return fd_.RawFd(); }
  uint64_t Superpackets() const { return superpackets_.load(std::memory_order_relaxed); }
  Error Close() { return fd_.Close(); }

  BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    platform::net::NetFD::Op op(fd_, platform::net::NetFD::kRead);
    if (op.err()) return {0, tun::ErrFileClosed};
    if (scratch_.size() < kMaxRead) scratch_.resize(kMaxRead);
    size_t pos = 0;
    int n = 0;
    // Ends when the packet slots are used up or, after the first packet, when fewer than 65545 +
    // 64 * 64 = 69641 bytes of buf are left.
    while (static_cast<size_t>(n) < packets.size()) {
      // After the first packet, read more only while a whole superpacket
      // would still fit: what was read cannot be given back.
      if (n > 0 && buf.size() - pos < kMaxRead + 64 * kSpacing) break;
      platform::net::SysResult r = op.sys().Read(op.fd(), scratch_.data(), scratch_.size());
      if (!r.ok()) {
        if (r.err == EINTR) continue;
        if (r.err == EAGAIN) {
          // Packets already read go to the caller at once instead of waiting for more.
          if (n > 0) break;
          if (Error err = op.Wait(POLLIN).error()) {
            return {0, platform::Is(err, platform::net::ErrClosed) ? tun::ErrFileClosed : err};
          }
          continue;
        }
        return {n, Sys("read", r.err)};
      }
      size_t len = static_cast<size_t>(r.rc);
      if (len <= kVirtioHdrLen) continue;
      std::span<const uint8_t> hdr(scratch_.data(), kVirtioHdrLen);
      std::span<const uint8_t> pkt(scratch_.data() + kVirtioHdrLen, len - kVirtioHdrLen);
      GSOOptions o;
      if (!GSOOptionsFromVirtioHeader(hdr, pkt, &o)) continue;  // a kind of offload not asked for
      if (o.GSOType != GSOType::GSONone) superpackets_.fetch_add(1, std::memory_order_relaxed);
      BatchResult split = tun::GSOSplit(pkt, o, buf.subspan(pos), packets.subspan(static_cast<size_t>(n)), kSpacing);
      // GSOSplit counts offsets from the part of buf it was given; this makes them count from the
      // start of buf. With pos 3000, an offset of 64 becomes 3064.
      for (int i = 0; i < split.n; ++i) packets[n + i].Offset += static_cast<int>(pos);
      n += split.n;
      if (split.n > 0) pos = static_cast<size_t>(packets[n - 1].Offset + packets[n - 1].Size);
      if (split.err) return {n, split.err};  // ErrTooManySegments: the rest of that packet is lost
    }
    return {n, {}};
  }

  // Makes one write call per packet; n counts the packets written before the first error. The zero
  // header tells the kernel that no checksum or segmentation is left to do.
  BatchResult Write(tun::Buffers bufs, int offset) {
    platform::net::NetFD::Op op(fd_, platform::net::NetFD::kWrite);
    if (op.err()) return {0, tun::ErrFileClosed};
    int n = 0;
    for (std::span<uint8_t> b : bufs) {
      std::span<const uint8_t> pkt = b.subspan(static_cast<size_t>(offset));
      const uint8_t* start;
      size_t len;
      if (offset >= static_cast<int>(kVirtioHdrLen)) {
        // The bytes before the offset are the writer's: the header goes there.
        std::memset(b.data() + offset - kVirtioHdrLen, 0, kVirtioHdrLen);
        start = b.data() + offset - kVirtioHdrLen;
        len = pkt.size() + kVirtioHdrLen;
      } else {
        // Fewer than 10 bytes lie before the packet, so header and packet are joined in a buffer
        // of the queue's own, which grows as needed and is kept.
        if (write_scratch_.size() < pkt.size() + kVirtioHdrLen) write_scratch_.resize(pkt.size() + kVirtioHdrLen);
        std::memset(write_scratch_.data(), 0, kVirtioHdrLen);
        std::memcpy(write_scratch_.data() + kVirtioHdrLen, pkt.data(), pkt.size());
        start = write_scratch_.data();
        len = pkt.size() + kVirtioHdrLen;
      }
      for (;;) {
        platform::net::SysResult r = op.sys().Write(op.fd(), start, len);
        if (r.ok()) break;
        if (r.err == EINTR) continue;
        if (r.err == EAGAIN) {
          if (Error err = op.Wait(POLLOUT).error()) return {n, platform::Is(err, platform::net::ErrClosed) ? tun::ErrFileClosed : err};
          continue;
        }
        return {n, Sys("write", r.err)};
      }
      ++n;
    }
    return {n, {}};
  }

 private:
  platform::net::NetFD fd_;
  std::atomic<uint64_t> superpackets_{0};
  // Used under the direction's lock of fd_ (one reader, one writer at a time).
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> write_scratch_;
};

platform::Result<std::unique_ptr<LinuxTUN>> LinuxTUN::Create(const Options& o) {
  std::unique_ptr<LinuxTUN> t(new LinuxTUN());
  t->batch_ = o.batch;
  std::string name = o.name;
  for (int q = 0; q < std::max(1, o.queues); ++q) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Sys("open /dev/net/tun", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_VNET_HDR;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      close(fd);
      return Sys("TUNSETIFF", e);
    }
    // The kernel writes back the name it gave, which can differ from a pattern such as wg%d; the
    // next queue must use that name to join the same interface.
    name = ifr.ifr_name;
    // Offloads belong to the interface, so setting them on the first queue is enough. A kernel
    // that does not know the USO flags refuses the whole set, so it is tried again without them.
    if (q == 0) {
      unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (ioctl(fd, TUNSETOFFLOAD, base | kTunFUSO4 | kTunFUSO6) == 0) {
        t->uso_ = true;
      } else if (ioctl(fd, TUNSETOFFLOAD, base) != 0) {
        int e = errno;
        close(fd);
        return Sys("TUNSETOFFLOAD", e);
      }
    }
    // The queue owns fd from here on. On a later failure, t's destructor closes the queues made so
    // far.
    t->queues_.push_back(std::make_unique<QueueImpl>(fd));
  }
  t->name_ = name;
  return t;
}

LinuxTUN::~LinuxTUN() {
  Error err = Close();
  (void)err;  // nothing to report from a destructor
}

std::vector<tun::Queue*> LinuxTUN::Queues() {
  std::vector<tun::Queue*> q;
  for (auto& impl : queues_) q.push_back(impl.get());
  return q;
}

uint64_t LinuxTUN::Superpackets() const {
  uint64_t n = 0;
  for (const auto& q : queues_) n += q->Superpackets();
  return n;
}

int LinuxTUN::File() { return queues_.empty() ? -1 : queues_[0]->File(); }

// Reads the first queue only; the others are read through Queues().
BatchResult LinuxTUN::Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) {
  return queues_[0]->Read(buf, packets);
}

BatchResult LinuxTUN::WriteTo(int queue, tun::Buffers bufs, int offset) {
  // Wraps the number into range: with 4 queues, 5 and -5 both give queue 1.
  size_t q = static_cast<size_t>(queue < 0 ? -queue : queue) % queues_.size();
  return queues_[q]->Write(bufs, offset);
}

Error LinuxTUN::Close() {
  std::vector<Error> errs;
  // The loop goes on when one queue fails to close. ErrClosed is not reported, since the
  // destructor calls Close again after an explicit one.
  for (auto& q : queues_) {
    Error err = q->Close();
    if (err && !platform::Is(err, platform::net::ErrClosed)) errs.push_back(err);
  }
  events_.Close();
  return platform::Join(errs);
}

platform::Result<int> LinuxTUN::MTU() {
  // The ioctl needs a socket only as a handle, and looks the name up in the caller's network
  // namespace, which must be the interface's.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Sys("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  int rc = ioctl(s, SIOCGIFMTU, &ifr);
  int e = errno;
  close(s);
  if (rc != 0) return Sys("SIOCGIFMTU", e);
  return ifr.ifr_mtu;
}

}  // namespace vd::vdtest
