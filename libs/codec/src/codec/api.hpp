// Entry points of the generic codecs, declared without the templates behind them. Include this
// (with the record declarations) where values are encoded; include "codec/codec.hpp" in the
// one file per record family that instantiates them (VELMORA_CODEC_INSTANTIATE).
#pragma once

#include "codec/compact.hpp"
#include "codec/json_reader.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::codec {

/// A value refused to be written (an image the encoder refuses); the text is the writer's.
struct WriteError {
  std::string message;
  bool operator==(const WriteError&) const = default;
};

template <class T>
using Result = boost::system::result<T, JsonError>;

/// Appends the compact worker JSON of `value`.
template <class T>
boost::system::result<void, WriteError> append_json(const T& value, std::string& out);
template <class T>
boost::system::result<std::string, WriteError> to_json(const T& value);
/// Reads one T from a complete text; only whitespace may follow it.
template <class T>
boost::system::result<T, JsonError> from_json(std::string_view text, TextSource source = TextSource::outside);

/// Appends the compact binary encoding of `value`.
template <class T>
boost::system::result<void, CompactError> append_compact(const T& value, std::vector<std::uint8_t>& out);
template <class T>
boost::system::result<std::vector<std::uint8_t>, CompactError> to_compact(const T& value);
/// Reads one T from the start of `bytes`; bytes after it are ignored.
template <class T>
boost::system::result<T, CompactError> from_compact(std::span<const std::uint8_t> bytes);

/// Appends the diagnostic form of `value`.
template <class T>
void append_debug(const T& value, std::string& out);
template <class T>
std::string debug_form(const T& value);

[[noreturn]] void throw_exception_from_error(const JsonError& e, const boost::source_location&);
[[noreturn]] void throw_exception_from_error(const CompactError& e, const boost::source_location&);
[[noreturn]] void throw_exception_from_error(const WriteError& e, const boost::source_location&);

}  // namespace velmora::codec

/// In a record family's header: promises that the family's source file instantiates T.
#define VELMORA_CODEC_EXTERN(T)                                                                             \
  extern template boost::system::result<void, ::velmora::codec::WriteError> velmora::codec::append_json<T>( \
      const T&, std::string&);                                                                              \
  extern template boost::system::result<std::string, ::velmora::codec::WriteError>                          \
  velmora::codec::to_json<T>(const T&);                                                                     \
  extern template boost::system::result<T, ::velmora::codec::JsonError> velmora::codec::from_json<T>(       \
      std::string_view, ::velmora::codec::TextSource);                                                      \
  extern template boost::system::result<void, ::velmora::codec::CompactError>                               \
  velmora::codec::append_compact<T>(const T&, std::vector<std::uint8_t>&);                                  \
  extern template boost::system::result<std::vector<std::uint8_t>, ::velmora::codec::CompactError>          \
  velmora::codec::to_compact<T>(const T&);                                                                  \
  extern template boost::system::result<T, ::velmora::codec::CompactError> velmora::codec::from_compact<T>( \
      std::span<const std::uint8_t>);                                                                       \
  extern template void velmora::codec::append_debug<T>(const T&, std::string&);                             \
  extern template std::string velmora::codec::debug_form<T>(const T&)
