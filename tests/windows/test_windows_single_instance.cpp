// The instance lock of the Windows layer (a named mutex per app data folder) and the raise
// request that a later launch sends its holder (a registered message to a message-only window).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/single_instance.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsSingleInstance, OneHolderPerFolderWhateverItsCase) {
  testing::TempFolder folder;
  const auto dir = folder.path() / "com.mervo.studio";
  auto first = acquire_instance_lock(dir);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  auto second = acquire_instance_lock(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  auto other_case = acquire_instance_lock(folder.path() / "COM.MERVO.STUDIO");
  ASSERT_TRUE(other_case);
  EXPECT_EQ(*other_case, nullptr);
  // Another folder has a lock of its own.
  auto other = acquire_instance_lock(folder.path() / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, nullptr);
  // Released with its holder.
  first->reset();
  auto again = acquire_instance_lock(dir);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, nullptr);
}

TEST(WindowsSingleInstance, RaiseRequestsReachTheHolder) {
  testing::TempFolder folder;
  const auto dir = folder.path() / "com.mervo.studio";
  auto lock = acquire_instance_lock(dir);
  ASSERT_TRUE(lock && *lock);
  std::atomic<int> raised{0};
  // A request sent before the holder answers is taken once it does.
  std::thread early([&] { EXPECT_TRUE(request_raise(dir, 10s)); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*lock)->answer_raise_requests([&] { ++raised; }));
  early.join();
  EXPECT_EQ(raised.load(), 1);
  EXPECT_TRUE(request_raise(dir, 10s));
  EXPECT_EQ(raised.load(), 2);
  // Nobody answers for another folder.
  auto unanswered = request_raise(folder.path() / "other", 200ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind, ErrorKind::timeout);
  // Once the holder is gone nobody answers either.
  lock->reset();
  EXPECT_FALSE(request_raise(dir, 200ms));
}

}  // namespace
}  // namespace mervo::platform
