// The schema printer's number and key-order rules, and the generator's rules on stand-in records.
#include "codec/schema.hpp"
#include "codec/schema_derive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::codec::schema_testing {

struct Leaf {
  std::uint32_t n = 0;
};
// The generator reads this field list in order; the expected schemas list "properties" and
// "required" in the same order.
BOOST_DESCRIBE_STRUCT(Leaf, (), (n))

struct Mid {
  Leaf leaf;
};
BOOST_DESCRIBE_STRUCT(Mid, (), (leaf))

struct Other {
  bool flag = false;
};
BOOST_DESCRIBE_STRUCT(Other, (), (flag))

/// References Mid (which references Leaf), then Other, then Mid again.
struct Root {
  // A required reference: it prints as a bare "$ref" and is named in "required".
  Mid a;
  // An optional record becomes an "anyOf" of its reference and {"type":"null"}, and it is left out
  // of "required".
  std::optional<Other> c;
  // The second reference to Mid reuses the definition already made, so Mid appears in "$defs" only
  // once.
  Mid again;
  // An optional scalar has "null" added to its "type" list rather than being wrapped in "anyOf",
  // and it stays out of "required".
  std::optional<std::uint32_t> count;
};
// Definitions come in pre-order of first reference. Mid comes first, then Leaf, which is reached
// while Mid is being defined, and only then Other.
BOOST_DESCRIBE_STRUCT(Root, (), (a, c, again, count))

struct Empty {};
// A record with no fields: its definition is {"type":"object"}, with no "properties" and no
// "required".
BOOST_DESCRIBE_STRUCT(Empty, (), ())

struct Knobs {
  // The printed default is this float widened to double, 0.699999988079071, not 0.7.
  float temperature = 0.7f;
  // Named in the defaults list, but the field table gives SchemaDefault::No, so it has no
  // "default" and stays required.
  float top_p = 1.0f;
  // An integer default prints as plain 300000, with no ".0".
  std::uint64_t max_ttft_ms = 300000;
  // The table gives it a default, so the empty vector prints as "default": [].
  std::vector<std::string> stop;
  // With a default from the table, a field of the empty record prints as "$ref" plus "default":
  // {}.
  Empty nothing;
  Other other;
  std::optional<std::string> note;
  // Named in the client-only list, so it appears nowhere in the schema.
  std::string client_only;
  // The table overrides the format to "int"; with no default, it is required.
  std::int64_t adapter_idx = 0;
};
BOOST_DESCRIBE_STRUCT(Knobs, (),
                      (temperature, top_p, max_ttft_ms, stop, nothing, other, note, client_only, adapter_idx))

struct AllOptional {
  std::optional<std::string> a;
  // Uuid maps to a string with "format": "uuid"; being optional, its "type" becomes
  // ["string","null"].
  std::optional<Uuid> b;
  std::optional<std::vector<float>> c;
};
BOOST_DESCRIBE_STRUCT(AllOptional, (), (a, b, c))

/// Fields named like schema keywords.
struct Keywords {
  // Fields named like schema keywords, used to check that property names are not reordered as
  // keywords would be.
  std::string type;
  std::optional<std::string> format;
  std::string description;
  std::optional<std::vector<std::string>> properties;
  std::vector<std::string> required;
};
BOOST_DESCRIBE_STRUCT(Keywords, (), (type, format, description, properties, required))

struct Node {
  // A record that contains itself. As the root it refers to "#"; as a definition it refers to
  // "#/$defs/Node".
  std::vector<Node> children;
  // TokenRange becomes the definition "Range_of_uint32" with "start" and "end" fields.
  std::optional<TokenRange> span;
  // Duration becomes a definition with "secs" (uint64) and "nanos" (uint32).
  Duration age;
};
BOOST_DESCRIBE_STRUCT(Node, (), (children, span, age))

struct Wrapper {
  // Wrapper is marked newtype below, so its schema is just this field's "$ref".
  Other inner;
};
BOOST_DESCRIBE_STRUCT(Wrapper, (), (inner))

struct Call {
  std::string name;
  std::optional<std::string> id;
};
BOOST_DESCRIBE_STRUCT(Call, (), (name, id))

using Flavor = std::variant<Case<"LastToken">, Case<"PerToken">>;

// A unit case, a case carrying a string, and a struct case. It derives from the variant, with
// inherited constructors, so that it is a named type of its own.
struct Shape : std::variant<Case<"Empty">, Case<"Text", std::string>, StructCase<"Call", Call>> {
  using variant::variant;
};

namespace a {
struct Twin {
  bool x = false;
};
BOOST_DESCRIBE_STRUCT(Twin, (), (x))
}  // namespace a
namespace b {
struct Twin {
  bool y = false;
};
BOOST_DESCRIBE_STRUCT(Twin, (), (y))
}  // namespace b

// first and third are the same a::Twin; second is the other Twin, which receives the numbered
// name.
struct Twins {
  a::Twin first;
  b::Twin second;
  a::Twin third;
};
BOOST_DESCRIBE_STRUCT(Twins, (), (first, second, third))

}  // namespace velmora::codec::schema_testing

namespace st = velmora::codec::schema_testing;

// Per-record options for Knobs: fields with defaults, a description, client-only fields and
// per-field schema overrides.
template <>
struct velmora::codec::RecordOptions<st::Knobs> {
  // Fields whose default values are written into the schema. The field table below can still turn
  // a default off.
  static constexpr std::array<std::string_view, 3> defaults{"temperature", "top_p", "max_ttft_ms"};
  // The line break is printed escaped, as "\n", in the "description".
  static constexpr std::string_view description = "Sampling knobs.\nAll of them.";
  static constexpr std::array<std::string_view, 1> client_only{"client_only"};
  // The entries give stop, nothing, other and note a default that the defaults list lacks, replace
  // the format of adapter_idx, and remove top_p's default.
  static constexpr std::array<FieldSchema, 6> schema_fields{{
      {.field = "stop", .default_value = SchemaDefault::Yes},
      {.field = "nothing", .default_value = SchemaDefault::Yes},
      {.field = "other", .description = "the other one", .default_value = SchemaDefault::Yes},
      {.field = "note", .default_value = SchemaDefault::Yes},
      {.field = "adapter_idx", .format = "int"},
      {.field = "top_p", .default_value = SchemaDefault::No},
  }};
};

template <>
struct velmora::codec::RecordOptions<st::Wrapper> {
  // A newtype record prints as the schema of its single field, not as an object.
  static constexpr bool newtype = true;
};

template <>
struct velmora::codec::SchemaOptions<st::Flavor> {
  // The definition name under which the tests look up this variant alias.
  static constexpr std::string_view schema_name = "Flavor";
};

template <>
struct velmora::codec::SchemaOptions<st::Call> {
  // The "who" description shows up inside Shape's inline Call record, even though Call never
  // becomes a definition.
  static constexpr std::array<FieldSchema, 1> schema_fields{{{.field = "name", .description = "who"}}};
};

namespace velmora::codec::schema {
namespace {

/// Definitions reached from T, each printed on its own, keyed by name.
template <class T>
std::vector<std::pair<std::string, std::string>> printed_definitions() {
  // A fresh generator per call, so the definitions of one test never leak into another.
  Generator g;
  schema_of<T>(g);
  std::vector<std::pair<std::string, std::string>> out;
  // definitions() is iterated in its own order, and each body is printed as a document of its own.
  for (const auto& [name, body] : g.definitions()) out.emplace_back(name, print_document(body));
  return out;
}

// A linear search by name. A miss returns a marker text instead of failing, so EXPECT_EQ shows the
// missing name in its diff.
template <class T>
std::string printed_definition(std::string_view name) {
  for (auto& [n, text] : printed_definitions<T>()) {
    if (n == name) return text;
  }
  return "<no definition " + std::string(name) + ">";
}

// A parse failure is reported through EXPECT_TRUE together with the input text, and the value read
// so far is still returned.
JsonValue parse(std::string_view text) {
  JsonReader r(text);
  JsonValue v;
  EXPECT_TRUE(read_json_value(r, v)) << text;
  return v;
}

TEST(SchemaFloatText, WritesTheShortestDigitsInTheSchemaLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation is used for exponents from -5 to 15, and whole numbers keep ".0". Outside that
  // range the shortest digits take an exponent: 1.234e-5 gives 0.00001234, but 1e-6 gives "1e-6"
  // and 1e16 gives "1e+16". NaN and infinities print as null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {300000.0, "300000.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.00012, "0.00012"},
      {1.234e-5, "0.00001234"},  // exponent -5: still plain
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},  // exponent 15: still plain
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {123456.789, "123456.789"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {static_cast<double>(1.0f), "1.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

TEST(SchemaPrinter, OrdersSchemaKeysAndKeepsPlainValuesInInsertionOrder) {
  struct Case {
    const char* input;
    const char* printed;
  };
  // Known keywords move to fixed places ($id, $schema, title, description, type, format,
  // properties, required…). Unknown keys such as "x-a" keep their insertion order. "$defs" and
  // "definitions" go last. Values under "default" and "examples" are printed as written.
  const Case cases[] = {
      // Fixed keys first, others in insertion order, "$defs" and "definitions" last.
      {R"({"definitions":{},"$defs":{"B":true,"A":{}},"x-a":{"z":1,"a":2},"oneOf":[],"title":"T","$schema":"S","$id":"I"})",
       "{\n  \"$id\": \"I\",\n  \"$schema\": \"S\",\n  \"title\": \"T\",\n  \"x-a\": {\n    \"z\": 1,\n    "
       "\"a\": 2\n  },\n"
       "  \"oneOf\": [],\n  \"$defs\": {\n    \"B\": true,\n    \"A\": {}\n  },\n  \"definitions\": {}\n}"},
      // "default" is plain at every depth; "description" before "type"; "format" before "properties".
      {R"({"default":{"type":1,"$id":2},"properties":{},"format":"f","type":"t","description":"d"})",
       "{\n  \"description\": \"d\",\n  \"type\": \"t\",\n  \"format\": \"f\",\n  \"properties\": {},\n"
       "  \"default\": {\n    \"type\": 1,\n    \"$id\": 2\n  }\n}"},
      // Property names that are keywords keep their place; their values are schemas.
      {R"({"properties":{"required":{"format":"f","type":"t"},"type":{}},"required":["type"],"type":"object"})",
       "{\n  \"type\": \"object\",\n  \"properties\": {\n    \"required\": {\n      \"type\": \"t\",\n"
       "      \"format\": \"f\"\n    },\n    \"type\": {}\n  },\n  \"required\": [\n    \"type\"\n  ]\n}"},
      // Array elements are schemas; "examples" is plain.
      {R"({"anyOf":[{"minimum":0,"type":"integer"}],"examples":[{"b":0,"a":1}]})",
       "{\n  \"anyOf\": [\n    {\n      \"type\": \"integer\",\n      \"minimum\": 0\n    }\n  ],\n"
       "  \"examples\": [\n    {\n      \"b\": 0,\n      \"a\": 1\n    }\n  ]\n}"},
      // Numbers and literals.
      {R"({"a":-5,"b":18446744073709551615,"c":2.5,"d":null,"e":false,"f":[[]]})",
       "{\n  \"a\": -5,\n  \"b\": 18446744073709551615,\n  \"c\": 2.5,\n  \"d\": null,\n  \"e\": false,\n"
       "  \"f\": [\n    []\n  ]\n}"},
      // Escapes: only the quote, the backslash and control bytes; "/" and UTF-8 stay as they are.
      {"{\"description\":\"q\\\"b\\\\ \\n\\t\\r\\b\\f\\u0001\\u001f / \xC3\xA9\xE2\x86\x92\"}",
       "{\n  \"description\": \"q\\\"b\\\\ \\n\\t\\r\\b\\f\\u0001\\u001f / \xC3\xA9\xE2\x86\x92\"\n}"},
      {"{}", "{}"},
      {"true", "true"},
  };
  // Each input is parsed and printed back, so only the printer's ordering and layout decide the
  // result.
  for (const Case& c : cases) EXPECT_EQ(print_document(parse(c.input)), c.printed) << c.input;
}

TEST(SchemaGenerator, ListsDefinitionsInPreOrderOfFirstReference) {
  // Only the root gets "$schema" and "title", and "$defs" is appended after the root's own keys.
  EXPECT_EQ(print_document(root_document_of<st::Root>()), R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Root",
  "type": "object",
  "properties": {
    "a": {
      "$ref": "#/$defs/Mid"
    },
    "c": {
      "anyOf": [
        {
          "$ref": "#/$defs/Other"
        },
        {
          "type": "null"
        }
      ]
    },
    "again": {
      "$ref": "#/$defs/Mid"
    },
    "count": {
      "type": [
        "integer",
        "null"
      ],
      "format": "uint32",
      "minimum": 0
    }
  },
  "required": [
    "a",
    "again"
  ],
  "$defs": {
    "Mid": {
      "type": "object",
      "properties": {
        "leaf": {
          "$ref": "#/$defs/Leaf"
        }
      },
      "required": [
        "leaf"
      ]
    },
    "Leaf": {
      "type": "object",
      "properties": {
        "n": {
          "type": "integer",
          "format": "uint32",
          "minimum": 0
        }
      },
      "required": [
        "n"
      ]
    },
    "Other": {
      "type": "object",
      "properties": {
        "flag": {
          "type": "boolean"
        }
      },
      "required": [
        "flag"
      ]
    }
  }
})");
}

TEST(SchemaGenerator, AppliesTheFieldTable) {
  // Float defaults widened exactly, integer defaults plain, an empty record as {}, a reference
  // with description and default, a skipped field, a format override, an explicit "no default".
  EXPECT_EQ(printed_definition<st::Knobs>("Knobs"), R"({
  "description": "Sampling knobs.\nAll of them.",
  "type": "object",
  "properties": {
    "temperature": {
      "type": "number",
      "format": "float",
      "default": 0.699999988079071
    },
    "top_p": {
      "type": "number",
      "format": "float"
    },
    "max_ttft_ms": {
      "type": "integer",
      "format": "uint64",
      "minimum": 0,
      "default": 300000
    },
    "stop": {
      "type": "array",
      "items": {
        "type": "string"
      },
      "default": []
    },
    "nothing": {
      "$ref": "#/$defs/Empty",
      "default": {}
    },
    "other": {
      "description": "the other one",
      "$ref": "#/$defs/Other",
      "default": {
        "flag": false
      }
    },
    "note": {
      "type": [
        "string",
        "null"
      ],
      "default": null
    },
    "adapter_idx": {
      "type": "integer",
      "format": "int"
    }
  },
  "required": [
    "top_p",
    "adapter_idx"
  ]
})");
  // Empty is reached through the field "nothing", so it gets a definition of its own, without
  // properties.
  EXPECT_EQ(printed_definition<st::Knobs>("Empty"), R"({
  "type": "object"
})");
}

TEST(SchemaGenerator, RecordShapes) {
  // All fields optional: no "required".
  EXPECT_EQ(printed_definition<st::AllOptional>("AllOptional"), R"({
  "type": "object",
  "properties": {
    "a": {
      "type": [
        "string",
        "null"
      ]
    },
    "b": {
      "type": [
        "string",
        "null"
      ],
      "format": "uuid"
    },
    "c": {
      "type": [
        "array",
        "null"
      ],
      "items": {
        "type": "number",
        "format": "float"
      }
    }
  }
})");
  // Keyword-named properties stay in declaration order inside "properties".
  EXPECT_EQ(printed_definition<st::Keywords>("Keywords"), R"({
  "type": "object",
  "properties": {
    "type": {
      "type": "string"
    },
    "format": {
      "type": [
        "string",
        "null"
      ]
    },
    "description": {
      "type": "string"
    },
    "properties": {
      "type": [
        "array",
        "null"
      ],
      "items": {
        "type": "string"
      }
    },
    "required": {
      "type": "array",
      "items": {
        "type": "string"
      }
    }
  },
  "required": [
    "type",
    "description",
    "required"
  ]
})");
  // A newtype record is its field's schema.
  EXPECT_EQ(printed_definition<st::Wrapper>("Wrapper"), "{\n  \"$ref\": \"#/$defs/Other\"\n}");
}

TEST(SchemaGenerator, EnumerationShapes) {
  // A variant made only of unit cases becomes a single string enum with the case names in order.
  EXPECT_EQ(printed_definition<st::Flavor>("Flavor"), R"({
  "type": "string",
  "enum": [
    "LastToken",
    "PerToken"
  ]
})");
  // A mixed variant becomes "oneOf". A unit case is a one-value string enum. A data case is an
  // object with exactly one required key, its case name, and "additionalProperties": false.
  EXPECT_EQ(printed_definition<st::Shape>("Shape"), R"({
  "oneOf": [
    {
      "type": "string",
      "enum": [
        "Empty"
      ]
    },
    {
      "type": "object",
      "properties": {
        "Text": {
          "type": "string"
        }
      },
      "required": [
        "Text"
      ],
      "additionalProperties": false
    },
    {
      "type": "object",
      "properties": {
        "Call": {
          "type": "object",
          "properties": {
            "name": {
              "description": "who",
              "type": "string"
            },
            "id": {
              "type": [
                "string",
                "null"
              ]
            }
          },
          "required": [
            "name"
          ]
        }
      },
      "required": [
        "Call"
      ],
      "additionalProperties": false
    }
  ]
})");
  // The struct case's record is written in place, never as a definition.
  auto defs = printed_definitions<st::Shape>();
  // Call never becomes a definition, so Shape is the only one.
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].first, "Shape");
}

TEST(SchemaGenerator, SelfReferenceRangesDurationsAndNameClashes) {
  // As the root, a type that reaches itself refers to "#"; ranges and durations are definitions.
  EXPECT_EQ(print_document(root_document_of<st::Node>()), R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Node",
  "type": "object",
  "properties": {
    "children": {
      "type": "array",
      "items": {
        "$ref": "#"
      }
    },
    "span": {
      "anyOf": [
        {
          "$ref": "#/$defs/Range_of_uint32"
        },
        {
          "type": "null"
        }
      ]
    },
    "age": {
      "$ref": "#/$defs/Duration"
    }
  },
  "required": [
    "children",
    "age"
  ],
  "$defs": {
    "Range_of_uint32": {
      "type": "object",
      "properties": {
        "start": {
          "type": "integer",
          "format": "uint32",
          "minimum": 0
        },
        "end": {
          "type": "integer",
          "format": "uint32",
          "minimum": 0
        }
      },
      "required": [
        "start",
        "end"
      ]
    },
    "Duration": {
      "type": "object",
      "properties": {
        "secs": {
          "type": "integer",
          "format": "uint64",
          "minimum": 0
        },
        "nanos": {
          "type": "integer",
          "format": "uint32",
          "minimum": 0
        }
      },
      "required": [
        "secs",
        "nanos"
      ]
    }
  }
})");
  // Below the root, the definition refers to itself through "$defs".
  EXPECT_NE(printed_definition<st::Node>("Node").find("\"$ref\": \"#/$defs/Node\""), std::string::npos);
  // Two different types of one name: the later takes a numbered name; the first keeps its own.
  auto defs = printed_definitions<st::Twins>();
  // a::Twin, reached again through "third", reuses "Twin", so there are three definitions, not
  // four.
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].first, "Twins");
  EXPECT_EQ(defs[1].first, "Twin");
  // b::Twin, reached second, is given "Twin2"; its "y" field identifies it.
  EXPECT_EQ(defs[2].first, "Twin2");
  EXPECT_NE(defs[2].second.find("\"y\""), std::string::npos);
  EXPECT_NE(defs[0].second.find("\"$ref\": \"#/$defs/Twin2\""), std::string::npos);
}

TEST(SchemaGenerator, RootWithoutReferencesHasNoDefs) {
  // Flavor refers to no other definition, so the root document has no "$defs" key at all.
  EXPECT_EQ(print_document(root_document_of<st::Flavor>()), R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Flavor",
  "type": "string",
  "enum": [
    "LastToken",
    "PerToken"
  ]
})");
}

TEST(SchemaBuildingBlocks, MakeNullable) {
  struct Case {
    const char* input;
    const char* nullable;
  };
  // A single type becomes a list ending in "null", and a list gains "null" unless it already holds
  // it. "$ref" and "oneOf" are wrapped in "anyOf" with a null alternative. An "anyOf" that already
  // allows null is left alone. "const" turns into an enum that includes null. The false schema
  // becomes {"type":"null"}, and true stays true.
  const Case cases[] = {
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"$ref":"#/$defs/A"})", R"({"anyOf":[{"$ref":"#/$defs/A"},{"type":"null"}]})"},
      {R"({"oneOf":[]})", R"({"anyOf":[{"oneOf":[]},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"null"}]})", R"({"anyOf":[{"type":"null"}]})"},
      {R"({"type":"string","const":"x"})", R"({"type":["string","null"],"enum":["x",null]})"},
      {R"({"enum":["a"]})", R"({"enum":["a",null]})"},
      {"false", R"({"type":"null"})"},
      {"true", "true"},
  };
  for (const Case& c : cases) {
    JsonValue v = parse(c.input);
    make_nullable(v);
    EXPECT_EQ(v, parse(c.nullable)) << c.input;
  }
}

TEST(SchemaBuildingBlocks, ReferenceTextEscapesOutsideTheFragmentAlphabet) {
  EXPECT_EQ(reference_text("Range_of_uint32"), "#/$defs/Range_of_uint32");
  // In the name, "~" becomes "~0" and "/" becomes "~1", as JSON Pointer requires. The space and
  // "%" are percent-encoded as %20 and %25. The other punctuation shown passes unchanged.
  EXPECT_EQ(reference_text("a~b/c d%@!$&'()*+,-.:;=?_"), "#/$defs/a~0b~1c%20d%25@!$&'()*+,-.:;=?_");
}

}  // namespace
}  // namespace velmora::codec::schema
