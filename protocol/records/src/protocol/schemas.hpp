// The protocol's JSON Schema documents and the protocol text that the worker servers hash.
#pragma once

#include "codec/json_value.hpp"

#include <array>
#include <string>
#include <string_view>

namespace velmora::protocol {

/// The root types whose documents make up the protocol text.
enum class ProtocolRoot {
  Request,         ///< "Request"
  ResponseResult,  ///< "Result_of_Response_or_string": a `Response` or an error text
  CSE,             ///< "CSE"
  SSE,             ///< "SSE"
};

/// The root types in the order of the protocol text: Request and the reply result twice, then
/// the two session events.
inline constexpr std::array<ProtocolRoot, 6> kProtocolTextOrder{
    ProtocolRoot::Request, ProtocolRoot::ResponseResult,
    ProtocolRoot::Request, ProtocolRoot::ResponseResult,
    ProtocolRoot::CSE,     ProtocolRoot::SSE};

/// The root document of one root type, built with a generator of its own.
codec::JsonValue root_schema(ProtocolRoot root);
codec::JsonValue request_root_schema();
codec::JsonValue response_result_root_schema();
codec::JsonValue cse_root_schema();
codec::JsonValue sse_root_schema();

/// The printed root document (no trailing line feed): what a peer's text holds for that root.
std::string print_root_schema(ProtocolRoot root);

/// The title of a root type's document.
std::string_view root_schema_title(ProtocolRoot root);

/// "Result_of_Response_or_string": the definition name of the reply result.
std::string response_result_schema_name();

/// The six printed documents, each from a fresh generator, in protocol-text order.
std::array<std::string, 6> protocol_documents();

/// The protocol text: the six documents joined with nothing between them.
std::string protocol_text();

}  // namespace velmora::protocol
