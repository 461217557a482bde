// Region clients against the test relay, for this package's tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "derp/derphttp/client.h"
#include "net/netmon/monitor.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::derphttp::testing {

inline constexpr int64_t kRegion = 900;

// Plain HTTP (VD_DEBUG_USE_DERP_HTTP) for the life of the object.
class PlainHTTP {
 public:
  explicit PlainHTTP(bool on = true);
  ~PlainHTTP();
};

// A monitor that watches nothing, shared by the tests.
std::shared_ptr<netmon::Monitor> Mon();

// A region function over a fixed region.
RegionFunc Fixed(std::shared_ptr<veldcfg::DERPRegion> r);
// The relay's region (a copy the test may change).
std::shared_ptr<veldcfg::DERPRegion> RegionOf(const testderp::Server& relay, bool https);

struct Node {
  key::NodePrivate priv = key::NewNode();
  std::unique_ptr<Client> client;
  key::NodePublic Key() const { return priv.Public(); }
};

// A region client of relay's region (or of region), trusting the relay's
// certificate authority.
Node NewNode(const testderp::Server& relay, bool https = true, std::shared_ptr<veldcfg::DERPRegion> region = nullptr);

bool HasClient(const testderp::Server& relay, const key::NodePublic& k);

// Collects what a client's RecvDetail returns, on a thread of its own,
// until the client closes (the destructor closes it).
class Reader {
 public:
  explicit Reader(Client& c);
  ~Reader();
  struct Got {
    derp::ReceivedMessage msg;
    std::vector<uint8_t> data;  // a packet's bytes, copied before the next read
    int64_t gen = 0;
  };
  std::vector<Got> Messages();
  // Waits for a message that pred accepts and returns it.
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
  void Run();
  Client& c_;
  std::mutex mu_;
  std::vector<Got> got_;
  std::thread t_;
};

}  // namespace vd::derphttp::testing
