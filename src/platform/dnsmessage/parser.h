// Parser: reads a DNS message in place, one section after another.
//
//   Parser p;
//   Result<Header> h = p.Start(bytes);
//   Result<Question> q = p.NextQuestion();   // ErrSectionDone after the last
//   while (auto rh = p.NextHeader(Section::Answers)) { ... p.AResource() ... }
//
// The parser keeps a view of the bytes given to Start: they must stay alive
// and unchanged until the next Start or Reset. Reset drops the view, so a
// pooled parser keeps no reference to a finished message.
//
// Sections are read in order. NextHeader(s) for a later section first skips
// whatever is left of the earlier ones; asking for an earlier section fails
// with ErrSectionDone, as does asking for more entries than the header
// counts. After NextHeader, read the body with the method for its type (or
// UnknownResource, or SkipResource); a body that does not fill the length
// in its header exactly fails with ErrResourceLength.
//
// Names: compression pointers must point backwards, to an offset before the
// pointer itself, which rules out loops; a pointer past the end of the
// message fails with ErrPointerRange, one that does not point backwards with
// ErrPointerLoop, and a name that follows more than 127 pointers (the labels
// a name can hold) with ErrTooManyPointers. A name longer than 254 bytes of
// text fails with ErrNameTooLong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/dnsmessage/dnsmessage.h"

namespace vd::platform::dnsmessage {

class Parser {
 public:
  // Reads the header of msg. ErrShort for fewer than 12 bytes.
  Result<Header> Start(std::span<const uint8_t> msg);
  // Forgets the message.
  void Reset();

  // The next question; ErrSectionDone when none is left.
  Result<Question> NextQuestion();
  // Skips the questions not read yet.
  Error SkipAllQuestions();

  // The next record header of section s (Answers, Authorities or
  // Additionals); ErrSectionDone when the section has no more.
  Result<ResourceHeader> NextHeader(Section s);
  // Skips the rest of section s.
  Error SkipAll(Section s);

  // The body of the record whose header was read last.
  Result<dnsmessage::AResource> AResource();
  Result<dnsmessage::AAAAResource> AAAAResource();
  Result<dnsmessage::CNAMEResource> CNAMEResource();
  Result<dnsmessage::NSResource> NSResource();
  Result<dnsmessage::PTRResource> PTRResource();
  Result<dnsmessage::SOAResource> SOAResource();
  Result<dnsmessage::SRVResource> SRVResource();
  Result<dnsmessage::TXTResource> TXTResource();
  Result<dnsmessage::OPTResource> OPTResource();
  Result<dnsmessage::UnknownResource> UnknownResource();
  // The body by the header's type: the matching alternative, UnknownResource
  // for other types.
  Result<ResourceBody> Body();
  Error SkipResource();

  // The header counts of the message being read.
  uint16_t Count(Section s) const { return counts_[static_cast<int>(s)]; }

 private:
  // Reads a name at off into *out; the offset after it (after the first
  // pointer, when there is one) in *next. A name in a record body must
  // not run past the body before its first pointer.
  Error ReadName(size_t off, bool in_body, Name* out, size_t* next) const;
  Error Advance(Section s);
  // The body's span [body_off_, body_end_) once a header was read.
  Error BodyStart(size_t* off) const;
  Error BodyDone(size_t off);

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
  Section section_ = Section::Questions;
  uint16_t index_ = 0;  // entries read in the current section
  std::array<uint16_t, 4> counts_{};
  bool have_header_ = false;  // a record header was read, its body not yet
  size_t body_off_ = 0, body_end_ = 0;
};

}  // namespace vd::platform::dnsmessage
