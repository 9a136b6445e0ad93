// SHA-1 through OpenSSL's digest interface, and the client's protocol hash.
#include "transport/protocol_hash.hpp"

#include "fatal/panic.hpp"
#include "protocol/schemas.hpp"
#include "text/ascii.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace velmora::vurek {

std::string sha1_hex(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Hashing memory has no failure of its own; a refusal here means a broken crypto library.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 20) {
    velmora::panic("unreachable");
  }
  return text::hex_text(std::span<const std::uint8_t>(digest.data(), length));
}

std::string compute_protocol_hash() { return sha1_hex(protocol::protocol_text()); }

}  // namespace velmora::vurek
