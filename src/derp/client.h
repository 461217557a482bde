// Client speaks DERP over one established stream to one relay server: the
// client half of the handshake, packet, ping, pong and preference frames
// under the relay's send-rate limit, and typed messages for the relay's
// frames. It neither dials nor reconnects; its owner makes one Client per
// connection and drops it when the connection breaks.
//
// Threads: any number of senders and exactly one reader (Recv). A
// ReceivedPacket whose Data views the read buffer must be used up before
// that reader calls Recv again. Senders do not write to the connection
// themselves: each frame is appended whole to the client's queue and the
// client's writer task writes whatever has gathered there with one write
// and one flush, so frames that arrive while a write is on its way leave
// together in the next one, and a sender waits for the network only while
// the queue is full. The frames and their order on the wire are those of
// the calls. A write failure is final: the sends after it return it. The
// client never closes the connection; a writer blocked on a dead peer
// returns when the owner closes it, and destroying the client waits for its
// writer to have written the queue (or failed).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "derp/frame.h"
#include "derp/info.h"
#include "derp/messages.h"
#include "platform/bufio/bufio.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "types/key/derp.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"

namespace vd::derp {

using platform::Duration;

// What the options of NewClient set.
struct ClientOptions {
  key::DERPMesh MeshKey;
  key::NodePublic ServerPub;  // non-zero: fast start, no greeting is read
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;
};

// One option; an empty one is refused by NewClient ("nil ClientOpt").
using ClientOpt = std::function<void(ClientOptions&)>;
ClientOpt MeshKey(const key::DERPMesh& k);
ClientOpt ServerPublicKey(const key::NodePublic& k);
ClientOpt CanAckPings(bool v);
ClientOpt IsProber(bool v);
ClientOpt AppName(std::string name);

// How long Recv waits for each frame.
inline constexpr Duration kRecvTimeout = 120 * platform::Second;

class Client;

// Runs the handshake over nc through br and bw (which read and write nc):
// reads the greeting unless the options give the relay's key, then sends the
// frameClientInfo; it does not wait for the relay's frameServerInfo. Options
// apply in order, a later one winning. The client keeps nc, br and bw.
Result<std::unique_ptr<Client>> NewClient(const key::NodePrivate& priv, std::shared_ptr<platform::net::Conn> nc,
                                          std::unique_ptr<platform::bufio::Reader> br,
                                          std::unique_ptr<platform::bufio::Writer> bw, logger::Logf logf,
                                          const std::vector<ClientOpt>& opts = {});

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() EXCLUDES(wmu_);

  // Queues a packet (at most 64 KiB) to dst; "derp.Send: %w" on failure:
  // the packet's size, or the writer's failure. A packet the rate limit
  // refuses is dropped and counts as sent.
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) EXCLUDES(wmu_);
  // Queues packets to dst as consecutive frames, the way a batch from the
  // WireGuard device leaves: each packet as Send would (one the rate limit
  // refuses is dropped), but a batch holding a packet over 64 KiB fails
  // before anything is queued.
  Error SendBatch(const key::NodePublic& dst, std::span<const std::span<const uint8_t>> pkts) EXCLUDES(wmu_);
  Error SendPing(const std::array<uint8_t, 8>& data) EXCLUDES(wmu_);
  Error SendPong(const std::array<uint8_t, 8>& data) EXCLUDES(wmu_);
  // Tells the relay whether this region is the node's home region.
  Error NotePreferred(bool preferred) EXCLUDES(wmu_);
  Error WatchConnectionChanges() EXCLUDES(wmu_);

  // The next message, waiting at most 120 s for each frame. The first error
  // is final: it is returned again by every later call, and by LocalAddr.
  Result<ReceivedMessage> Recv() EXCLUDES(wmu_);
  Result<ReceivedMessage> RecvTimeout(Duration timeout) EXCLUDES(wmu_);

  const key::NodePublic& ServerPublicKey() const { return server_key_; }
  const key::NodePublic& PublicKey() const { return public_key_; }
  Result<platform::net::AddrPort> LocalAddr() const;

 private:
  friend Result<std::unique_ptr<Client>> NewClient(const key::NodePrivate&, std::shared_ptr<platform::net::Conn>,
                                                   std::unique_ptr<platform::bufio::Reader>,
                                                   std::unique_ptr<platform::bufio::Writer>, logger::Logf,
                                                   const std::vector<ClientOpt>&);
  Client(const key::NodePrivate& priv, std::shared_ptr<platform::net::Conn> nc,
         std::unique_ptr<platform::bufio::Reader> br, std::unique_ptr<platform::bufio::Writer> bw,
         logger::Logf logf, const ClientOptions& o);

  Error RecvServerKey();
  Error SendClientKey();
  void StartWriter() EXCLUDES(wmu_);
  void WriteLoop() EXCLUDES(wmu_);
  // Waits while the queue is full; the writer's failure, if any.
  Error WaitForRoomLocked() REQUIRES(wmu_);
  // Appends one frame, its payload in two parts, and wakes the writer.
  void QueueFrameLocked(FrameType t, std::span<const uint8_t> head, std::span<const uint8_t> rest) REQUIRES(wmu_);
  bool AllowedLocked(size_t pkt_len) REQUIRES(wmu_);
  Error WriteSmallFrame(FrameType t, std::span<const uint8_t> payload) EXCLUDES(wmu_);
  Result<ReceivedMessage> RecvFrames(Duration timeout) EXCLUDES(wmu_);
  void SetRateLimit(const ServerInfoMessage& m) EXCLUDES(wmu_);

  // A token bucket counted in bytes.
  struct TokenBucket {
    double rate = 0;   // bytes per second
    double burst = 0;  // capacity
    double tokens = 0;
    platform::Time last;
    bool Take(platform::Time now, double cost);
  };

  key::NodePublic server_key_;
  const key::NodePrivate private_key_;
  const key::NodePublic public_key_;
  const logger::Logf logf_;
  const std::shared_ptr<platform::net::Conn> nc_;
  const std::unique_ptr<platform::bufio::Reader> br_;
  const key::DERPMesh mesh_key_;
  const bool can_ack_pings_;
  const bool is_prober_;
  const std::string app_name_;

  // The handshake's, then the writer task's alone.
  const std::unique_ptr<platform::bufio::Writer> bw_;

  platform::Mutex wmu_;
  platform::CondVar queued_;  // frames queued, or stopping
  platform::CondVar room_;    // the writer took the queue, or failed
  std::optional<TokenBucket> rate_ GUARDED_BY(wmu_);
  // Frames waiting for the writer, which swaps this with the buffer it just
  // wrote: both keep their capacity, so sending allocates nothing once warm.
  std::vector<uint8_t> queue_ GUARDED_BY(wmu_);
  bool writer_waiting_ GUARDED_BY(wmu_) = false;
  bool stopping_ GUARDED_BY(wmu_) = false;
  Error write_err_ GUARDED_BY(wmu_);  // set once: the writer's failure
  platform::WaitGroup writer_;
  const vdtime::DefaultClock clock_;  // of the rate limiter and the read deadline

  // Read side, owned by the one reader.
  size_t peeked_ = 0;
  std::atomic<bool> read_failed_{false};
  Error read_err_;  // set once, before read_failed_
};

// The registered counters; the program's start calls it.
void RegisterMetrics();

}  // namespace vd::derp
