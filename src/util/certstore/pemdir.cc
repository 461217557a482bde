/*
 * Serves a directory of PEM files as a certificate store. Identities() lists the directory and
 * reads the files anew at each call, and the identities keep copies of path and text, so they do
 * not need the store afterwards. CertificateChain() and NewSigner() each split that text again
 * through SplitPEM. A file that cannot be opened fails the whole listing, while malformed content
 * fails just the identity that holds it.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/crypto/signing.h"
#include "platform/fmt/fmt.h"
#include "util/certstore/certstore.h"

namespace vd::certstore {

using platform::Error;
using platform::Result;

namespace {

// The PEM blocks of a file: the DER of its certificates, in order, and the
// text of its one private-key block.
struct PEMFile {
  std::vector<std::string> chain;
  std::string key_pem;
};

// Text between blocks is ignored. A block of another type, such as "EC PARAMETERS", is stepped
// over, but it must still have its END line.
Result<PEMFile> SplitPEM(std::string_view text, const std::string& path) {
  PEMFile out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    const size_t type_end = text.find("-----", at + kBegin.size());
    if (type_end == std::string_view::npos) return platform::Errorf("%s: malformed PEM block", path);
    const std::string type(text.substr(at + kBegin.size(), type_end - at - kBegin.size()));
    const std::string end_line = "-----END " + type + "-----";
    const size_t end = text.find(end_line, type_end);
    if (end == std::string_view::npos) return platform::Errorf("%s: unterminated PEM block %q", path, type);
    const std::string_view block = text.substr(at, end + end_line.size() - at);
    // Moved past the END line before the type is looked at, so the loop's next search starts
    // behind this block whatever it held.
    at = end + end_line.size();
    if (type == "CERTIFICATE") {
      Result<platform::crypto::PemBlock> b = platform::crypto::DecodePEM(block);
      if (!b) return platform::Errorf("%s: %w", path, b.error());
      out.chain.emplace_back(b->bytes.begin(), b->bytes.end());
    } else if (type.ends_with("PRIVATE KEY")) {
      // A stored block includes its marker lines, so an empty key_pem can only mean that no key
      // was seen yet.
      if (!out.key_pem.empty()) return platform::Errorf("%s: more than one private key", path);
      out.key_pem.assign(block);
    }
  }
  return out;
}

class PEMSigner final : public Signer {
 public:
  explicit PEMSigner(platform::crypto::SigningKey key) : key_(std::move(key)) {}
  Result<std::vector<uint8_t>> SignPSS(const platform::crypto::Sha256::Digest& digest) override {
    return key_.SignPSS(digest);
  }

 private:
  const platform::crypto::SigningKey key_;
};

// A file read when the store was listed; what it holds is parsed when
// asked for, so that one bad file costs only its own identity.
class PEMIdentity final : public Identity {
 public:
  PEMIdentity(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
  Result<std::vector<std::string>> CertificateChain() override {
    Result<PEMFile> f = SplitPEM(text_, path_);
    if (!f) return f.error();
    if (f->chain.empty()) return platform::Errorf("%s: no certificate", path_);
    return f->chain;
  }
  Result<std::unique_ptr<Signer>> NewSigner() override {
    // The split decodes the certificates as well, so a broken certificate block makes the signer
    // fail even when the key is good.
    Result<PEMFile> f = SplitPEM(text_, path_);
    if (!f) return f.error();
    if (f->key_pem.empty()) return platform::Errorf("%s: no private key", path_);
    Result<platform::crypto::SigningKey> k = platform::crypto::ParsePrivateKeyPEM(f->key_pem);
    if (!k) return platform::Errorf("%s: %w", path_, k.error());
    return std::unique_ptr<Signer>(std::make_unique<PEMSigner>(*k));
  }

 private:
  const std::string path_;
  const std::string text_;
};

class PEMDirStore final : public Store {
 public:
  explicit PEMDirStore(std::string dir) : dir_(std::move(dir)) {}
  Result<std::vector<std::unique_ptr<Identity>>> Identities() override {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::unique_ptr<Identity>> out;
    // A missing directory ends here with an empty list. If the check itself failed, the listing
    // below goes ahead and reports its own error.
    if (!fs::exists(dir_, ec) && !ec) return out;
    std::vector<std::string> files;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      // The type check follows symbolic links, so a link to a regular file counts.
      if (p.extension() == ".pem" && it->is_regular_file(ec)) files.push_back(p.string());
    }
    if (ec) return platform::Errorf("listing %s: %s", dir_, ec.message());
    // Directory iteration has no defined order. The paths share the same directory prefix, so
    // sorting them sorts by file name.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // A failed open shows up here. An empty file sets the fail bit on text and not on in, so it
      // is listed and later fails with "no certificate".
      if (!in.good() && !in.eof()) return platform::Errorf("reading %s: failed", f);
      out.push_back(std::make_unique<PEMIdentity>(f, text.str()));
    }
    return out;
  }

 private:
  const std::string dir_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenPEMDirStore(const std::string& dir) {
  std::error_code ec;
  // A missing path is accepted. Identities() looks again at each call, so a directory created
  // later is picked up.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) {
    return platform::Errorf("%s is not a directory", dir);
  }
  return std::unique_ptr<Store>(std::make_unique<PEMDirStore>(dir));
}

}  // namespace vd::certstore
