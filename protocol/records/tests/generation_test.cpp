// Generation parameters, constrained decoding, tools and parameter schemas in every form.
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "protocol/generation.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace velmora::protocol {
namespace {

using codec::JsonValue;

// Turns int literals into expected byte vectors so tables can mix character literals and hex; each
// value is narrowed by static_cast, so anything outside 0..255 wraps rather than being refused.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A parse failure is only a non-fatal expectation carrying the input text; the default-constructed
// value is still returned so the calling test keeps running and fails on its own checks.
JsonValue parse(std::string_view text) {
  codec::JsonReader r(text);
  JsonValue v;
  EXPECT_TRUE(codec::read_json_value(r, v)) << text;
  return v;
}

// Writes a value tree through JsonWriter, so tests can compare the tool_to_value, schema_to_value
// and constrained_decoding_to_value paths against the direct to_json text.
std::string compact_json(const JsonValue& v) {
  std::string out;
  codec::JsonWriter w(out);
  codec::write_json_value(w, v);
  return std::move(w.text());
}

// On a serialization failure this records the failure and returns an empty string, so the
// following EXPECT_EQ fails with a readable diff instead of dereferencing an empty result.
template <class T>
std::string json(const T& v) {
  auto r = codec::to_json(v);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// The binary counterpart of json(): an empty vector on failure, after the expectation has been
// recorded.
template <class T>
std::vector<std::uint8_t> binary(const T& v) {
  auto r = codec::to_compact(v);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<std::uint8_t>{};
}

// The JSON of a default-constructed GenerateParameters in field order; both the defaults test and
// the client-side-fields test compare against it, so a change of any default must be made here
// too.
const char* kDefaultParametersJson =
    R"({"stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,"top_p":1.0,)"
    R"("max_ttft_ms":300000,"tool_uris":[],"constrained_decoding":null})";

TEST(GenerateParametersWire, DefaultsInBothEncodings) {
  GenerateParameters p;
  EXPECT_EQ(json(p), kDefaultParametersJson);
  // 300000 = 0x493E0: groups 0x60, 0x27, 0x12.
  EXPECT_EQ(binary(p),
            bytes({0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0xE0, 0xA7, 0x12, 0, 0}));
}

// serialized_python, recursion_depth and resolved_tools are all set, yet both encodings equal the
// defaults: these fields exist only in memory and are left out of JSON and binary alike.
TEST(GenerateParametersWire, ClientSideFieldsNeverTravel) {
  GenerateParameters p;
  p.serialized_python = "secret python";
  p.recursion_depth = 3;
  // emplace() creates the absent map, and operator[] then inserts the "uri" entry that receives
  // the tool.
  p.resolved_tools.emplace()["uri"].push_back(ResolvedTool{"t", std::nullopt, {}, std::nullopt});
  EXPECT_EQ(json(p), kDefaultParametersJson);
  EXPECT_EQ(binary(p), binary(GenerateParameters{}));
}

// Every wire field differs from its default here, so a field that is skipped or written out of
// order shows up in either expectation.
TEST(GenerateParametersWire, EveryFieldSet) {
  GenerateParameters p;
  p.stop_sequences = {"a", "bc"};
  p.max_num_tokens = 300;
  p.min_num_tokens = 1;
  p.temperature = 0.7f;
  // A negative zero checks that the sign of zero survives: the JSON expectation spells it "-0.0".
  p.top_p = -0.0f;
  p.max_ttft_ms = 1;
  p.tool_uris = {"u"};
  // The schema text "{}" is carried as an opaque string inside the record, not parsed as JSON.
  p.constrained_decoding = ConstrainedDecoding{"{}", "json"};
  EXPECT_EQ(
      json(p),
      R"({"stop_sequences":["a","bc"],"max_num_tokens":300,"min_num_tokens":1,"temperature":0.7,"top_p":-0.0,)"
      R"("max_ttft_ms":1,"tool_uris":["u"],"constrained_decoding":{"schema":"{}","format":"json"}})");
  // 0.7f = 0x3F333333.
  EXPECT_EQ(binary(p), bytes({2, 1,    'a', 2, 'b', 'c', 1, 0xAC, 0x02, 1,   0x33, 0x33, 0x33, 0x3F, 0,  0,
                              0, 0x80, 1,   1, 1,   'u', 1, 2,    '{',  '}', 4,    'j',  's',  'o',  'n'}));
}

// JSON has no token for NaN or infinity, so both floats are written as null; the binary form keeps
// their raw bit patterns instead.
TEST(GenerateParametersWire, NonFiniteTemperature) {
  GenerateParameters p;
  p.temperature = std::numeric_limits<float>::quiet_NaN();
  p.top_p = std::numeric_limits<float>::infinity();
  std::string text = json(p);
  EXPECT_NE(text.find(R"("temperature":null,"top_p":null,)"), std::string::npos) << text;
  auto b = binary(p);
  // The slice [3, 11) skips the three one-byte leading fields seen in the default encoding and
  // covers the two four-byte floats; the size check stops the test before that slice could run
  // past a short buffer.
  ASSERT_GE(b.size(), 11u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 3, b.begin() + 11),
            bytes({0, 0, 0xC0, 0x7F, 0, 0, 0x80, 0x7F}));
}

// Unlike the wire forms, the diagnostic form includes the client-side fields (serialized_python,
// resolved_tools, recursion_depth) and renders optionals as Some(...)/None.
TEST(GenerateParametersWire, DiagnosticForm) {
  GenerateParameters p;
  p.stop_sequences = {"x"};
  p.resolved_tools.emplace()["mcp://a"].push_back(ResolvedTool{
      "look", "d", codec::JsonObject{}, ToolAnnotations{"T", true, std::nullopt, false, std::nullopt}});
  // The schema entry is added through at() after the push_back, so the debug text must show the
  // stored tool's current contents, not a snapshot.
  p.resolved_tools->at("mcp://a").back().input_schema.insert("type", "object");
  EXPECT_EQ(
      codec::debug_form(p),
      R"(GenerateParameters { stop_sequences: ["x"], max_num_tokens: None, min_num_tokens: 0, temperature: 1.0, )"
      R"(top_p: 1.0, serialized_python: "", max_ttft_ms: 300000, tool_uris: [], resolved_tools: Some({"mcp://a": )"
      R"([Tool { name: "look", description: Some("d"), input_schema: {"type": String("object")}, annotations: )"
      R"(Some(ToolAnnotations { title: Some("T"), read_only_hint: Some(true), destructive_hint: None, )"
      R"(idempotent_hint: Some(false), open_world_hint: None }) }]}), recursion_depth: 0, )"
      R"(constrained_decoding: None })");
  EXPECT_EQ(codec::debug_form(ConstrainedDecoding{"s", "json"}),
            R"(ConstrainedDecoding { schema: "s", format: "json" })");
}

// An absent parameters schema is null in JSON and a single trailing zero byte in binary; a present
// schema writes each of its optional fields explicitly as null.
TEST(ToolWire, WithAndWithoutParameters) {
  Tool bare{"f", "d", std::nullopt};
  EXPECT_EQ(json(bare), R"({"name":"f","description":"d","parameters":null})");
  EXPECT_EQ(binary(bare), bytes({1, 'f', 1, 'd', 0}));

  Schema s;
  s.type = SchemaType::String;
  Tool with{"f", "", s};
  EXPECT_EQ(
      json(with),
      R"({"name":"f","description":"","parameters":{"type":"string","format":null,"description":null,)"
      R"("nullable":null,"enum":null,"max_items":null,"min_items":null,"properties":null,"required":null,"items":null}})");
  EXPECT_EQ(binary(with), bytes({1, 'f', 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(
      codec::debug_form(with),
      R"(Tool { name: "f", description: "", parameters: Some(Schema { type: string, format: None, description: None, )"
      R"(nullable: None, enum: None, max_items: None, min_items: None, properties: None, required: None, items: None }) })");
  // Building the value tree with tool_to_value and writing it must give exactly the to_json text,
  // so the two serialization paths cannot drift apart.
  EXPECT_EQ(compact_json(tool_to_value(with)), json(with));
  EXPECT_EQ(compact_json(constrained_decoding_to_value({"a", "b"})), R"({"schema":"a","format":"b"})");
}

// An empty properties map is written as {} and differs from an absent one; max_items of -1 checks
// that counts are signed and negative values pass through unchanged.
TEST(SchemaWire, EmptyAndAbsentPropertiesAndNegativeCounts) {
  Schema s;
  s.type = SchemaType::Object;
  s.properties.emplace();
  s.max_items = -1;
  EXPECT_EQ(json(s), R"({"type":"object","format":null,"description":null,"nullable":null,"enum":null,)"
                     R"("max_items":-1,"min_items":null,"properties":{},"required":null,"items":null})");
  EXPECT_EQ(binary(s), bytes({6, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0}));
  // Resetting properties shortens the binary form by exactly one byte, the difference between
  // present-but-empty and absent.
  s.properties.reset();
  EXPECT_EQ(binary(s), bytes({6, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}));
}

// Every optional field is present and items nests a second schema, so the binary expectation
// covers the whole field sequence plus one level of recursion.
TEST(SchemaWire, NestedItemsAndAllFields) {
  Schema item;
  item.type = SchemaType::Integer;
  Schema s;
  s.type = SchemaType::Array;
  s.format = "f";
  s.description = "d";
  s.nullable = true;
  s.enum_values = std::vector<std::string>{"x"};
  s.min_items = 64;
  s.required = std::vector<std::string>{};
  s.items = item;
  EXPECT_EQ(binary(s), bytes({5,    1, 1, 'f', 1, 1, 'd', 1, 1, 1, 1, 1, 'x', 0, 1, 0x80,
                              0x01, 0, 1, 0,   1, 3, 0,   0, 0, 0, 0, 0, 0,   0, 0}));
  EXPECT_EQ(compact_json(schema_to_value(s)), json(s));
}

// Keys the Schema does not know, such as additionalProperties, are accepted and dropped, and a
// later write leaves them out.
TEST(SchemaFromValue, Accepted) {
  auto s = schema_from_json_value(parse(
      R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false})"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->type, SchemaType::Object);
  ASSERT_TRUE(s->properties.has_value());
  EXPECT_EQ(s->properties->at("q").type, SchemaType::String);
  EXPECT_EQ(s->required, (std::vector<std::string>{"q"}));
  // Written back, the unknown key is gone.
  EXPECT_EQ(json(*s).find("additionalProperties"), std::string::npos);

  // type may also be a map with exactly one key whose value is null; an explicit null for an
  // optional field means absent.
  auto typed = schema_from_json_value(parse(R"({"type":{"object":null},"max_items":null})"));
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->type, SchemaType::Object);
  EXPECT_FALSE(typed->max_items.has_value());

  // The positional form lists fields in declaration order, so the sixth element is max_items (2)
  // and the seventh min_items (-3); trailing elements may be left off.
  auto nine = schema_from_json_value(parse(R"(["array",null,null,null,null,2,-3,null,null])"));
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->max_items, 2);
  EXPECT_EQ(nine->min_items, -3);
  EXPECT_FALSE(nine->items.has_value());

  // A one-element array is enough: every field after type becomes absent.
  auto one = schema_from_json_value(parse(R"(["boolean"])"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->type, SchemaType::Boolean);

  // A schema nested through items and properties must come back equal after writing to JSON and
  // reading with from_json.
  auto deep = schema_from_json_value(parse(
      R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"integer"}}}})"));
  ASSERT_TRUE(deep.has_value());
  auto back = codec::from_json<Schema>(json(*deep));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *deep);
}

// Each row must be refused with exactly this message: type names are case-sensitive, type must be
// a string or a single-key map, counts must be integers that fit in i64 (2.0 is refused), and
// positional arrays need between one and ten elements.
TEST(SchemaFromValue, Refusals) {
  struct Row {
    const char* input;
    const char* message;
  };
  const Row rows[] = {
      {R"({"anyOf":[{"type":"string"}]})", "missing field `type`"},
      {R"({"type":"String"})",
       "unknown variant `String`, expected one of `typeunspecified`, `string`, `number`, `integer`, "
       "`boolean`, "
       "`array`, `object`"},
      {R"({"type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"object":null,"string":null}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"object":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":null})", "invalid type: null, expected string or map"},
      {R"({"type":["object"]})", "invalid type: sequence, expected string or map"},
      {R"({"type":"array","max_items":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"type":"array","max_items":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"array","min_items":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"type":"string","enum":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"string","enum":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"object","properties":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"object","properties":{"a":{}}})", "missing field `type`"},
      {R"({"type":"string","nullable":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"string","format":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"type":"array","items":"string"})", "invalid type: string \"string\", expected struct Schema"},
      {"[]", "invalid length 0, expected struct Schema with 10 elements"},
      {R"(["string",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct Schema"},
      {R"("object")", "invalid type: string \"object\", expected struct Schema"},
  };
  // ASSERT_FALSE runs before error() is read, so a row that was unexpectedly accepted stops the
  // test instead of asking an expected value for its error.
  for (const Row& row : rows) {
    auto r = schema_from_json_value(parse(row.input));
    ASSERT_FALSE(r.has_value()) << row.input;
    EXPECT_EQ(r.error(), row.message) << row.input;
  }
}

// The wrapping is built inside out: each of the 1000 rounds moves the current value into the items
// of a new array schema. The parser must return the recursion-limit error instead of aborting.
TEST(SchemaFromValue, DeepNestingIsRefusedNotFatal) {
  JsonValue v = parse(R"({"type":"string"})");
  for (int i = 0; i < 1000; ++i) {
    codec::JsonObject o;
    o.insert("type", "array");
    o.insert("items", std::move(v));
    v = std::move(o);
  }
  auto r = schema_from_json_value(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

/// Random schemas of bounded depth, with every field kind.
Schema random_schema(std::mt19937& rng, int depth) {
  // coin is a fair bit; properties and items are generated only while depth > 0, so depth 3 yields
  // at most four levels of schemas.
  auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
  // A string of 0 to 4 copies of one random lowercase letter, so empty strings are produced too.
  auto text = [&] { return std::string(std::uniform_int_distribution<int>(0, 4)(rng), 'a' + rng() % 26); };
  Schema s;
  // rng() % 7 covers all seven type variants named in the refusal message above.
  s.type = static_cast<SchemaType>(rng() % 7);
  if (coin()) s.format = text();
  // The suffix adds a quote, a backslash, a newline and a two-byte UTF-8 character, so JSON
  // escaping and multibyte text are part of every round trip that takes this branch.
  if (coin()) s.description = text() + "\"\\\n\xC3\xA9";
  if (coin()) s.nullable = coin();
  if (coin()) s.enum_values = std::vector<std::string>{text(), text()};
  // rng() yields 0..2^32-1; subtracting 2^31 spreads max_items over -2147483648..2147483647, both
  // signs included.
  if (coin()) s.max_items = static_cast<std::int64_t>(rng()) - (1ll << 31);
  if (coin()) s.min_items = std::numeric_limits<std::int64_t>::min();
  if (depth > 0 && coin()) {
    auto& props = s.properties.emplace();
    int n = rng() % 4;
    // The index suffix keeps the keys distinct even when text() repeats, so the map always
    // receives n entries.
    for (int i = 0; i < n; ++i) props.emplace(text() + std::to_string(i), random_schema(rng, depth - 1));
  }
  if (coin()) s.required = std::vector<std::string>{text()};
  if (depth > 0 && coin()) s.items = random_schema(rng, depth - 1);
  return s;
}

// The fixed seed makes all 200 cases repeat on every run. Each Schema is checked through JSON,
// binary and the value tree; Tool and GenerateParameters through JSON and binary.
TEST(GenerationRoundTrip, GeneratedRecords) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Schema s = random_schema(rng, 3);
    // When i is a multiple of 3 the tool has no parameters, which covers the absent-schema form.
    Tool t{"tool" + std::to_string(i), "d", i % 3 ? std::optional<Schema>(s) : std::nullopt};
    GenerateParameters p;
    p.stop_sequences = {"s" + std::to_string(i)};
    if (i % 2) p.max_num_tokens = static_cast<std::uint32_t>(rng());
    p.min_num_tokens = static_cast<std::uint32_t>(rng());
    // Values such as k/7 are not exactly representable in decimal, so this checks that the float
    // text form reads back to the same bits.
    p.temperature = static_cast<float>(rng() % 1000) / 7.0f;
    p.top_p = 1.0f / static_cast<float>(1 + rng() % 100);
    // Two 32-bit draws fill all 64 bits of max_ttft_ms, reaching values that need the longest
    // varint.
    p.max_ttft_ms = (static_cast<std::uint64_t>(rng()) << 32) | rng();
    if (i % 3 == 0) p.constrained_decoding = ConstrainedDecoding{"{\"x\":1}", "json"};

    auto sj = codec::from_json<Schema>(json(s));
    ASSERT_TRUE(sj.has_value()) << sj.error().text();
    EXPECT_EQ(*sj, s);
    auto sb = codec::from_compact<Schema>(binary(s));
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(*sb, s);
    auto sv = schema_from_json_value(schema_to_value(s));
    ASSERT_TRUE(sv.has_value()) << sv.error();
    EXPECT_EQ(*sv, s);

    auto tj = codec::from_json<Tool>(json(t));
    ASSERT_TRUE(tj.has_value()) << tj.error().text();
    EXPECT_EQ(*tj, t);
    auto tb = codec::from_compact<Tool>(binary(t));
    ASSERT_TRUE(tb.has_value());
    EXPECT_EQ(*tb, t);

    auto pj = codec::from_json<GenerateParameters>(json(p));
    ASSERT_TRUE(pj.has_value()) << pj.error().text();
    EXPECT_EQ(*pj, p);
    auto pb = codec::from_compact<GenerateParameters>(binary(p));
    ASSERT_TRUE(pb.has_value());
    EXPECT_EQ(*pb, p);
  }
}

// Changing the original after clone_generate_parameters must leave the copy untouched, for the
// vector elements and for the optional constrained_decoding alike.
TEST(GenerationCopies, CloneSharesNothing) {
  GenerateParameters p;
  p.stop_sequences = {"a"};
  p.constrained_decoding = ConstrainedDecoding{"s", "json"};
  GenerateParameters copy = clone_generate_parameters(p);
  p.stop_sequences[0] = "changed";
  p.constrained_decoding->schema = "changed";
  EXPECT_EQ(copy.stop_sequences[0], "a");
  EXPECT_EQ(copy.constrained_decoding->schema, "s");

  Schema inner;
  inner.type = SchemaType::Number;
  Schema outer;
  outer.items = inner;
  // A plain Schema copy must deep-copy the nested items, so changing outer.items afterwards does
  // not reach outer_copy.
  Schema outer_copy = outer;
  outer.items->type = SchemaType::Boolean;
  EXPECT_EQ(outer_copy.items->type, SchemaType::Number);
}

}  // namespace
}  // namespace velmora::protocol
