// Reading of the grader configuration union: the tag may stand anywhere among the members, so the
// union's value is checked whole first, then the selected record is read from the members where they
// stand in the reply.
#include "platform_api_client/grader.hpp"

#include "codec/codec.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using boost::mp11::mp_at_c;
using boost::mp11::mp_for_each;
using boost::mp11::mp_iota_c;
using boost::mp11::mp_with_index;
using codec::JsonReader;

template <class T>
std::string expected_record() {
  return fmt::format("struct {}", codec::record_name<T>());
}

template <class T, std::size_t I>
using field_t =
    std::remove_cvref_t<decltype(std::declval<T&>().*mp_at_c<codec::detail::members_t<T>, I>::pointer)>;

template <class T, std::size_t I>
bool read_field(JsonReader& r, T& out) {
  constexpr auto member = mp_at_c<codec::detail::members_t<T>, I>::pointer;
  return codec::Codec<field_t<T, I>>::read_json(r, out.*member);
}

/// Reads T's fields from the array elements that follow (`first` is the array's element state). The
/// elements of a union are taken as a whole, so more elements than fields is a length error naming the
/// count of all of them, not a syntax error at the first extra one.
template <class T>
bool read_positional(JsonReader& r, T& out, bool& first) {
  constexpr std::size_t N = codec::detail::field_count<T>;
  bool ok = true;
  mp_for_each<mp_iota_c<N>>([&](auto I) {
    if (!ok) return;
    int e = r.next_element(first);
    if (e < 0) {
      ok = false;
    } else if (e == 0) {
      ok = r.fail_invalid_length(I, codec::detail::with_elements(expected_record<T>(), N));
    } else {
      ok = read_field<T, I>(r, out);
    }
  });
  if (!ok) return false;
  std::size_t extra = 0;
  for (;;) {
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) break;
    if (!r.skip_value()) return false;
    ++extra;
  }
  if (extra == 0) return true;
  return r.fail_invalid_length(N + extra, fmt::format("{} element{} in sequence", N, N == 1 ? "" : "s"));
}

/// A record inside the union: the object form as every record has it, the array form by
/// `read_positional`.
template <class T>
bool read_union_record(JsonReader& r, T& out) {
  if (r.peek_non_ws() != '[') return codec::detail::read_record(r, out, [] { return expected_record<T>(); });
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool ok = read_positional(r, out, first);
  r.leave();
  return ok && r.end_seq();
}

/// A member of the union's object other than "__typename": its key, where the key ends and where
/// its value starts.
struct HeldMember {
  std::string key;
  std::size_t key_end = 0;
  std::size_t offset = 0;
};

/// Reads T from the held members in reply order; `end` is the offset of the object's closing brace.
template <class T>
bool read_held_record(JsonReader& r, const std::vector<HeldMember>& members, std::size_t end, T& out) {
  constexpr std::size_t N = codec::detail::field_count<T>;
  static constexpr auto names = codec::detail::field_names<T>();
  std::array<bool, N> seen{};
  for (const HeldMember& m : members) {
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == m.key) index = i;
    }
    if (index == N) continue;
    if (seen[index]) {
      r.seek(m.key_end);
      return r.fail_here(fmt::format("duplicate field `{}`", names[index]));
    }
    seen[index] = true;
    r.seek(m.offset);
    bool ok = true;
    mp_with_index<N>(index, [&](auto I) { ok = read_field<T, I>(r, out); });
    if (!ok) return false;
  }
  // The object's closing brace has been looked at, not taken.
  r.seek(end);
  bool ok = true;
  mp_for_each<mp_iota_c<N>>([&](auto I) {
    if (ok && !seen[I] && !codec::detail::absent_when_missing<field_t<T, I>>()) {
      ok = r.fail_here(fmt::format("missing field `{}`", names[I]));
    }
  });
  return ok;
}

/// Makes `out` hold the case of `kind` and hands its record to `read`.
template <class F>
bool with_case(GraderConfigKind kind, GetGraderGraderGraderConfig& out, F&& read) {
  bool ok = true;
  mp_with_index<std::variant_size_v<GetGraderGraderGraderConfig::variant>>(
      static_cast<std::size_t>(kind), [&](auto I) { ok = read(out.template emplace<I>().value); });
  return ok;
}

/// After '{': the members are held (their syntax checked) until the object ends, then the selected
/// record is read from them.
bool read_tagged_object(JsonReader& r, GetGraderGraderGraderConfig& out) {
  std::vector<HeldMember> members;
  std::optional<GraderConfigKind> kind;
  bool first = true;
  for (;;) {
    int e = r.next_key(first);
    if (e < 0) return false;
    if (e == 0) break;
    if (r.key() == "__typename") {
      if (kind) return r.fail_here("duplicate field `__typename`");
      GraderConfigKind k{};
      if (!r.object_colon() || !read_grader_field_identifier(r, k)) return false;
      kind = k;
      continue;
    }
    HeldMember& m = members.emplace_back();
    m.key = r.key();
    m.key_end = r.offset();
    if (!r.object_colon()) return false;
    r.peek_non_ws();
    m.offset = r.offset();
    if (!r.skip_value()) return false;
  }
  if (!kind) return r.fail_here("missing field `__typename`");
  const std::size_t end = r.offset();
  return with_case(*kind, out, [&](auto& record) { return read_held_record(r, members, end, record); });
}

/// After '[': the typename, then the selected record's fields in declaration order.
bool read_tagged_array(JsonReader& r, GetGraderGraderGraderConfig& out) {
  bool first = true;
  int e = r.next_element(first);
  if (e < 0) return false;
  if (e == 0) return r.fail_here("missing field `__typename`");
  GraderConfigKind kind{};
  if (!read_grader_field_identifier(r, kind)) return false;
  const std::size_t rest = r.offset();
  for (bool rest_first = false;;) {
    e = r.next_element(rest_first);
    if (e < 0) return false;
    if (e == 0) break;
    if (!r.skip_value()) return false;
  }
  r.seek(rest);
  return with_case(kind, out, [&](auto& record) { return read_positional(r, record, first); });
}

}  // namespace
}  // namespace velmora::platform

namespace velmora::codec {

using Config = platform::GetGraderGraderGraderConfig;

bool OwnForms<Config>::read_json(JsonReader& r, Config& v) {
  int c = r.peek_non_ws();
  if (c < 0) return r.fail_peek(json_syntax::kEofValue);
  if (c != '{' && c != '[') return r.fail_invalid_type("internally tagged enum GetGraderGraderGraderConfig");
  if (!r.enter()) return false;
  r.eat();
  bool ok = c == '{' ? platform::read_tagged_object(r, v) : platform::read_tagged_array(r, v);
  r.leave();
  return ok && (c == '{' ? r.end_map() : r.end_seq());
}

// The records inside the union: read by the union's rule, every other form as declared.
#define VELMORA_UNION_RECORD_READER(T) \
  bool OwnForms<T>::read_json(JsonReader& r, T& v) { return platform::read_union_record(r, v); }

VELMORA_UNION_RECORD_READER(platform::GetGraderGraderGraderConfigOnJudgeConfigOutputModel)
VELMORA_UNION_RECORD_READER(platform::GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput)
VELMORA_UNION_RECORD_READER(platform::GetGraderGraderGraderConfigOnJudgeConfigOutputExamples)
VELMORA_UNION_RECORD_READER(platform::GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel)
VELMORA_UNION_RECORD_READER(platform::GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria)

#undef VELMORA_UNION_RECORD_READER

}  // namespace velmora::codec

VELMORA_CODEC_INSTANTIATE(velmora::platform::GetGraderGraderGraderConfig);
