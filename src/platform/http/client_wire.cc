/*
 * Builds the bytes of an HTTP/1.1 request head and body chunks, and turns parsed response heads
 * into decisions and Response values. RequestFraming picks how the body is delimited; its result
 * goes into RequestHead::framing, from which AppendRequestHead writes Content-Length or
 * Transfer-Encoding. That function checks the whole head before it appends a byte, so a refused
 * head leaves the caller's buffer as it was. On the way back, DecideResponse and ResponseFromHead
 * work on a Head that was already parsed, and ParseHead gets one from plain bytes by running the
 * parser over an in-memory connection.
 */
#include "platform/http/client_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/fmt/fmt.h"

namespace vd::platform::http::wire {

namespace {

// Bytes that may not stand in a request target or a Host: white space and
// controls would end or split the request line or field.
bool HasSpaceOrControl(std::string_view s) {
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and fall
  // under the c <= ' ' test.
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

// A field value may hold tab and any other byte from space on, except DEL;
// CR and LF are written as spaces.
bool ValidFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

// Connection and Proxy-Connection carry a comma-separated list of tokens,
// which servers check: anything else there would make them refuse the head.
bool IsListField(std::string_view key) { return key == "Connection" || key == "Proxy-Connection"; }

// Empty items are allowed, so "", "a," and ", close" pass. Blanks around an item are cut first, CR
// and LF among them because they go out as spaces, but inside an item they make it a non-token:
// "keep alive" is refused.
bool ValidTokenList(std::string_view v) {
  size_t i = 0;
  while (i <= v.size()) {
    size_t comma = v.find(',', i);
    std::string_view item = v.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    size_t b = item.find_first_not_of(" \t\r\n");
    if (b != std::string_view::npos) {
      size_t e = item.find_last_not_of(" \t\r\n");
      if (!IsToken(item.substr(b, e - b + 1))) return false;
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return true;
}

// Fields the head writes itself.
bool Replaced(std::string_view key) {
  // The comparison is exact in case, so it counts on keys in their canonical spelling.
  return key == "Host" || key == "Content-Length" || key == "Transfer-Encoding";
}

// Writes the value as it stands, without turning CR or LF into spaces, so the value must have been
// checked before.
void AppendField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(": ").append(value).append("\r\n");
}

}  // namespace

BodyFraming RequestFraming(std::string_view method, bool has_body, int64_t content_length, int64_t body_len) {
  if (has_body) {
    // A content_length of 0 with a body counts as not declared: (0, 12) gives 12, (0, 0) gives 0,
    // and (0, -1) leaves no length at all, so the body goes chunked.
    int64_t length = content_length > 0 ? content_length : body_len;
    return length < 0 ? BodyFraming{-1, true} : BodyFraming{length, false};
  }
  if (method == "POST" || method == "PUT" || method == "PATCH") return {0, false};
  return {};
}

Error AppendRequestHead(std::string& out, const RequestHead& h) {
  // The checks come before the first append; moving one below it would leave half a head in out on
  // failure. An empty target is refused, an empty host is not.
  if (!IsToken(h.method)) return Errorf("net/http: invalid method %q", h.method);
  if (h.target.empty() || HasSpaceOrControl(h.target)) return Errorf("net/http: invalid request target %q", h.target);
  if (HasSpaceOrControl(h.host)) return Errorf("http: invalid Host header %q", h.host);
  if (h.header) {
    for (const auto& [key, values] : *h.header) {
      if (!IsToken(key)) return Errorf("net/http: invalid header field name %q", key);
      for (const std::string& v : values) {
        if (!ValidFieldValue(v) || (IsListField(key) && !ValidTokenList(v))) {
          return Errorf("net/http: invalid header field value for %q", key);
        }
      }
    }
  }
  if (!ValidFieldValue(h.proxy_authorization)) {
    return NewError("net/http: invalid header field value for \"Proxy-Authorization\"");
  }

  out.append(h.method).append(" ").append(h.target).append(" HTTP/1.1\r\n");
  AppendField(out, "Host", h.host);
  // Collected in a header of its own, so the caller's stays unchanged and the Set calls below can
  // override what was copied.
  Header fields;
  if (h.header) {
    for (const auto& [key, values] : *h.header) {
      if (Replaced(key)) continue;
      for (const std::string& v : values) fields.Add(key, v);
    }
  }
  if (h.close && !fields.Has("Connection")) fields.Set("Connection", "close");
  // Set, not Add: it replaces a Proxy-Authorization copied from the caller's fields, so one value
  // goes out.
  if (!h.proxy_authorization.empty()) fields.Set("Proxy-Authorization", std::string(h.proxy_authorization));
  // Chunked wins over a length, so the two fields are not sent together. With the default framing
  // {-1, false} neither is written.
  if (h.framing.chunked) {
    fields.Set("Transfer-Encoding", "chunked");
  } else if (h.framing.length >= 0) {
    fields.Set("Content-Length", std::to_string(h.framing.length));
  }
  fields.WriteTo(out);
  out += "\r\n";
  return {};
}

void AppendChunk(std::string& out, std::span<const uint8_t> data) {
  if (data.empty()) return;  // an empty chunk would end the body
  char size[24];
  // The size is in hex: 300 bytes give "12c". A 64-bit size takes at most 16 digits, which with CR
  // LF and the end byte fit in 24.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out += size;
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  out += "\r\n";
}

ResponseDecision DecideResponse(const Head& head, bool close_requested) {
  // Must come before the range test below, which 101 would also satisfy.
  if (head.status == StatusSwitchingProtocols) return {ResponseKind::kUpgrade, false};
  if (head.status >= 100 && head.status < 200) return {ResponseKind::kInterim, false};
  return {ResponseKind::kFinal, head.keep_alive && !close_requested && !head.body_to_eof};
}

Response ResponseFromHead(Head&& head) {
  Response resp;
  resp.status_code = head.status;
  resp.status = std::to_string(head.status) + " " + head.reason;
  resp.proto_major = head.major;
  resp.proto_minor = head.minor;
  resp.proto = "HTTP/" + std::to_string(head.major) + "." + std::to_string(head.minor);
  resp.header = std::move(head.header);
  resp.content_length = head.content_length ? static_cast<int64_t>(*head.content_length) : -1;
  resp.chunked = head.chunked;
  // Reflects the server's side alone; a close the client asked for enters through DecideResponse.
  resp.close = !head.keep_alive;
  return resp;
}

namespace {

// Gives the bytes in one read, then the end of the stream.
class BytesConn final : public net::Conn {
 public:
  // Keeps a view, so the bytes must outlive the connection.
  explicit BytesConn(std::string_view bytes) : rest_(bytes) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (rest_.empty()) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t>) override { return {0, net::ErrClosed}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return {}; }
  net::NetAddr RemoteAddr() const override { return {}; }
  size_t Unread() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

}  // namespace

Result<Head> ParseHead(std::string_view bytes, bool request, bool no_body, size_t* used) {
  BytesConn conn(bytes);
  ConnReader rd(&conn);
  std::unique_ptr<MessageParser> p = MessageParser::New(request, 1 << 20, no_body);
  // On failure *used is left untouched.
  if (Error err = p->ReadHead(rd)) return err;
  // What the reader holds, and what it has not read yet, is past the head.
  if (used) *used = bytes.size() - rd.Buffered().size() - conn.Unread();
  return std::move(p->head());
}

}  // namespace vd::platform::http::wire
