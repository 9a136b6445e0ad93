// The once-per-process network set-up.
#include "module_base/process_setup.hpp"

#include <openssl/ssl.h>

#include <mutex>

#include "bridge/lock.hpp"
#include "fatal/panic.hpp"
#include "telemetry/init.hpp"

namespace velmora {

void init_tracing_and_tls_once() noexcept {
  static std::once_flag once;
  // Both entry points hold the interpreter lock; a second thread that arrives while
  // the first runs the set-up waits without it, so the first can finish.
  py::Unlocked unlocked;
  std::call_once(once, [] {
    if (auto installed = telemetry::init_telemetry(); !installed)
      panic("unable to initialize tracing: " + installed.error().debug_string());
    // OpenSSL's default provider serves every TLS connection of the process; loading
    // it once here keeps the first connection from racing the library's own start.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
      panic("unable to setup tls providers: OPENSSL_init_ssl failed");
  });
}

}  // namespace velmora
