// One download attempt: the reply body streamed into a temporary file beside the destination, which
// replaces the destination once the whole body has arrived.
#pragma once

#include "platform_api_client/blocking.hpp"
#include "platform_api_client/client.hpp"

#include <string>

namespace velmora::platform {

/// Blocking; runs on the blocking pool. A failure removes the temporary file and leaves the destination
/// as it was.
Outcome<void> download_attempt(const PlatformClient& client, const url::Url& url,
                               const std::string& dest_path, const CancelFlag& cancel);

}  // namespace velmora::platform
