/*
 * Tests the trace-context and baggage propagators. It checks how OTEL_PROPAGATORS text picks them,
 * how init_propagators replaces the global one, and how inject and extract move W3C headers
 * through callbacks. Empty or malformed input yields no header or no span, and a span created
 * inside an entered span inherits its Context.
 */
#include <gtest/gtest.h>

#include <map>

#include "telemetry/environment.hpp"
#include "telemetry/log.hpp"
#include "telemetry/propagation.hpp"

namespace velmora::telemetry {
namespace {

std::vector<std::string> member_fields(const CompositePropagator& p) { return p.fields(); }

// Unset means tracecontext, and names are found as case-sensitive substrings, so "xtracecontexty"
// matches and "TraceContext" does not. Field order is fixed whatever order the text lists, and
// empty or unknown text selects nothing.
TEST(Propagation, SelectionIsAPlainCaseSensitiveSubstringTest) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> fields;
  } cases[] = {
      {std::nullopt, {"traceparent", "tracestate"}},
      {"tracecontext,baggage", {"traceparent", "tracestate", "baggage"}},
      {"baggage,tracecontext", {"traceparent", "tracestate", "baggage"}},
      {"baggage", {"baggage"}},
      {"", {}},
      {"b3,jaeger", {}},
      {"TraceContext", {}},
      {"xtracecontexty", {"traceparent", "tracestate"}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> view;
    // An empty optional stands for an unset variable, unlike an empty value.
    if (c.value) view = *c.value;
    EXPECT_EQ(member_fields(*propagator_from_selection(view)), c.fields) << c.value.value_or("<unset>");
  }
}

TEST(Propagation, InitReadsTheEnvironmentAndReplacesTheGlobal) {
  init_propagators(MapEnvironment({{"OTEL_PROPAGATORS", "baggage"}}));
  EXPECT_EQ(global_text_map_propagator()->fields(), (std::vector<std::string>{"baggage"}));
  init_propagators(MapEnvironment({{"OTEL_PROPAGATORS", "\xFF"}}));  // not Unicode: counts as unset
  EXPECT_EQ(global_text_map_propagator()->fields(), (std::vector<std::string>{"traceparent", "tracestate"}));
}

Context sample_context() {
  SpanContext sc;
  // Trace id bytes 0xa0..0xaf and span id bytes 1..8 give the hex in the expected traceparent.
  for (int i = 0; i < 16; ++i) sc.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) sc.span_id[i] = static_cast<std::uint8_t>(i + 1);
  sc.trace_flags = 1;
  sc.trace_state = "vendor=abc,other=x";
  Context ctx;
  ctx.span = sc;
  ctx.baggage = {{"user", "ann lee", ""}, {"tier", "gold,1", "prop=1"}};
  return ctx;
}

TEST(Propagation, InjectWritesW3cHeadersAndExtractReadsThemBack) {
  auto both = propagator_from_selection("tracecontext,baggage");
  std::map<std::string, std::string> headers;
  both->inject(sample_context(),
               [&](std::string_view k, std::string_view v) { headers[std::string(k)] = v; });
  // The header holds version 00, trace id, span id and flags 01 as lowercase hex. In baggage the
  // space becomes %20, the comma %2C, and the property follows ';'.
  EXPECT_EQ(headers["traceparent"], "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01");
  EXPECT_EQ(headers["tracestate"], "vendor=abc,other=x");
  EXPECT_EQ(headers["baggage"], "user=ann%20lee,tier=gold%2C1;prop=1");

  Context back = both->extract(
      [&](std::string_view k) -> std::optional<std::string> {
        auto it = headers.find(std::string(k));
        if (it == headers.end()) return std::nullopt;
        return it->second;
      },
      Context{});
  Context expected = sample_context();
  // A context read from headers is marked remote; everything else round-trips unchanged.
  expected.span->remote = true;
  EXPECT_EQ(back, expected);
}

TEST(Propagation, EmptyContextAddsNoHeader) {
  auto both = propagator_from_selection("tracecontext,baggage");
  int calls = 0;
  both->inject(Context{}, [&](std::string_view, std::string_view) { ++calls; });
  Context zero_ids;
  zero_ids.span = SpanContext{};
  both->inject(zero_ids, [&](std::string_view, std::string_view) { ++calls; });
  // No span, or a span with zero ids, writes no traceparent, and with no baggage no header is
  // written at all.
  EXPECT_EQ(calls, 0);
}

TEST(Propagation, MalformedTraceparentIsIgnored) {
  TraceContextPropagator p;
  for (const char* header : {
           "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708",       // flags missing
           "00-A0A1A2A3A4A5A6A7A8A9AAABACADAEAF-0102030405060708-01",    // upper-case hex
           "00-00000000000000000000000000000000-0102030405060708-01",    // zero trace id
           "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0000000000000000-01",    // zero span id
           "ff-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01",    // forbidden version
           "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01-x",  // trailing data on version 00
       }) {
    Context got = p.extract(
        [&](std::string_view k) -> std::optional<std::string> {
          if (k == "traceparent") return std::string(header);
          return std::nullopt;
        },
        Context{});
    // Each malformed header leaves the span unset instead of failing.
    EXPECT_FALSE(got.span.has_value()) << header;
  }
  Context future = p.extract(
      [&](std::string_view k) -> std::optional<std::string> {
        if (k == "traceparent")
          return std::string("01-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01-extra");
        return std::nullopt;
      },
      Context{});
  // A higher version may carry trailing data, so this one is accepted.
  EXPECT_TRUE(future.span.has_value());
}

TEST(Propagation, SpansCarryAndInheritContext) {
  EXPECT_EQ(current_context(), Context{});
  Span parent("parent", Level::Info, "t");
  parent.set_context(sample_context());
  auto entered = parent.enter();
  Span child("child", Level::Info, "t");
  // A span created while parent is entered takes parent's context.
  EXPECT_EQ(child.context(), std::optional<Context>(sample_context()));
  auto entered_child = child.enter();
  EXPECT_EQ(current_context(), sample_context());
}

}  // namespace
}  // namespace velmora::telemetry
