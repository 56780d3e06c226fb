// The strict JSON reader accepts only valid JSON documents as a whole: a value under a key no
// reader asks for is checked as strictly as a value that is read.
#include <gtest/gtest.h>

#include <string>

#include "bridge/json_reader.h"

namespace mervo::json {
namespace {

// Reads the string under "name" and skips every other member.
std::expected<std::string, Error> read_name(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto root = (*doc)->root();
  if (!root) return std::unexpected(root.error());
  std::string name;
  static constexpr std::array<std::string_view, 1> keys{"name"};
  auto r = read_object(*root, keys, [&](size_t, od::value& v) -> std::expected<void, Error> {
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    name = *s;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return name;
}

TEST(JsonReader, SkippedValuesMustBeValidJson) {
  struct Case {
    const char* skipped;
    bool valid;
  } cases[] = {
      // Invalid under a skipped key.
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"tru", false},
      {"truex", false},
      {"fals", false},
      {"nul", false},
      {"nulll", false},
      {"01", false},
      {"-01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"-", false},
      {"0x10", false},
      {R"("\q")", false},
      {R"("\u12")", false},
      {R"("\ud800x")", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {R"({"a":1,})", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({1:2})", false},
      {R"({"\q":1})", false},
      {R"([[[{"b":[tru]}]]])", false},
      {R"({"x":{"y":[1,{"z":NaN}]}})", false},
      {"'text'", false},
      // Valid, and skipped whatever its size.
      {"0", true},
      {"-0.5e-7", true},
      {"1E+400", true},
      {"123456789012345678901234567890", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {R"("\u00e9\n\"")", true},
      {"[]", true},
      {"{}", true},
      {R"([1,[2,{"a":[null,true,"x"]}],-3.5])", true},
      {R"({"name":{"nested":"not the name"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipped);
    const std::string text = std::string(R"({"before":)") + c.skipped + R"(,"name":"n"})";
    auto name = read_name(text);
    EXPECT_EQ(name.has_value(), c.valid) << (name ? *name : name.error().message);
    if (name) {
      EXPECT_EQ(*name, "n");
    }
    // The same value after the member that is read, and as the last member.
    const std::string after = std::string(R"({"name":"n","after":)") + c.skipped + "}";
    EXPECT_EQ(read_name(after).has_value(), c.valid);
  }
}

TEST(JsonReader, ScalarDocumentsAreCheckedWhole) {
  for (const char* bad : {"tru", "01", "NaN", R"("\q")", "[1,]", "nul"})
    EXPECT_FALSE(Document::parse(bad)) << bad;
  for (const char* good : {"true", "0", "null", R"("\n")", "[1]", "{}"})
    EXPECT_TRUE(Document::parse(good)) << good;
}

}  // namespace
}  // namespace mervo::json
