// Test peers: a certificate authority made by the test and loopback servers run as child processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::http_client::testing {

/// A CA and certificates signed by it, written as PEM files into a fresh directory.
struct TestPki {
  std::string dir;
  std::string ca_cert;                            // the CA's certificate
  std::string server_cert, server_key;            // for 127.0.0.1 and localhost, signed by the CA
  std::string other_name_cert, other_name_key;    // for other.test only, signed by the CA
  std::string expired_cert, expired_key;          // for 127.0.0.1, signed by the CA, expired
  std::string self_signed_cert, self_signed_key;  // for 127.0.0.1, not signed by the CA
  // Signed by the CA, naming 127.0.0.1 only in the common name: without alternative names, and with
  // an e-mail address as the only alternative name.
  std::string common_name_only_cert, common_name_only_key;
  std::string email_alt_name_cert, email_alt_name_key;
  std::string key_and_two_certs;  // a private key block and two certificates
  std::string bad_second_cert;    // a good certificate, then a block that is no certificate
};

/// Makes the CA and certificates (once per process).
const TestPki& test_pki();

/// A loopback server or proxy process; stopped when destroyed.
class LoopbackServer {
 public:
  /// Starts loopback_server.py with the given arguments and waits (bounded) for its port.
  explicit LoopbackServer(std::vector<std::string> args);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  bool h2() const { return h2_; }
  std::string url(const std::string& scheme, const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool h2_ = false;
};

std::string read_text_file(const std::string& path);

}  // namespace velmora::http_client::testing
