// Display texts of the platform client's errors, status texts, and which errors are worth a retry.
#include "platform_api_client/error.hpp"

#include "fatal/panic.hpp"
#include "telemetry/environment.hpp"

#include <fmt/format.h>

#include <charconv>

namespace velmora::platform {
namespace {

// Merges the lambdas given to it into one visitor for std::visit: each lambda's call operator is
// brought in by the using declaration, so overload resolution picks the lambda whose parameter
// matches the variant's current case, and a generic lambda catches every case no other lambda
// names.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The standard reason phrase of a status code; any code not listed gives an empty view, which
// status_text turns into "<unknown status code>".
std::string_view reason_phrase(unsigned code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Plain comparisons against the six ASCII white-space characters, so the result never depends on a
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/// The status code read back from the first word of a status text: an unsigned decimal below 65536,
/// one leading "+" allowed.
std::optional<unsigned> status_code_of(std::string_view status) {
  // Trace: " 503 Service Unavailable" skips one space (start 1), stops at the next space (end 4),
  // so the word is "503". An empty or all-space text gives an empty word and no code.
  std::size_t start = 0;
  while (start < status.size() && is_space(status[start])) ++start;
  std::size_t end = start;
  while (end < status.size() && !is_space(status[end])) ++end;
  std::string_view word = status.substr(start, end - start);
  // Only one "+" is taken off: "+503" reads as 503, while "++503" still starts with "+" after this
  // and is refused on the next line.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  // Parsing into a 16-bit type bounds the code: "70000" is out of range and gives no code, as does
  // "503x", whose parse stops before the whole word is used.
  std::uint16_t code = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), code);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  return code;
}

// Upload and status errors carry the status as text, so the code is read back from it; a text
// without a readable code is never transient.
bool is_transient_status(std::string_view status) {
  auto code = status_code_of(status);
  return code && (*code == 408 || *code == 429 || *code == 502 || *code == 503 || *code == 504);
}

// Only time-outs and failures to connect are retried; every other transport error is final.
bool is_transient_http(const http_client::HttpError& e) { return e.is_timeout() || e.is_connect(); }

// Anything that is not a time-out is labelled "connection error", whatever its kind.
std::string http_kind_text(const http_client::HttpError& e) {
  return e.is_timeout() ? "request timeout" : "connection error";
}

}  // namespace

std::string PlatformClientError::display() const {
  // One text per case, each with its own prefix, so a logged message shows which kind of failure
  // it was.
  return std::visit(
      Overloaded{
          [](const Http& e) { return "HTTP error: " + e.error.display(); },
          [](const Middleware& e) { return "HTTP middleware error: " + e.error.display(); },
          [](const Io& e) { return "IO error: " + e.error.display(); },
          [](const UrlParse& e) { return "URL parse error: " + std::string(url::parse_error_text(e.kind)); },
          [](const GraphQL& e) { return "GraphQL errors: " + graphql_errors_text(e.errors); },
          [](const NoData&) { return std::string("No data returned from GraphQL"); },
          [](const UploadInit& e) {
            return fmt::format("Failed to initialize chunked upload: {} - {}", e.status, e.body);
          },
          [](const UploadPart& e) {
            return fmt::format("Failed to upload part {}: {} - {}", e.part_number, e.status, e.body);
          },
          [](const HttpStatus& e) { return fmt::format("HTTP status error: {} - {}", e.status, e.body); },
          [](const ParseResponse& e) {
            return fmt::format("Failed to parse JSON response: {}. Body preview: {}", e.error,
                               e.body_preview);
          },
      },
      value);
}

void throw_exception_from_error(const PlatformClientError& e, const boost::source_location&) {
  // Ends the process instead of throwing, which keeps the [[noreturn]] promise of the declaration.
  velmora::panic("called value() on a platform client error: " + e.display());
}

std::string status_text(unsigned code) {
  std::string_view phrase = reason_phrase(code);
  // status_text(503) gives "503 Service Unavailable"; status_text(299) gives "299 <unknown status
  // code>".
  return fmt::format("{} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string reply_text(std::string_view body) { return telemetry::utf8_lossy(body); }

std::string body_preview(std::string_view text) {
  // Counts characters by their lead byte: a byte below 0x80 is one byte long, below 0xE0 two,
  // below 0xF0 three, else four. "é" (two bytes) counts as one character, so 500 such characters
  // keep 1000 bytes.
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < 500) {
    auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
  }
  // The last lead byte may claim more bytes than the text has left, pushing i past the end; the
  // minimum keeps the cut inside the text.
  return std::string(text.substr(0, std::min(i, text.size())));
}

bool is_transient_error(const PlatformClientError& error) {
  // Only the transport cases and the cases that carry a status are looked at; every other case
  // falls to the generic lambda and is never retried.
  return std::visit(
      Overloaded{
          [](const PlatformClientError::Http& e) { return is_transient_http(e.error); },
          [](const PlatformClientError::Middleware& e) { return is_transient_http(e.error); },
          [](const PlatformClientError::UploadInit& e) { return is_transient_status(e.status); },
          [](const PlatformClientError::UploadPart& e) { return is_transient_status(e.status); },
          [](const PlatformClientError::HttpStatus& e) { return is_transient_status(e.status); },
          [](const auto&) { return false; },
      },
      error.value);
}

std::string error_kind_text(const PlatformClientError& error) {
  // HttpStatus already holds a status text such as "503 Service Unavailable", so the result reads
  // "HTTP 503 Service Unavailable". A case without a kind gives an empty string.
  return std::visit(
      Overloaded{
          [](const PlatformClientError::Http& e) { return http_kind_text(e.error); },
          [](const PlatformClientError::Middleware& e) { return http_kind_text(e.error); },
          [](const PlatformClientError::UploadInit& e) {
            return fmt::format("chunked upload init: HTTP {}", e.status);
          },
          [](const PlatformClientError::UploadPart& e) {
            return fmt::format("chunked upload part {}: HTTP {}", e.part_number, e.status);
          },
          [](const PlatformClientError::HttpStatus& e) { return fmt::format("HTTP {}", e.status); },
          [](const auto&) { return std::string(); },
      },
      error.value);
}

}  // namespace velmora::platform
