// The Windows toolchain as the product uses it: C++23 library parts, the header-only and
// amalgamated libraries, and the wide-character Win32 calls, run under the test runner's Windows.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace {

std::expected<int, std::string> half(int value) {
  if (value % 2 != 0) return std::unexpected(fmt::format("{} is odd", value));
  return value / 2;
}

TEST(Toolchain, ExpectedAndFmt) {
  EXPECT_EQ(half(8), 4);
  EXPECT_EQ(half(7).error(), "7 is odd");
}

TEST(Toolchain, SimdjsonReadsWithItsSimdKernel) {
  simdjson::ondemand::parser parser;
  auto json = simdjson::padded_string(std::string_view(R"({"a":[1,2,3],"b":"\u00e9"})"));
  auto doc = parser.iterate(json);
  int64_t sum = 0;
  for (auto value : doc["a"].get_array()) sum += int64_t(value.get_int64());
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(std::string_view(doc["b"].get_string().value()), "\xc3\xa9");
  // Not the portable fallback: the build asks for SSE4.2/PCLMUL.
  EXPECT_NE(simdjson::get_active_implementation()->name(), "fallback");
}

TEST(Toolchain, NlohmannWrites) {
  nlohmann::ordered_json j{{"z", 1}, {"a", "\xc3\xa9"}};
  EXPECT_EQ(j.dump(), "{\"z\":1,\"a\":\"\xc3\xa9\"}");
}

TEST(Toolchain, WidePathsReachTheFileSystem) {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(length, 0u);
  const std::filesystem::path file =
      std::filesystem::path(temp) / (L"mervo-\u00e9-" + std::to_wstring(GetCurrentProcessId()));
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(DeleteFileW(file.c_str()));
}

}  // namespace
