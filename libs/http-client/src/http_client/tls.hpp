// TLS trust: the system's roots and extra PEM roots, and the two relaxed verification modes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "http_client/config.hpp"
#include "telemetry/environment.hpp"

// OpenSSL's store, kept opaque so that users of this header need no OpenSSL headers.
typedef struct x509_store_st X509_STORE;

namespace velmora::http_client {

/// How server certificates are checked.
enum class CertificateVerification {
  Standard,        // chain to a trusted root, validity period, server name
  IgnoreHostname,  // the standard checks except the server name
  NoVerifier,      // nothing is checked
};

/// The debug text of a verification mode ("WebPkiServerVerifier", "IgnoreHostname", "NoVerifier").
const char* verifier_name(CertificateVerification mode);

/// An ordered set of trust anchors, shared by every connection of a client.
class RootStore {
 public:
  RootStore();
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  /// Adds a DER certificate; on refusal returns false and sets `reason`.
  bool add_der(const std::string& der, std::string* reason);
  std::size_t size() const { return count_; }
  /// The OpenSSL store (for the connection set-up only).
  X509_STORE* native() const { return store_; }

 private:
  X509_STORE* store_;
  std::size_t count_ = 0;
};

/// The TLS client configuration of one HTTP client.
struct TlsClientConfig {
  CertificateVerification verification = CertificateVerification::Standard;
  std::shared_ptr<const RootStore> roots;   // none with NoVerifier
  std::vector<std::string> alpn_protocols;  // set by the client builder

  // Offered in this order of preference; only TLS 1.3 and 1.2.
  static constexpr const char* kTls13CipherSuites =
      "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
  static constexpr const char* kTls12CipherSuites =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
  static constexpr const char* kGroups = "X25519:P-256:P-384";
  static constexpr const char* kSignatureSchemes =
      "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
      "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";
};

/// The operating system's trust roots, or those named by `SSL_CERT_FILE` / `SSL_CERT_DIR`, read anew.
std::shared_ptr<RootStore> system_root_store();

/// Builds the TLS configuration from the settings: `NoVerifier` when `accept_invalid_certs` (WARN, no
/// file read), else the system roots (or `SSL_CERT_FILE`/`SSL_CERT_DIR`) plus each extra PEM file (INFO
/// with its count), and `IgnoreHostname` when `accept_invalid_hostnames` (WARN).
/// Errors: `CertificateLoad` {path, error}, `TlsConfig`.
boost::system::result<TlsClientConfig, HttpClientError> build_tls_config(const HttpClientConfig& settings,
                                                                         const telemetry::Environment& env);
boost::system::result<TlsClientConfig, HttpClientError> build_tls_config(const HttpClientConfig& settings);

/// The DER bodies of the CERTIFICATE blocks of a PEM text; other blocks are skipped. Malformed PEM
/// gives an `InvalidData` error.
boost::system::result<std::vector<std::string>, IoError> read_pem_certificates(std::string_view pem);

}  // namespace velmora::http_client
