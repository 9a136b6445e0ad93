// The JSON value, its reader and writer.
#include "codec/json_value.hpp"

#include "codec/debug_writer.hpp"
#include "codec/float_text.hpp"

#include <cmath>

namespace velmora::codec {

namespace {
// An object builds its key index once it holds more than this many entries, that is, on the
// seventeenth distinct key; smaller objects are searched linearly.
constexpr std::size_t kIndexThreshold = 16;

bool numbers_equal(const JsonNumber& a, const JsonNumber& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonNumber::Kind::U64:
      return a.u == b.u;
    case JsonNumber::Kind::I64:
      return a.i == b.i;
    case JsonNumber::Kind::F64:
      return a.f == b.f;
  }
  return false;
}
}  // namespace

// The index is copied deeply because unique_ptr cannot be copied; the copy gets its own map with
// the same positions.
JsonObject::JsonObject(const JsonObject& other) : entries_(other.entries_) {
  if (other.index_) index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>(*other.index_);
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    entries_ = other.entries_;
    // Any old index is dropped first, so an index is never kept when the source has none.
    index_.reset();
    if (other.index_) index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>(*other.index_);
  }
  return *this;
}

JsonObject::~JsonObject() = default;

// Returns the entry's position, or -1 when the key is absent. With an index this is one hash
// lookup on a std::string built from the key; without one it is a front-to-back scan.
std::ptrdiff_t JsonObject::index_of(std::string_view key) const {
  if (index_) {
    auto it = index_->find(std::string(key));
    return it == index_->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void JsonObject::insert(std::string key, JsonValue value) {
  std::ptrdiff_t at = index_of(key);
  // A repeated key overwrites the value where the key first appeared, so the order of the entries
  // and the index are left as they were.
  if (at >= 0) {
    entries_[static_cast<std::size_t>(at)].second = std::move(value);
    return;
  }
  // The index gets the new key's position before the move into entries_: entries_.size() is still
  // the index the entry is about to take, and the key has not yet been moved from.
  if (index_) index_->emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
  // Crossing the threshold indexes every entry held so far; after that, each insert keeps the
  // index current through the emplace above.
  if (!index_ && entries_.size() > kIndexThreshold) {
    index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }
}

// The pointer points into entries_ and may dangle after a later insert makes the vector
// reallocate.
const JsonValue* JsonObject::find(std::string_view key) const {
  std::ptrdiff_t at = index_of(key);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].second;
}

JsonValue* JsonObject::find(std::string_view key) {
  std::ptrdiff_t at = index_of(key);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].second;
}

// Entries are compared in order, so two objects with the same keys in different orders are
// unequal.
bool JsonObject::operator==(const JsonObject& other) const { return entries_ == other.entries_; }

JsonValue::JsonValue(double v) {
  // A NaN or infinity leaves data_ as monostate, so the value is null.
  if (!std::isfinite(v)) return;
  JsonNumber n;
  n.kind = JsonNumber::Kind::F64;
  n.f = v;
  data_ = n;
}

JsonValue JsonValue::number(const JsonNumber& n) {
  JsonValue v;
  v.data_ = n;
  return v;
}

bool JsonValue::operator==(const JsonValue& other) const {
  // After the index check, a number on this side means the other side holds one too, so the
  // dereference below is valid.
  if (data_.index() != other.data_.index()) return false;
  if (auto* a = as_number()) return numbers_equal(*a, *other.as_number());
  return data_ == other.data_;
}

void write_json_value(JsonWriter& w, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      w.null();
      return;
    case JsonValue::Kind::Bool:
      w.boolean(*value.as_bool());
      return;
    case JsonValue::Kind::Number: {
      const JsonNumber& n = *value.as_number();
      if (n.kind == JsonNumber::Kind::U64) {
        w.u64(n.u);
      } else if (n.kind == JsonNumber::Kind::I64) {
        w.i64(n.i);
      } else {
        w.f64(n.f);
      }
      return;
    }
    case JsonValue::Kind::String:
      w.string(*value.as_string());
      return;
    case JsonValue::Kind::Array: {
      w.raw('[');
      bool first = true;
      for (const JsonValue& e : *value.as_array()) {
        // element() writes the comma before every element except the first and clears `first`.
        w.element(first);
        write_json_value(w, e);
      }
      w.raw(']');
      return;
    }
    case JsonValue::Kind::Object: {
      w.raw('{');
      bool first = true;
      for (const auto& [k, v] : *value.as_object()) {
        // key() writes the separating comma, the quoted key and the colon.
        w.key(first, k);
        write_json_value(w, v);
      }
      w.raw('}');
      return;
    }
  }
}

bool read_json_value(JsonReader& r, JsonValue& out) {
  int c = r.peek_non_ws();
  // A negative peek means the input ended where a value was expected.
  if (c < 0) return r.fail_peek(json_syntax::kEofValue);
  bool ok = true;
  switch (c) {
    case 'n':
      // The first letter is consumed here, so parse_ident checks only the rest of the literal.
      r.eat();
      ok = r.parse_ident("ull");
      out = JsonValue();
      break;
    case 't':
      r.eat();
      ok = r.parse_ident("rue");
      out = JsonValue(true);
      break;
    case 'f':
      r.eat();
      ok = r.parse_ident("alse");
      out = JsonValue(false);
      break;
    case '"': {
      r.eat();
      std::string s;
      ok = r.parse_string_into(s);
      out = JsonValue(std::move(s));
      break;
    }
    case '[': {
      // When enter() refuses, this returns before the bracket is consumed and without a matching
      // leave().
      if (!r.enter()) return false;
      r.eat();
      JsonValue::Array items;
      ok = [&] {
        bool first = true;
        for (;;) {
          // A negative result is an error, zero is the closing bracket, and a positive result
          // means another element follows.
          int e = r.next_element(first);
          if (e < 0) return false;
          if (e == 0) return true;
          JsonValue item;
          if (!read_json_value(r, item)) return false;
          items.push_back(std::move(item));
        }
      }();
      // leave() runs whether or not the loop succeeded, so each accepted enter() is paired with
      // exactly one leave(). The closing bracket is checked only when the loop succeeded.
      r.leave();
      ok = ok && r.end_seq();
      out = JsonValue(std::move(items));
      break;
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      JsonObject object;
      ok = [&] {
        bool first = true;
        for (;;) {
          int e = r.next_key(first);
          if (e < 0) return false;
          if (e == 0) return true;
          std::string key(r.key());
          if (!r.object_colon()) return false;
          JsonValue item;
          if (!read_json_value(r, item)) return false;
          // With a repeated key, the later value replaces the earlier one in the first key's
          // position.
          object.insert(std::move(key), std::move(item));
        }
      }();
      r.leave();
      ok = ok && r.end_map();
      out = JsonValue(std::move(object));
      break;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        // The minus sign is consumed here, and parse_number receives the sign as `positive`, for
        // example false for "-3".
        bool positive = c != '-';
        if (!positive) r.eat();
        JsonNumber n;
        ok = r.parse_number(positive, n);
        out = JsonValue::number(n);
        break;
      }
      // Any other first byte, such as '}' or 'x', is rejected without being consumed.
      return r.fail_peek(json_syntax::kExpectedValue);
  }
  return ok;
}

void append_json_value_debug(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "Null";
      return;
    case JsonValue::Kind::Bool:
      out += *value.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case JsonValue::Kind::Number: {
      const JsonNumber& n = *value.as_number();
      out += "Number(";
      if (n.kind == JsonNumber::Kind::U64) {
        out += std::to_string(n.u);
      } else if (n.kind == JsonNumber::Kind::I64) {
        out += std::to_string(n.i);
      } else {
        out += debug_float_text(n.f);
      }
      out += ')';
      return;
    }
    case JsonValue::Kind::String:
      out += "String(";
      append_debug_quoted(out, *value.as_string());
      out += ')';
      return;
    case JsonValue::Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const JsonValue& e : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_json_value_debug(out, e);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, v] : *value.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, k);
        out += ": ";
        append_json_value_debug(out, v);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace velmora::codec
