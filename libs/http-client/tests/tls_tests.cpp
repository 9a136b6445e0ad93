/*
 * Tests build_tls_config and read_pem_certificates. build_tls_config turns the accept flags and
 * extra root certificate files into a verification mode and a root store. Roots come from
 * SSL_CERT_FILE, SSL_CERT_DIR or the system store, plus each extra file in list order. The flags
 * pick NoVerifier, IgnoreHostname or Standard, and relaxing a check logs a WARN. LogCapture
 * records the log output so tests can check which INFO and WARN lines appear and in what order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "http_client/tls.hpp"
#include "http_testing/test_support.hpp"
#include "telemetry/subscriber.hpp"

namespace velmora::http_client {
namespace {

using telemetry::MapEnvironment;
using testing::test_pki;

/// Captures the log lines of the calling thread, without timestamps.
struct LogCapture {
  // Each captured line drops its first 28 characters.
  std::vector<std::string> lines;
  // The subscriber lasts as long as this object and filters at trace level, the lowest.
  telemetry::ScopedSubscriber scope{std::make_shared<telemetry::Subscriber>(
      telemetry::Filter::parse_lenient("trace", nullptr), false,
      [this](std::string_view line) { lines.emplace_back(line.substr(28)); })};
};

// Only the given roots: no system store.
MapEnvironment no_system_roots() { return MapEnvironment({{"SSL_CERT_FILE", "/nonexistent/roots.pem"}}); }

// With both checks off, no root store is built and the missing extra file is never opened, so no
// load error arises. Only the WARN line is logged.
TEST(BuildTlsConfig, NoVerifierOpensNoFile) {
  LogCapture log;
  HttpClientConfig settings;
  settings.accept_invalid_certs = true;
  settings.accept_invalid_hostnames = true;
  settings.additional_root_certs = {"/nonexistent/extra.pem"};
  auto tls = build_tls_config(settings, no_system_roots());
  ASSERT_TRUE(tls) << tls.error().debug_string();
  EXPECT_EQ(tls->verification, CertificateVerification::NoVerifier);
  EXPECT_EQ(tls->roots, nullptr);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           " WARN tessarin_http_client::tls: TLS certificate verification is DISABLED\n"}));
}

// The bundle counts 2 because its key block is skipped, and the CA file adds 1, giving 3 roots
// without a system store. One INFO line is logged per file, in list order.
TEST(BuildTlsConfig, ExtraRootsAreCountedAndLogged) {
  LogCapture log;
  HttpClientConfig settings;
  settings.additional_root_certs = {test_pki().key_and_two_certs, test_pki().ca_cert};
  auto tls = build_tls_config(settings, no_system_roots());
  ASSERT_TRUE(tls) << tls.error().debug_string();
  EXPECT_EQ(tls->verification, CertificateVerification::Standard);
  EXPECT_EQ(tls->roots->size(), 3u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           " INFO tessarin_http_client::tls: loaded additional CA certificates path=" +
                               test_pki().key_and_two_certs + " count=2\n",
                           " INFO tessarin_http_client::tls: loaded additional CA certificates path=" +
                               test_pki().ca_cert + " count=1\n"}));
}

// A hostname relaxation alone gives IgnoreHostname, and its WARN comes after the INFO from loading
// the extra file.
TEST(BuildTlsConfig, HostnameRelaxationWarnsAfterLoading) {
  LogCapture log;
  HttpClientConfig settings;
  settings.accept_invalid_hostnames = true;
  settings.additional_root_certs = {test_pki().ca_cert};
  auto tls = build_tls_config(settings, no_system_roots());
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->verification, CertificateVerification::IgnoreHostname);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], " WARN tessarin_http_client::tls: TLS hostname verification is DISABLED\n");
}

// A missing file fails as CertificateLoad with the OS error before the next file is tried. A block
// without an END line fails as InvalidData. A block that does not decode fails as TlsConfig.
TEST(BuildTlsConfig, Failures) {
  HttpClientConfig settings;
  std::string missing = test_pki().dir + "/missing.pem";
  settings.additional_root_certs = {missing, test_pki().ca_cert};
  auto r = build_tls_config(settings, no_system_roots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_string(),
            "CertificateLoad { path: \"" + missing +
                "\", source: Os { code: 2, kind: NotFound, message: \"No such file or "
                "directory\" } }");

  std::string truncated = test_pki().dir + "/truncated.pem";
  std::ofstream(truncated) << "-----BEGIN CERTIFICATE-----\nAAAA\n";
  settings.additional_root_certs = {truncated};
  r = build_tls_config(settings, no_system_roots());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().debug_string(),
      "CertificateLoad { path: \"" + truncated +
          "\", source: Custom { kind: InvalidData, error: \"section end \\\"-----END CERTIFICATE-----\\\" "
          "missing\" } }");

  LogCapture log;
  settings.additional_root_certs = {test_pki().bad_second_cert, test_pki().ca_cert};
  r = build_tls_config(settings, no_system_roots());
  ASSERT_FALSE(r);
  HttpClientError err = r.error();
  auto* tls_error = std::get_if<HttpClientError::TlsConfig>(&err.value);
  ASSERT_NE(tls_error, nullptr);
  EXPECT_EQ(tls_error->message.rfind("invalid certificate: ", 0), 0u);
  // The file's INFO came first; the later file was not looked at.
  EXPECT_EQ(
      log.lines,
      (std::vector<std::string>{" INFO tessarin_http_client::tls: loaded additional CA certificates path=" +
                                test_pki().bad_second_cert + " count=2\n"}));
}

// With no roots at all, Standard still builds with an empty store. Ignoring hostnames needs at
// least one trust anchor, so it fails.
TEST(BuildTlsConfig, EmptyRootStore) {
  HttpClientConfig settings;
  auto standard = build_tls_config(settings, no_system_roots());
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->roots->size(), 0u);
  settings.accept_invalid_hostnames = true;
  auto relaxed = build_tls_config(settings, no_system_roots());
  ASSERT_FALSE(relaxed);
  EXPECT_EQ(relaxed.error().debug_string(), "TlsConfig(\"no root trust anchors were provided\")");
}

// SSL_CERT_FILE supplies the bundle's two certificates. SSL_CERT_DIR is a colon-separated list in
// which a missing directory is passed over, and the PKI directory yields at least five roots. An
// empty environment falls back to the system store.
TEST(BuildTlsConfig, RootSources) {
  HttpClientConfig settings;
  settings.accept_invalid_certs.reset();
  settings.accept_invalid_hostnames.reset();  // unset counts as false: no relaxation, no WARN
  LogCapture log;
  auto from_file =
      build_tls_config(settings, MapEnvironment({{"SSL_CERT_FILE", test_pki().key_and_two_certs}}));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->roots->size(), 2u);
  EXPECT_EQ(from_file->verification, CertificateVerification::Standard);
  EXPECT_TRUE(log.lines.empty());
  auto from_dir =
      build_tls_config(settings, MapEnvironment({{"SSL_CERT_DIR", "/nonexistent:" + test_pki().dir}}));
  ASSERT_TRUE(from_dir);
  EXPECT_GE(from_dir->roots->size(), 5u);
  auto system = build_tls_config(settings, MapEnvironment());
  ASSERT_TRUE(system);
  EXPECT_GT(system->roots->size(), 10u);  // the operating system's store
}

// Only CERTIFICATE blocks are returned. Text with no block gives an empty list rather than an
// error, while a certificate block whose body cannot be decoded fails.
TEST(ReadPem, SkipsOtherBlocks) {
  auto certs = read_pem_certificates(testing::read_text_file(test_pki().key_and_two_certs));
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->size(), 2u);
  auto none = read_pem_certificates("no pem here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = read_pem_certificates("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace velmora::http_client
