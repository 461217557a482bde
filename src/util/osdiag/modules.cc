// The modules part of the snapshot and the code-signature query.
#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/osdiag/internal.h"
#include "util/osdiag/osdiag.h"
#include "util/osdiag/pe.h"
#include "util/winutil/sys.h"

namespace vd::osdiag {

using platform::Error;
using Object = platform::json::Value::Object;
using Value = platform::json::Value;

// Braced upper-case hex, zero-padded; the first two bytes of data4 form their own group and the
// other six follow the last dash.
std::string Guid::String() const {
  return platform::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, data4[0],
                           data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

// ---- Code signatures.

std::string CertSubjectError::Message() const {
  if (subject_.empty()) return err_.Message();
  return platform::Sprintf("cert subject %q: %v", subject_, err_);
}

// Exposes the wrapped error to platform::Is, so callers can still match the cause behind the
// subject text.
std::vector<Error> CertSubjectError::Unwrap() const {
  if (!err_) return {};
  return {err_};
}

namespace {

// The certificate's simple display name: its length first, then the name.
platform::Result<std::string> SubjectOf(Cert& cert) {
  // The empty buffer only asks for the length, which counts the closing NUL: a name of three units
  // gives 4. A result below 2 therefore means there is no name.
  const uint32_t n = cert.NameString({});
  if (n < 2) return ErrCertSubjectNotFound;
  std::vector<uint16_t> buf(n);
  // The second call must report the same length, otherwise the buffer may not hold the whole name.
  // The NUL is left out of the converted text.
  if (cert.NameString(buf) != n) return ErrCertSubjectLength;
  return UTF16ToUTF8(std::span<const uint16_t>(buf.data(), n - 1));
}

// Opens the file, finds its signature message, verifies that message and reads the signer's name.
// The first failing step ends the chain and its error is returned unchanged, because
// QueryCertSubject has to recognize ErrAuthenticodeNotFound.
CertSubject Embedded(CodeSigning& cs, const std::string& path) {
  auto file = cs.OpenFile(path);
  if (!file.ok()) return {"", Provenance::kEmbedded, file.error()};
  File& f = **file;
  // The callback reads through f, a reference into file, so file has to stay alive during the
  // search.
  auto msg = pe::FindAuthenticode([&f](std::span<uint8_t> buf, uint64_t off) { return f.ReadAt(buf, off); });
  if (!msg.ok()) return {"", Provenance::kEmbedded, msg.error()};
  auto cert = cs.VerifyMessageSignature(*msg);
  if (!cert.ok()) return {"", Provenance::kEmbedded, cert.error()};
  auto subject = SubjectOf(**cert);
  if (!subject.ok()) return {"", Provenance::kEmbedded, subject.error()};
  return {*subject, Provenance::kEmbedded, Error()};
}

CertSubject Catalog(CodeSigning& cs, const std::string& path) {
  auto cert = cs.CatalogSigner(path);
  if (!cert.ok()) {
    // Not being in a catalog is turned into the same error as a missing embedded signature, so
    // callers test for one error to recognize an unsigned file. Other failures keep the catalog
    // provenance.
    if (winutil::SysErrorCode(cert.error()) == kErrorNotFound) return {"", Provenance::kNone, ErrAuthenticodeNotFound};
    return {"", Provenance::kCatalog, cert.error()};
  }
  auto subject = SubjectOf(**cert);
  if (!subject.ok()) return {"", Provenance::kCatalog, subject.error()};
  return {*subject, Provenance::kCatalog, Error()};
}

}  // namespace

CertSubject QueryCertSubject(CodeSigning& cs, const std::string& path, bool verify_trust) {
  CertSubject got = Embedded(cs, path);
  // Only a missing embedded signature leads to the catalog lookup; one that is present but fails
  // to verify is reported as it is.
  if (platform::Is(got.err, ErrAuthenticodeNotFound)) got = Catalog(cs, path);
  if (!got.err && verify_trust) {
    // Trust is checked only once a subject is known. On failure the subject stays in the result
    // and is also carried by the error, so its text says whose signature was refused.
    if (Error err = cs.VerifyTrust(path)) got.err = Error(std::make_shared<CertSubjectError>(err, got.subject));
  }
  return got;
}

CertSubject QueryCertSubject(const std::string& path, bool verify_trust) {
  return QueryCertSubject(*System().code_signing, path, verify_trust);
}

// ---- Modules.

namespace {

std::string_view ProvenanceWord(Provenance p) {
  switch (p) {
    case Provenance::kEmbedded:
      return "embedded";
    case Provenance::kCatalog:
      return "catalog";
    case Provenance::kNone:
      break;
  }
  return "";
}

// The last element of a Windows or slash-separated path.
std::string_view BaseName(std::string_view p) {
  // Either separator counts, whichever comes last: "C:\dir/a.dll" gives "a.dll".
  const size_t slash = p.find_last_of("\\/");
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Version, debug data and signature are gathered independently. Each one adds its own member on
// success, an error member on an unexpected failure, and nothing when the file simply has no such
// data, so one failure does not cost the module its other facts.
Object ModuleRecord(Modules& mods, CodeSigning& cs, const ModuleEntry& m) {
  Object rec;
  rec["baseAddress"] = Value(m.base);
  rec["size"] = Value(uint64_t{m.size});

  auto version = mods.Version(m.path);
  if (version.ok()) {
    Object v;
    v[""] = Value(platform::Sprintf("%d.%d.%d.%d", version->parts[0], version->parts[1], version->parts[2],
                                    version->parts[3]));
    if (version->company_name) v["companyName"] = Value(*version->company_name);
    rec["versionInfo"] = Value(std::move(v));
  } else if (!platform::Is(version.error(), ErrNotPresentInPE)) {
    rec["versionErr"] = internal::ErrorValue(version.error());
  }

  auto image = mods.Image(m);
  // A failed image read is put into the same result type, so the branches below handle it together
  // with a failed search.
  auto cv = image.ok() ? pe::FindCodeView(*image) : platform::Result<pe::CodeView>(image.error());
  if (cv.ok()) {
    const Guid& g = cv->signature;
    // The GUID gives 32 hex digits without braces or dashes, and the age follows in unpadded hex:
    // an age of 10 appends "A", for 33 characters.
    std::string id = platform::Sprintf("%08X%04X%04X", g.data1, g.data2, g.data3);
    for (uint8_t b : g.data4) id += platform::Sprintf("%02X", b);
    id += platform::Sprintf("%X", cv->age);
    Object d;
    d["id"] = Value(std::move(id));
    // The recorded path may hold directories; only the file name is kept, in lower case.
    d["pdb"] = Value(platform::strings::Lower(BaseName(cv->pdb_path)));
    rec["debugInfo"] = Value(std::move(d));
  } else if (!platform::Is(cv.error(), ErrNotPresentInPE)) {
    rec["debugInfoErr"] = internal::ErrorValue(cv.error());
  }

  CertSubject sig = QueryCertSubject(cs, m.path);
  if (!sig.err) {
    Object s;
    s["subject"] = Value(sig.subject);
    s["provenance"] = Value(std::string(ProvenanceWord(sig.provenance)));
    rec["signature"] = Value(std::move(s));
  } else if (!platform::Is(sig.err, ErrAuthenticodeNotFound)) {
    rec["signatureErr"] = internal::ErrorValue(sig.err);
  }
  return rec;
}

}  // namespace

namespace internal {

// If the snapshot cannot be taken, its error text stands in place of the whole object. Names are
// lowered for use as keys, so spellings that differ only in ASCII case share one record.
Value ModulesSupportInfo(Modules& mods, CodeSigning& cs) {
  auto snap = mods.Snapshot();
  if (!snap.ok()) return ErrorValue(snap.error());
  Object out;
  ModuleEntry m;
  for (bool more = (*snap)->First(&m); more; more = (*snap)->Next(&m)) {
    // A later module of the same name replaces an earlier one.
    out[platform::strings::Lower(m.name)] = Value(ModuleRecord(mods, cs, m));
  }
  return Value(std::move(out));
}

}  // namespace internal
}  // namespace vd::osdiag
