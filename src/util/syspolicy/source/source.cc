/*
 * Ties a store to a name and scope, makes its reader on first use, and orders and closes groups of
 * sources. Reader and Close go through the same lazy_reader_, which decides who closes the store:
 * the reader if there is one, otherwise the source.
 */
#include "util/syspolicy/source/source.h"

#include <algorithm>
#include <utility>

namespace vd::syspolicy::source {

using platform::Error;
using platform::Result;

// origin_ is built from the members, as the parameters are moved from; scope_ and name_ must
// therefore be declared before it.
Source::Source(std::string name, setting::PolicyScope scope, std::shared_ptr<Store> store)
    : name_(std::move(name)), scope_(std::move(scope)), store_(std::move(store)), origin_(scope_, name_) {}

Result<std::shared_ptr<Reader>> Source::Reader() {
  auto [r, err] = lazy_reader_.GetErr([&]() -> std::pair<std::shared_ptr<source::Reader>, Error> {
    auto made = Reader::New(store_, origin_);
    if (!made.ok()) return {nullptr, made.error()};
    return {std::move(*made), Error()};
  });
  if (err) return err;
  return r;
}

int Source::Compare(const Source& other) const {
  const auto mine = static_cast<int>(scope_.Kind());
  // Narrower sorts first: user (2) against device (0) gives -1. Just the kind counts, so the
  // scopes of two different users compare as 0.
  const auto theirs = static_cast<int>(other.scope_.Kind());
  // Kinds run from broad (device, 0) to narrow (user, 2).
  if (theirs < mine) return -1;
  if (theirs > mine) return 1;
  return 0;
}

Error Source::Close() {
  // Passes a function that yields ErrStoreClosed, so closing does not open a reader just to close
  // it.
  auto [r, err] = lazy_reader_.GetErr(
      []() -> std::pair<std::shared_ptr<source::Reader>, Error> { return {nullptr, ErrStoreClosed}; });
  if (r) return r->Close();
  // No reader owns the store (none was made, or making one failed): the
  // source closes it itself.
  if (store_closed_.exchange(true)) return Error();
  if (auto* closable = dynamic_cast<Closable*>(store_.get())) return closable->Close();
  return Error();
}

void ReadableSource::Close() const {
  // An entry may have no session.
  if (session) session->Close();
}

void ReadableSources::Close() {
  // Closes the sessions, not the sources behind them.
  for (const ReadableSource& s : list_) s.Close();
  list_.clear();
}

void ReadableSources::StableSort() {
  // Sources of the same kind keep their order. Each entry's source must be set, as it is
  // dereferenced.
  std::stable_sort(list_.begin(), list_.end(), [](const ReadableSource& a, const ReadableSource& b) {
    return a.source->Compare(*b.source) < 0;
  });
}

}  // namespace vd::syspolicy::source
