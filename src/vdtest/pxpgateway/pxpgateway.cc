/*
 * Answers NAT-PMP and PCP requests on one UDP socket, from a reader thread that Start launches and
 * Close joins. Serve has Answer classify each packet and build a reply, lets bytes given to
 * SetReply replace it, logs the request, and passes the result to Reply to be held, cut or sent.
 * Both protocols share one grant map, and hooks carry new and deleted grants into a real NAT, with
 * NFTDNAT as the nftables version. Serve holds mu_ from classification to reply, so a changed
 * setting applies between requests and not in the middle of one.
 */
#include "vdtest/pxpgateway/pxpgateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "vdtest/tools/tools.h"

namespace vd::vdtest {

namespace {

// Writes in network byte order: 0x1234 is stored as 0x12, 0x34. None of these four helpers checks
// bounds; Answer sizes its buffers and tests the request length first.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  // The casts come before the shifts because a uint8_t promotes to signed int, where a shift by 24
  // could reach the sign bit.
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

Error PxPGateway::Start() {
  auto c = platform::net::ListenPacket("udp4", listen_);
  if (!c) return c.error();
  conn_ = std::move(*c);
  // Read back from the socket, so a listen_ with port 0 still yields the port really bound.
  addr_ = conn_->LocalAddr().IPPort();
  {
    platform::MutexLock l(mu_);
    // Start sets this default itself, so SetPublicAddr has an effect only when called after Start.
    publicAddr_ = platform::net::MustParseAddr("203.0.113.1");
  }
  // Started last, since Serve uses conn_ at once.
  reader_ = std::thread([this] { Serve(); });
  return Error();
}

void PxPGateway::Close() {
  if (!conn_) return;
  {
    platform::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  (void)conn_->Close();  // ends the reader
  // Joined without mu_ held: the reader may still need it to finish a request. Once it has ended,
  // no reply from it can be using replyFrom_, which is closed next.
  reader_.join();
  platform::MutexLock l(mu_);
  if (replyFrom_) (void)replyFrom_->Close();
}

void PxPGateway::SetPMP(bool on) {
  platform::MutexLock l(mu_);
  pmp_ = on;
}
void PxPGateway::SetPCP(bool on) {
  platform::MutexLock l(mu_);
  pcp_ = on;
}
void PxPGateway::SetPMPResult(uint16_t code) {
  platform::MutexLock l(mu_);
  pmpResult_ = code;
}
void PxPGateway::SetPCPAnnounceResult(uint8_t code) {
  platform::MutexLock l(mu_);
  pcpAnnounceResult_ = code;
}
void PxPGateway::SetPCPMapResult(uint8_t code) {
  platform::MutexLock l(mu_);
  pcpMapResult_ = code;
}
void PxPGateway::SetEpoch(uint32_t seconds) {
  platform::MutexLock l(mu_);
  epoch_ = seconds;
}
void PxPGateway::SetPublicAddr(platform::net::Addr ip) {
  platform::MutexLock l(mu_);
  publicAddr_ = ip;
}
void PxPGateway::SetLifetime(uint32_t seconds) {
  platform::MutexLock l(mu_);
  lifetime_ = seconds;
}
void PxPGateway::SetWrongNonce(bool on) {
  platform::MutexLock l(mu_);
  wrongNonce_ = on;
}
void PxPGateway::SetTruncate(size_t n) {
  platform::MutexLock l(mu_);
  truncate_ = n;
}
Error PxPGateway::SetReplySource(const AddrPort& from) {
  // Bound before anything is changed, so on failure replies keep their present source.
  auto c = platform::net::ListenPacket("udp4", from.String());
  if (!c) return c.error();
  platform::MutexLock l(mu_);
  replyFrom_ = std::move(*c);
  return Error();
}
void PxPGateway::SetHold(bool on) {
  platform::MutexLock l(mu_);
  hold_ = on;
}
size_t PxPGateway::HeldCount() {
  platform::MutexLock l(mu_);
  return held_.size();
}
void PxPGateway::FlushHeld(bool reverse) {
  platform::MutexLock l(mu_);
  std::vector<held> h = std::move(held_);
  held_.clear();
  if (reverse) std::reverse(h.begin(), h.end());
  // Must be cleared before the loop, or Reply would put each packet back into held_. Since mu_
  // stays held, no new request is answered in between; with reverse, replies held as 1, 2, 3 leave
  // as 3, 2, 1.
  hold_ = false;
  for (auto& x : h) Reply(std::move(x.bytes), x.to);
}
void PxPGateway::SetReply(Kind k, std::vector<uint8_t> bytes) {
  platform::MutexLock l(mu_);
  replies_[k] = std::move(bytes);
}
void PxPGateway::SetDNATHooks(DNATHooks hooks) {
  platform::MutexLock l(mu_);
  hooks_ = std::move(hooks);
}

// Goes straight to the main socket, past hold, truncation and reply source. Start must have
// succeeded, because conn_ is used unchecked.
Error PxPGateway::Send(std::span<const uint8_t> bytes, const AddrPort& to) { return conn_->WriteTo(bytes, to).err; }

std::vector<PxPGateway::Request> PxPGateway::Requests() {
  platform::MutexLock l(mu_);
  return requests_;
}

int PxPGateway::Count(Kind k) {
  platform::MutexLock l(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [k](const Request& r) { return r.kind == k; }));
}

std::vector<PxPGateway::Grant> PxPGateway::Grants() {
  platform::MutexLock l(mu_);
  std::vector<Grant> out;
  for (const auto& [k, g] : grants_) out.push_back(g);
  return out;
}

void PxPGateway::Serve() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = conn_->ReadFrom(buf);
    if (!r) return;
    const std::span<const uint8_t> req(buf.data(), r->n);
    platform::MutexLock l(mu_);
    Kind kind = kOther;
    // Hooks run inside this call with mu_ held, so a hook must not call gateway methods that take
    // it.
    std::optional<std::vector<uint8_t>> reply = Answer(req, r->addr, &kind);
    // Only the bytes are replaced: Answer has already updated grants and run hooks. A kind that
    // Answer left silent, such as a PMP request with PMP off, gets this reply too.
    if (auto it = replies_.find(kind); it != replies_.end()) reply = it->second;
    // Logged before the reply is sent, so a client that has its answer can count on finding the
    // request in Requests().
    requests_.push_back(Request{kind, r->addr, std::vector<uint8_t>(req.begin(), req.end())});
    if (reply) Reply(std::move(*reply), r->addr);
  }
}

// The caller holds mu_. Truncation happens at sending, so a held reply is cut by the limit in
// force when it is flushed.
void PxPGateway::Reply(std::vector<uint8_t> bytes, const AddrPort& to) {
  if (hold_) {
    held_.push_back({std::move(bytes), to});
    return;
  }
  if (truncate_ != 0 && bytes.size() > truncate_) bytes.resize(truncate_);
  platform::net::PacketConn* from = replyFrom_ ? replyFrom_.get() : conn_.get();
  // A client that is gone gets nothing; the test looks at what was asked.
  (void)from->WriteTo(bytes, to).err;
}

// The first byte selects the format, 0 for PMP and 2 for PCP. A packet that fits no branch gets no
// reply and stays kOther: a PMP map request is exactly 12 bytes, so one of 11 is ignored. A
// matched kind is set before the on/off check, so requests to a disabled protocol are still logged
// under their own kind.
std::optional<std::vector<uint8_t>> PxPGateway::Answer(std::span<const uint8_t> req, const AddrPort& from,
                                                       Kind* kind) {
  if (req.size() >= 2 && req[0] == 0) {
    if (req.size() == 2 && req[1] == 0) {
      *kind = kPMPPublicAddr;
      if (!pmp_) return std::nullopt;
      std::vector<uint8_t> b(12);
      b[1] = 0x80;
      put16(b, 2, pmpResult_);
      put32(b, 4, epoch_);
      const auto ip = publicAddr_.As4();
      std::copy(ip.begin(), ip.end(), b.begin() + 8);
      return b;
    }
    if (req.size() == 12 && req[1] == 1) {
      const uint16_t internal = get16(req, 4);
      const uint16_t suggested = get16(req, 6);
      const uint32_t lifetime = get32(req, 8);
      *kind = lifetime == 0 ? kPMPDelete : kPMPMap;
      if (!pmp_) return std::nullopt;
      std::vector<uint8_t> b(16);
      b[1] = 0x81;
      put16(b, 2, pmpResult_);
      put32(b, 4, epoch_);
      put16(b, 8, internal);
      // The key joins the packet's source address with the internal port from its body. The source
      // port plays no part, so a renewal from another socket finds the same grant.
      const AddrPort key(from.Address(), internal);
      // An error result leaves the grants untouched, and the external port and lifetime in the
      // reply stay zero.
      if (pmpResult_ != 0) return b;
      if (lifetime == 0) {
        // Deleting a grant that does not exist is answered like a successful delete. The hook runs
        // before the erase because it is passed the stored grant.
        if (auto it = grants_.find(key); it != grants_.end()) {
          if (hooks_.remove) hooks_.remove(it->second);
          grants_.erase(it);
        }
        return b;
      }
      Grant& g = grants_[key];
      // Indexing the map creates a missing grant, and external port 0 marks it as new.
      const bool fresh = g.external == 0;
      g.internal = key;
      // A new grant takes the suggested port, or the next counter value when the suggestion is 0.
      // A renewal keeps its first port, whatever it suggests.
      if (fresh) g.external = suggested != 0 ? suggested : nextPort_++;
      // A nonzero SetLifetime value wins over the request: asked for 7200 with 60 set, both grant
      // and reply say 60.
      g.lifetime = lifetime_ != 0 ? lifetime_ : lifetime;
      g.pcp = false;
      // Runs for new grants only, so a renewal does not add the same mapping to the NAT twice.
      if (fresh && hooks_.add) hooks_.add(g);
      put16(b, 10, g.external);
      put32(b, 12, g.lifetime);
      return b;
    }
    return std::nullopt;
  }
  if (req.size() >= 24 && req[0] == 2) {
    if (req[1] == 0) {
      *kind = kPCPAnnounce;
      if (!pcp_) return std::nullopt;
      std::vector<uint8_t> b(24);
      b[0] = 2;
      b[1] = 0x80;
      b[3] = pcpAnnounceResult_;
      put32(b, 8, epoch_);
      return b;
    }
    if (req[1] == 1 && req.size() >= 60) {
      const uint32_t lifetime = get32(req, 4);
      const uint16_t internal = get16(req, 40);
      const uint16_t suggested = get16(req, 42);
      *kind = lifetime == 0 ? kPCPDelete : kPCPMap;
      if (!pcp_) return std::nullopt;
      std::vector<uint8_t> b(60);
      b[0] = 2;
      b[1] = 0x81;
      b[3] = pcpMapResult_;
      put32(b, 8, epoch_);
      // Echoes the 12 nonce bytes, 24 to 35, to the client.
      std::copy(req.begin() + 24, req.begin() + 36, b.begin() + 24);
      // Flipping all bits of one byte guarantees a mismatch, whatever the nonce was.
      if (wrongNonce_) b[24] ^= 0xff;
      b[36] = 17;
      put16(b, 40, internal);
      const AddrPort key(from.Address(), internal);
      if (pcpMapResult_ != 0) return b;
      if (lifetime == 0) {
        if (auto it = grants_.find(key); it != grants_.end()) {
          if (hooks_.remove) hooks_.remove(it->second);
          grants_.erase(it);
        }
        return b;
      }
      // The same map and port counter serve PMP, so a grant made there and renewed here keeps its
      // port and only changes its pcp mark.
      Grant& g = grants_[key];
      const bool fresh = g.external == 0;
      g.internal = key;
      if (fresh) g.external = suggested != 0 ? suggested : nextPort_++;
      g.lifetime = lifetime_ != 0 ? lifetime_ : lifetime;
      g.pcp = true;
      if (fresh && hooks_.add) hooks_.add(g);
      put32(b, 4, g.lifetime);
      put16(b, 42, g.external);
      // The 16-byte form fills bytes 44 to 59, the end of the reply.
      const auto ip = platform::net::Addr::From4(publicAddr_.As4()).As16();
      std::copy(ip.begin(), ip.end(), b.begin() + 44);
      return b;
    }
  }
  return std::nullopt;
}

// Installs the table in namespace ns right away, then returns hooks that edit its map. A failing
// nft run is recorded as a test failure and the hooks are returned all the same.
PxPGateway::DNATHooks NFTDNAT(const std::string& ns, const std::string& wanIf) {
  auto nft = [ns](const std::string& script) {
    ToolResult r = RunTool({"ip", "netns", "exec", ns, "nft", "-f", "-"}, script);
    if (r.exit_code != 0) ADD_FAILURE() << "nft in " << ns << ": " << r.out << r.err << "\n" << script;
  };
  // The rule looks up the UDP destination port in the map; a port with no element is not
  // rewritten.
  nft(platform::Sprintf(
      "table ip pxpgw {\n"
      "  map ports { type inet_service : ipv4_addr . inet_service; }\n"
      "  chain pre {\n"
      "    type nat hook prerouting priority -100;\n"
      "    iifname \"%s\" dnat ip to udp dport map @ports\n"
      "  }\n"
      "}\n",
      wanIf));
  PxPGateway::DNATHooks h;
  // The hooks copy the nft lambda, and with it ns, so they stay valid after this function returns.
  h.add = [nft](const PxPGateway::Grant& g) {
    nft(platform::Sprintf("add element ip pxpgw ports { %d : %s . %d }\n", g.external, g.internal.Address().String(),
                          g.internal.Port()));
  };
  h.remove = [nft](const PxPGateway::Grant& g) {
    // Elements are keyed by external port, so that alone is enough to delete one.
    nft(platform::Sprintf("delete element ip pxpgw ports { %d }\n", g.external));
  };
  return h;
}

}  // namespace vd::vdtest
