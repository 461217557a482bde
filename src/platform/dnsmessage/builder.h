// Builder: writes one DNS message, section by section, into a byte vector.
//
//   Builder b(std::move(buf), header);   // appends to buf
//   b.EnableCompression();
//   b.StartQuestions(); b.AddQuestion(q);
//   b.StartAnswers();   b.AddA(rh, a);
//   Result<std::vector<uint8_t>> msg = b.Finish();
//
// Sections come in order (questions, answers, authorities, additionals);
// each must be started before its entries are added, and none can be
// reopened: an entry for a section not yet started fails with
// ErrNotStarted, one for a finished section (or a Start after a later one)
// with ErrSectionDone. The first error leaves the builder unusable: every
// later call returns it again.
//
// Names are packed from their text form: it must end with a dot
// (ErrNonCanonicalName), be at most 254 bytes (ErrNameTooLong) and have
// labels of 1 to 63 bytes. With compression on, owner names and the names
// inside NS, CNAME, PTR and SOA bodies are written as pointers to an earlier
// copy of their longest known suffix (an exact, case-sensitive match); SRV
// targets never are.
//
// A record's type is that of its body (AddA writes type A, AddUnknown the
// type it carries); the Type and Length of the header given are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/dnsmessage/dnsmessage.h"

namespace vd::platform::dnsmessage {

class Builder {
 public:
  // The message starts at the end of buf (which may already hold bytes,
  // such as a length prefix); compression offsets count from there.
  Builder(std::vector<uint8_t> buf, const Header& h);

  void EnableCompression() { compress_ = true; }

  Error StartQuestions() { return StartSection(Section::Questions); }
  Error StartAnswers() { return StartSection(Section::Answers); }
  Error StartAuthorities() { return StartSection(Section::Authorities); }
  Error StartAdditionals() { return StartSection(Section::Additionals); }

  Error AddQuestion(const Question& q);
  Error AddA(const ResourceHeader& h, const AResource& r);
  Error AddAAAA(const ResourceHeader& h, const AAAAResource& r);
  Error AddCNAME(const ResourceHeader& h, const CNAMEResource& r);
  Error AddNS(const ResourceHeader& h, const NSResource& r);
  Error AddPTR(const ResourceHeader& h, const PTRResource& r);
  Error AddSOA(const ResourceHeader& h, const SOAResource& r);
  Error AddSRV(const ResourceHeader& h, const SRVResource& r);
  Error AddTXT(const ResourceHeader& h, const TXTResource& r);
  Error AddOPT(const ResourceHeader& h, const OPTResource& r);
  // Type from r; the body bytes as they stand.
  Error AddUnknown(const ResourceHeader& h, const UnknownResource& r);
  // By the body's alternative, into the current section.
  Error AddResource(const Resource& r);

  // Writes the header with its counts and hands the buffer back.
  Result<std::vector<uint8_t>> Finish();

 private:
  Error StartSection(Section s);
  Error CheckSection(Section s);
  Error PutName(const Name& n, bool compressible);
  // Writes the record header (length 0 for now) and returns where the body
  // starts, for EndResource.
  Error BeginResource(const ResourceHeader& h, Type t, size_t* len_off);
  Error EndResource(size_t len_off);
  Error Fail(Error e) {
    if (!err_) err_ = std::move(e);
    return err_;
  }
  void Put16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v >> 16));
    Put16(static_cast<uint16_t>(v));
  }

  std::vector<uint8_t> buf_;
  size_t start_;
  Header header_;
  bool compress_ = false;
  // -1: only the header so far; otherwise the current section.
  int section_ = -1;
  bool finished_ = false;
  std::array<uint16_t, 4> counts_{};
  Error err_;
  // Name suffixes written so far and their offsets from start_.
  std::vector<std::pair<std::string, uint16_t>> names_;
};

}  // namespace vd::platform::dnsmessage
