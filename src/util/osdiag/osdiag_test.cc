/*
 * Drives SupportInfo, QueryCertSubject and LogSupportInfo with in-memory fakes of the registry,
 * the memory status, the modules, code signing, the security centre and Winsock, and compares the
 * result with expected JSON text or fields. The table tests set up fresh fakes for every case, so
 * nothing recorded in one case reaches the next. The fakes also check how they are called: buffer
 * sizes, access rights, the retry after a short buffer and the size query before the read are
 * expectations inside them. Objects they hand out count themselves in constructor and destructor,
 * so a count of zero after the call shows that each was released. The closing tests cover Base64,
 * system error texts and the real services of the machine running the tests.
 */
#include "util/osdiag/osdiag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "util/osdiag/internal.h"
#include "util/osdiag/pe_testing.h"
#include "util/winutil/sys.h"

namespace vd::osdiag {
namespace {

using platform::Error;
using platform::Result;
using Value = platform::json::Value;

std::string JSON(const Value& v) { return platform::json::Marshal(v); }

// Low byte first, as the registry stores text: u"a" becomes 61 00. No terminator is added, so a
// case that wants nulls puts them in the text and passes an explicit length, since a plain literal
// would end at its first null.
std::vector<uint8_t> UTF16Bytes(std::u16string_view s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// ---- Strict fakes.

// A registry of keys by path, each with values in order, its own sub-keys
// and injected failures. Strict: the value name buffer must have its full
// size, data too small for a value gets ERROR_MORE_DATA and must be asked
// again for the same index, and every key opened must be closed.
class FakeRegistry final : public Registry {
 public:
  // The data is held as raw bytes, so a case can give a value that is cut short, unterminated or
  // of an unknown type.
  struct Val {
    std::u16string name = {};
    uint32_t type = {};
    std::vector<uint8_t> data = {};
  };
  // The names in subkeys are only what a listing returns. A listed sub-key also needs its own
  // entry in keys under its full path, or opening it fails with kErrorFileNotFound.
  struct Node {
    std::vector<Val> values = {};
    std::vector<std::string> subkeys = {};
    // Non-zero makes the key exist but refuse to open, which the snapshot reports as an error; a
    // key with no entry at all is simply left out.
    uint32_t open_error = 0;
    uint32_t enum_error = 0;  // at the end of the values
    bool list_fails = false;
    std::map<std::string, std::vector<std::string>> strings = {};  // multi-text values
  };
  std::map<std::string, Node> keys = {};  // "HKLM\\path"
  // The number of Key objects alive, raised and lowered by Key itself; the tests expect 0 once
  // SupportInfo has returned.
  int open = 0;
  std::vector<size_t> data_sizes = {};  // the data buffer's size at each enumeration

  // Holds a plain pointer to its registry and looks its node up by path on each call, so the
  // registry has to outlive the key and its entry has to stay in the map.
  class Key final : public RegKey {
   public:
    Key(FakeRegistry* reg, std::string path) : reg_(reg), path_(std::move(path)) { ++reg_->open; }
    ~Key() override { --reg_->open; }
    // Answers one step of an enumeration. Take the 300-byte value at index 2: offered an 80-byte
    // buffer, it returns kErrorMoreData with 300 as the needed size and remembers index 2; the
    // next call on this key must ask for 2 again, or the test fails for a skipped value.
    RegEnumResult EnumValue(uint32_t index, std::span<uint16_t> name, std::span<uint8_t> data) override {
      EXPECT_EQ(name.size(), 16384u) << "the value name buffer";
      reg_->data_sizes.push_back(data.size());
      const Node& n = reg_->keys.at(path_);
      if (pending_more_ && index != *pending_more_) ADD_FAILURE() << "ERROR_MORE_DATA not retried at " << *pending_more_;
      // Cleared before the size check below, so a retry whose buffer is still too small is
      // recorded afresh and has to be repeated once more.
      pending_more_.reset();
      // The end of the values is where enum_error is injected, so the values before it are still
      // delivered before the enumeration fails.
      if (index >= n.values.size()) return {n.enum_error ? n.enum_error : kErrorNoMoreItems, 0, 0, 0};
      const Val& v = n.values[index];
      if (data.size() < v.data.size()) {
        pending_more_ = index;
        return {kErrorMoreData, 0, 0, static_cast<uint32_t>(v.data.size())};
      }
      std::copy(v.name.begin(), v.name.end(), name.begin());
      std::copy(v.data.begin(), v.data.end(), data.begin());
      // The name's length is in UTF-16 units without a terminator, the data's length in bytes.
      return {0, static_cast<uint32_t>(v.name.size()), v.type, static_cast<uint32_t>(v.data.size())};
    }
    Result<std::vector<std::string>> SubKeyNames() override {
      const Node& n = reg_->keys.at(path_);
      if (n.list_fails) return SysError(5);
      return n.subkeys;
    }
    // Goes through Open with the full path, so an injected open_error works at any depth and the
    // sub-key is counted like a top-level key.
    Result<std::unique_ptr<RegKey>> OpenSubKey(std::string_view name) override {
      return reg_->Open(path_ + "\\" + std::string(name));
    }
    // Reads the strings map and not values: multi-text values asked for by name and enumerated
    // values are set up separately.
    Result<std::vector<std::string>> GetStringsValue(std::string_view name) override {
      const Node& n = reg_->keys.at(path_);
      auto it = n.strings.find(std::string(name));
      if (it == n.strings.end()) return SysError(kErrorFileNotFound);
      return it->second;
    }

   private:
    FakeRegistry* reg_;
    std::string path_;
    // The index that last got kErrorMoreData and has not been asked for again; empty when no retry
    // is due.
    std::optional<uint32_t> pending_more_;
  };

  // The one place keys are created, for roots and sub-keys alike. Failures return before a Key
  // exists, so a refused open leaves the open count untouched.
  Result<std::unique_ptr<RegKey>> Open(const std::string& path) {
    auto it = keys.find(path);
    if (it == keys.end()) return SysError(kErrorFileNotFound);
    if (it->second.open_error) return SysError(it->second.open_error);
    return std::unique_ptr<RegKey>(std::make_unique<Key>(this, path));
  }
  // Also pins the rights asked for: only query access for the page file's Memory Management key,
  // and read access, which covers listing sub-keys, for the product keys that are walked.
  Result<std::unique_ptr<RegKey>> OpenKey(RegRoot root, std::string_view path, RegAccess access) override {
    EXPECT_EQ(root, RegRoot::kLocalMachine);
    const bool memory = path.find("Memory Management") != std::string_view::npos;
    EXPECT_EQ(access, memory ? RegAccess::kQueryValue : RegAccess::kRead) << path;
    return Open("HKLM\\" + std::string(path));
  }
};

class FakeMemory final : public Memory {
 public:
  // Total first, then available: the default gives bytesTotal 8388608 (8 << 20) and bytesAvailable
  // 3145728 (3 << 20).
  Result<MemoryStatus> status = MemoryStatus{8 << 20, 3 << 20};
  Result<MemoryStatus> GlobalMemoryStatus() override { return status; }
};

// A count shared by the objects one fake hands out. They keep a pointer to it, so the fake has to
// outlive them.
struct Live {
  int n = 0;
};

class FakeCert final : public Cert {
 public:
  FakeCert(Live* live, std::u16string name, int32_t length_skew) : live_(live), name_(std::move(name)), skew_(length_skew) {
    ++live_->n;
  }
  ~FakeCert() override { --live_->n; }
  // Follows the two-call pattern of Windows name queries: an empty buffer gets the length
  // including the terminator, a real one gets the text and the length again. For "Signer" the
  // first answer is 7; with a skew of 1 the second is 8, which the caller has to report as a
  // length mismatch.
  uint32_t NameString(std::span<uint16_t> buf) override {
    const uint32_t n = static_cast<uint32_t>(name_.size() + 1);
    if (buf.empty()) return n;
    std::copy(name_.begin(), name_.end(), buf.begin());
    buf[name_.size()] = 0;
    return static_cast<uint32_t>(static_cast<int32_t>(n) + skew_);
  }

 private:
  Live* live_;
  std::u16string name_;
  int32_t skew_;
};

// Serves module listing and code signing from one list, so a module's entry, image, file and
// signer stay together. Calls that name a file find their module by path.
class FakeModules final : public Modules, public CodeSigning {
 public:
  struct Module {
    ModuleEntry entry = {};
    // ErrNotPresentInPE means the file has no version resource, which the snapshot passes over in
    // silence; other errors show up as versionErr.
    Result<FileVersion> version = ErrNotPresentInPE;
    std::optional<std::vector<uint8_t>> image = {};  // none: ErrNotPresentInPE
    std::vector<uint8_t> file = {};                  // the file's bytes
    Error open_error;
    // Keyed by the signed message because VerifyMessageSignature is given only those bytes and no
    // path. A lookup succeeds only if the caller cut the message out of the file without a byte
    // too many or too few.
    std::map<std::vector<uint8_t>, Result<std::u16string>> signers = {};  // signed message -> signer
    // kErrorNotFound says that no catalogue lists the file. Together with a file that has no
    // embedded signature it ends as ErrAuthenticodeNotFound, while any other error here is
    // reported as it is.
    Result<std::u16string> catalog = SysError(kErrorNotFound);
    int32_t length_skew = 0;
    Error trust;
  };
  std::vector<Module> modules = {};
  Error snapshot_error;
  Live live;

  class Snap final : public ModuleSnapshot {
   public:
    explicit Snap(FakeModules* m) : m_(m) { ++m_->live.n; }
    ~Snap() override { --m_->live.n; }
    // Rewinds and then shares Next, so an empty module list makes First itself return false.
    bool First(ModuleEntry* out) override {
      i_ = 0;
      return Next(out);
    }
    bool Next(ModuleEntry* out) override {
      if (i_ >= m_->modules.size()) return false;
      *out = m_->modules[i_++].entry;
      return true;
    }

   private:
    FakeModules* m_;
    size_t i_ = 0;
  };
  class OpenFile final : public File {
   public:
    OpenFile(Live* live, std::vector<uint8_t> bytes) : live_(live), bytes_(std::move(bytes)) { ++live_->n; }
    ~OpenFile() override { --live_->n; }
    Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override { return pe::ReadAtBytes(bytes_)(buf, off); }

   private:
    Live* live_;
    std::vector<uint8_t> bytes_;
  };

  // Returns the first module with this path, so paths within a case have to be unique. Callers use
  // the result at once, which makes it a precondition that every path asked for belongs to a
  // listed module.
  Module* ByPath(const std::string& path) {
    for (auto& m : modules) {
      if (m.entry.path == path) return &m;
    }
    ADD_FAILURE() << "no module file " << path;
    return nullptr;
  }

  Result<std::unique_ptr<ModuleSnapshot>> Snapshot() override {
    if (snapshot_error) return snapshot_error;
    return std::unique_ptr<ModuleSnapshot>(std::make_unique<Snap>(this));
  }
  Result<FileVersion> Version(const std::string& path) override { return ByPath(path)->version; }
  // The span points into the module's own image, so it stays valid only while the modules list is
  // left unchanged.
  Result<std::span<const uint8_t>> Image(const ModuleEntry& e) override {
    Module* m = ByPath(e.path);
    if (!m->image) return ErrNotPresentInPE;
    return std::span<const uint8_t>(*m->image);
  }
  Result<std::unique_ptr<File>> OpenFile(const std::string& path) override {
    Module* m = ByPath(path);
    if (m->open_error) return m->open_error;
    // The word class is needed here: inside this type the method OpenFile hides the nested class
    // of the same name.
    return std::unique_ptr<File>(std::make_unique<class OpenFile>(&live, m->file));
  }
  // Searches all modules for the message, and the first match answers. Two modules in one case
  // that share a message would both get the first one's signer, so such a case needs different
  // messages.
  Result<std::unique_ptr<Cert>> VerifyMessageSignature(std::span<const uint8_t> message) override {
    for (auto& m : modules) {
      auto it = m.signers.find(std::vector<uint8_t>(message.begin(), message.end()));
      if (it == m.signers.end()) continue;
      if (!it->second.ok()) return it->second.error();
      return std::unique_ptr<Cert>(std::make_unique<FakeCert>(&live, *it->second, m.length_skew));
    }
    return platform::NewError("unknown signed message");
  }
  Result<std::unique_ptr<Cert>> CatalogSigner(const std::string& path) override {
    Module* m = ByPath(path);
    if (!m->catalog.ok()) return m->catalog.error();
    return std::unique_ptr<Cert>(std::make_unique<FakeCert>(&live, *m->catalog, m->length_skew));
  }
  Error VerifyTrust(const std::string& path) override { return ByPath(path)->trust; }
};

class FakeSecurityCenter final : public SecurityCenter {
 public:
  struct Product {
    int32_t item_hr = kSOK;
    // Whether Item hands over an object along with its HRESULT. With a failing item_hr and this
    // set, the caller gets an object it will not report but still has to release, which the live
    // count checks.
    bool comes_with_object = true;
    int32_t name_hr = kSOK;
    std::string name = {};
    int32_t state_hr = kSOK;
    int32_t state = 0;
  };
  struct Kind {
    int32_t create_hr = kSOK;
    int32_t init_hr = kSOK;
    int32_t count_hr = kSOK;
    std::vector<Product> products = {};
    int32_t reported_count = -1;  // -1: the number of products
  };
  std::map<uint32_t, Kind> kinds = {};
  Live live;
  // The index of every Item call over all kinds, which shows how many items were asked for and not
  // only how many were reported.
  std::vector<uint32_t> items_asked = {};

  class FakeProduct final : public SecurityProduct {
   public:
    FakeProduct(Live* live, Product p) : live_(live), p_(std::move(p)) { ++live_->n; }
    ~FakeProduct() override { --live_->n; }
    int32_t ProductName(std::string* out) override {
      *out = p_.name;
      return p_.name_hr;
    }
    int32_t ProductState(int32_t* out) override {
      *out = p_.state;
      return p_.state_hr;
    }

   private:
    Live* live_;
    Product p_;
  };
  class List final : public SecurityProductList {
   public:
    explicit List(FakeSecurityCenter* sc) : sc_(sc) { ++sc_->live.n; }
    ~List() override { --sc_->live.n; }
    // Remembers the kind for the later Count and Item calls, which depend on it. Indexing the map
    // adds an empty Kind for one the case did not set up, so it reports no products and is left
    // out of the JSON.
    int32_t Initialize(uint32_t kind) override {
      EXPECT_FALSE(kind_) << "initialised twice";
      kind_ = kind;
      return sc_->kinds[kind].init_hr;
    }
    // The count is written even when count_hr is a failure, so a caller that ignored the HRESULT
    // would go on to ask for items and be caught by items_asked.
    int32_t Count(int32_t* out) override {
      const Kind& k = sc_->kinds[*kind_];
      *out = k.reported_count >= 0 ? k.reported_count : static_cast<int32_t>(k.products.size());
      return k.count_hr;
    }
    int32_t Item(uint32_t i, std::unique_ptr<SecurityProduct>* out) override {
      sc_->items_asked.push_back(i);
      const Kind& k = sc_->kinds[*kind_];
      // The index wraps round, so a single product can stand for a reported count of 150: items 0
      // to 149 all give product 0. A reported_count above zero needs at least one product, since
      // the remainder divides by their number.
      const Product& p = k.products.at(i % k.products.size());
      if (p.comes_with_object) *out = std::make_unique<FakeProduct>(&sc_->live, p);
      return p.item_hr;
    }

   private:
    FakeSecurityCenter* sc_;
    std::optional<uint32_t> kind_;
  };

  int32_t CreateProductList(std::unique_ptr<SecurityProductList>* out) override {
    // Which kind a new list will serve is known only at Initialize, so the
    // creation failure of a kind is looked up by the order kinds are asked.
    const uint32_t kind = order_[created_++ % order_.size()];
    if (kinds[kind].create_hr != kSOK) return kinds[kind].create_hr;
    *out = std::make_unique<List>(this);
    return kSOK;
  }

 private:
  // Has to match the order in which the snapshot asks for the kinds, or a create_hr would land on
  // the wrong one. The other failures go by the kind given to Initialize and do not depend on it.
  const std::vector<uint32_t> order_ = {kSecurityProviderAntivirus, kSecurityProviderAntispyware,
                                        kSecurityProviderFirewall};
  size_t created_ = 0;
};

class FakeWinsock final : public Winsock {
 public:
  struct Provider {
    ProtocolInfo info;
    int32_t path_ret = 0;
    int32_t path_err = 0;
    std::string path = {};
    int32_t info_ret = 0;
    int32_t info_err = 0;
    uint32_t category = 0;
  };
  std::vector<Provider> providers = {};
  // The defaults are the normal course of a size query: it fails with kWSAENOBUFS and leaves the
  // needed size in len. A case changes them to test a query that succeeds or fails in another way.
  int32_t size_ret = kSocketError;
  int32_t size_err = kWSAENOBUFS;
  int32_t read_err = 0;  // non-zero: the second call fails with it
  std::vector<std::string> path_asked = {};

  // A null entries is the size query, which answers in bytes, for example 2 * kProtocolInfoSize
  // for two providers. The second call has to bring that same byte length and a vector of as many
  // entries as there are providers, and returns their number.
  int32_t EnumProtocols(std::vector<ProtocolInfo>* entries, uint32_t* len, int32_t* err) override {
    const uint32_t need = static_cast<uint32_t>(providers.size()) * kProtocolInfoSize;
    if (!entries) {
      EXPECT_FALSE(size_asked_) << "the size is asked once";
      size_asked_ = true;
      *len = need;
      *err = size_err;
      return size_ret;
    }
    EXPECT_TRUE(size_asked_) << "the size comes first";
    EXPECT_EQ(*len, need);
    EXPECT_EQ(entries->size(), providers.size());
    if (read_err) {
      *err = read_err;
      return kSocketError;
    }
    for (size_t i = 0; i < providers.size(); ++i) (*entries)[i] = providers[i].info;
    return static_cast<int32_t>(providers.size());
  }
  // Expects a buffer of 260 UTF-16 units and returns a length that includes the terminator. The
  // path is written even when path_ret reports a failure, so a caller that skipped the check would
  // show a path where pathErr is expected.
  int32_t GetProviderPath(const Guid& id, std::span<uint16_t> path, int32_t* path_len, int32_t* err) override {
    EXPECT_EQ(path.size(), 260u);
    const Provider& p = ById(id);
    path_asked.push_back(id.String());
    std::copy(p.path.begin(), p.path.end(), path.begin());
    path[p.path.size()] = 0;
    *path_len = static_cast<int32_t>(p.path.size() + 1);
    *err = p.path_err;
    return p.path_ret;
  }
  int32_t GetProviderInfo(const Guid& id, int info_class, std::span<uint8_t> info, size_t* info_len,
                          int32_t* err) override {
    EXPECT_EQ(info_class, kProviderInfoLspCategories);
    EXPECT_EQ(info.size(), 4u);
    EXPECT_EQ(*info_len, 4u);
    const Provider& p = ById(id);
    // Writes the category low byte first, as a 32-bit value lies in memory on Windows: 0x1C
    // becomes 1C 00 00 00.
    for (int i = 0; i < 4; ++i) info[static_cast<size_t>(i)] = static_cast<uint8_t>(p.category >> (8 * i));
    *err = p.info_err;
    return p.info_ret;
  }

 private:
  // Compares whole identifiers, so each provider in a case needs its own. An unknown one fails the
  // test and then falls back to the first provider, because a reference has to refer to something.
  const Provider& ById(const Guid& id) {
    for (const auto& p : providers) {
      if (p.info.provider_id == id) return p;
    }
    ADD_FAILURE() << "asked for provider " << id.String();
    return providers.front();
  }
  // Is not reset, so one FakeWinsock serves a single bug-report snapshot; a second one on the same
  // fakes would fail the "asked once" check.
  bool size_asked_ = false;
};

// ---- The snapshot's parts.

struct Fakes {
  FakeRegistry registry;
  FakeMemory memory;
  FakeModules modules;
  FakeSecurityCenter security;
  FakeWinsock winsock;
  // The order follows the members of Services. The modules fake appears twice, once for the module
  // list and once for code signing. These are plain pointers, so the Fakes object has to outlive
  // the call that uses them.
  Services services() { return {&registry, &memory, &modules, &modules, &security, &winsock}; }
};

const std::string kPolicyKey = "HKLM\\SOFTWARE\\Policies\\Veldrosin";
const std::string kSettingsKey = "HKLM\\SOFTWARE\\Veldrosin";

// A key that cannot be opened or enumerated turns the whole registry part into its error text,
// while a failed listing of sub-keys costs only the sub-keys. Below the product key the levels a
// to e are read and f is not, so "too-deep" must be missing. In the same case sub-key "a" replaces
// the value "a" = 7.
TEST(OSDiagTest, Registry) {
  // 300 bytes do not fit the first 80-byte buffer and so force the retry. They also pass the limit
  // of 128 bytes that the snapshot reports of a binary value.
  std::vector<uint8_t> binary(300);
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> first128(binary.begin(), binary.begin() + 128);
  const std::u16string long_text(100, u'x');

  using Node = FakeRegistry::Node;
  struct Case {
    std::string name = {};
    std::map<std::string, Node> keys = {};
    std::string want = {};  // the JSON of "registry"
  };
  // How the values decode: "abc\0junk" ends at its null and gives "abc". The bytes 78 56 34 12 are
  // 0x12345678 = 305419896. The qword is 2^63 + 1 = 9223372036854775809, too big for a signed
  // 64-bit number, so it has to stay unsigned. In the multi-text "a\0\0b\0\0" each null ends a
  // text and the last one closes the list, giving "a", "" and "b"; in "a\0b" the unterminated "b"
  // is dropped.
  const std::vector<Case> cases = {
      {"no product key", {}, "{}"},
      {"each value type",
       {{kSettingsKey,
         Node{.values = {
                  {u"sz", kRegSZ, UTF16Bytes(std::u16string(u"abc\0junk", 8))},
                  {u"expand", kRegExpandSZ, UTF16Bytes(u"%TEMP%\\x")},
                  {u"bin", kRegBinary, binary},
                  {u"dword", kRegDword, {0x78, 0x56, 0x34, 0x12}},
                  {u"qword", kRegQword, {1, 0, 0, 0, 0, 0, 0, 0x80}},
                  {u"multi", kRegMultiSZ, UTF16Bytes(std::u16string(u"a\0\0b\0\0", 6))},
                  {u"multi-tail", kRegMultiSZ, UTF16Bytes(std::u16string(u"a\0b", 3))},
                  {u"empty-multi", kRegMultiSZ, {}},
                  {u"odd", 99, {1}},
                  {u"long", kRegSZ, UTF16Bytes(long_text)},
                  {u"h\u00e9", kRegDword, {1, 0, 0, 0}},
              }}}},
       R"({"HKLM\\SOFTWARE\\Veldrosin":{"bin":")" + internal::Base64(first128) +
           R"(","dword":305419896,"empty-multi":[],"expand":"%TEMP%\\x","hé":1,"long":")" + std::string(100, 'x') +
           R"(","multi":["a","","b"],"multi-tail":["a"],"odd":"\u003cunsupported value type 99\u003e","qword":9223372036854775809,"sz":"abc"}})"},
      {"both keys, the policy key first",
       {{kPolicyKey, Node{.values = {{u"AlwaysOn", kRegDword, {1, 0, 0, 0}}}}},
        {kSettingsKey, Node{.values = {{u"MSI", kRegDword, {0, 0, 0, 0}}}}}},
       R"({"HKLM\\SOFTWARE\\Policies\\Veldrosin":{"AlwaysOn":1},"HKLM\\SOFTWARE\\Veldrosin":{"MSI":0}})"},
      {"sub-keys down to five levels, a sub-key over a value of its name",
       {{kSettingsKey, Node{.values = {{u"a", kRegDword, {7, 0, 0, 0}}}, .subkeys = {"a"}}},
        {kSettingsKey + "\\a", Node{.subkeys = {"b"}}},
        {kSettingsKey + "\\a\\b", Node{.subkeys = {"c"}}},
        {kSettingsKey + "\\a\\b\\c", Node{.subkeys = {"d"}}},
        {kSettingsKey + "\\a\\b\\c\\d", Node{.subkeys = {"e"}}},
        {kSettingsKey + "\\a\\b\\c\\d\\e", Node{.values = {{u"deep", kRegDword, {5, 0, 0, 0}}}, .subkeys = {"f"}}},
        {kSettingsKey + "\\a\\b\\c\\d\\e\\f", Node{.values = {{u"too-deep", kRegDword, {6, 0, 0, 0}}}}}},
       R"({"HKLM\\SOFTWARE\\Veldrosin":{"a":{"b":{"c":{"d":{"e":{"deep":5}}}}}}})"},
      {"sub-keys that cannot be listed are left out",
       {{kSettingsKey, Node{.values = {{u"v", kRegDword, {1, 0, 0, 0}}}, .subkeys = {"x"}, .list_fails = true}}},
       R"({"HKLM\\SOFTWARE\\Veldrosin":{"v":1}})"},
      {"a key that cannot be opened", {{kPolicyKey, Node{.open_error = 5}}, {kSettingsKey, Node{}}},
       R"("getRegistrySupportInfo: opening \"HKLM\\\\SOFTWARE\\\\Policies\\\\Veldrosin\": Access is denied.")"},
      {"a sub-key that cannot be opened",
       {{kSettingsKey, Node{.subkeys = {"locked"}}}, {kSettingsKey + "\\locked", Node{.open_error = 5}}},
       R"("getRegistrySupportInfo: opening \"HKLM\\\\SOFTWARE\\\\Veldrosin\\\\locked\": Access is denied.")"},
      {"an enumeration failure", {{kSettingsKey, Node{.enum_error = 6}}},
       R"("getRegistrySupportInfo: regEnumValue: The handle is invalid.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.registry.keys = c.keys;
    auto info = SupportInfo(f.services(), SupportInfoReason::kQuery);
    EXPECT_EQ(JSON(info["registry"]), c.want);
    EXPECT_EQ(f.registry.open, 0) << "every key is closed";
    // One data buffer for the whole collection: it starts at 80 bytes and
    // never shrinks from one key to the next.
    if (!f.registry.data_sizes.empty()) {
      // Guarded because a case with no product key enumerates nothing and records no sizes.
      EXPECT_EQ(f.registry.data_sizes.front(), 80u);
    }
    EXPECT_TRUE(std::is_sorted(f.registry.data_sizes.begin(), f.registry.data_sizes.end()));
  }
}

// A single entry counts as managed by the system when it is only a path or has both sizes zero;
// fixed sizes or two entries do not. If the setting cannot be read, autoManaged is left out and
// the byte counts stay, but a failed memory status replaces the whole part with its error text.
TEST(OSDiagTest, PageFile) {
  const std::string kMemoryKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  using Node = FakeRegistry::Node;
  struct Case {
    std::string name = {};
    Result<MemoryStatus> status = MemoryStatus{8 << 20, 3 << 20};
    // Empty means the Memory Management key does not exist; a Node without strings means it exists
    // but holds neither value. Both have to give the byte counts alone.
    std::optional<Node> key = {};
    std::string want = {};
  };
  auto files = [](std::map<std::string, std::vector<std::string>> s) { return Node{.strings = std::move(s)}; };
  const std::vector<Case> cases = {
      {"the status fails", SysError(87), std::nullopt, R"("The parameter is incorrect.")"},
      {"no setting", MemoryStatus{8 << 20, 3 << 20}, std::nullopt, R"({"bytesAvailable":3145728,"bytesTotal":8388608})"},
      {"one entry of one part", MemoryStatus{1, 2}, files({{"ExistingPageFiles", {"?:\\pagefile.sys"}}}),
       R"({"autoManaged":true,"bytesAvailable":2,"bytesTotal":1})"},
      {"sizes of zero", MemoryStatus{1, 2}, files({{"ExistingPageFiles", {"C:\\pagefile.sys 0 0"}}}),
       R"({"autoManaged":true,"bytesAvailable":2,"bytesTotal":1})"},
      {"fixed sizes", MemoryStatus{1, 2}, files({{"ExistingPageFiles", {"C:\\pagefile.sys 1024 4096"}}}),
       R"({"autoManaged":false,"bytesAvailable":2,"bytesTotal":1})"},
      {"two entries of one part", MemoryStatus{1, 2}, files({{"ExistingPageFiles", {"C:\\a.sys", "D:\\b.sys"}}}),
       R"({"autoManaged":false,"bytesAvailable":2,"bytesTotal":1})"},
      {"the older value", MemoryStatus{1, 2}, files({{"PagingFiles", {"C:\\pagefile.sys 0 0"}}}),
       R"({"autoManaged":true,"bytesAvailable":2,"bytesTotal":1})"},
      {"neither value", MemoryStatus{1, 2}, files({}), R"({"bytesAvailable":2,"bytesTotal":1})"},
      {"a key that cannot be opened", MemoryStatus{1, 2}, Node{.open_error = 5},
       R"({"bytesAvailable":2,"bytesTotal":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.memory.status = c.status;
    if (c.key) f.registry.keys[kMemoryKey] = *c.key;
    auto info = SupportInfo(f.services(), SupportInfoReason::kQuery);
    EXPECT_EQ(JSON(info["pageFile"]), c.want);
    EXPECT_EQ(f.registry.open, 0);
  }
}

// The value 7 is no declared reason. It has to behave like a query, so that only an explicit bug
// report runs the costlier collections.
TEST(OSDiagTest, OnlyABugReportReadsModulesSecurityAndWinsock) {
  struct Case {
    SupportInfoReason reason;
    std::vector<std::string> want = {};
  };
  const std::vector<Case> cases = {
      {SupportInfoReason::kQuery, {"pageFile", "registry"}},
      {static_cast<SupportInfoReason>(7), {"pageFile", "registry"}},
      {SupportInfoReason::kBugReport, {"modules", "pageFile", "registry", "securitySoftware", "winsockLSP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    Fakes f;
    auto info = SupportInfo(f.services(), c.reason);
    std::vector<std::string> keys;
    // The object yields its keys in sorted order, so the wanted lists are written sorted too.
    for (const auto& [k, _] : info) keys.push_back(k);
    EXPECT_EQ(keys, c.want);
  }
}

const Guid kGuid{0xAABBCCDD, 0x1122, 0x3344, {0x55, 0x66, 0x77, 0x88, 0x99, 0x0A, 0x0B, 0x0C}};

TEST(OSDiagTest, Modules) {
  using Module = FakeModules::Module;
  const std::vector<uint8_t> msg = {0x30, 0x01, 0x02};
  const std::vector<uint8_t> signed_file = pe::testing::FileWithCerts(
      {pe::testing::CertEntry(pe::kCertRevision2, pe::kCertTypePKCSSignedData, msg)});
  const std::vector<uint8_t> plain_file = pe::testing::PEBuilder().Build();
  std::vector<uint8_t> bad_debug = pe::testing::ImageWithCodeView(kGuid, 1, "x.pdb");
  // Overwrites the size field of the debug entry in the data directory. From the NT headers, 24
  // bytes skip the signature and file header, 112 reach the directory table of a 64-bit image, 8 *
  // 6 reach entry 6 (debug) and 4 its size. A debug directory record takes 28 bytes, so 30 is not
  // a whole number of them and the read has to end in "asserting DataDirectory type".
  pe::testing::Put32(bad_debug, pe::testing::PEBuilder::kNTHeaders + 24 + 112 + 8 * 6 + 4, 30);

  // The path is built from the base address and not the name, so two modules of the same name
  // still have different files: base 0x10000 gives C:\Windows\65536.dll.
  auto mod = [](std::string name, uint64_t base) {
    Module m;
    m.entry = {std::move(name), "C:\\Windows\\" + std::to_string(base) + ".dll", base, 0x2000};
    return m;
  };
  struct Case {
    std::string name = {};
    std::vector<Module> modules = {};
    std::string want = {};
  };
  // Keeps the defaults, which all mean "not there", so only the address and size may appear: an
  // absent version, debug record or signature is no error.
  Module bare = mod("Bare.DLL", 0x10000);
  Module versioned = mod("ver.dll", 0x20000);
  versioned.version = FileVersion{{10, 0, 19041, 3636}, "Veldrosin Ltd."};
  Module version_fails = mod("verr.dll", 0x30000);
  version_fails.version = SysError(5);
  Module debug = mod("dbg.dll", 0x40000);
  // The expected id is the identifier's 32 hex digits followed by the age in hex, 0x1A giving the
  // final "1A". The PDB path is cut to its file name and lower-cased, "node.pdb".
  debug.image = pe::testing::ImageWithCodeView(kGuid, 0x1A, "D:\\Build\\Out\\Node.PDB");
  Module debug_fails = mod("dbgerr.dll", 0x50000);
  debug_fails.image = bad_debug;
  Module embedded = mod("emb.dll", 0x60000);
  embedded.file = signed_file;
  embedded.signers.insert_or_assign(msg, Result<std::u16string>(std::u16string(u"Veldrosin Ltd.")));
  Module catalog = mod("cat.dll", 0x70000);
  catalog.file = plain_file;
  catalog.catalog = std::u16string(u"Windows Publisher");
  Module sig_fails = mod("sigerr.dll", 0x80000);
  sig_fails.file = signed_file;
  sig_fails.signers.insert_or_assign(msg, Result<std::u16string>(SysError(87)));
  // Both names become "dup.dll" in lower case, so they compete for one JSON key. The later
  // module's address, 0xA0000 = 655360, has to be the one left.
  Module first = mod("Dup.dll", 0x90000);
  Module second = mod("dup.DLL", 0xA0000);
  Module unopenable = mod("locked.dll", 0xB0000);
  // The error has to appear as signatureErr. Going on to the catalogue instead would hide it, as
  // the default catalogue answer is "not found" and would leave no trace.
  unopenable.open_error = SysError(5);

  const std::vector<Case> cases = {
      {"no version, debug data or signature", {bare}, R"({"bare.dll":{"baseAddress":65536,"size":8192}})"},
      {"a version", {versioned},
       R"({"ver.dll":{"baseAddress":131072,"size":8192,"versionInfo":{"":"10.0.19041.3636","companyName":"Veldrosin Ltd."}}})"},
      {"a version that cannot be read", {version_fails},
       R"({"verr.dll":{"baseAddress":196608,"size":8192,"versionErr":"Access is denied."}})"},
      {"debug data", {debug},
       R"({"dbg.dll":{"baseAddress":262144,"debugInfo":{"id":"AABBCCDD1122334455667788990A0B0C1A","pdb":"node.pdb"},"size":8192}})"},
      {"debug data of an unexpected form", {debug_fails},
       R"({"dbgerr.dll":{"baseAddress":327680,"debugInfoErr":"asserting DataDirectory type","size":8192}})"},
      {"an embedded signature", {embedded},
       R"({"emb.dll":{"baseAddress":393216,"signature":{"provenance":"embedded","subject":"Veldrosin Ltd."},"size":8192}})"},
      {"a catalogue signature", {catalog},
       R"({"cat.dll":{"baseAddress":458752,"signature":{"provenance":"catalog","subject":"Windows Publisher"},"size":8192}})"},
      {"a signature that does not verify", {sig_fails},
       R"({"sigerr.dll":{"baseAddress":524288,"signatureErr":"The parameter is incorrect.","size":8192}})"},
      {"a later module of the same name wins", {first, second}, R"({"dup.dll":{"baseAddress":655360,"size":8192}})"},
      {"a file that cannot be opened", {unopenable},
       R"({"locked.dll":{"baseAddress":720896,"signatureErr":"Access is denied.","size":8192}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.modules.modules = c.modules;
    for (auto& m : f.modules.modules) {
      // Gives modules without a file an unsigned PE, so that the signature lookup finds nothing
      // and the case shows only the part it is about. The locked module is skipped because its
      // open fails before a byte is read.
      if (m.file.empty() && !m.open_error) m.file = plain_file;
    }
    auto info = SupportInfo(f.services(), SupportInfoReason::kBugReport);
    EXPECT_EQ(JSON(info["modules"]), c.want);
    EXPECT_EQ(f.modules.live.n, 0) << "snapshots, files and certificates are released";
  }

  // Without a snapshot there is no module to attach the error to, so its text takes the place of
  // the whole modules object.
  Fakes f;
  f.modules.snapshot_error = SysError(5);
  EXPECT_EQ(JSON(SupportInfo(f.services(), SupportInfoReason::kBugReport)["modules"]), R"("Access is denied.")");
}

// Besides the subject, checks that provenance names the place whose lookup gave the result, even
// when that result is an error: a bad embedded name stays kEmbedded, a failing catalogue is
// kCatalog, and kNone is left for a file signed in neither place.
TEST(OSDiagTest, QueryCertSubject) {
  const std::vector<uint8_t> msg = {0x30, 0x09};
  const std::vector<uint8_t> signed_file = pe::testing::FileWithCerts(
      {pe::testing::CertEntry(pe::kCertRevision2, pe::kCertTypePKCSSignedData, msg)});
  using Module = FakeModules::Module;
  struct Case {
    std::string name = {};
    Module m;
    bool verify_trust = false;
    std::string want_subject = "";
    Provenance want_provenance = Provenance::kNone;
    std::string want_err = "";
  };
  auto module = [&](bool signed_inside) {
    Module m;
    m.entry.path = "C:\\x.dll";
    m.file = signed_inside ? signed_file : pe::testing::PEBuilder().Build();
    return m;
  };
  Module embedded = module(true);
  embedded.signers.insert_or_assign(msg, Result<std::u16string>(std::u16string(u"Signer")));
  // The empty name has a length of 1, the terminator alone, which has to be reported as "cert
  // subject not found" and not as an empty subject.
  Module empty_name = module(true);
  empty_name.signers.insert_or_assign(msg, Result<std::u16string>(std::u16string(u"")));
  Module mismatch = module(true);
  mismatch.signers.insert_or_assign(msg, Result<std::u16string>(std::u16string(u"Signer")));
  mismatch.length_skew = 1;
  Module nowhere = module(false);
  Module catalog_fails = module(false);
  catalog_fails.catalog = SysError(5);
  // Used by two cases with the same failing trust: asked to verify, the query returns the error
  // together with the subject; not asked, the trust result must not show at all.
  Module untrusted = module(true);
  untrusted.signers.insert_or_assign(msg, Result<std::u16string>(std::u16string(u"Signer")));
  untrusted.trust = platform::NewError("chain not trusted");
  Module astral = module(false);
  // D83D DE00 combine to U+1F600, which is F0 9F 98 80 in UTF-8. Converting each half by itself
  // would give two replacement characters instead.
  astral.catalog = std::u16string(u"\xD83D\xDE00 Publisher");  // a surrogate pair

  const std::vector<Case> cases = {
      {"embedded", embedded, false, "Signer", Provenance::kEmbedded, ""},
      {"a name too short", empty_name, false, "", Provenance::kEmbedded, "cert subject not found"},
      {"a name whose length changes", mismatch, false, "", Provenance::kEmbedded,
       "length mismatch while decoding cert subject"},
      {"in no place", nowhere, false, "", Provenance::kNone, "authenticode signature not found"},
      {"a failing catalogue lookup", catalog_fails, false, "", Provenance::kCatalog, "Access is denied."},
      {"untrusted", untrusted, true, "Signer", Provenance::kEmbedded, "cert subject \"Signer\": chain not trusted"},
      {"trust not asked", untrusted, false, "Signer", Provenance::kEmbedded, ""},
      {"a catalogue name outside the basic plane", astral, false, "\xF0\x9F\x98\x80 Publisher",
       Provenance::kCatalog, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModules fm;
    fm.modules = {c.m};
    CertSubject got = QueryCertSubject(fm, c.m.entry.path, c.verify_trust);
    EXPECT_EQ(got.subject, c.want_subject);
    EXPECT_EQ(got.provenance, c.want_provenance);
    EXPECT_EQ(got.err ? got.err.Message() : "", c.want_err);
    EXPECT_EQ(fm.live.n, 0);
    // A trust failure has to arrive as a CertSubjectError that carries the subject and still
    // unwraps to the original error, so callers can match on either.
    if (c.verify_trust && got.err) {
      const auto* cse = platform::As<CertSubjectError>(got.err);
      ASSERT_NE(cse, nullptr);
      EXPECT_EQ(cse->Subject(), c.want_subject);
      EXPECT_TRUE(platform::Is(got.err, c.m.trust));
    }
  }
  // With an empty subject the message is the inner error's text alone, without an empty pair of
  // quotes.
  EXPECT_EQ(Error(std::make_shared<CertSubjectError>(platform::NewError("bare"), "")).Message(), "bare");
}

TEST(OSDiagTest, SecurityProducts) {
  using Kind = FakeSecurityCenter::Kind;
  using Product = FakeSecurityCenter::Product;
  struct Case {
    std::string name = {};
    std::map<uint32_t, Kind> kinds = {};
    // Empty for the case with 150 products, where only the length of the "av" list is checked.
    std::string want = {};
    size_t want_items_asked = 0;
  };
  // One product reported as 150, to show that a large count is cut to 100, both in the items asked
  // for and in the list.
  Kind many;
  many.products = {Product{.name = "Scanner"}};
  many.reported_count = 150;
  Product states[] = {
      {.name = "on", .state = 0},   {.name = "off", .state = 1},    {.name = "snoozed", .state = 2},
      {.name = "expired", .state = 3}, {.name = "odd", .state = 7},
  };
  // An HRESULT of 1 counts as a failure too, although only negative ones are errors in COM. A
  // failed item leaves its error text in the list at its position. A name that comes with HRESULT
  // 1 is kept beside nameErr, but with 0x80004005 it is dropped even though the fake filled it in.
  // A failed state gives stateErr and no state.
  const std::vector<Case> cases = {
      {"no products anywhere", {}, "{}", 0},
      {"states", {{kSecurityProviderFirewall, Kind{.products = {states[0], states[1], states[2], states[3], states[4]}}}},
       R"({"firewall":[{"name":"on","state":"on"},{"name":"off","state":"off"},{"name":"snoozed","state":"snoozed"},{"name":"expired","state":"expired"},{"name":"odd","state":"\u003cunknown state value 7\u003e"}]})",
       5},
      {"at most 100 of 150", {{kSecurityProviderAntivirus, many}}, "", 100},
      {"a kind that cannot be listed",
       {{kSecurityProviderAntivirus, Kind{.create_hr = static_cast<int32_t>(0x80040154)}},
        {kSecurityProviderAntispyware, Kind{.init_hr = static_cast<int32_t>(0x80070005)}},
        {kSecurityProviderFirewall, Kind{.count_hr = 1, .products = {states[0]}}}},
       R"({"antispy":"HRESULT 0x80070005","av":"HRESULT 0x80040154","firewall":"HRESULT 0x00000001"})", 0},
      {"item, name and state failures",
       {{kSecurityProviderAntispyware,
         Kind{.products = {
                  Product{.item_hr = 1, .comes_with_object = true, .name = "dropped"},
                  Product{.item_hr = static_cast<int32_t>(0x80004005), .comes_with_object = false},
                  Product{.name_hr = 1, .name = "kept"},
                  Product{.name_hr = static_cast<int32_t>(0x80004005), .name = "lost"},
                  Product{.name = "stateless", .state_hr = static_cast<int32_t>(0x80004005)},
              }}}},
       R"({"antispy":["HRESULT 0x00000001","HRESULT 0x80004005",{"name":"kept","nameErr":"HRESULT 0x00000001","state":"on"},{"nameErr":"HRESULT 0x80004005","state":"on"},{"name":"stateless","stateErr":"HRESULT 0x80004005"}]})",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.security.kinds = c.kinds;
    auto info = SupportInfo(f.services(), SupportInfoReason::kBugReport);
    const Value& got = info["securitySoftware"];
    if (c.want.empty()) {
      // Asserts and does not just expect, because the next line uses the pointer.
      ASSERT_NE(got.Find("av"), nullptr);
      EXPECT_EQ(got.Find("av")->size(), 100u);
    } else {
      EXPECT_EQ(JSON(got), c.want);
    }
    EXPECT_EQ(f.security.items_asked.size(), c.want_items_asked);
    EXPECT_EQ(f.security.live.n, 0) << "lists and products are released";
  }
}

// The chain length decides the form of an entry: 0 gives layerProviderID, 1 gives baseProviderID,
// and a longer chain lists its members and is not asked for a path or category. A failing path or
// category stays inside its own entry, while a failing enumeration replaces the whole part.
TEST(OSDiagTest, WinsockProviders) {
  using Provider = FakeWinsock::Provider;
  auto provider = [](uint32_t id, int32_t chain_len) {
    Provider p;
    p.info.catalog_entry_id = id;
    p.info.chain_len = chain_len;
    // The catalogue id doubles as the identifier's first field, so each provider has its own and
    // can be recognised in the JSON: 1001 = 0x3E9 gives {000003E9-...}.
    p.info.provider_id = Guid{id, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};
    p.info.version = 2;
    p.info.address_family = 23;
    p.info.socket_type = 1;
    p.info.protocol = 6;
    p.info.service_flags1 = 0x20066;
    p.info.provider_flags = 0x8;
    p.info.protocol_name = "Proto " + std::to_string(id);
    // Mixed case on purpose: the expected path is all lower case with the %systemroot% variable
    // left unexpanded.
    p.path = "%SystemRoot%\\System32\\MSWSOCK.dll";
    return p;
  };
  Provider layered = provider(1001, 0);
  layered.category = 0x1C;
  Provider base = provider(1002, 1);
  base.path_ret = kSocketError;
  base.path_err = 5;
  base.info_ret = kSocketError;
  // This code means that the provider has no such category, so the entry shows neither category
  // nor categoryErr; the 10022 of the next provider is reported.
  base.info_err = kWSAEINVALIDPROVIDER;
  Provider odd = provider(1003, 1);
  // Neither 0 nor kSocketError, so the call followed no known outcome and has to give
  // ErrUnexpectedAPIValue.
  odd.path_ret = 3;
  odd.info_ret = kSocketError;
  odd.info_err = 10022;
  // An empty protocol name has to leave out the description rather than write it as an empty
  // string.
  odd.info.protocol_name.clear();
  Provider chain = provider(1004, 3);
  // Entry 7 is not in the catalogue, which shows that the ids are reported as they stand without
  // being looked up.
  chain.info.chain = {1001, 1002, 7};

  struct Case {
    std::string name = {};
    std::vector<Provider> providers = {};
    int32_t size_ret = kSocketError;
    int32_t size_err = kWSAENOBUFS;
    int32_t read_err = 0;
    std::string want = {};
    std::vector<std::string> want_path_asked = {};
  };
  const std::vector<Case> cases = {
      {"a layered provider", {layered}, kSocketError, kWSAENOBUFS, 0,
       R"({"1001":{"addressFamily":23,"category":"0x0000001C","description":"Proto 1001","layerProviderID":"{000003E9-0102-0304-0506-0708090A0B0C}","path":"%systemroot%\\system32\\mswsock.dll","protocol":6,"providerFlags":"0x00000008","serviceFlags1":"0x00020066","socketType":1,"version":2}})",
       {"{000003E9-0102-0304-0506-0708090A0B0C}"}},
      {"a base provider whose path and category fail", {base, odd}, kSocketError, kWSAENOBUFS, 0,
       R"({"1002":{"addressFamily":23,"baseProviderID":"{000003EA-0102-0304-0506-0708090A0B0C}","description":"Proto 1002","pathErr":"Access is denied.","protocol":6,"providerFlags":"0x00000008","serviceFlags1":"0x00020066","socketType":1,"version":2},)"
       R"("1003":{"addressFamily":23,"baseProviderID":"{000003EB-0102-0304-0506-0708090A0B0C}","categoryErr":"winapi error #10022","pathErr":"API call returned an unexpected value","protocol":6,"providerFlags":"0x00000008","serviceFlags1":"0x00020066","socketType":1,"version":2}})",
       {"{000003EA-0102-0304-0506-0708090A0B0C}", "{000003EB-0102-0304-0506-0708090A0B0C}"}},
      {"a protocol chain of three", {chain}, kSocketError, kWSAENOBUFS, 0,
       R"({"1004":{"addressFamily":23,"chain":[1001,1002,7],"description":"Proto 1004","protocol":6,"providerFlags":"0x00000008","serviceFlags1":"0x00020066","socketType":1,"version":2}})",
       {}},
      {"a size query that succeeds", {}, 0, 0, 0, R"("API call returned an unexpected value")"},
      {"a size query that fails otherwise", {}, kSocketError, 10093, 0, R"("winapi error #10093")"},
      {"a read that fails", {layered}, kSocketError, kWSAENOBUFS, 6, R"("The handle is invalid.")"},
      {"an empty catalogue", {}, kSocketError, kWSAENOBUFS, 0, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.winsock.providers = c.providers;
    f.winsock.size_ret = c.size_ret;
    f.winsock.size_err = c.size_err;
    f.winsock.read_err = c.read_err;
    auto info = SupportInfo(f.services(), SupportInfoReason::kBugReport);
    EXPECT_EQ(JSON(info["winsockLSP"]), c.want);
    // Compares order as well as content: one path query for each layered or base provider, none
    // for the chain, and none after a failed enumeration.
    EXPECT_EQ(f.winsock.path_asked, c.want_path_asked);
  }
}

// Uses a query so that the record stays short, and expects the whole snapshot in a single line:
// the parts split over several lines would fail the count.
TEST(OSDiagTest, LoggedAsOneStructuredRecord) {
  Fakes f;
  f.memory.status = MemoryStatus{10, 4};
  std::vector<std::string> lines;
  auto logf = logger::Logf::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  LogSupportInfo(logf, f.services(), SupportInfoReason::kQuery);
  ASSERT_EQ(lines.size(), 1u);
  // The explicit length 9 is needed because the prefix holds a null byte after "[v", at which a
  // plain literal would end. The 1 after the bracket is the verbosity.
  EXPECT_EQ(lines[0], std::string("[v\0JSON]1", 9) +
                          R"({"UserBugReportOS":{"pageFile":{"bytesAvailable":4,"bytesTotal":10},"registry":{}}})");
}

TEST(OSDiagTest, Base64) {
  // Covers inputs of every length modulo 3, hence two, one or no padding signs. The last, FF FE
  // FD, splits into 63, 63, 59, 61 and so gives "//79", which fixes the standard alphabet with "/"
  // and not the one for URLs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(internal::Base64(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())), want) << in;
  }
}

// Code 0 means success and so makes no system error, hence the different text. A number with no
// known text falls back to "winapi error #" and the number, and the code can be read back from the
// error.
TEST(OSDiagTest, SysErrors) {
  EXPECT_EQ(SysError(0).Message(), "invalid argument");
  EXPECT_EQ(SysError(2).Message(), "The system cannot find the file specified.");
  EXPECT_EQ(winutil::SysErrorCode(SysError(1168)), 1168u);
  EXPECT_EQ(SysError(424242).Message(), "winapi error #424242");
}

// This machine: nothing of the Windows facilities is configured.
TEST(OSDiagTest, ThisPlatform) {
  // Takes the overload without Services, so the real ones for this machine are used. Facilities
  // that are not there have to give empty objects and not error texts.
  auto info = SupportInfo(SupportInfoReason::kBugReport);
  EXPECT_EQ(JSON(info["registry"]), "{}");
  EXPECT_EQ(JSON(info["modules"]), "{}");
  EXPECT_EQ(JSON(info["securitySoftware"]), "{}");
  EXPECT_EQ(JSON(info["winsockLSP"]), "{}");
  const Value& page = info["pageFile"];
  ASSERT_TRUE(page.IsObject()) << JSON(page);
  EXPECT_GT(page.Find("bytesTotal")->Uint64().value_or(0), 0u);
  // There is no registry to read the setting from, so autoManaged has to be missing and not false.
  EXPECT_EQ(page.Find("autoManaged"), nullptr);
  // The running test binary, reached through /proc, is no Windows executable. It has to count as a
  // file without a signature, not as a read or format error.
  CertSubject self = QueryCertSubject("/proc/self/exe");
  EXPECT_EQ(self.err, ErrAuthenticodeNotFound);
  EXPECT_EQ(self.provenance, Provenance::kNone);
}

}  // namespace
}  // namespace vd::osdiag
