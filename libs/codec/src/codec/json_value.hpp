// The JSON value: null, bool, number (u64, negative i64 or finite f64), string, array, object.
#pragma once

#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::codec {

class JsonValue;

/// An object that keeps the insertion order of its keys; inserting an existing key replaces the
/// value in the key's first position.
class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;

  JsonObject() = default;
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&&) noexcept = default;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&&) noexcept = default;
  ~JsonObject();

  void insert(std::string key, JsonValue value);
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const JsonObject& other) const;

 private:
  std::ptrdiff_t index_of(std::string_view key) const;
  std::vector<Entry> entries_;
  // Built once an object grows past a few keys, so that reading a hostile object with many
  // keys stays linear.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool v) : data_(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  JsonValue(I v) {
    JsonNumber n;
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        n.kind = JsonNumber::Kind::I64;
        n.i = v;
        data_ = n;
        return;
      }
    }
    n.kind = JsonNumber::Kind::U64;
    n.u = static_cast<std::uint64_t>(v);
    data_ = n;
  }
  /// A non-finite float has no JSON form and becomes null.
  JsonValue(double v);
  JsonValue(const char* s) : data_(std::string(s)) {}
  JsonValue(std::string s) : data_(std::move(s)) {}
  JsonValue(std::string_view s) : data_(std::string(s)) {}
  JsonValue(Array a) : data_(std::move(a)) {}
  JsonValue(JsonObject o) : data_(std::move(o)) {}
  static JsonValue number(const JsonNumber& n);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&data_); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&data_); }

  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::monostate, bool, JsonNumber, std::string, Array, JsonObject> data_;
};

/// Compact text, object keys in their stored order.
void write_json_value(JsonWriter& w, const JsonValue& value);
/// Any JSON value; numbers keep the tokeniser's three forms, repeated keys replace in place.
bool read_json_value(JsonReader& r, JsonValue& out);
/// Diagnostic form: Null, Bool(true), Number(1), String("x"), Array [..], Object {"k": ..}.
void append_json_value_debug(std::string& out, const JsonValue& value);

}  // namespace velmora::codec
