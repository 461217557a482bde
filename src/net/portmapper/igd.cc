/*
 * Reads UPnP device descriptions and performs SOAP actions over HTTP. Both paths fetch a
 * size-limited body with readBody and hand it to readXML, which checks length and nesting before
 * Boost parses it; the small lookup helpers then pick elements by local name. Control URLs are
 * made absolute while a description is read, so a ServiceClient can post to them directly. A
 * fault's detail is written back to XML text, which ParseUPnPError can read in a separate step.
 */
#include "net/portmapper/igd.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <sstream>

#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"

namespace vd::portmapper::igd {

namespace pt = boost::property_tree;

using platform::Errorf;
using platform::NewError;

namespace {

// Whether the element nesting of text stays within max. A lexical scan that
// never counts fewer levels than the XML parser would descend: comments,
// CDATA sections, processing instructions and declarations are skipped as
// the parser skips them, and every other "<" followed by a name character
// opens a level. A refused document is never handed to the parser, whose
// recursion follows the nesting.
bool depthWithin(std::string_view text, size_t max) {
  // Counts the start tags still open at the scan position. With a max of 32, the 33rd open tag
  // makes the function return false at once.
  size_t depth = 0;
  size_t i = 0;
  auto skipTo = [&](std::string_view end) {
    // Continues just past the end marker, or at the end of the text when the marker is missing,
    // which ends the outer loop.
    const size_t e = text.find(end, i);
    i = e == std::string_view::npos ? text.size() : e + end.size();
  };
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      skipTo("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipTo("]]>");
    } else if (rest.starts_with("<?")) {
      skipTo("?>");
    } else if (rest.starts_with("<!")) {
      skipTo(">");
    } else if (rest.starts_with("</")) {
      // A stray end tag at depth 0 is ignored; decrementing the unsigned count would wrap it to a
      // huge value.
      if (depth > 0) --depth;
      skipTo(">");
    } else {
      // A start tag: one level more, none when it closes itself. Quoted
      // attribute values may hold '>' and '/'.
      size_t j = i + 1;
      char quote = 0;
      bool selfClosing = false;
      for (; j < text.size(); ++j) {
        const char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
          // Ends up telling whether a slash came last before the closing bracket. Spaces do not
          // reset it, and a slash within a quoted value, as in b="x/", is never looked at here.
          selfClosing = c == '/';
        }
      }
      if (!selfClosing && ++depth > max) return false;
      i = j < text.size() ? j + 1 : text.size();
    }
  }
  return true;
}

Result<pt::ptree> readXML(std::string_view text) {
  // Checked first, so the nesting scan and the copy into the stream work on bounded input.
  if (text.size() > kMaxXMLBytes) return NewError("igd: XML document too large");
  if (!depthWithin(text, kMaxXMLDepth)) return NewError("igd: XML document nested too deeply");
  pt::ptree tree;
  std::istringstream in{std::string(text)};
  try {
    // Trimming drops the white space around text, so an errorCode laid out on a line of its own
    // still reads as a bare number. Attributes and comments become children named "<xmlattr>" and
    // "<xmlcomment>", which loops over children have to expect.
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  } catch (const pt::ptree_error& e) {
    // The parser's only way to report malformed input.
    return Errorf("igd: reading XML: %s", e.what());
  }
  return tree;
}

// Cuts at the first colon: "s:Body" gives "Body", and a name without a prefix comes back whole.
// The result is a view into name.
std::string_view localName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child whose local name is name.
const pt::ptree* child(const pt::ptree& t, std::string_view name) {
  for (const auto& [k, v] : t) {
    if (localName(k) == name) return &v;
  }
  // A non-null result points into t and is valid only as long as that tree is.
  return nullptr;
}

// A missing element and an empty one both give an empty string; a caller that must tell them apart
// has to use child.
std::string text(const pt::ptree& t, std::string_view name) {
  const pt::ptree* c = child(t, name);
  return c ? c->data() : std::string();
}

// ref resolved against base; none when either does not parse.
Result<URL> resolve(const URL& base, std::string_view ref) {
  // The views point into these strings.
  const std::string baseText = base.String();
  const std::string refText(ref);
  // The base must be absolute, while ref may be either. With a base path of /desc/root.xml, the
  // ref "ctl" resolves to /desc/ctl and "/ctl" to /ctl. An empty ref is valid too and resolves to
  // the base.
  auto b = boost::urls::parse_uri(baseText);
  auto r = boost::urls::parse_uri_reference(refText);
  if (!b || !r) return Errorf("igd: cannot resolve %q against %q", ref, base.String());
  boost::urls::url out;
  if (auto res = boost::urls::resolve(*b, *r, out); !res) {
    return Errorf("igd: cannot resolve %q against %q", ref, base.String());
  }
  return platform::http::ParseURL(std::string_view(out.buffer()));
}

// Calls itself for embedded devices; readXML has already limited the nesting, which keeps the
// recursion shallow.
void readDevice(const pt::ptree& t, const URL& base, Device& d) {
  d.DeviceType = text(t, "deviceType");
  d.FriendlyName = text(t, "friendlyName");
  d.Manufacturer = text(t, "manufacturer");
  if (const pt::ptree* list = child(t, "serviceList")) {
    for (const auto& [k, v] : *list) {
      if (localName(k) != "service") continue;
      Service s;
      s.ServiceType = text(v, "serviceType");
      s.ServiceId = text(v, "serviceId");
      // A control URL that does not resolve stays empty: its actions fail.
      if (auto u = resolve(base, text(v, "controlURL"))) s.ControlURL = *u;
      d.Services.push_back(std::move(s));
    }
  }
  if (const pt::ptree* list = child(t, "deviceList")) {
    for (const auto& [k, v] : *list) {
      if (localName(k) != "device") continue;
      // The reference to the new element stays valid during the call, because the recursion
      // appends to that element's own vectors and not to d.Devices.
      readDevice(v, base, d.Devices.emplace_back());
    }
  }
}

// Works on one input character at a time and never rescans its output, so the ampersands it writes
// are not escaped again.
std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

HTTPClientPtr defaultHTTPClient() {
  // One shared wrapper, built on first use. Each request makes its own platform client inside, so
  // concurrent calls share no client state.
  static const HTTPClientPtr c = std::make_shared<const HTTPClient>(HTTPClient{
      [](const Context& ctx, platform::http::Request& req) {
        platform::http::Client hc;
        return hc.Do(ctx, req);
      }});
  return c;
}

Result<std::string> readBody(platform::http::Response& resp) {
  // Asking for one byte more than the limit tells a body of exactly 262144 bytes, which is
  // accepted, from a longer one. The body is closed before the result is examined, so a failed
  // read closes it too.
  auto body = platform::http::ReadAll(*resp.body, kMaxXMLBytes + 1);
  (void)resp.body->Close();  // read as far as it matters
  if (!body) return body.error();
  if (body->size() > kMaxXMLBytes) return NewError("igd: response too large");
  return body;
}

}  // namespace

const ctxkey::Key<HTTPClientPtr>& HTTPClientKey() {
  // A function-local static: all callers get the same key object, whichever of them comes first.
  static const auto k = ctxkey::Key<HTTPClientPtr>::New("portmapper.upnpHTTPClient");
  return k;
}

void Device::VisitServices(const std::function<void(const Service&)>& f) const {
  for (const Service& s : Services) f(s);
  for (const Device& d : Devices) d.VisitServices(f);
}

Result<RootDevice> ParseRootDevice(std::string_view xml, const URL& loc) {
  auto tree = readXML(xml);
  if (!tree) return tree.error();
  // The parsed tree's top node is nameless and holds the document element as a child, so "root" is
  // looked up beneath it.
  const pt::ptree* root = child(*tree, "root");
  if (!root) return NewError("igd: description has no root element");
  const pt::ptree* dev = child(*root, "device");
  if (!dev) return NewError("igd: description has no device");
  RootDevice rd;
  rd.URLBase = loc;
  if (std::string base = text(*root, "URLBase"); !base.empty()) {
    // Taken only with both scheme and host, since control URLs are resolved against it; a relative
    // or unreadable URLBase leaves loc in place. This must be settled before readDevice, which
    // resolves as it goes.
    if (auto u = platform::http::ParseURL(base); u && !u->scheme.empty() && !u->host.empty()) rd.URLBase = *u;
  }
  readDevice(*dev, rd.URLBase, rd.Device);
  return rd;
}

Result<RootDevice> FetchRootDevice(const Context& ctx, const URL& loc) {
  HTTPClientPtr http = HTTPClientKey().Value(ctx);
  if (!http) http = defaultHTTPClient();
  auto req = platform::http::NewRequest("GET", loc.String());
  if (!req) return req.error();
  auto resp = http->Do(ctx, *req);
  if (!resp) return resp.error();
  // Read before the status is looked at, so the body is closed on every path. An oversized error
  // page is therefore reported by its size and not by its status.
  auto body = readBody(*resp);
  if (!body) return body.error();
  if (resp->status_code != 200) return Errorf("igd: got response status %s from %q", resp->status, loc.String());
  return ParseRootDevice(*body, loc);
}

std::string SOAPFaultError::Message() const {
  return platform::Sprintf("SOAP fault. Code: %s | Explanation: %s | Detail: %s", FaultCode, FaultString, DetailXML);
}

std::pair<UPnPErrorDetail, bool> ParseUPnPError(std::string_view detailXML) {
  auto tree = readXML(detailXML);
  // Exactly one top-level node is accepted; a comment beside the element counts as a second one
  // and makes the result "not found".
  if (!tree || tree->size() != 1) return {{}, false};
  const auto& [name, el] = tree->front();
  if (localName(name) != "UPnPError") return {{}, false};
  UPnPErrorDetail d;
  const std::string code = text(el, "errorCode");
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), d.Code);
  // The whole text must be one integer that fits an int: "718" is accepted, "718x" leaves
  // characters over, and a value out of range sets ec. A missing description is no failure and
  // stays empty.
  if (code.empty() || ec != std::errc() || p != code.data() + code.size()) return {{}, false};
  d.Description = text(el, "errorDescription");
  return {d, true};
}

// Only the argument values and the service type are escaped. The action and the argument names are
// written as they stand, so callers must pass valid XML element names.
std::string BuildSOAPRequest(std::string_view serviceType, std::string_view action,
                             const std::vector<std::pair<std::string, std::string>>& args) {
  std::string b =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  b += action;
  b += " xmlns:u=\"";
  b += escapeXML(serviceType);
  b += "\">";
  for (const auto& [k, v] : args) {
    b += "<" + k + ">" + escapeXML(v) + "</" + k + ">";
  }
  b += "</u:";
  b += action;
  b += "></s:Body></s:Envelope>\r\n";
  return b;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseSOAPResponse(std::string_view xml,
                                                                          std::string_view action) {
  auto tree = readXML(xml);
  if (!tree) return tree.error();
  const pt::ptree* env = child(*tree, "Envelope");
  const pt::ptree* body = env ? child(*env, "Body") : nullptr;
  if (!body) return NewError("igd: SOAP answer has no body");
  // Looked for before the reply element, so an answer holding both counts as a fault.
  if (const pt::ptree* fault = child(*body, "Fault")) {
    std::string detailXML;
    if (const pt::ptree* detail = child(*fault, "detail")) {
      std::ostringstream out;
      for (const auto& [k, v] : *detail) {
        if (k == "<xmlattr>" || k == "<xmlcomment>") continue;
        // Written as the children of a wrapper: at the top level the writer
        // writes its node's children, here the one element.
        // push_back, not add_child: an element name holding '.' is no path.
        pt::ptree wrapper;
        wrapper.push_back(std::make_pair(k, v));
        // The level of -1 keeps the nameless wrapper from getting a tag of its own. The text is
        // written anew from the tree, so it can differ from the device's bytes in white space, but
        // the element keeps its prefix, which ParseUPnPError ignores.
        pt::xml_parser::write_xml_element(out, std::string(), wrapper, -1, pt::xml_writer_settings<std::string>());
        break;
      }
      detailXML = out.str();
    }
    return platform::Error(std::make_shared<const SOAPFaultError>(text(*fault, "faultcode"),
                                                                  text(*fault, "faultstring"), std::move(detailXML)));
  }
  // For the action "GetExternalIPAddress" the element wanted is "GetExternalIPAddressResponse". If
  // it has no children the result is an empty list, which is a success.
  const std::string want = std::string(action) + "Response";
  const pt::ptree* reply = child(*body, want);
  if (!reply) return Errorf("igd: SOAP answer has no %s", want);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : *reply) {
    if (k == "<xmlattr>" || k == "<xmlcomment>") continue;
    // Order and duplicates are kept; only the child's own text is taken, not that of elements
    // nested in it.
    out.emplace_back(std::string(localName(k)), v.data());
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ServiceClient::PerformAction(
    const Context& ctx, std::string_view action, const std::vector<std::pair<std::string, std::string>>& args) const {
  // A null http_ means the plain client. Unlike FetchRootDevice, this does not look for a client
  // in the context.
  HTTPClientPtr http = http_ ? http_ : defaultHTTPClient();
  auto req = platform::http::NewRequest("POST", control_.String(),
                                        platform::http::StringBody(BuildSOAPRequest(serviceType_, action, args)));
  if (!req) return req.error();
  req->header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  // The quotation marks are part of the header's value, around the service type, a "#" and the
  // action.
  req->header.Set("SOAPAction", platform::Sprintf("\"%s#%s\"", serviceType_, action));
  auto resp = http->Do(ctx, *req);
  if (!resp) return Errorf("igd: %s: %w", action, resp.error());
  auto body = readBody(*resp);
  if (!body) return Errorf("igd: %s: %w", action, body.error());
  // Parsed whatever the status, because a device sends its fault along with an error status. The
  // fault is returned unwrapped, while transport errors get the action's name in front. An error
  // answer that is not SOAP yields the reader's error; the status is reported only when a readable
  // reply came without a 200.
  auto parsed = ParseSOAPResponse(*body, action);
  // A fault comes with an error status; anything else needs a 200.
  if (!parsed || resp->status_code == 200) return parsed;
  return Errorf("igd: %s: HTTP %s", action, resp->status);
}

}  // namespace vd::portmapper::igd
