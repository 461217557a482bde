/*
 * Adds up the packets that two devices report in one open record, and passes finished records to a
 * thread that turns them into JSON and writes them to the uploader. The first counted packet opens
 * a record and starts its timer; the timer, the size limit or a shutdown closes it. State shared
 * by the packet callbacks, the timer and the control calls is guarded by mu, while the upload
 * thread works on its own handles to the queue and uploader. Stopping therefore runs in a fixed
 * order: counters, last record, queue, thread, uploader.
 */
#include "feature/netlog/netlog.h"

#include <utility>

#include "logpolicy/transport/transport.h"
#include "net/vdaddr/vdaddr.h"

namespace vd::netlog {

using platform::Error;
using platform::NewError;
using platform::net::Addr;
using platform::net::AddrPort;

namespace {

// Traffic to the node's own service addresses is never counted.
bool notCounted(const Addr& a) {
  static const Addr v4 = vdaddr::VeldrosinServiceIP();
  static const Addr v6 = vdaddr::VeldrosinServiceIPv6();
  return a == v4 || a == v6;
}

void add(netlogtype::Counts& c, int packets, int bytes, bool received) {
  // Negative counts add nothing. Cast directly, -1 would become the largest 64-bit value and make
  // the unsigned total wrap.
  const auto p = static_cast<uint64_t>(packets < 0 ? 0 : packets);
  const auto b = static_cast<uint64_t>(bytes < 0 ? 0 : bytes);
  if (received) {
    c.RxPackets += p;
    c.RxBytes += b;
  } else {
    c.TxPackets += p;
    c.TxBytes += b;
  }
}

}  // namespace

std::pair<std::set<Addr>, std::vector<platform::net::Prefix>> makeRouteMaps(const router::Config& cfg) {
  std::set<Addr> addrs;
  std::vector<platform::net::Prefix> prefixes;
  for (const auto* list : {&cfg.LocalAddrs, &cfg.Routes, &cfg.SubnetRoutes}) {
    for (const platform::net::Prefix& p : *list) {
      // A /32 or /128 goes into the set, where a lookup needs no scan, and wider prefixes go into
      // the list that withinRoutesLocked walks.
      if (p.IsSingleIP()) {
        addrs.insert(p.Address());
      } else {
        prefixes.push_back(p);
      }
    }
  }
  return {std::move(addrs), std::move(prefixes)};
}

Logger::~Logger() {
  platform::MutexLock lock(mu);
  // A std::thread that is still joinable ends the process when destroyed, so a running logger has
  // to be stopped here. Callbacks that hold it weakly can no longer lock it by now.
  if (running_) (void)shutdownLocked(platform::Background());
}

platform::Error Logger::Startup(StartOptions o) {
  platform::MutexLock lock(mu);
  // Both checks come before any member changes, so a refused second start leaves the running
  // logger as it was.
  if (running_) return NewError("network logger already running");
  if (!o.source) return NewError("network logger requires a non-nil NodeSource");
  source = o.source;

  logpolicy::TransportOptions topts;
  topts.Host = std::string(logtail::kLogHost);
  topts.NetMon = o.netMon;
  topts.Health = o.health;
  topts.Logf = o.logf ? o.logf : logger::StdLogf();
  logtail::Config cfg;
  cfg.Collection = std::string(kFlowLogCollection);
  cfg.PrivateID = o.nodeLogID;
  cfg.CopyPrivateID = o.domainLogID;
  cfg.HTTPC = transportForTest ? transportForTest : topts.New();
  cfg.Stderr = logtail::DiscardWriter();
  cfg.Bus = o.bus;
  cfg.CompressLogs = true;
  cfg.IncludeProcID = true;
  cfg.IncludeProcSequence = true;
  uploader_ = logtail::NewLogger(std::move(cfg));
  if (auto [authID, token] = source->LogUploadAuth(); !authID.empty()) {
    uploader_->SetAuthID(authID);
    uploader_->RegisterAuthToken(authID, token);
  }

  // The counters hold the logger weakly: a call already under way when the
  // logger goes finds nothing.
  std::weak_ptr<Logger> weak = weak_from_this();
  // The counters go in while mu is held. A packet that arrives now waits in the update method and
  // is counted once Startup has set running_.
  tun_ = o.tun;
  sock_ = o.sock;
  if (tun_) {
    tun_->SetConnectionCounter([weak](uint8_t proto, const AddrPort& s, const AddrPort& d, int n, int b, bool rx) {
      if (auto l = weak.lock()) l->updateVirtConn(proto, s, d, n, b, rx);
    });
  }
  if (sock_) {
    sock_->SetConnectionCounter([weak](uint8_t proto, const AddrPort& s, const AddrPort& d, int n, int b, bool rx) {
      if (auto l = weak.lock()) l->updatePhysConn(proto, s, d, n, b, rx);
    });
  }

  record_ = {};
  recordLen = 0;
  // Each run gets a new queue, because stopping closes the old one.
  recordsChan.emplace(kRecordQueue);
  // The thread gets copies and touches no guarded member, which lets shutdownLocked join it with
  // mu held. The exit-flow setting is copied too, so changing it takes a restart.
  uploadTask_ = std::thread([q = *recordsChan, up = uploader_, exits = o.logExitFlows, hook = onRecordForTest] {
    std::string buf;
    // Recv yields nothing once the queue is closed and drained, so records queued before the close
    // are still written.
    while (std::optional<record> r = q.Recv()) {
      if (hook) hook(*r);
      buf.clear();
      netlogtype::AppendJSON(buf, r->toMessage(/*anonymise=*/!exits));
      (void)up->Write(buf);
    }
  });
  running_ = true;
  return {};
}

bool Logger::Running() const {
  platform::MutexLock lock(mu);
  return running_;
}

void Logger::ReconfigRoutes(const router::Config& cfg) {
  // The maps are built before mu is taken, so packets wait only for the two moves. The logger need
  // not be running: routes set before Startup are kept.
  auto [addrs, prefixes] = makeRouteMaps(cfg);
  platform::MutexLock lock(mu);
  routeAddrs = std::move(addrs);
  routePrefixes = std::move(prefixes);
}

platform::Error Logger::Shutdown(const platform::Context& ctx) {
  platform::MutexLock lock(mu);
  if (!running_) return {};
  return shutdownLocked(ctx);
}

platform::Error Logger::shutdownLocked(const platform::Context& ctx) {
  // A counter call already past this point waits for mu, then finds running_ false and returns.
  if (tun_) tun_->SetConnectionCounter(nullptr);
  if (sock_) sock_->SetConnectionCounter(nullptr);
  // Has to come before the close, or the open record could not be queued.
  flushRecordLocked();
  // The upload task never takes mu, so waiting for it here is safe.
  recordsChan->Close();
  recordsChan.reset();
  if (uploadTask_.joinable()) uploadTask_.join();
  // Only after the join, since the thread writes to the uploader until then. An error is returned,
  // but the state below is cleared all the same.
  Error err = uploader_->Shutdown(ctx);
  running_ = false;
  source.reset();
  routeAddrs.clear();
  routePrefixes.clear();
  tun_.reset();
  sock_.reset();
  uploader_.reset();
  return err;
}

void Logger::initRecordLocked() {
  // A recordLen of 0 means that no record is open. An open one starts at 219 or more, so the two
  // cannot be confused.
  if (recordLen != 0) return;
  const NodeSource::NodeInfo self = source->SelfNode();
  record_ = {};
  record_.selfNode = nodeUser{self.Node, self.User};
  record_.start = clock.Now().UTC();
  recordLen = kRecordBaseLen + record_.selfNode.jsonLen();
  if (flushTimer) flushTimer->Stop();
  // Stopping a timer cannot recall a callback that already waits for mu. If a size flush opens a
  // new record in the meantime, that record is about 0 s old, below the 2.5 s minimum, and the
  // late callback leaves it alone.
  flushTimer = clock.AfterFunc(kFlushAfter, [weak = weak_from_this()] {
    auto l = weak.lock();
    if (!l) return;
    platform::MutexLock lock(l->mu);
    // Only a record old enough: one opened after this timer's own record
    // was flushed keeps its own timer.
    if (l->recordLen != 0 && l->record_.start != platform::Time() &&
        l->clock.Since(l->record_.start) > kMinFlushAge) {
      l->flushRecordLocked();
    }
  });
}

void Logger::flushRecordLocked() {
  // Nothing is queued without an open record, so an idle logger sends no empty messages.
  if (recordLen == 0) return;
  record_.end = clock.Now().UTC();
  if (recordsChan && !recordsChan->TrySend(std::move(record_))) {
    if (logf) logf("netlog: dropped record due to processing backlog");
  }
  if (flushTimer) {
    flushTimer->Stop();
    flushTimer.reset();
  }
  record_ = {};
  recordLen = 0;
}

// A node already seen in this record costs no further length. A fresh one brings its JSON length,
// and the caller has to store it in seenNodes. Unknown addresses return an invalid node and are
// not remembered, so the next new connection asks the source again.
Logger::lookedUp Logger::lookupLocked(const Addr& a) {
  if (auto it = record_.seenNodes.find(a); it != record_.seenNodes.end()) return {it->second, 0, false};
  const NodeSource::NodeInfo ni = source->NodeByAddr(a);
  if (!ni.found || !ni.Node.valid()) return {};
  nodeUser nu{ni.Node, ni.User};
  return {nu, nu.jsonLen(), true};
}

bool Logger::withinRoutesLocked(const Addr& a) const {
  if (routeAddrs.contains(a)) return true;
  for (const platform::net::Prefix& p : routePrefixes) {
    // A /0 prefix contains every address of its family. Counting it would turn all exit traffic of
    // a node with a default route into subnet traffic.
    if (p.Bits() > 0 && p.Contains(a)) return true;
  }
  return false;
}

connType Logger::addNewVirtConnLocked(const netlogtype::Connection& c) {
  lookedUp src = lookupLocked(c.Src.Address());
  lookedUp dst = lookupLocked(c.Dst.Address());
  // The limit is 262144. At 262000, another connection makes at least 262247, so the open record
  // is flushed and this connection begins the next one.
  if (recordLen + kConnLen + src.len + dst.len > kMaxRecordLen) {
    flushRecordLocked();
    initRecordLocked();
    // The nodes are looked up again against the fresh record.
    src = lookupLocked(c.Src.Address());
    dst = lookupLocked(c.Dst.Address());
  }
  if (src.fresh) record_.seenNodes[c.Src.Address()] = src.node;
  if (dst.fresh) record_.seenNodes[c.Dst.Address()] = dst.node;
  recordLen += kConnLen + src.len + dst.len;

  const bool srcKnown = src.node.Valid();
  const bool dstKnown = dst.node.Valid();
  // Compares node IDs, not addresses, so each address that the source maps to the own node counts
  // as self.
  const bool fromSelf = srcKnown && record_.selfNode.Valid() &&
                        src.node.node.get()->ID == record_.selfNode.node.get()->ID;
  if (fromSelf) {
    if (dstKnown) return connType::virtualTraffic;
    return withinRoutesLocked(c.Dst.Address()) ? connType::subnetTraffic : connType::exitTraffic;
  }
  // Here the source is not the own node. A known destination makes the source decide: inside the
  // routes it is subnet traffic, otherwise exit traffic.
  if (dstKnown) return withinRoutesLocked(c.Src.Address()) ? connType::subnetTraffic : connType::exitTraffic;
  return connType::unclassifiedTraffic;
}

void Logger::updateVirtConn(uint8_t proto, const AddrPort& src, const AddrPort& dst, int packets, int bytes,
                            bool received) {
  // The TUN side puts the node's own end first in both directions, so testing the destination also
  // covers replies. It is done before taking mu.
  if (notCounted(dst.Address())) return;
  platform::MutexLock lock(mu);
  if (!running_) return;
  initRecordLocked();
  const netlogtype::Connection c{.Proto = proto, .Src = src, .Dst = dst};
  auto it = record_.virtConns.find(c);
  if (it == record_.virtConns.end()) {
    // May flush and replace record_, which invalidates the iterator found above; emplace then
    // supplies one into the current record.
    const connType t = addNewVirtConnLocked(c);
    it = record_.virtConns.emplace(c, countsType{{}, t}).first;
  }
  add(it->second.counts, packets, bytes, received);
}

void Logger::updatePhysConn(uint8_t proto, const AddrPort& src, const AddrPort& dst, int packets, int bytes,
                            bool received) {
  platform::MutexLock lock(mu);
  if (!running_) return;
  initRecordLocked();
  const netlogtype::Connection c{.Proto = proto, .Src = src, .Dst = dst};
  auto it = record_.physConns.find(c);
  if (it == record_.physConns.end()) {
    // Only the source is a node address here; the destination is a physical endpoint, so there is
    // nothing to classify.
    lookedUp s = lookupLocked(src.Address());
    if (recordLen + kConnLen + s.len > kMaxRecordLen) {
      flushRecordLocked();
      initRecordLocked();
      s = lookupLocked(src.Address());
    }
    if (s.fresh) record_.seenNodes[src.Address()] = s.node;
    recordLen += kConnLen + s.len;
    it = record_.physConns.emplace(c, netlogtype::Counts{}).first;
  }
  add(it->second, packets, bytes, received);
}

}  // namespace vd::netlog
