// One download attempt: the reply body streamed into the destination (through a temporary file beside it
// where the destination is missing or a regular file).
#pragma once

#include "platform_api_client/blocking.hpp"
#include "platform_api_client/client.hpp"

#include <string>

namespace velmora::platform {

/// Blocking; runs on the blocking pool. A failure removes the temporary file and leaves a missing or
/// regular destination as it was.
Outcome<void> download_attempt(const PlatformClient& client, const url::Url& url,
                               const std::string& dest_path, const CancelFlag& cancel);

}  // namespace velmora::platform
