// PlatformClientError: the failure of every platform request, with its display texts and the retry
// policy's reading of it.
#pragma once

#include "http_client/client.hpp"
#include "http_client/error.hpp"
#include "platform_api_client/graphql.hpp"
#include "url/error.hpp"

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::platform {

struct PlatformClientError {
  /// Reading a reply body failed, or the upload's open reply did not decode.
  struct Http {
    http_client::HttpError error;
  };
  /// Sending the request or receiving the reply head failed.
  struct Middleware {
    http_client::HttpError error;
  };
  /// Creating or writing a downloaded file failed.
  struct Io {
    http_client::IoError error;
  };
  /// A download URL, or a path resolved against the base URL, does not parse.
  struct UrlParse {
    url::ParseErrorKind kind{};
  };
  /// A reply with errors and without data.
  struct GraphQL {
    std::vector<GraphQLError> errors;
  };
  /// A reply with neither data nor errors.
  struct NoData {};
  struct UploadInit {
    std::string status;
    std::string body;
  };
  struct UploadPart {
    std::uint64_t part_number = 0;
    std::string status;
    std::string body;
  };
  /// A reply status outside 200 to 299.
  struct HttpStatus {
    std::string status;
    std::string body;
  };
  /// A 2xx GraphQL reply that is not the operation's envelope.
  struct ParseResponse {
    std::string error;
    std::string body_preview;
  };

  using Value = std::variant<Http, Middleware, Io, UrlParse, GraphQL, NoData, UploadInit, UploadPart,
                             HttpStatus, ParseResponse>;
  Value value;

  PlatformClientError() = default;
  /// From any of the cases above.
  template <class Case>
    requires std::is_constructible_v<Value, Case&&>
  PlatformClientError(Case&& error) : value(std::forward<Case>(error)) {}

  /// "HTTP status error: 503 Service Unavailable - busy", "No data returned from GraphQL", …
  std::string display() const;
};

/// Hook for boost::system::result::value() on an error: a misuse, hence fatal.
[[noreturn]] void throw_exception_from_error(const PlatformClientError& e, const boost::source_location& loc);

/// "503 Service Unavailable"; a code without a standard reason phrase is followed by "<unknown status code>".
std::string status_text(unsigned code);
/// A reply body as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string reply_text(std::string_view body);
/// The first 500 characters (not bytes) of a reply text.
std::string body_preview(std::string_view text);

/// Whether the request that failed so may be sent again: a time-out, a failure to connect, or the
/// statuses 408, 429, 502, 503 and 504.
bool is_transient_error(const PlatformClientError& error);
/// The short text logged with a retry: "request timeout", "connection error", "HTTP 503 Service Unavailable",
/// …
std::string error_kind_text(const PlatformClientError& error);

}  // namespace velmora::platform
