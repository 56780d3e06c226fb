// Documents share the thread's spare parser: documents open at the same time, and documents
// read one after another with very different sizes, each read their own text.
#include <gtest/gtest.h>

#include <string>

#include "bridge/json_reader.h"

namespace mervo::json {
namespace {

std::string read_key(Document& d, std::string_view key) {
  auto root = d.root();
  EXPECT_TRUE(root) << root.error().message;
  std::string out;
  const std::array<std::string_view, 1> keys{key};
  auto r = read_object(*root, keys, [&](size_t, od::value& v) -> std::expected<void, Error> {
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    out = *s;
    return {};
  });
  EXPECT_TRUE(r) << r.error().message;
  return out;
}

TEST(JsonDocument, OpenDocumentsAndReusedParsersReadTheirOwnText) {
  auto big_text = R"({"a":")" + std::string(1 << 20, 'x') + R"("})";
  for (int round = 0; round < 3; ++round) {
    auto outer = Document::parse(R"({"a":"outer"})");
    ASSERT_TRUE(outer);
    {
      auto inner = Document::parse(round == 1 ? big_text : R"({"a":"inner"})");
      ASSERT_TRUE(inner);
      EXPECT_EQ(read_key(**inner, "a"), round == 1 ? std::string(1 << 20, 'x') : "inner");
    }
    EXPECT_EQ(read_key(**outer, "a"), "outer");
    // A refused document gives its parser back as well.
    EXPECT_FALSE(Document::parse(R"({"a":1} trailing)"));
  }
}

}  // namespace
}  // namespace mervo::json
