// The fragment types and their fields, with the messages of both dialects.
#include "thread_text/fragment_table.hpp"

#include "images/image.hpp"

namespace velmora {

using namespace protocol;

namespace {

using F = FragmentField;

// Each fragment type is described by a table row: its name, whether the dataset dialect accepts
// it, its fields, whether it loads an image, a make function that builds the fragment from field
// pointers, and a fill function that exposes a fragment's strings as field pointers. read_fragment
// goes from a string map to a fragment: it finds the type by name, collects the fields in table
// order, and stops at the first required one missing. fragment_type_of indexes kTypes by variant
// index, so the rows must stay in the order of TurnContentFragment's cases. Each field has one
// missing-message per dialect, where an empty message makes the field optional, and an optional
// dataset alias key.
constexpr F kTextFields[] = {
    {"text", {"text field is required", "text or value field is required"}, "value"}};
// Image has no make function: read_fragment returns the URL as an ImageToLoad instead.
constexpr F kImageFields[] = {
    {"url", {"url field is required", "url or value field is required for image"}, "value"}};
constexpr F kStructuredFields[] = {
    {"raw_text", {"raw_text field is required", ""}},
    {"parsed_json", {"parsed_json field is required", ""}},
    {"schema", {"schema field is required", ""}},
};
constexpr F kReasoningFields[] = {
    {"text", {"text field is required", "text field is required for reasoning"}}};
constexpr F kCallFields[] = {
    {"call_id", {"call_id field is required", ""}},
    {"name", {"name field is required", "name field is required for function_call"}},
    {"arguments", {"arguments field is required", "arguments field is required for function_call"}},
};
// call_id is optional in both dialects; make turns its absence into nullopt.
constexpr F kResponseFields[] = {
    {"content", {"content field is required", "content field is required for tool_response"}},
    {"call_id", {"", ""}},
};

// std::get throws if the fragment holds a different case.
template <class Case>
const auto& payload(const TurnContentFragment& f) {
  return codec::case_payload(std::get<Case>(f));
}

constexpr FragmentType kTypes[] = {
    {"text", true, kTextFields, false,
     [](const FieldValues& v) -> TurnContentFragment { return fragment::Text{*v[0]}; },
     [](const TurnContentFragment& f, FieldValues& v, std::string& scratch) {
       // FieldValues holds pointers, so a converted string is kept in the caller's scratch, which
       // must outlive the pointer's use.
       scratch = payload<fragment::Text>(f).str();
       v[0] = &scratch;
     }},
    {"image", true, kImageFields, true, nullptr,
     [](const TurnContentFragment& f, FieldValues& v, std::string& scratch) {
       scratch = image_to_data_url(payload<fragment::Image>(f));
       v[0] = &scratch;
     }},
    {"structured_output", false, kStructuredFields, false,
     [](const FieldValues& v) -> TurnContentFragment {
       return fragment::StructuredOutput{{*v[0], *v[1], *v[2]}};
     },
     [](const TurnContentFragment& f, FieldValues& v, std::string&) {
       const auto& s = payload<fragment::StructuredOutput>(f);
       // These pointers point straight into the fragment, with no copy, and are valid only while
       // the fragment lives.
       v = {&s.raw_text, &s.parsed_json, &s.schema};
     }},
    {"reasoning", true, kReasoningFields, false,
     [](const FieldValues& v) -> TurnContentFragment { return fragment::Reasoning{*v[0]}; },
     [](const TurnContentFragment& f, FieldValues& v, std::string&) {
       v[0] = &payload<fragment::Reasoning>(f);
     }},
    {"function_call", true, kCallFields, false,
     [](const FieldValues& v) -> TurnContentFragment {
       // Dataset rows may leave the call id out; the call then has an empty one.
       return fragment::FunctionCall{{v[0] ? *v[0] : std::string(), *v[1], *v[2]}};
     },
     [](const TurnContentFragment& f, FieldValues& v, std::string&) {
       const auto& c = payload<fragment::FunctionCall>(f);
       v = {&c.call_id, &c.name, &c.arguments};
     }},
    {"tool_response", true, kResponseFields, false,
     [](const FieldValues& v) -> TurnContentFragment {
       // v[0] is content and v[1] is call_id, following the order of kResponseFields.
       return fragment::ToolResponse{{v[1] ? std::optional(*v[1]) : std::nullopt, *v[0]}};
     },
     [](const TurnContentFragment& f, FieldValues& v, std::string&) {
       const auto& r = payload<fragment::ToolResponse>(f);
       v = {&r.content, r.call_id ? &*r.call_id : nullptr};
     }},
};
// This checks only the count. The order has to be kept by hand, because lookups index by case
// number.
static_assert(std::size(kTypes) == std::variant_size_v<TurnContentFragment::variant>,
              "one fragment type per fragment case, in case order");

// The table is indexed by the numeric value of Dialect; it holds the unknown-type and image-error
// prefixes.
constexpr DialectTexts kDialects[] = {
    {"invalid fragment type: ", "error embedding image: "},
    {"Unknown fragment type: ", "Failed to load image: "},
};

const std::string* find(const FragmentMap& map, std::string_view key) {
  // An empty key, such as a field without an alias, never matches, and no lookup is made.
  if (key.empty()) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

const DialectTexts& dialect_texts(Dialect dialect) { return kDialects[static_cast<size_t>(dialect)]; }

const FragmentType& fragment_type_of(const TurnContentFragment& fragment) { return kTypes[fragment.index()]; }

ReadFragment read_fragment(const FragmentMap& map, Dialect dialect) {
  const bool dataset = dialect == Dialect::dataset;
  const std::string* type_name = find(map, "type");
  if (!type_name) return FragmentError{"type field is required"};
  const FragmentType* type = nullptr;
  // Without a break, the last matching row wins. A type the dataset dialect does not accept is
  // reported as unknown there.
  for (const auto& t : kTypes)
    if (t.type == *type_name && (t.in_dataset || !dataset)) type = &t;
  if (!type) return FragmentError{std::string(dialect_texts(dialect).unknown_type) + *type_name};
  // All pointers start null, so fields a type does not use stay null.
  FieldValues values{};
  for (size_t i = 0; i < type->fields.size(); ++i) {
    const FragmentField& field = type->fields[i];
    values[i] = find(map, field.key);
    // Only the dataset dialect falls back to the alias, for example "value" when "text" is absent.
    if (!values[i] && dataset) values[i] = find(map, field.dataset_alias);
    std::string_view missing = field.missing[static_cast<size_t>(dialect)];
    // The first required field missing in table order ends the read with that dialect's message.
    // Optional fields stay null for make to handle.
    if (!values[i] && !missing.empty()) return FragmentError{std::string(missing)};
  }
  if (type->loads_image) return ImageToLoad{*values[0]};
  return type->make(values);
}

}  // namespace velmora
