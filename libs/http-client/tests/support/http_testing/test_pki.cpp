/*
 * Builds, once per process, a throwaway certificate authority and server certificates with
 * OpenSSL. They are written as PEM files into a fresh temporary directory that is removed at exit.
 * make creates the CA and then each leaf through make_cert, which sets validity, subject, issuer
 * and extensions before signing. cert_pem and key_pem serialize through memory BIOs, and write
 * saves each text to a file. Each leaf varies one property: names, expiry, signer or alternative
 * names. Two bundle files mix a key, certificates and a bogus block for parser tests.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "http_testing/test_support.hpp"

namespace velmora::http_client::testing {

namespace {

// Each call makes a fresh P-256 elliptic-curve key.
EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// The context names issuer and subject so that the key identifier extensions can read both
// certificates. The new extension is appended at the end of the certificate's list.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

/// A certificate for `cn` with `san` (none when null), signed by (issuer, issuer_key), or self-signed when
/// issuer is null.
X509* make_cert(EVP_PKEY* key, const char* cn, const char* san, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                long not_before_secs, long not_after_secs, long serial) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity bounds are second offsets from now, so a negative not-after makes a certificate that
  // has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before_secs);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after_secs);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate acts as its own issuer for the issuer name and the extension
  // context.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    if (san) add_ext(cert, signer, NID_subject_alt_name, san);
  }
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  // Only issued certificates point at the issuer's key through an authority key identifier.
  if (issuer) add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  // Signs with the issuer's key, or with the certificate's own key when it is self-signed.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The BIO's buffer is copied into a string before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string write(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TestPki make() {
  TestPki pki;
  // mkdtemp fills the six X characters in place to make a new, unique directory.
  char tmpl[] = "/tmp/velmora-http-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  pki.dir = tmpl;
  const long day = 86400;

  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "velmora test CA", nullptr, nullptr, nullptr, true, -day, 30 * day, 1);
  pki.ca_cert = write(pki.dir, "ca.pem", cert_pem(ca));

  // Makes one leaf key and certificate and writes them as base.pem and base.key. The paths are
  // returned through the two references, and signed_by_ca chooses CA signing or self-signing.
  auto leaf = [&](const char* base, const char* cn, const char* san, bool signed_by_ca, long from, long to,
                  long serial, std::string& cert_path, std::string& key_path) {
    EVP_PKEY* key = new_key();
    X509* cert = signed_by_ca ? make_cert(key, cn, san, ca, ca_key, false, from, to, serial)
                              : make_cert(key, cn, san, nullptr, nullptr, false, from, to, serial);
    cert_path = write(pki.dir, std::string(base) + ".pem", cert_pem(cert));
    key_path = write(pki.dir, std::string(base) + ".key", key_pem(key));
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  leaf("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", true, -day, 30 * day, 2, pki.server_cert,
       pki.server_key);
  leaf("other", "other.test", "DNS:other.test", true, -day, 30 * day, 3, pki.other_name_cert,
       pki.other_name_key);
  // Valid from ten days ago until two days ago, so it is already expired.
  leaf("expired", "127.0.0.1", "IP:127.0.0.1", true, -10 * day, -2 * day, 4, pki.expired_cert,
       pki.expired_key);
  leaf("self", "127.0.0.1", "IP:127.0.0.1", false, -day, 30 * day, 5, pki.self_signed_cert,
       pki.self_signed_key);
  leaf("common-name-only", "127.0.0.1", nullptr, true, -day, 30 * day, 6, pki.common_name_only_cert,
       pki.common_name_only_key);
  leaf("email-only", "127.0.0.1", "email:server@example.test", true, -day, 30 * day, 7,
       pki.email_alt_name_cert, pki.email_alt_name_key);

  std::string ca_text = cert_pem(ca);
  std::string other_text = read_text_file(pki.other_name_cert);
  // The file holds a private key block followed by the CA and other.test certificates, so readers
  // must skip the key and find two certificates.
  pki.key_and_two_certs = write(pki.dir, "bundle.pem", read_text_file(pki.server_key) + ca_text + other_text);
  // A valid CA certificate is followed by a short block that is not a certificate.
  pki.bad_second_cert = write(pki.dir, "bad-second.pem",
                              ca_text + "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");

  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace

// The function-local static builds the PKI on first use only. atexit needs a lambda without
// captures, so the directory to remove is kept in a separate static.
const TestPki& test_pki() {
  static std::string dir_to_remove;
  static const TestPki pki = [] {
    TestPki made = make();
    dir_to_remove = made.dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir_to_remove, ignored);
    });
    return made;
  }();
  return pki;
}

}  // namespace velmora::http_client::testing
