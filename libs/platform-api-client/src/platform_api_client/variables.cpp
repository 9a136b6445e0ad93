// Codec instantiations of what the client sends: operation variables, job-progress events, upload bodies.
#include "platform_api_client/variables.hpp"

#include "codec/codec.hpp"

// Lists the same nine types, in the same order, as the VELMORA_CODEC_EXTERN lines at the end of
// variables.hpp. Nested inputs such as StageInput are not listed on their own.
VELMORA_CODEC_INSTANTIATE(velmora::platform::JobProgressEventInput);
VELMORA_CODEC_INSTANTIATE(velmora::platform::UpdateJobProgressVariables);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetModelConfigVariables);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetGraderVariables);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetDatasetVariables);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetRecipeVariables);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetArtifactVariables);
VELMORA_CODEC_INSTANTIATE(velmora::platform::InitChunkedUploadRequest);
VELMORA_CODEC_INSTANTIATE(velmora::platform::AbortChunkedUploadRequest);
