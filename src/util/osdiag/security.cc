// The security products and the Winsock providers of the snapshot.
#include <algorithm>
#include <array>
#include <utility>

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/osdiag/internal.h"
#include "util/osdiag/osdiag.h"

namespace vd::osdiag::internal {

using platform::Error;
using Object = platform::json::Value::Object;
using Value = platform::json::Value;

// ---- Security products.

namespace {

// Bounds the work and the output whatever count the list reports; products past it are dropped
// without a note.
constexpr int32_t kMaxProducts = 100;

// An unlisted state keeps its number in the text, so the snapshot still shows what was reported.
std::string StateText(int32_t state) {
  switch (state) {
    case 0:
      return "on";
    case 1:
      return "off";
    case 2:
      return "snoozed";
    case 3:
      return "expired";
    default:
      return platform::Sprintf("<unknown state value %d>", state);
  }
}

// Name and state are queried independently, so a failure of one still leaves the other in the
// record.
Value ProductRecord(SecurityProduct& p) {
  Object rec;
  std::string name;
  const int32_t hr_name = p.ProductName(&name);
  // A warning keeps the name beside its error; a failure has only the error.
  if (hr_name >= 0 && !name.empty()) rec["name"] = Value(std::move(name));
  if (hr_name != kSOK) rec["nameErr"] = ErrorValue(HResultError(hr_name));
  int32_t state = 0;
  // Stricter than for the name: a warning also counts as an error here, and the state is then left
  // out.
  if (const int32_t hr = p.ProductState(&state); hr != kSOK) {
    rec["stateErr"] = ErrorValue(HResultError(hr));
  } else {
    rec["state"] = Value(StateText(state));
  }
  return Value(std::move(rec));
}

// The products of one kind: none, a list, or the error that stopped them.
std::optional<Value> ProductsOfKind(SecurityCenter& sc, uint32_t kind) {
  // A new list for each kind, in the order create, Initialize, Count, Item; the first step that
  // fails ends this kind with its error.
  std::unique_ptr<SecurityProductList> list;
  if (const int32_t hr = sc.CreateProductList(&list); hr != kSOK || !list) return ErrorValue(HResultError(hr));
  if (const int32_t hr = list->Initialize(kind); hr != kSOK) return ErrorValue(HResultError(hr));
  int32_t count = 0;
  if (const int32_t hr = list->Count(&count); hr != kSOK) return ErrorValue(HResultError(hr));
  // Lets the caller leave the key out, which keeps "none installed" apart from an error value.
  if (count <= 0) return std::nullopt;
  Value::Array items;
  for (int32_t i = 0; i < std::min(count, kMaxProducts); ++i) {
    std::unique_ptr<SecurityProduct> product;
    // A product that cannot be fetched puts its error in the array, and the loop goes on with the
    // next.
    if (const int32_t hr = list->Item(static_cast<uint32_t>(i), &product); hr != kSOK || !product) {
      // A product that came with a warning is released unread.
      items.push_back(ErrorValue(HResultError(hr)));
      continue;
    }
    items.push_back(ProductRecord(*product));
  }
  return Value(std::move(items));
}

}  // namespace

// The kinds do not affect each other: an error becomes the value under its own key, and a missing
// key means that no product was reported.
Value SecuritySoftwareSupportInfo(SecurityCenter& sc) {
  static constexpr std::array<std::pair<std::string_view, uint32_t>, 3> kKinds = {{
      {"av", kSecurityProviderAntivirus},
      {"antispy", kSecurityProviderAntispyware},
      {"firewall", kSecurityProviderFirewall},
  }};
  Object out;
  for (const auto& [key, kind] : kKinds) {
    if (auto v = ProductsOfKind(sc, kind)) out[std::string(key)] = std::move(*v);
  }
  return Value(std::move(out));
}

// ---- Winsock providers.

namespace {

// Counted in UTF-16 units, not bytes, as is the length passed with the buffer.
constexpr size_t kMaxPathUnits = 260;

// The catalogue fields are copied first; path and category need further calls, made only for a
// chain length of 0 or 1.
Value ProviderRecord(Winsock& ws, const ProtocolInfo& p) {
  Object rec;
  if (!p.protocol_name.empty()) rec["description"] = Value(p.protocol_name);
  rec["version"] = Value(int64_t{p.version});
  rec["addressFamily"] = Value(int64_t{p.address_family});
  rec["socketType"] = Value(int64_t{p.socket_type});
  rec["protocol"] = Value(int64_t{p.protocol});
  rec["serviceFlags1"] = Value(platform::Sprintf("0x%08X", p.service_flags1));
  rec["providerFlags"] = Value(platform::Sprintf("0x%08X", p.provider_flags));

  bool layered_or_base = false;
  if (p.chain_len == 0) {
    rec["layerProviderID"] = Value(p.provider_id.String());
    layered_or_base = true;
  } else if (p.chain_len == 1) {
    rec["baseProviderID"] = Value(p.provider_id.String());
    layered_or_base = true;
  } else if (p.chain_len >= 2 && p.chain_len <= kMaxProtocolChain) {
    Value::Array chain;
    for (int32_t i = 0; i < p.chain_len; ++i) chain.emplace_back(uint64_t{p.chain[static_cast<size_t>(i)]});
    rec["chain"] = Value(std::move(chain));
  }
  // Longer chains end here, and so does a length out of range, which leaves no chain key either.
  if (!layered_or_base) return Value(std::move(rec));

  std::vector<uint16_t> path(kMaxPathUnits);
  int32_t path_len = static_cast<int32_t>(path.size());
  int32_t err = 0;
  const int32_t ret = ws.GetProviderPath(p.provider_id, path, &path_len, &err);
  if (ret == 0) {
    // The reported length is not relied on: 300 becomes 260 and a negative one 0, so the search
    // below stays inside the buffer.
    const size_t n = std::clamp<int32_t>(path_len, 0, static_cast<int32_t>(path.size()));
    // Ends the text at the first NUL, whether or not the length counts it.
    const auto nul = std::find(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n), 0);
    const std::string text = UTF16ToUTF8(std::span<const uint16_t>(path.data(), static_cast<size_t>(nul - path.begin())));
    if (!text.empty()) rec["path"] = Value(platform::strings::Lower(text));
  } else if (ret == kSocketError) {
    rec["pathErr"] = ErrorValue(SysError(static_cast<uint32_t>(err)));
  } else {
    // Neither success nor kSocketError, so err is not taken as the reason.
    rec["pathErr"] = ErrorValue(ErrUnexpectedAPIValue);
  }

  std::array<uint8_t, 4> category{};
  size_t category_len = category.size();
  // Cleared so that an error left by the path call is not read as this call's.
  err = 0;
  if (ws.GetProviderInfo(p.provider_id, kProviderInfoLspCategories, category, &category_len, &err) == 0) {
    const uint32_t flags = static_cast<uint32_t>(category[0]) | (static_cast<uint32_t>(category[1]) << 8) |
                           (static_cast<uint32_t>(category[2]) << 16) | (static_cast<uint32_t>(category[3]) << 24);
    rec["category"] = Value(platform::Sprintf("0x%08X", flags));
  } else if (err != kWSAEINVALIDPROVIDER) {
    // An invalid-provider error is skipped, so a record can have neither category nor categoryErr.
    rec["categoryErr"] = ErrorValue(SysError(static_cast<uint32_t>(err)));
  }
  return Value(std::move(rec));
}

}  // namespace

Value WinsockSupportInfo(Winsock& ws) {
  uint32_t len = 0;
  int32_t err = 0;
  // The size first: the call must report that no buffer is too small.
  if (ws.EnumProtocols(nullptr, &len, &err) != kSocketError) return ErrorValue(ErrUnexpectedAPIValue);
  // "No buffers" is the expected answer to the size query, and len then holds the bytes needed.
  if (err != kWSAENOBUFS) return ErrorValue(SysError(static_cast<uint32_t>(err)));
  // The division drops a partial entry, and len is recomputed so that the second call is told
  // exactly what the vector holds.
  std::vector<ProtocolInfo> entries(len / kProtocolInfoSize);
  len = static_cast<uint32_t>(entries.size() * kProtocolInfoSize);
  err = 0;
  const int32_t n = ws.EnumProtocols(&entries, &len, &err);
  // There is no further attempt: if this call fails, its error replaces the whole result.
  if (n == kSocketError) return ErrorValue(SysError(static_cast<uint32_t>(err)));
  Object out;
  // Any other negative count becomes 0, and one larger than the vector is cut to its size.
  for (size_t i = 0; i < std::min<size_t>(static_cast<size_t>(std::max(n, 0)), entries.size()); ++i) {
    // Keyed by catalogue id, so if two entries shared an id the later record would replace the
    // earlier.
    out[std::to_string(entries[i].catalog_entry_id)] = ProviderRecord(ws, entries[i]);
  }
  return Value(std::move(out));
}

}  // namespace vd::osdiag::internal
