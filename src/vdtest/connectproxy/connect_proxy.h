// ConnectProxy: an HTTP proxy for tests that tunnels CONNECT requests and
// demands Basic authorisation. A request without the right
// Proxy-Authorization is answered 407 (with a Basic challenge); a target
// is reached through the proxy's own table of names, so that a test server
// on loopback can be named as the node names a remote one (loopback itself
// is never proxied); a name not in the table is answered 502. Requests
// other than CONNECT get 405.
//
//   vdtest::ConnectProxy proxy("user", "secret");
//   proxy.Map("control.test", "127.0.0.1");
//   ASSERT_FALSE(proxy.Start());
//   setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
//
// Map before Start; the proxy is then safe to use from any thread. Its
// destructor closes every tunnel and waits for its threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"

namespace vd::vdtest {

class ConnectProxy {
 public:
  ConnectProxy(std::string user, std::string password);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // CONNECTs to host reach addr_host instead, on the port asked for.
  void Map(const std::string& host, const std::string& addr_host);
  platform::Error Start();

  std::string HostPort() const;
  // "http://user:password@host:port", or without the credentials.
  std::string URL(bool with_credentials = true) const;
  // The Proxy-Authorization value the proxy wants.
  std::string WantAuth() const;

  // Every CONNECT received, in order.
  struct Connect {
    std::string target;  // "host:port" as asked
    std::string auth;    // its Proxy-Authorization
    int status = 0;      // the proxy's answer
  };
  std::vector<Connect> Connects();

 private:
  void Handle(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Tunnel(std::shared_ptr<platform::net::Conn> down, std::shared_ptr<platform::net::Conn> up) EXCLUDES(mu_);

  const std::string user_, password_;
  std::map<std::string, std::string> hosts_;  // set before Start
  std::unique_ptr<platform::net::Listener> ln_;
  platform::http::Server srv_;
  std::thread serve_;

  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<Connect> connects_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<platform::net::Conn>> open_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
