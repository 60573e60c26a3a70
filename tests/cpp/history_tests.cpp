// NodeHistory and NeighbourSet: membership through the scan, table and bitmap
// indexes.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// Size, items in first-insertion order, membership of every node of the
// universe, and the bitmap's bits whenever one is kept.
testing::AssertionResult matches(const NodeHistory &history,
                                 const std::vector<node_index> &order,
                                 const std::vector<char> &member) {
  if (history.size() != order.size()) {
    return testing::AssertionFailure()
           << "size " << history.size() << ", expected " << order.size();
  }
  if (!std::equal(order.begin(), order.end(), history.items().begin(),
                  history.items().end())) {
    return testing::AssertionFailure() << "items not in insertion order";
  }
  for (node_index v = 0; v < member.size(); ++v) {
    if (history.contains(v) != (member[v] != 0)) {
      return testing::AssertionFailure()
             << "contains(" << v << ") is " << history.contains(v);
    }
  }
  const std::span<const node_index> bitmap = history.bitmap();
  if (!bitmap.empty()) {
    const std::size_t words = (member.size() + 31) / 32;
    if (bitmap.size() != words) {
      return testing::AssertionFailure()
             << "bitmap of " << bitmap.size() << " words, expected " << words;
    }
    for (std::size_t v = 0; v < 32 * words; ++v) {
      const bool bit = ((bitmap[v / 32] >> (v % 32)) & 1U) != 0;
      const bool expected = v < member.size() && member[v] != 0;
      if (bit != expected) {
        return testing::AssertionFailure() << "bitmap bit " << v << " wrong";
      }
    }
  }
  return testing::AssertionSuccess();
}

bool is_checkpoint(std::size_t size) {
  if (size <= 40) {
    return true;
  }
  // Around every doubling of the capacity, where the index is rebuilt.
  for (std::size_t power = 32; power <= (std::size_t{1} << 20U); power *= 2) {
    if (size + 1 >= power && size <= power + 1) {
      return true;
    }
  }
  return false;
}

// Nodes whose home slot in a table of 64 slots is `home`: from the last
// one, their probes wrap around to the first; from the eighth last, a run
// of eight slots ends at the table's end before they wrap.
std::vector<node_index> colliding_nodes(std::size_t count, std::size_t universe,
                                        std::size_t home = 63) {
  std::vector<node_index> result;
  for (node_index v = 0; v < universe && result.size() < count; ++v) {
    if (NodeHistory::home_slot(v, 64) == home) {
      result.push_back(v);
    }
  }
  return result;
}

class NodeHistoryTest : public testing::TestWithParam<std::size_t> {};

// Through the scan, table and bitmap indexes, against a set model: sequences
// with repeats, the whole universe (a hub), from the top down, and nodes
// that collide in the table.
TEST_P(NodeHistoryTest, MatchesSetModelAcrossIndexChanges) {
  const std::size_t universe = GetParam();
  std::mt19937 generator(static_cast<std::uint32_t>(universe));
  std::vector<std::pair<std::string, std::vector<node_index>>> sequences;
  {
    std::uniform_int_distribution<node_index> pick(
        0, static_cast<node_index>(universe - 1));
    std::vector<node_index> nodes;
    for (std::size_t k = 0; k < std::min<std::size_t>(3 * universe, 3000);
         ++k) {
      nodes.push_back(pick(generator));
    }
    sequences.emplace_back("random with repeats", std::move(nodes));
  }
  if (universe <= 5000) {
    std::vector<node_index> nodes(universe);
    std::iota(nodes.begin(), nodes.end(), node_index{0});
    std::shuffle(nodes.begin(), nodes.end(), generator);
    nodes.insert(nodes.end(), nodes.begin(),
                 nodes.begin() + static_cast<std::ptrdiff_t>(universe / 2));
    sequences.emplace_back("whole universe", std::move(nodes));
  }
  {
    std::vector<node_index> nodes;
    for (std::size_t k = 0; k < std::min<std::size_t>(universe, 3000); ++k) {
      nodes.push_back(static_cast<node_index>(universe - 1 - k));
    }
    sequences.emplace_back("descending", std::move(nodes));
  }
  {
    std::vector<node_index> nodes = colliding_nodes(60, universe);
    if (nodes.size() > 20) {
      const std::vector<node_index> again = nodes;
      nodes.insert(nodes.end(), again.begin(), again.end());
      sequences.emplace_back("colliding", std::move(nodes));
    }
  }
  {
    // Up to 32 items the table has 64 slots: these fill its last eight and
    // wrap, and every lookup homed there passes the table's end.
    std::vector<node_index> nodes = colliding_nodes(30, universe, 56);
    if (nodes.size() > 20) {
      sequences.emplace_back("colliding at the end", std::move(nodes));
    }
  }

  for (const auto &[name, nodes] : sequences) {
    SCOPED_TRACE(name);
    HistoryStore store;
    NodeHistory history;
    std::vector<node_index> order;
    std::vector<char> member(universe, 0);
    ASSERT_TRUE(matches(history, order, member));
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const node_index v = nodes[k];
      const bool fresh = member[v] == 0;
      ASSERT_EQ(history.insert(v, universe, store), fresh)
          << "insert " << k << " of " << v;
      if (fresh) {
        member[v] = 1;
        order.push_back(v);
      }
      ASSERT_EQ(history.size(), order.size());
      if (fresh && is_checkpoint(order.size())) {
        ASSERT_TRUE(matches(history, order, member))
            << "after " << order.size() << " nodes";
      }
    }
    ASSERT_TRUE(matches(history, order, member)) << "at the end";
    // A hub linked to a whole large universe keeps a bitmap, far smaller
    // than a table of its items.
    if (order.size() == universe && universe >= 1000) {
      EXPECT_FALSE(history.bitmap().empty());
    }
    // A moved history keeps everything.
    NodeHistory moved(std::move(history));
    ASSERT_TRUE(matches(moved, order, member)) << "after a move";
  }
}

INSTANTIATE_TEST_SUITE_P(UniverseSizes, NodeHistoryTest,
                         testing::Values(1, 2, 17, 31, 32, 33, 64, 65, 1000,
                                         1025, 4096, 100000));

// The first items are kept in the object itself, later ones on the heap:
// moves and move assignments in both directions carry every item over and
// leave an empty history that takes new items.
TEST(NodeHistoryMoveTest, KeepsItemsOnEitherSideOfTheInlineLimit) {
  constexpr std::size_t kUniverse = 50;
  HistoryStore store;
  const auto filled = [&store](std::size_t count, node_index first) {
    NodeHistory history;
    for (std::size_t k = 0; k < count; ++k) {
      history.insert(static_cast<node_index>(first + 3 * k), kUniverse, store);
    }
    return history;
  };
  const auto expect_items = [](const NodeHistory &history, std::size_t count,
                               node_index first) {
    std::vector<node_index> order;
    std::vector<char> member(kUniverse, 0);
    for (std::size_t k = 0; k < count; ++k) {
      order.push_back(static_cast<node_index>(first + 3 * k));
      member[order.back()] = 1;
    }
    return matches(history, order, member);
  };
  for (std::size_t size = 0; size <= 6; ++size) {
    for (std::size_t other = 0; other <= 6; other += 3) {
      SCOPED_TRACE("size " + std::to_string(size) + ", assigned over " +
                   std::to_string(other));
      NodeHistory source = filled(size, 1);
      NodeHistory moved(std::move(source));
      EXPECT_TRUE(expect_items(moved, size, 1));
      NodeHistory target = filled(other, 2);
      target = std::move(moved);
      EXPECT_TRUE(expect_items(target, size, 1));
      // Moved-from histories are empty and usable again.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      for (NodeHistory *left : {&source, &moved}) {
        EXPECT_TRUE(expect_items(*left, 0, 0));
        for (std::size_t k = 0; k < 5; ++k) {
          EXPECT_TRUE(left->insert(static_cast<node_index>(1 + 3 * k),
                                   kUniverse, store));
        }
        EXPECT_TRUE(expect_items(*left, 5, 1));
      }
      EXPECT_TRUE(expect_items(target, size, 1));
    }
  }
}

// Many histories grown together on several threads from one store: the
// blocks given back as they grow are taken again by others, on whichever
// thread, so a block handed out twice or cut across another shows as a
// history that lost or gained items. The sizes reach the hubs' large
// blocks, both tables and bitmaps.
TEST(HistoryStoreTest, HistoriesGrownTogetherKeepTheirOwnItems) {
  for (const std::size_t universe : {300U, 200000U}) {
    SCOPED_TRACE("universe " + std::to_string(universe));
    constexpr std::size_t kHistories = 600;
    constexpr std::size_t kRounds = 12;
    HistoryStore store;
    std::vector<NodeHistory> histories(kHistories);
    std::vector<std::vector<node_index>> orders(kHistories);
    std::vector<std::vector<char>> members(kHistories,
                                           std::vector<char>(universe, 0));
    for (std::size_t round = 0; round < kRounds; ++round) {
      tbb::parallel_for(std::size_t{0}, kHistories, [&](std::size_t h) {
        // History h takes about h / 6 new items a round: from none to a
        // hub of some 1,200.
        std::mt19937 generator(static_cast<unsigned>(round * kHistories + h));
        std::uniform_int_distribution<node_index> pick(
            0, static_cast<node_index>(universe - 1));
        for (std::size_t k = 0; k < h / 6; ++k) {
          const node_index v = pick(generator);
          const bool fresh = members[h][v] == 0;
          if (histories[h].insert(v, universe, store) != fresh) {
            ADD_FAILURE() << "history " << h << ", insert of " << v;
          }
          if (fresh) {
            members[h][v] = 1;
            orders[h].push_back(v);
          }
        }
      });
    }
    for (std::size_t h = 0; h < kHistories; ++h) {
      ASSERT_TRUE(matches(histories[h], orders[h], members[h]))
          << "history " << h;
    }
  }
}

// The store's blocks themselves, small and large, taken and given back in
// a shuffled order: every live block keeps the mark written into it, so a
// block handed out twice, or cut across another, shows as a changed mark.
TEST(HistoryStoreTest, LiveBlocksNeverOverlap) {
  HistoryStore store;
  std::mt19937 generator(11);
  std::uniform_int_distribution<std::size_t> size_of(4, 3000);
  struct Live {
    node_index *block;
    std::size_t words;
    node_index mark;
  };
  std::vector<Live> live;
  const auto intact = [](const Live &l) {
    return std::all_of(l.block, l.block + l.words,
                       [&](node_index w) { return w == l.mark; });
  };
  for (node_index mark = 0; mark < 20000; ++mark) {
    if (!live.empty() && generator() % 3 == 0) {
      const std::size_t k = generator() % live.size();
      ASSERT_TRUE(intact(live[k])) << "block " << live[k].mark;
      store.release(live[k].block, live[k].words);
      live[k] = live.back();
      live.pop_back();
    }
    const std::size_t words = size_of(generator);
    node_index *block = store.allocate(words);
    std::fill_n(block, words, mark);
    live.push_back({block, words, mark});
  }
  for (const Live &l : live) {
    ASSERT_TRUE(intact(l)) << "block " << l.mark;
  }
}

// One set reassigned from list to list, as plans are reused from batch to
// batch: membership must follow the current list only.
TEST(NeighbourSetTest, MatchesSortedListAcrossReassignments) {
  std::mt19937 generator(5);
  NeighbourSet set;
  const std::vector<node_index> colliding = colliding_nodes(40, 200000);
  for (const std::size_t size : std::initializer_list<std::size_t>{
           0,   1,    2, 7, 8, 9,  15, 16,  17, 33,
           100, 1000, 8, 9, 3, 40, 0,  500, 20, 1}) {
    for (const bool collide : {false, true}) {
      std::vector<node_index> sorted;
      const std::size_t span = 4 * size + 10;
      if (collide && size <= colliding.size()) {
        sorted.assign(colliding.begin(),
                      colliding.begin() + static_cast<std::ptrdiff_t>(size));
      } else {
        std::set<node_index> chosen;
        std::uniform_int_distribution<node_index> pick(
            0, static_cast<node_index>(span - 1));
        while (chosen.size() < size) {
          chosen.insert(pick(generator));
        }
        sorted.assign(chosen.begin(), chosen.end());
      }
      const node_index top =
          std::max<node_index>(static_cast<node_index>(span),
                               sorted.empty() ? 0 : sorted.back() + 2);
      // A universe just above the nodes tested takes a bitmap for the
      // larger lists, a large one a table.
      for (const std::size_t universe :
           {std::size_t{top}, std::size_t{1} << 24U}) {
        set.assign(sorted, universe);
        ASSERT_TRUE(std::equal(sorted.begin(), sorted.end(),
                               set.items().begin(), set.items().end()));
        for (node_index v = 0; v < top; ++v) {
          ASSERT_EQ(set.contains(v),
                    std::binary_search(sorted.begin(), sorted.end(), v))
              << "size " << size << " node " << v << " universe " << universe;
        }
      }
    }
  }
}

} // namespace
