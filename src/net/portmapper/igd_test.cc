// The gateway-device client's readers: descriptions with embedded devices,
// SOAP answers and faults, UPnP error details, and hostile documents.
#include "net/portmapper/igd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::portmapper::igd {
namespace {

// The parse result is dereferenced without a check, so pass only literals that are known to parse.
URL Loc(std::string_view s) { return *platform::http::ParseURL(s); }

// Three nested devices: the outer one has one service, the middle one none and the innermost two.
// The three controlURL values take the three forms a gateway may send: an absolute path, a path
// relative to the description, and a full URL.
const char kDescription[] = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <friendlyName>Home &amp; Garden Router</friendlyName>
  <manufacturer>Acme</manufacturer>
  <serviceList><service>
   <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
   <serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>
   <controlURL>/ctl/L3F</controlURL>
  </service></serviceList>
  <deviceList><device>
   <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <deviceList><device>
    <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
    <serviceList>
     <service>
      <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
      <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
      <controlURL>ctl/IPConn</controlURL>
     </service>
     <service>
      <serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
      <serviceId>urn:upnp-org:serviceId:WANPPPConn1</serviceId>
      <controlURL>http://192.168.1.1:49000/upnp/ppp</controlURL>
     </service>
    </serviceList>
   </device></deviceList>
  </device></deviceList>
 </device>
</root>
)";

// Control URLs are resolved against the location of the description. With /desc/root.xml as the
// base, "/ctl/L3F" replaces the whole path, "ctl/IPConn" lands under /desc/, and the full URL
// keeps its own port 49000.
TEST(Description, EmbeddedDevicesAndServices) {
  auto rd = ParseRootDevice(kDescription, Loc("http://192.168.1.1:5000/desc/root.xml"));
  ASSERT_TRUE(rd) << rd.error().Message();
  EXPECT_EQ(rd->Device.FriendlyName, "Home & Garden Router");
  EXPECT_EQ(rd->Device.Manufacturer, "Acme");
  std::vector<std::pair<std::string, std::string>> seen;
  rd->Device.VisitServices([&](const Service& s) { seen.emplace_back(s.ServiceType, s.ControlURL.String()); });
  // The comparison is ordered: a device's own services come before those of its embedded devices,
  // and siblings keep document order. The middle device adds nothing but must still be descended
  // through.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"urn:schemas-upnp-org:service:Layer3Forwarding:1", "http://192.168.1.1:5000/ctl/L3F"},
                      {"urn:schemas-upnp-org:service:WANIPConnection:1", "http://192.168.1.1:5000/desc/ctl/IPConn"},
                      {"urn:schemas-upnp-org:service:WANPPPConnection:1", "http://192.168.1.1:49000/upnp/ppp"},
                  }));
}

TEST(Description, URLBaseAndPrefixes) {
  // URLBase takes precedence over the location: "c" resolves to port 80 under /base/, not to port
  // 5000 where the description was fetched. The d: prefix on each element must not stop the reader
  // from matching names.
  const char xml[] = R"(<?xml version="1.0"?>
<d:root xmlns:d="urn:schemas-upnp-org:device-1-0"><d:URLBase>http://10.0.0.1:80/base/</d:URLBase>
<d:device><d:serviceList><d:service><d:serviceType>T</d:serviceType><d:controlURL>c</d:controlURL></d:service>
</d:serviceList></d:device></d:root>)";
  auto rd = ParseRootDevice(xml, Loc("http://10.0.0.1:5000/root.xml"));
  ASSERT_TRUE(rd) << rd.error().Message();
  // An ASSERT, because the next line indexes the first service.
  ASSERT_EQ(rd->Device.Services.size(), 1u);
  EXPECT_EQ(rd->Device.Services[0].ControlURL.String(), "http://10.0.0.1:80/base/c");
}

TEST(Description, Refused) {
  // Both strings open one level more than the limit, and the cases put a root element in front. In
  // the second, the '/>' sits inside attribute values, so a depth count that ignored quotes would
  // take each tag as self-closing and miss the nesting.
  std::string deep, quoted;
  for (size_t i = 0; i < kMaxXMLDepth + 1; ++i) {
    deep += "<a>";
    quoted += "<a x='/>' y=\"/>\">";
  }
  // err is the expected start of the message; an empty err means that the document must be
  // accepted. The deep documents are also never closed, so these cases show that the depth error
  // is reported rather than the general "reading XML" one. The oversized document exceeds the
  // limit by its 13 bytes of root tags and has no device, yet the size is what gets reported.
  struct Case {
    const char* name;
    std::string xml;
    std::string err;
  } cases[] = {
      {"not XML", "<root><device>", "igd: reading XML"},
      {"no root", "<other/>", "igd: description has no root element"},
      {"no device", "<root><specVersion/></root>", "igd: description has no device"},
      {"nested too deeply", "<root>" + deep, "igd: XML document nested too deeply"},
      {"a quoted '/>' hides no level", "<root>" + quoted, "igd: XML document nested too deeply"},
      {"too large", "<root>" + std::string(kMaxXMLBytes, ' ') + "</root>", "igd: XML document too large"},
      {"a comment hides no depth", "<root><!-- <a><a><a> --><device/></root>", ""},
  };
  for (const Case& c : cases) {
    auto rd = ParseRootDevice(c.xml, Loc("http://10.0.0.1:1/"));
    if (c.err.empty()) {
      EXPECT_TRUE(rd) << c.name << ": " << rd.error().Message();
      continue;
    }
    ASSERT_FALSE(rd) << c.name;
    // Only the prefix is compared, which leaves room for detail after it, such as what the XML
    // parser reports.
    EXPECT_EQ(rd.error().Message().substr(0, c.err.size()), c.err) << c.name << ": " << rd.error().Message();
  }
}

// The body is compared byte for byte, line endings included. Arguments keep the order given, an
// empty value still gets its opening and closing tags, and the angle brackets and ampersand in the
// protocol value are written as entities so that they cannot end the element early.
TEST(SOAP, RequestBody) {
  EXPECT_EQ(BuildSOAPRequest("urn:schemas-upnp-org:service:WANIPConnection:1", "DeletePortMapping",
                             {{"NewRemoteHost", ""}, {"NewExternalPort", "41641"}, {"NewProtocol", "U<D>P&"}}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>41641</NewExternalPort>"
            "<NewProtocol>U&lt;D&gt;P&amp;</NewProtocol></u:DeletePortMapping></s:Body></s:Envelope>\r\n");
}

TEST(SOAP, Answers) {
  const std::string ok =
      R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
      R"(<u:GetStatusInfoResponse xmlns:u="urn:x"><NewConnectionStatus>Connected</NewConnectionStatus>)"
      R"(<NewUptime>77</NewUptime></u:GetStatusInfoResponse></s:Body></s:Envelope>)";
  // The caller passes the bare action name; the reader matches it to the element with "Response"
  // appended and returns that element's children as name and value pairs in document order.
  auto r = ParseSOAPResponse(ok, "GetStatusInfo");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::pair<std::string, std::string>>{{"NewConnectionStatus", "Connected"},
                                                                   {"NewUptime", "77"}}));
  // The same valid document is refused for another action, so an answer to a different request is
  // not taken for this one.
  EXPECT_FALSE(ParseSOAPResponse(ok, "GetExternalIPAddress"));

  const std::string fault =
      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
      R"(<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
      R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>725</errorCode>)"
      R"(<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError></detail>)"
      R"(</s:Fault></s:Body></s:Envelope>)";
  // A fault comes back as an error whatever action was asked for. As finds the typed
  // SOAPFaultError in it, and its DetailXML holds the detail's markup, which ParseUPnPError reads
  // in a second step.
  auto f = ParseSOAPResponse(fault, "AddPortMapping");
  ASSERT_FALSE(f);
  const auto* sf = platform::As<SOAPFaultError>(f.error());
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->FaultCode, "s:Client");
  EXPECT_EQ(sf->FaultString, "UPnPError");
  auto [detail, found] = ParseUPnPError(sf->DetailXML);
  ASSERT_TRUE(found) << sf->DetailXML;
  EXPECT_EQ(detail.Code, 725);
  EXPECT_EQ(detail.Description, "OnlyPermanentLeasesSupported");
}

// Codes may be negative, and a namespace prefix is ignored, but the element name must match in
// case. A second element after a good one makes the whole detail not found, even though the first
// carries code 1.
TEST(SOAP, UPnPErrorDetails) {
  struct Case {
    const char* name;
    std::string xml;
    bool found;
    int code;
  } cases[] = {
      {"plain", "<UPnPError><errorCode>402</errorCode><errorDescription>x</errorDescription></UPnPError>", true, 402},
      {"negative", "<UPnPError><errorCode>-7</errorCode></UPnPError>", true, -7},
      {"a prefix", "<u:UPnPError xmlns:u=\"urn:x\"><errorCode>718</errorCode></u:UPnPError>", true, 718},
      {"another element", "<Error><errorCode>402</errorCode></Error>", false, 0},
      {"case matters", "<upnperror><errorCode>402</errorCode></upnperror>", false, 0},
      {"no number", "<UPnPError><errorCode>x</errorCode></UPnPError>", false, 0},
      {"two elements", "<UPnPError><errorCode>1</errorCode></UPnPError><UPnPError/>", false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    auto [d, found] = ParseUPnPError(c.xml);
    EXPECT_EQ(found, c.found) << c.name;
    // The code is checked for the failing cases too: it stays 0 there, so callers must go by found
    // and not by the code.
    EXPECT_EQ(d.Code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace vd::portmapper::igd
