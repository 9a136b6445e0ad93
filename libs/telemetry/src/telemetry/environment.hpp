// Read access to environment variables, replaceable so that callers can be tested without touching the
// process.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::telemetry {

/// A set of environment variables: looked up by name, or listed in the environment's own order.
class Environment {
 public:
  virtual ~Environment() = default;
  /// The raw bytes of a variable, or nothing when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  /// Every variable as (name, value), in the order the environment lists them.
  virtual std::vector<std::pair<std::string, std::string>> vars() const = 0;

  /// The value when it is set and valid UTF-8; a value that is not counts as unset.
  std::optional<std::string> get_unicode(std::string_view name) const;
};

/// The real process environment (read afresh on every call).
const Environment& process_environment();

/// A fixed list of variables; the first entry of a name wins on lookup.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {}
  MapEnvironment(std::initializer_list<std::pair<std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> vars() const override { return vars_; }
  void set(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

/// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
/// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::telemetry
