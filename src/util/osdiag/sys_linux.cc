// Linux: nothing of the snapshot's Windows facilities is configured. No
// registry key exists, the process loads no PE modules (so there is no
// version resource, image or signature to probe), the security centre
// lists no products and the Winsock catalogue is empty. The memory status
// is the kernel's: physical memory plus swap, the Linux counterpart of the
// commit limit that the page-file figures report.
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>

#include "util/osdiag/sys.h"

namespace vd::osdiag {

using platform::Result;

namespace {

class NoRegistry final : public Registry {
 public:
  Result<std::unique_ptr<RegKey>> OpenKey(RegRoot, std::string_view, RegAccess) override {
    return SysError(kErrorFileNotFound);
  }
};

class KernelMemory final : public Memory {
 public:
  Result<MemoryStatus> GlobalMemoryStatus() override {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return platform::NewError(platform::ErrnoText(errno));
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    return MemoryStatus{(uint64_t{si.totalram} + si.totalswap) * unit, (uint64_t{si.freeram} + si.freeswap) * unit};
  }
};

class NoModules final : public Modules {
 public:
  class Empty final : public ModuleSnapshot {
   public:
    bool First(ModuleEntry*) override { return false; }
    bool Next(ModuleEntry*) override { return false; }
  };
  Result<std::unique_ptr<ModuleSnapshot>> Snapshot() override {
    return std::unique_ptr<ModuleSnapshot>(std::make_unique<Empty>());
  }
  Result<FileVersion> Version(const std::string&) override { return ErrNotPresentInPE; }
  Result<std::span<const uint8_t>> Image(const ModuleEntry&) override { return ErrNotPresentInPE; }
};

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::NewError(platform::ErrnoText(errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  const int fd_;
};

// Files open as files do; none carries a PE signature (they are no PE
// images) and no catalogue holds a hash.
class NoCodeSigning final : public CodeSigning {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SysError(kErrorFileNotFound) : platform::NewError(platform::ErrnoText(errno));
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd));
  }
  Result<std::unique_ptr<Cert>> VerifyMessageSignature(std::span<const uint8_t>) override {
    return SysError(kErrorNotFound);
  }
  Result<std::unique_ptr<Cert>> CatalogSigner(const std::string&) override { return SysError(kErrorNotFound); }
  platform::Error VerifyTrust(const std::string&) override { return SysError(kErrorNotFound); }
};

class NoProducts final : public SecurityProductList {
 public:
  int32_t Initialize(uint32_t) override { return kSOK; }
  int32_t Count(int32_t* out) override {
    *out = 0;
    return kSOK;
  }
  int32_t Item(uint32_t, std::unique_ptr<SecurityProduct>*) override { return static_cast<int32_t>(0x80070057); }
};

class NoSecurityCenter final : public SecurityCenter {
 public:
  int32_t CreateProductList(std::unique_ptr<SecurityProductList>* out) override {
    *out = std::make_unique<NoProducts>();
    return kSOK;
  }
};

class EmptyCatalog final : public Winsock {
 public:
  int32_t EnumProtocols(std::vector<ProtocolInfo>* entries, uint32_t* len, int32_t* err) override {
    if (!entries) {
      *len = 0;
      *err = kWSAENOBUFS;
      return kSocketError;
    }
    return 0;
  }
  int32_t GetProviderPath(const Guid&, std::span<uint16_t>, int32_t*, int32_t* err) override {
    *err = kWSAEINVALIDPROVIDER;
    return kSocketError;
  }
  int32_t GetProviderInfo(const Guid&, int, std::span<uint8_t>, size_t*, int32_t* err) override {
    *err = kWSAEINVALIDPROVIDER;
    return kSocketError;
  }
};

}  // namespace

const Services& System() {
  static NoRegistry registry;
  static KernelMemory memory;
  static NoModules modules;
  static NoCodeSigning code_signing;
  static NoSecurityCenter security_center;
  static EmptyCatalog winsock;
  static const Services services{&registry, &memory, &modules, &code_signing, &security_center, &winsock};
  return services;
}

}  // namespace vd::osdiag
