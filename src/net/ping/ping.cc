/*
 * Sends ICMP echo requests and measures how long the replies take. Send files an Outstanding in
 * pings_ under its sequence number, writes the request and waits; a reader running Run for that
 * socket passes what arrives to HandleResponse, which finds the entry and sends the arrival time
 * through its channel. Sockets are opened on first use, one per kind, and kept in conns_. The
 * mutex mu_ guards both maps and the sequence counter. Close ends the readers first and then wakes
 * the Sends still waiting.
 */
#include "net/ping/ping.h"

#include <algorithm>

#include "net/ping/icmp.h"
#include "platform/chan/select.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"

namespace vd::ping {

namespace {

class ListenConfigPacketer final : public ListenPacketer {
 public:
  explicit ListenConfigPacketer(platform::net::ListenConfig lc) : lc_(std::move(lc)) {}
  Result<std::unique_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address) override {
    return lc_.ListenPacket(ctx, network, address);
  }

 private:
  const platform::net::ListenConfig lc_;
};

bool IsV6Kind(const std::string& kind) { return kind == "ip6:icmp" || kind == "udp6"; }

}  // namespace

std::shared_ptr<ListenPacketer> FromListenConfig(platform::net::ListenConfig lc) {
  return std::make_shared<ListenConfigPacketer>(std::move(lc));
}

std::unique_ptr<Pinger> Pinger::New(const Context& /*ctx*/, logger::Logf logf, std::shared_ptr<ListenPacketer> lp) {
  const auto b = platform::crypto::RandomArray<2>();
  // The random identifier tells this pinger's replies from those meant for others; bytes 0x12 and
  // 0x34 give 0x1234.
  const uint16_t id = static_cast<uint16_t>((uint16_t{b[0]} << 8) | b[1]);
  return std::unique_ptr<Pinger>(new Pinger(logf ? std::move(logf) : logger::StdLogf(), std::move(lp), id));
}

Pinger::Pinger(logger::Logf logf, std::shared_ptr<ListenPacketer> lp, uint16_t id)
    : logf_(std::move(logf)), lp_(std::move(lp)), id_(id) {}

Pinger::~Pinger() { (void)Close(); }  // nothing to report to once the pinger is gone

// The caller holds mu_, so two Sends cannot both open a socket of the same kind.
Result<std::shared_ptr<PacketConn>> Pinger::GetConnLocked(const Context& ctx, const std::string& kind) {
  if (auto it = conns_.find(kind); it != conns_.end()) return it->second;
  // Checked under mu_ after the lookup: once Close has emptied conns_, no new socket or reader can
  // start.
  if (closed_.load()) return platform::net::ErrClosed;
  const std::string_view local = IsV6Kind(kind) ? "::" : "0.0.0.0";
  Result<std::unique_ptr<PacketConn>> c =
      Unprivileged ? platform::net::ListenConfig().ListenICMPDatagram(kind, local) : lp_->ListenPacket(ctx, kind, local);
  if (!c) return c.error();
  std::shared_ptr<PacketConn> conn(std::move(*c));
  conns_[kind] = conn;
  // The reader lives as long as the socket, not as long as ctx: later Sends
  // of other contexts share it.
  wg_.Go([this, conn, kind] { Run(conn, kind); });
  return conn;
}

Result<Duration> Pinger::Send(const Context& ctx, const Addr& dest, std::span<const uint8_t> data) {
  const bool v6 = !dest.Unmap().Is4();
  const std::string kind = Unprivileged ? (v6 ? "udp6" : "udp4") : (v6 ? "ip6:icmp" : "ip4:icmp");
  const Addr to = v6 ? dest : dest.Unmap();
  auto out = std::make_shared<Outstanding>();
  // Copied because the entry is shared with pings_ and must not depend on the caller's bytes.
  out->data.assign(data.begin(), data.end());
  uint16_t seq;
  std::shared_ptr<PacketConn> conn;
  {
    platform::MutexLock lock(mu_);
    seq = ++seq_;
    auto c = GetConnLocked(ctx, kind);
    if (!c) return c.error();
    conn = std::move(*c);
    // Stored before the write, so that a reply arriving at once finds it.
    pings_[seq] = out;
  }
  const std::vector<uint8_t> msg = MarshalEcho(v6 ? kEchoRequest6 : kEchoRequest4, id_, seq, data, !v6);
  // Taken before the write, so a reply read before WriteTo returns cannot give a negative time.
  const Time start = Time::Now();
  platform::io::IoResult w = conn->WriteTo(msg, platform::net::AddrPort(to, 0));
  if (w.err) return w.err;
  if (w.n != msg.size()) return platform::Errorf("conn.WriteTo: got %v; want %v", w.n, msg.size());

  // A starting value only; whichever case Select runs replaces it.
  Result<Duration> result = platform::ErrCanceled;
  platform::Select(platform::OnRecv(out->ch,
                                    [&](std::optional<Reply> r) {
                                      if (r->closed) {
                                        result = platform::net::ErrClosed;
                                      } else {
                                        result = r->t.Sub(start);
                                      }
                                    }),
                   platform::OnEvent(ctx.Done(), [&] { result = ctx.Err(); }));
  return result;
}

void Pinger::Run(std::shared_ptr<PacketConn> conn, std::string kind) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    auto r = conn->ReadFrom(buf);
    if (!r) {
      // A read timeout does not end the reader; any other error does, including the one caused by
      // Close closing the socket.
      if (r.error().Timeout()) continue;
      break;
    }
    // Taken before parsing and before waiting for mu_, so neither adds to the measured time.
    const Time t = Time::Now();
    HandleResponse(std::span<const uint8_t>(buf.data(), r->n), t, kind);
  }
  bool mine = false;
  {
    platform::MutexLock lock(mu_);
    // Erased only if the entry is still this socket. After a failure of its own, the next Send of
    // this kind then opens a new one.
    if (auto it = conns_.find(kind); it != conns_.end() && it->second == conn) {
      conns_.erase(it);
      mine = true;
    }
  }
  // A socket that Close took is closed there; one that failed on its own is
  // closed here. Its error says nothing the read error did not.
  if (mine) (void)conn->Close();
}

void Pinger::HandleResponse(std::span<const uint8_t> b, Time t, const std::string& kind) {
  uint8_t want;
  if (kind == "ip4:icmp" || kind == "udp4") {
    want = kEchoReply4;
  } else if (kind == "ip6:icmp" || kind == "udp6") {
    want = kEchoReply6;
  } else {
    Vlogf("handleResponse: unknown icmp.Type");
    return;
  }
  auto m = ParseMessage(b);
  if (!m) {
    Vlogf("handleResponse: invalid packet: %v", m.error());
    return;
  }
  if (m->type != want) {
    Vlogf("handleResponse: wanted m.Type=%d; got %d", want, m->type);
    return;
  }
  if (!m->echo) {
    Vlogf("handleResponse: wanted body=*icmp.Echo; got %v", m->body);
    return;
  }
  // A raw socket also sees replies to other programs, hence the identifier test. It is skipped for
  // datagram sockets, where Linux puts in an identifier of its own.
  if (!Unprivileged && m->echo->id != id_) {
    Vlogf("handleResponse: wanted ID=%d; got %d", id_, m->echo->id);
    return;
  }
  std::shared_ptr<Outstanding> out;
  {
    platform::MutexLock lock(mu_);
    auto it = pings_.find(m->echo->seq);
    if (it == pings_.end()) {
      Vlogf("handleResponse: got response for unknown Seq %d", m->echo->seq);
      return;
    }
    const std::vector<uint8_t>& sent = it->second->data;
    // The four-iterator form also compares lengths. On a mismatch the entry stays, so the true
    // reply can still complete the ping.
    if (!std::equal(sent.begin(), sent.end(), m->echo->data.begin(), m->echo->data.end())) {
      Vlogf("handleResponse: got response for Seq %d with mismatched data", m->echo->seq);
      return;
    }
    // Taking the entry out under the lock lets one reply win: a duplicate finds no entry and is
    // logged as unknown.
    out = std::move(it->second);
    pings_.erase(it);
  }
  // The queue has room for this one reply: the reader never blocks.
  (void)out->ch.TrySend(Reply{t, false});
}

Error Pinger::Close() {
  // Set before the map is emptied; otherwise a Send coming in between could open a socket that
  // this call never closes.
  closed_.store(true);
  std::map<std::string, std::shared_ptr<PacketConn>> conns;
  {
    platform::MutexLock lock(mu_);
    // With conns_ empty, a reader that stops does not find its socket there and leaves the closing
    // to this method.
    conns.swap(conns_);
  }
  std::vector<Error> errs;
  for (auto& [kind, conn] : conns) errs.push_back(conn->Close());
  // Closing the sockets makes the readers' reads fail, which ends them. The wait must be made
  // without mu_, because HandleResponse and the end of Run both lock it.
  wg_.Wait();
  platform::MutexLock lock(mu_);
  // No reader is left to answer these pings, so their Sends are woken with closed set and return
  // ErrClosed.
  for (auto& [seq, out] : pings_) (void)out->ch.TrySend(Reply{Time(), true});
  pings_.clear();
  return platform::Join(std::move(errs));
}

}  // namespace vd::ping
