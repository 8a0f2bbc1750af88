// The UI-thread queue runs on a plain GLib main context; no display is needed.
#include "backends/gtk/ui_queue.hpp"
#include "platform/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace lumora::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Iterates the default context until `done` or a deadline.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts destructions, so a test sees work freed whether or not it ran.
struct Tracker {
  std::atomic<int>* freed;
  explicit Tracker(std::atomic<int>* f) : freed(f) {}
  Tracker(const Tracker&) = delete;
  ~Tracker() { ++*freed; }
};

TEST(UiQueue, WorkPostedFromThreadsRunsOnTheUiThreadInOrderPerThread) {
  auto queue = std::make_shared<UiQueue>();
  const auto ui = std::this_thread::get_id();
  std::vector<int> seen;
  std::atomic<int> off_ui{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        queue->post([&, t, i] {
          if (std::this_thread::get_id() != ui) ++off_ui;
          seen.push_back(t * 1000 + i);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(pump_until([&] { return seen.size() == 200; }));
  EXPECT_EQ(off_ui, 0);
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : seen) {
      if (v / 1000 != t) continue;
      EXPECT_GT(v % 1000, last);
      last = v % 1000;
    }
  }
}

TEST(UiQueue, CallFromAWorkerWaitsForTheUiThreadsAnswer) {
  auto queue = std::make_shared<UiQueue>();
  const auto ui = std::this_thread::get_id();
  std::optional<int> got;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    got = queue->call<int>([&] { return std::this_thread::get_id() == ui ? 42 : -1; }, 0);
    finished = true;
  });
  ASSERT_TRUE(pump_until([&] { return finished.load(); }));
  worker.join();
  EXPECT_EQ(got, 42);
}

TEST(UiQueue, CallOnTheUiThreadRunsAtOnce) {
  auto queue = std::make_shared<UiQueue>();
  EXPECT_EQ(queue->call<int>([] { return 7; }, 0), 7);
}

TEST(UiQueue, CloseFreesPendingWorkAndReleasesWaitingCallers) {
  auto queue = std::make_shared<UiQueue>();
  std::atomic<int> freed{0};
  std::atomic<bool> ran{false};
  for (int i = 0; i < 3; ++i) {
    queue->post([&, tracker = std::make_shared<Tracker>(&freed)] { ran = true; });
  }
  std::atomic<int> answer{-1};
  std::thread waiter([&] { answer = queue->call<int>([] { return 1; }, 99); });
  // The waiter's work is pending once the context has four sources.
  ASSERT_TRUE(pump_until([&] { return g_main_context_pending(nullptr); }));
  std::this_thread::sleep_for(50ms);
  queue->close();
  waiter.join();
  EXPECT_EQ(answer, 99);
  EXPECT_FALSE(ran);
  EXPECT_EQ(freed, 3);

  // After close, posts are freed at once and calls answer the fallback.
  queue->post([tracker = std::make_shared<Tracker>(&freed)] {});
  EXPECT_EQ(freed, 4);
  std::thread late([&] { answer = queue->call<int>([] { return 1; }, 5); });
  late.join();
  EXPECT_EQ(answer, 5);
}

// The UI thread joins a worker (say, from a window-destroyed handler) while the worker waits in
// call() for the UI thread: stopping the Worker releases the wait instead of deadlocking.
TEST(UiQueue, StoppingAWorkerReleasesItsCallWithoutTheLoop) {
  auto queue = std::make_shared<UiQueue>();
  std::atomic<int> answered{0};
  std::atomic<int> last{0};
  Worker worker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      last = queue->call<int>([] { return 1; }, -1);
      ++answered;
    }
  });
  ASSERT_TRUE(pump_until([&] { return answered.load() > 10; }));
  std::this_thread::sleep_for(20ms);  // the worker is waiting again; nothing pumps now
  worker.stop_and_join();
  EXPECT_EQ(last, -1);
  // The call it gave up is still pending; running it now must not touch the worker's stack.
  ASSERT_TRUE(pump_until([&] { return !g_main_context_pending(nullptr); }));
  queue->close();
}

}  // namespace
}  // namespace lumora::platform::gtk
