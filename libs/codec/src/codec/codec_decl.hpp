// Declares, next to a type and without the generic templates, which of its codec's forms are
// written or compiled apart from the ones its declaration gives everywhere.
#pragma once

namespace velmora::codec {
template <class T>
struct Codec;
class JsonWriter;
class JsonReader;
class CompactWriter;
class CompactReader;
class DebugWriter;

/// The members of a record's or enumeration's codec written by hand; every member it does not
/// declare (write_json, read_json, write_compact, read_compact, write_debug) stays derived from
/// the declaration. Specialised next to the type (the macros below cover the usual cases) and
/// defined in the family's source file, where `RecordCodec<T>`/`EnumCodec<T>` give the derived
/// members.
template <class T>
struct OwnForms {};
}  // namespace velmora::codec

/// The codec of T is compiled in its family's source file only, and every other file calls it
/// there. The source file either derives the five members from the declaration
/// (VELMORA_CODEC_DERIVE, codec/codec.hpp) or writes them by hand (a type with wire forms of its
/// own). Must appear at global scope, after T is complete.
#define VELMORA_CODEC_DECLARE(T)                                           \
  template <>                                                              \
  struct velmora::codec::Codec<T> {                                        \
    static void write_json(::velmora::codec::JsonWriter&, const T&);       \
    static bool read_json(::velmora::codec::JsonReader&, T&);              \
    static void write_compact(::velmora::codec::CompactWriter&, const T&); \
    static bool read_compact(::velmora::codec::CompactReader&, T&);        \
    static void write_debug(::velmora::codec::DebugWriter&, const T&);     \
  }

/// T's diagnostic form is written by hand, its wire forms stay derived. At global scope.
#define VELMORA_CODEC_OWN_DEBUG_FORM(T)                                \
  template <>                                                          \
  struct velmora::codec::OwnForms<T> {                                 \
    static void write_debug(::velmora::codec::DebugWriter&, const T&); \
  }

/// T's JSON form is written by hand, the compact and diagnostic forms stay derived.
#define VELMORA_CODEC_OWN_JSON_FORM(T)                               \
  template <>                                                        \
  struct velmora::codec::OwnForms<T> {                               \
    static void write_json(::velmora::codec::JsonWriter&, const T&); \
    static bool read_json(::velmora::codec::JsonReader&, T&);        \
  }

/// T is read from JSON by hand; everything else stays derived.
#define VELMORA_CODEC_OWN_JSON_READER(T)                      \
  template <>                                                 \
  struct velmora::codec::OwnForms<T> {                        \
    static bool read_json(::velmora::codec::JsonReader&, T&); \
  }
