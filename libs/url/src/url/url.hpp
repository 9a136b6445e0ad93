// URLs by the URL Standard: parsing and resolution, components, query pairs, origins, a safe display form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "url/error.hpp"

namespace ada {
struct url_aggregator;
}

namespace velmora::url {

class Url;

using ParseResult = boost::system::result<Url, ParseErrorKind>;

/// The origin of a URL whose scheme has one (http, https, ws, wss, ftp, and blob URLs of those).
struct Origin {
  std::string scheme;
  std::string host;                   // serialised: a domain, dotted IPv4, or IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default

  bool operator==(const Origin&) const = default;
};

/// A parsed absolute URL. Components are views into the URL and live until it changes.
/// A moved-from URL may only be assigned to or destroyed.
class Url {
 public:
  /// Parses an absolute URL.
  static ParseResult parse(std::string_view input);
  /// Parses `input` as a reference resolved against `base`; a URL with its own scheme stands alone.
  static ParseResult parse(std::string_view input, const Url& base);

  Url(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(const Url& other);
  Url& operator=(Url&& other) noexcept;
  ~Url();

  /// The serialisation, e.g. "https://host:8443/a/b?q=1#f" (scheme and host lower-cased, default port
  /// dropped).
  std::string_view href() const;
  /// "https", "ws", …: lower case, without the colon.
  std::string_view scheme() const;
  /// User-info as it stands in the URL (percent-encoded); empty when absent.
  std::string_view username() const;
  std::string_view password() const;
  /// The serialised host (IPv6 in brackets); "" for an empty host ("file:///x"), none for a URL without
  /// one ("name:tag").
  std::optional<std::string_view> host() const;
  /// The port written in the URL; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const;
  /// The port, or the scheme's default (80 for http and ws, 443 for https and wss, 21 for ftp).
  std::optional<std::uint16_t> port_or_known_default() const;
  /// "/a/b", or the opaque path of a URL such as "mailto:x".
  std::string_view path() const;
  /// Without the "?": none when the URL has no query, "" for a bare "?".
  std::optional<std::string_view> query() const;
  /// Without the "#": none when the URL has no fragment.
  std::optional<std::string_view> fragment() const;

  /// The query read as application/x-www-form-urlencoded pairs (percent-decoded, "+" as a space), in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  /// None for an opaque origin (file, data, custom schemes), which is the same as no other origin.
  std::optional<Origin> origin() const;
  bool same_origin(const Url& other) const;

  /// Replaces the path, percent-encoding what a path may not hold. A URL with an opaque path keeps it and
  /// the call returns false.
  bool set_path(std::string_view path);
  /// Replaces the query as the standard's `search` setter does (a leading "?" is dropped, what a query
  /// may not hold is percent-encoded, "" or none removes the query).
  void set_query(std::optional<std::string_view> query);
  /// Appends name=value to the query with the application/x-www-form-urlencoded serializer (only ASCII
  /// letters, digits and "*-._" stay; a blank becomes "+"), after the pairs already there.
  void append_query_pair(std::string_view name, std::string_view value);

  /// The href with a password replaced by "***": the form for error texts and log lines.
  std::string display() const;

 private:
  static ParseResult parse(std::string_view input, const ada::url_aggregator* base);
  explicit Url(std::unique_ptr<ada::url_aggregator> impl) noexcept;
  std::unique_ptr<ada::url_aggregator> impl_;
};

/// A URL text as error texts and log lines may show it: the display form when it parses; otherwise the
/// text itself with the password of its user-info replaced by "***".
std::string display_url_text(std::string_view text);

/// `text` with the value of every query pair named `name` (after form-decoding the name) replaced by
/// `mask`, and every other byte kept. The text need not parse: its query is what follows the first "?"
/// up to a "#". Used to keep secrets carried in a query out of diagnostic texts.
std::string redact_query_value(std::string_view text, std::string_view name, std::string_view mask);

/// Reading the value of a failed parse is a misuse of the result, hence fatal.
[[noreturn]] void throw_exception_from_error(ParseErrorKind kind, const boost::source_location& where);

}  // namespace velmora::url
