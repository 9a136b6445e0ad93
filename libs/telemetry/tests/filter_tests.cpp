/*
 * Exercises Filter::parse_lenient and Filter::enabled with comma-separated directives. A directive
 * sets a default level, sets a per-target level matched by module-path prefix, or uses a bracketed
 * span selector that applies only while a matching span is on the stack. Malformed pieces are
 * reported and skipped instead of failing the parse. Text with no valid directive admits only WARN
 * and ERROR.
 */
#include <gtest/gtest.h>

#include "telemetry/detail/span_data.hpp"
#include "telemetry/filter.hpp"

namespace velmora::telemetry {
namespace {

// An empty span stack, so only level and target directives decide.
bool passes(const Filter& f, Level level, std::string_view target) { return f.enabled(level, target, {}); }

// Level names are case-insensitive and "3" admits Info but not Debug. A longer target prefix
// overrides a shorter one, whatever their order. A target given without a level enables every
// level for it, while other targets stay off.
TEST(Filter, LevelsTargetsAndSpecificity) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool expected;
  } cases[] = {
      {"info", Level::Info, "velmora_client::model", true},
      {"info", Level::Debug, "velmora_client::model", false},
      {"info", Level::Error, "x", true},
      {"WARN", Level::Info, "x", false},
      {"warn", Level::Warn, "x", true},
      {"off", Level::Error, "x", false},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
      {"warn,velmora_client::model=debug", Level::Debug, "velmora_client::model", true},
      {"warn,velmora_client::model=debug", Level::Debug, "velmora_client::model::spawn", true},
      {"warn,velmora_client::model=debug", Level::Info, "velmora_client::control_plane_client", false},
      {"velmora_client=trace,velmora_client::model=error", Level::Warn, "velmora_client::model", false},
      {"velmora_client=trace,velmora_client::model=error", Level::Trace, "velmora_client::vurek", true},
      {"velmora_client::model=error,velmora_client=trace", Level::Warn, "velmora_client::model", false},
      {"tessarin_http_client::tls", Level::Trace, "tessarin_http_client::tls", true},
      {"tessarin_http_client::tls", Level::Error, "velmora_client::model", false},
      {"debug,tessarin_http_client=off", Level::Error, "tessarin_http_client::tls", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ignored;
    Filter f = Filter::parse_lenient(c.text, &ignored);
    // Every case here is well formed, so nothing may be reported.
    EXPECT_TRUE(ignored.empty()) << c.text;
    EXPECT_EQ(passes(f, c.level, c.target), c.expected) << c.text << " " << c.target;
  }
}

TEST(Filter, InvalidPiecesAreReportedAndSkipped) {
  std::vector<std::string> ignored;
  // The bad piece is dropped whole, the valid "info" still applies, and the message ends with a
  // newline.
  Filter f = Filter::parse_lenient("info,velmora_client=loud", &ignored);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0],
            "ignoring `velmora_client=loud`: error parsing level filter: expected one of \"off\", \"error\", "
            "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n");
  EXPECT_TRUE(passes(f, Level::Info, "velmora_client::model"));

  ignored.clear();
  // An empty target before '=' is rejected too.
  Filter only_bad = Filter::parse_lenient("=info", &ignored);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].rfind("ignoring `=info`: ", 0), 0u);
  // Without any valid directive WARN and ERROR pass.
  EXPECT_TRUE(passes(only_bad, Level::Warn, "x"));
  EXPECT_FALSE(passes(only_bad, Level::Info, "x"));
}

TEST(Filter, EmptyTextFallsBackToWarn) {
  for (const char* text : {"", ",,", " , "}) {
    std::vector<std::string> ignored;
    Filter f = Filter::parse_lenient(text, &ignored);
    EXPECT_TRUE(ignored.empty());
    EXPECT_TRUE(passes(f, Level::Error, "x")) << text;
    EXPECT_TRUE(passes(f, Level::Warn, "x")) << text;
    EXPECT_FALSE(passes(f, Level::Info, "x")) << text;
    // max_level follows the numbering of the "3" case, so the warn fallback reports 2.
    EXPECT_EQ(f.max_level(), 2);
  }
}

TEST(Filter, SpanSelectorsApplyInsideMatchingSpans) {
  Filter f = Filter::parse_lenient("warn,[HTTP request]=debug,[job{id=7}]=trace", nullptr);
  auto span = std::make_shared<SpanData>();
  span->name = "HTTP request";
  std::vector<std::shared_ptr<SpanData>> stack{span};
  EXPECT_TRUE(f.enabled(Level::Debug, "anything", stack));
  // Outside the span only the warn default applies.
  EXPECT_FALSE(f.enabled(Level::Debug, "anything", {}));

  auto job = std::make_shared<SpanData>();
  job->name = "job";
  job->fields.emplace_back("id", FieldValue(std::int64_t{7}));
  std::vector<std::shared_ptr<SpanData>> job_stack{job};
  EXPECT_TRUE(f.enabled(Level::Trace, "x", job_stack));
  // The stack shares the span, so the change to 8 is seen on the next call and the id=7 selector
  // no longer matches.
  job->fields[0].second = FieldValue(std::int64_t{8});
  EXPECT_FALSE(f.enabled(Level::Trace, "x", job_stack));
}

}  // namespace
}  // namespace velmora::telemetry
