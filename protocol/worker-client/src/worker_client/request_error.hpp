// The failure of one request on an open session, light enough for the module's error enumeration.
#pragma once

#include <boost/assert/source_location.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "transport/errors.hpp"

namespace velmora::protocol {

struct Request;

/// The failure of one request on an open session.
struct RequestError {
  /// The session's command channel was closed; the request comes back with the error.
  struct WebSocketDisconnectionError {
    std::shared_ptr<Request> request;
  };
  struct WebSocketReceiveError {};
  struct KestrionError {
    std::string text;
  };
  struct WorkerError {
    std::vector<std::string> msg;
  };
  struct ClientError {
    std::string text;
  };
  /// The worker answered with another kind of reply than the request expects; the text names both.
  struct UnexpectedResponse {
    std::string text;
  };
  /// The request's body could not be encoded; nothing was sent and no number was used.
  struct EncodeError {
    vurek::CodecError error;
  };
  /// The session's transport ended for good with this error (no reconnection could mend it): the request
  /// was not sent, or its reply will never come. Shows the error's own text.
  struct TransportEnded {
    vurek::VurekError error;
  };
  std::variant<WebSocketDisconnectionError, WebSocketReceiveError, KestrionError, WorkerError, ClientError,
               UnexpectedResponse, EncodeError, TransportEnded>
      kind;

  std::string display() const;
  /// The structural form; `multiline` puts each nested value on its own indented line.
  std::string debug(bool multiline = false) const;
};

[[noreturn]] void throw_exception_from_error(const RequestError& e, const boost::source_location& where);

}  // namespace velmora::protocol
