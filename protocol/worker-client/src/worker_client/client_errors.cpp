// Display and structural texts of the worker client's errors.
#include "codec/debug_writer.hpp"
#include "fatal/panic.hpp"
#include "transport/overloaded.hpp"
#include "worker_client/client.hpp"

namespace velmora::protocol {
namespace {

using vurek::Overloaded;

// Used for every string field in the debug forms and in both list forms.
std::string quoted(std::string_view text) {
  std::string out;
  codec::append_debug_quoted(out, text);
  return out;
}

// Gives the enumerator's own name, for the structural form of URI errors.
std::string_view uri_error_name(vurek::UriError::Kind kind) {
  using K = vurek::UriError::Kind;
  switch (kind) {
    case K::InvalidUriChar:
      return "InvalidUriChar";
    case K::InvalidScheme:
      return "InvalidScheme";
    case K::InvalidAuthority:
      return "InvalidAuthority";
    case K::InvalidPort:
      return "InvalidPort";
    case K::InvalidFormat:
      return "InvalidFormat";
    case K::SchemeMissing:
      return "SchemeMissing";
    case K::AuthorityMissing:
      return "AuthorityMissing";
    case K::PathAndQueryMissing:
      return "PathAndQueryMissing";
    case K::TooLong:
      return "TooLong";
    case K::Empty:
      return "Empty";
    case K::SchemeTooLong:
      return "SchemeTooLong";
  }
  // Reached only for a value outside the listed enumerators, which falls back to InvalidFormat.
  return "InvalidFormat";
}

/// The list of texts one element per line, or "[]".
std::string multiline_list(const std::vector<std::string>& items, const std::string& indent) {
  // Each element sits on its own line, indented four spaces past indent and followed by a comma.
  // The closing bracket goes at indent.
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& item : items) out += indent + "    " + quoted(item) + ",\n";
  return out + indent + "]";
}

std::string inline_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes only before the second and later elements: two items give [q1, q2] with
  // each one quoted.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

}  // namespace

// Used both inside InvalidUri's debug text and as the reconnect policy's error text.
std::string uri_error_debug(const vurek::UriError& error) {
  return "InvalidUri(" + std::string(uri_error_name(error.kind)) + ")";
}

// The user-facing text of each error kind. WebSocketClientError and CriticalError show their inner
// text with no prefix.
std::string KestrionClientError::display() const {
  return std::visit(
      Overloaded{
          [](const WebSocketClientError& e) { return e.error.display(); },
          [](const ConnectionClosed&) {
            return std::string("Connection closed while waiting for resources");
          },
          [](const ProtocolVersionMismatch& e) {
            return "Cannot establish connection: mismatch between the velmora client protocol (hash=" +
                   e.client + ") and the velora server (hash=" + e.server +
                   "). The user might want to update its velmora client. ";
          },
          [](const CriticalError& e) { return e.text; },
          [](const InvalidUri& e) { return "InvalidUri: " + std::string(e.error.text()); },
          [](const InvalidUrl& e) { return "InvalidUri: " + std::string(url::parse_error_text(e.error)); },
      },
      kind);
}

// Structural form: each variant's name wraps its fields, with strings quoted.
std::string KestrionClientError::debug() const {
  return std::visit(
      Overloaded{
          [](const WebSocketClientError& e) { return "WebSocketClientError(" + e.error.debug() + ")"; },
          [](const ConnectionClosed&) { return std::string("ConnectionClosed"); },
          [](const ProtocolVersionMismatch& e) {
            return "ProtocolVersionMismatch { client: " + quoted(e.client) + ", server: " + quoted(e.server) +
                   " }";
          },
          [](const CriticalError& e) { return "CriticalError(" + quoted(e.text) + ")"; },
          [](const InvalidUri& e) { return "InvalidUri(" + uri_error_debug(e.error) + ")"; },
          [](const InvalidUrl& e) {
            return "InvalidUrl(" + std::string(url::parse_error_name(e.error)) + ")";
          },
      },
      kind);
}

// WorkerError messages are listed one per line with no extra indent. UnexpectedResponse and
// TransportEnded show their own text with no prefix.
std::string RequestError::display() const {
  return std::visit(
      Overloaded{
          [](const WebSocketDisconnectionError&) {
            return std::string("WebSocketDisconnectionError: channel closed");
          },
          [](const WebSocketReceiveError&) { return std::string("WebSocketReceiveError: channel closed"); },
          [](const KestrionError& e) { return "KestrionError: " + e.text; },
          [](const WorkerError& e) { return "WorkerError: " + multiline_list(e.msg, ""); },
          [](const ClientError& e) { return "ClientError: " + quoted(e.text); },
          [](const UnexpectedResponse& e) { return e.text; },
          [](const EncodeError& e) { return "SerializationDeserializationError: " + e.error.display(); },
          [](const TransportEnded& e) { return e.error.display(); },
      },
      kind);
}

// wrap gives either the inline form Name(inner) or a multiline form with inner on its own line,
// indented four spaces and followed by a comma. Only WorkerError's inner text differs between the
// two forms.
std::string RequestError::debug(bool multiline) const {
  auto wrap = [multiline](std::string_view name, const std::string& inner_inline,
                          const std::string& inner_multi) {
    if (!multiline) return std::string(name) + "(" + inner_inline + ")";
    return std::string(name) + "(\n    " + inner_multi + ",\n)";
  };
  return std::visit(
      Overloaded{
          [&](const WebSocketDisconnectionError&) {
            return wrap("WebSocketDisconnectionError", "SendError { .. }", "SendError { .. }");
          },
          [&](const WebSocketReceiveError&) {
            return wrap("WebSocketReceiveError", "RecvError", "RecvError");
          },
          [&](const KestrionError& e) { return wrap("KestrionError", quoted(e.text), quoted(e.text)); },
          [&](const WorkerError& e) {
            // A one-line list for the inline form. The multiline list is indented four spaces so
            // its elements line up under the wrapper.
            return wrap("WorkerError", inline_list(e.msg), multiline_list(e.msg, "    "));
          },
          [&](const ClientError& e) { return wrap("ClientError", quoted(e.text), quoted(e.text)); },
          [&](const UnexpectedResponse& e) {
            return wrap("UnexpectedResponse", quoted(e.text), quoted(e.text));
          },
          [&](const EncodeError& e) { return wrap("EncodeError", e.error.debug(), e.error.debug()); },
          [&](const TransportEnded& e) { return wrap("TransportEnded", e.error.debug(), e.error.debug()); },
      },
      kind);
}

// Found by boost::system::result when value() is called on a failed result. It panics with the
// debug text instead of throwing.
void throw_exception_from_error(const KestrionClientError& e, const boost::source_location&) {
  velmora::panic("called `value()` on a failed connect: " + e.debug());
}
void throw_exception_from_error(const RequestError& e, const boost::source_location&) {
  velmora::panic("called `value()` on a failed request: " + e.debug());
}

// Only the Error case of the worker's result becomes a RequestError; any other case yields
// nullopt.
std::optional<RequestError> worker_result_to_request_result(UnitResult result) {
  if (auto* error = std::get_if<Case<"Error", WorkerError>>(&result))
    return RequestError{RequestError::WorkerError{std::move(error->value.msg)}};
  return std::nullopt;
}

}  // namespace velmora::protocol
