// The fixed configuration and the Windows resources generated from the icon drawing.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/app_config_build.h"
#include "test_support.h"

namespace mervo {
namespace {

TEST(Configuration, ResolvesEveryCommandToTheMainWindowLocallyAndOnTheStudioPattern) {
  auto c = build_app_configuration();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identity.identifier, "com.mervo.studio");
  EXPECT_EQ(c->main_window.label, "main");
  EXPECT_EQ(c->main_window.width, 1400);
  EXPECT_EQ(c->main_window.min_height, 700);
  ASSERT_EQ(c->resolved_permissions.size(), 21u);
  for (const auto& [command, sites] : c->resolved_permissions) {
    ASSERT_EQ(sites.size(), 2u) << command;
    EXPECT_EQ(sites[0].window, "main");
    EXPECT_TRUE(sites[0].local);
    EXPECT_FALSE(sites[1].local);
    EXPECT_EQ(sites[1].remote_url_pattern, "http://127.0.0.1:*/studio/video");
  }
  EXPECT_EQ(config::kDesktopCommands.front(), "get_app_data_dir");
  EXPECT_EQ(config::kDesktopCommands.back(), "finish_export_stream");
}

TEST(WindowsResources, IconGroupHoldsSix32BitImages) {
  const std::string ico =
      testing::read_file(std::string(MERVO_SOURCE_DIR) + "/config/windows/mervo-studio.ico");
  ASSERT_GE(ico.size(), 6u);
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(ico[at])) |
           static_cast<unsigned>(static_cast<uint8_t>(ico[at + 1])) << 8;
  };
  EXPECT_EQ(u16(2), 1u);  // icon
  ASSERT_EQ(u16(4), 6u);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    const size_t entry = 6 + 16 * i;
    const unsigned width = static_cast<uint8_t>(ico[entry]);
    EXPECT_EQ(width == 0 ? 256u : width, sizes[i]);
    EXPECT_EQ(u16(entry + 6), 32u) << "bits per pixel of entry " << i;
  }
  const std::string rc =
      testing::read_file(std::string(MERVO_SOURCE_DIR) + "/config/windows/mervo-studio.rc");
  EXPECT_NE(rc.find("32512 ICON \"mervo-studio.ico\""), std::string::npos);
  EXPECT_NE(rc.find("MERVO_VERSION_TEXT \"0.1.42\""), std::string::npos);
  const std::string manifest =
      testing::read_file(std::string(MERVO_SOURCE_DIR) + "/config/windows/mervo-studio.manifest");
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(manifest.find("6595b64144ccf1df"), std::string::npos);
}

}  // namespace
}  // namespace mervo
