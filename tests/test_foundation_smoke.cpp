/*
 * Asks for the app data folder twice under a temporary root, expecting a real directory and an
 * unchanged path.
 */
#include <gtest/gtest.h>

#include "main/app_data.h"
#include "test_support.h"

namespace mervo {
namespace {

TEST(AppDataDir, CreatedOnFirstCallAndSameOnSecond) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  auto first = get_app_data_dir(app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (tmp.path() / "data" / "com.mervo.studio").string());
  EXPECT_TRUE(std::filesystem::is_directory(*first));
  // Compares whole results, so an error once the folder exists fails too.
  EXPECT_EQ(get_app_data_dir(app), first);
}

}  // namespace
}  // namespace mervo
