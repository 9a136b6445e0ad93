// The containers behind threads and turns: the shared list against a plain vector at every tree
// shape, the sharing its copies promise, the release of every element; the small vector in place
// and on the heap; the shared text, its copies and its forms.
#include "codec/api.hpp"
#include "codec/codec.hpp"
#include "codec/shared_list.hpp"
#include "codec/shared_text.hpp"
#include "codec/small_vector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velmora::codec {
namespace {

/// A value that counts its live instances, so that a leak or a double release shows.
struct Counted {
  static inline std::atomic<int> live{0};
  int value = 0;
  explicit Counted(int v = 0) : value(v) { ++live; }
  Counted(const Counted& other) : value(other.value) { ++live; }
  Counted(Counted&& other) noexcept : value(other.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
  bool operator==(const Counted&) const = default;
};

template <class List>
std::vector<int> values_of(const List& list) {
  std::vector<int> out;
  for (const auto& e : list) out.push_back(e.value);
  return out;
}

void expect_same(const SharedList<Counted>& list, const std::vector<int>& model, const std::string& what) {
  ASSERT_EQ(list.size(), model.size()) << what;
  EXPECT_EQ(values_of(list), model) << what;
  for (std::size_t i = 0; i < model.size(); i += 1 + i / 7)
    ASSERT_EQ(list[i].value, model[i]) << what << " @" << i;
  if (!model.empty()) EXPECT_EQ(list.back().value, model.back()) << what;
  EXPECT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(model.size())) << what;
}

// Lengths at the edges of the tail, of the first and second tree levels and of the root's growth.
constexpr std::size_t kEdges[] = {0, 1, 31, 32, 33, 63, 64, 65, 1023, 1024, 1055, 1056, 1057, 32800, 33825};

TEST(SharedList, MatchesAVectorAtEveryShape) {
  {
    SharedList<Counted> list;
    std::vector<int> model;
    for (std::size_t n = 0; n <= 33825; ++n) {
      if (std::find(std::begin(kEdges), std::end(kEdges), n) != std::end(kEdges))
        expect_same(list, model, "pushed " + std::to_string(n));
      list.push_back(Counted(static_cast<int>(n)));
      model.push_back(static_cast<int>(n));
    }
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(SharedList, CopiesShareElementsAndForkIndependently) {
  {
    SharedList<Counted> base;
    std::vector<int> model;
    for (std::size_t n : kEdges) {
      while (model.size() < n) {
        base.emplace_back(static_cast<int>(model.size()));
        model.push_back(static_cast<int>(model.size()));
      }
      // Two appends to copies of the same list (a fork), then to the first again.
      SharedList<Counted> a = base, b = base;
      a.push_back(Counted(-1));
      b.push_back(Counted(-2));
      SharedList<Counted> a2 = a;
      a2.push_back(Counted(-3));
      auto with = [&](std::vector<int> tail) {
        std::vector<int> out = model;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
      };
      const std::string what = "at " + std::to_string(n);
      expect_same(base, model, what);
      expect_same(a, with({-1}), what);
      expect_same(b, with({-2}), what);
      expect_same(a2, with({-1, -3}), what);
      for (std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
        if (i >= n) continue;
        EXPECT_EQ(&a[i], &base[i]) << what;
        EXPECT_EQ(&b[i], &base[i]) << what;
      }
      EXPECT_EQ(&a2[n], &a[n]) << what;
    }
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(SharedList, EditEachReplacesOnlyWhatItEdits) {
  // Which elements an edit changes, at sizes within the tail, across one full leaf and over a tree.
  struct Case {
    const char* what;
    bool (*edits)(int index, int size);
  };
  const Case cases[] = {
      {"none", [](int, int) { return false; }},
      {"the first", [](int i, int) { return i == 0; }},
      {"the last", [](int i, int n) { return i == n - 1; }},
      {"every third", [](int i, int) { return i % 3 == 0; }},
      {"from the middle on", [](int i, int n) { return i >= n / 2; }},
      {"all", [](int, int) { return true; }},
  };
  for (const Case& c : cases) {
    for (int n : {1, 32, 33, 100, 1100}) {
      const std::string what = std::string(c.what) + " of " + std::to_string(n);
      {
        SharedList<Counted> list;
        for (int i = 0; i < n; ++i) list.emplace_back(i);
        SharedList<Counted> edited = list;
        int changed = 0, asked = 0;
        edited.edit_each(
            [&](const Counted& e) {
              EXPECT_EQ(e.value, asked++) << what;  // once per element, in order
              return c.edits(e.value, n);
            },
            [&](Counted& copy) {
              ++changed;
              copy.value = -copy.value - 1;
            });
        EXPECT_EQ(asked, n) << what;
        ASSERT_EQ(edited.size(), static_cast<std::size_t>(n)) << what;
        for (int i = 0; i < n; ++i) {
          const bool edits = c.edits(i, n);
          EXPECT_EQ(list[i].value, i) << what;
          EXPECT_EQ(edited[i].value, edits ? -i - 1 : i) << what << " at " << i;
          EXPECT_EQ(&edited[i] == &list[i], !edits) << what << " at " << i;
        }
        EXPECT_EQ(Counted::live, n + changed) << what;
        // The edited list is a list of its own: appending to it leaves the original as it was.
        edited.emplace_back(-5);
        EXPECT_EQ(list.size(), static_cast<std::size_t>(n)) << what;
        EXPECT_EQ(edited.back().value, -5) << what;
      }
      EXPECT_EQ(Counted::live, 0) << what;
    }
  }
}

TEST(SharedList, ConstructionForms) {
  SharedList<Counted> from_init{Counted(1), Counted(2)};
  std::vector<Counted> items(40, Counted(7));
  SharedList<Counted> from_vector(items);
  SharedList<Counted> moved(std::move(from_init));
  EXPECT_EQ(values_of(moved), (std::vector<int>{1, 2}));
  EXPECT_TRUE(from_init.empty());
  EXPECT_EQ(from_vector.size(), 40u);
  EXPECT_EQ(from_vector, SharedList<Counted>(items.begin(), items.end()));
  EXPECT_NE(from_vector, moved);
  from_vector = moved;
  EXPECT_EQ(from_vector, moved);
  from_vector.clear();
  EXPECT_TRUE(from_vector.empty());
  EXPECT_EQ(from_vector.begin(), from_vector.end());
}

// Copies dropped on other threads while this one keeps appending: every element is released once.
TEST(SharedList, CopiesReleasedOnOtherThreads) {
  {
    SharedList<Counted> list;
    std::vector<std::thread> threads;
    for (int round = 0; round < 8; ++round) {
      std::vector<SharedList<Counted>> copies;
      for (int i = 0; i < 200; ++i) {
        list.emplace_back(round * 1000 + i);
        copies.push_back(list);
      }
      threads.emplace_back([copies = std::move(copies)]() mutable {
        std::mt19937 rng(7);
        std::shuffle(copies.begin(), copies.end(), rng);
        copies.clear();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(list.size(), 1600u);
    EXPECT_EQ(list[1599].value, 7199);
    EXPECT_EQ(Counted::live, 1600);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(SmallVector, InPlaceAndOnTheHeap) {
  {
    using V = SmallVector<Counted, 1>;
    V one{Counted(1)};
    EXPECT_EQ(one.capacity(), 1u);
    const Counted* in_place = one.data();
    EXPECT_TRUE(reinterpret_cast<const char*>(in_place) >= reinterpret_cast<const char*>(&one) &&
                reinterpret_cast<const char*>(in_place) < reinterpret_cast<const char*>(&one + 1));
    V many = one;
    for (int i = 2; i <= 5; ++i) many.push_back(many[0]);  // an own element while the buffer grows
    EXPECT_EQ(values_of(many), (std::vector<int>{1, 1, 1, 1, 1}));
    many.emplace_back(9);
    const Counted* heap = many.data();
    V moved = std::move(many);
    EXPECT_EQ(moved.data(), heap);
    EXPECT_TRUE(many.empty());
    V moved_one = std::move(one);
    EXPECT_EQ(values_of(moved_one), (std::vector<int>{1}));
    EXPECT_EQ(V(std::vector<Counted>{Counted(1), Counted(1), Counted(1), Counted(1), Counted(1), Counted(9)}),
              moved);
    moved = moved_one;
    EXPECT_EQ(moved, moved_one);
    moved_one = V{Counted(3), Counted(4)};
    EXPECT_EQ(values_of(moved_one), (std::vector<int>{3, 4}));
    EXPECT_THROW(moved_one.at(2), std::out_of_range);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(SharedText, CopiesShareTheCharactersAndTheFormsAreTheStrings) {
  for (std::string text : {std::string(), std::string("a"), std::string("quote \" and \u00e9"), std::string(300, 'x')}) {
    SharedText shared(text);
    SharedText copy = shared;
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(copy.view().data(), shared.view().data());  // held once
    EXPECT_EQ(copy.size(), text.size());
    EXPECT_EQ(copy.empty(), text.empty());
    EXPECT_TRUE(copy == SharedText(std::string(text)));  // equal by content
    EXPECT_EQ(to_json(shared).value(), to_json(text).value());
    EXPECT_EQ(to_compact(shared).value(), to_compact(text).value());
    EXPECT_EQ(debug_form(shared), debug_form(text));
    auto back = from_compact<SharedText>(to_compact(text).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view(), text);
    SharedText moved = std::move(shared);
    EXPECT_EQ(moved.view(), text);
    std::string appended = "<";
    appended += moved;
    EXPECT_EQ(appended, "<" + text);
  }
}

}  // namespace
}  // namespace velmora::codec
