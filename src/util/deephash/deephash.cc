#include "util/deephash/deephash.h"

#include "platform/strings/hex.h"

namespace vd::deephash {

std::string Sum::String() const { return platform::strings::Hex(sum); }

namespace detail {

// Set once, at the first hash of the process: sums of one process never
// match those of another.
uint64_t Seed() {
  static const uint64_t seed = static_cast<uint64_t>(platform::Time::Now().UnixNano());
  return seed;
}

namespace {

// Hashing states ready for reuse, per thread (a Hash reached from inside a
// self-hashing type's method takes a second one).
std::vector<std::unique_ptr<State>>& Pool() {
  thread_local std::vector<std::unique_ptr<State>> pool;
  return pool;
}

}  // namespace

void State::Begin(uint64_t type_id) {
  main_.Reset();
  out = &main_;
  visiting_.clear();
  map_depth_ = 0;
  main_.HashUint64(Seed());
  main_.HashUint64(type_id);
}

Sum State::Finish() { return Sum{main_.Sum()}; }

bool State::Enter(const void* p) {
  auto [it, fresh] = visiting_.try_emplace(p, visiting_.size());
  if (fresh) return true;
  out->HashUint8(2);
  out->HashUint64(it->second);
  return false;
}

hashx::Block512& State::PushEntry() {
  if (map_depth_ == entries_.size()) entries_.push_back(std::make_unique<hashx::Block512>());
  return *entries_[map_depth_++];
}

Lease::Lease() {
  auto& pool = Pool();
  if (pool.empty()) {
    state_ = std::make_unique<State>();
  } else {
    state_ = std::move(pool.back());
    pool.pop_back();
  }
}

Lease::~Lease() { Pool().push_back(std::move(state_)); }

void HashTime(hashx::Block512& b, const platform::Time& t) {
  b.HashUint64(static_cast<uint64_t>(t.Unix()));
  b.HashUint32(static_cast<uint32_t>(t.Nanosecond()));
  b.HashUint32(static_cast<uint32_t>(t.OffsetSeconds()));
}

void HashAddr(hashx::Block512& b, const net::Addr& a) {
  if (!a.IsValid()) {
    b.HashUint64(0);
    return;
  }
  std::array<uint8_t, 16> bytes = a.As16();
  if (a.Is4()) {
    b.HashUint64(4);
    b.HashBytes(std::span<const uint8_t>(bytes).subspan(12));
    return;
  }
  std::string_view zone = a.Zone();
  b.HashUint64(16 + zone.size());
  b.HashBytes(bytes);
  b.HashString(zone);
}

void XorInto(Sum& acc, const hashx::Block512::Digest& d) {
  for (size_t i = 0; i < d.size(); ++i) acc.sum[i] ^= d[i];
}

void RecordPlan::AddRun(size_t offset, size_t size) {
  if (!steps.empty() && steps.back().encode == nullptr && steps.back().offset + steps.back().size == offset) {
    steps.back().size += static_cast<uint32_t>(size);
    return;
  }
  steps.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(size), nullptr});
}

void RecordPlan::AddField(size_t offset, void (*encode)(State&, const void*)) {
  steps.push_back({static_cast<uint32_t>(offset), 0, encode});
}

void EncodeRecord(State& s, const RecordPlan& plan, const void* rec) {
  const auto* base = static_cast<const uint8_t*>(rec);
  for (const FieldStep& step : plan.steps) {
    if (step.encode == nullptr) {
      s.out->HashBytes({base + step.offset, step.size});
    } else {
      step.encode(s, base + step.offset);
    }
  }
}

void EncodeJSONValue(State& s, const json::Value& v) {
  hashx::Block512& b = *s.out;
  b.HashUint8(static_cast<uint8_t>(v.kind()));
  switch (v.kind()) {
    case json::Kind::kNull:
      break;
    case json::Kind::kBool:
      b.HashUint8(v.AsBool() ? 1 : 0);
      break;
    case json::Kind::kNumber:
      HashLenString(b, v.NumberLiteral());
      break;
    case json::Kind::kString:
      HashLenString(b, v.AsString());
      break;
    case json::Kind::kArray:
      EncodeElements(s, v.AsArray().data(), v.AsArray().size());
      break;
    case json::Kind::kObject:
      EncodeMap(s, &v, v.AsObject());
      break;
  }
}

}  // namespace detail

}  // namespace vd::deephash
