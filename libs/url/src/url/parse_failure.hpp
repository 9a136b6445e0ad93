// Finding why the URL parser refused an input (internal to the URL library).
#pragma once

#include <string_view>

#include "url/error.hpp"

namespace ada {
struct url_aggregator;
}

namespace velmora::url::detail {

/// The kind of failure of an input the parser refused, found by walking the input through the standard's
/// parsing states: the scheme (or the base a reference needs), then the authority's host and port.
ParseErrorKind classify_parse_failure(std::string_view input, const ada::url_aggregator* base);

}  // namespace velmora::url::detail
