// HttpClientError: the settings, TLS and client-construction failures of this library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>

namespace velmora::http_client {

/// An operating-system input/output error (or a data error met while reading a file).
struct IoError {
  int code = 0;         // errno; 0 for a data error
  std::string kind;     // e.g. "NotFound", "PermissionDenied", "InvalidData"
  std::string message;  // the system's description, or the data error's text

  static IoError from_errno(int code);
  static IoError invalid_data(std::string message);
  std::string display() const;
  /// `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or `Custom { kind: InvalidData,
  /// error: "…" }`.
  std::string debug_string() const;
};

/// Why a value of the settings tree was refused.
struct ConfigError {
  enum class Kind { InvalidType, InvalidValue, UnknownVariant, MissingField, InvalidLength };
  Kind kind = Kind::InvalidType;
  std::string found;     // the offending value's description (or the variant/field name, or the length)
  std::string expected;  // what was expected, e.g. "struct HttpClientConfig"
  std::vector<std::string> path;  // key path of the value, list indices as decimal texts
  std::string source = "`TESSARIN_` environment variable(s)";

  /// e.g. `invalid type: found string "x", expected struct HttpClientConfig for key "http_client" in
  /// `TESSARIN_` environment variable(s)`.
  std::string display() const;
  std::string debug_string() const;
};

/// One failed check of a field: a code, an optional message and named JSON parameters.
struct FieldError {
  std::string code;
  std::optional<std::string> message;
  /// Parameter values are JSON numbers; a value that JSON cannot hold (NaN, infinity) is null.
  std::map<std::string, std::optional<double>> params;
};

/// Field name → nested report (record fields) or the field's errors.
struct ValidationErrors {
  std::vector<std::pair<std::string, ValidationErrors>> nested;
  std::map<std::string, std::vector<FieldError>> fields;

  bool empty() const { return nested.empty() && fields.empty(); }
  std::string debug_string() const;
};

/// The library's error. It has no display text; `debug_string` is its only text form.
struct HttpClientError {
  struct CertificateLoad {
    std::string path;
    IoError source;
  };
  struct ClientBuild {
    std::string message;
  };
  struct Config {
    ConfigError error;
  };
  struct Validation {
    ValidationErrors report;
  };
  struct TlsConfig {
    std::string message;
  };

  std::variant<CertificateLoad, ClientBuild, Config, Validation, TlsConfig> value;

  /// The variant name and the payload's diagnostic form in parentheses; `CertificateLoad { path: …, source: …
  /// }`.
  std::string debug_string() const;
};

/// Hook for boost::system::result::value() on an error: a misuse, hence fatal.
[[noreturn]] void throw_exception_from_error(const HttpClientError& e, const boost::source_location& loc);

/// `text` in double quotes with backslash escapes, as diagnostic forms show texts.
std::string debug_quote(std::string_view text);
/// A float as diagnostic forms show it: shortest text, with ".0" on whole numbers.
std::string debug_float(double value);

}  // namespace velmora::http_client
