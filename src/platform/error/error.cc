/*
 * Builds error values as trees of shared, immutable nodes: a leaf holds text, a wrap puts new text
 * over its causes, and a join presents several errors as one. The factories strip empty errors
 * before they make a node, so stored causes are real failures, and Is walks them recursively.
 * Fatal aborts the process, while ReportBug counts, logs and returns.
 */
#include "platform/error/error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/strings/strings.h"

namespace vd::platform {

std::vector<Error> ErrorNode::Unwrap() const { return {}; }
bool ErrorNode::Is(const Error&) const { return false; }

bool Error::Timeout() const { return node_ && node_->Timeout(); }

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, in buf or a static string.
  const char* text = strerror_r(err, buf, sizeof(buf));
  std::string out = text ? text : "unknown error";
  // The system's text starts with a capital: "No such file or directory" becomes "no such file or
  // directory". Only the first byte changes, so capitals further on stay.
  if (!out.empty()) out[0] = strings::LowerByte(out[0]);
  return out;
}

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string msg, std::vector<Error> causes) : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return causes_; }
  // A wrap is a time-out when one of its causes is; each cause asks its own node, so the flag
  // climbs through nested wraps.
  bool Timeout() const override {
    for (const Error& c : causes_) {
      if (c.Timeout()) return true;
    }
    return false;
  }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

class JoinedError final : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

std::atomic<long> bug_count{0};

}  // namespace

Error NewError(std::string message) { return Error(std::make_shared<TextError>(std::move(message))); }

Error WrapError(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  // With no cause left this is still a failure, now a plain leaf, whereas Join returns success in
  // that case.
  if (causes.empty()) return NewError(std::move(message));
  return Error(std::make_shared<WrappedError>(std::move(message), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  return Error(std::make_shared<JoinedError>(std::move(errs)));
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match, an empty one and a failure do not. Past this line err.node() is not
  // null.
  if (!err || !target) return !err && !target;
  if (err == target || err.node()->Is(target)) return true;
  for (const Error& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

void ResultValueOfError(const Error& err) {
  Fatal("value of a failed Result: " + err.Message());
}

void Fatal(std::string_view message) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void ReportBug(std::string_view where, std::string_view message) {
  bug_count.fetch_add(1, std::memory_order_relaxed);
  std::fprintf(stderr, "BUG: %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(message.size()), message.data());
}

long BugCount() { return bug_count.load(std::memory_order_relaxed); }

}  // namespace vd::platform
