// The generic codecs: every encoding of a value derived from its declaration. Heavy; include it
// only where a record family's codecs are instantiated.
//
// Each value kind has a `Codec<T>` with five static members:
//   void write_json(JsonWriter&, const T&);     bool read_json(JsonReader&, T&);
//   void write_compact(CompactWriter&, const T&); bool read_compact(CompactReader&, T&);
//   void write_debug(DebugWriter&, const T&);
// Readers return false with the error kept in the reader. Records and tagged enumerations get
// all five from their declaration (`RecordCodec`, `EnumCodec`); fields listed as `client_only`
// in their options stay off the wire. A record or enumeration that needs one member of its
// own (its diagnostic form, its JSON reader...) declares just that member in `OwnForms<T>`
// (codec/codec_decl.hpp) and keeps the derived others. A type with wire forms of its own
// (images, UUIDs, ...) gets a full specialisation of `Codec`. `static constexpr bool absent_when_missing =
// true` makes a missing JSON field read as the value's default (std::optional has it).
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/compact.hpp"
#include "codec/debug_writer.hpp"
#include "codec/declare.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "codec/shared_list.hpp"
#include "codec/shared_text.hpp"
#include "codec/small_vector.hpp"
#include "codec/values.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::codec {

// Builds every encoding of a value from its type. Each kind of value has a Codec<T> with five
// static members, and the entry points at the end create a writer or reader, call Codec<T>, and
// turn its failure state into a result. Scalars, fixed-form kinds and containers have hand-written
// specialisations, and containers recurse into their elements' codecs, so nested types need
// nothing extra. Described records go through RecordCodec and variant enumerations through
// EnumCodec, each wrapped by WithOwnForms so a member declared in OwnForms<T> replaces the derived
// one. Readers stop at the first failure and leave the error in the reader.
template <class T>
struct Codec;

namespace detail {

// The requires-expression checks whether Codec<T> declares the flag. Types without it count as
// required, so read_record reports a missing field unless the record gives that field a default.
template <class T>
constexpr bool absent_when_missing() {
  if constexpr (requires { Codec<T>::absent_when_missing; }) {
    return Codec<T>::absent_when_missing;
  } else {
    return false;
  }
}

// with_elements("struct X", 1) gives "struct X with 1 element", and with 3 gives "struct X with 3
// elements". It feeds the invalid-length error of a short array.
inline std::string with_elements(std::string_view expected, std::size_t n) {
  return fmt::format("{} with {} element{}", expected, n, n == 1 ? "" : "s");
}

/// A sequence: '[' elements ']' or an invalid-type error.
template <class F>
bool read_seq(JsonReader& r, std::string_view expected, F&& elements) {
  int c = r.peek_non_ws();
  if (c < 0) return r.fail_peek(json_syntax::kEofValue);
  // Anything but '[' is an invalid-type error naming `expected`, for example "a sequence".
  if (c != '[') return r.fail_invalid_type(expected);
  // If enter() refuses, that failure is returned as it stands. Otherwise eat() takes the '[' that
  // was only peeked.
  if (!r.enter()) return false;
  r.eat();
  bool ok = elements();
  // leave() runs whether or not the elements succeeded, pairing with enter(). end_seq is only
  // asked for when they did.
  r.leave();
  return ok && r.end_seq();
}

template <class T>
constexpr auto wire_field_names() {
  // Picks the name of each wire field by indexing the full name list with wire_fields<T>, so the
  // names line up with wire_member<T, K>. For fields a, b, c with wire fields {0, 2}, the result
  // is {a, c}.
  constexpr auto names = field_names<T>();
  std::array<std::string_view, wire_fields<T>.size()> out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = names[wire_fields<T>[k]];
  return out;
}

/// A record read from an object or from an array of its fields in declaration order (the
/// fields that travel). `expected()` gives the record's expectation text; it is only called on
/// the error paths.
template <class T, class Expected>
bool read_record(JsonReader& r, T& out, Expected&& expected) {
  using namespace boost::mp11;
  constexpr std::size_t N = wire_fields<T>.size();
  // static constexpr, so each record type's name table is built once at compile time.
  static constexpr auto names = wire_field_names<T>();
  int c = r.peek_non_ws();
  if (c < 0) return r.fail_peek(json_syntax::kEofValue);
  // The array form takes the wire fields by position, in declaration order, with no names.
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool ok = true;
    bool ended = false;
    bool first = true;
    // Compile-time loop over the wire fields. Once `ok` is false every remaining step does
    // nothing. Once the array has ended, no further element is asked for and each later field is
    // only checked for a default.
    mp_for_each<mp_iota_c<N>>([&](auto K) {
      if (!ok) return;
      if (!ended) {
        // A negative result is an error already kept in the reader. Zero means the closing bracket
        // was reached.
        int e = r.next_element(first);
        if (e < 0) {
          ok = false;
          return;
        }
        ended = e == 0;
      }
      if (ended) {
        // Fields after the end of a short array take their defaults.
        if (!field_has_default<T>(names[K])) ok = r.fail_invalid_length(K, with_elements(expected(), N));
        return;
      }
      constexpr auto member = wire_member<T, K>::pointer;
      using F = std::remove_cvref_t<decltype(out.*member)>;
      // Reads the K-th wire field straight into its member through that member type's codec.
      ok = Codec<F>::read_json(r, out.*member);
    });
    r.leave();
    return ok && r.end_seq();
  }
  // Neither array nor object: only here and on the other error paths is expected() built, giving
  // for example "struct X".
  if (c != '{') return r.fail_invalid_type(expected());
  if (!r.enter()) return false;
  r.eat();
  bool ok = [&] {
    bool first = true;
    std::array<bool, N + 1> seen{};
    for (;;) {
      int e = r.next_key(first);
      if (e < 0) return false;
      if (e == 0) break;
      // Linear search over the wire names. Index N stands for a key that no wire field has.
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == r.key()) {
          index = i;
          break;
        }
      }
      if (index == N) {
        // Unknown keys, including names of client-only fields (absent from `names`), are skipped
        // together with their values instead of refused.
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      // A key given twice fails with "duplicate field `name`", even when both values would read.
      if (seen[index]) return r.fail_here(fmt::format("duplicate field `{}`", names[index]));
      seen[index] = true;
      if (!r.object_colon()) return false;
      bool field_ok = true;
      // The guard keeps mp_with_index<0> from being instantiated for a record without wire fields.
      if constexpr (N > 0) {
        // Turns the runtime index into a compile-time K, so the member pointer and its type are
        // known.
        mp_with_index<N>(index, [&](auto K) {
          constexpr auto member = wire_member<T, K>::pointer;
          using F = std::remove_cvref_t<decltype(out.*member)>;
          field_ok = Codec<F>::read_json(r, out.*member);
        });
      }
      if (!field_ok) return false;
    }
    // The closing brace has been looked at, not taken: a missing field points before it.
    bool result = true;
    // Unseen fields are checked in declaration order. The first one that is neither
    // absent_when_missing (as std::optional is) nor defaulted gives "missing field `name`", and
    // the rest are not looked at. For a record with required a and b, {"a":1} fails with missing
    // field `b`.
    mp_for_each<mp_iota_c<N>>([&](auto K) {
      if (!result || seen[K]) return;
      using F = std::remove_cvref_t<decltype(out.*wire_member<T, K>::pointer)>;
      if (!absent_when_missing<F>() && !field_has_default<T>(names[K])) {
        result = r.fail_here(fmt::format("missing field `{}`", names[K]));
      }
    });
    return result;
  }();
  // leave() runs on every path, and the closing brace is taken by end_map only after a successful
  // read.
  r.leave();
  return ok && r.end_map();
}

/// {"key": value, ...} of any map with text keys.
template <class M>
void write_map_debug(DebugWriter& w, const M& m) {
  w.raw('{');
  bool first = true;
  // Entries follow the map's own iteration order, which for an unordered_map is unspecified, so
  // two equal maps may print differently.
  for (const auto& [k, v] : m) {
    w.separator(first);
    w.text(k);
    w.raw(": ");
    // The value type comes from the binding, so any mapped type that has a Codec can be printed.
    Codec<std::remove_cvref_t<decltype(v)>>::write_debug(w, v);
  }
  w.raw('}');
}

/// What goes before the K-th field's value: `{"name":` for the first, `,"name":` for the others.
template <class T, std::size_t K>
struct FieldKey {
  static constexpr std::string_view name = wire_member<T, K>::name;
  // Built at compile time. Size name.size() + 4 covers the leading brace or comma, two quotes and
  // the colon. For a field "id" at K = 1 the text is `,"id":`, six characters.
  static constexpr auto text = quoted_name<name.size() + 4>(K == 0 ? "{" : ",", name, ":");
};

template <class T>
void write_record_fields_json(JsonWriter& w, const T& value) {
  constexpr std::size_t N = wire_fields<T>.size();
  // With no wire fields there is no first key to carry the opening brace, so the empty object is
  // written whole.
  if constexpr (N == 0) {
    w.raw("{}");
  } else {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto K) {
      // Each key text already holds its brace or comma, so the loop needs no separator state. The
      // closing brace follows the last field.
      w.raw(FieldKey<T, K>::text.view());
      constexpr auto member = wire_member<T, K>::pointer;
      using F = std::remove_cvref_t<decltype(value.*member)>;
      Codec<F>::write_json(w, value.*member);
    });
    w.raw('}');
  }
}

template <class T>
void write_record_fields_debug(DebugWriter& w, std::string_view name, const T& value) {
  // field_count and members_t cover every member, not only wire fields, so client-only fields
  // appear in the diagnostic form.
  constexpr bool has_fields = field_count<T> > 0;
  w.begin_record(name, has_fields);
  bool first = true;
  boost::mp11::mp_for_each<members_t<T>>([&](auto d) {
    w.field(first, d.name);
    using F = std::remove_cvref_t<decltype(value.*d.pointer)>;
    Codec<F>::write_debug(w, value.*d.pointer);
  });
  w.end_record(has_fields);
}

// The type of the first member, which is the only member of a newtype record.
template <class T>
using only_field_t =
    std::remove_cvref_t<decltype(std::declval<T&>().*boost::mp11::mp_front<members_t<T>>::pointer)>;

}  // namespace detail

// ------------------------------------------------------------------ integers, floats, bool

template <class T, std::uint64_t Max>
struct UnsignedCodec {
  // JSON and diagnostic writes widen to u64. Each specialisation below adds its own reader with
  // its own range check.
  static void write_json(JsonWriter& w, const T& v) { w.u64(static_cast<std::uint64_t>(v)); }
  static void write_debug(DebugWriter& w, const T& v) { w.u64(static_cast<std::uint64_t>(v)); }
};

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, 0xFF> {
  static bool read_json(JsonReader& r, std::uint8_t& v) {
    std::uint64_t x;
    // read_unsigned refuses anything above 0xFF, naming "u8" in the error, so the narrowing cast
    // below cannot lose bits.
    if (!r.read_unsigned(x, 0xFF, "u8")) return false;
    v = static_cast<std::uint8_t>(x);
    return true;
  }
  // A u8 is a single byte in the compact form, while the wider integers use varints, which take
  // fewer bytes for small values.
  static void write_compact(CompactWriter& w, const std::uint8_t& v) { w.u8(v); }
  static bool read_compact(CompactReader& r, std::uint8_t& v) { return r.u8(v); }
};

template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, 0xFFFFFFFF> {
  static bool read_json(JsonReader& r, std::uint32_t& v) {
    std::uint64_t x;
    if (!r.read_unsigned(x, 0xFFFFFFFF, "u32")) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
  }
  static void write_compact(CompactWriter& w, const std::uint32_t& v) { w.varint(v); }
  static bool read_compact(CompactReader& r, std::uint32_t& v) { return r.varint32(v); }
};

template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX> {
  static bool read_json(JsonReader& r, std::uint64_t& v) { return r.read_unsigned(v, UINT64_MAX, "u64"); }
  static void write_compact(CompactWriter& w, const std::uint64_t& v) { w.varint(v); }
  static bool read_compact(CompactReader& r, std::uint64_t& v) { return r.varint64(v); }
};

// Size has the full u64 range and is named "usize" in error messages.
template <>
struct Codec<Size> {
  static void write_json(JsonWriter& w, const Size& v) { w.u64(v.value); }
  static bool read_json(JsonReader& r, Size& v) { return r.read_unsigned(v.value, UINT64_MAX, "usize"); }
  static void write_compact(CompactWriter& w, const Size& v) { w.varint(v.value); }
  static bool read_compact(CompactReader& r, Size& v) { return r.varint64(v.value); }
  static void write_debug(DebugWriter& w, const Size& v) { w.u64(v.value); }
};

template <>
struct Codec<std::int32_t> {
  static void write_json(JsonWriter& w, const std::int32_t& v) { w.i64(v); }
  static bool read_json(JsonReader& r, std::int32_t& v) {
    std::int64_t x;
    // The range check against INT32_MIN and INT32_MAX comes before narrowing, so an out-of-range
    // number is an error rather than truncated.
    if (!r.read_signed(x, INT32_MIN, INT32_MAX, "i32")) return false;
    v = static_cast<std::int32_t>(x);
    return true;
  }
  // Zigzag encoding keeps small negative numbers short as varints: -1 becomes 1 and 1 becomes 2.
  static void write_compact(CompactWriter& w, const std::int32_t& v) { w.zigzag32(v); }
  static bool read_compact(CompactReader& r, std::int32_t& v) { return r.zigzag32(v); }
  static void write_debug(DebugWriter& w, const std::int32_t& v) { w.i64(v); }
};

template <>
struct Codec<std::int64_t> {
  static void write_json(JsonWriter& w, const std::int64_t& v) { w.i64(v); }
  static bool read_json(JsonReader& r, std::int64_t& v) {
    return r.read_signed(v, INT64_MIN, INT64_MAX, "i64");
  }
  static void write_compact(CompactWriter& w, const std::int64_t& v) { w.zigzag64(v); }
  static bool read_compact(CompactReader& r, std::int64_t& v) { return r.zigzag64(v); }
  static void write_debug(DebugWriter& w, const std::int64_t& v) { w.i64(v); }
};

template <>
struct Codec<float> {
  static void write_json(JsonWriter& w, const float& v) { w.f32(v); }
  static bool read_json(JsonReader& r, float& v) { return r.read_f32(v); }
  static void write_compact(CompactWriter& w, const float& v) { w.f32(v); }
  static bool read_compact(CompactReader& r, float& v) { return r.f32(v); }
  static void write_debug(DebugWriter& w, const float& v) { w.f32(v); }
};

template <>
struct Codec<double> {
  static void write_json(JsonWriter& w, const double& v) { w.f64(v); }
  static bool read_json(JsonReader& r, double& v) { return r.read_f64(v); }
  static void write_compact(CompactWriter& w, const double& v) { w.f64(v); }
  static bool read_compact(CompactReader& r, double& v) { return r.f64(v); }
  static void write_debug(DebugWriter& w, const double& v) { w.f64(v); }
};

template <>
struct Codec<bool> {
  static void write_json(JsonWriter& w, const bool& v) { w.boolean(v); }
  static bool read_json(JsonReader& r, bool& v) { return r.read_bool(v); }
  static void write_compact(CompactWriter& w, const bool& v) { w.boolean(v); }
  static bool read_compact(CompactReader& r, bool& v) { return r.boolean(v); }
  static void write_debug(DebugWriter& w, const bool& v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
  static bool read_json(JsonReader& r, std::string& v) { return r.read_string(v); }
  static void write_compact(CompactWriter& w, const std::string& v) { w.text(v); }
  static bool read_compact(CompactReader& r, std::string& v) { return r.text(v); }
  static void write_debug(DebugWriter& w, const std::string& v) { w.text(v); }
};

/// A shared text: as the string it holds.
template <>
struct Codec<SharedText> {
  static void write_json(JsonWriter& w, const SharedText& v) { w.string(v.view()); }
  static bool read_json(JsonReader& r, SharedText& v) {
    std::string_view text;
    if (!r.read_string_view(text)) return false;
    v = SharedText(text);
    return true;
  }
  static void write_compact(CompactWriter& w, const SharedText& v) { w.text(v.view()); }
  static bool read_compact(CompactReader& r, SharedText& v) {
    std::string_view text;
    if (!r.text_view(text)) return false;
    v = SharedText(text);
    return true;
  }
  static void write_debug(DebugWriter& w, const SharedText& v) { w.text(v.view()); }
};

/// The unit: null in JSON, nothing in binary, () in diagnostics.
template <>
struct Codec<std::monostate> {
  static void write_json(JsonWriter& w, const std::monostate&) { w.null(); }
  static bool read_json(JsonReader& r, std::monostate&) { return r.read_unit(); }
  // The unit takes no bytes in the compact form, so reading it consumes nothing and cannot fail.
  static void write_compact(CompactWriter&, const std::monostate&) {}
  static bool read_compact(CompactReader&, std::monostate&) { return true; }
  static void write_debug(DebugWriter& w, const std::monostate&) { w.raw("()"); }
};

// ------------------------------------------------------------------ fixed-form value kinds

template <>
struct Codec<Duration> {
  // Written as {"secs":S,"nanos":N}, with secs first.
  static void write_json(JsonWriter& w, const Duration& v) {
    w.raw("{\"secs\":");
    w.u64(v.secs);
    w.raw(",\"nanos\":");
    w.u64(v.nanos);
    w.raw('}');
  }
  static bool read_json(JsonReader& r, Duration& v) { return r.read_duration(v); }
  static void write_compact(CompactWriter& w, const Duration& v) {
    w.varint(v.secs);
    w.varint(v.nanos);
  }
  static bool read_compact(CompactReader& r, Duration& v) {
    std::uint64_t secs;
    std::uint32_t nanos;
    // secs is read as a 64-bit varint and nanos as a 32-bit one, matching the order they are
    // written in.
    if (!r.varint64(secs) || !r.varint32(nanos)) return false;
    // A pair that normalize_duration refuses is reported as ValueRejected and is not stored.
    if (!normalize_duration(secs, nanos, v)) return r.fail(CompactErrorKind::ValueRejected);
    return true;
  }
  static void write_debug(DebugWriter& w, const Duration& v) { w.raw(debug_duration_text(v)); }
};

template <>
struct Codec<Uuid> {
  static void write_json(JsonWriter& w, const Uuid& v) { w.string(uuid_text(v)); }
  static bool read_json(JsonReader& r, Uuid& v) { return r.read_uuid(v); }
  // bytes() writes a length and then the 16 bytes, which is the layout the reader below expects.
  static void write_compact(CompactWriter& w, const Uuid& v) { w.bytes(v.bytes); }
  static bool read_compact(CompactReader& r, Uuid& v) {
    std::uint64_t n;
    if (!r.length(n)) return false;
    // A length that runs past the input is UnexpectedEnd, checked before a wrong length, which is
    // ValueRejected. Length 16 with 10 bytes left is UnexpectedEnd; length 8 with 20 bytes left is
    // ValueRejected.
    if (n > r.remaining()) return r.fail(CompactErrorKind::UnexpectedEnd);
    if (n != 16) return r.fail(CompactErrorKind::ValueRejected);
    return r.raw(v.bytes.data(), 16);
  }
  static void write_debug(DebugWriter& w, const Uuid& v) { w.raw(uuid_text(v)); }
};

template <>
struct Codec<TokenRange> {
  static void write_json(JsonWriter& w, const TokenRange& v) {
    w.raw("{\"start\":");
    w.u64(v.start);
    w.raw(",\"end\":");
    w.u64(v.end);
    w.raw('}');
  }
  static bool read_json(JsonReader& r, TokenRange& v) { return r.read_token_range(v); }
  static void write_compact(CompactWriter& w, const TokenRange& v) {
    w.varint(v.start);
    w.varint(v.end);
  }
  static bool read_compact(CompactReader& r, TokenRange& v) {
    // Both ends are 32-bit varints, start first. The diagnostic form below prints a range as
    // start..end, such as 3..7.
    return r.varint32(v.start) && r.varint32(v.end);
  }
  static void write_debug(DebugWriter& w, const TokenRange& v) {
    w.u64(v.start);
    w.raw("..");
    w.u64(v.end);
  }
};

template <>
struct Codec<JsonValue> {
  static void write_json(JsonWriter& w, const JsonValue& v) { write_json_value(w, v); }
  static bool read_json(JsonReader& r, JsonValue& v) { return read_json_value(r, v); }
  // The compact form carries a JSON value as its JSON text.
  static void write_compact(CompactWriter& w, const JsonValue& v) {
    // The compact form carries the value as its JSON text, written with the same JSON writer.
    std::string text;
    JsonWriter jw(text);
    write_json_value(jw, v);
    w.text(jw.text());
  }
  static bool read_compact(CompactReader& r, JsonValue& v) {
    std::string text;
    if (!r.text(text)) return false;
    JsonReader jr(text);
    // The stored text must hold exactly one JSON value. A parse failure, or anything but
    // whitespace after the value, becomes ValueRejected, and the inner reader's message is
    // dropped.
    if (!read_json_value(jr, v) || jr.peek_non_ws() >= 0) return r.fail(CompactErrorKind::ValueRejected);
    return true;
  }
  static void write_debug(DebugWriter& w, const JsonValue& v) { append_json_value_debug(w.out(), v); }
};

/// A JSON object held by a record on this side only (a client-only field): it has a diagnostic
/// form, {"key": value, ...}, and no wire form, so putting one on the wire does not compile.
template <>
struct Codec<JsonObject> {
  // The map diagnostic writer prints the object's entries in its own iteration order.
  static void write_debug(DebugWriter& w, const JsonObject& v) { detail::write_map_debug(w, v); }
};

// ------------------------------------------------------------------ containers

template <class T>
struct Codec<std::optional<T>> {
  // A missing JSON field reads as an empty optional.
  static constexpr bool absent_when_missing = true;
  static void write_json(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_json(w, *v);
    } else {
      w.null();
    }
  }
  static bool read_json(JsonReader& r, std::optional<T>& v) {
    // A negative result is an error, and 1 means a null was taken. Otherwise the value is read
    // into a freshly emplaced T. Because null always means empty, an optional<optional<T>> holding
    // an empty inner value writes null and reads back fully empty.
    int n = r.take_null();
    if (n < 0) return false;
    if (n == 1) {
      v.reset();
      return true;
    }
    return Codec<T>::read_json(r, v.emplace());
  }
  static void write_compact(CompactWriter& w, const std::optional<T>& v) {
    // The tag always comes first; the payload follows only when a value is present.
    w.option_tag(v.has_value());
    if (v) Codec<T>::write_compact(w, *v);
  }
  static bool read_compact(CompactReader& r, std::optional<T>& v) {
    bool present;
    if (!r.option_tag(present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    return Codec<T>::read_compact(r, v.emplace());
  }
  static void write_debug(DebugWriter& w, const std::optional<T>& v) {
    // Prints None, or Some(x) around the value's own diagnostic form.
    if (!v) return w.raw("None");
    w.raw("Some(");
    Codec<T>::write_debug(w, *v);
    w.raw(')');
  }
};

namespace detail {

/// The forms of any list of T: a JSON array, a length and the elements, the diagnostic [a, b].
template <class List, class T>
struct ListCodec {
  static void write_json(JsonWriter& w, const List& v) {
    w.raw('[');
    bool first = true;
    for (const T& e : v) {
      // element() writes the comma before every element but the first.
      w.element(first);
      Codec<T>::write_json(w, e);
    }
    w.raw(']');
  }
  static bool read_json(JsonReader& r, List& v) {
    // The list is cleared first, so reading into a non-empty list replaces its contents.
    v.clear();
    return detail::read_seq(r, "a sequence", [&] {
      bool first = true;
      for (;;) {
        int e = r.next_element(first);
        if (e < 0) return false;
        if (e == 0) return true;
        // Each element is default-constructed in the list and read in place. On failure the partly
        // read element stays at the end of `v`.
        if (!Codec<T>::read_json(r, v.emplace_back())) return false;
      }
    });
  }
  static void write_compact(CompactWriter& w, const List& v) {
    w.length(v.size());
    for (const T& e : v) Codec<T>::write_compact(w, e);
  }
  static bool read_compact(CompactReader& r, List& v) {
    std::uint64_t n;
    // The count is read before clear(), so a bad count leaves `v` untouched. The reservation goes
    // through reserve_hint instead of using the count directly.
    if (!r.length(n)) return false;
    v.clear();
    v.reserve(r.reserve_hint(n, sizeof(T)));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!Codec<T>::read_compact(r, v.emplace_back())) return false;
    }
    return true;
  }
  static void write_debug(DebugWriter& w, const List& v) {
    w.raw('[');
    bool first = true;
    for (const T& e : v) {
      w.separator(first);
      Codec<T>::write_debug(w, e);
    }
    w.raw(']');
  }
};

}  // namespace detail

template <class T>
struct Codec<std::vector<T>> : detail::ListCodec<std::vector<T>, T> {
  using Generic = detail::ListCodec<std::vector<T>, T>;
  // For u32, float, u64 and u8 elements the writer's bulk list routines replace the
  // element-by-element path. JSON reading is not overridden and always goes through the generic
  // element reader.
  static void write_json(JsonWriter& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      w.u32_list(v);
    } else if constexpr (std::is_same_v<T, float>) {
      w.f32_list(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      w.u64_list(v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.u8_list(v);
    } else {
      Generic::write_json(w, v);
    }
  }
  static void write_compact(CompactWriter& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      w.u32_list(v);
    } else if constexpr (std::is_same_v<T, float>) {
      w.f32_list(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      w.u64_list(v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      // A byte vector is written with bytes(), the same length-and-bytes layout the UUID codec
      // reads.
      w.bytes(v);
    } else {
      Generic::write_compact(w, v);
    }
  }
  static bool read_compact(CompactReader& r, std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      return r.u32_list(v);
    } else if constexpr (std::is_same_v<T, float>) {
      return r.f32_list(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return r.u64_list(v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      return r.bytes(v);
    } else {
      return Generic::read_compact(r, v);
    }
  }
};

template <class T, std::size_t N>
struct Codec<SmallVector<T, N>> : detail::ListCodec<SmallVector<T, N>, T> {};

template <class T>
struct Codec<SharedList<T>> : detail::ListCodec<SharedList<T>, T> {};

template <class A, class B>
struct Codec<SharedFirsts<A, B>> : detail::ListCodec<SharedFirsts<A, B>, A> {};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  // A pair is a two-element JSON array. Its compact form below is the two values back to back,
  // with no length.
  static void write_json(JsonWriter& w, const std::pair<A, B>& v) {
    w.raw('[');
    Codec<A>::write_json(w, v.first);
    w.raw(',');
    Codec<B>::write_json(w, v.second);
    w.raw(']');
  }
  static bool read_json(JsonReader& r, std::pair<A, B>& v) {
    return detail::read_seq(r, "a tuple of size 2", [&] {
      bool first = true;
      int e = r.next_element(first);
      if (e < 0) return false;
      // [] fails at index 0 and [1] at index 1, each with the expectation "a tuple of size 2". A
      // third element is left for end_seq to deal with.
      if (e == 0) return r.fail_invalid_length(0, "a tuple of size 2");
      if (!Codec<A>::read_json(r, v.first)) return false;
      e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) return r.fail_invalid_length(1, "a tuple of size 2");
      return Codec<B>::read_json(r, v.second);
    });
  }
  static void write_compact(CompactWriter& w, const std::pair<A, B>& v) {
    Codec<A>::write_compact(w, v.first);
    Codec<B>::write_compact(w, v.second);
  }
  static bool read_compact(CompactReader& r, std::pair<A, B>& v) {
    return Codec<A>::read_compact(r, v.first) && Codec<B>::read_compact(r, v.second);
  }
  static void write_debug(DebugWriter& w, const std::pair<A, B>& v) {
    w.raw('(');
    Codec<A>::write_debug(w, v.first);
    w.raw(", ");
    Codec<B>::write_debug(w, v.second);
    w.raw(')');
  }
};

/// Maps with text keys: a JSON object, a count and entries in binary, {"k": v} in diagnostics.
/// Entries are written in the map's own iteration order.
template <class M>
struct MapCodec {
  using V = typename M::mapped_type;
  static void write_json(JsonWriter& w, const M& m) {
    w.raw('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      // key() writes the comma unless `first`, then the quoted key and its colon.
      w.key(first, k);
      Codec<V>::write_json(w, v);
    }
    w.raw('}');
  }
  static bool read_json(JsonReader& r, M& m) {
    // The map is cleared before anything is read, so a failed read leaves it empty or partly
    // filled.
    m.clear();
    int c = r.peek_non_ws();
    if (c < 0) return r.fail_peek(json_syntax::kEofValue);
    if (c != '{') return r.fail_invalid_type("a map");
    if (!r.enter()) return false;
    r.eat();
    bool ok = [&] {
      bool first = true;
      for (;;) {
        int e = r.next_key(first);
        if (e < 0) return false;
        if (e == 0) return true;
        std::string key(r.key());
        if (!r.object_colon()) return false;
        // The mapped type must be default-constructible, since each value is read into a fresh V.
        V value{};
        if (!Codec<V>::read_json(r, value)) return false;
        // A repeated key keeps its last value: {"a":1,"a":2} reads as a mapped to 2. Records
        // refuse duplicates instead.
        m.insert_or_assign(std::move(key), std::move(value));
      }
    }();
    r.leave();
    return ok && r.end_map();
  }
  static void write_compact(CompactWriter& w, const M& m) {
    // A count, then for each entry its text key and its value.
    w.length(m.size());
    for (const auto& [k, v] : m) {
      w.text(k);
      Codec<V>::write_compact(w, v);
    }
  }
  static bool read_compact(CompactReader& r, M& m) {
    std::uint64_t n;
    if (!r.length(n)) return false;
    m.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string key;
      V value{};
      if (!r.text(key) || !Codec<V>::read_compact(r, value)) return false;
      // The compact reader keeps the last of any repeated key, as the JSON reader does.
      m.insert_or_assign(std::move(key), std::move(value));
    }
    return true;
  }
  static void write_debug(DebugWriter& w, const M& m) { detail::write_map_debug(w, m); }
};

template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

// ------------------------------------------------------------------ records

/// A described record: fields in declaration order under their declared names.
template <class T>
struct RecordCodec {
  // For example "struct Name". It is used only in error messages.
  static std::string expected() { return fmt::format("struct {}", record_name<T>()); }

  static void write_json(JsonWriter& w, const T& v) {
    // A newtype record is written as its only field, without a surrounding object. Its diagnostic
    // form still shows Name(value).
    if constexpr (record_is_newtype<T>()) {
      using F = detail::only_field_t<T>;
      Codec<F>::write_json(w, v.*boost::mp11::mp_front<detail::members_t<T>>::pointer);
    } else {
      detail::write_record_fields_json(w, v);
    }
  }
  static bool read_json(JsonReader& r, T& v) {
    if constexpr (record_is_newtype<T>()) {
      using F = detail::only_field_t<T>;
      return Codec<F>::read_json(r, v.*boost::mp11::mp_front<detail::members_t<T>>::pointer);
    } else {
      return detail::read_record(r, v, [] { return expected(); });
    }
  }
  static void write_compact(CompactWriter& w, const T& v) {
    // The compact form is the wire fields in declaration order, with no names and no count.
    // Adding, removing or reordering a wire field therefore changes the layout both sides must
    // agree on.
    detail::for_each_wire_field<T>([&](auto d) {
      using F = std::remove_cvref_t<decltype(v.*d.pointer)>;
      Codec<F>::write_compact(w, v.*d.pointer);
    });
  }
  static bool read_compact(CompactReader& r, T& v) {
    bool ok = true;
    detail::for_each_wire_field<T>([&](auto d) {
      using F = std::remove_cvref_t<decltype(v.*d.pointer)>;
      // After the first failure the remaining fields are not read.
      if (ok) ok = Codec<F>::read_compact(r, v.*d.pointer);
    });
    return ok;
  }
  /// Every field, client-only ones included.
  static void write_debug(DebugWriter& w, const T& v) {
    if constexpr (record_is_newtype<T>()) {
      using F = detail::only_field_t<T>;
      w.raw(record_name<T>());
      w.raw('(');
      Codec<F>::write_debug(w, v.*boost::mp11::mp_front<detail::members_t<T>>::pointer);
      w.raw(')');
    } else {
      detail::write_record_fields_debug(w, record_name<T>(), v);
    }
  }
};

/// The codec a declaration gives (`Derived`), with the members that T writes by hand in front.
template <class T, class Derived>
struct WithOwnForms {
  static void write_json(JsonWriter& w, const T& v) {
    // The choice is made at compile time, member by member: a matching OwnForms<T> member replaces
    // the derived one and the other four stay derived.
    if constexpr (requires { OwnForms<T>::write_json(w, v); }) {
      OwnForms<T>::write_json(w, v);
    } else {
      Derived::write_json(w, v);
    }
  }
  static bool read_json(JsonReader& r, T& v) {
    if constexpr (requires { OwnForms<T>::read_json(r, v); }) {
      return OwnForms<T>::read_json(r, v);
    } else {
      return Derived::read_json(r, v);
    }
  }
  static void write_compact(CompactWriter& w, const T& v) {
    if constexpr (requires { OwnForms<T>::write_compact(w, v); }) {
      OwnForms<T>::write_compact(w, v);
    } else {
      Derived::write_compact(w, v);
    }
  }
  static bool read_compact(CompactReader& r, T& v) {
    if constexpr (requires { OwnForms<T>::read_compact(r, v); }) {
      return OwnForms<T>::read_compact(r, v);
    } else {
      return Derived::read_compact(r, v);
    }
  }
  static void write_debug(DebugWriter& w, const T& v) {
    if constexpr (requires { OwnForms<T>::write_debug(w, v); }) {
      OwnForms<T>::write_debug(w, v);
    } else {
      Derived::write_debug(w, v);
    }
  }
};

// Every Described type gets the record codec, with its own members placed in front.
template <class T>
  requires detail::Described<T>
struct Codec<T> : WithOwnForms<T, RecordCodec<T>> {};

// ------------------------------------------------------------------ tagged enumerations

/// A std::variant of `Case`/`StructCase` alternatives (or a class derived from one).
template <class V>
struct EnumCodec {
  using Base = detail::variant_base_t<V>;
  static constexpr std::size_t N = std::variant_size_v<Base>;

  template <std::size_t I>
  using CaseAt = std::variant_alternative_t<I, Base>;

  static constexpr auto case_names() {
    std::array<std::string_view, N> names{};
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) { names[I] = CaseAt<I>::name; });
    return names;
  }
  // Built once at compile time and indexed by case position.
  static constexpr auto names = case_names();

  static void write_json(JsonWriter& w, const V& v) {
    const Base& b = v;
    boost::mp11::mp_with_index<N>(b.index(), [&](auto I) {
      using C = CaseAt<I>;
      const C& c = std::get<I>(b);
      // A unit case is its quoted name, with size + 2 for the quotes, so Case<"PROMPT"> gives
      // "PROMPT". A payload case is {"NAME":payload}, with size + 4 for the brace, two quotes and
      // the colon.
      if constexpr (C::is_unit) {
        static constexpr auto text = quoted_name<C::name.size() + 2>("", C::name, "");
        w.raw(text.view());
      } else {
        static constexpr auto text = quoted_name<C::name.size() + 4>("{", C::name, ":");
        w.raw(text.view());
        Codec<typename C::payload_type>::write_json(w, case_payload(c));
        w.raw('}');
      }
    });
  }

  template <std::size_t I>
  static bool read_payload(JsonReader& r, Base& b) {
    using C = CaseAt<I>;
    // The case is emplaced first and its payload read in place. On failure `v` holds this case
    // with a partly read payload.
    C& c = b.template emplace<I>();
    if constexpr (C::is_unit) {
      return r.read_unit();
    } else if constexpr (C::is_struct) {
      // A struct payload is read like a record, with the expectation "struct variant Enum::Case".
      return detail::read_record(
          r, case_payload(c), [] { return fmt::format("struct variant {}::{}", enum_name<V>(), C::name); });
    } else {
      return Codec<typename C::payload_type>::read_json(r, case_payload(c));
    }
  }

  // Linear search over the case names. N means no case has this name.
  static std::size_t find_case(std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return i;
    }
    return N;
  }

  // The message names the text just read, for example "unknown variant `X`, expected one of `A`,
  // `B`".
  static bool unknown_variant(JsonReader& r) {
    return r.fail_here(fmt::format("unknown variant `{}`, expected {}", r.key(),
                                   one_of(names.data(), N, "there are no variants")));
  }

  static bool read_json(JsonReader& r, V& v) {
    Base& b = v;
    int c = r.peek_non_ws();
    // The object form is {"Case": payload} with exactly one key.
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      if (!r.read_identifier(enum_identifier_word<V>())) return false;
      std::size_t index = find_case(r.key());
      if (index == N) return unknown_variant(r);
      if (!r.object_colon()) return false;
      bool ok = true;
      boost::mp11::mp_with_index<N>(index, [&](auto I) { ok = read_payload<I>(r, b); });
      if (!ok) return false;
      // After the payload, the next non-space character must be '}'. Anything else, such as a
      // comma before a second key, fails.
      r.leave();
      int d = r.peek_non_ws();
      if (d == '}') {
        r.eat();
        return true;
      }
      if (d < 0) return r.fail_peek(json_syntax::kEofObject);
      return r.fail_peek(json_syntax::kExpectedValue);
    }
    // A bare string selects a unit case. Naming a case that carries a payload this way is an
    // invalid-type error.
    if (c == '"') {
      if (!r.read_identifier(enum_identifier_word<V>())) return false;
      std::size_t index = find_case(r.key());
      if (index == N) return unknown_variant(r);
      bool ok = true;
      boost::mp11::mp_with_index<N>(index, [&](auto I) {
        using C = CaseAt<I>;
        if constexpr (C::is_unit) {
          b.template emplace<I>();
        } else if constexpr (C::is_struct) {
          ok = r.fail_here("invalid type: unit variant, expected struct variant");
        } else {
          ok = r.fail_here("invalid type: unit variant, expected newtype variant");
        }
      });
      return ok;
    }
    // Any other value, such as a number or array, is refused.
    if (c < 0) return r.fail_peek(json_syntax::kEofValue);
    return r.fail_peek(json_syntax::kExpectedValue);
  }

  static void write_compact(CompactWriter& w, const V& v) {
    const Base& b = v;
    // The compact form is the case index followed by the payload of a non-unit case.
    w.variant_index(static_cast<std::uint32_t>(b.index()));
    boost::mp11::mp_with_index<N>(b.index(), [&](auto I) {
      using C = CaseAt<I>;
      if constexpr (!C::is_unit)
        Codec<typename C::payload_type>::write_compact(w, case_payload(std::get<I>(b)));
    });
  }
  static bool read_compact(CompactReader& r, V& v) {
    Base& b = v;
    std::uint32_t index;
    if (!r.variant_index(index)) return false;
    // An index past the last case is refused before anything is emplaced, so `v` keeps its old
    // value.
    if (index >= N) return r.fail(CompactErrorKind::ValueRejected);
    bool ok = true;
    boost::mp11::mp_with_index<N>(index, [&](auto I) {
      using C = CaseAt<I>;
      // As in the JSON reader, the case is emplaced before its payload is read into it.
      C& c = b.template emplace<I>();
      if constexpr (!C::is_unit) ok = Codec<typename C::payload_type>::read_compact(r, case_payload(c));
    });
    return ok;
  }

  static void write_debug(DebugWriter& w, const V& v) {
    const Base& b = v;
    boost::mp11::mp_with_index<N>(b.index(), [&](auto I) {
      using C = CaseAt<I>;
      const C& c = std::get<I>(b);
      // A unit case prints as its name, a struct case like a record, and a newtype case as
      // Name(payload).
      if constexpr (C::is_unit) {
        w.raw(C::name);
      } else if constexpr (C::is_struct) {
        detail::write_record_fields_debug(w, C::name, case_payload(c));
      } else {
        w.raw(C::name);
        w.raw('(');
        Codec<typename C::payload_type>::write_debug(w, case_payload(c));
        w.raw(')');
      }
    });
  }
};

// Covers variant-like types that are not Described; a Described type takes the record codec
// instead.
template <class V>
  requires(detail::VariantLike<V> && !detail::Described<V>)
struct Codec<V> : WithOwnForms<V, EnumCodec<V>> {};

/// The codec a record or enumeration's declaration gives, with its own members in front,
/// whatever specialisation of `Codec` stands in front of it.
template <class T>
using DerivedCodec = WithOwnForms<T, std::conditional_t<detail::Described<T>, RecordCodec<T>, EnumCodec<T>>>;

// ------------------------------------------------------------------ entry points

template <class T>
boost::system::result<void, WriteError> append_json(const T& value, std::string& out) {
  JsonWriter w(out);
  // The writer appends into the caller's string, so on failure `out` may already hold part of the
  // text.
  Codec<T>::write_json(w, value);
  // Failure is checked only once the whole value has been written, and it carries the writer's
  // message.
  if (w.failed()) return WriteError{w.failure()};
  return {};
}

template <class T>
boost::system::result<std::string, WriteError> to_json(const T& value) {
  std::string out;
  auto r = append_json(value, out);
  if (!r) return r.error();
  return {boost::system::in_place_value, std::move(out)};
}

template <class T>
boost::system::result<T, JsonError> from_json(std::string_view text, TextSource source) {
  JsonReader r(text, source);
  // T must be default-constructible; the read fills this value in place.
  T value{};
  if (Codec<T>::read_json(r, value) && !r.failed()) {
    // Only whitespace may follow the value. Any other character records a trailing-characters
    // error, which is then returned.
    if (r.peek_non_ws() < 0) return {boost::system::in_place_value, std::move(value)};
    r.fail_peek(json_syntax::kTrailingCharacters);
  }
  return r.error();
}

template <class T>
boost::system::result<void, CompactError> append_compact(const T& value, std::vector<std::uint8_t>& out) {
  CompactWriter w(out);
  Codec<T>::write_compact(w, value);
  // Any compact writer failure is reported only as EncodeFailed, without further detail.
  if (w.failed()) return CompactError{CompactErrorKind::EncodeFailed};
  return {};
}

template <class T>
boost::system::result<std::vector<std::uint8_t>, CompactError> to_compact(const T& value) {
  std::vector<std::uint8_t> out;
  auto r = append_compact(value, out);
  if (!r) return r.error();
  return {boost::system::in_place_value, std::move(out)};
}

template <class T>
boost::system::result<T, CompactError> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  T value{};
  // Both the read's result and the reader's failed state must be clear for the value to be
  // returned.
  if (Codec<T>::read_compact(r, value) && !r.failed())
    return {boost::system::in_place_value, std::move(value)};
  return r.error();
}

template <class T>
void append_debug(const T& value, std::string& out) {
  DebugWriter w(out);
  // The diagnostic form has no failure path, so nothing is checked after writing.
  Codec<T>::write_debug(w, value);
}

template <class T>
std::string debug_form(const T& value) {
  std::string out;
  append_debug(value, out);
  return out;
}

}  // namespace velmora::codec

/// In the one source file of a record family: instantiates every codec entry point for T.
#define VELMORA_CODEC_INSTANTIATE(T)                                                                      \
  template boost::system::result<void, ::velmora::codec::WriteError> velmora::codec::append_json<T>(      \
      const T&, std::string&);                                                                            \
  template boost::system::result<std::string, ::velmora::codec::WriteError> velmora::codec::to_json<T>(   \
      const T&);                                                                                          \
  template boost::system::result<T, ::velmora::codec::JsonError> velmora::codec::from_json<T>(            \
      std::string_view, ::velmora::codec::TextSource);                                                    \
  template boost::system::result<void, ::velmora::codec::CompactError> velmora::codec::append_compact<T>( \
      const T&, std::vector<std::uint8_t>&);                                                              \
  template boost::system::result<std::vector<std::uint8_t>, ::velmora::codec::CompactError>               \
  velmora::codec::to_compact<T>(const T&);                                                                \
  template boost::system::result<T, ::velmora::codec::CompactError> velmora::codec::from_compact<T>(      \
      std::span<const std::uint8_t>);                                                                     \
  template void velmora::codec::append_debug<T>(const T&, std::string&);                                  \
  template std::string velmora::codec::debug_form<T>(const T&)

/// In the source file of a type declared with VELMORA_CODEC_DECLARE: its five members, each
/// the form derived from the declaration (members in `OwnForms<T>` still apply).
#define VELMORA_CODEC_DERIVE(T)                                                                              \
  void velmora::codec::Codec<T>::write_json(JsonWriter& w, const T& v) {                                     \
    DerivedCodec<T>::write_json(w, v);                                                                       \
  }                                                                                                          \
  bool velmora::codec::Codec<T>::read_json(JsonReader& r, T& v) { return DerivedCodec<T>::read_json(r, v); } \
  void velmora::codec::Codec<T>::write_compact(CompactWriter& w, const T& v) {                               \
    DerivedCodec<T>::write_compact(w, v);                                                                    \
  }                                                                                                          \
  bool velmora::codec::Codec<T>::read_compact(CompactReader& r, T& v) {                                      \
    return DerivedCodec<T>::read_compact(r, v);                                                              \
  }                                                                                                          \
  void velmora::codec::Codec<T>::write_debug(DebugWriter& w, const T& v) {                                   \
    DerivedCodec<T>::write_debug(w, v);                                                                      \
  }
