// ScriptedUpstream: an upstream DNS resolver for tests, on one port of a
// loopback address over both UDP and TCP. What it sends back to each query
// is scripted per transport as a list of replies, sent in order (so a stray
// datagram can precede the real answer):
//
//   ScriptedUpstream up;
//   up.SetUDP({Reply::kOtherPort, Reply::kWrongID, Reply::kAnswer});
//   up.SetTCP({Reply::kServFail});
//   up.SetName("gone.example", {Reply::kNXDomain});  // either transport
//
// Answers echo the query's ID and question with one A record (192.0.2.1),
// or a TXT record padding them to a given size. kHold waits until Release
// (or the fixture's end) and then answers. Queries are counted per transport.
// Thread-safe; the destructor closes the sockets and joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/event.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"

namespace vd::vdtest {

enum class Reply {
  kAnswer,     // RCODE 0, one A record
  kServFail,   // RCODE 2
  kRefused,    // RCODE 5
  kNXDomain,   // RCODE 3
  kTruncated,  // RCODE 0 with TC, no records
  kBig,        // RCODE 0 padded to big_size bytes (700 unless set)
  kFull,       // a 4096-byte datagram: a 4095-byte answer whose OPT says 8192, and one more byte
  kWrongID,    // an answer with another ID
  kOtherPort,  // an answer from another port of the same address
  kShort,      // 11 bytes
  kZeroLength, // TCP: a length prefix of 0
  kSilence,    // nothing
  kHold,       // waits for Release, then answers as kAnswer
};

class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string ip = "127.0.0.1");
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  platform::net::AddrPort Addr() const { return addr_; }
  std::string AddrText() const { return addr_.String(); }

  void SetUDP(std::vector<Reply> replies) EXCLUDES(mu_);
  void SetTCP(std::vector<Reply> replies) EXCLUDES(mu_);
  // Queries whose first question names name (compared in lower case,
  // without a trailing dot) get these replies over either transport
  // instead of the transport's script.
  void SetName(std::string name, std::vector<Reply> replies) EXCLUDES(mu_);
  void SetBigSize(size_t n) EXCLUDES(mu_);
  // Lets every held reply go.
  void Release() { release_.Set(); }

  int UDPQueries() const { return udp_queries_.load(); }
  int TCPQueries() const { return tcp_queries_.load(); }
  // The last query received over either transport.
  std::vector<uint8_t> LastQuery() const EXCLUDES(mu_);

  // The reply bytes for query (for tests of the fixture itself).
  static std::vector<uint8_t> Build(std::span<const uint8_t> query, Reply r, size_t big_size = 700);

 private:
  void ServeUDP();
  void ServeTCP();
  std::vector<std::vector<uint8_t>> Replies(std::span<const uint8_t> query, bool tcp, std::vector<Reply>* acts)
      EXCLUDES(mu_);

  platform::net::AddrPort addr_;
  std::unique_ptr<platform::net::PacketConn> udp_;
  std::unique_ptr<platform::net::PacketConn> other_;  // the other port
  std::unique_ptr<platform::net::Listener> tcp_;
  platform::Event release_;
  platform::Event closing_;
  std::atomic<int> udp_queries_{0}, tcp_queries_{0};
  mutable platform::Mutex mu_;
  std::vector<Reply> udp_script_ GUARDED_BY(mu_) = {Reply::kAnswer};
  std::vector<Reply> tcp_script_ GUARDED_BY(mu_) = {Reply::kAnswer};
  std::map<std::string, std::vector<Reply>> name_scripts_ GUARDED_BY(mu_);
  size_t big_size_ GUARDED_BY(mu_) = 700;
  std::vector<uint8_t> last_ GUARDED_BY(mu_);
  platform::Mutex conns_mu_;
  std::vector<std::shared_ptr<platform::net::Conn>> conns_ GUARDED_BY(conns_mu_);
  std::thread udp_thread_, tcp_thread_;
};

}  // namespace vd::vdtest
