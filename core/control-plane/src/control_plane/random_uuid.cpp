// Random UUIDs from the system's cryptographic random source.
#include "control_plane/random_uuid.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>

#include "fatal/panic.hpp"

namespace velmora {
namespace {

/// Fills `bytes` from the system's cryptographic random source.
void random_bytes(uint8_t* bytes, int count) {
  expect(RAND_bytes(bytes, count) == 1, "the system's random source failed");
}

/// Sets the version nibble and the RFC 4122 variant.
codec::Uuid& versioned(codec::Uuid& uuid, uint8_t version) {
  uuid.bytes[6] = static_cast<uint8_t>((version << 4) | (uuid.bytes[6] & 0x0f));
  uuid.bytes[8] = static_cast<uint8_t>(0x80 | (uuid.bytes[8] & 0x3f));
  return uuid;
}

}  // namespace

std::string uuid_v7_text() {
  using namespace std::chrono;
  const uint64_t millis =
      static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  codec::Uuid uuid;
  random_bytes(uuid.bytes.data() + 6, 10);
  for (int i = 0; i < 6; ++i) uuid.bytes[i] = static_cast<uint8_t>(millis >> (40 - 8 * i));
  return codec::uuid_text(versioned(uuid, 7));
}

codec::Uuid new_uuid_v4() {
  codec::Uuid uuid;
  random_bytes(uuid.bytes.data(), 16);
  return versioned(uuid, 4);
}

std::string uuid_v4_text() { return codec::uuid_text(new_uuid_v4()); }

}  // namespace velmora
