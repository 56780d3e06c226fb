/*
 * Saves, loads, lists and deletes projects and their metadata through the store's functions, then
 * compares the answers with the files on disk. Tests that reach the store each build a Profile of
 * their own, so no test depends on files from another. The mapping of a name to a file name comes
 * first, because the later tests expect their paths under the mapped name, such as "My
 * Project_.json" for "My Project!". The last test sends the same operations through the command
 * table, and its cases build on one another's files.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "base/error.h"
#include "base/text.h"
#include "dispatch.h"
#include "platform/conventions.h"
#include "platform/system_error.h"
#include "project_test_util.h"
#include "projects/project_meta.h"
#include "projects/project_store.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The app is built from the folder's path, so tmp must stay declared before it; destruction then
// runs in reverse and the app goes first. The three functions only compute paths and create
// nothing, which lets tests check that a folder is still absent.
struct Profile {
  TempDir tmp;
  FakeApp app{tmp.path()};
  fs::path data() const { return tmp.path() / "data" / "com.mervo.studio"; }
  fs::path projects() const { return data() / "projects"; }
  fs::path meta() const { return data() / "project-meta"; }
};

TEST(SafeProjectName, MapsEveryCharacterAndTrimsWhiteSpace) {
  struct Case {
    std::string name;
    // Without a value, the name has nothing left after trimming and the error is expected instead.
    std::optional<std::string> safe;
  };
  // In the first case the outer spaces go and "!" becomes "_". In "../x" two dots and a slash give
  // three underscores, so no path separator is left in the result.
  const Case cases[] = {
      {"  My Project!  ", "My Project_"},
      {"\xC3\x9Cn\xC3\xAF", "_n_"},  // Ünï with an ASCII n: one underscore per non-ASCII letter
      {"\xC3\x9C\xC3\xB1\xC3\xAF", "___"},  // Üñï
      {"../x", "___x"},
      {"a\tb  c-d_e", "a_b  c-d_e"},  // white space inside stays, a tab is mapped
      {"\xE3\x80\x80\xC2\xA0x\xE2\x80\xA8\xC2\x85", "x"},  // U+3000, U+00A0 ... U+2028, U+0085
      {"\xF0\x9F\x98\x80 ok", "_ ok"},                     // a 4-byte character is one underscore
      {"\xE2\x80\x8Bx", "_x"},                             // U+200B is not White_Space
      {"My Project_", "My Project_"},
      {" \t \t ", std::nullopt},
      {"", std::nullopt},
      {"\xE2\x80\x83\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto safe = safe_project_name(c.name);
    if (!c.safe) {
      EXPECT_EQ(safe, std::unexpected(Error("Project name is required"))) << c.name;
      continue;
    }
    ASSERT_TRUE(safe) << c.name;
    EXPECT_EQ(*safe, *c.safe) << c.name;
    // Listing returns mapped names, so a mapped name must map to itself or a listed project could
    // not be loaded again.
    EXPECT_EQ(safe_project_name(*safe), safe) << "not idempotent for " << c.name;
  }
}

TEST(ProjectStore, RoundTripByteForByteUnderEitherName) {
  Profile p;
  // Not valid JSON on purpose, with both kinds of line end, a tab and multi-byte characters: a
  // store that parsed the text or converted line ends would change it. The doubled backslash makes
  // the end six plain characters, not a zero byte.
  const std::string content = "not json {\n\"caf\xC3\xA9\" \xF0\x9F\x8E\xAC \r\n\t\\u0000";
  auto path = save_project(p.app, "  My Project!  ", content);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (p.projects() / "My Project_.json").string());
  EXPECT_EQ(read_file(*path), content);
  EXPECT_EQ(load_project(p.app, "My Project!"), content);
  EXPECT_EQ(load_project(p.app, "My Project_"), content);
  EXPECT_EQ(list_projects(p.app), std::vector<std::string>{"My Project_"});

  // The mapped name reaches the same file as the original one, so this save replaces the content
  // instead of adding a second project.
  ASSERT_TRUE(save_project(p.app, "My Project_", "second"));
  EXPECT_EQ(load_project(p.app, "My Project!"), "second");
  // One file, no temporary left behind.
  EXPECT_EQ(testing::folder_names(p.projects()), std::vector<std::string>{"My Project_.json"});
}

// Any name whose file the system can hold saves: the temporary file's name stays short enough.
TEST(ProjectStore, LongestNamesSave) {
  if (platform::kFileNameRules == platform::FileNameRules::windows)
    GTEST_SKIP() << "Windows limits a whole path (MAX_PATH) before it limits a name";
  Profile p;
  const std::string longest(250, 'a');  // "<250 letters>.json" is 255 bytes, the most a name holds
  ASSERT_TRUE(save_project(p.app, longest, "old"));
  // Saving twice covers both a new file and the replacement of an existing one at the greatest
  // name length.
  ASSERT_TRUE(save_project(p.app, longest, "new"));
  EXPECT_EQ(load_project(p.app, longest), "new");
  // One letter more gives 251 + 5 = 256 bytes, one over the limit. The system's own error must
  // come back, and the folder must still hold just the first file.
  EXPECT_EQ(save_project(p.app, longest + "a", "x"),
            std::unexpected(platform::os_error(std::errc::filename_too_long)));
  EXPECT_EQ(testing::folder_names(p.projects()), std::vector<std::string>{longest + ".json"});
}

TEST(ProjectStore, EmptyNameFailsBeforeAnythingIsTouched) {
  Profile p;
  // Makes the lookup of the app data folder fail with this text. A call that looked up the folder
  // before checking the name would return it in place of the name error.
  p.app.app_data_error = "must not be asked";
  EXPECT_EQ(save_project(p.app, " \t ", "x").error().message, "Project name is required");
  EXPECT_EQ(load_project(p.app, "").error(), "Project name is required");
  EXPECT_EQ(delete_project(p.app, "\n").error(), "Project name is required");
  EXPECT_EQ(save_project_meta(p.app, "  ", "x").error(), "Project name is required");
  EXPECT_FALSE(fs::exists(p.tmp.path() / "data"));
}

TEST(ProjectStore, LoadFailsWithTheSystemText) {
  Profile p;
  EXPECT_EQ(load_project(p.app, "never saved").error(), testing::missing_folder_error());
  EXPECT_FALSE(fs::exists(p.projects()));  // loading creates no folder
  // The byte 0xFF occurs nowhere in UTF-8, so loading must fail rather than hand on a damaged
  // text.
  write_file(p.projects() / "bad.json", "ok \xFF\xFE");
  EXPECT_EQ(load_project(p.app, "bad").error(),
            platform::os_error(std::errc::illegal_byte_sequence));
  // The unreadable file is still there, so getting this text shows that the folder lookup fails
  // before the file is read.
  p.app.app_data_error = "no app data folder";
  EXPECT_EQ(load_project(p.app, "bad").error().message, "no app data folder");
}

// A save that fails leaves the previous content whole, for projects and metadata alike.
TEST(ProjectStore, FailedSaveKeepsTheOldContent) {
  if (!testing::FileSizeLimit::available())
    GTEST_SKIP() << "no file size limit of a process here to make a save fail half-way";
  using Save = Result<std::string> (*)(platform::App&, std::string, std::string);
  struct Kind {
    const char* what;
    Save save;
    // A pointer to a member function, because each round of the loop has a new Profile to call it
    // on.
    fs::path (Profile::*folder)() const;
  };
  const Kind kinds[] = {{"project", &save_project, &Profile::projects},
                        {"metadata", &save_project_meta, &Profile::meta}};
  // The old content fits under the 1000-byte limit set below and the new one does not, so the
  // failing save has room for part of its data but not the whole.
  const std::string old_content(100, 'o');
  const std::string new_content(4096, 'n');
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    Profile p;
    const fs::path file = (p.*kind.folder)() / "film.json";
    ASSERT_TRUE(kind.save(p.app, "film", old_content));
    {
      // The disk "fills up" after 1000 bytes of the new content.
      testing::FileSizeLimit limit(1000);
      auto failed = kind.save(p.app, "film", new_content);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), platform::os_error(std::errc::file_too_large));
    }
    EXPECT_EQ(read_file(file), old_content);
    // A partly written temporary file must be gone too, or it would show up here.
    EXPECT_EQ(testing::folder_names((p.*kind.folder)()), std::vector<std::string>{"film.json"});

    // Some accounts, such as root, may write despite the permission bits, so this part runs only
    // where the bits have an effect.
    if (testing::read_only_folders_refuse_writes(p.tmp.path())) {
      fs::permissions((p.*kind.folder)(), fs::perms::owner_read | fs::perms::owner_exec);
      auto refused = kind.save(p.app, "film", new_content);
      // Write access comes back before the checks, so a failing check cannot leave the folder
      // locked.
      fs::permissions((p.*kind.folder)(), fs::perms::owner_all);
      EXPECT_EQ(refused.error(), platform::os_error(std::errc::permission_denied));
      EXPECT_EQ(read_file(file), old_content);
    }
  }
}

TEST(ProjectStore, ListingKeepsOnlyJsonFilesSortedByBytes) {
  if (!testing::can_make_links()) GTEST_SKIP() << "this system makes no symbolic links here";
  Profile p;
  const fs::path dir = p.projects();
  for (const char* name : {"a.json", "B.json", "a b.json", "a.b.json", "notes.JSON", "readme.txt",
                           ".json", "\xFF.json", ".film.json.1234-0-77.tmp", "film.json.tmp"})
    write_file(dir / name, "{}");
  fs::create_directories(dir / "old.json");
  fs::create_symlink(dir / "missing-target.json", dir / "dangling.json");
  fs::create_symlink(dir / "a.json", dir / "linked.json");
  auto names = list_projects(p.app);
  ASSERT_TRUE(names) << names.error();
  // Byte order puts "B" (0x42) before "a" (0x61), and "a b" before "a.b" because a space (0x20) is
  // below a dot (0x2E). A link to a regular file counts; a dangling link, a folder, the upper-case
  // extension, a bare ".json" and a name that is not UTF-8 do not.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "a b", "a.b", "linked"}));
}

TEST(ProjectStore, ListingOnAFreshProfileCreatesTheFolder) {
  Profile p;
  // Unlike loading, listing creates its folder when it is absent, and an empty result is a
  // success.
  EXPECT_EQ(list_projects(p.app), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(p.projects()));
  EXPECT_EQ(list_projects_meta(p.app), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(p.meta()));
}

TEST(ProjectStore, DeleteRemovesProjectAndMetadata) {
  Profile p;
  ASSERT_TRUE(save_project(p.app, "My Project!", "doc"));
  ASSERT_TRUE(save_project_meta(p.app, "My Project!", "meta"));
  ASSERT_TRUE(save_project(p.app, "Other", "doc"));
  ASSERT_TRUE(save_project_meta(p.app, "Other", "meta 2"));
  fs::create_directories(p.projects() / "old.json");
  // Saved as "My Project!" and deleted under the mapped name: one call removes the file from both
  // folders and leaves "Other" alone.
  EXPECT_TRUE(delete_project(p.app, "My Project_"));
  EXPECT_EQ(testing::folder_names(p.projects()),
            (std::vector<std::string>{"Other.json", "old.json"}));
  EXPECT_EQ(testing::folder_names(p.meta()), std::vector<std::string>{"Other.json"});
  // Never saved, or a folder of that name: nothing to delete, success.
  EXPECT_TRUE(delete_project(p.app, "never saved"));
  EXPECT_TRUE(delete_project(p.app, "old"));
  EXPECT_TRUE(fs::is_directory(p.projects() / "old.json"));
}

TEST(ProjectMeta, ListsReadableUtf8TextsOnce) {
  Profile p;
  auto path = save_project_meta(p.app, "My Project!", "first");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (p.meta() / "My Project_.json").string());
  ASSERT_TRUE(save_project_meta(p.app, "My Project_", "second \xE2\x9C\x93"));
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it. Such a file is left out of the
  // list without failing the whole call.
  write_file(p.meta() / "broken.json", "\xC3(");
  write_file(p.meta() / "summary.txt", "text");
  write_file(p.meta() / ".x.json.1-2-3.tmp", "leftover");
  fs::create_directories(p.meta() / "old.json");
  EXPECT_EQ(list_projects_meta(p.app), std::vector<std::string>{"second \xE2\x9C\x93"});
}

TEST(ProjectCommands, ReachTheHandlersThroughTheTable) {
  Profile p;
  struct Case {
    std::string command, args;
    bool ok;
    std::string body;
  };
  // The order matters, as the cases share one Profile: the first save makes the file that the next
  // cases load and list, and after the delete the last listing is empty. A successful body is JSON
  // text, a failed one the bare message.
  const Case cases[] = {
      {"save_project", R"({"name":"Caf\u00e9","content":"line\n\u00e9"})", true,
       nlohmann::json((p.projects() / "Caf_.json").string()).dump()},
      {"load_project", R"({"name":"Caf_"})", true, "\"line\\n\xC3\xA9\""},
      {"list_projects", R"({"unrelated":1})", true, R"(["Caf_"])"},
      {"save_project_meta", R"({"name":"Caf_","content":"{}"})", true,
       nlohmann::json((p.meta() / "Caf_.json").string()).dump()},
      {"list_projects_meta", "{}", true, R"(["{}"])"},
      {"load_project", R"({"name":""})", false, "Project name is required"},
      {"load_project", "{}", false,
       invalid_argument_text("load_project", "name",
                             "command load_project missing required key name")},
      {"delete_project", R"({"name":"Caf\u00e9"})", true, "null"},
      {"list_projects", "{}", true, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto answer = testing::dispatch_and_wait(testing::program_table(), p.app, c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
}  // namespace mervo
