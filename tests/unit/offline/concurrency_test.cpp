/*
 * Stresses the offline queue from five threads that share one platform object: four writers and
 * one reader. The threads report failed calls through an atomic counter, and the expectations run
 * on the main thread after the joins. The last check reads queue.json itself and compares its ids
 * with a list worked out from the loop bounds.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fixture.hpp"
#include "offline/commands.hpp"

namespace lumora::offline {
namespace {

using testing::OfflineTest;

// Writers add their own entries and one shared set, then withdraw half of their own, all at once
// with readers polling: afterwards every surviving entry is queued exactly once.
TEST_F(OfflineTest, ConcurrentAddsAndRemovesLoseNothing) {
  plant_pass();
  constexpr int kWriters = 4, kEach = 30, kShared = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int k = 0; k < kEach; ++k) {
        const auto id = "w" + std::to_string(w) + "-" + std::to_string(k);
        if (!offline_add(platform, entry(id))) ++failures;
        if (k < kShared && !offline_add(platform, entry("shared-" + std::to_string(k)))) ++failures;
        // Each odd k withdraws the entry added just before it: k = 1 removes w0-0 for writer 0, so
        // 15 odd ids per writer survive.
        if (k % 2 == 1) {
          const auto previous = "w" + std::to_string(w) + "-" + std::to_string(k - 1);
          if (!offline_remove(platform, {previous})) ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      auto q = offline_queue(platform);
      auto s = offline_status(platform);
      if (!q || !s || s->at("queue_count").as_int64() < 0) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // A multiset keeps repeats, so a shared id queued twice would fail the comparison. It expects 4
  // * 15 + 10 = 70 ids.
  std::multiset<std::string> queued;
  const auto queue = parsed("queue.json");
  for (const auto& r : queue.as_array()) queued.emplace(r.at("id").as_string());
  std::multiset<std::string> expected;
  for (int w = 0; w < kWriters; ++w)
    for (int k = 1; k < kEach; k += 2)
      expected.insert("w" + std::to_string(w) + "-" + std::to_string(k));
  for (int k = 0; k < kShared; ++k) expected.insert("shared-" + std::to_string(k));
  EXPECT_EQ(queued, expected);
}

}  // namespace
}  // namespace lumora::offline
