// The desktop resources lookup over its seven candidate folders.
#include <gtest/gtest.h>

#include "platform/conventions.h"
#include "server/desktop_resources.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
// The runtime's file name on this platform ("node", "node.exe").
const std::string kNode = "node" + std::string(platform::kExeSuffix);

TEST(DesktopResources, CandidatesInOrder) {
  const fs::path res = "/opt/mervo/app", exe = "/opt/mervo/bin";
  EXPECT_EQ(desktop_resources_candidates(res, exe),
            (std::vector<fs::path>{
                "/opt/mervo/app/desktop-resources",
                "/opt/mervo/bin/resources/desktop-resources",
                "/opt/mervo/bin/resources/_up_/desktop-resources",
                "/opt/mervo/app/_up_/desktop-resources",
                "/opt/mervo/desktop-resources",
                "/opt/mervo/bin/desktop-resources",
                "/opt/mervo/bin/_up_/desktop-resources",
            }));
  // Without an executable folder the alternative base is the resource folder itself, and the
  // last two candidates are left out.
  EXPECT_EQ(desktop_resources_candidates(res, std::nullopt),
            (std::vector<fs::path>{
                "/opt/mervo/app/desktop-resources",
                "/opt/mervo/app/desktop-resources",
                "/opt/mervo/app/_up_/desktop-resources",
                "/opt/mervo/app/_up_/desktop-resources",
                "/opt/mervo/desktop-resources",
            }));
}

TEST(DesktopResources, Layouts) {
  enum Entry { node_file, node_folder, script };
  const struct {
    std::string name;
    std::vector<std::pair<std::string, Entry>> entries;  // under root/
    std::string chosen;                                  // root-relative; "" = missing
  } cases[] = {
      {"first candidate",
       {{"res/desktop-resources", node_file}, {"res/desktop-resources", script}},
       "res/desktop-resources"},
      {"node without server.js is skipped",
       {{"res/desktop-resources", node_file},
        {"exe/resources/desktop-resources", node_file},
        {"exe/resources/desktop-resources", script}},
       "exe/resources/desktop-resources"},
      {"server.js without node is skipped",
       {{"res/desktop-resources", script},
        {"desktop-resources", node_file},
        {"desktop-resources", script}},
       "desktop-resources"},
      {"only the seventh candidate",
       {{"exe/_up_/desktop-resources", node_file}, {"exe/_up_/desktop-resources", script}},
       "exe/_up_/desktop-resources"},
      {"node as a folder counts",
       {{"res/_up_/desktop-resources", node_folder}, {"res/_up_/desktop-resources", script}},
       "res/_up_/desktop-resources"},
      {"nothing", {}, ""},
      {"halves in two places",
       {{"res/desktop-resources", node_file}, {"exe/desktop-resources", script}},
       ""},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const fs::path res = tmp.path() / "res", exe = tmp.path() / "exe";
    fs::create_directories(res);
    fs::create_directories(exe);
    for (const auto& [folder, entry] : c.entries) {
      const fs::path root = tmp.path() / folder;
      if (entry == node_file) testing::write_file(root / kNode, "#!/bin/sh\n");
      if (entry == node_folder) fs::create_directories(root / kNode);
      if (entry == script) testing::write_file(root / "standalone" / "server.js", "");
    }
    auto found = locate_desktop_resources(res, exe);
    if (c.chosen.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message,
                "Missing desktop resources: " + (res / "desktop-resources" / kNode).string() +
                    " or " + (res / "desktop-resources" / "standalone" / "server.js").string())
          << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    const fs::path root = tmp.path() / c.chosen;
    EXPECT_EQ(found->node, root / kNode) << c.name;
    EXPECT_EQ(found->standalone_dir, root / "standalone") << c.name;
    EXPECT_EQ(found->server_script, root / "standalone" / "server.js") << c.name;
  }
}

TEST(DesktopResources, DanglingLinkCountsAsMissing) {
  if (!testing::can_make_links()) GTEST_SKIP() << "this system makes no symbolic links here";
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "res" / "desktop-resources";
  fs::create_directories(root / "standalone");
  fs::create_symlink(tmp.path() / "gone", root / kNode);
  testing::write_file(root / "standalone" / "server.js", "");
  EXPECT_FALSE(locate_desktop_resources(tmp.path() / "res", std::nullopt));
  testing::write_file(tmp.path() / "gone", "");
  EXPECT_TRUE(locate_desktop_resources(tmp.path() / "res", std::nullopt));
}

}  // namespace
}  // namespace mervo
