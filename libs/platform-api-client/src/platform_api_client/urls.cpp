// URL handling of the platform client.
#include "platform_api_client/urls.hpp"

#include "fatal/panic.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace velmora::platform {
namespace {

// Owns one libcurl URL handle for the span of a call; copying is deleted so the handle is freed
// exactly once.
struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() {
    if (!h) velmora::panic("unable to allocate a URL handle");
  }
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Yields an empty string when libcurl cannot give the part, so a missing part reads as empty.
  // The text that libcurl allocates is released with curl_free.
  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(h, which, &text, flags) != CURLUE_OK) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

boost::system::result<Url, std::string> url_error(std::string description) {
  return {boost::system::in_place_error, std::move(description)};
}

boost::system::result<Url, std::string> read_back(const UrlHandle& u) {
  Url url;
  url.href = u.part(CURLUPART_URL);
  std::string scheme = u.part(CURLUPART_SCHEME);
  // The scheme is checked after parsing, so any URL that libcurl accepts with another scheme is
  // rejected here.
  if (scheme != "http" && scheme != "https") return url_error("unsupported URL scheme");
  // CURLU_DEFAULT_PORT fills in the scheme's own port when the URL names none. An https URL with
  // no port therefore yields an origin ending in :443, the same origin as that URL written with
  // :443.
  url.origin =
      fmt::format("{}://{}:{}", scheme, u.part(CURLUPART_HOST), u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
  return url;
}

}  // namespace

boost::system::result<Url, std::string> parse_url(std::string_view text) {
  UrlHandle u;
  // The copy makes the text null-terminated for libcurl. No scheme-guessing flag is passed, so
  // only a URL with a scheme is accepted.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, std::string(text).c_str(), 0);
  if (rc != CURLUE_OK) return url_error(curl_url_strerror(rc));
  return read_back(u);
}

boost::system::result<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
  UrlHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.href.c_str(), 0);
  // Setting a URL on a handle that already holds one makes libcurl resolve it as a reference
  // against the held URL. An absolute reference replaces the base outright, and read_back still
  // checks its scheme.
  if (rc == CURLUE_OK) rc = curl_url_set(u.h, CURLUPART_URL, std::string(reference).c_str(), 0);
  if (rc != CURLUE_OK) return url_error(curl_url_strerror(rc));
  return read_back(u);
}

std::string form_urlencoded(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Example: "a b&c" becomes "a+b%26c". Bytes above 127 are escaped one at a time, so a UTF-8
    // "é" becomes "%C3%A9". An empty pair list gives an empty string.
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

}  // namespace velmora::platform
