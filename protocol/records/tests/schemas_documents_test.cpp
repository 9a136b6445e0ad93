// The generated protocol documents against the golden protocol text written by hand.
#include "protocol/schemas.hpp"

#include "codec/json_reader.hpp"
#include "codec/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora::protocol {
namespace {

// Reads the file under VELMORA_GOLDEN_DIR in binary mode, so line endings reach the byte
// comparison unchanged. A missing file is recorded as a failure but does not stop the test.
std::string golden(const std::string& relative) {
  std::ifstream in(std::string(VELMORA_GOLDEN_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A parse failure is recorded as a test failure, and the test goes on with v as read_json_value
// left it.
codec::JsonValue parse(std::string_view text) {
  codec::JsonReader r(text);
  codec::JsonValue v;
  EXPECT_TRUE(codec::read_json_value(r, v));
  return v;
}

// Returns the shared empty object when the document has no "$defs". This lets documents with and
// without definitions be compared the same way.
const codec::JsonObject& defs_of(const codec::JsonValue& document) {
  static const codec::JsonObject none;
  const codec::JsonValue* defs = document.as_object()->find("$defs");
  return defs ? *defs->as_object() : none;
}

// Keeps the object's iteration order, so comparing two name lists also catches reordered
// definitions, not just missing or extra ones.
std::vector<std::string> names_of(const codec::JsonObject& defs) {
  std::vector<std::string> out;
  for (const auto& [name, body] : defs) out.push_back(name);
  return out;
}

/// Where two texts part: the byte offset, the line and the next bytes of each.
std::string first_difference(std::string_view a, std::string_view b) {
  // Stops at the first unequal byte or at the end of the shorter text. When one text is a prefix
  // of the other, i is the shorter length.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::size_t line =
      1 + static_cast<std::size_t>(std::count(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
  // substr clamps at the end of each text, so fewer than 40 bytes show near the end, and an empty
  // quote means that text ended there.
  return "at byte " + std::to_string(i) + ", line " + std::to_string(line) + ": generated \"" +
         std::string(a.substr(i, 40)) + "\", golden \"" + std::string(b.substr(i, 40)) + "\"";
}

constexpr ProtocolRoot kRoots[] = {ProtocolRoot::Request, ProtocolRoot::ResponseResult, ProtocolRoot::CSE,
                                   ProtocolRoot::SSE};

class RootDocument : public ::testing::TestWithParam<ProtocolRoot> {};

// Definition by definition first, so that a difference names the definition it sits in; then the
// document's own keys and the exact bytes.
TEST_P(RootDocument, EqualsTheGoldenDocument) {
  std::string title(root_schema_title(GetParam()));
  std::string expected = golden("protocol/" + title + ".json");
  codec::JsonValue mine = root_schema(GetParam());
  codec::JsonValue theirs = parse(expected);

  const codec::JsonObject& my_defs = defs_of(mine);
  const codec::JsonObject& golden_defs = defs_of(theirs);
  EXPECT_EQ(names_of(my_defs), names_of(golden_defs)) << "definitions or their order differ in " << title;
  for (const auto& [name, body] : golden_defs) {
    const codec::JsonValue* generated = my_defs.find(name);
    // A definition missing from the generated side is already reported by the name comparison
    // above, so here it is skipped rather than dereferenced.
    if (generated == nullptr) continue;
    EXPECT_EQ(codec::schema::print_document(*generated), codec::schema::print_document(body))
        << "definition " << name << " of " << title;
  }
  // The roots are copied before "$defs" is inserted, so mine and theirs, used above, stay
  // untouched.
  codec::JsonObject my_root = *mine.as_object();
  codec::JsonObject golden_root = *theirs.as_object();
  my_root.insert("$defs", codec::JsonObject{});
  golden_root.insert("$defs", codec::JsonObject{});
  EXPECT_EQ(codec::schema::print_document(my_root), codec::schema::print_document(golden_root))
      << "root keys of " << title;

  // Last, the printed text is compared with the golden bytes as read from disk, which reprinting
  // both parsed values above cannot show.
  std::string printed = print_root_schema(GetParam());
  EXPECT_TRUE(printed == expected) << title << " differs from its golden text "
                                   << first_difference(printed, expected);
}

// Each instance is named after its schema title, so a failure names the document it concerns.
INSTANTIATE_TEST_SUITE_P(Protocol, RootDocument, ::testing::ValuesIn(kRoots),
                         [](const auto& info) { return std::string(root_schema_title(info.param)); });

TEST(ProtocolText, IsTheSixDocumentsJoinedWithoutSeparators) {
  std::string text = protocol_text();
  std::string expected = golden("protocol_text.json");
  EXPECT_TRUE(text == expected) << "protocol text " << first_difference(text, expected);

  // The first and third documents, and the second and fourth, must be byte-identical, so the
  // joined text repeats them.
  auto documents = protocol_documents();
  EXPECT_TRUE(documents[0] == documents[2]);
  EXPECT_TRUE(documents[1] == documents[3]);
  std::string joined;
  for (ProtocolRoot root : kProtocolTextOrder) joined += print_root_schema(root);
  EXPECT_TRUE(text == joined);

  const std::string start = "{\n  \"$schema\": ";
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_EQ(text.back(), '}');
  // Every joint is a closing brace right before an opening one, and there are exactly five.
  std::size_t joints = 0;
  std::size_t at = 0;
  // Adds up document lengths to reach each boundary, then checks that the byte before it closes
  // one document and the byte at it opens the next.
  for (std::size_t i = 0; i + 1 < documents.size(); ++i) {
    at += documents[i].size();
    EXPECT_EQ(text.substr(at - 1, 2), "}{") << "joint " << i + 1;
  }
  // Counts every "}{" in the whole text and expects five, the joints between six documents, so no
  // such pair may occur inside a document.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) joints += text.compare(i, 2, "}{") == 0;
  EXPECT_EQ(joints, 5u);
}

TEST(ProtocolText, DocumentShapes) {
  // The server-sent events reference nothing: no "$defs" at all.
  codec::JsonValue sse = sse_root_schema();
  EXPECT_EQ(sse.as_object()->find("$defs"), nullptr);
  // Exact sizes and line counts pin the printed form of the two small documents, so any change in
  // formatting or content shows up here.
  EXPECT_EQ(print_root_schema(ProtocolRoot::SSE).size(), 745u);

  codec::JsonValue cse = cse_root_schema();
  EXPECT_EQ(names_of(defs_of(cse)), std::vector<std::string>{"JobRequest"});
  std::string cse_text = print_root_schema(ProtocolRoot::CSE);
  EXPECT_EQ(cse_text.size(), 583u);
  EXPECT_EQ(std::count(cse_text.begin(), cse_text.end(), '\n'), 32);

  EXPECT_EQ(defs_of(request_root_schema()).size(), 51u);
  EXPECT_EQ(names_of(defs_of(response_result_root_schema())).front(), "Response");
  EXPECT_EQ(response_result_schema_name(), "Result_of_Response_or_string");
}

}  // namespace
}  // namespace velmora::protocol
