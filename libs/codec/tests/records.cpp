// The one place where the stand-in record family's codecs are instantiated.
#include "records.hpp"

#include "codec/codec.hpp"

VELMORA_CODEC_INSTANTIATE(velmora::codec::testing::GenerateResponse);
VELMORA_CODEC_INSTANTIATE(velmora::codec::testing::SerializedThread);
VELMORA_CODEC_INSTANTIATE(velmora::codec::testing::ResponseWithId);
