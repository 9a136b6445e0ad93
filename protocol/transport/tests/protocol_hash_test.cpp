// The SHA-1 routine on the published vectors and the client's pinned protocol hash.
#include "transport/protocol_hash.hpp"

#include "protocol/schemas.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::vurek {
namespace {

/// The hash of the golden protocol text; a change to any schema byte changes it.
constexpr std::string_view kProtocolHash = "31208ae6362d59a09388734b51c29b3ac8e8d860";

std::string golden(const std::string& relative) {
  std::ifstream in(std::string(VELMORA_GOLDEN_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Sha1, PublishedVectorsAndFinalBlockBoundaries) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits in the final block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    std::string hex = sha1_hex(c.input);
    EXPECT_EQ(hex, c.digest) << c.input.size() << " bytes";
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ProtocolHash, IsPinnedAndStable) {
  std::string hash = compute_protocol_hash();
  EXPECT_EQ(hash, kProtocolHash);
  EXPECT_EQ(hash, golden("protocol_text.sha1"));
  EXPECT_EQ(compute_protocol_hash(), hash);
  EXPECT_EQ(protocol_hash_of(golden("protocol_text.json")), hash);
}

TEST(ProtocolHash, ServerTextsThatDifferAreRefused) {
  // What a server might send instead: one trailing newline, or the six documents reordered.
  std::string text = protocol::protocol_text();
  EXPECT_EQ(protocol_hash_of(text), compute_protocol_hash());
  EXPECT_NE(protocol_hash_of(text + "\n"), compute_protocol_hash());

  auto documents = protocol::protocol_documents();
  std::string reordered =
      documents[4] + documents[5] + documents[0] + documents[1] + documents[2] + documents[3];
  ASSERT_EQ(reordered.size(), text.size());
  EXPECT_NE(protocol_hash_of(reordered), compute_protocol_hash());
}

}  // namespace
}  // namespace velmora::vurek
