// The schema generator's registry, the building blocks of schemas and the document printer.
#include "codec/schema.hpp"

#include "fatal/panic.hpp"
#include "text/ascii.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velmora::codec::schema {

namespace {

// Bytes written unchanged into a URI fragment: ASCII letters, digits and the listed punctuation.
// Every other byte is percent-encoded by reference_text.
bool is_fragment_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '=':
    case '?':
    case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Builds a JSON Pointer fragment to the definition: '~' and '/' are escaped first as "~0" and
// "~1", then any byte that cannot appear in a fragment becomes '%' plus two uppercase hex digits,
// one escape per byte of a multi-byte character. For example, "a/b~c" gives "#/$defs/a~1b~0c" and
// "a b" gives "#/$defs/a%20b".
std::string reference_text(std::string_view name) {
  std::string out = "#/$defs/";
  for (unsigned char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else if (is_fragment_byte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      text::append_hex(out, c, text::HexCase::Upper);
    }
  }
  return out;
}

JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> entries) {
  JsonObject o;
  // The values are copied because initializer_list elements are const; a repeated key keeps its
  // first position and takes the later value.
  for (const auto& [key, value] : entries) o.insert(std::string(key), value);
  return o;
}

// ------------------------------------------------------------------ generator

std::string Generator::definition_name(std::string_view identity, std::string_view name) {
  // Each identity is named once; a later request for the same identity returns the same name even
  // when another name is passed.
  if (auto it = name_of_identity_.find(std::string(identity)); it != name_of_identity_.end())
    return it->second;
  std::string chosen(name);
  // Two types that share a name: the later one takes the first free numbered name.
  for (int n = 2; used_names_.contains(chosen); ++n) chosen = std::string(name) + std::to_string(n);
  used_names_.insert(chosen);
  name_of_identity_.emplace(std::string(identity), chosen);
  return chosen;
}

JsonValue Generator::reference(std::string_view identity, std::string_view name, const Build& build) {
  // A type that refers to the root being built points to the document itself rather than to a
  // definition.
  if (!root_stack_.empty() && root_stack_.back() == identity) return object({{"$ref", "#"}});
  std::string def = definition_name(identity, name);
  if (definitions_.find(def) == nullptr) {
    // A `false` placeholder is stored before the body is built, so a recursive reference to this
    // type during build() finds the name and returns a $ref instead of recursing forever. The
    // second insert replaces the placeholder in the same slot, so $defs are ordered by first
    // reference, not by the order in which builds finish.
    definitions_.insert(def, false);
    JsonValue body = build(*this);
    definitions_.insert(def, std::move(body));
  }
  return object({{"$ref", reference_text(def)}});
}

JsonValue Generator::root_document(std::string_view identity, std::string_view name, const Build& build) {
  root_stack_.emplace_back(identity);
  JsonValue body = build(*this);
  // Boolean schemas are turned into objects so the title and other keywords can be added: true
  // becomes {} and false becomes {"not": {}}.
  if (const bool* b = body.as_bool()) {
    body = *b ? JsonValue(JsonObject{}) : object({{"not", JsonObject{}}});
  }
  JsonObject* root = body.as_object();
  if (root == nullptr) velmora::panic("Schema value should be of type Object.");
  // A title set by build() is kept, while $schema is always overwritten.
  if (root->find("title") == nullptr) root->insert("title", std::string(name));
  root->insert("$schema", std::string(kMetaSchema));
  if (!definitions_.empty()) {
    // The collected definitions move into the document, and definitions_ is reset to an empty
    // object for the next root. The chosen names in name_of_identity_ and used_names_ are kept.
    root->insert("$defs", std::move(definitions_));
    definitions_ = JsonObject{};
  }
  root_stack_.pop_back();
  return body;
}

// ------------------------------------------------------------------ building blocks

void make_nullable(JsonValue& schema) {
  // true already accepts null and is left alone; false becomes {"type": "null"}.
  if (const bool* b = schema.as_bool()) {
    if (!*b) schema = object({{"type", "null"}});
    return;
  }
  JsonObject* o = schema.as_object();
  if (o == nullptr) return;
  auto is_null_type = [](const JsonValue& s) {
    const JsonObject* so = s.as_object();
    if (so == nullptr) return false;
    const JsonValue* t = so->find("type");
    if (t == nullptr) return false;
    if (const std::string* text = t->as_string()) return *text == "null";
    if (const JsonValue::Array* a = t->as_array()) {
      for (const JsonValue& e : *a) {
        if (const std::string* text = e.as_string(); text && *text == "null") return true;
      }
    }
    return false;
  };
  // A lone anyOf that already has a null-typed branch is left as it is, so nullable is idempotent
  // for schemas this function has wrapped.
  if (o->size() == 1) {
    if (const JsonValue* any = o->find("anyOf")) {
      if (const JsonValue::Array* a = any->as_array()) {
        for (const JsonValue& e : *a) {
          if (is_null_type(e)) return;
        }
      }
    }
  }
  // Schemas that combine subschemas or refer to another are wrapped whole as anyOf [schema,
  // {"type": "null"}]. This returns right after the move, so `o` is not used again.
  for (std::string_view key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (o->find(key) != nullptr) {
      JsonValue::Array alternatives;
      alternatives.push_back(std::move(schema));
      alternatives.push_back(object({{"type", "null"}}));
      schema = object({{"anyOf", std::move(alternatives)}});
      return;
    }
  }
  if (JsonValue* t = o->find("type")) {
    if (const std::string* text = t->as_string()) {
      // For example, "integer" becomes ["integer", "null"]; a type that is already "null" is left
      // unchanged.
      if (*text != "null") *t = JsonValue::Array{JsonValue(*text), JsonValue("null")};
    } else if (JsonValue::Array* a = t->as_array()) {
      bool has_null = false;
      for (const JsonValue& e : *a) {
        if (const std::string* text = e.as_string(); text && *text == "null") has_null = true;
      }
      if (!has_null) a->emplace_back("null");
    }
  }
  if (const JsonValue* c = o->find("const")) {
    // The constant is copied before the object is rebuilt, because `c` points into the object that
    // is replaced. The other keys keep their order and enum is appended last. When the constant is
    // itself null, const is removed and no enum is added. For example,
    // {"type":"string","const":"a"} becomes {"type":["string","null"],"enum":["a",null]}.
    JsonValue value = *c;
    JsonObject rebuilt;
    for (const auto& [key, v] : *o) {
      if (key != "const") rebuilt.insert(key, v);
    }
    if (!value.is_null()) rebuilt.insert("enum", JsonValue::Array{std::move(value), JsonValue()});
    *o = std::move(rebuilt);
  } else if (JsonValue* e = o->find("enum")) {
    if (JsonValue::Array* a = e->as_array()) {
      bool has_null = false;
      for (const JsonValue& v : *a) has_null = has_null || v.is_null();
      // An enum without null gets a null value appended at its end.
      if (!has_null) a->emplace_back();
    }
  }
}

void add_property(JsonObject& record, std::string_view name, bool optional, JsonValue property) {
  // properties and required are created on first use; required lists names in the order of the
  // calls.
  if (record.find("properties") == nullptr) record.insert("properties", JsonObject{});
  if (JsonObject* props = record.find("properties")->as_object())
    props->insert(std::string(name), std::move(property));
  if (optional) return;
  if (record.find("required") == nullptr) record.insert("required", JsonValue::Array{});
  if (JsonValue::Array* required = record.find("required")->as_array()) required->emplace_back(name);
}

// An externally tagged case: an object with exactly one property, the case name, whose value is
// the payload, for example {"Circle": {...}}.
JsonValue tagged_variant(std::string_view name, JsonValue payload) {
  JsonObject properties;
  properties.insert(std::string(name), std::move(payload));
  return object({{"type", "object"},
                 {"properties", std::move(properties)},
                 {"required", JsonValue::Array{JsonValue(name)}},
                 {"additionalProperties", false}});
}

void insert_schema_string(JsonObject& schema, std::string_view key, std::string_view text) {
  // An empty text adds nothing, so unset descriptions and similar fields leave no key.
  if (!text.empty()) schema.insert(std::string(key), text);
}

// ------------------------------------------------------------------ printer

std::string float_text(double value) {
  // Non-finite values print as null, and zero keeps its sign, giving "0.0" or "-0.0".
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, nearest to the value among equals: "d.ddde±XX".
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), std::abs(value), std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  int n = static_cast<int>(digits.size());

  std::string out = value < 0 ? "-" : "";
  // Exponents above 15 or below -5 stay scientific without padding, so 1e16 gives "1e+16" and 1e-6
  // gives "1e-6".
  if (exponent > 15 || exponent < -5) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(std::abs(exponent));
  } else if (exponent < 0) {
    // Small values get leading zeros: 0.00001 has exponent -5 and gives "0." followed by four
    // zeros and "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent < n - 1) {
    // The point falls inside the digits: 123.45 has exponent 2 with 5 digits and gives "123.45".
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    // Integers are padded with zeros and always end in ".0": 1500 has digits "15" and exponent 3
    // and gives "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  }
  return out;
}

namespace {

// Schema mode reorders keywords and treats nested values as schemas, while Plain mode prints
// values as data in insertion order.
enum class Mode { Schema, Plain };

void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          text::append_hex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Each level indents by two spaces.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_value(std::string& out, const JsonValue& value, int level, Mode mode);

// These keywords hold instance data rather than schemas, so their objects keep their own key
// order.
bool written_plainly(std::string_view key) {
  return key == "default" || key == "examples" || key.starts_with("x-");
}

// These keywords map names to schemas. The map's keys are names, not keywords, so they keep
// insertion order, and a property called "title" is not moved to the front. Each value is still
// printed as a schema.
bool holds_named_schemas(std::string_view key) {
  return key == "properties" || key == "patternProperties" || key == "dependentSchemas" || key == "$defs" ||
         key == "definitions";
}

/// Writes the entries given by `order` (indices into the object's entries).
template <class ValueWriter>
void write_entries(std::string& out, const JsonObject& o, const std::vector<std::size_t>& order, int level,
                   ValueWriter&& write_entry_value) {
  // An empty object prints as "{}" on one line; otherwise each entry goes on its own line at
  // level+1, and the closing brace sits at `level`.
  if (order.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (std::size_t i : order) {
    out += first ? "\n" : ",\n";
    first = false;
    indent(out, level + 1);
    const auto& [key, v] = o.entries()[i];
    write_string(out, key);
    out += ": ";
    write_entry_value(key, v);
  }
  out += '\n';
  indent(out, level);
  out += '}';
}

std::vector<std::size_t> insertion_order(const JsonObject& o) {
  std::vector<std::size_t> order(o.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

// Known keywords come first in kFirst's order when present, then all other keys in insertion
// order, then $defs and definitions. For example, required, type, $defs, title prints as title,
// type, required, $defs.
std::vector<std::size_t> schema_order(const JsonObject& o) {
  static constexpr std::array<std::string_view, 7> kFirst = {"$id",  "$schema", "title",     "description",
                                                             "type", "format",  "properties"};
  static constexpr std::array<std::string_view, 2> kLast = {"$defs", "definitions"};
  const auto& entries = o.entries();
  std::vector<std::size_t> order;
  order.reserve(entries.size());
  auto index_of = [&](std::string_view key) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  };
  for (std::string_view key : kFirst) {
    if (auto i = index_of(key); i >= 0) order.push_back(static_cast<std::size_t>(i));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view key = entries[i].first;
    bool fixed = false;
    for (std::string_view k : kFirst) fixed = fixed || k == key;
    for (std::string_view k : kLast) fixed = fixed || k == key;
    if (!fixed) order.push_back(i);
  }
  for (std::string_view key : kLast) {
    if (auto i = index_of(key); i >= 0) order.push_back(static_cast<std::size_t>(i));
  }
  return order;
}

void write_array(std::string& out, const JsonValue::Array& a, int level, Mode mode) {
  // An empty array prints as "[]"; otherwise each element goes on its own line. The mode passes
  // through, so in Schema mode objects inside arrays such as anyOf are printed as schemas.
  if (a.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const JsonValue& e : a) {
    out += first ? "\n" : ",\n";
    first = false;
    indent(out, level + 1);
    write_value(out, e, level + 1, mode);
  }
  out += '\n';
  indent(out, level);
  out += ']';
}

void write_number(std::string& out, const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      out += std::to_string(n.u);
      break;
    case JsonNumber::Kind::I64:
      out += std::to_string(n.i);
      break;
    case JsonNumber::Kind::F64:
      out += float_text(n.f);
      break;
  }
}

void write_value(std::string& out, const JsonValue& value, int level, Mode mode) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += *value.as_bool() ? "true" : "false";
      return;
    case JsonValue::Kind::Number:
      write_number(out, *value.as_number());
      return;
    case JsonValue::Kind::String:
      write_string(out, *value.as_string());
      return;
    case JsonValue::Kind::Array:
      write_array(out, *value.as_array(), level, mode);
      return;
    case JsonValue::Kind::Object:
      // Objects leave the switch so the mode can choose how their keys are ordered.
      break;
  }
  const JsonObject& o = *value.as_object();
  if (mode == Mode::Plain) {
    write_entries(out, o, insertion_order(o), level,
                  [&](std::string_view, const JsonValue& v) { write_value(out, v, level + 1, Mode::Plain); });
    return;
  }
  write_entries(out, o, schema_order(o), level, [&](std::string_view key, const JsonValue& v) {
    if (written_plainly(key)) {
      write_value(out, v, level + 1, Mode::Plain);
    } else if (holds_named_schemas(key) && v.as_object() != nullptr) {
      const JsonObject& named = *v.as_object();
      write_entries(out, named, insertion_order(named), level + 1, [&](std::string_view, const JsonValue& s) {
        write_value(out, s, level + 2, Mode::Schema);
      });
    } else {
      write_value(out, v, level + 1, Mode::Schema);
    }
  });
}

}  // namespace

void append_document(std::string& out, const JsonValue& document) {
  // The document is printed as a schema from level 0, without a trailing newline.
  write_value(out, document, 0, Mode::Schema);
}

std::string print_document(const JsonValue& document) {
  std::string out;
  // The document is printed into a fresh string that starts with room for 128 bytes.
  out.reserve(128);
  append_document(out, document);
  return out;
}

}  // namespace velmora::codec::schema
