// decode(encode(x)) == x in both encodings over generated replies, events and frames.
#include "protocol/frames.hpp"

#include "responses_test_support.hpp"

#include <random>

namespace velmora::protocol::testing {
namespace {

/// Fills any record, enumeration or value of the reply family with random content, driven by the
/// same declarations the codecs use, so that a new field or case is covered without a new test.
class Generator {
 public:
  // The fixed seed makes each run draw the same values, so a failure reported for a given round
  // repeats on every run.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Value-initializes a T and lets overload resolution choose a fill for it. Records, variants and
  // containers recurse into their members, so one call fills a whole nested reply.
  template <class T>
  T make() {
    T value{};
    fill(value);
    return value;
  }

 private:
  // Returns a uniform index in [0, n - 1]. Callers always pass n of at least 1; with 0, n - 1
  // would wrap to the largest size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  void fill(bool& v) { v = coin(); }
  void fill(std::uint8_t& v) { v = static_cast<std::uint8_t>(below(256)); }
  // Half the draws take an edge value. 127 and 128 straddle the step from one to two bytes in a
  // base-128 varint, and 0 and 0xFFFFFFFF are the extremes. The other half take a raw 32-bit draw.
  void fill(std::uint32_t& v) {
    static constexpr std::uint32_t edge[] = {0, 1, 127, 128, 300, 0xFFFFFFFF};
    v = coin() ? edge[below(std::size(edge))] : static_cast<std::uint32_t>(rng_());
  }
  void fill(std::uint64_t& v) {
    static constexpr std::uint64_t edge[] = {0, 1, 127, 128, 0xFFFFFFFF, UINT64_MAX};
    // mt19937 yields 32 bits per call, so two draws are joined into one 64-bit value, the first as
    // the high word.
    v = coin() ? edge[below(std::size(edge))] : (std::uint64_t{rng_()} << 32 | rng_());
  }
  void fill(std::int32_t& v) {
    static constexpr std::int32_t edge[] = {0, -1, 1, INT32_MIN, INT32_MAX};
    // Both signed extremes and -1 are listed, so sign handling in either encoding is exercised.
    v = coin() ? edge[below(std::size(edge))] : static_cast<std::int32_t>(rng_());
  }
  void fill(float& v) {
    // Finite values only: worker JSON carries a non-finite float as null, which reads back as no float.
    static constexpr float values[] = {0.0f,          -0.0f,           1.0f,       0.1f, -2.5f, 1e-5f,
                                       3.4028235e38f, 1.17549435e-38f, 16777217.0f};
    // Draws only from the fixed list, so every generated float is finite.
    v = values[below(std::size(values))];
  }
  void fill(std::string& v) {
    static const char* const texts[] = {"",
                                        "a",
                                        "user",
                                        "quote \" backslash \\",
                                        "line\nfeed\ttab\x01",
                                        "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
                                        "{\"json\":[1]}"};
    // The set covers the empty string, quotes and backslashes, control characters, non-ASCII bytes
    // and text that itself looks like JSON, all of which the JSON writer must escape or pass
    // through unchanged.
    v = texts[below(std::size(texts))];
  }
  // Drawn through the std::string overload, so shared text gets the same set of samples.
  void fill(codec::SharedText& v) {
    std::string text;
    fill(text);
    v = text;
  }
  void fill(codec::Size& v) { fill(v.value); }
  void fill(codec::Duration& v) {
    fill(v.secs);
    // Nanoseconds stay below one second. A reader carries any excess nanoseconds into the seconds,
    // so an unnormalized duration would not compare equal after a round trip.
    v.nanos = static_cast<std::uint32_t>(below(1'000'000'000));
  }
  void fill(codec::Uuid& v) {
    // Each of the Uuid's bytes is drawn separately.
    for (auto& b : v.bytes) fill(b);
  }
  void fill(codec::TokenRange& v) {
    fill(v.start);
    fill(v.end);
  }
  void fill(std::monostate&) {}
  void fill(ImagePatch& v) {
    // Patches hold 0 to 4 bytes, so empty patches are covered too.
    std::vector<std::uint8_t> b(below(5));
    for (auto& x : b) fill(x);
    v = ImagePatch(std::move(b));
  }
  void fill(Image& v) {
    // The wire keeps 8-bit RGB and RGBA as they are; other layouts come back converted.
    PixelLayout layout = coin() ? PixelLayout::Rgb8 : PixelLayout::Rgba8;
    // Width and height each fall in 1..3. The buffer size is width times height times the layout's
    // bytes per pixel, computed in size_t.
    std::uint32_t w = 1 + static_cast<std::uint32_t>(below(3)), h = 1 + static_cast<std::uint32_t>(below(3));
    std::vector<std::uint8_t> px(std::size_t{w} * h * bytes_per_pixel(layout));
    for (auto& x : px) fill(x);
    v = Image::from_pixels(w, h, layout, std::move(px));
  }
  template <class T>
  void fill(std::optional<T>& v) {
    // An optional is empty about half the time, so both the absent and the present encodings come
    // up.
    if (coin()) {
      fill(v.emplace());
    } else {
      v.reset();
    }
  }
  template <class T>
  void fill(std::vector<T>& v) {
    // Vectors get 0 to 3 elements, so empty lists are generated often.
    v.resize(below(4));
    for (auto& e : v) fill(e);
  }
  // Containers that model the codec's List concept have no resize, so they are cleared and grown
  // with emplace_back, filling each new element in place.
  template <class List>
    requires codec::detail::List<List>
  void fill(List& v) {
    v.clear();
    for (std::size_t n = below(4); n > 0; --n) fill(v.emplace_back());
  }
  template <class A, class B>
  void fill(std::pair<A, B>& v) {
    fill(v.first);
    fill(v.second);
  }
  // Walks the same member descriptors the codecs use. Each d.pointer is a member pointer, so every
  // declared field is filled and new fields are picked up without changes here.
  template <class T>
    requires codec::detail::Described<T>
  void fill(T& v) {
    boost::mp11::mp_for_each<codec::detail::members_t<T>>([&](auto d) { fill(v.*d.pointer); });
  }
  // Excludes Described types so that a record that also looks like a variant is filled field by
  // field through the overload above.
  template <class V>
    requires(codec::detail::VariantLike<V> && !codec::detail::Described<V>)
  void fill(V& v) {
    using Base = codec::detail::variant_base_t<V>;
    Base& b = v;
    constexpr std::size_t N = std::variant_size_v<Base>;
    // mp_with_index turns the runtime pick into a compile-time constant, which emplace<I>
    // requires. Unit cases carry no payload and are left as they are.
    boost::mp11::mp_with_index<N>(below(N), [&](auto I) {
      auto& c = b.template emplace<I>();
      if constexpr (!std::remove_cvref_t<decltype(c)>::is_unit) fill(codec::case_payload(c));
    });
  }

  // A single engine is shared by all fills, so the values depend on the order of the fill calls as
  // well as on the seed.
  std::mt19937 rng_;
};

// Checks both encodings in turn. A failed ASSERT returns only from this helper, so the test's loop
// goes on to the next round.
template <class T>
void expect_round_trips(const T& value, int round) {
  auto wire = codec::to_compact(value);
  ASSERT_TRUE(wire) << "round " << round;
  auto back = codec::from_compact<T>(*wire);
  ASSERT_TRUE(back) << "round " << round << ": " << back.error().name();
  // On a mismatch, the diagnostic form of the original value is printed to show what was lost.
  EXPECT_TRUE(*back == value) << "compact, round " << round << ": " << codec::debug_form(value);

  auto text = codec::to_json(value);
  ASSERT_TRUE(text) << "round " << round;
  auto read = codec::from_json<T>(*text);
  ASSERT_TRUE(read) << "round " << round << ": " << read.error().text() << "\n" << *text;
  EXPECT_TRUE(*read == value) << "json, round " << round << ": " << *text;
}

TEST(RoundTrip, GeneratedServerFrames) {
  Generator gen(20240611);
  // Each round generates a fresh top-level frame.
  for (int round = 0; round < 400; ++round) expect_round_trips(gen.make<ServerFrame>(), round);
}

TEST(RoundTrip, GeneratedRepliesAndEvents) {
  Generator gen(7);
  // The five types draw from one generator in a fixed order, so each value depends on every draw
  // made before it.
  for (int round = 0; round < 300; ++round) {
    expect_round_trips(gen.make<ResponseResult>(), round);
    expect_round_trips(gen.make<StreamResponse>(), round);
    expect_round_trips(gen.make<SSE>(), round);
    expect_round_trips(gen.make<CSE>(), round);
    expect_round_trips(gen.make<Ack>(), round);
  }
}

TEST(RoundTrip, EveryResponseCaseIsGenerated) {
  // Guards the generator itself: all 19 cases come up within as many rounds as the tests above use.
  Generator gen(7);
  // One slot per Response case, indexed by the variant's index(); the size must equal the case
  // count.
  std::vector<bool> seen(19);
  for (int round = 0; round < 300; ++round) seen[gen.make<Response>().index()] = true;
  // Fails if any case never came up in the 300 draws.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 19);
}

}  // namespace
}  // namespace velmora::protocol::testing
