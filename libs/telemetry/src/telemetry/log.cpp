// Event dispatch, spans, the text formatter and the process-wide subscriber.
#include "telemetry/log.hpp"
#include "codec/debug_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "telemetry/detail/span_data.hpp"
#include "telemetry/subscriber.hpp"

namespace velmora::telemetry {

namespace detail {
// Holds the most verbose level any subscriber might want. refresh_max_level sets it to the global
// filter's maximum, or to 5 while any scoped subscriber exists.
std::atomic<int> g_max_level{0};
}  // namespace detail

namespace {

// The process-wide subscriber is installed once and never freed, so readers need no reference count.
std::atomic<const Subscriber*> g_global{nullptr};
// The subscriber is held through a heap-allocated shared_ptr that is never deleted, so the raw
// pointer in g_global stays valid until exit.
std::shared_ptr<const Subscriber>* g_global_owner = nullptr;
// Serialises installation and every max-level refresh, so refreshes from different threads cannot
// interleave their read and store.
std::mutex g_install_mutex;
// Counts ScopedSubscribers alive on all threads, so the shared max level accounts for them.
std::atomic<int> g_scoped_count{0};

// This thread's override. When set, it takes precedence over the global subscriber.
thread_local std::shared_ptr<const Subscriber> t_scoped;

void refresh_max_level() {
  int level = 0;
  if (const Subscriber* global = g_global.load(std::memory_order_acquire))
    level = global->filter().max_level();
  // A thread-scoped subscriber may let anything through; its own filter decides on the slow path.
  if (g_scoped_count.load(std::memory_order_acquire) > 0) level = 5;
  detail::g_max_level.store(level, std::memory_order_release);
}

// Returns null when there is neither a scoped nor a global subscriber.
const Subscriber* current_subscriber() {
  if (t_scoped) return t_scoped.get();
  return g_global.load(std::memory_order_acquire);
}

// Each name is padded to five characters so that columns line up.
const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

// These are the standard ANSI foreground colours: red, yellow, green, blue and magenta.
const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

template <class F>
std::string format_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// In colour mode the name is italic and the '=' is dim.
void append_field(std::string& out, std::string_view name, const FieldValue& value, bool ansi) {
  if (ansi) {
    out += "\x1b[3m";
    out += name;
    out += "\x1b[0m\x1b[2m=\x1b[0m";
  } else {
    out += name;
    out += '=';
  }
  out += format_field_value(value);
}

// Loops over partial writes and retries on EINTR, so a line goes out whole unless write fails.
void write_fd_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a lost line is not reported
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Each thread has its own stack, filled and emptied by Span::Entered.
std::vector<std::shared_ptr<SpanData>>& thread_span_stack() {
  thread_local std::vector<std::shared_ptr<SpanData>> stack;
  return stack;
}

// Strings come out quoted and escaped by append_debug_quoted, Display values raw, bools as true or
// false, and floats through format_float.
std::string format_field_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          std::string out;
          codec::append_debug_quoted(out, v);
          return out;
        } else if constexpr (std::is_same_v<V, Display>) {
          return v.text;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<V>) {
          return format_float(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// --- dispatch --------------------------------------------------------------------------------

bool detail::enabled_slow(Level level, std::string_view target) noexcept {
  const Subscriber* subscriber = current_subscriber();
  if (subscriber == nullptr) return false;
  return subscriber->enabled(level, target, thread_span_stack());
}

// emit does not consult the filter. Callers are expected to have checked enabled first.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Subscriber* subscriber = current_subscriber();
  if (subscriber == nullptr) return;
  subscriber->event(level, target, message, fields, thread_span_stack());
}

bool install_global_subscriber(std::shared_ptr<const Subscriber> subscriber) {
  std::lock_guard lock(g_install_mutex);
  if (g_global.load(std::memory_order_acquire) != nullptr) return false;
  g_global_owner = new std::shared_ptr<const Subscriber>(std::move(subscriber));  // lives until exit
  // The release store comes after the owner exists, so a reader that loads the pointer with
  // acquire sees a fully built subscriber.
  g_global.store(g_global_owner->get(), std::memory_order_release);
  refresh_max_level();
  return true;
}

// Saves this thread's previous override, which the destructor restores, so scopes nest.
// Construction and destruction must happen on the same thread and in reverse order.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<const Subscriber> subscriber)
    : previous_(std::move(t_scoped)) {
  t_scoped = std::move(subscriber);
  // The count rises before the refresh, so the max level goes up to 5 before any event on this
  // thread is checked.
  g_scoped_count.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(g_install_mutex);
  refresh_max_level();
}

ScopedSubscriber::~ScopedSubscriber() {
  t_scoped = std::move(previous_);
  g_scoped_count.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(g_install_mutex);
  refresh_max_level();
}

// --- spans -----------------------------------------------------------------------------------

Span::Span(std::string_view name, Level level, std::string_view target, std::initializer_list<Field> fields)
    : data_(std::make_shared<SpanData>()) {
  data_->name = std::string(name);
  data_->target = std::string(target);
  data_->level = level;
  // Visibility is fixed at opening, and later filter changes do not alter it.
  data_->shown = enabled(level, target);
  for (const Field& f : fields) data_->fields.emplace_back(std::string(f.name), f.value);
  // A new span continues the trace of the span it is opened in.
  auto& stack = thread_span_stack();
  // Walks from the innermost span outward and copies the first context found.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    std::lock_guard lock((*it)->mutex);
    if ((*it)->context) {
      data_->context = (*it)->context;
      break;
    }
  }
}

void Span::record(std::string_view name, FieldValue value) const {
  // A default-constructed Span has no data, so its operations do nothing.
  if (!data_) return;
  std::lock_guard lock(data_->mutex);
  // Recording a name that already exists replaces its value in place, keeping the field's position
  // in output.
  for (auto& [key, existing] : data_->fields) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  data_->fields.emplace_back(std::string(name), std::move(value));
}

void Span::set_context(const Context& context) const {
  if (!data_) return;
  std::lock_guard lock(data_->mutex);
  data_->context = context;
}

std::optional<Context> Span::context() const {
  if (!data_) return std::nullopt;
  std::lock_guard lock(data_->mutex);
  return data_->context;
}

std::optional<FieldValue> Span::field_value(std::string_view name) const {
  if (!data_) return std::nullopt;
  std::lock_guard lock(data_->mutex);
  for (const auto& [key, value] : data_->fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Span::Entered::Entered(std::shared_ptr<SpanData> data) : data_(std::move(data)) {
  if (data_) thread_span_stack().push_back(data_);
}

Span::Entered::~Entered() {
  if (!data_) return;
  auto& stack = thread_span_stack();
  // Guards normally unwind in order; search in case one outlived a later one.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (*it == data_) {
      // For a reverse iterator, std::next(it).base() points at the same element, so exactly the
      // matched entry is removed.
      stack.erase(std::next(it).base());
      break;
    }
  }
}

Span current_span() {
  auto& stack = thread_span_stack();
  if (stack.empty()) return Span();
  // Wraps the innermost entered span. With no span entered, it returns an empty Span.
  return Span(stack.back());
}

// --- subscriber ------------------------------------------------------------------------------

Subscriber::Subscriber(Filter filter, bool ansi, LineWriter writer, Clock clock)
    : filter_(std::move(filter)), ansi_(ansi), writer_(std::move(writer)), clock_(std::move(clock)) {
  // Without an injected clock, the system clock is used.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool Subscriber::enabled(Level level, std::string_view target,
                         std::span<const std::shared_ptr<SpanData>> spans) const {
  return filter_.enabled(level, target, spans);
}

void Subscriber::event(Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields,
                       std::span<const std::shared_ptr<SpanData>> spans) const {
  // The line is formatted even when no writer is set.
  std::string line = format(clock_(), level, target, message, fields, spans);
  if (writer_) writer_(line);
}

std::string Subscriber::format(std::chrono::system_clock::time_point time, Level level,
                               std::string_view target, std::string_view message,
                               std::span<const Field> fields,
                               std::span<const std::shared_ptr<SpanData>> spans) const {
  std::string out;
  out.reserve(128);

  auto since_epoch = time.time_since_epoch();
  // floor keeps the microseconds between 0 and 999999 even for times before the epoch. For 1.5 s
  // after the epoch, secs is 1 and micros is 500000, stamped 1970-01-01T00:00:01.500000Z in UTC.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (ansi_) {
    out += "\x1b[2m";
    out += stamp;
    out += "\x1b[0m ";
    out += level_colour(level);
    out += level_name(level);
    out += "\x1b[0m ";
  } else {
    out += stamp;
    out += ' ';
    out += level_name(level);
    out += ' ';
  }

  bool any_span = false;
  for (const auto& span : spans) {
    // Spans the filter hid when they were opened are left out of the line, though they still count
    // for span-based filtering.
    if (!span->shown) continue;
    any_span = true;
    if (ansi_) out += "\x1b[1m";
    out += span->name;
    if (ansi_) out += "\x1b[0m";
    // The fields are read under the span's lock because other threads may record into them.
    std::lock_guard lock(span->mutex);
    if (!span->fields.empty()) {
      out += ansi_ ? "\x1b[1m{\x1b[0m" : "{";
      bool first = true;
      for (const auto& [name, value] : span->fields) {
        if (!first) out += ' ';
        first = false;
        append_field(out, name, value, ansi_);
      }
      out += ansi_ ? "\x1b[1m}\x1b[0m" : "}";
    }
    // Each span ends in a colon, giving for example "conn{id=7}:req:" before the target.
    out += ansi_ ? "\x1b[2m:\x1b[0m" : ":";
  }
  if (any_span) out += ' ';

  if (ansi_) {
    out += "\x1b[2m";
    out += target;
    out += ":\x1b[0m ";
  } else {
    out += target;
    out += ": ";
  }

  bool first = true;
  // The message comes first, and every field follows it separated by single spaces.
  if (!message.empty()) {
    out += message;
    first = false;
  }
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    append_field(out, f.name, f.value, ansi_);
  }
  out += '\n';
  return out;
}

void write_stdout_line(std::string_view line) {
  // The lock keeps concurrent lines on standard output from interleaving.
  std::lock_guard lock(stdout_mutex());
  write_fd_all(STDOUT_FILENO, line);
}

// Standard error is written without a lock.
void write_stderr_line(std::string_view line) { write_fd_all(STDERR_FILENO, line); }

}  // namespace velmora::telemetry
