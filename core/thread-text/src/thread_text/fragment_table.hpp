// Fragment dicts: one table of fragment types serves reading dicts into fragments (thread
// builders) and listing fragments as dicts (thread renderings).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "protocol/turns.hpp"

namespace velmora {

/// A fragment dict as read from Python: str keys to str values.
using FragmentMap = std::unordered_map<std::string, std::string>;

/// The two forms of fragment dicts: those of `from_fragments` and those of dataset rows.
enum class Dialect { fragments = 0, dataset = 1 };

/// A field of a fragment dict.
struct FragmentField {
  std::string_view key;
  /// The message when the field is missing, per dialect; empty where it may be missing.
  std::array<std::string_view, 2> missing;
  /// A key that dataset rows may use instead.
  std::string_view dataset_alias = {};
};

constexpr size_t kMaxFragmentFields = 3;
/// The values of a fragment's fields in table order; null where an optional field is absent.
using FieldValues = std::array<const std::string*, kMaxFragmentFields>;

/// One fragment type, in the order of the fragment variant.
struct FragmentType {
  std::string_view type;  // the value of "type"
  bool in_dataset;        // known to dataset rows
  std::span<const FragmentField> fields;
  /// An image is loaded from its one field, not made at once.
  bool loads_image;
  protocol::TurnContentFragment (*make)(const FieldValues& values);
  /// Fills `values` from a fragment of this type; a value made on the way lives in `scratch`.
  void (*list)(const protocol::TurnContentFragment& fragment, FieldValues& values, std::string& scratch);
};

/// The texts of each dialect that do not belong to one field.
struct DialectTexts {
  std::string_view unknown_type;  // followed by the type
  std::string_view image_failed;  // followed by the load error
};
const DialectTexts& dialect_texts(Dialect dialect);

/// The type of a fragment.
const FragmentType& fragment_type_of(const protocol::TurnContentFragment& fragment);

/// An image fragment still to load, from an http(s) URL, a data URL or a file path.
struct ImageToLoad {
  std::string source;
};
/// What reading a dict gives: the fragment, the image to load, or the message of the failure.
struct FragmentError {
  std::string message;
};
using ReadFragment = std::variant<protocol::TurnContentFragment, ImageToLoad, FragmentError>;

ReadFragment read_fragment(const FragmentMap& map, Dialect dialect);

/// Lists a fragment as a fragment dict: `out(key, value)` for "type", then for each present
/// field in table order.
template <class Out>
void list_fragment(const protocol::TurnContentFragment& fragment, Out&& out) {
  const FragmentType& type = fragment_type_of(fragment);
  out(std::string_view("type"), type.type);
  FieldValues values{};
  std::string scratch;
  type.list(fragment, values, scratch);
  for (size_t i = 0; i < type.fields.size(); ++i)
    if (values[i]) out(type.fields[i].key, std::string_view(*values[i]));
}

}  // namespace velmora
