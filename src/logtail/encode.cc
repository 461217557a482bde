/*
 * Writes strings into log entries and inspects finished JSON lines without rebuilding them. The
 * checks parse into a caller-owned document, refuse objects with repeated names, and then report
 * byte offsets, so a caller can cut or splice the original text. Both checkObject and
 * readStoredEntry go through parseObject, and so agree on what a valid line is. Offsets refer to
 * the text passed in and mean nothing for another string.
 */
#include "logtail/encode.h"

#include <algorithm>
#include <vector>

#include "platform/json/writer.h"

namespace vd::logtail {

using platform::json::Kind;
using platform::json::Node;

void appendJSONString(std::string& dst, std::string_view s) {
  platform::json::Writer w(dst, {.prefix = {}, .indent = {}, .indented = false, .escape_html = false,
                                 .minimal_escaping = true});
  w.String(s);
}

void appendTruncatedString(std::string& dst, std::string_view s, size_t n) {
  size_t keep = s.size();
  if (keep > n) {
    keep = n;
    while (keep > 0 && (static_cast<uint8_t>(s[keep]) & 0xC0) == 0x80) --keep;
    if (keep > 0 && (static_cast<uint8_t>(s[keep - 1]) & 0xC0) == 0xC0) --keep;
  }
  appendJSONString(dst, s.substr(0, keep));
  if (keep == s.size()) return;
  // The quote is reopened to put the mark inside the string. For "abcdefghij" with n = 4 the
  // result is "abcd…+6"; the mark itself does not count towards n.
  dst.pop_back();  // the closing quote
  dst += "\xE2\x80\xA6+";
  dst += std::to_string(s.size() - keep);
  dst += '"';
}

void trimRight(std::string& s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.pop_back();
}

void trimBoth(std::string& s, std::string_view set) {
  // Trimming the right end first means that a string made only of bytes in set is already empty
  // when the leading scan starts.
  trimRight(s, set);
  size_t i = 0;
  while (i < s.size() && set.find(s[i]) != std::string_view::npos) ++i;
  s.erase(0, i);
}

void appendWithoutNewlines(std::string& dst, std::string_view s) {
  // Copies the run before each newline and steps past it: "a\nb\n" appends "a", then "b", then an
  // empty rest. The view is a by-value copy, so the caller's is not moved.
  for (size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n')) {
    dst.append(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  dst.append(s);
}

namespace {

size_t endOf(const Node& n) { return n.Offset() + n.Raw().size(); }

// No object at or below n repeats a member name. Small objects compare
// pairwise, larger ones sort their names.
bool uniqueNames(const Node& n, std::vector<std::string_view>& scratch) {
  if (n.kind() == Kind::kArray) {
    for (Node e : n.Elements()) {
      if (!uniqueNames(e, scratch)) return false;
    }
    return true;
  }
  if (n.kind() != Kind::kObject) return true;
  const size_t first = scratch.size();
  for (auto m : n.Members()) scratch.push_back(m.key);
  // Taken only after all names are pushed, since growing the vector would invalidate an earlier
  // iterator.
  auto begin = scratch.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(begin, scratch.end());
  // Sorting puts equal names side by side: b, a, b becomes a, b, b, and the neighbours match.
  const bool unique = std::adjacent_find(begin, scratch.end()) == scratch.end();
  // Dropped before descending, so nested objects reuse the same space and every return leaves none
  // of this object's names behind.
  scratch.resize(first);
  if (!unique) return false;
  for (auto m : n.Members()) {
    if (!uniqueNames(m.value, scratch)) return false;
  }
  return true;
}

bool parseObject(platform::json::Document& doc, std::string_view text) {
  if (doc.Parse(text)) return false;
  if (doc.Root().kind() != Kind::kObject) return false;
  // One per thread, keeping its capacity between calls so that later checks need not allocate.
  thread_local std::vector<std::string_view> scratch;
  scratch.clear();
  return uniqueNames(doc.Root(), scratch);
}

}  // namespace

bool checkObject(platform::json::Document& doc, std::string_view text, ObjectShape* shape) {
  *shape = {};
  if (!parseObject(doc, text)) return false;
  for (auto m : doc.Root().Members()) {
    // Names are already known to be unique, so the first match is the only one.
    if (m.key != "logtail") continue;
    shape->hasLogtail = true;
    shape->nameBegin = m.key_node.Offset();
    shape->valueBegin = m.value.Offset();
    shape->valueEnd = endOf(m.value);
    break;
  }
  return true;
}

bool readStoredEntry(platform::json::Document& doc, std::string_view line, std::string* authID, size_t* cutBegin,
                     size_t* cutEnd) {
  authID->clear();
  *cutBegin = *cutEnd = 0;
  if (!parseObject(doc, line)) return false;
  Node lt = doc.Root().Find("logtail");
  // A line without the member is still a stored entry: true, with no auth ID and an empty cut.
  if (!lt) return true;
  if (lt.kind() != Kind::kObject) return false;
  size_t prevEnd = lt.Offset() + 1;  // just after the opening brace
  const size_t count = lt.Size();
  size_t index = 0;
  for (auto m : lt.Members()) {
    if (m.key == "auth_id") {
      if (m.value.kind() != Kind::kString) return false;
      *authID = std::string(m.value.Text());
      // The cut must take exactly one comma. In {"auth_id":"x","a":1} it takes the comma after the
      // value, leaving {"a":1}. In {"a":1,"auth_id":"x"} it starts after the 1 and takes the comma
      // before. A lone member has no comma, and the cut leaves {}.
      if (index == 0 && count > 1) {
        // The first of several: the member, the space after it and its comma.
        size_t end = endOf(m.value);
        while (end < line.size() && (line[end] == ' ' || line[end] == '\t' || line[end] == '\r' || line[end] == '\n'))
          ++end;
        if (end < line.size() && line[end] == ',') ++end;
        *cutBegin = lt.Offset() + 1;
        *cutEnd = end;
      } else {
        // From the end of the token before it, so its comma goes too.
        *cutBegin = prevEnd;
        *cutEnd = endOf(m.value);
      }
      return true;
    }
    prevEnd = endOf(m.value);
    ++index;
  }
  return true;
}

}  // namespace vd::logtail
