// JSON for the system's records and free-form values.
//
//   std::string body = json::Marshal(resp);                 // compact
//   std::string pretty = json::MarshalIndent(st, "", "  ");  // indented
//   if (Error err = json::Unmarshal(body, req)) return err;
//
// Records are declared once with VD_JSON_RECORD (record.h); codec.h describes
// how every other type is written and read, list.h the nil-able List and Map,
// view.h the read-only views, value.h free-form values.
// Decoding parses the whole input first (document.h): a syntax error leaves the
// target untouched. It then decodes into the target as it stands (members the
// input lacks keep their values) and reports the first type mismatch, after
// decoding the rest.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/codec.h"
#include "platform/json/document.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace vd::platform::json {

namespace detail {
void ReportEncodeFailure(const Error& err);
}

// Encodes v into out (appending); fails on values that have no JSON form (NaN,
// infinities, invalid raw JSON, a year outside 0..9999, a custom encoder's
// error).
template <class T>
Error MarshalTo(std::string& out, const T& v, WriteOptions opts = {}) {
  Writer w(out, opts);
  Encode(w, v);
  return w.error();
}

// The compact encoding of v. For values that always encode; a failure (see
// MarshalTo) is reported as a bug and gives "null".
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  if (Error err = MarshalTo(out, v)) {
    detail::ReportEncodeFailure(err);
    return "null";
  }
  return out;
}

// The encoding with one element or member per line: each line after the first
// starts with prefix, followed by one indent per nesting level.
template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (Error err = MarshalTo(out, v, WriteOptions{prefix, indent, true})) {
    detail::ReportEncodeFailure(err);
    return "null";
  }
  return out;
}

// Decodes a parsed value into v (for custom UnmarshalJSON code).
template <class T>
Error Unmarshal(const Node& n, T& v) {
  Decoder d;
  Decode(d, n, v);
  return d.error();
}

// Parses data and decodes it into v.
template <class T>
Error Unmarshal(std::string_view data, T& v) {
  Document doc;
  if (Error err = doc.Parse(data)) return err;
  return Unmarshal(doc.Root(), v);
}

}  // namespace vd::platform::json
