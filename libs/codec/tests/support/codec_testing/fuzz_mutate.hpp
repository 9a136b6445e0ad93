// Mutation of seed inputs for the randomised readers' tests (codec, protocol frames, platform replies).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <random>

namespace velmora::codec::testing {

/// One to four random edits of `data`: a byte changed, removed or inserted, a JSON token inserted, the
/// text cut, or a piece of it repeated elsewhere.
template <class Bytes>
Bytes mutate(Bytes data, std::mt19937_64& rng) {
  static const char* tokens[] = {"{",    "}", "[", "]",     ",",   ":",    "\"", "\\",
                                 "null", "-", "0", "1e400", "\\u", "\xff", " "};
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    std::size_t at = data.empty() ? 0 : rng() % (data.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!data.empty() && at < data.size()) data[at] = static_cast<typename Bytes::value_type>(rng());
        break;
      case 1:
        if (!data.empty() && at < data.size()) data.erase(data.begin() + at);
        break;
      case 2:
        data.insert(data.begin() + at, static_cast<typename Bytes::value_type>(rng()));
        break;
      case 3: {
        const char* t = tokens[rng() % std::size(tokens)];
        data.insert(data.begin() + at, t, t + std::strlen(t));
        break;
      }
      case 4:
        data.resize(at);
        break;
      case 5:
        if (!data.empty()) {
          std::size_t from = rng() % data.size();
          std::size_t len = std::min<std::size_t>(rng() % 16, data.size() - from);
          Bytes piece(data.begin() + from, data.begin() + from + len);
          data.insert(data.begin() + at, piece.begin(), piece.end());
        }
        break;
    }
  }
  return data;
}

}  // namespace velmora::codec::testing
