// Display and structural texts of the transport errors.
#include "transport/errors.hpp"
#include "transport/overloaded.hpp"

#include "fatal/panic.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::vurek {
namespace {

// With an error length, the failure is an invalid sequence of that many bytes starting at
// valid_up_to. Without one, the input ended partway through a sequence. For example, error_len 2
// and valid_up_to 5 give "invalid utf-8 sequence of 2 bytes from index 5".
std::string utf8_text(const codec::Utf8Failure& f) {
  if (f.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*f.error_len) + " bytes from index " +
           std::to_string(f.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
}

// Renders the text into a fresh string with codec::append_debug_quoted, so that the debug texts
// below show free text quoted.
std::string quoted(std::string_view text) {
  std::string out;
  codec::append_debug_quoted(out, text);
  return out;
}

}  // namespace

// One line per case, headed by the codec's name. A UTF-8 failure is reported under the binary
// codec's heading, and utf8_text supplies the detail.
std::string CodecError::display() const {
  return std::visit(Overloaded{
                        [](const Json& j) { return "JsonCodecError: " + j.description; },
                        [](const Binary& b) { return "BinaryCodecError: " + std::string(b.error.text()); },
                        [](const Utf8& u) { return "BinaryCodecError: " + utf8_text(u.failure); },
                    },
                    kind);
}

// The structural text names the case and its fields, and error_len is written as Some(n) or None.
// For example, valid_up_to 3 with no length gives "Utf8Error(Utf8Error { valid_up_to: 3,
// error_len: None })".
std::string CodecError::debug() const {
  return std::visit(
      Overloaded{
          [](const Json& j) { return "JsonCodecError(" + quoted(j.description) + ")"; },
          [](const Binary& b) { return "BinaryCodecError(" + std::string(b.error.name()) + ")"; },
          [](const Utf8& u) {
            std::string len =
                u.failure.error_len ? "Some(" + std::to_string(*u.failure.error_len) + ")" : "None";
            return "Utf8Error(Utf8Error { valid_up_to: " + std::to_string(u.failure.valid_up_to) +
                   ", error_len: " + len + " })";
          },
      },
      kind);
}

// Searches the table linearly and returns the first match. Any code not in it, including 0, gives
// "<unknown status code>".
std::string reason_phrase(std::uint16_t status) {
  // The registered codes and their usual phrases.
  static const std::pair<std::uint16_t, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

// Each kind puts a fixed heading before the message. For Http the message is unused: status and
// phrase come from the refusal, and without a refusal the status is 0, giving "HTTP error: 0
// <unknown status code>". UnsupportedScheme ignores the message as well.
std::string WebSocketFailure::description() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + std::to_string(refusal ? refusal->status : 0) + " " +
             reason_phrase(refusal ? refusal->status : 0);
    case Kind::Io:
      return "IO error: " + message;
    case Kind::Tls:
      return "TLS error: " + message;
    case Kind::Url:
      return "URL error: " + message;
    case Kind::UnsupportedScheme:
      return "URL error: URL scheme not supported";
    case Kind::Protocol:
      return "WebSocket protocol error: " + message;
    case Kind::Capacity:
      return "Space limit exceeded: " + message;
  }
  // Every listed kind returns inside the switch, so control reaches this line only for a value
  // outside them, and the bare message is returned.
  return message;
}

// Human-readable text for each case. Wrapped errors (the websocket failure and the codec error)
// add their own text after the case's heading, and ConnectionError pairs its status with the
// phrase from reason_phrase.
std::string VurekError::display() const {
  return std::visit(
      Overloaded{
          [](const WebSocketError& e) { return "WebSocketError: " + e.failure.description(); },
          [](const CriticalDoubleRegistrationError& e) {
            return "CriticalDoubleRegistrationError: id=" + std::to_string(e.id);
          },
          [](const CriticalMissingResponseReceiver& e) {
            return "CriticalMissingResponseReceiver: id=" + std::to_string(e.id);
          },
          [](const SerializationDeserializationError& e) {
            return "SerializationDeserializationError: " + e.error.display();
          },
          [](const ConnectionError& e) {
            return "ConnectionError: " + std::to_string(e.status) + " " + reason_phrase(e.status);
          },
          [](const WriterReceiverClosed&) { return std::string("Writer receiver closed"); },
          [](const LockErrorCase&) { return std::string("Lock error: critical poison mutex error"); },
          [](const HeartbeatLoss&) { return std::string("lost the heartbeat from the server"); },
          [](const MissingMessagesOverdue&) { return std::string(kMissingMessagesOverdueText); },
          [](const ProtocolViolation& e) { return "ProtocolViolation: " + e.description; },
      },
      kind);
}

// Structural text for each case: the case name, then its payload in parentheses. Free text is
// quoted, and wrapped errors give their own debug form.
std::string VurekError::debug() const {
  return std::visit(
      Overloaded{
          [](const WebSocketError& e) { return "WebSocketError(" + quoted(e.failure.description()) + ")"; },
          [](const CriticalDoubleRegistrationError& e) {
            return "CriticalDoubleRegistrationError(" + std::to_string(e.id) + ")";
          },
          [](const CriticalMissingResponseReceiver& e) {
            return "CriticalMissingResponseReceiver(" + std::to_string(e.id) + ")";
          },
          [](const SerializationDeserializationError& e) {
            return "SerializationDeserializationError(" + e.error.debug() + ")";
          },
          [](const ConnectionError& e) { return "ConnectionError(" + std::to_string(e.status) + ")"; },
          [](const WriterReceiverClosed&) { return std::string("WriterReceiverClosed"); },
          [](const LockErrorCase&) { return std::string("LockError(LockError)"); },
          [](const HeartbeatLoss&) { return std::string("HeartbeatLoss"); },
          [](const MissingMessagesOverdue&) { return std::string("MissingMessagesOverdue"); },
          [](const ProtocolViolation& e) { return "ProtocolViolation(" + quoted(e.description) + ")"; },
      },
      kind);
}

// Only an Http failure that carries a refusal gets the detailed form; any other error falls back
// to display under a fixed prefix. The detail comes, in order of preference, from the first
// x-error-message header, then from a non-empty UTF-8 body, and otherwise the status stands alone.
std::string describe_connect_failure(const VurekError& error) {
  const auto* ws = std::get_if<VurekError::WebSocketError>(&error.kind);
  if (!ws || ws->failure.kind != WebSocketFailure::Kind::Http || !ws->failure.refusal)
    return "error while trying to connect: " + error.display();
  const HttpRefusal& r = *ws->failure.refusal;
  std::string status = std::to_string(r.status) + " " + reason_phrase(r.status);
  for (const auto& [name, value] : r.headers) {
    // Header names compare without regard to case, so a lowercased copy is matched;
    // "X-Error-Message" and "x-error-message" both count.
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "x-error-message") continue;
    // An empty header ends the search here, and the body is never consulted.
    if (value.empty()) return "connection failed with HTTP " + status;
    // Printable here means tab or bytes 32 to 126. A value holding any other byte, such as a
    // newline or non-ASCII text, is skipped, and the body is tried instead.
    bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b == 9 || (b >= 32 && b <= 126);
    });
    if (printable) return "connection failed with HTTP " + status + ": " + value;
    break;  // the first such header counts
  }
  // The body is shown only if it is non-empty valid UTF-8, so binary bodies never reach the
  // message.
  if (r.body && !r.body->empty() && codec::is_valid_utf8(*r.body))
    return "connection failed with HTTP " + status + ": " + *r.body;
  return "connection failed with HTTP " + status;
}

// True only for an Http websocket failure with a refusal whose status lies in 400 to 499. For
// example, 404 counts, while 500, or a failure without a refusal, does not.
bool is_http_client_error(const VurekError& error) {
  const auto* ws = std::get_if<VurekError::WebSocketError>(&error.kind);
  return ws && ws->failure.kind == WebSocketFailure::Kind::Http && ws->failure.refusal &&
         ws->failure.refusal->status >= 400 && ws->failure.refusal->status <= 499;
}

// A name must have at least one character, each a letter or digit as std::isalnum classifies it,
// or one of the listed symbols. An empty name, a space or a colon fails.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return std::isalnum(b) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Allows tab and every byte from 32 upward except 127, so bytes above 127 pass, while CR, LF and
// other control bytes fail. An empty value passes.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 9 || (b >= 32 && b != 127);
  });
}

// boost::system::result's value() calls this on a failed result. It panics with the error's debug
// text instead of throwing, and the source location is not used.
void throw_exception_from_error(const VurekError& e, const boost::source_location&) {
  velmora::panic("called `value()` on a failed transport result: " + e.debug());
}
void throw_exception_from_error(const CodecError& e, const boost::source_location&) {
  velmora::panic("called `value()` on a failed codec result: " + e.debug());
}

// A disengaged outcome means the task succeeded and reads "Ok(())". Otherwise the error's debug
// text is wrapped as "Err(...)".
std::string outcome_debug(const TaskOutcome& outcome) {
  if (!outcome) return "Ok(())";
  return "Err(" + outcome->debug() + ")";
}

}  // namespace velmora::vurek
