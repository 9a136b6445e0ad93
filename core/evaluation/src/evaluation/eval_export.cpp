// The evaluation export's JSON text, written by the codec's record writer.
#include "evaluation/eval_export.hpp"

#include "codec/codec.hpp"

namespace velmora::codec {

/// A content part: "type" first, then its one field.
template <>
struct Codec<TurnEntryItem> {
  static void write_json(JsonWriter& w, const TurnEntryItem& part) {
    const bool image = part.kind == TurnEntryItem::Kind::image;
    w.raw(image ? R"({"type":"image","url":)" : R"({"type":"text","text":)");
    w.string(part.content);
    w.raw('}');
  }
};

}  // namespace velmora::codec

namespace velmora {

std::vector<EvalExportTurn> export_eval_turns(const codec::SharedList<protocol::WeightedTurn>& turns) {
  auto listing = collect_turn_entries(turns);
  std::vector<EvalExportTurn> out;
  out.reserve(listing.size());
  for (auto& [role, items] : listing) out.push_back({std::move(role), std::move(items), std::nullopt});
  return out;
}

boost::system::result<void, codec::WriteError> write_eval_sample(const EvalExportSample& sample,
                                                                 std::string& out) {
  return codec::append_json(sample, out);
}

}  // namespace velmora
