// Codec instantiations of the reply records: one envelope per operation and the upload's open reply.
#include "platform_api_client/records.hpp"

#include "codec/codec.hpp"

VELMORA_CODEC_INSTANTIATE(velmora::platform::UpdateJobProgressResponse);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetModelConfigResponse);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetGraderResponse);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetDatasetResponse);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetRecipeResponse);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GetArtifactResponse);
VELMORA_CODEC_INSTANTIATE(velmora::platform::InitChunkedUploadResponse);
