// Transport configuration: the endpoint, handshake headers, wire format, reconnection callbacks and
// the protocol's intervals.
#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/events.hpp"
#include "transport/errors.hpp"

namespace velmora::vurek {

/// How frames are encoded; announced as the websocket subprotocol.
enum class WireFormat : std::uint8_t { Json = 0, CompactBinary = 1 };

/// "application/json" or "application/postcard".
std::string wire_content_type(WireFormat format);

/// A transport URI: scheme, authority, path and query (a fragment is dropped).
struct Uri {
  std::string scheme;
  std::string authority;
  std::string host;  // without the brackets of an IPv6 literal; may be empty
  std::optional<std::uint16_t> port;
  std::string path_and_query;

  /// scheme "://" authority path-and-query.
  std::string text() const;
  /// The text with the password of the user-info shown as "***": the form for log lines and for users.
  std::string display() const;
  bool operator==(const Uri&) const = default;
};

/// Why a text is no transport URI; `text()` gives the parser's description.
struct UriError {
  enum class Kind {
    InvalidUriChar,
    InvalidScheme,
    InvalidAuthority,
    InvalidPort,
    InvalidFormat,
    SchemeMissing,
    AuthorityMissing,
    PathAndQueryMissing,
    TooLong,
    Empty,
    SchemeTooLong,
  };
  Kind kind;
  std::string_view text() const;
  bool operator==(const UriError&) const = default;
};

boost::system::result<Uri, UriError> parse_uri(std::string_view text);

/// The protocol's waits. The defaults are the protocol's; tests shorten them.
struct TransportTimings {
  std::chrono::milliseconds reconnect_delay{2000};        // pause after a failed attempt or a useless connection
  std::chrono::milliseconds heartbeat_timeout{60000};     // silence after which a connection is lost
  std::chrono::milliseconds server_close_timeout{32000};  // wait for the server's close confirmation
  std::chrono::milliseconds missing_seq_limit{120000};    // age at which a gap ends the connection
  /// The longest a request that its sender holds back for a moment (`send_request`) waits in the writer
  /// before the write task writes it, when the sender does not raise its signals first.
  std::chrono::milliseconds held_write_limit{1};
};

inline constexpr std::uint64_t kHeartbeatIntervalSecs = 5;

/// The largest message accepted.
inline constexpr std::size_t kMaxMessageSize = 134217728;

struct VurekConfig;
/// Rebuilds the configuration before a reconnection; an error text (its structural form) ends the session.
using ReconnectPolicy = std::function<boost::system::result<void, std::string>(VurekConfig&)>;
/// Whether a connection that ended with this outcome may be replaced.
using ReconnectFilter = std::function<bool(const TaskOutcome&)>;
/// Told of each session event the server sends, on the thread that takes it from the connection, before
/// that connection can end: what a reconnection must know of it is in place before the reconnect policy
/// runs. It must not wait.
using SessionEventObserver = std::function<void(const protocol::SSE&)>;

struct VurekConfig {
  std::optional<std::uint64_t> heartbeat_interval_secs;  // unset: 5 seconds
  std::vector<std::pair<std::string, std::string>> headers;
  Uri uri;
  ReconnectPolicy reconnect_policy;
  ReconnectFilter reconnect_filter;
  WireFormat wire_format = WireFormat::CompactBinary;
  TransportTimings timings;
  SessionEventObserver session_event_observer;

  VurekConfig(Uri uri, WireFormat format) : uri(std::move(uri)), wire_format(format) {}

  VurekConfig& push_handshake_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  VurekConfig& add_bearer_authorization(std::string_view token) {
    headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return *this;
  }
  VurekConfig& set_reconnect_policy(ReconnectPolicy policy) {
    reconnect_policy = nullptr;  // the previous one goes first
    reconnect_policy = std::move(policy);
    return *this;
  }
  VurekConfig& set_reconnect_filter(ReconnectFilter filter) {
    reconnect_filter = nullptr;
    reconnect_filter = std::move(filter);
    return *this;
  }
  void set_config_uri(Uri new_uri) { uri = std::move(new_uri); }
};

/// What one connection attempt sends: the URI, the extra headers in order, the offered subprotocols.
struct HandshakeRequest {
  Uri uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
};

HandshakeRequest build_handshake_request(const VurekConfig& config);

/// The filter the worker session installs: every ended connection may be replaced.
inline bool always_true(const TaskOutcome&) { return true; }

}  // namespace velmora::vurek
