// Environment access: the process's variables and fixed lists for tests.
#include "telemetry/environment.hpp"

#include <cstdlib>
#include <cstring>

// environ is the POSIX global array of "NAME=value" strings, ended by a null pointer.
extern char** environ;

namespace velmora::telemetry {

// get_unicode goes through the virtual get, so the same UTF-8 check applies to both the process
// and the map environment.
std::optional<std::string> Environment::get_unicode(std::string_view name) const {
  auto value = get(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a NUL-terminated name, and a string_view need not end with one.
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::vector<std::pair<std::string, std::string>> vars() const override {
    std::vector<std::pair<std::string, std::string>> out;
    // Entries are returned in environ's order, and a name listed twice appears twice.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      // An entry without "=" carries no value; the process sees it as unset.
      if (eq == std::string_view::npos) continue;
      // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
      out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
  }
};

/// Length of the well-formed UTF-8 sequence starting at `s[i]`, or 0 when ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // lo and hi bound the second byte only, and the special lead bytes narrow them. Lead bytes 0xC0
  // and 0xC1 fall to the else branch because they could only encode overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // For lead byte E0 the second byte must be at least A0, which excludes overlong forms. For ED
    // it must be at most 9F, which excludes surrogates, so ED A0 80 returns 0.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // F0 needs a second byte of at least 90, against overlong forms. F4 needs at most 8F, so no
    // sequence goes above U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input also counts as ill-formed.
  if (i + 1 >= s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= s.size() || byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

/// Number of bytes of the maximal ill-formed prefix at `s[i]` that one U+FFFD replaces.
std::size_t utf8_invalid_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else
    return 1;
  // Counts the lead byte plus the continuation bytes that still fit a valid prefix. For example,
  // E2 82 'A' gives 2, and E0 80 gives 1 because 80 is below A0. The result is at least 1, so
  // utf8_lossy always advances.
  std::size_t k = 1;
  if (i + k < s.size() && byte(i + k) >= lo && byte(i + k) <= hi) {
    ++k;
    while (k < len && i + k < s.size() && byte(i + k) >= 0x80 && byte(i + k) <= 0xBF) ++k;
  }
  return k;
}

}  // namespace

const Environment& process_environment() {
  // Never destroyed: other threads may read the environment during process exit.
  static const auto* const env = new ProcessEnvironment();
  return *env;
}

// A linear scan that returns on the first match, so an earlier duplicate hides later ones.
std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  for (const auto& [key, value] : vars_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// set overwrites the first entry with that name, or appends a new entry when there is none.
void MapEnvironment::set(std::string name, std::string value) {
  for (auto& [key, existing] : vars_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

// Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      // These three bytes are U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_length(bytes, i);
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace velmora::telemetry
