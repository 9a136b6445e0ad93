// The protocol hash: the SHA-1 of the protocol text, which a worker server's first message must match.
#pragma once

#include <string>
#include <string_view>

namespace velmora::vurek {

/// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits, high nibble first.
std::string sha1_hex(std::string_view bytes);

/// The hash of a protocol text, the client's own or the one a server sends first.
inline std::string protocol_hash_of(std::string_view protocol_text) { return sha1_hex(protocol_text); }

/// This client's protocol hash: the six schema documents are built and printed anew on every
/// call (nothing is cached), joined and hashed. The same 40 characters on every call.
std::string compute_protocol_hash();

}  // namespace velmora::vurek
