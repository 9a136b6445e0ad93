// Transport errors: what ended a connection attempt or a connection, with display and structural texts.
#pragma once

#include <boost/assert/source_location.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/api.hpp"
#include "codec/debug_writer.hpp"

namespace velmora::vurek {

/// A lock of the shared transport state was left poisoned by a failed holder.
struct LockError {
  bool operator==(const LockError&) const = default;
};

/// A frame that could not be encoded or decoded.
struct CodecError {
  struct Json {
    std::string description;  // the JSON reader's or writer's text
  };
  struct Binary {
    codec::CompactError error;
  };
  struct Utf8 {
    codec::Utf8Failure failure;
  };
  std::variant<Json, Binary, Utf8> kind;

  std::string display() const;
  std::string debug() const;
};

/// An HTTP answer to the upgrade request other than 101: kept whole for the log text.
struct HttpRefusal {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // the bytes received with the response, when any
};

/// A failure of the websocket client (name lookup, TCP, TLS, handshake, reading, writing).
struct WebSocketFailure {
  enum class Kind { Io, Tls, Url, UnsupportedScheme, Protocol, Http, Capacity };
  Kind kind = Kind::Io;
  std::string message;                 // the client's own description
  std::optional<HttpRefusal> refusal;  // with Kind::Http

  std::string description() const;
};

/// A failure of the transport, as the supervisor sees it end an attempt or a connection.
struct VurekError {
  struct WebSocketError {
    WebSocketFailure failure;
  };
  struct CriticalDoubleRegistrationError {
    std::uint64_t id;
  };
  struct CriticalMissingResponseReceiver {
    std::uint64_t id;
  };
  struct SerializationDeserializationError {
    CodecError error;
  };
  struct ConnectionError {
    std::uint16_t status;
  };
  struct WriterReceiverClosed {};
  struct LockErrorCase {
    LockError error;
  };
  struct HeartbeatLoss {};
  /// A gap in the server's numbering stayed unfilled too long: the connection is dropped and the
  /// next one asks for the missing messages again.
  struct MissingMessagesOverdue {};
  /// The server sent what it cannot have sent honestly (a number far beyond the receive window, an
  /// acknowledgement of messages never sent): the connection ends, and nothing of it was taken.
  struct ProtocolViolation {
    std::string description;
  };

  std::variant<WebSocketError, CriticalDoubleRegistrationError, CriticalMissingResponseReceiver,
               SerializationDeserializationError, ConnectionError, WriterReceiverClosed, LockErrorCase,
               HeartbeatLoss, MissingMessagesOverdue, ProtocolViolation>
      kind;

  std::string display() const;
  std::string debug() const;
};

inline constexpr const char* kMissingMessagesOverdueText =
    "Something is going really wrong, unable to retrieve some mising msg";

/// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string reason_phrase(std::uint16_t status);

/// The one-line text logged for a failed connection attempt.
std::string describe_connect_failure(const VurekError& error);
/// True for a websocket upgrade refused with a status from 400 to 499: never retried.
bool is_http_client_error(const VurekError& error);

/// True when a handshake header can travel as given: a token name, and a value without line breaks
/// or other control characters than tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

/// An unchecked `value()` of a failed result is a broken invariant.
[[noreturn]] void throw_exception_from_error(const VurekError& e, const boost::source_location& where);
[[noreturn]] void throw_exception_from_error(const CodecError& e, const boost::source_location& where);

/// What a finished read or write task ends with: success, or the error that ended it.
using TaskOutcome = std::optional<VurekError>;
/// "Ok(())" or "Err(<structural form>)".
std::string outcome_debug(const TaskOutcome& outcome);

}  // namespace velmora::vurek
