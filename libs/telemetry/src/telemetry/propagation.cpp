// W3C Trace Context and Baggage header codecs, the composite and the process-wide propagator.
#include "telemetry/propagation.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "telemetry/detail/span_data.hpp"
#include "telemetry/environment.hpp"
#include "text/ascii.hpp"

namespace velmora::telemetry {

namespace {

using text::kBlanks;

// Encodes and decodes the W3C "traceparent"/"tracestate" and "baggage" headers, and keeps one
// process-wide propagator that request code reads and replaces. A composite runs its members in
// order, passing the context returned by one member's `extract` into the next, so later members
// build on earlier results. The global slot is read and swapped under `g_propagator_mutex` and
// holds an empty composite until a propagator is installed. `current_context` reads the trace
// context from the calling thread's span stack, innermost span first.
std::string_view trim(std::string_view s) { return text::trim(s, kBlanks); }

/// The header allows lower-case hex digits only.
bool parse_hex(std::string_view digits, std::span<std::uint8_t> out) {
  return text::parse_hex(digits, out, text::HexCase::Lower);
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

/// A tracestate list is kept only when every member is key=value with a non-empty key and value.
bool valid_trace_state(std::string_view text) {
  auto members = text::split_list(text, ',', kBlanks);
  // More than 32 members rejects the whole list, not just the extra members.
  if (members.size() > 32) return false;
  for (std::string_view member : members) {
    auto eq = member.find('=');
    // Rejects an empty key (`=v`), a member with no '=' and an empty value (`k=`).
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == member.size()) return false;
    for (char c : member.substr(0, eq)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
                c == '/' || c == '@';
      if (!ok) return false;
    }
    for (char c : member.substr(eq + 1)) {
      // Values must be printable ASCII without ',' or '='; any bad member drops the whole list.
      if (c < 0x20 || c > 0x7E || c == ',' || c == '=') return false;
    }
  }
  return true;
}

// Allows printable ASCII except '"', ',', ';' and '\\'; controls, space and DEL are excluded.
bool baggage_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // '%' passes `baggage_octet` but is still escaped, so `percent_decode` gives back the original
    // text.
    if (baggage_octet(c) && c != '%') {
      out += ch;
    } else {
      out += '%';
      text::append_hex(out, c, text::HexCase::Upper);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' not followed by two more characters that both read as hex digits is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = text::hex_digit_value(text[i + 1]), lo = text::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

constexpr std::size_t kMaxBaggageEntries = 180;
constexpr std::size_t kMaxBaggageBytes = 8192;

std::mutex g_propagator_mutex;
// Never destroyed: threads may still send requests while the process runs its exit handlers.
std::shared_ptr<const TextMapPropagator>& global_slot() {
  // Deliberately leaked, and starts as an empty composite, so `inject` writes no headers before
  // one is installed.
  static auto* const slot = new std::shared_ptr<const TextMapPropagator>(
      std::make_shared<const CompositePropagator>(std::vector<std::shared_ptr<const TextMapPropagator>>{}));
  return *slot;
}

}  // namespace

bool SpanContext::is_valid() const { return !all_zero(trace_id) && !all_zero(span_id); }

void TraceContextPropagator::inject(const Context& context, const HeaderSetter& set) const {
  // Without a valid span context nothing is written, not even "tracestate".
  if (!context.span || !context.span->is_valid()) return;
  const SpanContext& sc = *context.span;
  set("traceparent", fmt::format("00-{}-{}-{:02x}", text::hex_text(sc.trace_id), text::hex_text(sc.span_id),
                                 sc.trace_flags & 0x01));
  if (!sc.trace_state.empty()) set("tracestate", sc.trace_state);
}

Context TraceContextPropagator::extract(const HeaderGetter& get, Context context) const {
  auto header = get("traceparent");
  if (!header) return context;
  std::string_view text = trim(*header);
  // version "-" trace-id "-" parent-id "-" flags; later versions may append fields after a "-".
  if (text.size() < 55) return context;
  std::array<std::uint8_t, 1> version{};
  // Version ff is forbidden; any failure returns `context` unchanged.
  if (!parse_hex(text.substr(0, 2), version) || version[0] == 0xFF) return context;
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') return context;
  if (version[0] == 0 && text.size() != 55) return context;
  // A longer header of a later version is accepted only when a '-' separates the extra fields.
  if (version[0] != 0 && text.size() > 55 && text[55] != '-') return context;
  SpanContext sc;
  std::array<std::uint8_t, 1> flags{};
  if (!parse_hex(text.substr(3, 32), sc.trace_id) || !parse_hex(text.substr(36, 16), sc.span_id) ||
      !parse_hex(text.substr(53, 2), flags)) {
    return context;
  }
  // All-zero trace or span identifiers make the header invalid.
  if (!sc.is_valid()) return context;
  if (version[0] == 0 && (flags[0] & ~0x01) != 0) {
    // Unknown flags of version 00 are cleared rather than refused.
    flags[0] &= 0x01;
  }
  // Every version keeps only the sampled bit, so this also clears unknown flags of later versions.
  sc.trace_flags = flags[0] & 0x01;
  sc.remote = true;
  // "tracestate" is read only after a valid "traceparent"; an invalid list leaves `trace_state`
  // empty.
  if (auto state = get("tracestate"); state && valid_trace_state(*state))
    sc.trace_state = std::string(trim(*state));
  // Replaces any span context already in `context`.
  context.span = std::move(sc);
  return context;
}

void BaggagePropagator::inject(const Context& context, const HeaderSetter& set) const {
  std::string header;
  std::size_t count = 0;
  for (const auto& entry : context.baggage) {
    if (count >= kMaxBaggageEntries) break;
    std::string member = percent_encode(trim(entry.key)) + "=" + percent_encode(entry.value);
    // Metadata is appended as is, without percent-encoding.
    if (!entry.metadata.empty()) member += ";" + entry.metadata;
    // The ',' separator counts toward the 8192-byte cap.
    std::size_t added = member.size() + (header.empty() ? 0 : 1);
    // A member that would overflow the cap is skipped, but later shorter members may still fit;
    // `count` only counts written members.
    if (header.size() + added > kMaxBaggageBytes) continue;
    if (!header.empty()) header += ',';
    header += member;
    ++count;
  }
  if (!header.empty()) set("baggage", header);
}

Context BaggagePropagator::extract(const HeaderGetter& get, Context context) const {
  auto header = get("baggage");
  if (!header) return context;
  std::vector<BaggageEntry> entries;
  for (std::string_view member : text::split_list(*header, ',', kBlanks)) {
    std::string_view pair = member;
    std::string metadata;
    if (auto semi = member.find(';'); semi != std::string_view::npos) {
      pair = member.substr(0, semi);
      metadata = std::string(trim(member.substr(semi + 1)));
    }
    auto eq = pair.find('=');
    // Members without '=' or whose key is empty after decoding are dropped silently.
    if (eq == std::string_view::npos) continue;
    std::string key = percent_decode(trim(pair.substr(0, eq)));
    std::string value = percent_decode(trim(pair.substr(eq + 1)));
    if (key.empty()) continue;
    entries.push_back(BaggageEntry{std::move(key), std::move(value), std::move(metadata)});
  }
  // When no member survives, the baggage already in `context` is kept.
  if (!entries.empty()) context.baggage = std::move(entries);
  return context;
}

void CompositePropagator::inject(const Context& context, const HeaderSetter& set) const {
  for (const auto& member : members_) member->inject(context, set);
}

Context CompositePropagator::extract(const HeaderGetter& get, Context context) const {
  // Each member sees the context returned by the previous one.
  for (const auto& member : members_) context = member->extract(get, std::move(context));
  return context;
}

std::vector<std::string> CompositePropagator::fields() const {
  std::vector<std::string> out;
  for (const auto& member : members_) {
    auto f = member->fields();
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::shared_ptr<const CompositePropagator> propagator_from_selection(
    std::optional<std::string_view> selection) {
  // Plain substring tests: "tracecontext,baggage" selects both, and a set but empty value selects
  // neither, giving an empty composite.
  std::string_view text = selection.value_or("tracecontext");
  std::vector<std::shared_ptr<const TextMapPropagator>> members;
  if (text.find("tracecontext") != std::string_view::npos)
    members.push_back(std::make_shared<TraceContextPropagator>());
  if (text.find("baggage") != std::string_view::npos)
    members.push_back(std::make_shared<BaggagePropagator>());
  return std::make_shared<const CompositePropagator>(std::move(members));
}

std::shared_ptr<const TextMapPropagator> global_text_map_propagator() {
  // Returns a copy of the shared pointer, so the caller keeps using it even after another thread
  // replaces the slot.
  std::lock_guard lock(g_propagator_mutex);
  return global_slot();
}

void set_global_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  std::shared_ptr<const TextMapPropagator> previous;
  {
    std::lock_guard lock(g_propagator_mutex);
    previous = std::exchange(global_slot(), std::move(propagator));
  }
  // The previous propagator is dropped outside the lock.
}

void init_propagators(const Environment& env) {
  auto selection = env.get_unicode("OTEL_PROPAGATORS");
  std::optional<std::string_view> view;
  // An unset variable leaves `view` empty, so the "tracecontext" default applies.
  if (selection) view = *selection;
  set_global_text_map_propagator(propagator_from_selection(view));
}

void init_propagators() { init_propagators(process_environment()); }

Context current_context() {
  auto& stack = thread_span_stack();
  // Walks from the innermost entered span outward and returns the first attached context, baggage
  // included, locking each span's mutex while reading it.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    std::lock_guard lock((*it)->mutex);
    if ((*it)->context) return *(*it)->context;
  }
  return Context{};
}

}  // namespace velmora::telemetry
