// LocalAPINode: a real node backend over the strict fakes of engine, peer
// transport and control client, its local API served over an in-memory
// listener, and a local API client that dials it. For the local API's
// tests and benchmarks.
//
//   LocalAPINode n;            // built and serving
//   n.client.GetPrefs(ctx);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/local/local.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "net/memnet/memnet.h"
#include "platform/http/server.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::vdtest {

// One reply of the local API, read to its end.
struct Reply {
  int status = 0;
  std::string body;
  platform::http::Header header;
};

class LocalAPINode {
 public:
  // prepare runs before the backend is made (to seed the node's store).
  explicit LocalAPINode(const std::function<void(ipnlocal::FakeNode&)>& prepare = {});
  ~LocalAPINode();
  LocalAPINode(const LocalAPINode&) = delete;
  LocalAPINode& operator=(const LocalAPINode&) = delete;

  ipnlocal::LogCapture log;
  ipnlocal::FakeNode node;
  std::shared_ptr<ipnlocal::LocalBackend> backend;
  std::unique_ptr<ipnlocal::LocalBackendPeer> peer;
  // Fail the test when a control client is shut down or logged out under
  // the backend's lock.
  std::unique_ptr<FakeClients> clients;
  // As the embedder sets it: read and write permitted, no password.
  localapi::Handler handler;
  memnet::Listener listener{"local-veldrosind.sock:80"};
  std::unique_ptr<platform::http::Server> server = std::make_unique<platform::http::Server>();
  local::Client client;

  // One request through the client and the local API; edit adjusts it
  // before it is sent. A failed exchange fails the test.
  Reply Do(std::string method, std::string path, std::string body = "",
           const std::function<void(platform::http::Request&)>& edit = {});
  // One request handed to the handler directly, with a writer that keeps
  // the reply and sends it only whole (it cannot flush).
  Reply DoWhole(const std::string& method, const std::string& path, std::string body = "");

 private:
  std::thread serve_;
};

}  // namespace vd::vdtest
