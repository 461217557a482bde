/*
 * Builds region clients that point at a test relay and gathers what they receive. NewNode wires a
 * client to a region function, a process-wide monitor and the relay's root certificates. A Reader
 * then runs a thread that loops on RecvDetail and appends to a list under a mutex; tests read that
 * list by copy, and the destructor closes the client to end the loop.
 */
#include "derp/derphttp/derphttp_test_util.h"

#include <chrono>

#include "envknob/envknob.h"

namespace vd::derphttp::testing {

PlainHTTP::PlainHTTP(bool on) { envknob::Setenv("VD_DEBUG_USE_DERP_HTTP", on ? "true" : ""); }
PlainHTTP::~PlainHTTP() { envknob::Setenv("VD_DEBUG_USE_DERP_HTTP", ""); }

std::shared_ptr<netmon::Monitor> Mon() {
  static std::shared_ptr<netmon::Monitor> m = netmon::Monitor::NewStatic();
  return m;
}

RegionFunc Fixed(std::shared_ptr<veldcfg::DERPRegion> r) {
  return [r] { return std::shared_ptr<const veldcfg::DERPRegion>(r); };
}

std::shared_ptr<veldcfg::DERPRegion> RegionOf(const testderp::Server& relay, bool https) {
  // The map is a temporary; the returned shared_ptr keeps the region alive after it. at() throws
  // if kRegion is absent.
  return relay.DERPMap(kRegion, https).Regions.at(kRegion);
}

Node NewNode(const testderp::Server& relay, bool https, std::shared_ptr<veldcfg::DERPRegion> region) {
  Node n;
  if (!region) region = RegionOf(relay, https);
  n.client = Client::NewRegionClient(n.priv, logger::Logf(), Mon(), Fixed(region));
  platform::tls::Config base;
  base.root_cas = relay.RootCAs();
  n.client->TLSConfig = base;
  return n;
}

bool HasClient(const testderp::Server& relay, const key::NodePublic& k) {
  for (const key::NodePublic& c : relay.Clients()) {
    if (c == k) return true;
  }
  return false;
}

Reader::Reader(Client& c) : c_(c), t_([this] { Run(); }) {}

// Close comes before join because Run returns only on ErrClientClosed. The client must outlive the
// Reader.
Reader::~Reader() {
  (void)c_.Close();  // a client closed before fails harmlessly
  t_.join();
}

std::vector<Reader::Got> Reader::Messages() {
  std::lock_guard<std::mutex> l(mu_);
  return got_;
}

void Reader::Run() {
  for (;;) {
    RecvDetailResult r = c_.RecvDetail();
    if (r.err) {
      if (Is(r.err, ErrClientClosed)) return;
      // Paced as the owner's reader paces its retries (not a wait for
      // anything the test does).
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    Got g{std::move(*r.msg), {}, r.connGen};
    if (auto* p = std::get_if<derp::ReceivedPacket>(&g.msg)) {
      g.data.assign(p->Data.begin(), p->Data.end());
      // Cleared together with the storage, so a kept message holds no view of freed bytes; g.data
      // has the copy.
      p->Data = {};
      p->storage.reset();
    }
    std::lock_guard<std::mutex> l(mu_);
    got_.push_back(std::move(g));
  }
}

}  // namespace vd::derphttp::testing
