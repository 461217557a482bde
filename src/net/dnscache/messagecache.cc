/*
 * Caches the answer records of DNS responses by lower-case name and record type, and builds a new
 * reply for each query instead of storing the message. AddCacheEntry parses the answers,
 * decompressing names, before it touches shared state; ReplyFromCache takes a pointer to the entry
 * under the lock and writes the message after releasing it. lru_ holds the entries, latest use
 * first, and index_ holds iterators into it, so the two change together under mu_. KeyOf decides
 * for storing and replying alike which queries take part.
 */
#include "net/dnscache/messagecache.h"

#include "platform/fmt/fmt.h"

namespace vd::dnscache {

const platform::Error ErrNotCacheable = platform::NewError("question not cacheable");
const platform::Error ErrCacheMiss = platform::NewError("cache miss");

namespace {

using platform::Error;
using platform::Errorf;

uint16_t U16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

// Reads the name at off in msg, following compression pointers, into out
// (wire form, uncompressed) and, when text is given, its text form. Sets
// next to the first byte after the name where it stood. False for a name
// that runs past the message, loops, or is longer than 255 bytes.
bool ReadName(std::span<const uint8_t> msg, size_t off, std::vector<uint8_t>* out, std::string* text, size_t* next) {
  size_t pos = off;
  bool jumped = false;
  int jumps = 0;
  size_t wire = 0;
  for (;;) {
    if (pos >= msg.size()) return false;
    const uint8_t len = msg[pos];
    if ((len & 0xc0) == 0xc0) {
      // The jump limit is what ends a pointer loop: a pointer adds nothing to wire, so the
      // 255-byte limit would not stop it.
      if (pos + 1 >= msg.size() || ++jumps > 64) return false;
      if (!jumped) *next = pos + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: bytes c0 0c give 12, the
      // first byte after the header.
      pos = static_cast<size_t>((len & 0x3f) << 8 | msg[pos + 1]);
      continue;
    }
    if ((len & 0xc0) != 0) return false;
    if (pos + 1 + len > msg.size()) return false;
    wire += 1 + len;
    // wire counts the length bytes and the final zero: "example.com." is 1 + 7 + 1 + 3 + 1 = 13.
    if (wire > 255) return false;
    if (out) out->insert(out->end(), msg.begin() + static_cast<ptrdiff_t>(pos),
                         msg.begin() + static_cast<ptrdiff_t>(pos + 1 + len));
    if (len == 0) {
      if (!jumped) *next = pos + 1;
      if (text && text->empty()) text->push_back('.');
      return true;
    }
    if (text) {
      text->append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
      text->push_back('.');
    }
    pos += 1 + len;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The ID stays outside the key because it differs between queries for the same name and type. It
// serves to match a response to its query and to stamp a reply.
struct QueryKey {
  MessageCache::Key key;
  uint16_t id = 0;
};

// The key of a cacheable query: a standard query, not a response, not
// truncated, one question of class IN and no answer or authority records.
std::optional<QueryKey> KeyOf(std::span<const uint8_t> q) {
  if (q.size() < 12) return std::nullopt;
  const uint16_t flags = U16(q, 2);
  if ((flags & 0x8000) != 0 || ((flags >> 11) & 0xf) != 0 || (flags & 0x0200) != 0) return std::nullopt;
  // The additional count at offset 10 is not tested, so a query carrying additional records still
  // gets a key, and those records play no part in it.
  if (U16(q, 4) != 1 || U16(q, 6) != 0 || U16(q, 8) != 0) return std::nullopt;
  std::string name;
  size_t next = 0;
  if (!ReadName(q, 12, nullptr, &name, &next) || next + 4 > q.size()) return std::nullopt;
  if (U16(q, next + 2) != 1) return std::nullopt;
  return QueryKey{{Lower(std::move(name)), U16(q, next)}, U16(q, 0)};
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A text name (labels joined by dots, ending with one) in wire form; false
// when it does not fit.
bool AppendName(std::vector<uint8_t>& b, const std::string& name) {
  size_t start = 0, total = 0;
  if (name != ".") {
    while (start < name.size()) {
      const size_t dot = name.find('.', start);
      // Refuses an empty label, as in "a..b.", and a name without its final dot. On false, b keeps
      // the labels already written, so callers drop the buffer.
      if (dot == std::string::npos || dot == start || dot - start > 63) return false;
      b.push_back(static_cast<uint8_t>(dot - start));
      b.insert(b.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
      total += 1 + dot - start;
      start = dot + 1;
    }
  }
  b.push_back(0);
  return total + 1 <= 255;
}

// The record data at [off, off+len) of msg with the names it holds
// decompressed (for the types that hold names), or nullopt when they do not
// decompress or the data does not end where its length says.
std::optional<std::vector<uint8_t>> Data(std::span<const uint8_t> msg, uint16_t type, size_t off, size_t len) {
  // The caller has checked that end lies inside msg. Compression pointers are offsets into this
  // message and would hit the wrong bytes in a rebuilt reply, so a CNAME of two bytes, c0 0c,
  // standing for "example.com." comes out as 13 bytes.
  const size_t end = off + len;
  std::vector<uint8_t> out;
  auto name = [&](size_t at, size_t* next) { return ReadName(msg, at, &out, nullptr, next) && *next <= end; };
  auto fixed = [&](size_t at, size_t n) {
    if (at + n > end) return false;
    out.insert(out.end(), msg.begin() + static_cast<ptrdiff_t>(at), msg.begin() + static_cast<ptrdiff_t>(at + n));
    return true;
  };
  size_t next = off;
  switch (type) {
    case 2:   // NS
    case 5:   // CNAME
    case 12:  // PTR
      if (!name(off, &next)) return std::nullopt;
      break;
    case 15:  // MX: preference, exchange
      if (!fixed(off, 2) || !name(off + 2, &next)) return std::nullopt;
      break;
    case 6:  // SOA: mname, rname, five 32-bit numbers
      if (!name(off, &next) || !name(next, &next) || !fixed(next, 20)) return std::nullopt;
      next += 20;
      break;
    case 33:  // SRV: priority, weight, port, target
      if (!fixed(off, 6) || !name(off + 6, &next)) return std::nullopt;
      break;
    default:
      return std::vector<uint8_t>(msg.begin() + static_cast<ptrdiff_t>(off),
                                  msg.begin() + static_cast<ptrdiff_t>(end));
  }
  if (next != end) return std::nullopt;
  return out;
}

}  // namespace

Error MessageCache::AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> res) {
  std::optional<QueryKey> k = KeyOf(query);
  if (!k) return ErrNotCacheable;
  const platform::Time now = Clock.Now();
  if (res.size() < 12) return Errorf("reading header in response: %w", platform::NewError("insufficient data"));
  if (U16(res, 0) != k->id) return platform::NewError("response ID doesn't match query ID");
  const uint16_t qd = U16(res, 4), an = U16(res, 6);
  if (qd == 0) return Errorf("reading 1st question in response: %w", platform::NewError("section done"));
  std::string qname;
  size_t pos = 0;
  if (!ReadName(res, 12, nullptr, &qname, &pos) || pos + 4 > res.size()) {
    return Errorf("reading 1st question in response: %w", platform::NewError("insufficient data"));
  }
  pos += 4;
  if (qd > 1) return platform::NewError("unexpected 2nd question in response");
  if (Lower(qname) != k->key.name) {
    return Errorf("response question name %q != question name %q", Lower(qname), k->key.name);
  }
  auto v = std::make_shared<Value>();
  for (uint16_t i = 0; i < an; ++i) {
    std::string owner;
    size_t next = 0;
    if (!ReadName(res, pos, nullptr, &owner, &next) || next + 10 > res.size()) {
      return Errorf("reading answer: %w", platform::NewError("insufficient data"));
    }
    const uint16_t type = U16(res, next), cls = U16(res, next + 2);
    const uint32_t ttl = static_cast<uint32_t>(U16(res, next + 4)) << 16 | U16(res, next + 6);
    const size_t rdlen = U16(res, next + 8);
    const size_t rdata = next + 10;
    if (rdata + rdlen > res.size()) return Errorf("reading resource: %w", platform::NewError("insufficient data"));
    pos = rdata + rdlen;
    // pos has already moved past the record, so skipping one of another class keeps the walk
    // aligned.
    if (cls != 1) continue;
    std::optional<std::vector<uint8_t>> data = Data(res, type, rdata, rdlen);
    if (!data) return Errorf("reading resource: %w", platform::NewError("name in record data does not decompress"));
    const platform::Time exp = now.Add(static_cast<int64_t>(ttl) * platform::Second);
    // The entry lasts as long as its shortest TTL: with 300 and 60, all of it expires after 60 s.
    if (v->expires.IsZero() || exp.Before(v->expires)) v->expires = exp;
    v->answers.push_back(Record{std::move(owner), type, std::move(*data)});
  }
  platform::MutexLock lock(mu_);
  // The old entry goes first so that a key has one node in lru_. A leftover node would later be
  // evicted by key and take the live entry's index with it.
  if (auto it = index_.find(k->key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(k->key, std::move(v));
  index_[k->key] = lru_.begin();
  while (lru_.size() > kMaxEntries) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return {};
}

Error MessageCache::ReplyFromCache(platform::io::Writer& w, std::span<const uint8_t> query) {
  std::optional<QueryKey> k = KeyOf(query);
  if (!k) return ErrCacheMiss;
  const platform::Time now = Clock.Now();
  std::shared_ptr<const Value> v;
  {
    platform::MutexLock lock(mu_);
    auto it = index_.find(k->key);
    if (it == index_.end()) return ErrCacheMiss;
    // The comparison is strict: at the exact instant of expiry the entry is still served, with TTL
    // 0.
    if (now.After(it->second->second->expires)) {
      lru_.erase(it->second);
      index_.erase(it);
      return ErrCacheMiss;
    }
    // splice moves the node without invalidating its iterator, so index_ needs no update.
    lru_.splice(lru_.begin(), lru_, it->second);
    // The shared pointer keeps the value alive if another thread evicts or flushes the entry while
    // the reply is built.
    v = lru_.front().second;
  }
  // Whole seconds, rounded down, and not negative because expired entries were dropped above. Each
  // record gets this one value: TTLs of 300 and 60, read 20 s later, both become 40.
  const int64_t left = v->expires.Sub(now) / platform::Second;
  std::vector<uint8_t> b;
  Put16(b, k->id);
  Put16(b, 0x8000);
  Put16(b, 1);
  Put16(b, static_cast<uint16_t>(v->answers.size()));
  Put16(b, 0);
  Put16(b, 0);
  // Nothing has been written to w at this point, so a miss leaves no partial reply behind.
  if (!AppendName(b, k->key.name)) return ErrCacheMiss;
  Put16(b, k->key.type);
  Put16(b, 1);
  for (const Record& r : v->answers) {
    if (!AppendName(b, r.name)) return ErrCacheMiss;
    Put16(b, r.type);
    Put16(b, 1);
    Put16(b, static_cast<uint16_t>(static_cast<uint32_t>(left) >> 16));
    Put16(b, static_cast<uint16_t>(left));
    Put16(b, static_cast<uint16_t>(r.data.size()));
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return w.Write(b).err;
}

void MessageCache::Flush() {
  platform::MutexLock lock(mu_);
  // Cleared under the same lock as index_, which would otherwise hold iterators to destroyed
  // nodes.
  lru_.clear();
  index_.clear();
}

size_t MessageCache::SizeForTest() const {
  platform::MutexLock lock(mu_);
  return lru_.size();
}

}  // namespace vd::dnscache
