// Region clients against the test relay.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "derp/derphttp/client.h"
#include "envknob/envknob.h"
#include "net/netmon/monitor.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::derphttp::testing {

inline constexpr int64_t kRegion = 900;

// Plain HTTP (VD_DEBUG_USE_DERP_HTTP) for the life of the object.
class PlainHTTP {
 public:
  explicit PlainHTTP(bool on = true) { envknob::Setenv("VD_DEBUG_USE_DERP_HTTP", on ? "true" : ""); }
  ~PlainHTTP() { envknob::Setenv("VD_DEBUG_USE_DERP_HTTP", ""); }
};

inline std::shared_ptr<netmon::Monitor> Mon() {
  static std::shared_ptr<netmon::Monitor> m = netmon::Monitor::NewStatic();
  return m;
}

// A region function over a fixed region.
inline RegionFunc Fixed(std::shared_ptr<veldcfg::DERPRegion> r) {
  return [r] { return std::shared_ptr<const veldcfg::DERPRegion>(r); };
}

inline std::shared_ptr<veldcfg::DERPRegion> RegionOf(const testderp::Server& relay, bool https) {
  return relay.DERPMap(kRegion, https).Regions.at(kRegion);
}

struct Node {
  key::NodePrivate priv = key::NewNode();
  std::unique_ptr<Client> client;
  key::NodePublic Key() const { return priv.Public(); }
};

// A region client of relay's region, trusting its certificate authority.
inline Node NewNode(const testderp::Server& relay, bool https = true,
                    std::shared_ptr<veldcfg::DERPRegion> region = nullptr) {
  Node n;
  if (!region) region = RegionOf(relay, https);
  n.client = Client::NewRegionClient(n.priv, logger::Logf(), Mon(), Fixed(region));
  platform::tls::Config base;
  base.root_cas = relay.RootCAs();
  n.client->TLSConfig = base;
  return n;
}

// Collects what a client's RecvDetail returns, on a thread of its own,
// until the client closes.
class Reader {
 public:
  explicit Reader(Client& c) : c_(c), t_([this] { Run(); }) {}
  ~Reader() {
    (void)c_.Close();  // a client closed before fails harmlessly
    t_.join();
  }
  struct Got {
    derp::ReceivedMessage msg;
    std::vector<uint8_t> data;  // a packet's bytes, copied before the next read
    int64_t gen = 0;
  };
  std::vector<Got> Messages() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  std::vector<Error> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errs_;
  }
  // Waits for a message that pred accepts; returns it.
  template <class Pred>
  std::optional<Got> WaitFor(Pred pred) {
    std::optional<Got> found;
    vdtest::WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu_);
      for (const Got& g : got_) {
        if (pred(g)) {
          found = g;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Run() {
    for (;;) {
      RecvDetailResult r = c_.RecvDetail();
      std::lock_guard<std::mutex> l(mu_);
      if (r.err) {
        errs_.push_back(r.err);
        if (Is(r.err, ErrClientClosed)) return;
        // Paced as the owner's reader paces its retries (not a wait for
        // anything the test does).
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      Got g{std::move(*r.msg), {}, r.connGen};
      if (auto* p = std::get_if<derp::ReceivedPacket>(&g.msg)) {
        g.data.assign(p->Data.begin(), p->Data.end());
        p->Data = {};
        p->storage.reset();
      }
      got_.push_back(std::move(g));
    }
  }
  Client& c_;
  std::mutex mu_;
  std::vector<Got> got_;
  std::vector<Error> errs_;
  std::thread t_;
};

inline bool HasClient(const testderp::Server& relay, const key::NodePublic& k) {
  for (const key::NodePublic& c : relay.Clients()) {
    if (c == k) return true;
  }
  return false;
}

}  // namespace vd::derphttp::testing
