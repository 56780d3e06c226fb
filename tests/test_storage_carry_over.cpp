// The browser storage carry-over on fixture folders laid out as the web view lays them out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>

#include "server/storage_carry_over.h"
#include "server/webkit_storage_layout.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so `tmp` has to stay first: the other paths are
// built from it. Constructing a Profile only computes paths. Nothing below `tmp` exists until
// `database` or a test writes it, which is what lets a test check that the carry-over creates no
// folders by itself.
struct Profile {
  testing::TempDir tmp;
  fs::path app_data = tmp.path() / "data" / "com.mervo.studio";
  fs::path idb = app_data / "EBWebView" / "Default" / "IndexedDB";

  // An origin's database folder with the given files (name -> content).
  fs::path database(const fs::path& in, const std::string& stem,
                    const std::map<std::string, std::string>& files) {
    // The stem is taken as given, so tests can also pass another site or a stem with an empty
    // port. The folder is created before the loop and so exists even when `files` is empty.
    const fs::path folder = in / (stem + ".indexeddb.leveldb");
    fs::create_directories(folder);
    for (const auto& [name, content] : files) testing::write_file(folder / name, content);
    return folder;
  }
};

// Gives each regular file's path relative to `folder`, with forward slashes on every platform,
// mapped to its content. The sorted map makes comparisons independent of listing order. A missing
// folder and one without files both give an empty map, so tests that care about the difference
// call `fs::exists` as well.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      files[fs::relative(e.path(), folder).generic_string()] = testing::read_file(e.path());
  return files;
}

// A larger number means older: 600 loses to 60, and 0 is the moment of the call. Two calls with
// the same number still give slightly different times, since each reads the clock.
void set_time(const fs::path& path, int seconds_ago) {
  testing::set_modified_time(path,
                             fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(StorageCarryOver, Names) {
  EXPECT_EQ(origin_stem(43175), "http_127.0.0.1_43175");
  // With one argument the app data folder is listed both first and last, with the product name's
  // folder between them, so code that walks the list meets the same folder twice.
  EXPECT_EQ(indexeddb_folders("/home/u/.local/share/com.mervo.studio"),
            (std::vector<fs::path>{
                "/home/u/.local/share/com.mervo.studio/EBWebView/Default/IndexedDB",
                "/home/u/.local/share/Mervo Studio/EBWebView/Default/IndexedDB",
                "/home/u/.local/share/com.mervo.studio/EBWebView/Default/IndexedDB",
            }));
  // WebView2's profile in the local application data folder comes first.
  EXPECT_EQ(indexeddb_folders("C:/Users/u/AppData/Roaming/com.mervo.studio",
                              "C:/Users/u/AppData/Local/com.mervo.studio")
                .front(),
            fs::path("C:/Users/u/AppData/Local/com.mervo.studio/EBWebView/Default/IndexedDB"));
}

TEST(StorageCarryOver, FirstRunDoesNothing) {
  Profile p;
  carry_over_browser_storage(p.app_data, 43175);
  // Checks the parent of the app data folder, so a run with nothing to copy may not leave even an
  // empty directory behind.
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
  // This folder was written just now, so it is newer than both databases below. If a blob folder
  // alone counted as a candidate, port 60000 would win and the target would lack its database
  // files.
  testing::write_file(p.idb / "http_127.0.0.1_60000.indexeddb.blob" / "b", "blob only");
  // Times are set after all files are written, because adding an entry to a folder updates that
  // folder's modification time and would undo the ages chosen here.
  set_time(old_db, 600);
  set_time(new_db, 60);
  // Makes the other site the newest database folder of all, so it would be picked if the host were
  // not checked before the times are compared.
  set_time(p.idb / "https_example.com_0.indexeddb.leveldb", 0);

  carry_over_browser_storage(p.app_data, 61000);

  const fs::path target = p.idb / "http_127.0.0.1_61000.indexeddb.leveldb";
  EXPECT_EQ(tree(target),
            (std::map<std::string, std::string>{
                {"000005.log", "new"}, {"CURRENT", "MANIFEST"}, {"sub/deep.ldb", "nested"}}));
  // The blob folder belongs to the database through the shared origin stem and has to be renamed
  // to the new port along with it.
  EXPECT_EQ(tree(p.idb / "http_127.0.0.1_61000.indexeddb.blob"),
            (std::map<std::string, std::string>{{"1/00/1", "blob"}}));
  // Sources are untouched.
  EXPECT_EQ(tree(new_db).size(), 3u);
  EXPECT_EQ(tree(old_db), (std::map<std::string, std::string>{{"000003.log", "old"}}));
}

TEST(StorageCarryOver, WebViewProfileApartFromTheAppDataFolder) {
  // WebView2's profile in the local application data folder, the app data folder in the roaming
  // one: the page's storage is in the profile, and is carried over there.
  Profile p;
  const fs::path local = p.tmp.path() / "local" / "com.mervo.studio";
  // Hides nothing of the fixture: `p.idb` still points into the app data folder, which stays
  // absent in this test, while this path lies in the separate local folder.
  const fs::path idb = local / "EBWebView" / "Default" / "IndexedDB";
  p.database(idb, "http_127.0.0.1_43175", {{"000003.log", "studio"}});

  carry_over_browser_storage(p.app_data, 50000, local);

  EXPECT_EQ(tree(idb / "http_127.0.0.1_50000.indexeddb.leveldb"),
            (std::map<std::string, std::string>{{"000003.log", "studio"}}));
  // The copy goes into the folder where the source was found. The app data folder did not exist
  // before the call and must not be created by it.
  EXPECT_FALSE(fs::exists(p.app_data));
}

TEST(StorageCarryOver, EqualTimesKeepListingOrder) {
  Profile p;
  const auto a = p.database(p.idb, "http_127.0.0.1_1111", {{"f", "a"}});
  const auto b = p.database(p.idb, "http_127.0.0.1_2222", {{"f", "b"}});
  // The time is read back from one folder and given to the other, so the two are exactly equal.
  // Two calls to `set_time` would each read the clock and differ.
  const auto when = fs::last_write_time(a);
  testing::set_modified_time(b, when);
  std::string first_listed;
  // The order of a directory listing is unspecified, so the expected winner is found by listing
  // the folder here. This happens before the carry-over, because adding the target folder could
  // change the order.
  for (const auto& e : fs::directory_iterator(p.idb)) {
    first_listed = e.path().filename() == a.filename() ? "a" : "b";
    break;
  }
  carry_over_browser_storage(p.app_data, 3333);
  EXPECT_EQ(testing::read_file(p.idb / "http_127.0.0.1_3333.indexeddb.leveldb" / "f"),
            first_listed);
}

// The target holds three files and is an hour old, while the source was just written. Being older
// does not make the target lose its content, and no source file is mixed in.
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

// The target has two files here, against three in the test above, and is filled. Filling is a
// merge: `CURRENT` exists on both sides and takes the source's content, `LOG` is added, and
// `keep`, which the source lacks, stays.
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
  // The source lies beside the app data folder, in the folder named after the product. The new
  // origin is expected next to it there, not under `p.app_data`.
  p.database(idb, "http_127.0.0.1_43175", {{"f", "x"}});
  carry_over_browser_storage(p.app_data, 50000);
  EXPECT_EQ(testing::read_file(idb / "http_127.0.0.1_50000.indexeddb.leveldb" / "f"), "x");
}

TEST(StorageCarryOver, CopyFolderTreeReportsTheFirstError) {
  if (!testing::can_make_links())
    GTEST_SKIP() << "this system makes no symbolic links here (a link to nothing is the file "
                    "that cannot be read)";
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "src" / "a", "a");
  // The link's target does not exist, so opening it fails even for a user whom file permissions
  // would not stop.
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "src" / "dangling");
  auto copied = copy_folder_tree(tmp.path() / "src", tmp.path() / "dst");
  EXPECT_FALSE(copied);
  // A missing source is an error, yet the destination folder is there afterwards. Callers have to
  // go by the returned result and cannot take an existing destination as a sign of success.
  EXPECT_FALSE(copy_folder_tree(tmp.path() / "nothing", tmp.path() / "dst2"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "dst2"));
}

TEST(WebKitStorageLayout, OriginNames) {
  EXPECT_EQ(webkit_storage::origin_folder_name(43175), "http_127.0.0.1_43175");
  // Only the exact spelling of a port from 1 to 65535 is accepted. 65536 does not fit in
  // `uint16_t` and would wrap to 0. A leading zero is refused because `043175` would otherwise
  // share port 43175 with the proper folder, and `origin_folder_name` could not give that name
  // back.
  const std::pair<std::string_view, std::optional<uint16_t>> folders[] = {
      {"http_127.0.0.1_43175", 43175},
      {"http_127.0.0.1_1", 1},
      {"http_127.0.0.1_65535", 65535},
      {"http_127.0.0.1_65536", std::nullopt},
      {"http_127.0.0.1_0", std::nullopt},
      {"http_127.0.0.1_043175", std::nullopt},
      {"http_127.0.0.1_", std::nullopt},
      {"http_127.0.0.1_43175.carry-over", std::nullopt},
      {"http_127.0.0.1_+4317", std::nullopt},
      {"http_127.0.0.1_4317 ", std::nullopt},
      {"http_localhost_43175", std::nullopt},
      {"https_127.0.0.1_43175", std::nullopt},
      {"http_127.0.0.1_43175.indexeddb.leveldb", std::nullopt},
  };
  for (const auto& [name, port] : folders) {
    SCOPED_TRACE(name);
    EXPECT_EQ(webkit_storage::origin_folder_port(name), port);
  }
  using File = webkit_storage::LocalStorageFile;
  // The part after `.localstorage` must be empty or one of the three known endings. A
  // `.carry-over` name is a temporary copy and must not be read as an origin's file.
  const std::pair<std::string_view, std::optional<File>> files[] = {
      {"http_127.0.0.1_43175.localstorage", File{43175, ""}},
      {"http_127.0.0.1_50000.localstorage-wal", File{50000, "-wal"}},
      {"http_127.0.0.1_50000.localstorage-shm", File{50000, "-shm"}},
      {"http_127.0.0.1_50000.localstorage-journal", File{50000, "-journal"}},
      {"http_127.0.0.1_50000.localstorage-wal.carry-over", std::nullopt},
      {"http_127.0.0.1_50000.localstorage.bak", std::nullopt},
      {"http_127.0.0.1_050000.localstorage", std::nullopt},
      {"http_127.0.0.1_.localstorage", std::nullopt},
      {"https_example.com_0.localstorage", std::nullopt},
      {"http_127.0.0.1_50000", std::nullopt},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(webkit_storage::parse_localstorage_file_name(name), file);
    // Accepted names must survive the round trip, since copying to another port means parsing a
    // name and building it again with the new number.
    if (file) {
      EXPECT_EQ(webkit_storage::localstorage_file_name(*file), name);
    }
  }
  // The database file is put in place after its log.
  EXPECT_LT(webkit_storage::localstorage_placing_order("-wal"),
            webkit_storage::localstorage_placing_order(""));
  // Only the database file's place after both companions is fixed here. The order between `-wal`
  // and `-shm` is left open.
  EXPECT_LT(webkit_storage::localstorage_placing_order("-shm"),
            webkit_storage::localstorage_placing_order(""));
}

TEST(WebKitStorageLayout, SourceIsTheNewestOtherOrigin) {
  using webkit_storage::OriginSeen;
  const fs::file_time_type t0{};
  const auto t1 = t0 + std::chrono::seconds(1), t2 = t0 + std::chrono::seconds(2);
  // Each `seen` entry is a port and its time, and an empty `source` means there is nothing to
  // copy. For port 60000 with 43175 at t1, 50000 at t2 and 40000 at t0, the answer is 50000. Ports
  // are compared as numbers, so 43175 may serve 4317, unlike under the IndexedDB folder rule
  // tested above.
  struct Case {
    std::string_view name;
    std::vector<OriginSeen> seen;
    uint16_t port;
    std::optional<uint16_t> source;
  } cases[] = {
      {"nothing seen", {}, 43175, std::nullopt},
      {"only the port itself", {{43175, t2}}, 43175, std::nullopt},
      {"the newest", {{43175, t1}, {50000, t2}, {40000, t0}}, 60000, 50000},
      {"the port itself is newer", {{43175, t2}, {50000, t1}}, 43175, 50000},
      {"equal times: the first seen", {{40000, t1}, {50000, t1}}, 60000, 40000},
      {"a port whose digits begin the other", {{43175, t1}}, 4317, 43175},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webkit_storage::carry_over_source(c.seen, c.port), c.source);
  }
}

// The web view's data folder as WebKitGTK lays it out (webkit_storage_layout.h).
struct WebKitData {
  testing::TempDir tmp;
  fs::path app_data = tmp.path() / "data" / "com.mervo.studio";
  fs::path idb = app_data / "databases" / "indexeddb" / "v1";
  fs::path local = app_data / "localstorage";
  // Every origin uses the same database folder name, so the trees of two ports can be compared
  // whole after a copy.
  static constexpr std::string_view kDatabase = "1EC9B581DAC6958EF7368F13600F4ED0";

  // One origin with one database and its local storage, written `seconds_ago`.
  void origin(uint16_t port, const std::string& content, int seconds_ago) {
    const fs::path folder = idb / fmt::format("http_127.0.0.1_{}", port);
    const fs::path db = folder / kDatabase;
    for (std::string_view part : {"", "-wal", "-shm"})
      testing::write_file(db / fmt::format("IndexedDB.sqlite3{}", part), content);
    // Each local storage file gets its own ending added to the content, so a copy that swapped the
    // database file and its logs would show. The three IndexedDB files share one content.
    for (std::string_view part : {"", "-wal", "-shm"})
      testing::write_file(local / fmt::format("http_127.0.0.1_{}.localstorage{}", port, part),
                          content + std::string(part));
    // Runs after all writes and covers both folders as well as the files, because creating entries
    // has just set the folders' times to now. The requested age then holds whichever of these
    // times is looked at.
    for (const auto& path : {db / "IndexedDB.sqlite3", db / "IndexedDB.sqlite3-wal",
                             db / "IndexedDB.sqlite3-shm", db, folder})
      set_time(path, seconds_ago);
    for (std::string_view part : {"", "-wal", "-shm"})
      set_time(local / fmt::format("http_127.0.0.1_{}.localstorage{}", port, part), seconds_ago);
  }
  std::map<std::string, std::string> databases(uint16_t port) const {
    return tree(idb / fmt::format("http_127.0.0.1_{}", port));
  }
  // The local storage files of an origin: part -> content.
  std::map<std::string, std::string> local_storage(uint16_t port) const {
    std::map<std::string, std::string> files;
    for (const auto& [name, content] : tree(local)) {
      auto file = webkit_storage::parse_localstorage_file_name(name);
      // Names that do not parse, such as another site's files or temporary copies, drop out here,
      // so tests look for the latter through `leftovers`.
      if (file && file->port == port) files[file->part] = content;
    }
    return files;
  }
  // Needs an existing data folder, as the iterator throws otherwise. It returns full paths so that
  // a failed comparison prints what was left.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(app_data))
      if (e.path().filename().string().ends_with(".carry-over")) found.push_back(e.path().string());
    return found;
  }
};

TEST(StorageCarryOver, WebKitNewestOriginIsCopiedWithItsLogs) {
  WebKitData w;
  w.origin(43175, "newest", 60);
  w.origin(40000, "older", 600);
  // Not origins of the page: another site, a name WebKit never writes, a file in the folder.
  testing::write_file(w.idb / "https_example.com_0" / "db" / "IndexedDB.sqlite3", "site");
  testing::write_file(w.idb / "http_127.0.0.1_043175" / "db" / "IndexedDB.sqlite3", "odd");
  testing::write_file(w.local / "https_example.com_0.localstorage", "site");
  set_time(w.idb / "https_example.com_0", 0);
  // Both stray folders are made newer than the real origin, which is 60 seconds old, so either
  // would win if its name were accepted.
  set_time(w.idb / "http_127.0.0.1_043175", 0);
  set_time(w.local / "https_example.com_0.localstorage", 0);

  carry_over_browser_storage(w.app_data, 50123);

  const std::string db(WebKitData::kDatabase);
  EXPECT_EQ(w.databases(50123),
            (std::map<std::string, std::string>{{db + "/IndexedDB.sqlite3", "newest"},
                                                {db + "/IndexedDB.sqlite3-shm", "newest"},
                                                {db + "/IndexedDB.sqlite3-wal", "newest"}}));
  EXPECT_EQ(w.local_storage(50123),
            (std::map<std::string, std::string>{
                {"", "newest"}, {"-shm", "newest-shm"}, {"-wal", "newest-wal"}}));
  // Sources are untouched, nothing is left under a temporary name.
  EXPECT_EQ(w.databases(43175), w.databases(50123));
  EXPECT_EQ(w.local_storage(43175), w.local_storage(50123));
  EXPECT_EQ(w.databases(40000).at(db + "/IndexedDB.sqlite3"), "older");
  EXPECT_EQ(w.leftovers(), std::vector<std::string>{});

  // The next start on the same port finds the data there and copies nothing again.
  w.origin(40000, "newer still", 0);
  carry_over_browser_storage(w.app_data, 50123);
  EXPECT_EQ(w.databases(50123).at(db + "/IndexedDB.sqlite3"), "newest");
  EXPECT_EQ(w.local_storage(50123).at(""), "newest");
}

// IndexedDB and local storage are decided separately: data in one does not stop the other from
// being filled. A lone `-wal` file already counts as local storage of its own, since placing a
// foreign database beside it would pair a log with the wrong file.
TEST(StorageCarryOver, WebKitOriginWithDataOfItsOwnKeepsIt) {
  struct Case {
    std::string_view name;
    // A path ending in a slash stands for an empty folder, which the loop below creates without a
    // file.
    std::map<std::string, std::string> target_files;  // relative to the data folder
    std::string databases_after;                      // content of the target's first database
    std::string local_storage_after;                  // content of its .localstorage
  } cases[] = {
      {"a database of its own",
       {{"databases/indexeddb/v1/http_127.0.0.1_50000/other/IndexedDB.sqlite3", "mine"}},
       "mine",
       "source"},
      {"only the log of its local storage",
       {{"localstorage/http_127.0.0.1_50000.localstorage-wal", "mine"}},
       "source",
       ""},
      {"an empty IndexedDB folder",
       {{"databases/indexeddb/v1/http_127.0.0.1_50000/", ""}},
       "source",
       "source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebKitData w;
    w.origin(43175, "source", 60);
    for (const auto& [relative, content] : c.target_files) {
      if (relative.ends_with("/"))
        fs::create_directories(w.app_data / relative);
      else
        testing::write_file(w.app_data / relative, content);
    }
    carry_over_browser_storage(w.app_data, 50000);
    const auto databases = w.databases(50000);
    // The first entry in path order is enough to notice a wrong merge: the source's database
    // folder starts with a digit and sorts before `other`, so "source" would appear here in place
    // of "mine".
    EXPECT_EQ(databases.empty() ? "" : databases.begin()->second, c.databases_after);
    const auto local = w.local_storage(50000);
    // A missing `.localstorage` file reads as an empty string, which is the expected result when
    // only the log exists.
    EXPECT_EQ(local.contains("") ? local.at("") : "", c.local_storage_after);
    EXPECT_EQ(w.leftovers(), std::vector<std::string>{});
  }
}

TEST(StorageCarryOver, WebKitCopyThatFailsLeavesNothing) {
  if (!testing::can_make_links())
    GTEST_SKIP() << "this system makes no symbolic links here (a link to nothing is the file "
                    "that cannot be read)";
  WebKitData w;
  w.origin(43175, "source", 60);
  // A database file that cannot be read (a link to nothing) makes the IndexedDB copy fail.
  fs::create_symlink(w.tmp.path() / "missing",
                     w.idb / "http_127.0.0.1_43175" / WebKitData::kDatabase / "broken");
  carry_over_browser_storage(w.app_data, 50000);
  // A partly copied folder must not remain under the final name. The next start would take its
  // database for the origin's own data and would not copy again.
  EXPECT_FALSE(fs::exists(w.idb / "http_127.0.0.1_50000"));
  EXPECT_EQ(w.leftovers(), std::vector<std::string>{});
  // The local storage is carried over on its own.
  EXPECT_EQ(w.local_storage(50000).at("-wal"), "source-wal");
}

}  // namespace
}  // namespace mervo
