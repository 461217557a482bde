// TLS client and server over any Conn.
//
//   tls::Config cfg;
//   cfg.server_name = "example.com";
//   cfg.next_protos = {"h2", "http/1.1"};
//   auto conn = tls::Client(std::move(tcp), cfg);
//   if (Error err = conn->Handshake()) ...;          // or implicitly on first Read/Write
//   conn->ConnectionState().negotiated_protocol;     // "h2"
//
// A tls::Conn is itself a Conn. Read and Write may run at the same time on
// two threads (one reader, one writer); Close may be called from any thread
// and wakes both. Deadlines are those of the wrapped Conn: the handshake, reads
// and writes honour them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/conn.h"
#include "platform/tls/cert.h"

namespace vd::platform::tls {

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// Key-exchange groups by their TLS code points.
using CurveID = uint16_t;
inline constexpr CurveID CurveP256 = 23;
inline constexpr CurveID CurveP384 = 24;
inline constexpr CurveID CurveP521 = 25;
inline constexpr CurveID X25519 = 29;
inline constexpr CurveID X448 = 30;
inline constexpr CurveID MLKEM1024 = 0x0202;
inline constexpr CurveID SecP256r1MLKEM768 = 0x11EB;
inline constexpr CurveID X25519MLKEM768 = 0x11EC;
inline constexpr CurveID SecP384r1MLKEM1024 = 0x11ED;

// Whether this TLS library can offer the group (the ML-KEM groups need a
// newer library than OpenSSL 3.0).
bool CurveSupported(CurveID id);

struct ConnectionState {
  bool handshake_complete = false;
  uint16_t version = 0;
  std::string cipher_suite;         // OpenSSL's name
  std::string negotiated_protocol;  // ALPN; empty when none was agreed
  std::string server_name;          // the client's SNI (both sides)
  CurveID curve_id = 0;             // the key-exchange group; 0 when unknown
  // The peer's certificates as presented, DER, leaf first.
  std::vector<std::string> peer_certificates;
};

// What a server knows of a client when it picks its certificate.
struct ClientHelloInfo {
  std::string server_name;  // SNI, empty when the client sent none
  // The ALPN protocols the client offers, in its order; empty without ALPN.
  std::vector<std::string> supported_protos;
};

struct Config {
  // Client: the name sent as SNI and checked against the certificate (an IP
  // address is checked but not sent).
  std::string server_name;
  // ALPN protocols in order of preference (the server's order wins).
  std::vector<std::string> next_protos;
  uint16_t min_version = VersionTLS12;
  uint16_t max_version = 0;  // 0: the newest supported
  // The key-exchange groups to offer, in order of preference; empty means the
  // library's defaults. Groups the library does not know are left out; a list
  // of only such groups fails the handshake.
  std::vector<CurveID> curve_preferences;

  // Client: the roots to verify the server against; unset means the machine's.
  // CertPool::System() plus AppendPEM gives the machine's plus extra roots.
  std::optional<CertPool> root_cas;
  // Client: skip the standard chain and name verification. The hooks below
  // still run.
  bool insecure_skip_verify = false;
  // Called during the handshake with the chain exactly as the peer presented
  // it (DER, leaf first), after the standard verification passed (or in its
  // place with insecure_skip_verify); an error fails the handshake.
  std::function<Error(const std::vector<std::string>& raw_certs)> verify_peer_certificate;
  // Called once the handshake has finished, with its state; an error fails
  // the handshake (the connection is closed).
  std::function<Error(const ConnectionState&)> verify_connection;

  // Server: the certificates to present; the first unless get_certificate is
  // set. get_certificate picks one per handshake (it may block; an error or an
  // empty certificate fails the handshake).
  std::vector<Certificate> certificates;
  std::function<Result<Certificate>(const ClientHelloInfo&)> get_certificate;
  // Server: picks the ALPN protocol of one handshake (it must be one the
  // client offers); an empty answer leaves the choice to next_protos.
  std::function<std::string(const ClientHelloInfo&)> get_protocol;

  // Receives each key-log line (the NSS key log format, without newline), for
  // debugging with a packet capture.
  std::function<void(const std::string& line)> key_log_writer;
};

class Conn : public net::Conn {
 public:
  // Runs the handshake unless it has run; later calls return its outcome.
  virtual Error Handshake() = 0;
  // The state after the handshake (handshake_complete false before).
  virtual tls::ConnectionState ConnectionState() const = 0;
  // The wrapped connection.
  virtual net::Conn& NetConn() = 0;
};

// Wraps conn as the client or server side. The handshake runs on the first
// Handshake, Read or Write. The returned Conn owns conn and closes it.
std::unique_ptr<Conn> Client(std::unique_ptr<net::Conn> conn, Config config);
std::unique_ptr<Conn> Server(std::unique_ptr<net::Conn> conn, Config config);

// A listener whose connections are TLS servers with config (each handshake
// runs on the first Read or Write, on the accepting side's thread). Owns l.
std::unique_ptr<net::Listener> NewListener(std::unique_ptr<net::Listener> l, Config config);

// Frees the TLS library's per-thread state (error queue, random generators)
// of the calling thread. Pool threads that ran handshakes call it when their
// task ends: a pool thread may outlive the library's own clean-up at exit.
void ReleaseThreadState();

// The error returned when the peer's certificate is refused, wrapped by the
// handshake's error (check with Is).
extern const Error ErrCertificateRefused;

}  // namespace vd::platform::tls
