// The record layer of Conn against a scripted underlying connection: how
// writes are cut into records, how reads take records apart, and how each
// failure ends a direction.
#include "control/controlbase/conn.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/crypto/rand.h"
#include "platform/sync/mutex.h"

namespace vd::controlbase {
namespace {

using platform::io::ErrEOF;
using platform::io::ErrUnexpectedEOF;

// Reads hand out scripted chunks (a chunk larger than the buffer is handed
// out in pieces), then end of stream. Writes are recorded, and fail from
// the write numbered fail_at on.
class ScriptedConn final : public net::Conn {
 public:
  IoResult Read(std::span<uint8_t> buf) override {
    platform::MutexLock lock(mu_);
    if (closed_) return {0, net::ErrClosed};
    ++reads_;
    if (chunks_.empty()) return {0, ErrEOF};
    std::string& c = chunks_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return {n, Error()};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    platform::MutexLock lock(mu_);
    if (closed_) return {0, net::ErrClosed};
    if (fail_at_ >= 0 && static_cast<int>(writes_.size()) >= fail_at_) return {0, write_err_};
    writes_.emplace_back(data.begin(), data.end());
    return {data.size(), Error()};
  }
  Error Close() override {
    platform::MutexLock lock(mu_);
    if (closed_) return net::ErrClosed;
    closed_ = true;
    return {};
  }
  Error SetReadDeadline(platform::Time) override { return {}; }
  Error SetWriteDeadline(platform::Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return {}; }
  net::NetAddr RemoteAddr() const override { return {}; }

  void Push(std::string chunk) {
    platform::MutexLock lock(mu_);
    chunks_.push_back(std::move(chunk));
  }
  void FailWritesFrom(int n, Error err) {
    platform::MutexLock lock(mu_);
    fail_at_ = n;
    write_err_ = std::move(err);
  }
  std::vector<std::string> Writes() {
    platform::MutexLock lock(mu_);
    return writes_;
  }
  int Reads() {
    platform::MutexLock lock(mu_);
    return reads_;
  }

 private:
  platform::Mutex mu_;
  std::deque<std::string> chunks_ GUARDED_BY(mu_);
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  int fail_at_ GUARDED_BY(mu_) = -1;
  Error write_err_ GUARDED_BY(mu_);
  int reads_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class ConnTest : public ::testing::Test {
 protected:
  ConnTest() {
    auto raw = std::make_unique<ScriptedConn>();
    under_ = raw.get();
    conn_ = std::make_unique<Conn>(std::move(raw), 152, key::MachinePublic(), Key32{}, tx_key_, rx_key_);
  }

  // A record as the peer would send it: sealed with our receive key under
  // the peer's next counter value. type and the announced length may be
  // forced to test malformed records.
  std::string PeerRecord(const std::string& plaintext) {
    std::string rec(kHeaderLen + plaintext.size() + kTagLen, '\0');
    auto out = std::span(reinterpret_cast<uint8_t*>(rec.data()), rec.size());
    SealRecord(platform::crypto::ChaCha20Poly1305(rx_key_), peer_nonce_, AsBytes(plaintext), out);
    peer_nonce_.Increment();
    return rec;
  }
  // Opens what we sent, in order, with the peer's receive counter.
  std::string OpenSent(const std::string& rec) {
    std::string body = rec.substr(kHeaderLen);
    auto b = std::span(reinterpret_cast<uint8_t*>(body.data()), body.size());
    EXPECT_TRUE(OpenRecord(platform::crypto::ChaCha20Poly1305(tx_key_), sent_nonce_, b));
    sent_nonce_.Increment();
    return body.substr(0, body.size() - kTagLen);
  }
  std::string ReadSome(size_t max = 8192) {
    std::string buf(max, '\0');
    IoResult r = conn_->Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    EXPECT_FALSE(r.err) << r.err.Message();
    return buf.substr(0, r.n);
  }
  Error ReadErr() {
    uint8_t buf[64];
    IoResult r = conn_->Read(buf);
    EXPECT_EQ(r.n, 0u);
    return r.err;
  }

  const Key32 tx_key_ = platform::crypto::RandomArray<32>();
  const Key32 rx_key_ = platform::crypto::RandomArray<32>();
  NonceCounter peer_nonce_, sent_nonce_;
  ScriptedConn* under_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(ConnTest, WritesAreCutIntoRecordsOfAtMost4096Bytes) {
  struct Case {
    size_t len;
    std::vector<size_t> records;
  };
  for (const Case& c : std::vector<Case>{{1, {20}},
                                         {4077, {4096}},
                                         {4078, {4096, 20}},
                                         {3 * 4077 + 5, {4096, 4096, 4096, 24}}}) {
    SCOPED_TRACE(c.len);
    const size_t before = under_->Writes().size();
    std::string data(c.len, '\0');
    platform::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    IoResult w = conn_->Write(AsBytes(data));
    ASSERT_FALSE(w.err);
    EXPECT_EQ(w.n, c.len);
    std::vector<std::string> writes = under_->Writes();
    writes.erase(writes.begin(), writes.begin() + static_cast<long>(before));
    std::vector<size_t> sizes;
    std::string got;
    for (const std::string& rec : writes) {
      sizes.push_back(rec.size());
      EXPECT_EQ(rec[0], kMsgTypeRecord);
      EXPECT_EQ(AnnouncedLength(AsBytes(rec)), rec.size() - kHeaderLen);
      got += OpenSent(rec);  // each record under the next big-endian counter
    }
    EXPECT_EQ(sizes, c.records);
    EXPECT_EQ(got, data);
  }
  EXPECT_EQ(conn_->Write({}).n, 0u);
  EXPECT_EQ(under_->Writes().size(), 1u + 1 + 2 + 4);
}

TEST_F(ConnTest, ReadsTakeRecordsApartAndKeepTheRest) {
  // Three records in one chunk, the third split over two chunks, and an
  // empty record that yields nothing.
  const std::string a = PeerRecord("hello"), empty = PeerRecord(""), b = PeerRecord("world!"),
                    c = PeerRecord(std::string(100, 'x'));
  under_->Push(a + empty + b + c.substr(0, 10));
  under_->Push(c.substr(10));
  EXPECT_EQ(ReadSome(3), "hel");
  EXPECT_EQ(ReadSome(), "lo");      // never bytes of two records
  EXPECT_EQ(ReadSome(), "world!");  // the empty record was consumed on the way
  EXPECT_EQ(ReadSome(), std::string(100, 'x'));
  EXPECT_EQ(under_->Reads(), 3);  // a header's first bytes, the rest of the chunk, the tail
  EXPECT_EQ(ReadErr(), ErrEOF);
}

TEST_F(ConnTest, LargestRecordIsAcceptedAndALargerHeaderIsRefusedForGood) {
  under_->Push(PeerRecord(std::string(kMaxPlaintextSize, 'z')));  // announces 4093
  EXPECT_EQ(ReadSome(), std::string(kMaxPlaintextSize, 'z'));

  under_->Push(std::string{4, 0x0f, static_cast<char>(0xfe)} + "rest");  // announces 4094
  for (int i = 0; i < 2; i++) {
    Error err = ReadErr();
    const auto* big = platform::As<ReadTooBigError>(err);
    ASSERT_NE(big, nullptr) << err.Message();
    EXPECT_EQ(big->Requested(), 4097u);
    EXPECT_EQ(err.Message(), "requested read of 4097 bytes exceeds max allowed Noise frame size");
    EXPECT_FALSE(err.Timeout());
  }
}

TEST_F(ConnTest, WrongTypeFailsOneReadOnly) {
  std::string bad = PeerRecord("skipped");
  bad[0] = 5;
  peer_nonce_ = NonceCounter();  // the skipped record uses no nonce
  under_->Push(bad + PeerRecord("next"));
  EXPECT_EQ(ReadErr().Message(), "received message with unexpected type 5, want 4");
  EXPECT_EQ(ReadSome(), "next");
}

TEST_F(ConnTest, TamperedRecordEndsReading) {
  std::string rec = PeerRecord("secret");
  rec[kHeaderLen] ^= 1;
  under_->Push(rec + PeerRecord("after"));
  EXPECT_EQ(ReadErr(), ErrMessageAuthentication);
  EXPECT_TRUE(platform::Is(ReadErr(), net::ErrClosed));
}

TEST_F(ConnTest, TruncatedRecordIsNotACleanEnd) {
  const std::string rec = PeerRecord("cut short");
  under_->Push(rec.substr(0, rec.size() - 1));
  EXPECT_EQ(ReadErr(), ErrUnexpectedEOF);
}

TEST_F(ConnTest, FailedWriteIsStickyAndReportsTheDesync) {
  ASSERT_FALSE(conn_->Write(AsBytes("first")).err);
  const Error broken = platform::NewError("broken pipe");
  under_->FailWritesFrom(2, broken);  // the second record of the next write fails
  IoResult w = conn_->Write(AsBytes(std::string(5000, 'a')));
  EXPECT_EQ(w.err, broken);
  EXPECT_EQ(w.n, kMaxPlaintextSize);  // the first record went out whole
  for (int i = 0; i < 2; i++) {
    IoResult again = conn_->Write(AsBytes("more"));
    EXPECT_EQ(again.n, 0u);
    EXPECT_EQ(again.err.Message(), "cipher state desynchronized due to partial write (broken pipe)");
    EXPECT_TRUE(platform::Is(again.err, broken));
    EXPECT_NE(platform::As<PartialWriteError>(again.err), nullptr);
  }
}

TEST_F(ConnTest, ExhaustedCountersRefuse) {
  conn_->SetNoncesForTest(UINT64_MAX, UINT64_MAX);
  under_->Push(PeerRecord("x"));
  EXPECT_EQ(conn_->Write(AsBytes("x")).err, ErrCipherExhausted);
  EXPECT_EQ(conn_->Write(AsBytes("x")).err, ErrCipherExhausted);  // sticky
  EXPECT_EQ(ReadErr(), ErrCipherExhausted);
  EXPECT_TRUE(under_->Writes().empty());
}

TEST_F(ConnTest, CloseEndsBothDirections) {
  under_->Push(PeerRecord("unread"));
  EXPECT_FALSE(conn_->Close());
  EXPECT_TRUE(platform::Is(ReadErr(), net::ErrClosed));
  EXPECT_TRUE(platform::Is(conn_->Write(AsBytes("x")).err, net::ErrClosed));
  EXPECT_TRUE(platform::Is(conn_->Close(), net::ErrClosed));
}

}  // namespace
}  // namespace vd::controlbase
