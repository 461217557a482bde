/*
 * Plays a UPnP internet gateway on loopback for tests: it answers SSDP searches over UDP, serves a
 * device description over HTTP and answers SOAP control actions. The LOCATION of a search reply
 * leads to the description, whose control URLs carry the service index that HandleControl reads
 * back from the path. Setters script the behaviour and getters report what arrived; both sides
 * share their state with the reader thread and the HTTP handlers under mu_. Start has to succeed
 * before the description URL holds a real port, and Close releases hanging actions before it tears
 * down the sockets.
 */
#include "vdtest/upnpresponder/upnpresponder.h"

#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/net/dial.h"

namespace vd::vdtest {

using platform::Sprintf;

namespace {

// The text between <name> and </name>, or empty.
std::string element(const std::string& body, const std::string& name) {
  // Matches only the bare tag, without attributes or a namespace prefix, and takes the first one:
  // "<NewEnabled>1</NewEnabled>" gives "1". A missing closing tag gives the same empty string as
  // an empty element.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t a = body.find(open);
  if (a == std::string::npos) return "";
  const size_t b = body.find(close, a + open.size());
  if (b == std::string::npos) return "";
  return body.substr(a + open.size(), b - a - open.size());
}

// The arguments HandleControl looks for in a request body; any other element is left out of the
// recorded call.
const char* const kArgNames[] = {"NewRemoteHost",     "NewExternalPort",           "NewProtocol",
                                 "NewInternalPort",   "NewInternalClient",         "NewEnabled",
                                 "NewPortMappingDescription", "NewLeaseDuration"};

// Puts inner in as it stands, with no escaping, so callers pass finished XML.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

}  // namespace

UPnPResponder::UPnPResponder() {
  platform::MutexLock l(mu_);
  services_ = {Service{}};
}

// Port 0 lets the kernel choose, so several responders can run side by side. The HTTP server
// starts before the SSDP thread because a search reply needs its port for LOCATION.
Error UPnPResponder::Start() {
  auto c = platform::net::ListenPacket("udp4", "127.0.0.1:0");
  if (!c) return c.error();
  ssdp_ = std::move(*c);
  ssdpAddr_ = ssdp_->LocalAddr().IPPort();
  http_ = std::make_unique<LiveServer>();
  http_->mux.HandleFunc("/rootDesc.xml", [this](platform::http::ResponseWriter& w, platform::http::Request&) {
    std::string xml;
    {
      platform::MutexLock l(mu_);
      ++fetches_;
      xml = DescriptionLocked();
    }
    w.Header().Set("Content-Type", "text/xml");
    (void)w.Write(xml);  // a client that left gets nothing
  });
  http_->mux.HandleFunc("/ctl/", [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
    // The rest of the path is the index into services_: "/ctl/1" is the second service, and a bare
    // "/ctl/" counts as 0.
    const std::string idx = r.url.path.substr(std::string("/ctl/").size());
    HandleControl(static_cast<size_t>(std::stoul(idx.empty() ? "0" : idx)), w, r);
  });
  http_->Start();
  ssdpReader_ = std::thread([this] { ServeSSDP(); });
  return Error();
}

// The order matters: the reader is joined before http_ goes, since it reads the HTTP port through
// DescriptionURL, and before other_ is closed, since it may be sending on that socket. mu_ is not
// held during the join, because the reader takes it for each search. A second call returns at
// closed_.
void UPnPResponder::Close() {
  {
    platform::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    cond_.SignalAll();  // hanging actions go
  }
  if (ssdp_) {
    (void)ssdp_->Close();  // ends the reader
    ssdpReader_.join();
  }
  http_.reset();
  platform::MutexLock l(mu_);
  if (other_) (void)other_->Close();
}

std::string UPnPResponder::DescriptionURL() const {
  return Sprintf("http://127.0.0.1:%d/rootDesc.xml", HTTPPort());
}

// 0 before Start and after Close, while there is no HTTP server. Takes no lock, so ServeSSDP can
// call it with mu_ held.
uint16_t UPnPResponder::HTTPPort() const { return http_ ? http_->ln->Addr().IPPort().Port() : 0; }

void UPnPResponder::SetServices(std::vector<Service> services) {
  platform::MutexLock l(mu_);
  services_ = std::move(services);
}
void UPnPResponder::SetDescription(std::string xml) {
  platform::MutexLock l(mu_);
  description_ = std::move(xml);
}
void UPnPResponder::SetLocation(std::string location) {
  platform::MutexLock l(mu_);
  location_ = std::move(location);
}
void UPnPResponder::SetReplies(int n) {
  platform::MutexLock l(mu_);
  replies_ = n;
}
void UPnPResponder::SetRawReply(std::string bytes) {
  platform::MutexLock l(mu_);
  rawReply_ = std::move(bytes);
}
// The second socket is opened on first use and kept when this is switched off again, so a pointer
// ServeSSDP has already picked stays valid.
Error UPnPResponder::SetReplyFromOtherPort(bool on) {
  platform::MutexLock l(mu_);
  if (on && !other_) {
    auto c = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    if (!c) return c.error();
    other_ = std::move(*c);
  }
  fromOther_ = on;
  return Error();
}
// A positive count is used up one fault per call: with 2, two calls fail and the third succeeds. A
// negative count never runs out, and 0 turns the fault off.
void UPnPResponder::SetFault(const std::string& action, int code, int count) {
  platform::MutexLock l(mu_);
  faults_[action] = fault{code, count};
}
void UPnPResponder::SetHang(const std::string& action) {
  platform::MutexLock l(mu_);
  hang_ = action;
}
void UPnPResponder::Unhang() {
  platform::MutexLock l(mu_);
  hang_.clear();
  // Waiters compare this number with the one they saw on arrival, so they leave even if SetHang
  // names the same action again before they wake.
  ++hangGen_;
  cond_.SignalAll();
}
int UPnPResponder::Hanging() {
  platform::MutexLock l(mu_);
  return hanging_;
}
void UPnPResponder::SetReservedPort(uint16_t port) {
  platform::MutexLock l(mu_);
  reservedPort_ = port;
}
int UPnPResponder::Searches() {
  platform::MutexLock l(mu_);
  return searches_;
}
int UPnPResponder::DescriptionFetches() {
  platform::MutexLock l(mu_);
  return fetches_;
}
std::vector<UPnPResponder::Call> UPnPResponder::Calls() {
  platform::MutexLock l(mu_);
  return calls_;
}
// Includes calls that were answered with a fault or are still hanging, as each is recorded before
// either is decided.
int UPnPResponder::Count(const std::string& action) {
  platform::MutexLock l(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.action == action; }));
}
std::vector<uint16_t> UPnPResponder::Mapped() {
  platform::MutexLock l(mu_);
  return mapped_;
}

// The caller holds mu_. A text given to SetDescription replaces the whole document, services
// included.
std::string UPnPResponder::DescriptionLocked() {
  if (!description_.empty()) return description_;
  std::string services;
  for (size_t i = 0; i < services_.size(); ++i) {
    services += Sprintf(
        "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANConn%d</serviceId>"
        "<controlURL>/ctl/%d</controlURL><eventSubURL>/evt/%d</eventSubURL><SCPDURL>/scpd/%d.xml</SCPDURL></service>",
        services_[i].type, i, i, i, i);
  }
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion>"
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Fixture Gateway</friendlyName><manufacturer>Test Works</manufacturer>"
         "<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<friendlyName>WAN Device</friendlyName>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<friendlyName>WAN Connection Device</friendlyName><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

void UPnPResponder::ServeSSDP() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = ssdp_->ReadFrom(buf);
    // A failed read ends the thread; Close relies on this when it closes the socket and joins.
    if (!r) return;
    const std::string req(reinterpret_cast<const char*>(buf.data()), r->n);
    if (req.find("M-SEARCH") == std::string::npos) continue;
    std::vector<std::string> out;
    platform::net::PacketConn* from;
    {
      // Replies are built under the lock but sent after it is released, so sending doesn't hold up
      // the setters or the HTTP handlers.
      platform::MutexLock l(mu_);
      ++searches_;
      from = fromOther_ && other_ ? other_.get() : ssdp_.get();
      const std::string location = location_.empty() ? DescriptionURL() : location_;
      for (int i = 0; i < replies_; ++i) {
        if (!rawReply_.empty()) {
          out.push_back(rawReply_);
          continue;
        }
        // Each reply looks like a different device: with three replies the USNs end in 1, 2 and 3,
        // and the locations are the plain one, then "?reply=1" and "?reply=2".
        out.push_back(Sprintf(
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "USN: uuid:00000000-0000-0000-0000-%012d::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "EXT:\r\nSERVER: Fixture/1.0 UPnP/1.1 Gateway/1.0\r\nLOCATION: %s\r\n\r\n",
            i + 1, i == 0 ? location : Sprintf("%s?reply=%d", location, i)));
      }
    }
    for (const std::string& o : out) {
      // The probe may have gone; it then hears nothing.
      (void)from->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(o.data()), o.size()), r->addr);
    }
  }
}

void UPnPResponder::HandleControl(size_t service, platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::string soapAction = r.header.Get("SOAPAction");
  const size_t hash = soapAction.find('#');
  // A header such as "urn:x:1#AddPortMapping", quotes included, leaves AddPortMapping once the
  // closing quote is dropped.
  std::string action = hash == std::string::npos ? "" : soapAction.substr(hash + 1);
  if (!action.empty() && action.back() == '"') action.pop_back();
  // Read before mu_ is taken, so a slow client can't block the others. A failed read leaves the
  // text empty, and the call is still recorded, without arguments.
  auto body = platform::http::ReadAll(*r.body, 1 << 20);
  const std::string text = body ? *body : std::string();

  Call call{service, action, {}};
  for (const char* name : kArgNames) {
    // Only arguments present in the body get an entry, so a test can tell an empty value from a
    // missing one.
    if (text.find(std::string("<") + name + ">") != std::string::npos) call.args[name] = element(text, name);
  }
  Service svc;
  int faultCode = 0;
  uint16_t reserved = 0;
  {
    platform::MutexLock l(mu_);
    calls_.push_back(call);
    // Copied so that the answer can be written without the lock; an index past the end keeps the
    // default Service.
    if (service < services_.size()) svc = services_[service];
    if (action == hang_) {
      ++hanging_;
      const uint64_t gen = hangGen_;
      // Once released by Unhang, the action carries on below and may still meet a fault or change
      // the mappings; after Close it returns without writing an answer.
      cond_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || hangGen_ != gen; });
      --hanging_;
      if (closed_) return;
    }
    if (auto it = faults_.find(action); it != faults_.end() && it->second.count != 0) {
      faultCode = it->second.code;
      if (it->second.count > 0) --it->second.count;
    }
    // A faulted action leaves mapped_ untouched.
    if (faultCode == 0) {
      // The leading "0" turns a missing port into 0 instead of a parse failure; "08080" still
      // reads as decimal 8080.
      const uint16_t ext = static_cast<uint16_t>(std::stoul("0" + call.args["NewExternalPort"]));
      if (action == "AddPortMapping" || action == "AddAnyPortMapping") {
        // With a reserved port of 5000, AddAnyPortMapping for 4000 records and returns 5000, so a
        // later delete has to name 5000. Plain AddPortMapping keeps the port it asked for.
        reserved = action == "AddAnyPortMapping" && reservedPort_ != 0 ? reservedPort_ : ext;
        if (std::find(mapped_.begin(), mapped_.end(), reserved) == mapped_.end()) mapped_.push_back(reserved);
      } else if (action == "DeletePortMapping") {
        mapped_.erase(std::remove(mapped_.begin(), mapped_.end(), ext), mapped_.end());
      }
    }
  }
  w.Header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
  if (faultCode != 0) {
    // SOAP over HTTP carries a fault with status 500; the UPnP error code is in the body.
    w.WriteHeader(500);
    (void)w.Write(envelope(Sprintf(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
        "<errorDescription>scripted</errorDescription></UPnPError></detail></s:Fault>",
        faultCode)));
    return;
  }
  // Actions not named below, such as AddPortMapping and DeletePortMapping, succeed with an empty
  // response element.
  std::string out;
  if (action == "GetStatusInfo") {
    out = Sprintf("<NewConnectionStatus>%s</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                  "</NewLastConnectionError><NewUptime>1234</NewUptime>",
                  svc.status);
  } else if (action == "GetExternalIPAddress") {
    out = Sprintf("<NewExternalIPAddress>%s</NewExternalIPAddress>", svc.externalIP);
  } else if (action == "AddAnyPortMapping") {
    out = Sprintf("<NewReservedPort>%d</NewReservedPort>", reserved);
  }
  (void)w.Write(envelope(Sprintf("<u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse>", action, svc.type, out, action)));
}

}  // namespace vd::vdtest
