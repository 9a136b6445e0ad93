// The `utils` submodule: time-ordered UUIDs.
#include "utils.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>

#include "bridge/method.hpp"
#include "fatal/panic.hpp"

namespace velmora {

std::string uuid_v7_text() {
  using namespace std::chrono;
  // Milliseconds since the Unix epoch; only the low 48 bits are kept below.
  const uint64_t millis =
      static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  unsigned char b[16];
  expect(RAND_bytes(b + 6, 10) == 1, "the system's random source failed");
  // Big-endian: i = 0 shifts by 40 and i = 5 by 0, so the leading bytes, and hence the text, sort
  // by creation time.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(millis >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 hex digits plus 4 hyphens
    // make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[b[i] >> 4];
    text += hex[b[i] & 0xf];
  }
  return text;
}

PyMethodDef uuid_v7_def = py::Functions<>::def<"uuid_v7", uuid_v7_text>;

}  // namespace velmora
