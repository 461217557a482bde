// UPnPResponder: a scripted UPnP gateway device for the port mapper's tests,
// for what a real gateway will not do: legacy and several WAN services,
// services that are down or report private addresses, SOAP faults with
// chosen UPnP error codes, actions that hang, discovery replies that are
// junk, lack the gateway type, come from another port, name another host or
// come in numbers. It answers SSDP searches on one UDP socket and serves
// the device description and the SOAP control URLs over HTTP, both on
// 127.0.0.1, and records every action it was asked with its arguments.
//
//   vdtest::UPnPResponder r;
//   r.SetServices({{.type = vdtest::kWANIPConnection1}});
//   ASSERT_FALSE(r.Start());
//   cfg.TestUPnPPort = r.SSDPAddr().Port();
//   r.SetFault("AddPortMapping", 725, 1);   // the first one fails
//
// Thread-safe. Close (also from the destructor) lets hanging actions go,
// then stops both servers and waits for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::vdtest {

using platform::Error;

inline constexpr const char* kWANIPConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* kWANIPConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr const char* kWANPPPConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr const char* kLegacyWANPPP = "urn:dslforum-org:service:WANPPPConnection:1";
inline constexpr const char* kLegacyWANIP = "urn:dslforum-org:service:WANIPConnection:1";

class UPnPResponder {
 public:
  struct Service {
    std::string type = kWANIPConnection1;
    std::string status = "Connected";     // GetStatusInfo's NewConnectionStatus
    std::string externalIP = "203.0.113.1";  // GetExternalIPAddress's answer
  };
  struct Call {
    size_t service = 0;  // index into the services
    std::string action;
    std::map<std::string, std::string> args;
  };

  UPnPResponder();
  ~UPnPResponder() { Close(); }
  UPnPResponder(const UPnPResponder&) = delete;
  UPnPResponder& operator=(const UPnPResponder&) = delete;

  Error Start();
  void Close();
  // Where searches go, and the description's URL.
  platform::net::AddrPort SSDPAddr() const { return ssdpAddr_; }
  std::string DescriptionURL() const;
  uint16_t HTTPPort() const;

  // Set before or after Start. The device (a gateway with a WAN device and a
  // WAN connection device, the services in the last) has these services.
  void SetServices(std::vector<Service> services) EXCLUDES(mu_);
  // The description served instead of the generated one.
  void SetDescription(std::string xml) EXCLUDES(mu_);
  // The Location discovery replies carry (default: DescriptionURL()).
  void SetLocation(std::string location) EXCLUDES(mu_);
  // Replies per search, each with its own USN and, after the first, its own
  // Location (a query added) (default 1).
  void SetReplies(int n) EXCLUDES(mu_);
  // Discovery replies sent as these bytes instead.
  void SetRawReply(std::string bytes) EXCLUDES(mu_);
  // Discovery replies leave from a second socket, on another port.
  Error SetReplyFromOtherPort(bool on) EXCLUDES(mu_);
  // The next count calls of action (any service) fail with a SOAP fault
  // carrying this UPnP error code; count < 0: all of them.
  void SetFault(const std::string& action, int code, int count = -1) EXCLUDES(mu_);
  // Calls of action wait until Unhang (or Close).
  void SetHang(const std::string& action) EXCLUDES(mu_);
  void Unhang() EXCLUDES(mu_);
  // Calls of action that are waiting now.
  int Hanging() EXCLUDES(mu_);
  // AddAnyPortMapping's NewReservedPort (default: the port asked for).
  void SetReservedPort(uint16_t port) EXCLUDES(mu_);

  int Searches() EXCLUDES(mu_);
  int DescriptionFetches() EXCLUDES(mu_);
  std::vector<Call> Calls() EXCLUDES(mu_);
  int Count(const std::string& action) EXCLUDES(mu_);
  // External ports mapped now (AddPortMapping adds, DeletePortMapping
  // removes).
  std::vector<uint16_t> Mapped() EXCLUDES(mu_);

 private:
  void ServeSSDP();
  std::string DescriptionLocked() REQUIRES(mu_);
  void HandleControl(size_t service, platform::http::ResponseWriter& w, platform::http::Request& r) EXCLUDES(mu_);

  std::unique_ptr<platform::net::PacketConn> ssdp_;
  std::unique_ptr<platform::net::PacketConn> other_;
  platform::net::AddrPort ssdpAddr_;
  std::thread ssdpReader_;

  platform::Mutex mu_;
  platform::CondVar cond_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<Service> services_ GUARDED_BY(mu_);
  std::string description_ GUARDED_BY(mu_);
  std::string location_ GUARDED_BY(mu_);
  int replies_ GUARDED_BY(mu_) = 1;
  std::string rawReply_ GUARDED_BY(mu_);
  bool fromOther_ GUARDED_BY(mu_) = false;
  struct fault {
    int code = 0;
    int count = 0;
  };
  std::map<std::string, fault> faults_ GUARDED_BY(mu_);
  std::string hang_ GUARDED_BY(mu_);
  int hanging_ GUARDED_BY(mu_) = 0;
  uint64_t hangGen_ GUARDED_BY(mu_) = 0;
  uint16_t reservedPort_ GUARDED_BY(mu_) = 0;
  int searches_ GUARDED_BY(mu_) = 0;
  int fetches_ GUARDED_BY(mu_) = 0;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::vector<uint16_t> mapped_ GUARDED_BY(mu_);

  // Last, so that it is destroyed first: its handlers use the rest.
  std::unique_ptr<LiveServer> http_;
};

}  // namespace vd::vdtest
