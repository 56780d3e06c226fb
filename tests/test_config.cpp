// The fixed configuration and the Windows resources generated from the icon drawing.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstring>
#include <regex>

#include "bridge/app_config_build.h"
#include "test_support.h"

namespace mervo {
namespace {

// Each entry of resolved_permissions maps a command to the sites allowed to call it. The order is
// part of the check: index 0 is the local main window, index 1 the remote studio page pattern.
TEST(Configuration, ResolvesEveryCommandToTheMainWindowLocallyAndOnTheStudioPattern) {
  auto c = build_app_configuration();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identity.identifier, "com.mervo.studio");
  EXPECT_EQ(c->main_window.label, "main");
  EXPECT_EQ(c->main_window.width, 1400);
  EXPECT_EQ(c->main_window.min_height, 700);
  // The count is asserted before the loop, because a loop over an empty map would run no checks
  // and still pass.
  ASSERT_EQ(c->resolved_permissions.size(), 21u);
  for (const auto& [command, sites] : c->resolved_permissions) {
    // Fatal because the lines below index sites[0] and sites[1].
    ASSERT_EQ(sites.size(), 2u) << command;
    EXPECT_EQ(sites[0].window, "main");
    EXPECT_TRUE(sites[0].local);
    EXPECT_FALSE(sites[1].local);
    EXPECT_EQ(sites[1].remote_url_pattern, "http://127.0.0.1:*/studio/video");
  }
  EXPECT_EQ(config::kDesktopCommands.front(), "get_app_data_dir");
  EXPECT_EQ(config::kDesktopCommands.back(), "finish_export_stream");
}

#ifdef _WIN32
// The program's version record: the fixed part's product version as text ("0.1.42.0") and the
// text version of its string table.
std::pair<std::string, std::string> version_record_of(const std::wstring& program) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  std::vector<char> record(size);
  // A size of 0 means no version record could be found. The caller then gets two empty strings, so
  // its comparisons fail with a readable message.
  if (size == 0 || !GetFileVersionInfoW(program.c_str(), 0, size, record.data())) return {};
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block is the fixed part. The pointer returned points into record's bytes, so it must
  // not be used after record is gone.
  if (!VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) return {};
  const std::string numbers = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionLS));
  wchar_t* text = nullptr;
  // String values are filed under language and code page in hexadecimal. When this table or value
  // is absent, the numbers are still returned, with an empty text.
  if (!VerQueryValueW(record.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                      reinterpret_cast<void**>(&text), &length))
    return {numbers, ""};
  // wcsnlen stops at the terminating null but never reads past length. Narrowing each wide
  // character to one char is enough for digits and dots.
  return {numbers, std::string(text, text + wcsnlen(text, length))};
}
#endif

// The product version has one place, the project version: the program's configuration carries
// it, and on Windows so does the shipped program's version record.
TEST(Configuration, VersionIsTheProjectVersion) {
  EXPECT_EQ(config::kIdentity.version, MERVO_PROJECT_VERSION);
  EXPECT_EQ(config::kDevIdentity.version, MERVO_PROJECT_VERSION);
#ifdef _WIN32
  const auto [numbers, text] = version_record_of(std::filesystem::path(MERVO_STUDIO_EXE).wstring());
  // The project version has three parts and the fixed record has four, so the last is expected to
  // be 0.
  EXPECT_EQ(numbers, std::string(MERVO_PROJECT_VERSION) + ".0");
  EXPECT_EQ(text, MERVO_PROJECT_VERSION);
#endif
}

TEST(WindowsResources, IconGroupHoldsSix32BitImages) {
  const std::string ico =
      testing::read_file(std::string(MERVO_SOURCE_DIR) + "/config/windows/mervo-studio.ico");
  ASSERT_GE(ico.size(), 6u);
  // Reads a little-endian 16-bit number. The step through uint8_t keeps a byte of 0x80 or more
  // from turning negative and setting the high bits.
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(ico[at])) |
           static_cast<unsigned>(static_cast<uint8_t>(ico[at + 1])) << 8;
  };
  EXPECT_EQ(u16(2), 1u);  // icon
  ASSERT_EQ(u16(4), 6u);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    // Entries of 16 bytes follow a 6-byte header, so entry 2 starts at byte 38.
    const size_t entry = 6 + 16 * i;
    const unsigned width = static_cast<uint8_t>(ico[entry]);
    // One byte cannot hold 256, so the icon format writes that width as 0.
    EXPECT_EQ(width == 0 ? 256u : width, sizes[i]);
    EXPECT_EQ(u16(entry + 6), 32u) << "bits per pixel of entry " << i;
  }
  const std::string rc =
      testing::read_file(std::string(MERVO_SOURCE_DIR) + "/config/windows/mervo-studio.rc");
  EXPECT_NE(rc.find("32512 ICON \"mervo-studio.ico\""), std::string::npos);
  // Its version record takes the project version from the generated header, and has none of
  // its own.
  EXPECT_NE(rc.find("#include \"config/version.h\""), std::string::npos);
  EXPECT_NE(rc.find("FILEVERSION MERVO_VERSION_BINARY"), std::string::npos);
  EXPECT_NE(rc.find("\"ProductVersion\", MERVO_VERSION_TEXT"), std::string::npos);
  // Matches three numbers joined by dots or commas, such as 0.1.42 or 0,1,42, so a version typed
  // by hand into the resource script fails here.
  EXPECT_FALSE(std::regex_search(rc, std::regex("[0-9]+[.,] *[0-9]+[.,] *[0-9]+"))) << rc;
  const std::string manifest =
      testing::read_file(std::string(MERVO_SOURCE_DIR) + "/config/windows/mervo-studio.manifest");
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(manifest.find("6595b64144ccf1df"), std::string::npos);
}

}  // namespace
}  // namespace mervo
