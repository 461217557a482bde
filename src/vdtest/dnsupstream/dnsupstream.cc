/*
 * Answers DNS queries on a loopback port with replies picked from scripts. One thread reads
 * datagrams and another accepts connections, with a further thread for each connection. All of
 * them pass a query to Replies, which copies the script under mu_ and has Build turn each entry
 * into bytes, leaving the sending thread to decide whether, when and from which socket they go.
 * Held replies wait on release_, and shutdown depends on closing_ being set before it.
 */
#include "vdtest/dnsupstream/dnsupstream.h"

#include "platform/chan/select.h"
#include "platform/io/io.h"
#include "platform/net/dial.h"

namespace vd::vdtest {

namespace {

// The end of the first question: 12 bytes of header, the name's labels,
// type and class.
size_t QuestionEnd(std::span<const uint8_t> q) {
  // For the name a.bc. the labels take offsets 12 to 16 and the zero byte is at 17, so the
  // question ends at 22.
  size_t i = 12;
  while (i < q.size() && q[i] != 0) {
    if ((q[i] & 0xc0) == 0xc0) {
      // A compression pointer is two bytes and ends the name, so i stops on its second byte, just
      // as it stops on the zero byte of a plain name.
      i += 1;
      break;
    }
    i += 1 + q[i];
  }
  return std::min(q.size(), i + 1 + 4);
}

// The first question's name in lower case, labels joined by dots, without
// the root's dot; empty for the root or a name that is cut short or
// compressed.
std::string QuestionName(std::span<const uint8_t> q) {
  std::string name;
  for (size_t i = 12; i < q.size() && q[i] != 0; i += 1 + q[i]) {
    // A label may end exactly at the end of q, but not past it, which keeps the inner loop in
    // bounds.
    if ((q[i] & 0xc0) != 0 || i + 1 + q[i] > q.size()) return {};
    if (!name.empty()) name += '.';
    for (size_t j = i + 1; j <= i + q[i]; ++j) {
      const char c = static_cast<char>(q[j]);
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return name;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Append16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A padding TXT record of exactly n bytes (n ≥ 13) in the answer section.
void AppendTXT(std::vector<uint8_t>& b, size_t n) {
  // The name is a pointer to offset 12, where the question's name starts.
  b.insert(b.end(), {0xc0, 0x0c});
  Append16(b, 16);
  Append16(b, 1);
  b.insert(b.end(), {0, 0, 0, 5});
  // Pointer, type, class, TTL and length take 12 bytes, and the rest is data.
  size_t rdlen = n - 12;
  Append16(b, static_cast<uint16_t>(rdlen));
  while (rdlen > 0) {
    // Each string in the data costs a length byte and holds at most 255 characters: 300 bytes
    // become 1 + 255 and then 1 + 43.
    const size_t chunk = std::min<size_t>(rdlen - 1, 255);
    b.push_back(static_cast<uint8_t>(chunk));
    b.insert(b.end(), chunk, 'x');
    rdlen -= chunk + 1;
  }
}

void AppendOPT(std::vector<uint8_t>& b, uint16_t size) {
  b.push_back(0);
  Append16(b, 41);
  // An OPT record carries the sender's UDP payload size in its class field. The whole record is 11
  // bytes.
  Append16(b, size);
  b.insert(b.end(), {0, 0, 0, 0, 0, 0});
}

}  // namespace

std::vector<uint8_t> ScriptedUpstream::Build(std::span<const uint8_t> query, Reply r, size_t big_size) {
  if (r == Reply::kShort) return std::vector<uint8_t>(11, 0);
  const size_t qend = QuestionEnd(query);
  std::vector<uint8_t> b(query.begin(), query.begin() + static_cast<ptrdiff_t>(std::max<size_t>(qend, 12)));
  b.resize(std::max<size_t>(b.size(), 12));
  // QR and RA; RD as asked; no records yet.
  b[2] = static_cast<uint8_t>(0x80 | (b[2] & 0x01));
  b[3] = 0x80;
  // The copy stops after the question, so records that the query counted, such as its own OPT, are
  // not in b and their counts must be cleared.
  Put16(b, 4, 1);
  Put16(b, 6, 0);
  Put16(b, 8, 0);
  Put16(b, 10, 0);
  switch (r) {
    case Reply::kServFail: b[3] |= 2; break;
    case Reply::kRefused: b[3] |= 5; break;
    case Reply::kNXDomain: b[3] |= 3; break;
    case Reply::kTruncated: b[2] |= 0x02; break;
    case Reply::kBig:
      Put16(b, 6, 1);
      // big_size must exceed the header and question by at least 13. With 22 bytes so far and a
      // size of 700, the record takes 678.
      AppendTXT(b, big_size - b.size());
      break;
    case Reply::kFull:
      Put16(b, 6, 1);
      Put16(b, 10, 1);
      // Leaves room for the 11 bytes of OPT: from 22 bytes, 22 + 4062 + 11 = 4095.
      AppendTXT(b, 4095 - 11 - b.size());
      AppendOPT(b, 8192);
      b.push_back(0xee);  // past the 4095 bytes a reader keeps
      break;
    case Reply::kWrongID:
      b[0] ^= 0xff;
      [[fallthrough]];
    // Also reached by kSilence and kZeroLength, whose bytes the senders ignore; building them
    // keeps replies and acts matched by index.
    default:
      Put16(b, 6, 1);
      b.insert(b.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 192, 0, 2, 1});
      break;
  }
  return b;
}

ScriptedUpstream::ScriptedUpstream(std::string ip) {
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  // One port for both transports: a UDP port whose TCP twin is taken is
  // given up for another.
  platform::Error last;
  for (int attempt = 0; attempt < 20 && !tcp_; ++attempt) {
    auto udp = platform::net::ListenPacket("udp", host + ":0");
    if (!udp.ok()) platform::Fatal("ScriptedUpstream: " + udp.error().Message());
    const platform::net::AddrPort at = (*udp)->LocalAddr().IPPort();
    auto tcp = platform::net::Listen("tcp", host + ":" + std::to_string(at.Port()));
    if (!tcp.ok()) {
      last = tcp.error();
      (void)(*udp)->Close();
      continue;
    }
    udp_ = std::move(*udp);
    addr_ = at;
    tcp_ = std::move(*tcp);
  }
  if (!tcp_) platform::Fatal("ScriptedUpstream: " + last.Message());
  auto other = platform::net::ListenPacket("udp", host + ":0");
  if (!other.ok()) platform::Fatal("ScriptedUpstream: " + other.error().Message());
  other_ = std::move(*other);
  // The threads use the sockets without a lock, so they start once all three are in place.
  udp_thread_ = std::thread([this] { ServeUDP(); });
  tcp_thread_ = std::thread([this] { ServeTCP(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  // closing_ comes first: a thread woken from release_ checks it at once, and would otherwise send
  // its held reply. Closing the sockets then ends the blocked reads and accepts, so that the joins
  // return.
  closing_.Set();
  release_.Set();
  (void)udp_->Close();
  (void)other_->Close();
  (void)tcp_->Close();
  udp_thread_.join();
  tcp_thread_.join();
}

void ScriptedUpstream::SetUDP(std::vector<Reply> replies) {
  platform::MutexLock lock(mu_);
  udp_script_ = std::move(replies);
}
void ScriptedUpstream::SetTCP(std::vector<Reply> replies) {
  platform::MutexLock lock(mu_);
  tcp_script_ = std::move(replies);
}
void ScriptedUpstream::SetName(std::string name, std::vector<Reply> replies) {
  // Brings the key to the form QuestionName yields, so Gone.Example. is stored as gone.example.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  platform::MutexLock lock(mu_);
  name_scripts_[std::move(name)] = std::move(replies);
}
void ScriptedUpstream::SetBigSize(size_t n) {
  platform::MutexLock lock(mu_);
  big_size_ = n;
}
std::vector<uint8_t> ScriptedUpstream::LastQuery() const {
  platform::MutexLock lock(mu_);
  return last_;
}

std::vector<std::vector<uint8_t>> ScriptedUpstream::Replies(std::span<const uint8_t> query, bool tcp,
                                                             std::vector<Reply>* acts) {
  size_t big = 0;
  {
    platform::MutexLock lock(mu_);
    last_.assign(query.begin(), query.end());
    auto named = name_scripts_.empty() ? name_scripts_.end() : name_scripts_.find(QuestionName(query));
    *acts = named != name_scripts_.end() ? named->second : tcp ? tcp_script_ : udp_script_;
    big = big_size_;
  }
  std::vector<std::vector<uint8_t>> out;
  // Built from the copied script, outside the lock, with one entry for each act in the same order.
  for (Reply r : *acts) out.push_back(Build(query, r, big));
  return out;
}

void ScriptedUpstream::ServeUDP() {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto r = udp_->ReadFrom(buf);
    if (!r.ok()) return;
    // Counted before the script is read, so a caller that sees the count rise cannot assume this
    // query already has its replies.
    udp_queries_.fetch_add(1);
    std::vector<Reply> acts;
    std::vector<std::vector<uint8_t>> replies = Replies(std::span(buf.data(), r->n), false, &acts);
    for (size_t i = 0; i < acts.size(); ++i) {
      switch (acts[i]) {
        case Reply::kSilence:
        case Reply::kZeroLength:
          break;
        case Reply::kHold:
          // This is the one UDP thread, so datagrams behind a held reply are neither read nor
          // counted until the release.
          release_.Wait();
          if (closing_.IsSet()) return;
          (void)udp_->WriteTo(replies[i], r->addr);
          break;
        case Reply::kOtherPort:
          (void)other_->WriteTo(replies[i], r->addr);
          break;
        default:
          (void)udp_->WriteTo(replies[i], r->addr);
      }
    }
  }
}

void ScriptedUpstream::ServeTCP() {
  std::vector<std::thread> conns;
  for (;;) {
    auto c = tcp_->Accept();
    if (!c.ok()) break;
    // Shared between the connection's thread and conns_, through which ServeTCP can close it while
    // that thread is blocked reading.
    std::shared_ptr<platform::net::Conn> conn(std::move(*c));
    {
      platform::MutexLock lock(conns_mu_);
      conns_.push_back(conn);
    }
    conns.emplace_back([this, conn] {
      for (;;) {
        uint8_t len[2];
        if (platform::io::ReadFull(*conn, len).err) break;
        // The length prefix is big-endian: bytes 1 and 44 give 300.
        std::vector<uint8_t> q(static_cast<size_t>(len[0] << 8 | len[1]));
        if (platform::io::ReadFull(*conn, q).err) break;
        tcp_queries_.fetch_add(1);
        std::vector<Reply> acts;
        std::vector<std::vector<uint8_t>> replies = Replies(q, true, &acts);
        for (size_t i = 0; i < acts.size(); ++i) {
          if (acts[i] == Reply::kSilence) continue;
          if (acts[i] == Reply::kHold) {
            release_.Wait();
            // Leaves just the reply loop; the next read fails once ServeTCP has closed the
            // connection.
            if (closing_.IsSet()) break;
          }
          std::vector<uint8_t> framed;
          // Both branches yield a temporary, so m is a copy that lives to the end of this pass.
          const std::vector<uint8_t>& m =
              acts[i] == Reply::kZeroLength ? std::vector<uint8_t>() : replies[i];
          framed.push_back(static_cast<uint8_t>(m.size() >> 8));
          framed.push_back(static_cast<uint8_t>(m.size()));
          framed.insert(framed.end(), m.begin(), m.end());
          (void)conn->Write(framed);
        }
      }
      (void)conn->Close();
    });
  }
  {
    platform::MutexLock lock(conns_mu_);
    // Accepting is over, so the list is complete. Closing ends the reads that the connection
    // threads wait in, without which the joins below could block.
    for (const auto& c : conns_) (void)c->Close();
  }
  for (std::thread& t : conns) t.join();
}

}  // namespace vd::vdtest
