// Loading, extraction and validation of the HTTP client settings.
#include "http_client/config.hpp"
#include "codec/debug_writer.hpp"
#include "fatal/panic.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "http_client/env_value.hpp"
#include "telemetry/log.hpp"

namespace velmora::http_client {

// --- error texts -----------------------------------------------------------------------------

std::string debug_quote(std::string_view text) {
  // Produces the debug-quoted form of a text through the codec's writer; every text inside the
  // `debug_string` outputs below passes through here.
  std::string out;
  codec::append_debug_quoted(out, text);
  return out;
}

// NaN and the infinities get fixed words, since fmt would print them differently. A finite value
// uses fmt's shortest form, with ".0" added when it has neither a point nor an exponent: 30 gives
// "30.0", 1.5 stays "1.5", 1e-10 stays "1e-10".
std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Only the listed errno values get a specific kind, and EACCES and EPERM share "PermissionDenied";
// any other code is "Uncategorized". The code is kept, so `display` and `debug_string` choose
// their OS form.
IoError IoError::from_errno(int code) {
  IoError e;
  e.code = code;
  switch (code) {
    case ENOENT:
      e.kind = "NotFound";
      break;
    case EACCES:
    case EPERM:
      e.kind = "PermissionDenied";
      break;
    case EISDIR:
      e.kind = "IsADirectory";
      break;
    case ENOTDIR:
      e.kind = "NotADirectory";
      break;
    case EINTR:
      e.kind = "Interrupted";
      break;
    case EINVAL:
      e.kind = "InvalidInput";
      break;
    case ENOMEM:
      e.kind = "OutOfMemory";
      break;
    default:
      e.kind = "Uncategorized";
      break;
  }
  // strerror's text is copied into the string at once, before any later call can reuse its buffer.
  e.message = std::strerror(code);
  return e;
}

// The code stays 0, so `display` shows only the message and `debug_string` takes the Custom form.
IoError IoError::invalid_data(std::string message) {
  IoError e;
  e.kind = "InvalidData";
  e.message = std::move(message);
  return e;
}

std::string IoError::display() const {
  // With a non-zero code the number follows the message, as in "<strerror text> (os error N)".
  if (code != 0) return fmt::format("{} (os error {})", message, code);
  return message;
}

std::string IoError::debug_string() const {
  if (code != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind, debug_quote(message));
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_quote(message));
}

// The text is chosen by kind, then " for key \"a.b\"" is added when a path exists, then " in " and
// the source, which is added even when empty. For example, the path {"http_client",
// "timeout_secs"} gives ` for key "http_client.timeout_secs"`.
std::string ConfigError::display() const {
  std::string text;
  switch (kind) {
    case Kind::InvalidType:
      text = fmt::format("invalid type: found {}, expected {}", found, expected);
      break;
    case Kind::InvalidValue:
      text = fmt::format("invalid value: found {}, expected {}", found, expected);
      break;
    case Kind::UnknownVariant:
      text = fmt::format("unknown variant `{}`, expected {}", found, expected);
      break;
    case Kind::MissingField:
      text = fmt::format("missing field `{}`", found);
      break;
    case Kind::InvalidLength:
      text = fmt::format("invalid length {}, expected {}", found, expected);
      break;
  }
  if (!path.empty()) {
    std::string key;
    for (const auto& p : path) {
      if (!key.empty()) key += '.';
      key += p;
    }
    text += fmt::format(" for key {}", debug_quote(key));
  }
  return text + " in " + source;
}

std::string ConfigError::debug_string() const {
  // Indexed by the kind's underlying value, so this list has to keep the enumerators' order.
  static constexpr const char* names[] = {"InvalidType", "InvalidValue", "UnknownVariant", "MissingField",
                                          "InvalidLength"};
  std::string path_text;
  for (const auto& p : path) {
    if (!path_text.empty()) path_text += ", ";
    path_text += debug_quote(p);
  }
  // The path is printed as a list of quoted keys, not joined with dots, and the message embeds the
  // full `display` text.
  return fmt::format("Error {{ kind: {}({}, {}), path: [{}], source: {}, message: {} }}",
                     names[static_cast<int>(kind)], debug_quote(found), debug_quote(expected), path_text,
                     debug_quote(source), debug_quote(display()));
}

namespace {

// Each parameter prints as Number(...) through `debug_float`, or as Null when it has no value.
// `validate_timeout` stores non-finite values that way.
std::string field_error_debug(const FieldError& e) {
  std::string params;
  for (const auto& [name, value] : e.params) {
    if (!params.empty()) params += ", ";
    params +=
        debug_quote(name) + ": " + (value ? "Number(" + debug_float(*value) + ")" : std::string("Null"));
  }
  return fmt::format("ValidationError {{ code: {}, message: {}, params: {{{}}} }}", debug_quote(e.code),
                     e.message ? "Some(" + debug_quote(*e.message) + ")" : std::string("None"), params);
}

}  // namespace

// Nested reports and field lists are merged into one ordered map, so the output is sorted by name
// whichever collection an entry came from. A name present in both keeps the field entry, because
// the fields loop runs second and overwrites it.
std::string ValidationErrors::debug_string() const {
  // Entries in key order, whether nested or field errors.
  std::map<std::string, std::string> entries;
  for (const auto& [name, report] : nested) entries[name] = "Struct(" + report.debug_string() + ")";
  for (const auto& [name, errors] : fields) {
    std::string list;
    for (const auto& e : errors) {
      if (!list.empty()) list += ", ";
      list += field_error_debug(e);
    }
    entries[name] = "Field([" + list + "])";
  }
  std::string body;
  for (const auto& [name, text] : entries) {
    if (!body.empty()) body += ", ";
    body += debug_quote(name) + ": " + text;
  }
  return "ValidationErrors({" + body + "})";
}

// Each alternative of the variant gets its own branch. Any alternative not matched by the first
// four tests falls to the final branch and prints as TlsConfig.
std::string HttpClientError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CertificateLoad>) {
          return fmt::format("CertificateLoad {{ path: {}, source: {} }}", debug_quote(e.path),
                             e.source.debug_string());
        } else if constexpr (std::is_same_v<E, ClientBuild>) {
          return "ClientBuild(" + debug_quote(e.message) + ")";
        } else if constexpr (std::is_same_v<E, Config>) {
          return "Config(" + e.error.debug_string() + ")";
        } else if constexpr (std::is_same_v<E, Validation>) {
          return "Validation(" + e.report.debug_string() + ")";
        } else {
          return "TlsConfig(" + debug_quote(e.message) + ")";
        }
      },
      value);
}

// boost's result calls this when `value()` is used on an error. The source location is ignored and
// the process panics with the debug text.
void throw_exception_from_error(const HttpClientError& e, const boost::source_location&) {
  velmora::panic("called value() on an HttpClientError: " + e.debug_string());
}

std::string default_user_agent() { return "tessarin/http-client"; }

// --- extraction ------------------------------------------------------------------------------

namespace {

using Path = std::vector<std::string>;

template <class T>
using Extracted = boost::system::result<T, ConfigError>;

// Fills `found` from the value's description and leaves `source` unset. Callers replace `found`
// when a variant name or a list length says more than the value itself.
ConfigError refuse(ConfigError::Kind kind, const EnvValue& found, std::string expected, Path path) {
  ConfigError e;
  e.kind = kind;
  e.found = describe_env_value(found);
  e.expected = std::move(expected);
  e.path = std::move(path);
  return e;
}

// Returns a copy with the key appended, so sibling fields never share or alter each other's path.
Path child(const Path& path, std::string key) {
  Path p = path;
  p.push_back(std::move(key));
  return p;
}

/// A double as the nearest 32-bit float, with overflow to infinity (never undefined behaviour).
float to_f32(double d) {
  if (std::isnan(d) || std::isinf(d)) return static_cast<float>(d);
  // Half an ulp above FLT_MAX rounds up to infinity (ties go to the even neighbour, infinity).
  const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (std::fabs(d) >= limit) return d > 0 ? INFINITY : -INFINITY;
  // Values between FLT_MAX and the limit round to FLT_MAX. Clamping here gives the same result
  // without a cast of an out-of-range double.
  if (std::fabs(d) > static_cast<double>(FLT_MAX)) return d > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(d);
}

// Integers convert straight to float and may lose precision, e.g. 16777217 becomes 16777216. Every
// 64-bit integer is within float range, so these casts need no clamp. Strings and every other type
// are refused.
Extracted<float> extract_seconds(const EnvValue& v, const Path& path) {
  if (auto u = std::get_if<std::uint64_t>(&v.v)) return static_cast<float>(*u);
  if (auto i = std::get_if<std::int64_t>(&v.v)) return static_cast<float>(*i);
  if (auto d = std::get_if<double>(&v.v)) return to_f32(*d);
  return refuse(ConfigError::Kind::InvalidType, v, "f32", path);
}

Extracted<bool> extract_bool(const EnvValue& v, const Path& path) {
  if (auto b = std::get_if<bool>(&v.v)) return *b;
  return refuse(ConfigError::Kind::InvalidType, v, "a boolean", path);
}

// A single character is accepted as text and gives its UTF-8 form.
Extracted<std::string> extract_text(const EnvValue& v, const Path& path, const char* expected) {
  if (auto s = std::get_if<std::string>(&v.v)) return *s;
  if (auto c = std::get_if<EnvChar>(&v.v)) return c->utf8;
  return refuse(ConfigError::Kind::InvalidType, v, expected, path);
}

Extracted<std::vector<std::string>> extract_paths(const EnvValue& v, const Path& path) {
  auto list = std::get_if<EnvList>(&v.v);
  if (!list) return refuse(ConfigError::Kind::InvalidType, v, "a sequence", path);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // Each element's path ends in its index, e.g. additional_root_certs.2. The first bad element
    // ends the whole extraction.
    auto text = extract_text((*list)[i], child(path, std::to_string(i)), "path string");
    if (!text) return text.error();
    out.push_back(std::move(*text));
  }
  return out;
}

// Accepts the bare string "none" or a one-key table such as {"follow": 5}. A bare "follow" is
// refused because it needs a count, and {"none": …} is refused because "none" takes none. Only the
// entry at begin() is examined, so further keys go unchecked.
Extracted<RedirectPolicy> extract_redirect(const EnvValue& v, const Path& path) {
  static constexpr const char* kVariants = "`follow` or `none`";
  if (auto s = std::get_if<std::string>(&v.v)) {
    if (*s == "none") return RedirectPolicy::none();
    if (*s == "follow") {
      ConfigError e = refuse(ConfigError::Kind::InvalidType, v, "newtype variant", path);
      e.found = "unit variant";
      return e;
    }
    ConfigError e = refuse(ConfigError::Kind::UnknownVariant, v, kVariants, path);
    e.found = *s;
    return e;
  }
  auto table = std::get_if<EnvTable>(&v.v);
  if (!table) return refuse(ConfigError::Kind::InvalidType, v, "enum RedirectPolicy", path);
  if (table->empty()) return refuse(ConfigError::Kind::InvalidValue, v, "map with a single key", path);
  const auto& [variant, payload] = *table->begin();
  Path inner = child(path, variant);
  if (variant == "follow") {
    if (auto u = std::get_if<std::uint64_t>(&payload.v))
      return RedirectPolicy::follow(static_cast<std::size_t>(*u));
    if (auto i = std::get_if<std::int64_t>(&payload.v)) {
      // A negative signed count is a value error. A non-integer payload is a type error.
      if (*i >= 0) return RedirectPolicy::follow(static_cast<std::size_t>(*i));
      return refuse(ConfigError::Kind::InvalidValue, payload, "usize", inner);
    }
    return refuse(ConfigError::Kind::InvalidType, payload, "usize", inner);
  }
  if (variant == "none") return refuse(ConfigError::Kind::InvalidType, payload, "unit", inner);
  ConfigError e = refuse(ConfigError::Kind::UnknownVariant, v, kVariants, path);
  e.found = variant;
  return e;
}

/// Reads one field into `config`; `index` is the field's position (0 … 6).
boost::system::result<void, ConfigError> extract_field(HttpClientConfig& config, std::size_t index,
                                                       const EnvValue& v, const Path& path) {
  // The case numbers follow kFieldNames. The default branch handles index 6 and would also take
  // any larger index. A field is assigned only after its value extracts successfully.
  switch (index) {
    case 0: {
      auto r = extract_seconds(v, path);
      if (!r) return r.error();
      config.connect_timeout_secs = *r;
      return {};
    }
    case 1: {
      auto r = extract_seconds(v, path);
      if (!r) return r.error();
      config.timeout_secs = *r;
      return {};
    }
    case 2: {
      auto r = extract_bool(v, path);
      if (!r) return r.error();
      config.accept_invalid_hostnames = *r;
      return {};
    }
    case 3: {
      auto r = extract_bool(v, path);
      if (!r) return r.error();
      config.accept_invalid_certs = *r;
      return {};
    }
    case 4: {
      auto r = extract_paths(v, path);
      if (!r) return r.error();
      config.additional_root_certs = std::move(*r);
      return {};
    }
    case 5: {
      auto r = extract_text(v, path, "a string");
      if (!r) return r.error();
      config.user_agent = std::move(*r);
      return {};
    }
    default: {
      auto r = extract_redirect(v, path);
      if (!r) return r.error();
      config.redirect = *r;
      return {};
    }
  }
}

// This position order is also the order a list-form record is read in.
constexpr const char* kFieldNames[] = {"connect_timeout_secs",
                                       "timeout_secs",
                                       "accept_invalid_hostnames",
                                       "accept_invalid_certs",
                                       "additional_root_certs",
                                       "user_agent",
                                       "redirect"};

/// A record read from a table or list that lacks fields: optionals absent, no extra roots, the
/// default user agent and redirect policy.
HttpClientConfig lacking_fields() {
  // Resetting these four optionals keeps fields absent from the input absent. The extra roots, the
  // user agent and the redirect policy keep HttpClientConfig's own defaults.
  HttpClientConfig c;
  c.connect_timeout_secs.reset();
  c.timeout_secs.reset();
  c.accept_invalid_hostnames.reset();
  c.accept_invalid_certs.reset();
  return c;
}

// In table form, each of the seven names is looked up, names that are missing are skipped and
// unknown keys are ignored. In list form, values are taken by position, and anything else is a
// type error.
Extracted<HttpClientConfig> extract_http_client(const EnvValue& v, const Path& path) {
  HttpClientConfig config = lacking_fields();
  if (auto table = std::get_if<EnvTable>(&v.v)) {
    for (std::size_t i = 0; i < 7; ++i) {
      auto it = table->find(kFieldNames[i]);
      if (it == table->end()) continue;
      auto r = extract_field(config, i, it->second, child(path, kFieldNames[i]));
      if (!r) return r.error();
    }
    return config;
  }
  if (auto list = std::get_if<EnvList>(&v.v)) {
    // Lists of 4 to 7 elements are accepted. With 5 elements, the time-outs, both flags and the
    // roots are set, while the user agent and redirect keep their `lacking_fields` values. A
    // length outside that range reports the element count as `found`.
    if (list->size() < 4) {
      ConfigError e =
          refuse(ConfigError::Kind::InvalidLength, v, "struct HttpClientConfig with 7 elements", path);
      e.found = std::to_string(list->size());
      return e;
    }
    if (list->size() > 7) {
      ConfigError e = refuse(ConfigError::Kind::InvalidLength, v, "7 elements in sequence", path);
      e.found = std::to_string(list->size());
      return e;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto r = extract_field(config, i, (*list)[i], child(path, std::to_string(i)));
      if (!r) return r.error();
    }
    return config;
  }
  return refuse(ConfigError::Kind::InvalidType, v, "struct HttpClientConfig", path);
}

// The root must be a table. Without an "http_client" key the result is a default EnvConfig, and
// error paths below start at "http_client".
Extracted<EnvConfig> extract_env_config(const EnvValue& root) {
  auto table = std::get_if<EnvTable>(&root.v);
  if (!table) return refuse(ConfigError::Kind::InvalidType, root, "struct EnvConfig", {});
  EnvConfig config;
  auto it = table->find("http_client");
  if (it == table->end()) return config;
  auto http = extract_http_client(it->second, {"http_client"});
  if (!http) return http.error();
  config.http_client = std::move(*http);
  return config;
}

// Builds a tree from HttpClientConfig's defaults for the environment layer to be merged over. It
// dereferences the four optionals and the user agent, so those defaults must hold values. The
// redirect is always written as a follow table with the default's max_redirects count.
EnvValue defaults_layer() {
  HttpClientConfig d;
  EnvTable http;
  http["connect_timeout_secs"] = EnvValue(static_cast<double>(*d.connect_timeout_secs));
  http["timeout_secs"] = EnvValue(static_cast<double>(*d.timeout_secs));
  http["accept_invalid_hostnames"] = EnvValue(*d.accept_invalid_hostnames);
  http["accept_invalid_certs"] = EnvValue(*d.accept_invalid_certs);
  http["additional_root_certs"] = EnvValue(EnvList{});
  http["user_agent"] = EnvValue(*d.user_agent);
  EnvTable redirect;
  redirect["follow"] = EnvValue(static_cast<std::uint64_t>(d.redirect.max_redirects));
  http["redirect"] = EnvValue(std::move(redirect));
  EnvTable root;
  root["http_client"] = EnvValue(std::move(http));
  return EnvValue(std::move(root));
}

// Largest number of seconds whose nanoseconds fit a signed 64-bit count.
constexpr double kMaxTimeoutSecs = 9223372036.854775807;

// An absent time-out passes. The checks run in order: not above zero, which includes NaN, reports
// exclusive_min; too large for nanoseconds, which includes infinity, reports max; rounding to 0
// ns, e.g. 4e-10 s, reports min. Non-finite values are recorded without a number.
std::optional<FieldError> validate_timeout(std::optional<float> value) {
  if (!value) return std::nullopt;
  double v = *value;
  auto json = [](double d) -> std::optional<double> {
    if (std::isfinite(d)) return d;
    return std::nullopt;
  };
  FieldError e;
  e.code = "range";
  if (!(v > 0.0)) {
    e.params["exclusive_min"] = 0.0;
    e.params["value"] = json(v);
    return e;
  }
  auto duration = seconds_to_duration(*value);
  if (!duration) {
    e.params["max"] = kMaxTimeoutSecs;
    e.params["value"] = json(v);
    return e;
  }
  if (duration->count() == 0) {
    // The clock counts nanoseconds: a shorter positive time-out would silently become zero.
    e.params["min"] = 1e-9;
    e.params["value"] = json(v);
    return e;
  }
  return std::nullopt;
}

}  // namespace

// Negative, NaN and infinite inputs give nullopt. Inputs under 2^-31 s, about 0.47 ns, give zero
// directly. Otherwise the product is rounded in the current rounding mode, so 1.5 s gives
// 1500000000 ns.
std::optional<std::chrono::nanoseconds> seconds_to_duration(float seconds) {
  if (!(seconds >= 0.0f) || std::isinf(seconds)) return std::nullopt;
  if (seconds < std::ldexp(1.0f, -31)) return std::chrono::nanoseconds(0);
  // A float has 24 significant bits and 10^9 needs 30: the product is exact in a long double's 64.
  long double ns = std::nearbyintl(static_cast<long double>(seconds) * 1e9L);
  // 2^63 nanoseconds does not fit a signed 64-bit count. Anything below it converts exactly.
  if (ns >= 9223372036854775808.0L) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Both time-outs are checked, so one report can hold errors for both fields. The result is nullopt
// only when neither fails.
std::optional<ValidationErrors> validate_http_client_config(const HttpClientConfig& config) {
  ValidationErrors report;
  if (auto e = validate_timeout(config.connect_timeout_secs))
    report.fields["connect_timeout_secs"].push_back(*e);
  if (auto e = validate_timeout(config.timeout_secs)) report.fields["timeout_secs"].push_back(*e);
  if (report.empty()) return std::nullopt;
  return report;
}

std::optional<ValidationErrors> validate_env_config(const EnvConfig& config) {
  auto inner = validate_http_client_config(config.http_client);
  if (!inner) return std::nullopt;
  ValidationErrors report;
  // The inner report is nested under "http_client", matching the key path used during extraction.
  report.nested.emplace_back("http_client", std::move(*inner));
  return report;
}

// The defaults tree comes first, then the prefixed environment variables are merged over it, so a
// variable overrides the default of its key. Extraction failures return Config, and validation
// runs only on a successfully extracted record, returning Validation.
boost::system::result<EnvConfig, HttpClientError> load_env_config(const telemetry::Environment& env) {
  EnvValue tree = defaults_layer();
  merge_env_value(tree, EnvValue(env_layer(env.vars(), "TESSARIN_")));
  auto config = extract_env_config(tree);
  if (!config) return HttpClientError{HttpClientError::Config{config.error()}};
  if (auto report = validate_env_config(*config))
    return HttpClientError{HttpClientError::Validation{*report}};
  return std::move(*config);
}

// Reads the current process environment each time it is called.
boost::system::result<EnvConfig, HttpClientError> load_env_config() {
  return load_env_config(telemetry::process_environment());
}

}  // namespace velmora::http_client
