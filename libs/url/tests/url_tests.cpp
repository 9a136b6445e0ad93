/*
 * Exercises the Url wrapper and its helpers, with the ada library underneath. It covers error
 * kinds and their texts, the kind each refused input gets, the length limit, parsed components,
 * resolution against a base, building and reading query pairs, setters, origins, and the hiding of
 * passwords and query values. Most tests are tables of cases run through one loop that tags each
 * failed expectation with its input. Inputs that must parse go through parse_ok, so a refusal is
 * reported without stopping the test. One test changes ada's process-wide input length limit and
 * puts the old value back before it ends.
 */
#include <gtest/gtest.h>

#include <random>

#include "ada.h"
#include "url/url.hpp"

namespace velmora::url {
namespace {

using Kind = ParseErrorKind;

// When the input is refused, records a non-fatal failure naming the text and returns the parse of
// about:blank, so the calling test can go on with its other cases instead of dereferencing an
// empty result.
Url parse_ok(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : *Url::parse("about:blank");
}

TEST(UrlParseError, EveryKindHasItsTextAndName) {
  struct Case {
    Kind kind;
    std::string_view text, name;
  } cases[] = {
      {Kind::EmptyHost, "empty host", "EmptyHost"},
      {Kind::IdnaError, "invalid international domain name", "IdnaError"},
      {Kind::InvalidPort, "invalid port number", "InvalidPort"},
      {Kind::InvalidIpv4Address, "invalid IPv4 address", "InvalidIpv4Address"},
      {Kind::InvalidIpv6Address, "invalid IPv6 address", "InvalidIpv6Address"},
      {Kind::InvalidDomainCharacter, "invalid domain character", "InvalidDomainCharacter"},
      {Kind::RelativeUrlWithoutBase, "relative URL without a base", "RelativeUrlWithoutBase"},
      {Kind::RelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base",
       "RelativeUrlWithCannotBeABaseBase"},
      {Kind::SetHostOnCannotBeABaseUrl, "a cannot-be-a-base URL doesn\xe2\x80\x99t have a host to set",
       "SetHostOnCannotBeABaseUrl"},
      {Kind::Overflow, "URLs more than 4 GB are not supported", "Overflow"},
  };
  // Each kind is checked for both its text and its name, and the name goes into the failure
  // message, so a wrong text points at its kind.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error_text(c.kind), c.text) << c.name;
    EXPECT_EQ(parse_error_name(c.kind), c.name);
  }
}

TEST(UrlParseError, RefusedInputsGetTheKindOfTheirFault) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> base;
    std::string_view text;
  } cases[] = {
      {"", {}, "relative URL without a base"},
      {"example.com/v1", {}, "relative URL without a base"},
      {"/api/graphql", {}, "relative URL without a base"},
      {"1http://host/", {}, "relative URL without a base"},
      {"x", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
      {"http://", {}, "empty host"},
      {"https://:443/", {}, "empty host"},
      {"wss://?q=1", {}, "empty host"},
      {"http://user:pass@/x", {}, "empty host"},
      {"foo://:1/", {}, "empty host"},
      {"foo://user@/", {}, "empty host"},
      {"http://host:65536/", {}, "invalid port number"},
      {"ws://host:99999999999999999999", {}, "invalid port number"},
      {"http://host:8o/", {}, "invalid port number"},
      {"http://host:-1/", {}, "invalid port number"},
      {"foo://host:x/", {}, "invalid port number"},
      {"//host:70000/", "https://base.org/", "invalid port number"},
      {"http://1.2.3.256/", {}, "invalid IPv4 address"},
      {"http://0x100000000/", {}, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", {}, "invalid IPv4 address"},
      {"http://[::1/", {}, "invalid IPv6 address"},
      {"http://[1:2:3]/", {}, "invalid IPv6 address"},
      {"http://[::1]x:80/", {}, "invalid IPv6 address"},
      {"foo://[x]/", {}, "invalid IPv6 address"},
      {"http://a b/", {}, "invalid domain character"},
      {"http://a%20b/", {}, "invalid domain character"},
      {"https://a<b.org/", {}, "invalid domain character"},
      {"http://\xef\xbc\x85"
       "41/",
       {},
       "invalid domain character"},  // fullwidth percent sign maps to "%"
      {"foo://a b/", {}, "invalid domain character"},
      {"file://host:80/x", {}, "invalid domain character"},
      {"http://a b:99999/", {}, "invalid domain character"},  // the host is read before the port
      {"http://a.b\xe2\x80\x8d"
       "c/",
       {},
       "invalid international domain name"},                          // a joiner out of context
      {"http://\xc2\xad/", {}, "invalid international domain name"},  // maps to nothing
      {" \thttp://[::1\n ", {}, "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    // A case with a base parses that base first; if the base itself is refused, parse_ok reports
    // that instead of a wrong case.
    if (c.base) base = parse_ok(*c.base);
    auto parsed = base ? Url::parse(c.input, *base) : Url::parse(c.input);
    // ASSERT ends the test at the first accepted input, so error() is only read from a refused
    // result.
    ASSERT_TRUE(parsed.has_error()) << c.input;
    EXPECT_EQ(parse_error_text(parsed.error()), c.text) << c.input;
  }
}

TEST(UrlParseError, InputsAndSerialisationsOverTheLengthLimitAreOverflow) {
  // The limit is a process-wide ada setting, so it is saved here and restored at the end, after
  // both inputs have been refused as Overflow.
  const uint32_t saved = ada::get_max_input_length();
  ada::set_max_input_length(64);
  // 20 characters of prefix plus 60 letters make 80, over the limit of 64. The second input is
  // only 20 + 20 + 1 = 41 characters, but each space becomes %20, so the serialised href has 20 +
  // 60 + 1 = 81.
  EXPECT_EQ(Url::parse("https://example.com/" + std::string(60, 'a')).error(), Kind::Overflow);
  // Short enough as input, but the percent-encoded path is longer than the limit.
  EXPECT_EQ(Url::parse("https://example.com/" + std::string(20, ' ') + "x").error(), Kind::Overflow);
  ada::set_max_input_length(saved);
}

// Every refusal of a short input has a cause in its parts; the length-limit kind would be a wrong text.
TEST(UrlParseError, GeneratedRefusalsAlwaysFindTheirCause) {
  // Scheme starts, authority punctuation, hosts, ports, percent escapes, multi-byte sequences and
  // whitespace, so that random joins of them reach the parser's different refusals.
  const std::string_view pieces[] = {
      "http:",    "https:",   "ws:",          "file:", "foo:", "mailto:", "//", "/",   "\\",      "@",
      ":",        "user",     "pw",           "host",  ".",    "[",       "]",  "::1", "1.2.3.4", "999",
      "0x",       "65536",    "80",           "%",     "%20",  "%41",     " ",  "<",   "?",       "#",
      "\xc3\xa9", "\xc2\xad", "\xe2\x80\x8d", "xn--",  "a",    "-",       "|",  "C:",  "\t"};
  // A fixed seed gives the same 20000 inputs on every run, so a failure can be reproduced from the
  // printed input.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), count(1, 8);
  const Url base = parse_ok("https://base.example/api/");
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Each input joins between 1 and 8 pieces, picked with repetition.
    for (size_t n = count(random); n > 0; --n) input += pieces[piece(random)];
    // Every input is parsed twice, alone and against the base, so relative inputs are also tried
    // where the base supplies a scheme and host.
    for (const bool with_base : {false, true}) {
      auto parsed = with_base ? Url::parse(input, base) : Url::parse(input);
      if (!parsed) {
        ++refused;
        // The message carries the input and whether the base was used, which is enough to replay
        // the case.
        EXPECT_NE(parsed.error(), Kind::Overflow) << input << (with_base ? " (with base)" : "");
      }
    }
  }
  EXPECT_GT(refused, 1000);  // the generator does reach the parser's refusals
}

// Each case lists every accessor's expected value. An absent host, port, query or fragment is
// std::nullopt, which differs from an empty string.
TEST(Url, Components) {
  struct Case {
    std::string_view input, href, scheme, username, password;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port, port_or_default;
    std::string_view path;
    std::optional<std::string_view> query, fragment;
  } cases[] = {
      {"HTTP://User:Pw@Ex.COM:80/a/../b?x=1#f",
       "http://User:Pw@ex.com/b?x=1#f",
       "http",
       "User",
       "Pw",
       "ex.com",
       {},
       80,
       "/b",
       "x=1",
       "f"},
      {"wss://Host:443", "wss://host/", "wss", "", "", "host", {}, 443, "/", {}, {}},
      {"ws://host:9000/api", "ws://host:9000/api", "ws", "", "", "host", 9000, 9000, "/api", {}, {}},
      {"http://[0:0::1]:8080/?#", "http://[::1]:8080/?#", "http", "", "", "[::1]", 8080, 8080, "/", "", ""},
      {"https://0x7f.1/", "https://127.0.0.1/", "https", "", "", "127.0.0.1", {}, 443, "/", {}, {}},
      {"https://b\xc3\xbc"
       "cher.example/",
       "https://xn--bcher-kva.example/",
       "https",
       "",
       "",
       "xn--bcher-kva.example",
       {},
       443,
       "/",
       {},
       {}},
      {"OpenAI://gpt-4o/", "openai://gpt-4o/", "openai", "", "", "gpt-4o", {}, {}, "/", {}, {}},
      {"llama:7b", "llama:7b", "llama", "", "", {}, {}, {}, "7b", {}, {}},
      {"file:///tmp/x", "file:///tmp/x", "file", "", "", "", {}, {}, "/tmp/x", {}, {}},
  };
  for (const auto& c : cases) {
    const Url url = parse_ok(c.input);
    // In the fifth case the hex part 0x7f is 127, and the final part 1 fills the remaining three
    // bytes, giving 127.0.0.1.
    EXPECT_EQ(url.href(), c.href) << c.input;
    EXPECT_EQ(url.scheme(), c.scheme) << c.input;
    EXPECT_EQ(url.username(), c.username) << c.input;
    EXPECT_EQ(url.password(), c.password) << c.input;
    // A file URL has an empty host, while a URL whose path follows the scheme with no slashes has
    // no host at all.
    EXPECT_EQ(url.host(), c.host) << c.input;
    // port() is empty when the written port is the scheme's default, so the 80 of the first case
    // is dropped while port_or_known_default() still gives it. Schemes with no known default give
    // nothing from either.
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.port_or_known_default(), c.port_or_default) << c.input;
    EXPECT_EQ(url.path(), c.path) << c.input;
    EXPECT_EQ(url.query(), c.query) << c.input;
    EXPECT_EQ(url.fragment(), c.fragment) << c.input;
  }
}

// The base has a port, a query and a fragment. A path reference drops the query and fragment, a
// query reference keeps the path, and a scheme-relative one takes only the scheme, so it loses the
// port.
TEST(Url, ReferencesResolveAgainstABase) {
  const Url base = parse_ok("https://platform.example:8443/api/?token=q#part");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"graphql", "https://platform.example:8443/api/graphql"},
      {"files/a", "https://platform.example:8443/api/files/a"},
      {"/files/a", "https://platform.example:8443/files/a"},
      {"../up", "https://platform.example:8443/up"},
      {"?q=2", "https://platform.example:8443/api/?q=2"},
      {"//cdn.example/x", "https://cdn.example/x"},
      {"HTTPS://Other.example/y", "https://other.example/y"},
      {"http://other.example/z", "http://other.example/z"},
  };
  for (auto [reference, href] : cases) {
    auto resolved = Url::parse(reference, base);
    // ASSERT stops the test before a refused result is dereferenced.
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->href(), href) << reference;
  }
  // Without the trailing slash the last segment is replaced.
  EXPECT_EQ(Url::parse("graphql", parse_ok("https://h/api"))->href(), "https://h/graphql");
  // A fragment-only reference is the one a cannot-be-a-base base allows.
  EXPECT_EQ(Url::parse("#f", parse_ok("mailto:a@b"))->href(), "mailto:a@b#f");
}

// Pairs are appended in call order, each form-encoded: spaces become +, and /, ~, +, & and = are
// percent-encoded, while *, -, . and _ stay as written. Multi-byte characters are escaped byte by
// byte.
TEST(Url, AppendedQueryPairsAreFormEncodedAfterTheExistingQuery) {
  // The URL has no query, so the first pair opens one with ?. The host is lowercased on parse.
  Url url = parse_ok(std::string("ws://HOST:9000") + "/api/v1/recipe");
  url.append_query_pair("project", "my project");
  url.append_query_pair("compute_pool", "a/b");
  url.append_query_pair("name", "*-._~\xc3\xa9+&=");
  url.append_query_pair("num_gpus", "4");
  EXPECT_EQ(url.href(),
            "ws://host:9000/api/v1/recipe?project=my+project&compute_pool=a%2Fb&name=*-._%7E%C3%A9%2B%26%3D"
            "&num_gpus=4");

  // Appending reserialises the existing query: its %20 stays, its apostrophe comes out as %27, and
  // the default port 443 of wss is dropped.
  Url given = parse_ok("wss://h:443/p?x=a%20b'c");
  given.append_query_pair("session_id", "s");
  EXPECT_EQ(given.href(), "wss://h/p?x=a%20b%27c&session_id=s");
}

// Pairs come back decoded and in their order. Duplicate names stay separate, + becomes a space, a
// pair with no = has an empty value, and a pair starting with = has an empty name.
TEST(Url, QueryPairsAreDecodedInOrder) {
  const Url url = parse_ok("https://h/?api_key=one&endpoint=http%3A%2F%2Fx%2Fy&api_key=two+words&flag&=v");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"api_key", "one"}, {"endpoint", "http://x/y"}, {"api_key", "two words"}, {"flag", ""}, {"", "v"}};
  EXPECT_EQ(url.query_pairs(), expected);
  // A URL without a query yields no pairs.
  EXPECT_TRUE(parse_ok("https://h/").query_pairs().empty());
}

TEST(Url, SettersFollowTheStandardSetters) {
  Url url = parse_ok("https://h/old?a=1#f");
  // set_path and set_query percent-encode what they are given, and set_query drops a leading ?.
  EXPECT_TRUE(url.set_path("/api/ a"));
  url.set_query("?x y");
  EXPECT_EQ(url.href(), "https://h/api/%20a?x%20y#f");
  // std::nullopt removes the query and leaves the fragment in place.
  url.set_query(std::nullopt);
  EXPECT_EQ(url.href(), "https://h/api/%20a#f");
  // An empty string also leaves no query, so query() gives nullopt rather than an empty string.
  url.set_query("");
  EXPECT_EQ(url.query(), std::nullopt);

  Url opaque = parse_ok("mailto:a@b");
  // A URL with an opaque path refuses set_path, returns false and keeps its href.
  EXPECT_FALSE(opaque.set_path("/x"));
  EXPECT_EQ(opaque.href(), "mailto:a@b");

  // Copies are independent: the later set_path on url leaves copy's href as it was.
  const Url copy = url;
  url.set_path("/changed");
  EXPECT_EQ(copy.href(), "https://h/api/%20a#f");
}

TEST(Url, OriginsAreSchemeHostAndPort) {
  // An Origin holds the lowercased scheme and host and the port, with a default port stored as
  // std::nullopt.
  EXPECT_EQ(parse_ok("HTTPS://Platform.Example:8443/api/").origin(),
            (Origin{"https", "platform.example", 8443}));
  EXPECT_EQ(parse_ok("http://h:80/x").origin(), (Origin{"http", "h", std::nullopt}));

  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"https://h/api/", "https://h:443/files/a?x#y", true},
      {"https://h/", "https://user:pw@H/", true},
      {"https://h/", "http://h/", false},
      {"https://h/", "https://h:8443/", false},
      {"https://h/", "https://cdn.h/", false},
      {"blob:https://h/1234", "https://h/", true},
      {"file:///a", "file:///a", false},
      {"foo://h/", "foo://h/", false},
  };
  // Each pair is compared in both orders, so same_origin must be symmetric. A blob URL takes the
  // origin of its inner URL, while file and unknown schemes never match, even for identical text.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(c.a).same_origin(parse_ok(c.b)), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(parse_ok(c.b).same_origin(parse_ok(c.a)), c.same) << c.b << " / " << c.a;
  }
}

// display_url_text replaces only the password with ***. A URL with no password, or with only a
// username, comes back unchanged.
TEST(Url, DisplayHidesThePassword) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:secret@h/p?q#f", "https://user:***@h/p?q#f"},
      {"https://:secret@h/", "https://:***@h/"},
      {"https://user@h/", "https://user@h/"},
      {"https://h/", "https://h/"},
      // Texts that do not parse keep their form; only the password goes.
      {"https://user:secret@ho st/x", "https://user:***@ho st/x"},
      {"https://a:b@c:secret@ho st/", "https://a:***@ho st/"},
      {"https://user@ho st/x?a:b@c", "https://user@ho st/x?a:b@c"},
      {"not a url", "not a url"},
  };
  // The expected texts show how unparsed text is cut: the userinfo ends at the last @ before the
  // first /, ? or #, and its first : starts the password, so an @ in the query leaves the text
  // alone.
  for (auto [text, shown] : cases) EXPECT_EQ(display_url_text(text), shown) << text;
  // display() works on the parsed URL, and the stored password p%40ss is hidden whole.
  EXPECT_EQ(parse_ok("wss://k:p%40ss@h:9000/").display(), "wss://k:***@h:9000/");
}

// Every pair whose decoded name equals the given name exactly gets its value replaced, and every
// other byte of the text is kept.
TEST(Url, RedactedQueryValuesHideOnlyTheNamedPairs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"model_registry://m?api_key=sk-1", "model_registry://m?api_key=<redacted>"},
      {"model_registry://m?a=1&api_key=sk-1&b=2&api_key=sk-2#api_key=f",
       "model_registry://m?a=1&api_key=<redacted>&b=2&api_key=<redacted>#api_key=f"},
      // The name is matched as the query reader decodes it; an encoded value goes whole.
      {"model_registry://org/m?api%5Fkey=sk%201&api_keys=x",
       "model_registry://org/m?api%5Fkey=<redacted>&api_keys=x"},
      {"org/model?api+key=x&API_KEY=y&api_key=", "org/model?api+key=x&API_KEY=y&api_key="},
      {"model_registry://m#frag?api_key=x", "model_registry://m#frag?api_key=x"},
      {"model_registry://m", "model_registry://m"},
      {"?api_key=x&", "?api_key=<redacted>&"},
  };
  // The expected texts show that matching is case-sensitive and that + decodes to a space, so
  // api+key differs. An empty value stays empty, a ? inside the fragment starts no query, and text
  // that is only a query is handled too.
  for (auto [text, shown] : cases)
    EXPECT_EQ(redact_query_value(text, "api_key", "<redacted>"), shown) << text;
}

}  // namespace
}  // namespace velmora::url
