// Root store loading and the TLS configuration of the platform's HTTP client.
#include "http_client/tls.hpp"
#include "fatal/panic.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "telemetry/log.hpp"

namespace velmora::http_client {

namespace {

// Target name under which every log event of the TLS set-up in this file is emitted.
constexpr const char* kTarget = "tessarin_http_client::tls";

// Takes the oldest queued OpenSSL error and then empties the queue, so no stale entry is left for
// the next check. When nothing was queued, the fixed text "BadEncoding" is returned instead of an
// empty reason.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "BadEncoding";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Ignores whitespace, so a line-wrapped PEM body decodes as one block. Any other character outside
// the base64 alphabet, a length that is not a multiple of 4, '=' that is not only at the end, or
// more than two '=' makes it return false.
bool base64_decode(std::string_view text, std::string& out) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return false;
    clean += c;
  }
  if (clean.size() % 4 != 0) return false;
  auto pad = clean.find('=');
  if (pad != std::string::npos && clean.find_first_not_of('=', pad) != std::string::npos) return false;
  std::size_t padding = pad == std::string::npos ? 0 : clean.size() - pad;
  if (padding > 2) return false;
  // EVP_DecodeBlock writes 3 bytes for every 4 input characters, including the zero bytes that
  // stand for padding, so the buffer is sized to that full count.
  out.assign(clean.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return false;
  // The padding bytes are counted in n and are removed here. For example, "QUI=" decodes to n = 3,
  // padding 1, leaving 2 bytes.
  out.resize(static_cast<std::size_t>(n) - padding);
  return true;
}

// Reads the whole file in binary mode. A failed open reports the errno left by fopen.
boost::system::result<std::string, IoError> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return IoError::from_errno(errno);
  std::string data;
  // Read through an 8 KiB buffer.
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short read means either end of file or an error, and ferror tells the two apart. EIO
    // stands in when the failed read left errno at zero, so the error is never "success".
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        int err = errno ? errno : EIO;
        std::fclose(f);
        return IoError::from_errno(err);
      }
      break;
    }
  }
  std::fclose(f);
  return data;
}

/// Adds every certificate of a PEM file to the store; any failure is ignored (system roots).
void add_roots_quietly(RootStore& store, const std::string& path) {
  auto data = read_file(path);
  if (!data) return;
  auto certs = read_pem_certificates(*data);
  if (!certs) return;
  for (const auto& der : *certs) store.add_der(der, nullptr);
}

// Collects only regular files; stat follows symbolic links, so linked certificate files are
// included too. The names are sorted so the store is filled in the same order on every run,
// whatever order readdir returns.
void add_directory_quietly(RootStore& store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> files;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(std::move(full));
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  for (const auto& f : files) add_roots_quietly(store, f);
}

/// The operating system's trust roots, or those named by SSL_CERT_FILE / SSL_CERT_DIR.
void load_system_roots(RootStore& store, const telemetry::Environment& env) {
  auto cert_file = env.get("SSL_CERT_FILE");
  std::vector<std::string> cert_dirs;
  // SSL_CERT_DIR is a colon-separated list, and empty segments are dropped. "/a::/b:" gives "/a"
  // and "/b". The `<=` bound lets the segment after the last colon be read.
  if (auto dirs = env.get("SSL_CERT_DIR")) {
    std::size_t start = 0;
    while (start <= dirs->size()) {
      std::size_t colon = dirs->find(':', start);
      if (colon == std::string::npos) colon = dirs->size();
      std::string dir = dirs->substr(start, colon - start);
      if (!dir.empty()) cert_dirs.push_back(std::move(dir));
      start = colon + 1;
    }
  }
  // Once either variable is set, only the locations it names are used. The OpenSSL defaults are
  // not consulted, even when those locations add nothing.
  if (cert_file || !cert_dirs.empty()) {
    if (cert_file) add_roots_quietly(store, *cert_file);
    for (const auto& dir : cert_dirs) add_directory_quietly(store, dir);
    return;
  }
  std::size_t before = store.size();
  add_roots_quietly(store, X509_get_default_cert_file());
  // The default directory is read only when the default file added no certificate.
  if (store.size() == before) add_directory_quietly(store, X509_get_default_cert_dir());
}

HttpClientError tls_error(std::string message) {
  return HttpClientError{HttpClientError::TlsConfig{std::move(message)}};
}

}  // namespace

const char* verifier_name(CertificateVerification mode) {
  switch (mode) {
    case CertificateVerification::Standard:
      return "WebPkiServerVerifier";
    case CertificateVerification::IgnoreHostname:
      return "IgnoreHostname";
    case CertificateVerification::NoVerifier:
      return "NoVerifier";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// A failed allocation is fatal, so every RootStore holds a valid store.
RootStore::RootStore() : store_(X509_STORE_new()) {
  if (!store_) velmora::panic("unable to allocate a certificate store");
}

RootStore::~RootStore() { X509_STORE_free(store_); }

bool RootStore::add_der(const std::string& der, std::string* reason) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // The certificate must use up every byte of the DER text. A valid certificate followed by extra
  // bytes is refused with "TrailingData" rather than accepted.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    // The reason is taken before ERR_clear_error below, so it comes from the queue while it still
    // holds the parse error.
    if (reason) *reason = cert ? std::string("TrailingData") : openssl_error_text();
    X509_free(cert);
    ERR_clear_error();
    return false;
  }
  int ok = X509_STORE_add_cert(store_, cert);
  X509_free(cert);
  if (!ok) {
    if (reason) *reason = openssl_error_text();
    return false;
  }
  // Counts only accepted certificates. build_tls_config relies on this count to check whether any
  // trust anchor exists.
  ++count_;
  return true;
}

boost::system::result<std::vector<std::string>, IoError> read_pem_certificates(std::string_view pem) {
  std::vector<std::string> certs;
  std::size_t pos = 0;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  while (true) {
    std::size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    std::size_t label_end = pem.find("-----", begin + kBegin.size());
    std::size_t line_end = pem.find('\n', begin);
    // The label has to close with "-----" on the same line as BEGIN.
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
      // A BEGIN line that never closes its dashes is not a section start; skip it.
      pos = begin + kBegin.size();
      continue;
    }
    std::string_view label = pem.substr(begin + kBegin.size(), label_end - begin - kBegin.size());
    std::string end_marker = "-----END " + std::string(label) + "-----";
    std::size_t body_start = label_end + 5;
    // The END marker must repeat the BEGIN label exactly. Text between sections is never looked
    // at.
    std::size_t end = pem.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      return IoError::invalid_data("section end \"" + end_marker + "\" missing");
    }
    std::string der;
    // Every section's body has to be valid base64, including sections that are then thrown away. A
    // text without any BEGIN line gives an empty list and no error.
    if (!base64_decode(pem.substr(body_start, end - body_start), der)) {
      return IoError::invalid_data("base64 decode error in section \"" + std::string(label) + "\"");
    }
    if (label == "CERTIFICATE") certs.push_back(std::move(der));
    pos = end + end_marker.size();
  }
  return certs;
}

boost::system::result<TlsClientConfig, HttpClientError> build_tls_config(const HttpClientConfig& settings,
                                                                         const telemetry::Environment& env) {
  TlsClientConfig config;
  // This returns before any file is read, so roots stays null with NoVerifier.
  if (settings.accept_invalid_certs.value_or(false)) {
    VLOG_WARN(kTarget, "TLS certificate verification is DISABLED");
    config.verification = CertificateVerification::NoVerifier;
    return config;
  }

  auto roots = std::make_shared<RootStore>();
  load_system_roots(*roots, env);
  // Unlike the system roots, a missing, malformed or refused extra file fails the whole build.
  for (const auto& path : settings.additional_root_certs) {
    auto data = read_file(path);
    if (!data) return HttpClientError{HttpClientError::CertificateLoad{path, data.error()}};
    auto certs = read_pem_certificates(*data);
    if (!certs) return HttpClientError{HttpClientError::CertificateLoad{path, certs.error()}};
    VLOG_INFO(kTarget, "loaded additional CA certificates",
              telemetry::field("path", telemetry::display(path)), telemetry::field("count", certs->size()));
    for (const auto& der : *certs) {
      std::string reason;
      if (!roots->add_der(der, &reason)) return tls_error("invalid certificate: " + reason);
    }
  }

  if (settings.accept_invalid_hostnames.value_or(false)) {
    VLOG_WARN(kTarget, "TLS hostname verification is DISABLED");
    // Without the server-name check, a store with no anchors can be rejected up front. In Standard
    // mode an empty store is accepted here, and handshakes then fail when connecting.
    if (roots->size() == 0) return tls_error("no root trust anchors were provided");
    config.verification = CertificateVerification::IgnoreHostname;
  } else {
    config.verification = CertificateVerification::Standard;
  }
  config.roots = std::move(roots);
  return config;
}

// Builds a new store from the live process environment on every call.
std::shared_ptr<RootStore> system_root_store() {
  auto roots = std::make_shared<RootStore>();
  load_system_roots(*roots, telemetry::process_environment());
  return roots;
}

boost::system::result<TlsClientConfig, HttpClientError> build_tls_config(const HttpClientConfig& settings) {
  return build_tls_config(settings, telemetry::process_environment());
}

}  // namespace velmora::http_client
