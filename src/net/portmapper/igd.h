// The UPnP Internet Gateway Device client the port mapper's UPnP side uses:
// device descriptions (a root device with its services and embedded
// devices) fetched by URL and read, and SOAP actions on a service's control
// URL with the faults a device answers, each with the raw XML of its detail.
//
// XML is read with Boost's property tree, inside igd.cc. Every reader takes
// outside input: it refuses documents nested deeper than kMaxXMLDepth or
// longer than kMaxXMLBytes before parsing, and reports failure as an Error.
// Element names are matched by their local part (any namespace prefix is
// ignored).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "util/ctxkey/ctxkey.h"

namespace vd::portmapper::igd {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::http::URL;

inline constexpr size_t kMaxXMLDepth = 32;
inline constexpr size_t kMaxXMLBytes = 256 << 10;

// What carries the UPnP requests: one exchange, whose response body the
// caller closes.
struct HTTPClient {
  std::function<Result<platform::http::Response>(const Context& ctx, platform::http::Request& req)> Do;
};
using HTTPClientPtr = std::shared_ptr<const HTTPClient>;

// "portmapper.upnpHTTPClient": the client description fetches go through
// when a context carries one.
const ctxkey::Key<HTTPClientPtr>& HTTPClientKey();

struct Service {
  std::string ServiceType;
  std::string ServiceId;
  URL ControlURL;  // resolved against the description's base
};

struct Device {
  std::string DeviceType;
  std::string FriendlyName;
  std::string Manufacturer;
  std::vector<Service> Services;
  std::vector<Device> Devices;  // embedded devices

  // Calls f for every service of this device and its embedded devices,
  // depth first, in document order.
  void VisitServices(const std::function<void(const Service&)>& f) const;
};

struct RootDevice {
  igd::Device Device;
  URL URLBase;  // the description's URLBase, else where it was fetched
};

// Reads a description fetched from loc.
Result<RootDevice> ParseRootDevice(std::string_view xml, const URL& loc);
// GETs and reads the description at loc, through the context's client when
// it carries one (HTTPClientKey), else a plain one.
Result<RootDevice> FetchRootDevice(const Context& ctx, const URL& loc);

// A SOAP fault from a device: its code and string, and the raw XML of the
// element its detail holds (for UPnP errors, <UPnPError>).
class SOAPFaultError final : public platform::ErrorNode {
 public:
  SOAPFaultError(std::string code, std::string text, std::string detail)
      : FaultCode(std::move(code)), FaultString(std::move(text)), DetailXML(std::move(detail)) {}
  std::string Message() const override;

  const std::string FaultCode;
  const std::string FaultString;
  const std::string DetailXML;
};

// The UPnP error a fault's detail carries: the element read as one with
// children errorCode (an integer) and errorDescription; found only when that
// reading works and the element's local name is exactly "UPnPError".
struct UPnPErrorDetail {
  int Code = 0;
  std::string Description;
};
std::pair<UPnPErrorDetail, bool> ParseUPnPError(std::string_view detailXML);

// The SOAP body of a request: action in the service type's namespace with
// the arguments as child elements, in order, their values escaped.
std::string BuildSOAPRequest(std::string_view serviceType, std::string_view action,
                             const std::vector<std::pair<std::string, std::string>>& args);
// Reads the answer to action: the reply element's children by local name,
// or, for a fault, a SOAPFaultError.
Result<std::vector<std::pair<std::string, std::string>>> ParseSOAPResponse(std::string_view xml,
                                                                          std::string_view action);

// Performs SOAP actions on one service.
class ServiceClient {
 public:
  ServiceClient(HTTPClientPtr http, std::string serviceType, URL control)
      : http_(std::move(http)), serviceType_(std::move(serviceType)), control_(std::move(control)) {}
  const std::string& ServiceType() const { return serviceType_; }
  const URL& ControlURL() const { return control_; }
  // The reply's values, or the fault, or the HTTP failure.
  Result<std::vector<std::pair<std::string, std::string>>> PerformAction(
      const Context& ctx, std::string_view action, const std::vector<std::pair<std::string, std::string>>& args) const;

 private:
  const HTTPClientPtr http_;
  const std::string serviceType_;
  const URL control_;
};

}  // namespace vd::portmapper::igd
