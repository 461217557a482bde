// The Windows support snapshot a bug report logs: the product's registry
// settings and policies, the page file, and (for a bug report) the modules
// loaded into the process with their versions, debug identifiers and code
// signatures, the installed security products and the Winsock providers.
//
// Every part is collected on its own: a failure is recorded in its place
// (as the error's text) and never stops the others. Nothing is kept
// between calls; every key, handle and object opened is closed before
// SupportInfo returns. No locks; runs on the caller's task.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "types/logger/logger.h"
#include "util/osdiag/sys.h"

namespace vd::osdiag {

enum class SupportInfoReason : int { kQuery = 1, kBugReport = 2 };

// {"registry": ..., "pageFile": ...}, and for a bug report also
// "modules", "securitySoftware" and "winsockLSP".
platform::json::Value::Object SupportInfo(SupportInfoReason reason);
platform::json::Value::Object SupportInfo(const Services& sys, SupportInfoReason reason);
// The snapshot as one structured record of type "UserBugReportOS" at
// verbosity 1, as the bug-report route logs it.
void LogSupportInfo(const logger::Logf& logf, SupportInfoReason reason);
void LogSupportInfo(const logger::Logf& logf, const Services& sys, SupportInfoReason reason);

// Who signed a file's code, looked for in the file first (embedded), then
// in the system's catalogues.
struct CertSubject {
  std::string subject;
  Provenance provenance = Provenance::kNone;
  platform::Error err;
};
// With verify_trust, a signature whose trust check fails is a
// CertSubjectError carrying the subject. The snapshot never asks for it.
CertSubject QueryCertSubject(const std::string& path, bool verify_trust = false);
CertSubject QueryCertSubject(CodeSigning& cs, const std::string& path, bool verify_trust = false);

// "cert subject %q: %v" of Subject and Err, or Err's text alone when there
// is no subject; unwraps to Err.
class CertSubjectError final : public platform::ErrorNode {
 public:
  CertSubjectError(platform::Error err, std::string subject) : err_(std::move(err)), subject_(std::move(subject)) {}
  std::string Message() const override;
  std::vector<platform::Error> Unwrap() const override;
  const platform::Error& Err() const { return err_; }
  const std::string& Subject() const { return subject_; }

 private:
  platform::Error err_;
  std::string subject_;
};

extern const platform::Error ErrAuthenticodeNotFound;  // "authenticode signature not found"
extern const platform::Error ErrCertSubjectNotFound;   // "cert subject not found"
extern const platform::Error ErrCertSubjectLength;     // "length mismatch while decoding cert subject"
extern const platform::Error ErrUnexpectedAPIValue;    // "API call returned an unexpected value"
extern const platform::Error ErrDataDirectoryType;     // "asserting DataDirectory type"

// UTF-16 units as UTF-8; a lone surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::span<const uint16_t> units);

}  // namespace vd::osdiag
