// The window thread's task queue: order, one wake-up per busy spell, and slices that let the
// event loop have a turn. The loop is played here by the test's own calls to run_slice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/task_queue.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;
using platform::TaskQueue;

constexpr auto kWhole = 3600s;  // a slice that never ends before the queue is empty

TEST(TaskQueue, OneWakeUpForEveryTaskUntilTheQueueRunsEmpty) {
  TaskQueue queue;
  std::atomic<int> wake_ups = 0;
  auto wake = [&] {
    ++wake_ups;
    return true;
  };
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::vector<int>> ran(kThreads);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(queue.push([&ran, t, i] { ran[t].push_back(i); }, wake));
    });
  for (auto& p : posters) p.join();
  EXPECT_EQ(wake_ups, 1);

  // A task that a running task pushes runs in the same slice, without a wake-up of its own.
  bool inner_ran = false;
  ASSERT_TRUE(queue.push([&] { ASSERT_TRUE(queue.push([&] { inner_ran = true; }, wake)); }, wake));
  EXPECT_FALSE(queue.run_slice(kWhole));
  EXPECT_TRUE(inner_ran);
  EXPECT_EQ(wake_ups, 1);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ran[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(ran[t][i], i) << "thread " << t;
  }

  // Found empty: the next task wakes the thread again.
  ASSERT_TRUE(queue.push([] {}, wake));
  EXPECT_EQ(wake_ups, 2);
  EXPECT_FALSE(queue.run_slice(kWhole));
}

TEST(TaskQueue, ASliceEndsWhenItsTimeIsUpAndTheRestRunsInTheNext) {
  TaskQueue queue;
  int wake_ups = 0;
  auto wake = [&] {
    ++wake_ups;
    return true;
  };
  std::vector<int> ran;
  for (int i = 0; i < 10; ++i)
    queue.push(
        [&ran, i] {
          std::this_thread::sleep_for(3ms);
          ran.push_back(i);
        },
        wake);
  EXPECT_TRUE(queue.run_slice(5ms));
  EXPECT_GE(ran.size(), 1u);
  EXPECT_LT(ran.size(), 10u);
  // The wake-up is still pending while tasks remain: a push asks for none.
  queue.push([&ran] { ran.push_back(10); }, wake);
  EXPECT_EQ(wake_ups, 1);
  EXPECT_FALSE(queue.run_slice(kWhole));
  ASSERT_EQ(ran.size(), 11u);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(ran[i], i);
}

TEST(TaskQueue, AWakeUpThatFailsDropsItsTaskAndClearDropsTheRest) {
  TaskQueue queue;
  bool wake_works = false;
  int ran = 0;
  EXPECT_FALSE(queue.push([&] { ++ran; }, [&] { return wake_works; }));
  EXPECT_FALSE(queue.run_slice(kWhole));
  EXPECT_EQ(ran, 0);

  wake_works = true;
  int wake_ups = 0;
  auto wake = [&] {
    ++wake_ups;
    return true;
  };
  EXPECT_TRUE(queue.push([&] { ++ran; }, wake));
  EXPECT_TRUE(queue.push([&] { ++ran; }, wake));
  queue.clear();
  EXPECT_FALSE(queue.run_slice(kWhole));
  EXPECT_EQ(ran, 0);
  // Cleared: the next push wakes the thread again.
  EXPECT_TRUE(queue.push([&] { ++ran; }, wake));
  EXPECT_EQ(wake_ups, 2);
  EXPECT_FALSE(queue.run_slice(kWhole));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace mervo
