// The operating-system services behind the support snapshot, one seam per
// facility: the registry, the memory status (page file), the modules of
// the process with their version resources and images, code signatures,
// the security products and the Winsock catalogue.
//
// One implementation per platform is compiled in (the build chooses the
// file); Services() returns it. On Linux nothing of these is configured: no
// registry key exists, the process loads no PE modules, the security
// centre lists no products and the Winsock catalogue is empty; the memory
// status comes from the kernel (physical memory plus swap, the equivalent
// of the commit limit). Tests drive the snapshot over fakes of these
// interfaces.
//
// Handles are objects: destroying one closes or releases it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::osdiag {

// System error codes the snapshot tells apart.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr int32_t kWSAENOBUFS = 10055;
inline constexpr int32_t kWSAEINVALIDPROVIDER = 10105;

// A failing system call's error: the code with the system's text for it; a
// zero code is the platform's invalid-argument error.
platform::Error SysError(uint32_t code);
// A failing COM call's error.
platform::Error HResultError(int32_t hr);

// "not present in this PE image": the image has no such resource or
// directory.
extern const platform::Error ErrNotPresentInPE;

// ---- Registry.

// The predefined roots, in their numeric order.
enum class RegRoot : uint32_t {
  kClassesRoot = 0x80000000,
  kCurrentUser,
  kLocalMachine,
  kUsers,
  kPerformanceData,
  kCurrentConfig,
};
enum class RegAccess { kRead, kQueryValue };

// Registry value types.
inline constexpr uint32_t kRegSZ = 1;
inline constexpr uint32_t kRegExpandSZ = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSZ = 7;
inline constexpr uint32_t kRegQword = 11;

// One answer of a value enumeration.
struct RegEnumResult {
  uint32_t code = 0;       // 0, kErrorMoreData, kErrorNoMoreItems or another error
  uint32_t name_len = 0;   // UTF-16 units written to the name buffer, without the terminator
  uint32_t type = 0;       // the value's type
  uint32_t data_len = 0;   // bytes written, or (kErrorMoreData) the bytes needed
};

class RegKey {
 public:
  virtual ~RegKey() = default;
  // The value at index, its name and data written to the buffers.
  virtual RegEnumResult EnumValue(uint32_t index, std::span<uint16_t> name, std::span<uint8_t> data) = 0;
  virtual platform::Result<std::vector<std::string>> SubKeyNames() = 0;
  // Opens a sub-key with read access.
  virtual platform::Result<std::unique_ptr<RegKey>> OpenSubKey(std::string_view name) = 0;
  // A multi-text value.
  virtual platform::Result<std::vector<std::string>> GetStringsValue(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual platform::Result<std::unique_ptr<RegKey>> OpenKey(RegRoot root, std::string_view path, RegAccess access) = 0;
};

// ---- Memory status.

struct MemoryStatus {
  uint64_t total_page_file = 0;  // bytes
  uint64_t avail_page_file = 0;
};

class Memory {
 public:
  virtual ~Memory() = default;
  virtual platform::Result<MemoryStatus> GlobalMemoryStatus() = 0;
};

// ---- Modules.

struct ModuleEntry {
  std::string name;  // as the snapshot gives it
  std::string path;  // the module's file
  uint64_t base = 0;
  uint32_t size = 0;
};

// A snapshot of the process's modules; destroying it closes it.
class ModuleSnapshot {
 public:
  virtual ~ModuleSnapshot() = default;
  // The first module, then the following ones; false when there is none.
  virtual bool First(ModuleEntry* out) = 0;
  virtual bool Next(ModuleEntry* out) = 0;
};

// A file's version resource: the fixed file version (most significant
// part first) and the string table's CompanyName when it has one.
struct FileVersion {
  std::array<uint16_t, 4> parts = {};
  std::optional<std::string> company_name;
};

class Modules {
 public:
  virtual ~Modules() = default;
  virtual platform::Result<std::unique_ptr<ModuleSnapshot>> Snapshot() = 0;
  // ErrNotPresentInPE when the file has no version resource.
  virtual platform::Result<FileVersion> Version(const std::string& path) = 0;
  // The module's image as loaded (laid out by relative address), valid
  // while the module stays loaded; ErrNotPresentInPE when it is no PE image.
  virtual platform::Result<std::span<const uint8_t>> Image(const ModuleEntry& m) = 0;
};

// ---- Code signatures.

// An open file; destroying it closes it.
class File {
 public:
  virtual ~File() = default;
  // Reads up to buf's size at off; fewer bytes only at the end of the file.
  virtual platform::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) = 0;
};

// A certificate; destroying it releases it.
class Cert {
 public:
  virtual ~Cert() = default;
  // The simple display name as UTF-16 into buf, terminator included; the
  // length it needs, in units with the terminator, for an empty buf.
  virtual uint32_t NameString(std::span<uint16_t> buf) = 0;
};

enum class Provenance { kNone = 0, kEmbedded = 1, kCatalog = 2 };

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // Opens the file for reading (shared for reading, existing only).
  virtual platform::Result<std::unique_ptr<File>> OpenFile(const std::string& path) = 0;
  // Verifies a PKCS #7 signed message and gives its signer's certificate.
  virtual platform::Result<std::unique_ptr<Cert>> VerifyMessageSignature(std::span<const uint8_t> message) = 0;
  // The signer's certificate of the system catalogue that holds the file's
  // SHA-256 hash; SysError(kErrorNotFound) when none does.
  virtual platform::Result<std::unique_ptr<Cert>> CatalogSigner(const std::string& path) = 0;
  // Whether the file's signature is trusted.
  virtual platform::Error VerifyTrust(const std::string& path) = 0;
};

// ---- Security products.

// COM results: 0 is success, other non-negative values are warnings,
// negative values failures.
inline constexpr int32_t kSOK = 0;

class SecurityProduct {
 public:
  virtual ~SecurityProduct() = default;  // releases it
  virtual int32_t ProductName(std::string* out) = 0;
  virtual int32_t ProductState(int32_t* out) = 0;
};

class SecurityProductList {
 public:
  virtual ~SecurityProductList() = default;  // releases it
  virtual int32_t Initialize(uint32_t kind) = 0;
  virtual int32_t Count(int32_t* out) = 0;
  // A product may come with a result that is not success.
  virtual int32_t Item(uint32_t index, std::unique_ptr<SecurityProduct>* out) = 0;
};

// Product kinds.
inline constexpr uint32_t kSecurityProviderFirewall = 1;
inline constexpr uint32_t kSecurityProviderAntivirus = 4;
inline constexpr uint32_t kSecurityProviderAntispyware = 8;

class SecurityCenter {
 public:
  virtual ~SecurityCenter() = default;
  // A new product list object (in-process server).
  virtual int32_t CreateProductList(std::unique_ptr<SecurityProductList>* out) = 0;
};

// ---- Winsock catalogue.

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4 = {};
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  std::string String() const;
  bool IsZero() const { return *this == Guid{}; }
  friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr int kMaxProtocolChain = 7;
// The size of one catalogue entry.
inline constexpr uint32_t kProtocolInfoSize = 628;

// The fields of one catalogue entry the snapshot reads.
struct ProtocolInfo {
  uint32_t service_flags1 = 0;
  uint32_t provider_flags = 0;
  Guid provider_id;
  uint32_t catalog_entry_id = 0;
  int32_t chain_len = 0;
  std::array<uint32_t, kMaxProtocolChain> chain = {};
  int32_t version = 0;
  int32_t address_family = 0;
  int32_t socket_type = 0;
  int32_t protocol = 0;
  std::string protocol_name;
};

inline constexpr int32_t kSocketError = -1;
// The information class of the layered-service categories.
inline constexpr int kProviderInfoLspCategories = 0;

class Winsock {
 public:
  virtual ~Winsock() = default;
  // The catalogue into entries, whose room is *len bytes: the number of
  // entries, or kSocketError with *err (and, for kWSAENOBUFS, *len the
  // bytes needed). A null entries asks for the size.
  virtual int32_t EnumProtocols(std::vector<ProtocolInfo>* entries, uint32_t* len, int32_t* err) = 0;
  // The provider's DLL path as UTF-16 into path (*path_len units of room).
  virtual int32_t GetProviderPath(const Guid& id, std::span<uint16_t> path, int32_t* path_len, int32_t* err) = 0;
  // Information of class info_class into info (*info_len bytes of room).
  virtual int32_t GetProviderInfo(const Guid& id, int info_class, std::span<uint8_t> info, size_t* info_len,
                                  int32_t* err) = 0;
};

// ---- All of them.

struct Services {
  Registry* registry = nullptr;
  Memory* memory = nullptr;
  Modules* modules = nullptr;
  CodeSigning* code_signing = nullptr;
  SecurityCenter* security_center = nullptr;
  Winsock* winsock = nullptr;
};

// This platform's services.
const Services& System();

}  // namespace vd::osdiag
