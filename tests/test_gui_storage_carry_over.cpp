// The real product twice on one app data folder: the Studio page stores data in the web view's
// IndexedDB and local storage under port 43175; then another program holds 43175, the product
// falls back to another port, and the page, now of another origin, reads the same data back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <sstream>

#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kBuiltExe = MERVO_STUDIO_EXE;
const fs::path kBuiltResources = kBuiltExe.parent_path() / "desktop-resources";

// A copy of the product beside desktop resources whose app server is the storage page server;
// every run uses the same home and app data folder.
class StoragePageProduct {
  testing::TempDir tmp_;

 public:
  fs::path app_data = tmp_.path() / "data" / "com.mervo.studio";
  std::unique_ptr<platform::Process> process;

  StoragePageProduct() {
    const fs::path app = tmp_.path() / "app";
    fs::create_directories(app / "desktop-resources" / "standalone");
    fs::create_directories(tmp_.path() / "home");
    fs::copy_file(kBuiltExe, app / "mervo-studio");
    fs::create_symlink(kBuiltResources / "node", app / "desktop-resources" / "node");
    fs::copy_file(testing::fixture_path("storage_page_server.js"),
                  app / "desktop-resources" / "standalone" / "server.js");
  }
  ~StoragePageProduct() { stop(); }

  void start() {
    // The product empties server.log as it starts; until then it holds the last run's reports.
    std::error_code ec;
    fs::remove(app_data / "server.log", ec);
    platform::ProcessSpec spec;
    spec.program = tmp_.path() / "app" / "mervo-studio";
    spec.env = {{"HOME", (tmp_.path() / "home").string()},
                {"XDG_DATA_HOME", (tmp_.path() / "data").string()},
                {"XDG_CACHE_HOME", (tmp_.path() / "cache").string()}};
    auto err = platform::open_file(tmp_.path() / "stderr.txt", platform::OpenMode::append);
    ASSERT_TRUE(err);
    spec.stdout_spec = platform::StdioSpec::null();
    spec.stderr_spec = platform::StdioSpec::to_file(*err);
    auto started = platform::spawn(spec);
    ASSERT_TRUE(started) << started.error();
    process = std::move(*started);
  }

  // Ends the product (closing the window is covered by the Studio start-up tests) and waits
  // until its helpers have ended too, the web view's storage process among them.
  void stop() {
    if (!process) return;
    const auto helpers = testing::live_children(process->id());
    (void)process->kill();
    (void)process->wait();
    process.reset();
    EXPECT_TRUE(testing::eventually(
        [&] { return std::none_of(helpers.begin(), helpers.end(), testing::process_alive); }));
  }

  // What the page of this run reported, in order.
  std::vector<json> reports() const {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(app_data / "server.log"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("report ")) out.push_back(json::parse(line.substr(7), nullptr, false));
    return out;
  }
  std::optional<json> report_with(std::string_view key) const {
    for (const auto& r : reports())
      if (r.is_object() && r.contains(key)) return r[key];
    return std::nullopt;
  }

  std::string standard_error() const { return testing::read_file(tmp_.path() / "stderr.txt"); }

  // Whether some file of the app data folder holds `text` as the web view stores a local
  // storage value (UTF-16, little end first).
  bool stored_on_disk(std::string_view text) const {
    std::string utf16;
    for (char c : text) utf16 += std::string{c, '\0'};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(app_data, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && testing::read_file(it->path()).find(utf16) != std::string::npos)
        return true;
    return false;
  }
};

// Another program's socket on 127.0.0.1:`port` (tests/fixtures/outgoing_port_holder.py).
std::unique_ptr<platform::Process> hold_port(uint16_t port) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {testing::fixture_path("outgoing_port_holder.py").string(), std::to_string(port)};
  spec.stdout_spec = platform::StdioSpec::pipe();
  spec.end_with_parent = true;
  auto process = platform::spawn(spec);
  EXPECT_TRUE(process) << process.error();
  if (!process || testing::read_line(**process) != "ready") return nullptr;
  return std::move(*process);
}

TEST(StorageCarryOverEndToEnd, PageFindsItsDataUnderTheFallbackPort) {
  StoragePageProduct product;

  // First run on 43175: nothing there yet, the page stores its data.
  product.start();
  ASSERT_TRUE(testing::eventually([&] { return product.report_with("stored").has_value(); }, 60s))
      << testing::read_file(product.app_data / "server.log") << product.standard_error();
  EXPECT_EQ(product.report_with("found"),
            (json{{"port", "43175"}, {"idb", nullptr}, {"ls", nullptr}}));
  EXPECT_EQ(product.report_with("stored"), json("43175"));
  // The web view writes local storage a little later than the page sets it.
  ASSERT_TRUE(testing::eventually([&] { return product.stored_on_disk("ls-from-43175"); }));
  product.stop();

  // Second run while another program holds 43175: the page opens under another origin.
  auto holder = hold_port(43175);
  ASSERT_TRUE(holder);
  product.start();
  ASSERT_TRUE(testing::eventually([&] { return product.report_with("found").has_value(); }, 90s))
      << testing::read_file(product.app_data / "server.log") << product.standard_error();
  const json found = *product.report_with("found");
  EXPECT_NE(found["port"], "43175");
  EXPECT_EQ(found["idb"], "idb-from-43175") << found;
  EXPECT_EQ(found["ls"], "ls-from-43175") << found;
  EXPECT_FALSE(product.report_with("stored")) << found;
  (void)holder->kill();
  (void)holder->wait();
}

}  // namespace
}  // namespace mervo
