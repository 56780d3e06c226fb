// Documents share spare parsers: documents open at the same time, and documents read one after
// another with very different sizes, each read their own text; threads that read documents end
// cleanly.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

// Threads that read documents, and end while spare parsers are kept, end without harm (the
// spare parsers outlive every thread that used them).
TEST(JsonDocument, ThreadsThatReadDocumentsEndCleanly) {
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    std::vector<std::string> read(8);
    for (size_t t = 0; t < read.size(); ++t)
      threads.emplace_back([&read, t] {
        auto d = Document::parse(R"({"a":")" + std::to_string(t) + R"("})");
        if (d) read[t] = read_key(**d, "a");
      });
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < read.size(); ++t) EXPECT_EQ(read[t], std::to_string(t));
  }
}

}  // namespace
}  // namespace mervo::json
