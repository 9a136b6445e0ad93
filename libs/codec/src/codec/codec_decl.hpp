// Declares a codec of its own for a record type without pulling in the generic templates.
//
// A type whose encodings or diagnostic form differ from what its declaration alone gives
// announces with it that `Codec<T>` is written by hand; the members are defined in the family's
// source file, next to the instantiation of the entry points.
#pragma once

namespace velmora::codec {
template <class T>
struct Codec;
class JsonWriter;
class JsonReader;
class CompactWriter;
class CompactReader;
class DebugWriter;
}  // namespace velmora::codec

/// Must appear at global scope, after T is complete.
#define VELMORA_CODEC_DECLARE(T)                                           \
  template <>                                                              \
  struct velmora::codec::Codec<T> {                                        \
    static void write_json(::velmora::codec::JsonWriter&, const T&);       \
    static bool read_json(::velmora::codec::JsonReader&, T&);              \
    static void write_compact(::velmora::codec::CompactWriter&, const T&); \
    static bool read_compact(::velmora::codec::CompactReader&, T&);        \
    static void write_debug(::velmora::codec::DebugWriter&, const T&);     \
  }
