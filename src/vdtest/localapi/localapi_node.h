// LocalAPINode: a real node backend over the strict fakes of engine, peer
// transport and control client, its local API served over an in-memory
// listener, and a local API client that dials it. For the local API's
// tests and benchmarks.
//
//   LocalAPINode n;            // built and serving
//   n.client.Status(ctx);
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "client/local/local.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/store.h"
#include "net/memnet/memnet.h"
#include "platform/http/server.h"
#include "platform/sync/mutex.h"
#include "vdd/vdd.h"
#include "vdtest/controlclient/fake_client.h"
#include "vdtest/engine/fake_engine.h"
#include "vdtest/rozivodod/fake_conn.h"

namespace vd::vdtest {

// Keeps every log line.
class LogLines {
 public:
  logger::Logf Logf();
  bool Has(std::string_view part) EXCLUDES(mu_);

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class LocalAPINode {
 public:
  // The store (in memory when null) may hold an earlier run's state.
  explicit LocalAPINode(std::shared_ptr<ipn::StateStore> store = nullptr);
  ~LocalAPINode();
  LocalAPINode(const LocalAPINode&) = delete;
  LocalAPINode& operator=(const LocalAPINode&) = delete;

  LogLines log;
  std::unique_ptr<vdd::System> sys;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakeConn> conn;
  std::unique_ptr<FakeClients> clients;
  std::shared_ptr<ipnlocal::LocalBackend> backend;
  // As the embedder sets it: read and write permitted, no password.
  localapi::Handler handler;
  memnet::Listener listener{"local-veldrosind.sock:80"};
  std::unique_ptr<platform::http::Server> server = std::make_unique<platform::http::Server>();
  local::Client client;

 private:
  std::thread serve_;
};

}  // namespace vd::vdtest
