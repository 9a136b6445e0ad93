// Diagnostic forms of the worker requests: short enough for a fatal report, never a secret.
#include "codec/codec.hpp"
#include "protocol/protocol_helpers.hpp"
#include "protocol/requests.hpp"
#include "url/url.hpp"

namespace velmora::codec {
namespace {

using namespace velmora::protocol;

/// The general record form, except for the fields that `special` writes itself (it returns true
/// for those).
template <class T, class Special>
void write_record_debug(DebugWriter& w, std::string_view name, const T& v, Special&& special) {
  // Opens the named record and walks the members of T. For each member, the field name is written
  // first. `special` then gets the name and the value and either writes the value itself and
  // returns true, or returns false and leaves it to the field type's own codec.
  w.begin_record(name, true);
  bool first = true;
  boost::mp11::mp_for_each<detail::members_t<T>>([&](auto d) {
    w.field(first, d.name);
    if (special(std::string_view(d.name), v.*d.pointer)) return;
    using F = std::remove_cvref_t<decltype(v.*d.pointer)>;
    Codec<F>::write_debug(w, v.*d.pointer);
  });
  w.end_record(true);
}

/// Token lists, float lists and image patches in their short forms; everything else as usual.
template <class T>
void write_abbreviated_debug(DebugWriter& w, std::string_view name, const T& v) {
  // The choice is made by the field's static type, not its name, so every vector<uint32_t> field
  // (tokens, prompt, targets, cum_lens) is abbreviated. A 12-element list shows its first five and
  // last five elements, followed by " (len=12)".
  write_record_debug(w, name, v, [&](std::string_view, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::vector<std::uint32_t>>) {
      w.raw(debug_u32_list(field));
      return true;
    } else if constexpr (std::is_same_v<F, std::vector<float>>) {
      w.raw(debug_f32_list(field));
      return true;
    } else if constexpr (std::is_same_v<F, std::vector<ImagePatchEntry>>) {
      // Patches appear only as a count, such as "3 image patches"; their contents are never
      // written.
      w.u64(field.size());
      w.raw(" image patches");
      return true;
    } else {
      return false;
    }
  });
}

}  // namespace

void OwnForms<Spawn>::write_debug(DebugWriter& w, const Spawn& v) {
  // The key can reach standard error in a fatal report, and a model path kept as given may carry
  // one in its query.
  write_record_debug(w, "Spawn", v, [&](std::string_view name, const auto& field) {
    // An absent model_path falls through to the api_key test below, returns false and gets the
    // general form. A present one is written with its api_key query value replaced.
    if (name == "model_path" && v.model_path) {
      w.raw("Some(");
      w.text(url::redact_query_value(*v.model_path, "api_key", kRedactedSecret));
      w.raw(")");
      return true;
    }
    if (name != "api_key") return false;
    // Only presence is kept, so the report still tells Some from None without showing the key.
    if (v.api_key) {
      w.raw("Some(");
      w.raw(kRedactedSecret);
      w.raw(")");
    } else {
      w.raw("None");
    }
    return true;
  });
}

void OwnForms<Forward>::write_debug(DebugWriter& w, const Forward& v) {
  write_abbreviated_debug(w, "Forward", v);
}
void OwnForms<TokenCreate>::write_debug(DebugWriter& w, const TokenCreate& v) {
  write_abbreviated_debug(w, "TokenCreate", v);
}
void OwnForms<TrainRequest>::write_debug(DebugWriter& w, const TrainRequest& v) {
  write_abbreviated_debug(w, "TrainRequest", v);
}
void OwnForms<TrainTangents>::write_debug(DebugWriter& w, const TrainTangents& v) {
  write_abbreviated_debug(w, "TrainTangents", v);
}

// Written by hand, with only its two fields. A 250-byte data text keeps at most its first 100
// bytes, cut back to a character boundary, then "... (N chars)", where N counts the whole text's
// characters.
void OwnForms<TokenizeRequest>::write_debug(DebugWriter& w, const TokenizeRequest& v) {
  w.raw("TokenizeRequest { model_tag: ");
  w.text(v.model_tag);
  w.raw(", data: ");
  w.raw(debug_str_truncated(v.data, 100));
  w.raw(" }");
}

void OwnForms<GenerateRequest>::write_debug(DebugWriter& w, const GenerateRequest& v) {
  write_record_debug(w, "GenerateRequest", v, [&](std::string_view name, const auto&) {
    if (name != "prompt") return false;
    // Unlike TokenizeRequest, the count after a cut prompt is in bytes, because truncate_for_debug
    // counts bytes.
    w.raw(truncate_for_debug(v.prompt, 100));
    return true;
  });
}

void OwnForms<EmbeddingRequest>::write_debug(DebugWriter& w, const EmbeddingRequest& v) {
  write_record_debug(w, "EmbeddingRequest", v, [&](std::string_view name, const auto&) {
    if (name != "tokens_or_str") return false;
    // Index 0 is the Tokens case and index 1 the String case, in TokensOrString's declared order.
    if (const auto* tokens = std::get_if<0>(&v.tokens_or_str)) {
      w.raw("Tokens(");
      w.raw(debug_u32_list(tokens->value));
    } else {
      w.raw("String(");
      w.raw(debug_str_truncated(std::get<1>(v.tokens_or_str).value, 100));
    }
    w.raw(")");
    return true;
  });
}

void OwnForms<IntArray>::write_debug(DebugWriter& w, const IntArray& v) {
  w.raw("IntArray(");
  w.raw(debug_u32_list(v.data));
  w.raw(")");
}

void OwnForms<FloatArray>::write_debug(DebugWriter& w, const FloatArray& v) {
  w.raw("FloatArray(");
  w.raw(abbreviated_f32_list(v.data.to_vector(), false));
  w.raw(")");
}

}  // namespace velmora::codec

namespace velmora::protocol {
namespace {

/// The innermost payload of an enumeration value, in its own diagnostic form.
template <class V>
void payload_debug(codec::DebugWriter& w, const V& value) {
  // Recurses through the three nested front-request enumerations and writes only the innermost
  // record. So model_request(TokenizeRequest{...}) prints as "TokenizeRequest { model_tag: ...,
  // data: ... }", with no case names around it.
  std::visit(
      [&](const auto& c) {
        using Payload = typename std::remove_cvref_t<decltype(c)>::payload_type;
        if constexpr (std::is_same_v<Payload, FrontRequest> || std::is_same_v<Payload, FrontRequestWithTag> ||
                      std::is_same_v<Payload, FrontRequestWithoutTag>) {
          payload_debug(w, c.value);
        } else {
          codec::Codec<Payload>::write_debug(w, c.value);
        }
      },
      static_cast<const typename V::variant&>(value));
}

}  // namespace

std::string request_debug_text(const Request& request) {
  std::string out;
  codec::DebugWriter w(out);
  payload_debug(w, request);
  return out;
}

}  // namespace velmora::protocol
