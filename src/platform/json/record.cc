/*
 * Turns tables of field descriptions into JSON encoding, decoding, comparison and deep copy on
 * untyped object pointers. BuildRecord makes a table from declarations, and Flatten resolves its
 * embedded records into a flat member list. EncodeRecord and DecodeRecord walk that list, while
 * RecordEqual and RecordDeepCopy go by the unflattened fields. Decoding carries on after a
 * failure, with the Decoder keeping the first error. The remaining functions convert base64,
 * floats, times and durations for the field codecs.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/demangle/demangle.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"

namespace vd::platform::json {

namespace {

// Walks depth first with path as one shared stack that each member copies. out and depth grow
// together, so depth[i] counts the embedding steps that lead to out[i].
void FlattenInto(const RecordInfo& info, std::vector<const FieldInfo*>& path, std::vector<RecordInfo::Member>& out,
                 std::vector<size_t>& depth) {
  for (const FieldInfo& f : info.fields) {
    if (f.flags & kSkip) continue;
    if (f.flags & kEmbed) {
      path.push_back(&f);
      FlattenInto(f.embedded(), path, out, depth);
      path.pop_back();
      continue;
    }
    out.push_back(RecordInfo::Member{&f, path, strings::Lower(f.key)});
    depth.push_back(path.size());
  }
}

// The object that holds a flattened member, from the outermost record: for
// reading (a side record that is absent reads as its defaults) or for
// writing (an absent side record is made).
const void* ReadOwner(const RecordInfo::Member& m, const void* obj) {
  for (const FieldInfo* step : m.path) {
    const void* member = step->member(const_cast<void*>(obj));
    // Without side_read, the address of the embedded field is itself the next owner.
    obj = step->side_read ? step->side_read(member) : member;
  }
  return obj;
}
void* WriteOwner(const RecordInfo::Member& m, void* obj) {
  for (const FieldInfo* step : m.path) {
    void* member = step->member(obj);
    obj = step->side_write ? step->side_write(member) : member;
  }
  return obj;
}

}  // namespace

// An absent tag and a tag with an empty value look the same here: both give an empty view.
std::string_view FieldInfo::Tag(std::string_view tag_name) const {
  for (const FieldTag& t : tags) {
    if (t.name == tag_name) return t.value;
  }
  return {};
}

void RecordInfo::Flatten() {
  std::vector<const FieldInfo*> path;
  std::vector<Member> all;
  std::vector<size_t> depth;
  FlattenInto(*this, path, all, depth);
  // When an embedded record brings a key that is already there, the shallower
  // field wins, then the first declared.
  members.clear();
  for (size_t i = 0; i < all.size(); ++i) {
    bool shadowed = false;
    for (size_t j = 0; j < all.size() && !shadowed; ++j) {
      if (j == i || all[j].field->key != all[i].field->key) continue;
      shadowed = depth[j] < depth[i] || (depth[j] == depth[i] && j < i);
    }
    // The move empties all[i].path, but later rounds still compare against this entry. They can,
    // because the raw field pointer survives a move and the depth is kept in its own vector.
    if (!shadowed) members.push_back(std::move(all[i]));
  }
}

// hint is where the last match left off, so keys arriving in member order match on the first
// comparison. It wraps: with 4 members and hint 3, k = 2 gives 3 + 2 - 4 = 1. A miss leaves hint
// alone.
const RecordInfo::Member* RecordInfo::Lookup(std::string_view key, size_t& hint) const {
  size_t n = members.size();
  if (n == 0) return nullptr;
  if (hint >= n) hint = 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = hint + k < n ? hint + k : hint + k - n;
    if (members[i].field->key == key) {
      hint = i + 1;
      return &members[i];
    }
  }
  // Runs only after no member matched exactly, so an exact key beats one that differs in case,
  // wherever the two stand.
  for (size_t i = 0; i < n; ++i) {
    if (strings::EqualFold(key, members[i].folded_key)) {
      hint = i + 1;
      return &members[i];
    }
  }
  return nullptr;
}

void Decoder::TypeError(std::string_view what, std::string_view type) {
  if (err_) return;
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (record != nullptr && !path.empty()) {
    msg += " into record field ";
    msg += record->name;
    // record is the innermost record being decoded, but path also holds the keys of the records
    // around it. A bad "b" in an Inner held by member "a" reads "Inner.a.b".
    for (std::string_view p : path) {
      msg += '.';
      msg += p;
    }
  } else {
    msg += " into value";
  }
  msg += " of type ";
  msg += type;
  err_ = NewError(std::move(msg));
}

void Decoder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

namespace detail {

// decls must end with an entry whose member is null.
RecordInfo BuildRecord(std::string_view name, const FieldDecl* decls, RecordOptions options) {
  RecordInfo info;
  info.name = name;
  info.options = options;
  for (const FieldDecl* d = decls; d->member != nullptr; ++d) {
    FieldInfo f;
    static_cast<FieldFuncs&>(f) = *d;
    const FieldSpec& fspec = d->fspec;
    // An explicit but empty key falls back to the declared name.
    f.key = std::string(fspec.has_key && !fspec.key.empty() ? fspec.key : d->name);
    f.flags = fspec.flags;
    // A skipped field leaves the JSON member list but stays in fields, so equality and deep copy
    // still cover it.
    if (fspec.has_key && fspec.key == "-") f.flags |= kSkip;
    f.tags.assign(fspec.tags, fspec.tags + fspec.ntags);
    bool plain = std::all_of(f.key.begin(), f.key.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    });
    // A key such as "a&b" leaves quoted_key empty, which sends EncodeRecord through Key instead.
    if (plain) f.quoted_key = '"' + f.key + '"';
    if (!(f.flags & kEmbed)) {
      f.embedded = nullptr;  // a record member that is not embedded is an object of its own
    } else if (f.embedded == nullptr) {
      Fatal("json: embedded field " + std::string(name) + "." + f.key + " is not a record");
    }
    info.fields.push_back(std::move(f));
  }
  // Members point into info.fields, so every field must be in place first: a later push_back could
  // move them.
  info.Flatten();
  return info;
}

void EncodeRecord(Writer& w, const RecordInfo& info, const void* obj) {
  w.BeginObject();
  for (const RecordInfo::Member& m : info.members) {
    const FieldInfo& f = *m.field;
    const void* member = f.member(const_cast<void*>(ReadOwner(m, obj)));
    if (f.omit && f.omit(member)) continue;
    if (f.quoted_key.empty()) {
      w.Key(f.key);
    } else {
      w.QuotedKey(f.quoted_key);
    }
    f.encode(w, member, f.flags);
  }
  w.EndObject();
}

// Members that the object doesn't name keep their values, and a failure can leave obj partly
// changed.
void DecodeRecord(Decoder& d, const RecordInfo& info, void* obj, const Node& n) {
  if (n.kind() != Kind::kObject) return d.TypeError(n, info.name);
  const RecordInfo* outer = d.record;
  d.record = &info;
  size_t hint = 0;
  for (const Node::Member& member : n.Members()) {
    const RecordInfo::Member* m = info.Lookup(member.key, hint);
    if (m == nullptr) {
      if (info.options.disallow_unknown) d.Fail(NewError("json: unknown field \"" + std::string(member.key) + "\""));
      continue;
    }
    d.path.push_back(m->field->key);
    // WriteOwner runs only for a key that was found, so an absent side record is made only when
    // one of its members appears.
    m->field->decode(d, member.value, m->field->member(WriteOwner(*m, obj)), m->field->flags);
    d.path.pop_back();
  }
  d.record = outer;
}

// skip lists declared field names, not JSON keys.
bool RecordEqual(const RecordInfo& info, const void* a, const void* b, std::initializer_list<std::string_view> skip) {
  for (const FieldInfo& f : info.fields) {
    if (std::find(skip.begin(), skip.end(), f.name) != skip.end()) continue;
    if (!f.equal(f.member(const_cast<void*>(a)), f.member(const_cast<void*>(b)))) return false;
  }
  return true;
}

void RecordDeepCopy(const RecordInfo& info, const void* src, void* dst) {
  for (const FieldInfo& f : info.fields) {
    // A field without deep_copy is left as dst already has it.
    if (f.deep_copy) f.deep_copy(f.member(const_cast<void*>(src)), f.member(dst));
  }
}

// Reorders the caller's vector. Keys compare as text, so "10" comes before "9".
void EncodeSortedMembers(Writer& w, std::vector<std::pair<std::string, const void*>>& members,
                         void (*encode)(Writer&, const void*, uint32_t), uint32_t flags) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    encode(w, v, flags);
  }
  w.EndObject();
}

std::string DemangledName(const char* mangled) {
  std::string name = Demangle(mangled);
  // Drop namespaces: "vd::key::NodePublic" reads "NodePublic".
  size_t template_start = name.find('<');
  // Searching back from the first '<' leaves template arguments alone: "a::List<b::X>" becomes
  // "List<b::X>".
  size_t colon = name.rfind("::", template_start);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

namespace {

// Differs from the -1 of invalid characters, so '=' passes the first check and is judged by its
// place in the quad.
constexpr int8_t kPad = -2;
struct Base64Table {
  int8_t v[256];
  constexpr Base64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    v[static_cast<uint8_t>('=')] = kPad;
  }
};
constexpr Base64Table kBase64Values;

// Decodes into out (room for in.size() / 4 * 3 bytes); returns the length or -1.
long DecodeBase64To(std::string_view in, uint8_t* out) {
  uint8_t* o = out;
  int8_t quad[4];
  int n = 0;
  bool done = false;
  for (char ch : in) {
    // Line breaks are skipped anywhere, even after the padding that otherwise ends the input.
    if (ch == '\r' || ch == '\n') continue;
    if (done) return -1;
    int8_t v = kBase64Values.v[static_cast<uint8_t>(ch)];
    if (v == -1) return -1;
    quad[n++] = v;
    if (n < 4) continue;
    n = 0;
    int a = quad[0], b = quad[1], c = quad[2], d = quad[3];
    if (a < 0 || b < 0) return -1;
    if (c == kPad) {
      // Bits that no output byte uses must be zero: "QQ==" (16, 16) gives 65, while "QR==" (16,
      // 17) fails since 17 & 15 is 1.
      if (d != kPad || (b & 15) != 0) return -1;
      *o++ = static_cast<uint8_t>(a << 2 | b >> 4);
      done = true;
    } else if (d == kPad) {
      if (c < 0 || (c & 3) != 0) return -1;
      *o++ = static_cast<uint8_t>(a << 2 | b >> 4);
      *o++ = static_cast<uint8_t>((b & 15) << 4 | c >> 2);
      done = true;
    } else {
      if (c < 0) return -1;
      *o++ = static_cast<uint8_t>(a << 2 | b >> 4);
      *o++ = static_cast<uint8_t>((b & 15) << 4 | c >> 2);
      *o++ = static_cast<uint8_t>((c & 3) << 6 | d);
    }
  }
  // A partly filled quad fails; empty input gives length 0.
  return n == 0 ? o - out : -1;
}

template <class Out>
bool DecodeBase64Into(std::string_view in, Out& out) {
  // An upper bound, since padding and line breaks yield no bytes; the second resize trims it.
  out.resize(in.size() / 4 * 3);
  long n = DecodeBase64To(in, reinterpret_cast<uint8_t*>(out.data()));
  if (n < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

}  // namespace

bool DecodeBase64(std::string_view in, std::string& out) { return DecodeBase64Into(in, out); }
bool DecodeBase64(std::string_view in, std::vector<uint8_t>& out) { return DecodeBase64Into(in, out); }

namespace {
template <class T>
bool ParseFloatOf(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc()) return true;
  // Also catches empty text, which passes the end check above because nothing was there to
  // consume.
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: an underflow gives (signed) zero, an overflow fails.
  long double wide = 0;
  // The error code doesn't tell underflow from overflow, so the size is read from a wider type.
  // For a double, "1e-400" becomes 0 and "1e400" fails. If that is out of range too, the
  // exponent's sign decides.
  auto w = std::from_chars(s.data(), s.data() + s.size(), wide);
  bool tiny;
  if (w.ec == std::errc()) {
    tiny = std::fabs(wide) < 1;
  } else {
    size_t e = s.find_first_of("eE");
    tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
  }
  if (!tiny) return false;
  out = s.starts_with('-') ? -T(0) : T(0);
  return true;
}
}  // namespace

bool ParseFloat(std::string_view s, double& out) { return ParseFloatOf(s, out); }
bool ParseFloat(std::string_view s, float& out) { return ParseFloatOf(s, out); }

// On failure out is left empty, and the offset is the node's, not that of the bad character.
void DecodeBytes(Decoder& d, const Node& n, std::string& out) {
  if (!DecodeBase64(n.Text(), out)) {
    d.Fail(NewError("json: illegal base64 data in string at offset " + std::to_string(n.Offset())));
  }
}

void DecodeBytes(Decoder& d, const Node& n, std::vector<uint8_t>& out) {
  if (!DecodeBase64(n.Text(), out)) {
    d.Fail(NewError("json: illegal base64 data in string at offset " + std::to_string(n.Offset())));
  }
}

// t changes only on success.
Error ParseTime(std::string_view s, Time& t) {
  Result<Time> r = ParseRFC3339(s);
  if (!r.ok()) return r.error();
  t = *r;
  return Error();
}

Error FormatTime(Time t, std::string& out) {
  int year = t.Year();
  // Checked before appending, so a failure leaves out untouched.
  if (year < 0 || year > 9999) return NewError("json: time year outside of range [0,9999]");
  AppendRFC3339(out, t, true);
  return Error();
}

Error ParseDurationText(std::string_view s, Duration& d) {
  Result<Duration> r = ParseDuration(s);
  if (!r.ok()) return r.error();
  d = *r;
  return Error();
}

std::string DurationText(Duration d) { return d.String(); }

void ReportEncodeFailure(const Error& err) { ReportBug("json.Marshal", err.Message()); }

}  // namespace detail

}  // namespace vd::platform::json
