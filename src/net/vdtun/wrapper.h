// Wrapper: the TUN device the WireGuard device sees. It sits between the
// WireGuard device and the node's own TUN device (in this node a fake one:
// the userspace stack takes inbound packets through a hook and sends its own
// through the injection queue), decodes every packet once and runs the
// packet filter, the hooks of engine and stack, the in-band node messages
// and the per-peer address translation on it.
//
// Threads: the WireGuard device reads every queue from its own task and may
// call WriteTo from several tasks at once; the injection operations may be
// called from any task. No lock is taken on the packet path: the filters,
// the per-peer table, the connection counter, the capture hook and the
// hooks live in one immutable snapshot replaced whole by each setter and
// loaded once per batch, so a batch sees one configuration. Hooks run on the
// calling task and must not block for long.
//
// Lifetime: Wrap starts one event task, which ends at Close (or when the
// device's event channel closes); the destructor closes the wrapper and
// waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/packet/packet.h"
#include "net/packet/vdmp.h"
#include "net/routemanager/routemanager.h"
#include "net/vdtun/injection_queue.h"
#include "net/vdtun/stack_packet.h"
#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/key/disco.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "vdtime/clock.h"
#include "wgengine/filter/filter.h"
#include "wireguard/tun/tun.h"

namespace vd::vdtun {

using platform::net::Addr;
using platform::net::AddrPort;

class Wrapper;
namespace testing {
class WrapperTestPeer;
}

// The largest packet injected or answered on the packet path.
inline constexpr int kMaxPacketSize = 1976;
// Free bytes an injected read leaves before and after each packet.
inline constexpr int kInjectedReadOffset = 64;

// "packet too big", "device closed", "offset larger than buffer length",
// "offset smaller than WritePacketStartOffset"; compared by identity.
extern const platform::Error ErrPacketTooBig;
extern const platform::Error ErrDeviceClosed;
extern const platform::Error ErrOffsetTooLarge;
extern const platform::Error ErrOffsetTooSmall;
// "no buffer space available", and the error of a full injection queue that
// wraps it: "injection queue full: no buffer space available".
extern const platform::Error ErrNoBufferSpace;
extern const platform::Error ErrInjectionQueueFull;

// A hook: Drop or DropSilently ends the step with that verdict (DropSilently
// when the hook consumed the packet), Accept lets it go on.
using FilterFunc = std::function<filter::Response(packet::Parsed& p, Wrapper& w)>;
// A hook that may add the packet to the stack's receive batch; it returns
// the batch to carry on with (the one it was given, or a new one).
using GROFilterFunc = std::function<std::pair<filter::Response, StackBatch*>(packet::Parsed& p, Wrapper& w,
                                                                             StackBatch* batch)>;
// The pong of a VDMP ping the node sent.
using VDMPPongFunc = std::function<void(const packet::VDMPPongReply&)>;
// An ICMP echo reply from a peer; true when the callee consumed it.
using ICMPEchoResponseFunc = std::function<bool(const packet::Parsed&)>;
// The peer API port on one of the node's addresses: (port, found).
using PeerAPIPortFunc = std::function<std::pair<uint16_t, bool>(const Addr&)>;
// Flow logging's counter: (protocol, the node's end, the other end, packets,
// bytes, received).
using ConnCounter = std::function<void(ipproto::Proto proto, AddrPort self, AddrPort other, int packets, int bytes,
                                       bool received)>;

// What the connection-reject observer is told of a refused connection.
struct ConnReject {
  std::string Direction;  // "incoming"
  std::string Source;     // "vdmp_sent"
  ipproto::Proto Proto;
  AddrPort Src;
  AddrPort Dst;
  std::string Reason;  // "shields" or "acl"
};
using ConnRejectFunc = std::function<void(const ConnReject&)>;

// Published on the event bus when a peer advertises its disco key in band.
struct DiscoKeyAdvertisement {
  Addr Src;
  key::DiscoPublic Key;
};

// The per-peer address table: the node's own addresses and the route
// manager's table of which peer (with its jail and masquerade addresses)
// serves each prefix. Immutable once published.
struct PeerConfigTable {
  Addr nativeAddr4;
  Addr nativeAddr6;
  std::shared_ptr<const routemanager::OutboundTable> byIP;
  // "peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}".
  std::string String() const;
};

// The MTU the stack sizes its link and injection buffers with: VD_DEBUG_MTU
// capped at 1976 when set, else 1280. A malformed value ends the process.
uint32_t DefaultTUNMTU();
// The MTU on the wire for a TUN MTU (TUN MTU + 80).
uint32_t TUNToWireMTU(uint32_t tun_mtu);
// The wire MTUs the peer transport probes, in order.
const std::vector<uint32_t>& WireMTUsToProbe();

class Wrapper final : public tun::MultiQueueDevice {
 public:
  // Wraps dev; the wrapper owns it from now on. The registry gives the
  // dropped-packet counters; the bus carries disco-key advertisements. A
  // null clock is the real one (the start gate's timer and the times handed
  // to the capture hook).
  static std::unique_ptr<Wrapper> Wrap(logger::Logf logf, std::unique_ptr<tun::Device> dev,
                                       usermetric::Registry& reg, eventbus::Bus& bus,
                                       std::shared_ptr<const vdtime::Clock> clock = nullptr);
  ~Wrapper() override;

  // The device interface.
  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override;
  std::vector<tun::Queue*> Queues() override;
  tun::BatchResult Write(tun::Buffers bufs, int offset) override { return WriteTo(0, bufs, offset); }
  tun::BatchResult WriteTo(int queue, tun::Buffers bufs, int offset) override;
  platform::Chan<tun::Event> Events() override { return events_other_; }
  platform::Chan<tun::Event> EventsUpDown() { return events_up_down_; }
  platform::Result<int> MTU() override { return tdev_->MTU(); }
  platform::Result<std::string> Name() override { return tdev_->Name(); }
  int BatchSize() override { return tdev_->BatchSize(); }
  // Closes the device (its error; later calls return none) and releases
  // whatever waits in the injection queue.
  platform::Error Close() override;

  // Lets queue reads proceed; call once.
  void Start();
  // How long since the last packet went either way.
  platform::Duration IdleDuration() const;

  // Filters and configuration.
  std::shared_ptr<const filter::Filter> GetFilter() const { return Snap()->filter; }
  void SetFilter(std::shared_ptr<const filter::Filter> f);
  std::shared_ptr<const filter::Filter> GetJailedFilter() const { return Snap()->jailed; }
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f);
  // A table and at least one address install the per-peer table; anything
  // else removes it.
  void SetPeerRoutes(const Addr& native4, const Addr& native6, std::shared_ptr<const routemanager::OutboundTable> t);
  std::shared_ptr<const PeerConfigTable> PeerConfig() const { return Snap()->peers; }
  void SetDiscoKey(const key::DiscoPublic& k);
  // These slots are replaced at any time (flow logging, packet capture);
  // an empty function removes the counter, hook or observer.
  void SetConnectionCounter(ConnCounter c);
  void InstallCaptureHook(packet::CaptureCallback cb);
  void SetConnRejectObserver(ConnRejectFunc f);
  void SetPostFilterPacketInboundFromWireGuardAppConnector(FilterFunc f);
  void SetPreFilterPacketOutboundToWireGuardAppConnectorIntercept(FilterFunc f);
  void SetOnUnmappedTransitIPMessage(std::function<void(const packet::VeldrosinRejectedHeader&)> f);

  // Injection toward peers.
  platform::Error InjectOutbound(std::vector<uint8_t> pkt);
  platform::Error InjectOutboundContext(const platform::Context& ctx, std::vector<uint8_t> pkt);
  platform::Error InjectOutboundPacketBufferContext(const platform::Context& ctx, StackPacketPtr pkt);
  platform::Error TryInjectOutbound(std::vector<uint8_t> pkt);
  // Hands the whole batch to the injection queue as one item, waiting like
  // InjectOutboundPacketBufferContext; the device reads it as one batch.
  // Packets over the size limit are left out (ErrPacketTooBig once the rest
  // is queued). pkts comes back empty, with capacity to fill again.
  platform::Error InjectOutboundPacketBuffersContext(const platform::Context& ctx, std::vector<StackPacketPtr>& pkts);
  // The stack's own queue toward peers, which the device's reader of the
  // last queue drains directly, beside the injection queue, so that the
  // stack's packets cross no task on their way to the device. Attached once
  // (a second attach ends the process) and kept as long as the wrapper; its
  // packets are checked and captured as those of
  // InjectOutboundPacketBuffersContext are. Its writer calls NotifyOutbound
  // after each batch it queued.
  void AttachOutboundSource(std::shared_ptr<InjectionSource> source);
  void NotifyOutbound();

  // Injection toward the local device (no filter, no hook).
  platform::Error InjectInboundDirect(std::span<uint8_t> buf, int offset);
  platform::Error InjectInboundCopy(std::span<const uint8_t> pkt);
  // work needs room for 16 bytes plus the largest packet; slots and bufs
  // bound how many segments the packet may become.
  platform::Error InjectInboundPacketBuffer(StackPacketPtr pkt, std::span<uint8_t> work,
                                            std::span<tun::ReadPacket> slots, std::span<std::span<uint8_t>> bufs);

  // The hooks of engine, stack and backend, installed while the node is
  // built. Each slot takes one hook, once: setting a slot that holds one,
  // or setting an empty function, ends the process, so that two components
  // never silently fight over a slot. Inbound, in the order they run:
  //   OnVDMPPongReceived          a VDMP pong, before the filter; the packet goes on
  //   OnICMPEchoResponseReceived  an echo reply; true ends the step (DropSilently)
  //   PreFilterPacketInboundFromWireGuard   just before the filter
  //   PeerAPIPort                 lets a refused SYN to the peer API port in (and
  //                               gives the port a pong carries)
  //   PostFilterPacketInboundFromWireGuard  last after an Accept
  // Outbound, from the local device:
  //   PreFilterPacketOutboundToWireGuardNetstackIntercept  first hook
  //   PreFilterPacketOutboundToWireGuardEngineIntercept    second hook
  //   PostFilterPacketOutboundToWireGuard                  after an Accept
  // A filter hook's Drop or DropSilently ends the step with that verdict.
  void SetPreFilterPacketInboundFromWireGuard(FilterFunc f);
  void SetPostFilterPacketInboundFromWireGuard(GROFilterFunc f);
  // The one slot two components want: the engine's optional echo responder
  // sets it, and the userspace stack, which answers echo requests itself,
  // takes it over here, on purpose: its answer wins and the replaced hook
  // is never called. The slot may be taken over once; any later set or
  // replace of it ends the process.
  void ReplacePostFilterPacketInboundFromWireGuard(GROFilterFunc f);
  void SetPreFilterPacketOutboundToWireGuardNetstackIntercept(GROFilterFunc f);
  void SetPreFilterPacketOutboundToWireGuardEngineIntercept(FilterFunc f);
  void SetPostFilterPacketOutboundToWireGuard(FilterFunc f);
  void SetOnVDMPPongReceived(VDMPPongFunc f);
  void SetOnICMPEchoResponseReceived(ICMPEchoResponseFunc f);
  void SetPeerAPIPort(PeerAPIPortFunc f);

 private:
  class DeviceQueue;
  class InjectionReader;
  friend class DeviceQueue;
  friend class InjectionReader;
  friend class testing::WrapperTestPeer;

  // Everything the packet path reads that a setter may change.
  struct Snapshot {
    std::shared_ptr<const filter::Filter> filter;
    std::shared_ptr<const filter::Filter> jailed;
    std::shared_ptr<const PeerConfigTable> peers;
    std::shared_ptr<const ConnCounter> counter;
    std::shared_ptr<const packet::CaptureCallback> capture;
    key::DiscoPublic disco_key;  // the node's own; zero when unset
    std::shared_ptr<const ConnRejectFunc> conn_reject;
    std::shared_ptr<const FilterFunc> appconn_in;
    std::shared_ptr<const FilterFunc> appconn_out;
    std::shared_ptr<const std::function<void(const packet::VeldrosinRejectedHeader&)>> unmapped_transit;
    // The set-once hooks, by the public names of their setters.
    std::shared_ptr<const FilterFunc> pre_in;                // PreFilterPacketInboundFromWireGuard
    std::shared_ptr<const GROFilterFunc> post_in;            // PostFilterPacketInboundFromWireGuard
    std::shared_ptr<const GROFilterFunc> pre_out_netstack;   // ...OutboundToWireGuardNetstackIntercept
    std::shared_ptr<const FilterFunc> pre_out_engine;        // ...OutboundToWireGuardEngineIntercept
    std::shared_ptr<const FilterFunc> post_out;              // PostFilterPacketOutboundToWireGuard
    std::shared_ptr<const VDMPPongFunc> on_pong;             // OnVDMPPongReceived
    std::shared_ptr<const ICMPEchoResponseFunc> on_echo;     // OnICMPEchoResponseReceived
    std::shared_ptr<const PeerAPIPortFunc> peerapi_port;     // PeerAPIPort
  };
  // What one batch carries from packet to packet.
  struct Batch {
    std::shared_ptr<const Snapshot> snap;
    StackBatch* stack = nullptr;
  };

  Wrapper(logger::Logf logf, std::unique_ptr<tun::Device> dev, usermetric::Registry& reg, eventbus::Bus& bus,
          std::shared_ptr<const vdtime::Clock> clock);
  std::shared_ptr<const Snapshot> Snap() const { return snap_.Load(); }
  template <class F>
  void Update(F&& change);
  // Fills one set-once hook slot; name is the slot's in the fatal message.
  template <class F>
  void SetOnce(std::shared_ptr<const F> Snapshot::*slot, const char* name, F f);
  void PumpEvents();
  // false once closed.
  bool AwaitStart();

  tun::BatchResult ReadQueue(tun::Queue& q, std::span<uint8_t> buf, std::span<tun::ReadPacket> packets);
  tun::BatchResult ReadInjected(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets);
  // One injected packet into buf at base (headroom and tailroom of
  // kInjectedReadOffset around it), as one or more of packets.
  tun::BatchResult InjectedRead(const Snapshot& snap, StackPacket* stack, std::span<const uint8_t> bytes,
                                std::span<uint8_t> buf, size_t base, std::span<tun::ReadPacket> packets);
  // Marks the activity and counts the packets toward WireGuard of one
  // read, once per read rather than per packet (InjectedRead leaves both to
  // its caller; it counts only what a hook drops).
  void NoteInjectedRead(int n);
  // Whatever of the taken batch fits into one read.
  tun::BatchResult ReadBatchLocked(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets)
      REQUIRES(inject_read_mu_);
  tun::BatchResult DeviceWriteTo(const Snapshot& s, int queue, tun::Buffers bufs, int offset);

  filter::Response FilterOutbound(packet::Parsed& p, Batch& b);
  filter::Response FilterInbound(packet::Parsed& p, Batch& b);
  const filter::Filter* FilterFor(const Snapshot& s, const packet::Parsed& p, bool inbound) const;
  void SendPong(const Snapshot& s, const packet::Parsed& p, const std::array<uint8_t, 8>& data);
  void SendRefusal(const Snapshot& s, const packet::Parsed& p, bool shields_up);
  static bool IsSelfDisco(const Snapshot& s, const packet::Parsed& p);
  void TranslateSrc(const PeerConfigTable* t, packet::Parsed& p) const;
  void TranslateDst(const PeerConfigTable* t, packet::Parsed& p) const;
  void CountConn(const ConnCounter* c, std::span<uint8_t> pkt, bool received) const;
  platform::Error Enqueue(InjectedItem& item, const platform::Context* ctx);
  // Shows the packets to the capture hook and drops those of no size or
  // over kMaxPacketSize; whether one was over.
  bool KeepInjectable(std::vector<StackPacketPtr>& pkts);
  void DrainInjected();

  const logger::Logf logf_;
  const logger::Logf limited_logf_;
  const std::unique_ptr<tun::Device> tdev_;
  const vdtime::DefaultClock clock_;
  const tun::WriteToFunc write_to_;
  std::atomic<bool> started_{false};
  platform::Event start_ev_;
  std::atomic<bool> close_once_{false};
  platform::Error close_err_;
  std::atomic<int64_t> last_activity_ns_{0};  // a mono::Time

  platform::Mutex update_mu_;  // serialises setters of snap_
  // Whether ReplacePostFilterPacketInboundFromWireGuard ran.
  bool post_in_replaced_ GUARDED_BY(update_mu_) = false;
  syncs::AtomicValue<std::shared_ptr<const Snapshot>> snap_;
  // Whether snap_ holds a capture hook, so that injections need not load it.
  std::atomic<bool> has_capture_{false};

  std::vector<std::unique_ptr<DeviceQueue>> read_queues_;
  std::unique_ptr<InjectionReader> injection_reader_;
  InjectionQueue injection_;
  // The item the injection reader took last, and how far into its batch
  // the reads got: a batch larger than one read is read over several.
  platform::Mutex inject_read_mu_;
  InjectedItem taken_ GUARDED_BY(inject_read_mu_);
  size_t taken_next_ GUARDED_BY(inject_read_mu_) = 0;
  platform::Chan<tun::Event> events_up_down_;
  platform::Chan<tun::Event> events_other_;
  platform::Event pump_done_;

  std::shared_ptr<usermetric::DropFamily> dropped_in_;
  std::shared_ptr<usermetric::DropFamily> dropped_out_;
  std::shared_ptr<eventbus::Client> event_client_;
  eventbus::Publisher<DiscoKeyAdvertisement> disco_adv_pub_;
};

}  // namespace vd::vdtun
