// The wrapper's device side: construction, the start gate, the event task,
// queue reads (local host toward peers), injected reads, writes (peers
// toward the local host) and Close.
#include "net/vdtun/wrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "envknob/envknob.h"
#include "net/vdtun/metrics.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/io/io.h"
#include "platform/log/log.h"
#include "platform/task/task.h"
#include "types/logger/ratelimit.h"
#include "vdtime/mono/mono.h"

namespace vd::vdtun {

using platform::Error;
using platform::Errorf;
using platform::NewError;

const Error ErrPacketTooBig = NewError("packet too big");
const Error ErrDeviceClosed = NewError("device closed");
const Error ErrOffsetTooLarge = NewError("offset larger than buffer length");
const Error ErrOffsetTooSmall = NewError("offset smaller than WritePacketStartOffset");
const Error ErrNoBufferSpace = NewError(platform::ErrnoText(ENOBUFS));
const Error ErrInjectionQueueFull = Errorf("injection queue full: %w", ErrNoBufferSpace);

uint32_t DefaultTUNMTU() {
  // The cap is applied to the 64-bit value before it is narrowed, so 9000 gives 1976 while 1400
  // stays 1400.
  const auto [v, ok] = envknob::LookupUintSized("VD_DEBUG_MTU", 10, 32);
  if (!ok) return 1280;
  return static_cast<uint32_t>(std::min<uint64_t>(v, kMaxPacketSize));
}

// The default TUN MTU of 1280 gives 1360, one of the sizes WireMTUsToProbe lists.
uint32_t TUNToWireMTU(uint32_t tun_mtu) { return tun_mtu + 80; }

const std::vector<uint32_t>& WireMTUsToProbe() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<uint32_t> mtus{1280, 1360, 1400, 1500, 8000, 9000};
  return mtus;
}

std::string PeerConfigTable::String() const {
  return platform::Sprintf("peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}", nativeAddr4, nativeAddr6);
}

// One queue of the wrapped device, read through the outbound path.
class Wrapper::DeviceQueue final : public tun::Queue {
 public:
  DeviceQueue(Wrapper& w, tun::Queue& q) : w_(w), q_(q) {}
  int File() override { return q_.File(); }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    return w_.ReadQueue(q_, buf, packets);
  }

 private:
  Wrapper& w_;
  tun::Queue& q_;
};

// The injection queue as the WireGuard device reads it.
class Wrapper::InjectionReader final : public tun::Queue {
 public:
  explicit InjectionReader(Wrapper& w) : w_(w) {}
  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    return w_.ReadInjected(buf, packets);
  }

 private:
  Wrapper& w_;
};

std::unique_ptr<Wrapper> Wrapper::Wrap(logger::Logf logf, std::unique_ptr<tun::Device> dev, usermetric::Registry& reg,
                                       eventbus::Bus& bus, std::shared_ptr<const vdtime::Clock> clock) {
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Wrapper>(new Wrapper(std::move(logf), std::move(dev), reg, bus, std::move(clock)));
}

Wrapper::Wrapper(logger::Logf logf, std::unique_ptr<tun::Device> dev, usermetric::Registry& reg, eventbus::Bus& bus,
                 std::shared_ptr<const vdtime::Clock> clock)
    : logf_(logger::WithPrefix(std::move(logf), "vdtun: ")),
      limited_logf_(logger::RateLimitedFn(logf_, platform::Minute, 2, 10)),
      tdev_(std::move(dev)),
      clock_(std::move(clock)),
      write_to_(tun::WriteToOf(*tdev_)),
      dropped_in_(reg.DroppedPacketsInbound()),
      dropped_out_(reg.DroppedPacketsOutbound()),
      event_client_(bus.Client("net.vdtun")),
      disco_adv_pub_(eventbus::Publish<DiscoKeyAdvertisement>(*event_client_)) {
  (void)Metrics();  // registers the counters with the first wrapper
  // The packet path dereferences Snap() without a null check, so an empty snapshot must be in
  // place before the first read or write.
  snap_.Store(std::make_shared<const Snapshot>());
  // Read takes the front entry without checking, so the device must offer at least one queue.
  for (tun::Queue* q : tun::QueuesOf(*tdev_)) read_queues_.push_back(std::make_unique<DeviceQueue>(*this, *q));
  injection_reader_ = std::make_unique<InjectionReader>(*this);
  // Seeds the idle clock, so that IdleDuration counts from construction until the first packet
  // passes.
  last_activity_ns_.store(mono::Now().Value(), std::memory_order_relaxed);
  // Started last, because the task uses the device, the injection queue and both event channels as
  // soon as it runs.
  platform::Go([this] { PumpEvents(); });
}

Wrapper::~Wrapper() {
  (void)Close();  // the destructor has no caller to tell
  // The event task touches members until it sets this event, so they must not be destroyed
  // earlier. Close wakes it through the injection queue's closed event.
  pump_done_.Wait();
}

// Forwards each device event to one of two channels. Both waits also watch the closed event, so
// neither a quiet device nor a channel nobody reads can hold up the destructor.
void Wrapper::PumpEvents() {
  platform::Chan<tun::Event> src = tdev_->Events();
  platform::Event& closed = injection_.ClosedEvent();
  for (;;) {
    std::optional<tun::Event> ev;
    bool closing = false;
    platform::Select(platform::OnRecv(src, [&](std::optional<tun::Event> e) { ev = e; }),
                     platform::OnEvent(closed, [&] { closing = true; }));
    if (closing || !ev) break;  // closed, or the device's channel closed
    // An event with the up or down bit goes to events_up_down_ alone, even if it carries other
    // bits; the rest go to events_other_.
    const platform::Chan<tun::Event>& dst = (*ev & (tun::EventUp | tun::EventDown)) ? events_up_down_ : events_other_;
    bool stop = false;
    platform::Select(platform::OnSend(dst, *ev), platform::OnEvent(closed, [&] { stop = true; }));
    if (stop) break;
  }
  events_other_.Close();
  events_up_down_.Close();
  // Must stay the last step: once it is set, the destructor may go on to free the wrapper.
  pump_done_.Set();
}

// The device's queues come first and the injection reader last, so a device with one queue yields
// two. The pointers belong to the wrapper and are valid only while it lives.
std::vector<tun::Queue*> Wrapper::Queues() {
  std::vector<tun::Queue*> qs;
  qs.reserve(read_queues_.size() + 1);
  for (const auto& q : read_queues_) qs.push_back(q.get());
  qs.push_back(injection_reader_.get());
  return qs;
}

tun::BatchResult Wrapper::Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) {
  // Serves the first device queue only; injected packets are reached through the last entry of
  // Queues.
  return read_queues_.front()->Read(buf, packets);
}

void Wrapper::Start() {
  // The flag is stored before the event is set, because a reader woken by the event tests the flag
  // again before it leaves its loop.
  started_.store(true, std::memory_order_release);
  start_ev_.Set();
}

platform::Duration Wrapper::IdleDuration() const {
  return mono::Now().Sub(mono::Time(last_activity_ns_.load(std::memory_order_relaxed)));
}

// Once started, this costs an atomic load and a closed check. Before that it waits for start or
// close and logs a reminder about once a second.
bool Wrapper::AwaitStart() {
  while (!started_.load(std::memory_order_acquire)) {
    auto [timer, ch] = clock_.NewTimer(platform::Second);
    bool closed = false;
    bool tick = false;
    platform::Select(platform::OnEvent(start_ev_), platform::OnEvent(injection_.ClosedEvent(), [&] { closed = true; }),
                     platform::OnRecv(ch, [&] { tick = true; }));
    timer->Stop();
    if (closed) return false;
    if (tick) logf_("awaiting Wrapper.Start call");
  }
  return !injection_.Closed();
}

// Reads one batch, filters it and compacts the surviving slots in place; the packet bytes do not
// move. If the second of three packets is dropped, slots 0 and 2 end up at 0 and 1 and the result
// is 2. A result of 0 without an error means that the filters dropped the whole batch.
tun::BatchResult Wrapper::ReadQueue(tun::Queue& q, std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) {
  if (!AwaitStart()) return {0, platform::io::ErrEOF};
  tun::BatchResult r;
  do {
    if (injection_.Closed()) return {0, platform::io::ErrEOF};
    r = q.Read(buf, packets);
  } while (r.n == 0 && !r.err);
  // The loop ends with no packets only on an error. An error that comes with packets is returned
  // after they are processed.
  if (r.n == 0) return r;
  const WrapperMetrics& m = Metrics();
  m.out_to_wg->Add(r.n);

  // The batch holds the snapshot, which keeps the raw counter and capture pointers below valid
  // even if a setter replaces it meanwhile.
  Batch b{Snap(), nullptr};
  const ConnCounter* counter = b.snap->counter.get();
  const packet::CaptureCallback* capture = b.snap->capture.get();
  packet::Parsed p;
  int kept = 0;
  for (int i = 0; i < r.n; ++i) {
    const tun::ReadPacket slot = packets[static_cast<size_t>(i)];
    std::span<uint8_t> pkt = buf.subspan(static_cast<size_t>(slot.Offset), static_cast<size_t>(slot.Size));
    p.Decode(pkt);
    // Capture runs before the filter and the translation, so it also sees packets that are then
    // dropped, with their source address as the local host wrote it.
    if (capture) (*capture)(packet::CapturePath::FromLocal, clock_.Now(), pkt, packet::CaptureMeta{});
    if (FilterOutbound(p, b) != filter::Response::Accept) {
      m.out_to_wg_drop->Add(1);
      continue;
    }
    if (counter) CountConn(counter, pkt, /*received=*/false);
    TranslateSrc(b.snap->peers.get(), p);
    packets[static_cast<size_t>(kept++)] = slot;
  }
  // Hooks may gather packets for the stack across the whole batch, so the flush waits until the
  // loop is done.
  if (b.stack) b.stack->Flush();
  last_activity_ns_.store(mono::Now().Value(), std::memory_order_relaxed);
  return {kept, r.err};
}

tun::BatchResult Wrapper::ReadInjected(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) {
  if (!AwaitStart()) return {0, platform::io::ErrEOF};
  constexpr size_t kOff = kInjectedReadOffset;
  // Headroom and tailroom take 128 bytes together, so a buffer of 128 is refused and 129 is the
  // smallest accepted.
  if (buf.size() <= 2 * kOff || packets.empty()) return {0, Errorf("injected read: buffer of %d bytes", buf.size())};
  // Held even while Take waits, so whoever wants this lock at shutdown must close the injection
  // queue first to wake the reader.
  platform::MutexLock l(inject_read_mu_);
  for (;;) {
    if (taken_next_ < taken_.batch.size()) {
      tun::BatchResult r = ReadBatchLocked(buf, packets);
      if (r.n > 0 || r.err) return r;
      continue;  // the filters dropped all of it: read on
    }
    // Take refills the item, and an index left from the previous batch would skip packets of the
    // new one.
    taken_next_ = 0;
    if (!injection_.Take(&taken_)) return {0, platform::io::ErrEOF};
    // Packets from the attached source reach this point without the checks and capture that
    // injection calls apply, so they get them here. The next pass reads whatever is left.
    if (taken_.from_source) {
      (void)KeepInjectable(taken_.batch);  // the stack's MTU is at most kMaxPacketSize: none is too big
      continue;
    }
    if (!taken_.batch.empty()) continue;
    tun::BatchResult r = InjectedRead(*Snap(), taken_.stack.get(), taken_.bytes, buf, 0, packets);
    taken_.stack.reset();  // its bytes are copied
    taken_.bytes.clear();
    NoteInjectedRead(r.n);
    return r;
  }
}

// Packs packets one after another, each with its own headroom and tailroom. With base 0 a 100-byte
// packet lies at 64 to 164 and base becomes 228, so the next packet starts at 292.
tun::BatchResult Wrapper::ReadBatchLocked(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) {
  constexpr size_t kOff = kInjectedReadOffset;
  const std::shared_ptr<const Snapshot> snap = Snap();
  tun::BatchResult out;
  size_t base = 0;
  while (taken_next_ < taken_.batch.size()) {
    StackPacketPtr& p = taken_.batch[taken_next_];
    const size_t used = static_cast<size_t>(out.n);
    // A packet that the device may have to cut into segments comes first in
    // a read, where it has the whole buffer; an ordinary one needs its own
    // room and one slot.
    const bool whole = p->GSO().Type == StackGSOType::None;
    // The check is skipped while nothing has been read, so every call takes at least one packet
    // off the batch and the caller's loop makes progress.
    if (used > 0 && (!whole || used >= packets.size() || base + p->Size() + 2 * kOff > buf.size())) break;
    tun::BatchResult r = InjectedRead(*snap, p.get(), {}, buf, base, packets.subspan(used));
    p.reset();  // its bytes are copied
    // Advanced before the error check, so a packet that fails is not tried again by the next read.
    ++taken_next_;
    if (r.err) {
      if (out.n == 0) return r;
      break;  // the packets read so far go; the error is the packet's own
    }
    for (int i = 0; i < r.n; ++i) {
      const tun::ReadPacket& s = packets[used + static_cast<size_t>(i)];
      base = std::max(base, static_cast<size_t>(s.Offset + s.Size) + kOff);
    }
    out.n += r.n;
  }
  NoteInjectedRead(out.n);
  return out;
}

void Wrapper::NoteInjectedRead(int n) {
  if (n <= 0) return;
  last_activity_ns_.store(mono::Now().Value(), std::memory_order_relaxed);
  Metrics().out_to_wg->Add(n);
}

// Copies one injected packet between headroom and tailroom, runs the app connector hook and the
// source translation on it, then cuts it into segments if needed. No packets and no error means
// that the hook dropped it.
tun::BatchResult Wrapper::InjectedRead(const Snapshot& snap, StackPacket* stack, std::span<const uint8_t> bytes,
                                       std::span<uint8_t> buf, size_t base, std::span<tun::ReadPacket> packets) {
  constexpr size_t kOff = kInjectedReadOffset;
  if (buf.size() <= base + 2 * kOff || packets.empty()) {
    return {0, Errorf("injected read: buffer of %d bytes", buf.size() - base)};
  }
  std::span<uint8_t> region = buf.subspan(base + kOff, buf.size() - base - 2 * kOff);
  size_t n = 0;
  StackGSO gso;
  if (stack) {
    n = CopyStackPacket(*stack, region);
    gso = stack->GSO();
  } else {
    n = std::min(bytes.size(), region.size());
    std::memcpy(region.data(), bytes.data(), n);
  }
  std::span<uint8_t> pkt = region.first(n);

  packet::Parsed p;
  p.Decode(pkt);
  // The filter only records the outgoing flow here; it gives no verdict on injected packets.
  if (const filter::Filter* f = FilterFor(snap, p, /*inbound=*/false)) f->UpdateOutboundFlowState(p);
  FlipPartialChecksum(pkt, gso);
  if (snap.appconn_out) {
    if (filter::IsDrop((*snap.appconn_out)(p, *this))) {
      const WrapperMetrics& m = Metrics();
      // NoteInjectedRead counts only packets that are returned, so a dropped one must be added to
      // the total here.
      m.out_to_wg->Add(1);
      m.out_to_wg_drop->Add(1);
      return {0, Error()};
    }
  }
  TranslateSrc(snap.peers.get(), p);
  FlipPartialChecksum(pkt, gso);

  tun::BatchResult r;
  // A packet that needs neither cutting nor a checksum is handed over where it already lies.
  if (gso.Type == StackGSOType::None && !gso.NeedsCsum) {
    packets[0] = {static_cast<int>(base + kOff), static_cast<int>(n)};
    r.n = 1;
  } else {
    platform::Result<tun::GSOOptions> opts = StackGSOToDevice(gso, pkt);
    if (!opts.ok()) return {0, opts.error()};
    r = tun::GSOSplit(pkt, *opts, buf.subspan(base), packets, static_cast<int>(kOff));
    // GSOSplit gives offsets relative to the subspan, so base is added back. This matters for a
    // packet that only needs its checksum, which may follow others in the buffer: 64 with base 228
    // becomes 292.
    for (int i = 0; i < r.n; ++i) packets[static_cast<size_t>(i)].Offset += static_cast<int>(base);
  }
  if (const ConnCounter* c = snap.counter.get()) {
    // Counting follows the split, so a packet cut into three segments counts as three.
    for (int i = 0; i < r.n; ++i) {
      const tun::ReadPacket& s = packets[static_cast<size_t>(i)];
      CountConn(c, buf.subspan(static_cast<size_t>(s.Offset), static_cast<size_t>(s.Size)), /*received=*/false);
    }
  }
  return r;
}

tun::BatchResult Wrapper::WriteTo(int queue, tun::Buffers bufs, int offset) {
  const WrapperMetrics& m = Metrics();
  m.in_from_wg->Add(static_cast<int64_t>(bufs.size()));
  Batch b{Snap(), nullptr};
  const PeerConfigTable* peers = b.snap->peers.get();
  // The kept buffers, in order; the list keeps its capacity from batch to
  // batch of this task.
  thread_local std::vector<std::span<uint8_t>> list;
  list.clear();
  packet::Parsed p;
  for (const std::span<uint8_t>& buf : bufs) {
    std::span<uint8_t> pkt = buf.subspan(static_cast<size_t>(offset));
    p.Decode(pkt);
    // Translation comes before the filter, so the rules are matched against the translated
    // destination.
    TranslateDst(peers, p);
    if (FilterInbound(p, b) != filter::Response::Accept) {
      m.in_from_wg_drop->Add(1);
      continue;
    }
    // Keeps the whole buffer with its headroom, because the device is given the same offset.
    list.push_back(buf);
  }
  if (b.stack) b.stack->Flush();
  const size_t kept = list.size();
  if (kept == 0) return {0, Error()};
  last_activity_ns_.store(mono::Now().Value(), std::memory_order_relaxed);
  tun::BatchResult r = DeviceWriteTo(*b.snap, queue, list, offset);
  // A failed write counts all kept packets as dropped, however many the device took.
  if (r.err) dropped_in_->Add({std::string(usermetric::ReasonError)}, static_cast<int64_t>(kept));
  return {static_cast<int>(kept), r.err};
}

tun::BatchResult Wrapper::DeviceWriteTo(const Snapshot& s, int queue, tun::Buffers bufs, int offset) {
  if (const ConnCounter* c = s.counter.get()) {
    for (const std::span<uint8_t>& b : bufs) CountConn(c, b.subspan(static_cast<size_t>(offset)), /*received=*/true);
  }
  return write_to_(queue, bufs, offset);
}

Error Wrapper::Close() {
  if (!close_once_.exchange(true)) {
    // Closing the queue first wakes the event task and the readers waiting for start or for an
    // injected packet, and it lets DrainInjected get the reader's lock.
    injection_.Close();
    close_err_ = tdev_->Close();
    event_client_->Close();
  } else {
    DrainInjected();
    // Only the call that won the exchange reports the device's error; a concurrent one does not
    // wait for the device to close.
    return Error();
  }
  DrainInjected();
  return close_err_;
}

void Wrapper::DrainInjected() {
  InjectedItem item;
  while (injection_.TryTake(&item)) item = {};
  // The reader is out of its wait once the queue is closed.
  platform::MutexLock l(inject_read_mu_);
  // Releases the unread rest of a batch that was only partly delivered; the index must go back to
  // 0 with it.
  taken_ = {};
  taken_next_ = 0;
}

}  // namespace vd::vdtun
