// The value tree of environment settings and the grammar of one variable's value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::http_client {

struct EnvValue;
using EnvList = std::vector<EnvValue>;
using EnvTable = std::map<std::string, EnvValue>;  // sorted: a table's "first key" is its smallest

/// A single character written as 'c'.
struct EnvChar {
  std::string utf8;
  bool operator==(const EnvChar&) const = default;
};

/// One node of the settings tree: text, character, boolean, unsigned, signed, float, list or table.
struct EnvValue {
  std::variant<std::string, EnvChar, bool, std::uint64_t, std::int64_t, double, EnvList, EnvTable> v;

  EnvValue() = default;
  template <class T>
  EnvValue(T value) : v(std::move(value)) {}
  EnvValue(const char* text) : v(std::string(text)) {}

  bool operator==(const EnvValue& other) const { return v == other.v; }
};

/// Parses a variable's value text; a text that is not one complete value is the whole text as text.
EnvValue parse_env_value(std::string_view text);

/// Merges `incoming` over `base`: tables merge key by key, anything else replaces.
void merge_env_value(EnvValue& base, EnvValue incoming);

/// Builds the tree of all variables with `prefix` (compared without regard to ASCII case), "__"
/// separating nesting levels, in the order the list gives them (later variables win).
EnvTable env_layer(const std::vector<std::pair<std::string, std::string>>& vars, std::string_view prefix);

/// The kind and value of a node as error messages describe it, e.g. `unsigned int `30``.
std::string describe_env_value(const EnvValue& value);

}  // namespace velmora::http_client
