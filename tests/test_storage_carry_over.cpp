// The browser storage carry-over on fixture folders laid out as the web view lays them out.
#include <gtest/gtest.h>

#include <map>

#include "main/storage_carry_over.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

struct Profile {
  testing::TempDir tmp;
  fs::path app_data = tmp.path() / "data" / "com.mervo.studio";
  fs::path idb = app_data / "EBWebView" / "Default" / "IndexedDB";

  // An origin's database folder with the given files (name -> content).
  fs::path database(const fs::path& in, const std::string& stem,
                    const std::map<std::string, std::string>& files) {
    const fs::path folder = in / (stem + ".indexeddb.leveldb");
    fs::create_directories(folder);
    for (const auto& [name, content] : files) testing::write_file(folder / name, content);
    return folder;
  }
};

std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      files[fs::relative(e.path(), folder).string()] = testing::read_file(e.path());
  return files;
}

void set_time(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(StorageCarryOver, Names) {
  EXPECT_EQ(origin_stem(43175), "http_127.0.0.1_43175");
  EXPECT_EQ(indexeddb_folders("/home/u/.local/share/com.mervo.studio"),
            (std::vector<fs::path>{
                "/home/u/.local/share/com.mervo.studio/EBWebView/Default/IndexedDB",
                "/home/u/.local/share/Mervo Studio/EBWebView/Default/IndexedDB",
                "/home/u/.local/share/com.mervo.studio/EBWebView/Default/IndexedDB",
            }));
}

TEST(StorageCarryOver, FirstRunDoesNothing) {
  Profile p;
  carry_over_browser_storage(p.app_data, 43175);
  EXPECT_FALSE(fs::exists(p.tmp.path() / "data"));
}

TEST(StorageCarryOver, NewestOtherOriginIsCopiedWithItsBlobs) {
  Profile p;
  const auto old_db = p.database(p.idb, "http_127.0.0.1_43175", {{"000003.log", "old"}});
  const auto new_db =
      p.database(p.idb, "http_127.0.0.1_50123", {{"000005.log", "new"}, {"CURRENT", "MANIFEST"}});
  testing::write_file(new_db / "sub" / "deep.ldb", "nested");
  testing::write_file(p.idb / "http_127.0.0.1_50123.indexeddb.blob" / "1" / "00" / "1", "blob");
  // Not candidates: another host, not a database folder.
  p.database(p.idb, "https_example.com_0", {{"x", "other site"}});
  testing::write_file(p.idb / "http_127.0.0.1_60000.indexeddb.blob" / "b", "blob only");
  set_time(old_db, 600);
  set_time(new_db, 60);
  set_time(p.idb / "https_example.com_0.indexeddb.leveldb", 0);

  carry_over_browser_storage(p.app_data, 61000);

  const fs::path target = p.idb / "http_127.0.0.1_61000.indexeddb.leveldb";
  EXPECT_EQ(tree(target),
            (std::map<std::string, std::string>{
                {"000005.log", "new"}, {"CURRENT", "MANIFEST"}, {"sub/deep.ldb", "nested"}}));
  EXPECT_EQ(tree(p.idb / "http_127.0.0.1_61000.indexeddb.blob"),
            (std::map<std::string, std::string>{{"1/00/1", "blob"}}));
  // Sources are untouched.
  EXPECT_EQ(tree(new_db).size(), 3u);
  EXPECT_EQ(tree(old_db), (std::map<std::string, std::string>{{"000003.log", "old"}}));
}

TEST(StorageCarryOver, EqualTimesKeepListingOrder) {
  Profile p;
  const auto a = p.database(p.idb, "http_127.0.0.1_1111", {{"f", "a"}});
  const auto b = p.database(p.idb, "http_127.0.0.1_2222", {{"f", "b"}});
  const auto when = fs::last_write_time(a);
  fs::last_write_time(b, when);
  std::string first_listed;
  for (const auto& e : fs::directory_iterator(p.idb)) {
    first_listed = e.path().filename() == a.filename() ? "a" : "b";
    break;
  }
  carry_over_browser_storage(p.app_data, 3333);
  EXPECT_EQ(testing::read_file(p.idb / "http_127.0.0.1_3333.indexeddb.leveldb" / "f"),
            first_listed);
}

TEST(StorageCarryOver, OriginWithDataIsLeftAlone) {
  Profile p;
  p.database(p.idb, "http_127.0.0.1_50000", {{"a", "source"}, {"b", "source"}, {"c", "source"}});
  const auto mine =
      p.database(p.idb, "http_127.0.0.1_43175", {{"1", "mine"}, {"2", "mine"}, {"3", "mine"}});
  set_time(mine, 3600);
  carry_over_browser_storage(p.app_data, 43175);
  EXPECT_EQ(tree(mine),
            (std::map<std::string, std::string>{{"1", "mine"}, {"2", "mine"}, {"3", "mine"}}));
}

TEST(StorageCarryOver, SmallTargetIsFilledUp) {
  Profile p;
  const auto source =
      p.database(p.idb, "http_127.0.0.1_43175", {{"CURRENT", "source"}, {"LOG", "source"}});
  const auto target =
      p.database(p.idb, "http_127.0.0.1_50000", {{"CURRENT", "target"}, {"keep", "target"}});
  set_time(target, 3600);
  set_time(source, 60);
  carry_over_browser_storage(p.app_data, 50000);
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{
                              {"CURRENT", "source"}, {"LOG", "source"}, {"keep", "target"}}));
}

TEST(StorageCarryOver, OriginStemIsAPrefixRule) {
  Profile p;
  // With port 4317, the folder of port 43175 begins with the origin stem: not a candidate.
  p.database(p.idb, "http_127.0.0.1_43175", {{"f", "43175"}});
  carry_over_browser_storage(p.app_data, 4317);
  EXPECT_FALSE(fs::exists(p.idb / "http_127.0.0.1_4317.indexeddb.leveldb"));
  // An empty port part is a candidate all the same.
  p.database(p.idb, "http_127.0.0.1_", {{"f", "empty"}});
  carry_over_browser_storage(p.app_data, 4317);
  EXPECT_EQ(testing::read_file(p.idb / "http_127.0.0.1_4317.indexeddb.leveldb" / "f"), "empty");
}

TEST(StorageCarryOver, ProfileOfTheProductName) {
  Profile p;
  const fs::path idb =
      p.tmp.path() / "data" / "Mervo Studio" / "EBWebView" / "Default" / "IndexedDB";
  p.database(idb, "http_127.0.0.1_43175", {{"f", "x"}});
  carry_over_browser_storage(p.app_data, 50000);
  EXPECT_EQ(testing::read_file(idb / "http_127.0.0.1_50000.indexeddb.leveldb" / "f"), "x");
}

TEST(StorageCarryOver, CopyFolderTreeReportsTheFirstError) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "src" / "a", "a");
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "src" / "dangling");
  auto copied = copy_folder_tree(tmp.path() / "src", tmp.path() / "dst");
  EXPECT_FALSE(copied);
  EXPECT_FALSE(copy_folder_tree(tmp.path() / "nothing", tmp.path() / "dst2"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "dst2"));
}

}  // namespace
}  // namespace mervo
