#include "platform/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "platform/sync/mutex.h"
#include "platform/tls/openssl_util.h"

namespace vd::platform::tls {

const Error ErrCertificateRefused = NewError("tls: peer certificate refused");

namespace {
const char* CurveName(CurveID id);
}  // namespace

bool CurveSupported(CurveID id) { return CurveName(id) != nullptr; }

namespace {

constexpr size_t kReadChunk = 16 * 1024 + 512;  // one full record and its overhead
constexpr size_t kWriteChunk = 64 * 1024;

bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string ALPNWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// OpenSSL's names of the groups it knows, by code point.
const char* CurveName(CurveID id) {
  switch (id) {
    case CurveP256: return "P-256";
    case CurveP384: return "P-384";
    case CurveP521: return "P-521";
    case X25519: return "X25519";
    case X448: return "X448";
    default: return nullptr;
  }
}

CurveID CurveOfNID(int nid) {
  switch (nid) {
    case NID_X9_62_prime256v1: return CurveP256;
    case NID_secp384r1: return CurveP384;
    case NID_secp521r1: return CurveP521;
    case NID_X25519: return X25519;
    case NID_X448: return X448;
    default: return 0;
  }
}

int ExIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

class TLSConn final : public Conn {
 public:
  TLSConn(std::unique_ptr<net::Conn> conn, Config cfg, bool client)
      : conn_(std::move(conn)), cfg_(std::move(cfg)), client_(client) {}

  ~TLSConn() override {
    (void)conn_->Close();
    SSL_free(ssl_);  // frees both BIOs
    SSL_CTX_free(ctx_);
  }

  Error Handshake() override {
    MutexLock hs(hs_mu_);
    if (hs_done_) return hs_err_;
    MutexLock r(read_mu_);
    MutexLock w(write_mu_);
    hs_err_ = RunHandshake();
    if (hs_err_) {
      MutexLock lock(ssl_mu_);
      failed_ = true;
    }
    hs_done_ = true;
    return hs_err_;
  }

  tls::ConnectionState ConnectionState() const override {
    MutexLock lock(ssl_mu_);
    return state_;
  }

  net::Conn& NetConn() override { return *conn_; }

  net::IoResult Read(std::span<uint8_t> p) override {
    if (Error err = Handshake()) return {0, err};
    if (p.empty()) return {};
    MutexLock r(read_mu_);
    for (;;) {
      int n, code;
      bool reply;
      {
        MutexLock lock(ssl_mu_);
        if (closed_) return {0, net::ErrClosed};
        ERR_clear_error();
        // Only what SSL_read itself queues (the answer to a post-handshake
        // message such as a key update) is the reader's to send; the rest of
        // wbio_ is a writer's records on their way out.
        size_t before = BIO_ctrl_pending(wbio_);
        n = SSL_read(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), INT32_MAX)));
        code = SSL_get_error(ssl_, n);
        if (BIO_ctrl_pending(wbio_) > before) reply_pending_ = true;
        reply = reply_pending_;
      }
      // The reader never waits for a writer: a writer may be blocked sending
      // while the peer, itself writing, waits for us to read. A writer that
      // holds the lock sends the answer with its own records (Write checks
      // reply_pending_ before it lets go), and the next pass here tries again.
      if (reply) {
        if (write_mu_.TryLock()) {
          Error err = FlushLocked();
          write_mu_.Unlock();
          if (err) return {0, err};
        }
      }
      if (n > 0) return {static_cast<size_t>(n), Error()};
      switch (code) {
        case SSL_ERROR_WANT_READ:
          if (Error err = ReadRecord()) return {0, ClosedOr(err)};
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return {0, io::ErrEOF};
        default: {
          MutexLock lock(ssl_mu_);
          if (closed_) return {0, net::ErrClosed};
          return {0, OpenSSLError("tls: read")};
        }
      }
    }
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    if (Error err = Handshake()) return {0, err};
    MutexLock w(write_mu_);
    {
      MutexLock lock(ssl_mu_);
      if (closed_) return {0, net::ErrClosed};
    }
    if (write_err_) return {0, write_err_};
    size_t done = 0;
    while (done < p.size()) {
      size_t n = std::min(kWriteChunk, p.size() - done);
      {
        MutexLock lock(ssl_mu_);
        if (closed_) return {done, net::ErrClosed};
        ERR_clear_error();
        // A memory BIO never pushes back, so the whole piece is taken.
        int rc = SSL_write(ssl_, p.data() + done, static_cast<int>(n));
        if (rc <= 0) return {done, OpenSSLError("tls: write")};
      }
      if (Error err = FlushLocked()) return {done, err};
      done += n;
    }
    bool reply;
    {
      MutexLock lock(ssl_mu_);
      reply = reply_pending_;
    }
    if (reply) {
      if (Error err = FlushLocked()) return {done, err};
    }
    return {done, Error()};
  }

  Error Close() override {
    bool send_notify = false;
    {
      MutexLock lock(ssl_mu_);
      if (closed_) return net::ErrClosed;
      closed_ = true;
      send_notify = state_.handshake_complete;
    }
    // The close alert goes out unless a writer is blocked on the connection,
    // in which case closing the connection is what unblocks it.
    if (send_notify) {
      if (write_mu_.TryLock()) {
        {
          MutexLock lock(ssl_mu_);
          SSL_shutdown(ssl_);
        }
        (void)conn_->SetWriteDeadline(Time::Now().Add(Second));
        (void)FlushLocked();
        write_mu_.Unlock();
      }
    }
    return conn_->Close();
  }

  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }

  // Builds the OpenSSL state; called once before the Conn is handed out, so
  // nothing else can hold its locks yet.
  Error Init() NO_THREAD_SAFETY_ANALYSIS {
    ctx_ = SSL_CTX_new(client_ ? TLS_client_method() : TLS_server_method());
    if (ctx_ == nullptr) return OpenSSLError("tls: SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx_, cfg_.min_version);
    if (cfg_.max_version) SSL_CTX_set_max_proto_version(ctx_, cfg_.max_version);
    if (!cfg_.curve_preferences.empty()) {
      std::string groups;
      for (CurveID id : cfg_.curve_preferences) {
        if (const char* name = CurveName(id)) groups += (groups.empty() ? "" : ":") + std::string(name);
      }
      if (groups.empty()) return NewError("tls: none of the configured key-exchange groups is supported");
      if (SSL_CTX_set1_groups_list(ctx_, groups.c_str()) != 1) return OpenSSLError("tls: setting the groups");
    }
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Each connection has a context of its own, so a session cache would
    // never be hit.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    if (!client_) SSL_CTX_set_num_tickets(ctx_, 0);  // nothing resumes sessions
    if (cfg_.key_log_writer) {
      SSL_CTX_set_keylog_callback(ctx_, [](const SSL* ssl, const char* line) {
        auto* self = static_cast<TLSConn*>(SSL_get_ex_data(ssl, ExIndex()));
        self->cfg_.key_log_writer(line);
      });
    }
    if (client_) {
      if (cfg_.server_name.empty() && !cfg_.insecure_skip_verify) {
        return NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
      }
      // Only the standard verification reads the roots: a client that skips
      // it never loads them (the machine's are a file of some hundred
      // certificates).
      if (!cfg_.insecure_skip_verify) {
        CertPool roots = cfg_.root_cas ? *cfg_.root_cas : CertPool::System();
        X509_STORE* store = roots.impl()->Store();
        if (store == nullptr) return OpenSSLError("tls: X509_STORE_new");
        SSL_CTX_set_cert_store(ctx_, store);  // takes the reference
      }
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx_, &TLSConn::VerifyCallback, nullptr);
    } else {
      if (cfg_.certificates.empty() && !cfg_.get_certificate) {
        return NewError("tls: neither Certificates nor GetCertificate set in Config");
      }
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_cert_cb(ctx_, &TLSConn::CertCallback, nullptr);
      SSL_CTX_set_client_hello_cb(ctx_, &TLSConn::ClientHelloCallback, nullptr);
      if (!cfg_.next_protos.empty() || cfg_.get_protocol) {
        SSL_CTX_set_alpn_select_cb(ctx_, &TLSConn::ALPNSelect, nullptr);
      }
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return OpenSSLError("tls: SSL_new");
    SSL_set_ex_data(ssl_, ExIndex(), this);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (rbio_ == nullptr || wbio_ == nullptr) {
      BIO_free(rbio_);
      BIO_free(wbio_);
      rbio_ = wbio_ = nullptr;
      return OpenSSLError("tls: BIO_new");
    }
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_mem_eof_return(wbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (client_) {
      SSL_set_connect_state(ssl_);
      if (!cfg_.server_name.empty()) {
        if (IsIPAddress(cfg_.server_name)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), cfg_.server_name.c_str());
        } else {
          SSL_set_tlsext_host_name(ssl_, cfg_.server_name.c_str());
          SSL_set1_host(ssl_, cfg_.server_name.c_str());
        }
      }
      if (!cfg_.next_protos.empty()) {
        std::string wire = ALPNWire(cfg_.next_protos);
        // Note the inverted convention: 0 is success here.
        if (SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
          return OpenSSLError("tls: SSL_set_alpn_protos");
        }
      }
    } else {
      SSL_set_accept_state(ssl_);
    }
    return {};
  }

  void FailInit(Error err) NO_THREAD_SAFETY_ANALYSIS {  // before the Conn is handed out
    hs_done_ = true;
    hs_err_ = std::move(err);
    failed_ = true;
  }

 private:
  // Drives the handshake: each step's output goes out, and input is read
  // whenever OpenSSL asks for more. Holds read_mu_ and write_mu_.
  Error RunHandshake() REQUIRES(read_mu_, write_mu_) {
    for (;;) {
      int rc, code;
      {
        MutexLock lock(ssl_mu_);
        if (closed_) return net::ErrClosed;
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        code = SSL_get_error(ssl_, rc);
      }
      // Whatever OpenSSL produced (flights, or the alert of a failure) goes
      // out first.
      Error flush_err = FlushLocked();
      if (rc == 1) {
        if (flush_err) return flush_err;
        break;
      }
      if (code == SSL_ERROR_WANT_READ) {
        if (flush_err) return flush_err;
        if (Error err = ClosedOr(ReadRecord())) {
          if (err == io::ErrEOF) return NewError("tls: handshake: connection closed by peer (EOF)");
          return err;
        }
        continue;
      }
      MutexLock lock(ssl_mu_);
      if (verify_err_) return verify_err_;
      Error ossl = OpenSSLError(client_ ? "tls: handshake failed" : "tls: handshake failed (server)");
      return ossl;
    }
    tls::ConnectionState st = BuildState();
    {
      MutexLock lock(ssl_mu_);
      state_ = st;
    }
    if (cfg_.verify_connection) {
      if (Error err = cfg_.verify_connection(st)) {
        (void)conn_->Close();
        return WrapError("tls: " + err.Message(), {err, ErrCertificateRefused});
      }
    }
    return {};
  }

  tls::ConnectionState BuildState() {
    MutexLock lock(ssl_mu_);
    tls::ConnectionState st;
    st.handshake_complete = true;
    st.version = static_cast<uint16_t>(SSL_version(ssl_));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.cipher_suite = SSL_CIPHER_get_name(c);
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (alpn) st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    st.curve_id = CurveOfNID(SSL_get_negotiated_group(ssl_));
    if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) st.server_name = sni;
    else if (client_) st.server_name = cfg_.server_name;
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      // A client's view of the chain includes the leaf; a server's does not.
      if (!client_) {
        if (X509* leaf = SSL_get0_peer_certificate(ssl_)) st.peer_certificates.push_back(ToDER(leaf));
      }
      for (int i = 0; i < sk_X509_num(chain); ++i) st.peer_certificates.push_back(ToDER(sk_X509_value(chain, i)));
    }
    return st;
  }

  // Writes out whatever OpenSSL queued. Holds write_mu_. Records taken from
  // OpenSSL and not all written cannot be sent again, so the stream is
  // broken from there on: the failure stays, and every later Write gets it.
  Error FlushLocked() REQUIRES(write_mu_) {
    if (write_err_) return write_err_;
    {
      MutexLock lock(ssl_mu_);
      DrainBIOInto(wbio_, flush_buf_);
      reply_pending_ = false;
    }
    if (flush_buf_.empty()) return {};
    write_err_ = WriteAll(flush_buf_);
    return write_err_;
  }

  Error WriteAll(const std::string& data) {
    return conn_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())).err;
  }

  // ErrClosed once Close has run, whatever the wrapped connection said when
  // the close woke it (a pipe reports the end of its stream); err otherwise.
  Error ClosedOr(Error err) {
    if (!err) return err;
    MutexLock lock(ssl_mu_);
    return closed_ ? net::ErrClosed : err;
  }

  // Reads what the connection has and hands it to OpenSSL. Holds read_mu_.
  Error ReadRecord() REQUIRES(read_mu_) {
    uint8_t buf[kReadChunk];
    net::IoResult r = conn_->Read(std::span<uint8_t>(buf, sizeof buf));
    if (r.n > 0) {
      MutexLock lock(ssl_mu_);
      BIO_write(rbio_, buf, static_cast<int>(r.n));
      return {};  // a failure after data shows on the next read
    }
    return r.err ? r.err : io::ErrEOF;
  }

  static TLSConn* From(SSL* ssl) { return static_cast<TLSConn*>(SSL_get_ex_data(ssl, ExIndex())); }

  // Client: verifies the server's chain (unless told not to), then runs the
  // caller's hook over the chain as presented. Runs inside SSL_do_handshake,
  // with ssl_mu_ held.
  static int VerifyCallback(X509_STORE_CTX* x, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TLSConn* self = From(ssl);
    self->ssl_mu_.AssertHeld();  // called inside SSL_do_handshake
    X509* leaf = X509_STORE_CTX_get0_cert(x);
    std::vector<std::string> raw;
    if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(x)) {
      for (int i = 0; i < sk_X509_num(presented); ++i) raw.push_back(ToDER(sk_X509_value(presented, i)));
    }
    if (raw.empty() && leaf) raw.push_back(ToDER(leaf));
    if (!self->cfg_.insecure_skip_verify) {
      if (X509_verify_cert(x) != 1) {
        int code = X509_STORE_CTX_get_error(x);
        Error err = VerificationError(code == X509_V_OK ? X509_V_ERR_UNSPECIFIED : code, leaf, self->cfg_.server_name);
        self->verify_err_ = WrapError("tls: failed to verify certificate: " + err.Message(), {err, ErrCertificateRefused});
        return 0;
      }
    }
    if (self->cfg_.verify_peer_certificate) {
      if (Error err = self->cfg_.verify_peer_certificate(raw)) {
        self->verify_err_ = WrapError("tls: " + err.Message(), {err, ErrCertificateRefused});
        X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      }
    }
    X509_STORE_CTX_set_error(x, X509_V_OK);
    return 1;
  }

  // Server: picks the certificate for this handshake.
  static int CertCallback(SSL* ssl, void*) {
    TLSConn* self = From(ssl);
    self->ssl_mu_.AssertHeld();  // called inside SSL_do_handshake
    Certificate cert;
    if (self->cfg_.get_certificate) {
      ClientHelloInfo hello;
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) hello.server_name = sni;
      hello.supported_protos = self->offered_protos_;
      Result<Certificate> got = self->cfg_.get_certificate(hello);
      if (!got) {
        self->verify_err_ = WrapError("tls: " + got.error().Message(), {got.error()});
        return 0;
      }
      cert = *got;
    } else if (!self->cfg_.certificates.empty()) {
      cert = self->cfg_.certificates.front();
    }
    if (cert.empty()) {
      self->verify_err_ = NewError("tls: no certificates configured");
      return 0;
    }
    const Certificate::Impl* c = cert.impl();
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (size_t i = 1; i < c->certs.size(); ++i) sk_X509_push(chain, c->certs[i]);
    int ok = SSL_use_cert_and_key(ssl, c->certs[0], c->key, chain, 1);
    sk_X509_free(chain);  // SSL_use_cert_and_key took its own references
    if (ok != 1) {
      self->verify_err_ = OpenSSLError("tls: using the certificate");
      return 0;
    }
    return 1;
  }

  // Server: keeps the ALPN protocols the client offers, for the certificate
  // callback, which OpenSSL calls after the hello's extensions are gone.
  static int ClientHelloCallback(SSL* ssl, int*, void*) {
    TLSConn* self = From(ssl);
    self->ssl_mu_.AssertHeld();  // called inside SSL_do_handshake
    self->offered_protos_.clear();
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1) {
      self->offered_protos_ = ParseALPNList(ext, len);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // The protocol names of an ALPN extension (a two-byte length, then names
  // each with a one-byte length); a malformed list yields what came before
  // the fault.
  static std::vector<std::string> ParseALPNList(const unsigned char* p, size_t len) {
    std::vector<std::string> out;
    if (len < 2) return out;
    size_t list = (size_t{p[0]} << 8) | p[1];
    size_t end = std::min(len, 2 + list);
    for (size_t i = 2; i < end;) {
      size_t n = p[i];
      if (n == 0 || i + 1 + n > end) break;
      out.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
      i += 1 + n;
    }
    return out;
  }

  // Server: the protocol get_protocol picks for this hello, else the first
  // of our protocols that the client offers.
  static int ALPNSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned inlen, void*) {
    TLSConn* self = From(ssl);
    self->ssl_mu_.AssertHeld();  // called inside SSL_do_handshake
    std::vector<std::string> wanted;
    if (self->cfg_.get_protocol) {
      ClientHelloInfo hello;
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) hello.server_name = sni;
      for (unsigned i = 0; i < inlen;) {
        unsigned len = in[i];
        if (len == 0 || i + 1 + len > inlen) break;
        hello.supported_protos.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
        i += 1 + len;
      }
      if (std::string pick = self->cfg_.get_protocol(hello); !pick.empty()) wanted.push_back(std::move(pick));
    }
    if (wanted.empty()) wanted = self->cfg_.next_protos;
    if (wanted.empty()) return SSL_TLSEXT_ERR_NOACK;  // no protocol of ours: the handshake goes on without ALPN
    for (const std::string& want : wanted) {
      for (unsigned i = 0; i < inlen;) {
        unsigned len = in[i];
        if (i + 1 + len > inlen) break;
        if (len == want.size() && std::equal(want.begin(), want.end(), in + i + 1)) {
          *out = in + i + 1;
          *outlen = static_cast<unsigned char>(len);
          return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
      }
    }
    self->verify_err_ = NewError("tls: client requested unsupported application protocols");
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  std::unique_ptr<net::Conn> conn_;
  Config cfg_;
  const bool client_;

  // Lock order: hs_mu_, read_mu_, write_mu_, ssl_mu_. ssl_mu_ is never held
  // across a call on conn_.
  Mutex hs_mu_;
  bool hs_done_ GUARDED_BY(hs_mu_) = false;
  Error hs_err_ GUARDED_BY(hs_mu_);
  Mutex read_mu_;   // one reader of conn_ at a time
  Mutex write_mu_;  // keeps records in order on conn_
  std::string flush_buf_ GUARDED_BY(write_mu_);  // records on their way out, reused by every flush
  Error write_err_ GUARDED_BY(write_mu_);        // the write that broke the record stream
  mutable Mutex ssl_mu_;
  SSL_CTX* ctx_ = nullptr;  // set up by Init, then only read
  SSL* ssl_ GUARDED_BY(ssl_mu_) = nullptr;
  BIO* rbio_ GUARDED_BY(ssl_mu_) = nullptr;  // network to OpenSSL; owned by ssl_
  BIO* wbio_ GUARDED_BY(ssl_mu_) = nullptr;  // OpenSSL to network; owned by ssl_
  Error verify_err_ GUARDED_BY(ssl_mu_);     // why the handshake failed
  bool closed_ GUARDED_BY(ssl_mu_) = false;
  bool failed_ GUARDED_BY(ssl_mu_) = false;
  // SSL_read queued an answer that no flush has sent yet.
  bool reply_pending_ GUARDED_BY(ssl_mu_) = false;
  tls::ConnectionState state_ GUARDED_BY(ssl_mu_);
  // Server: the ALPN protocols of the client's hello.
  std::vector<std::string> offered_protos_ GUARDED_BY(ssl_mu_);
};

std::unique_ptr<Conn> Make(std::unique_ptr<net::Conn> conn, Config config, bool client) {
  auto c = std::make_unique<TLSConn>(std::move(conn), std::move(config), client);
  if (Error err = c->Init()) c->FailInit(err);
  return c;
}

}  // namespace

namespace {

class TLSListener final : public net::Listener {
 public:
  TLSListener(std::unique_ptr<net::Listener> l, Config cfg) : l_(std::move(l)), cfg_(std::move(cfg)) {}
  Result<std::unique_ptr<net::Conn>> Accept() override {
    Result<std::unique_ptr<net::Conn>> c = l_->Accept();
    if (!c) return c.error();
    return std::unique_ptr<net::Conn>(Server(std::move(*c), cfg_));
  }
  Error Close() override { return l_->Close(); }
  net::NetAddr Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<net::Listener> l_;
  const Config cfg_;
};

}  // namespace

void ReleaseThreadState() { OPENSSL_thread_stop(); }

std::unique_ptr<net::Listener> NewListener(std::unique_ptr<net::Listener> l, Config config) {
  return std::make_unique<TLSListener>(std::move(l), std::move(config));
}

std::unique_ptr<Conn> Client(std::unique_ptr<net::Conn> conn, Config config) {
  return Make(std::move(conn), std::move(config), true);
}

std::unique_ptr<Conn> Server(std::unique_ptr<net::Conn> conn, Config config) {
  return Make(std::move(conn), std::move(config), false);
}

}  // namespace vd::platform::tls
