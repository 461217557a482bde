// The HTTP side of a relay connection, without the connection: the upgrade
// request, reading one response through the caller's buffered reader (so
// that bytes read past it stay there for the DERP client), and the relay key
// that a relay's certificate chain may carry for fast start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bufio/bufio.h"
#include "platform/error/error.h"
#include "types/key/node.h"
#include "veldcfg/derpmap.h"

namespace vd::derphttp {

using platform::Error;
using platform::Result;

// Marks an error of the HTTP upgrade step; the text and the cause are the
// wrapped error's.
Error UpgradeError(Error err);
bool IsUpgradeError(const Error& err);

// "%s://%s/derp" for a node: "https", or "http" for plain HTTP; the host
// part (URLHost) is the node's host name (an IPv6 literal in brackets), with
// ":port" when DERPPort is neither 0 nor the scheme's default.
std::string URLString(const veldcfg::DERPNode& node, bool use_https);
std::string URLHost(const veldcfg::DERPNode& node, bool use_https);

// Whether every byte of host may appear in an HTTP Host header: letters,
// digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~ (and not empty).
bool ValidHostHeader(std::string_view host);

struct UpgradeRequestOptions {
  std::string host;        // the Host header
  std::string ideal_node;  // sent as Ideal-Node when not empty
  bool fast_start = false;
};
// The request head for "/derp", or "http: invalid Host header" for a host
// that cannot be written as one.
Result<std::string> UpgradeRequest(const UpgradeRequestOptions& o);

struct ResponseHead {
  int status = 0;
  std::string status_text;  // "101 Switching Protocols"
  std::string body;         // the first bytes of the body, when asked for
};

// Reads one response head from br; the head must fit br's buffer. With
// max_body > 0, also up to that many bytes of the body (a response that
// carries one). Bytes after what was read stay in br.
Result<ResponseHead> ReadResponse(platform::bufio::Reader& br, size_t max_body);

// What a relay's certificate chain says of fast start: the first
// certificate whose common name is "derpkey" and 64 hex digits of a key,
// and whose serial number has at most 8 bits, gives the protocol version
// (the serial) and the relay key. Version 0 and the zero key when none does.
struct MetaCert {
  int version = 0;
  key::NodePublic key;
};
MetaCert ParseMetaCert(const std::vector<std::string>& der_certs);

}  // namespace vd::derphttp
