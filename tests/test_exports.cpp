/*
 * Exercises both ways of putting an export into the user's Downloads folder: a whole file in one
 * call, and a stream that is started, written in chunks by position and finished. The tests
 * compare returned paths and errors with what is then found on disk, so a refusal must also leave
 * the folders as they were. A stream is known to its callers by its path alone: the text that the
 * start call returns goes into the chunk and finish calls. Tests that touch the disk build a
 * temporary folder first and point the user profile variable into it before exporting. The
 * ExportCommands tests send the same work as JSON through the command table, and the UnnamedFiles
 * test covers the platform file that has no name until it is published.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <future>
#include <iostream>
#include <span>

#include "base/error.h"
#include "base/paths.h"
#include "base/text.h"
#include "dispatch.h"
#include "platform/conventions.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "project_test_util.h"
#include "projects/exports.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::folder_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A user whose profile folder has a Downloads folder (HOME, on Windows USERPROFILE, points at
// root/home).
struct User {
  // Stays the first member: app, home, downloads and env are all initialised from it or from each
  // other in this order, and are destroyed in reverse, so the folder object outlives everything
  // that refers to it.
  TempDir tmp;
  FakeApp app{tmp.path()};
  fs::path home = tmp.path() / "home";
  fs::path downloads = home / "Downloads";
  testing::ScopedEnv env{std::string(platform::kUserProfileVariable), home.string()};
  // Without this folder the exports would go to the fallback folder instead, as the "profile
  // without Downloads" case below shows. The call creates home on the way.
  User() { fs::create_directories(downloads); }
};

// Saves and hands back the path as text. A failure marks the test failed but does not stop it, and
// the empty string returned then cannot equal an expected path.
std::string save(User& u, const std::string& filename, std::string_view data) {
  auto path = save_export_to_downloads(u.app, filename, testing::bytes_of(data));
  // The operands after EXPECT_TRUE are evaluated only when the check fails, so error() is not read
  // from a result that holds a path.
  EXPECT_TRUE(path) << filename << ": " << path.error();
  return path.value_or("");
}

TEST(Exports, DownloadsFolderRule) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmp)> prepare;
    std::optional<std::string> home;  // relative to tmp; nullopt: HOME unset
    std::string expected;             // relative to tmp
  };
  // A folder named Downloads under the profile is used, even when it is reached through a link. A
  // missing one, a plain file of that name or an unset variable leads to xdg-downloads, which no
  // case creates itself.
  const Case cases[] = {
      {"profile Downloads", [](const fs::path& t) { fs::create_directories(t / "h/Downloads"); },
       "h", "h/Downloads"},
      {"profile without Downloads", [](const fs::path& t) { fs::create_directories(t / "h"); }, "h",
       "xdg-downloads"},
      {"Downloads is a link to a folder",
       [](const fs::path& t) {
         fs::create_directories(t / "h");
         fs::create_directories(t / "elsewhere");
         fs::create_directory_symlink(t / "elsewhere", t / "h/Downloads");
       },
       "h", "h/Downloads"},
      {"Downloads is a file",
       [](const fs::path& t) { write_file(t / "h/Downloads", "not a folder"); }, "h",
       "xdg-downloads"},
      {"no profile variable", [](const fs::path&) {}, std::nullopt, "xdg-downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The link case is picked out by the word "link" in its description, so a reworded or added
    // description changes what is skipped on systems without symbolic links.
    if (std::string_view(c.what).find("link") != std::string_view::npos &&
        !testing::can_make_links()) {
      std::cout << "not tried (this system makes no symbolic links here): " << c.what << "\n";
      continue;
    }
    // A new folder for each case, because one case puts a folder, another a link and another a
    // file at the same h/Downloads.
    TempDir tmp;
    FakeApp app(tmp.path());
    c.prepare(tmp.path());
    testing::ScopedEnv env(std::string(platform::kUserProfileVariable),
                           c.home ? std::optional((tmp.path() / *c.home).string()) : std::nullopt);
    // The paths are compared as text further down, so the forward slash in "h/Downloads" has to
    // become the platform's own separator first.
    const fs::path expected = tmp.path() / fs::path(c.expected).make_preferred();
    EXPECT_EQ(resolve_downloads_dir(app), expected);
    auto written = save_export_to_downloads(app, "clip.mp4", testing::bytes_of("abc"));
    EXPECT_EQ(written, (expected / "clip.mp4").string());
    EXPECT_EQ(read_file(expected / "clip.mp4"), "abc");
  }
}

TEST(Exports, FreeNamesNeverReplaceAnything) {
  // The names in files get the content "old", those in folders become empty folders, and expected
  // is the name the new export must receive beside them.
  struct Case {
    std::vector<std::string> files, folders;
    std::string filename, expected;
  };
  // The number goes before the last extension, so archive.tar.gz becomes "archive.tar (1).gz",
  // while the leading dot of .env does not start an extension and gives ".env (1)". A folder takes
  // a name just as a file does. An empty filename yields "export (2)" although plain "export" is
  // free, so nameless exports carry a number from the start.
  const Case cases[] = {
      {{}, {}, "clip.mp4", "clip.mp4"},
      {{"clip.mp4"}, {}, "clip.mp4", "clip (1).mp4"},
      {{"clip.mp4", "clip (1).mp4"}, {}, "clip.mp4", "clip (2).mp4"},
      {{"clip"}, {}, "clip", "clip (1)"},
      {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (1).gz"},
      {{".env"}, {}, ".env", ".env (1)"},
      {{"name."}, {}, "name.", "name (1)"},
      {{}, {"clip.mp4"}, "clip.mp4", "clip (1).mp4"},
      {{"export (1)"}, {}, "", "export (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    if (!check_export_file_name(c.filename)) {
      // "name." is not a name Windows keeps (FileNameRulesOfBothPlatforms).
      EXPECT_EQ(platform::kFileNameRules, platform::FileNameRules::windows);
      continue;
    }
    // Each case needs an empty Downloads folder, since a file left by an earlier case would push
    // the number up.
    User u;
    for (const auto& f : c.files) write_file(u.downloads / f, "old");
    for (const auto& f : c.folders) fs::create_directories(u.downloads / f);
    EXPECT_EQ(save(u, c.filename, "new"), (u.downloads / c.expected).string());
    EXPECT_EQ(read_file(u.downloads / c.expected), "new");
    // The old content is read again because a correct new name alone would not show that the
    // existing files were left untouched.
    for (const auto& f : c.files) EXPECT_EQ(read_file(u.downloads / f), "old");
  }
}

TEST(Exports, LinkOfAnyKindCountsAsTaken) {
  if (!testing::can_make_links()) GTEST_SKIP() << "this system makes no symbolic links here";
  User u;
  const fs::path target = u.tmp.path() / "outside.mp4";
  // A check that follows links, as fs::exists does, would find this name free because the target
  // is missing. Opening it for writing could then create outside.mp4 outside the Downloads folder,
  // so the link itself has to count as taking the name.
  fs::create_symlink(target, u.downloads / "clip.mp4");  // leads nowhere
  EXPECT_EQ(save(u, "clip.mp4", "new"), (u.downloads / "clip (1).mp4").string());
  EXPECT_FALSE(fs::exists(target));  // nothing was written through the link
}

TEST(Exports, FailedWholeExportLeavesNoFile) {
  if (!testing::FileSizeLimit::available())
    GTEST_SKIP() << "no file size limit of a process here to make a write fail half-way";
  User u;
  // 65536 bytes against a limit of 10000: the write can begin but cannot complete, which is the
  // half-way failure wanted here.
  const std::string data(64 * 1024, 'x');
  {
    // The inner block ends the limit before the folder is examined, so it covers the export call
    // and its comparison only.
    testing::FileSizeLimit limit(10000);
    auto failed = save_export_to_downloads(u.app, "clip.mp4", testing::bytes_of(data));
    EXPECT_EQ(failed, std::unexpected(platform::os_error(std::errc::file_too_large)));
  }
  // The whole folder is listed rather than clip.mp4 looked up, so a partial file left under some
  // other name would be noticed too.
  EXPECT_EQ(folder_names(u.downloads), std::vector<std::string>{});
}

TEST(Exports, StreamedExportWritesChunksAnywhere) {
  User u;
  auto first = start_export_stream(u.app, "clip.mp4");
  // Started while the first stream is still open. The first has already put an empty clip.mp4 on
  // disk, which is why this one gets "clip (1).mp4" without any data having been written.
  auto second = start_export_stream(u.app, "clip.mp4");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (u.downloads / "clip.mp4").string());
  EXPECT_EQ(*second, (u.downloads / "clip (1).mp4").string());
  EXPECT_EQ(fs::file_size(*first), 0u);

  // 2 bytes at position 10 of an empty file: 10 zero bytes before them.
  ASSERT_TRUE(write_export_stream_chunk(u.app, *first, 10, testing::bytes_of("ab")));
  // Read before the stream is finished: a chunk has to be visible in the file once its call has
  // returned.
  EXPECT_EQ(read_file(*first), std::string(10, '\0') + "ab");
  // Empty data changes nothing, wherever it goes.
  ASSERT_TRUE(write_export_stream_chunk(u.app, *first, 100, testing::bytes_of("")));
  EXPECT_EQ(read_file(*first), std::string(10, '\0') + "ab");
  // Of overlapping chunks the later one wins.
  ASSERT_TRUE(write_export_stream_chunk(u.app, *first, 11, testing::bytes_of("XYZ")));
  // The file was 12 bytes long with a at 10 and b at 11. Three bytes at 11 replace the b and
  // extend the file to 14 bytes, while the a stays.
  EXPECT_EQ(read_file(*first), std::string(10, '\0') + "aXYZ");

  EXPECT_EQ(finish_export_stream(u.app, *second), *second);
  EXPECT_EQ(read_file(*second), "");  // started and finished at once: empty
}

// A large array reaches the export commands in the parts it came from the page in: every part
// is written, in order, from the range the call names.
TEST(Exports, BytesInPiecesAreWrittenInOrder) {
  User u;
  auto chain = std::make_shared<const bridge::ByteChain>(std::vector<std::vector<uint8_t>>{
      {'-', 'a', 'b'}, {'c', 'd', 'e', 'f'}, {'g'}, {'h', 'i', '-'}});
  // The parts hold 11 bytes, "-abcdefghi-". Starting at 1 and taking 9 drops both dashes, so the
  // first and last pieces are cut while the two in the middle are used whole.
  const Bytes data{chain, chain->views(1, 9)};
  ASSERT_EQ(data.pieces.size(), 4u);
  auto whole = save_export_to_downloads(u.app, "whole.bin", data);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(read_file(*whole), "abcdefghi");

  auto stream = start_export_stream(u.app, "chunks.bin");
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_export_stream_chunk(u.app, *stream, 2, data));
  // The position applies to the first piece and the others follow on directly: two zero bytes,
  // then all nine bytes without a gap.
  EXPECT_EQ(read_file(*stream), std::string(2, '\0') + "abcdefghi");
}

TEST(Exports, ChunkOrderDoesNotMatter) {
  User u;
  // Each position is the sum of the lengths before it: 6 for "first-", 6 + 7 = 13, and 13 + 5000 =
  // 5013. The chunks therefore join without gaps or overlap, and the expected content is simply
  // all of them in a row.
  const std::vector<std::pair<uint64_t, std::string>> chunks = {
      {0, "first-"}, {6, "second-"}, {13, std::string(5000, 's')}, {5013, "end"}};
  std::string expected;
  for (const auto& [pos, data] : chunks) expected += data;
  auto in_order = start_export_stream(u.app, "a.bin");
  auto reversed = start_export_stream(u.app, "b.bin");
  ASSERT_TRUE(in_order && reversed);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& forward = chunks[i];
    // Counts from the end, so at i = 0 this is "end" at 5013, written to an empty file. The 5013
    // zero bytes before it are then filled in by the chunks that follow.
    const auto& backward = chunks[chunks.size() - 1 - i];
    ASSERT_TRUE(write_export_stream_chunk(u.app, *in_order, forward.first,
                                          testing::bytes_of(forward.second)));
    ASSERT_TRUE(write_export_stream_chunk(u.app, *reversed, backward.first,
                                          testing::bytes_of(backward.second)));
  }
  EXPECT_EQ(finish_export_stream(u.app, *in_order), *in_order);
  EXPECT_EQ(finish_export_stream(u.app, *reversed), *reversed);
  EXPECT_EQ(read_file(*in_order), expected);
  EXPECT_EQ(read_file(*reversed), expected);
}

// Paths that start_export_stream gave keep working when they reach the Downloads folder
// through links, and come back from finish_export_stream exactly as they were sent.
TEST(Exports, StreamPathsThroughLinksKeepWorking) {
  if (!testing::can_make_links()) GTEST_SKIP() << "this system makes no symbolic links here";
  TempDir tmp;
  FakeApp app(tmp.path());
  fs::create_directories(tmp.path() / "real-home/Downloads");
  // The profile variable will name this link, so the path to Downloads passes through it while the
  // file itself lies under real-home.
  fs::create_directory_symlink(tmp.path() / "real-home", tmp.path() / "home");
  testing::ScopedEnv env(std::string(platform::kUserProfileVariable),
                         (tmp.path() / "home").string());
  auto path = start_export_stream(app, "clip.mp4");
  ASSERT_TRUE(path) << path.error();
  // The path comes back in the spelling of the profile variable, with the link left in it and not
  // resolved to real-home.
  EXPECT_EQ(*path, (tmp.path() / "home/Downloads/clip.mp4").string());
  // Same file but different text from what the start call returned, so the stream has to be found
  // by where the path leads and not by comparing strings.
  const std::string unusual = (tmp.path() / "home/Downloads/./clip.mp4").string();
  ASSERT_TRUE(write_export_stream_chunk(app, unusual, 0, testing::bytes_of("data")));
  EXPECT_EQ(finish_export_stream(app, unusual), unusual);
  EXPECT_EQ(read_file(tmp.path() / "real-home/Downloads/clip.mp4"), "data");
}

TEST(Exports, FileNamesWithFolderPartsAreRefused) {
  User u;
  // The zero byte needs the explicit length 8, because a std::string made from the literal alone
  // would end after "nul". The backslash is refused on every platform, even where it could be part
  // of a file name.
  const std::string names[] = {"../escape.mp4",
                               "sub/clip.mp4",
                               (u.tmp.path() / "abs.mp4").string(),
                               "back\\slash.mp4",
                               ".",
                               "..",
                               std::string("nul\0.mp4", 8),
                               "/"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto saved = save_export_to_downloads(u.app, name, testing::bytes_of("x"));
    auto started = start_export_stream(u.app, name);
    // The results must be known to be failures before error() is read below, so these stop the
    // test where EXPECT would carry on.
    ASSERT_FALSE(saved);
    ASSERT_FALSE(started);
    EXPECT_NE(saved.error().message.find("must be a plain file name"), std::string::npos)
        << saved.error().message;
    EXPECT_EQ(started.error().message, saved.error().message);
  }
  // Three levels are listed because the names aim at different places: "sub/clip.mp4" would show
  // in Downloads, "../escape.mp4" in home and the absolute path in the temporary folder.
  EXPECT_EQ(folder_names(u.downloads), std::vector<std::string>{});
  EXPECT_EQ(folder_names(u.home), std::vector<std::string>{"Downloads"});
  EXPECT_EQ(folder_names(u.tmp.path()), (std::vector<std::string>{"home"}));
}

TEST(Exports, StreamPathsOutsideTheDownloadsFolderAreRefused) {
  User u;
  const fs::path outside = u.tmp.path() / "outside.bin";
  write_file(outside, "precious");
  write_file(u.downloads / "sub/inner.bin", "inner");
  // Only a file directly inside Downloads can qualify: the folder itself, its subfolder and a file
  // in that subfolder are refused along with paths leading out. From Downloads, "../.." climbs
  // over home to the temporary folder where outside.bin lies. The last entry holds a zero byte, so
  // its tail is given with the length 16 to keep the text after it.
  std::vector<std::string> refused = {
      outside.string(),
      (u.downloads / "../../outside.bin").string(),
      (u.downloads / "sub/inner.bin").string(),
      (u.downloads / "sub").string(),
      u.downloads.string(),
      (u.downloads / "..").string(),
      "relative.bin",
      "",
      (u.downloads / "missing.bin").string() + std::string("\0/../outside.bin", 16),
  };
  if (testing::can_make_links()) {
    // By its text this path is a direct child of Downloads, so the refusal depends on looking at
    // where the link leads.
    fs::create_symlink(outside, u.downloads / "link-out.bin");
    refused.push_back((u.downloads / "link-out.bin").string());
  }
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto written = write_export_stream_chunk(u.app, path, 0, testing::bytes_of("EVIL"));
    auto finished = finish_export_stream(u.app, path);
    ASSERT_FALSE(written);
    ASSERT_FALSE(finished);
    EXPECT_NE(written.error().message.find("is not a file in the Downloads folder"),
              std::string::npos)
        << written.error();
  }
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_EQ(read_file(u.downloads / "sub/inner.bin"), "inner");

  // A file that is not there: the system's text, and nothing is created.
  const std::string missing = (u.downloads / "missing.bin").string();
  EXPECT_EQ(write_export_stream_chunk(u.app, missing, 0, testing::bytes_of("x")),
            std::unexpected(platform::os_error(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(finish_export_stream(u.app, missing),
            std::unexpected(platform::os_error(std::errc::no_such_file_or_directory)));
  EXPECT_FALSE(fs::exists(missing));
}

// A path service whose known Downloads folder is the home folder itself.
class DownloadsAtHomeApp : public FakeApp {
 public:
  using FakeApp::FakeApp;
  // Takes effect when the profile has no Downloads folder of its own, the case in which the lookup
  // turns to this value.
  Result<fs::path> known_downloads_dir() const override { return root / "home"; }
};

TEST(Exports, StreamsWriteOnlyIntoTheFilesTheyCreated) {
  User u;
  const fs::path outside = u.tmp.path() / "outside.bin";
  write_file(outside, "");
  write_file(u.downloads / "user-file.txt", "the user's own");
  // After a failed start the EXPECT has already recorded the failure, and the empty path makes the
  // loop below skip the rest of that case.
  auto start = [&](const char* name) {
    auto path = start_export_stream(u.app, name);
    EXPECT_TRUE(path) << path.error();
    return path.value_or("");
  };
  // Two different refusals: this one means that no open stream belongs to the path, the next that
  // a stream does but the file now found there is not, or not solely, the one it created.
  const std::string not_open = "is not an open export stream";
  const std::string not_same = "is no longer the file that its export stream created";
  struct Case {
    const char* what;
    // Runs inside the loop and not while the table is built, so each stream is started just before
    // its own case is checked.
    std::function<std::string()> arrange;  // gives the path to write
    std::string error_part;
    std::function<void(const std::string& path)> unchanged;
  };
  const Case cases[] = {
      {"a user's file in Downloads", [&] { return (u.downloads / "user-file.txt").string(); },
       not_open, [&](const std::string& p) { EXPECT_EQ(read_file(p), "the user's own"); }},
      {"a stream's file linked from outside",
       [&] {
         // The hard link gives the stream's file a second name outside Downloads, and a write
         // through the stream would change that file too. Both names share one content, so an
         // empty outside.bin proves that nothing was written.
         const std::string p = start("linked.bin");
         fs::remove(outside);
         fs::create_hard_link(p, outside);
         return p;
       },
       not_same, [&](const std::string&) { EXPECT_EQ(read_file(outside), ""); }},
      {"a stream's file replaced by another",
       [&] {
         const std::string p = start("swapped.bin");
         // Has to be read before the file is removed, as it is the only record of which file the
         // stream created at this path.
         const auto started = platform::path_identity(p);
         fs::remove(p);
         write_file(p, "put there later");
         // Wine keeps a removed file that is still open under its name, and the new content
         // goes into that same file.
         const auto now = platform::path_identity(p);
         if (started && now && now->same_file(*started)) {
           std::cout << "not tried (a removed open file keeps its name here)\n";
           return std::string();
         }
         return p;
       },
       not_same, [&](const std::string& p) { EXPECT_EQ(read_file(p), "put there later"); }},
      {"a finished stream",
       [&] {
         // Finishing leaves the file in place but ends the stream, so the same path is afterwards
         // treated like that of a file no stream made.
         const std::string p = start("done.bin");
         EXPECT_EQ(finish_export_stream(u.app, p), p);
         return p;
       },
       not_open, [&](const std::string& p) { EXPECT_EQ(read_file(p), ""); }},
      {"a chunk a TiB past the end", [&] { return start("far.bin"); },
       "Export chunk position 1099511627776 is more than 1 GiB past the end of the file (0 bytes)",
       [&](const std::string& p) { EXPECT_EQ(fs::file_size(p), 0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.arrange();
    if (path.empty()) continue;
    // The position is 1099511627776 in each case, far beyond the 1 GiB allowance. The cases that
    // expect a stream or identity error therefore also show that those checks are reported ahead
    // of the distance check.
    auto written = write_export_stream_chunk(u.app, path, 1ull << 40, testing::bytes_of("EVIL"));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find(c.error_part), std::string::npos)
        << written.error().message;
    // In the TiB case the stream and its file are in order and just the position is wrong, so no
    // refusal of the finish is expected there. The case is recognised by that word in its
    // description.
    if (std::string(c.what).find("TiB") == std::string::npos) {
      // The finish is refused the same way.
      auto finished = finish_export_stream(u.app, path);
      ASSERT_FALSE(finished);
      EXPECT_NE(finished.error().message.find(c.error_part), std::string::npos)
          << finished.error().message;
    }
    c.unchanged(path);
  }

  // With the Downloads folder resolved to the home folder, the user's files there stay theirs.
  TempDir tmp;
  // The home folder made here has no Downloads inside, so the lookup takes the known folder, which
  // is home itself. The .profile file then lies directly in the export folder and is protected
  // only by not belonging to an open stream.
  DownloadsAtHomeApp app(tmp.path());
  write_file(tmp.path() / "home" / ".profile", "export PATH");
  testing::ScopedEnv home(std::string(platform::kUserProfileVariable),
                          (tmp.path() / "home").string());
  auto rewritten = write_export_stream_chunk(app, (tmp.path() / "home" / ".profile").string(), 0,
                                             testing::bytes_of("rm -rf ~"));
  ASSERT_FALSE(rewritten);
  EXPECT_NE(rewritten.error().message.find(not_open), std::string::npos)
      << rewritten.error().message;
  EXPECT_EQ(read_file(tmp.path() / "home" / ".profile"), "export PATH");
}

// The names that Windows would not keep as written are refused under its rules, on every
// platform: a stream of another file ("clip.mp4:x"), a drive ("C:x"), a device ("NUL.txt").
TEST(Exports, FileNameRulesOfBothPlatforms) {
  using platform::FileNameRules;
  // The Windows rules are the stricter ones: nothing in the table passes them and fails the posix
  // ones. A device name counts in any letter case and with whatever follows its first dot, even
  // with a space before that dot, as in "nul .txt". Longer or incomplete names such as COM10, LPT
  // and console.txt are ordinary files, and so is conference.nul, where the device name is merely
  // the extension.
  const struct {
    std::string name;
    bool posix, windows;  // allowed under these rules
  } cases[] = {
      {"clip.mp4", true, true},
      {"", true, true},
      {" leading space.mp4", true, true},
      {"console.txt", true, true},
      {"COM10", true, true},
      {"LPT", true, true},
      {"conference.nul", true, true},
      {"caf\xC3\xA9.mp4", true, true},
      {"..\\escape.mp4", false, false},
      {"\\\\server\\share\\clip.mp4", false, false},
      {"\\\\?\\C:\\clip.mp4", false, false},
      {"C:\\clip.mp4", false, false},
      {"/etc/passwd", false, false},
      {"..", false, false},
      {"C:clip.mp4", true, false},
      {"C:", true, false},
      {"clip.mp4:hidden", true, false},
      {"clip.mp4::$DATA", true, false},
      {"clip.mp4:hidden:$DATA", true, false},
      {"CON", true, false},
      {"con.txt", true, false},
      {"Nul.tar.gz", true, false},
      {"nul .txt", true, false},
      {"AUX", true, false},
      {"prn.mp4", true, false},
      {"COM1", true, false},
      {"com0.bin", true, false},
      {"LPT9.mp4", true, false},
      {"COM\xC2\xB9", true, false},
      {"lpt\xC2\xB3.txt", true, false},
      {"CONIN$", true, false},
      {"conout$.log", true, false},
      {"clip.", true, false},
      {"clip ", true, false},
      {"...", true, false},
      {"a<b.mp4", true, false},
      {"a>b.mp4", true, false},
      {"a\"b.mp4", true, false},
      {"a|b.mp4", true, false},
      {"a?b.mp4", true, false},
      {"a*.mp4", true, false},
      {"tab\there.mp4", true, false},
      {"line\nbreak.mp4", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules are passed explicitly, so both sets are tested on whichever platform the test
    // runs.
    EXPECT_EQ(check_export_file_name(c.name, FileNameRules::posix).has_value(), c.posix);
    auto windows = check_export_file_name(c.name, FileNameRules::windows);
    EXPECT_EQ(windows.has_value(), c.windows);
    if (!windows) {
      // A name that both sets refuse must get the message about folders even under Windows rules,
      // so that check has to come first: "C:\clip.mp4" is reported for its backslash and not for
      // its colon. The name is quoted as JSON, which keeps a tab or a line break readable in the
      // message.
      EXPECT_EQ(windows.error().message,
                fmt::format(fmt::runtime(c.posix ? "Export file name {} is not a file name "
                                                   "Windows keeps"
                                                 : "Export file name {} must be a plain file "
                                                   "name without folders"),
                            nlohmann::json(c.name).dump()))
          << windows.error().message;
    }
  }
}

// The real export commands with hostile names: each is refused, or makes one new file directly
// inside the Downloads folder under that very name; nothing else anywhere changes (the user's
// clip.mp4 keeps its bytes, no stream of it is written). Under Windows rules all of these but the
// last are refused.
TEST(Exports, HostileNamesStayInsideTheDownloadsFolder) {
  User u;
  write_file(u.downloads / "clip.mp4", "the user's clip");
  write_file(u.tmp.path() / "outside.mp4", "outside");
  const std::vector<std::string> hostile = {"..\\..\\outside.mp4",
                                            "\\\\127.0.0.1\\C$\\outside.mp4",
                                            "C:outside.mp4",
                                            "C:\\outside.mp4",
                                            "clip.mp4:hidden",
                                            "clip.mp4::$DATA",
                                            "NUL",
                                            "con.mp4",
                                            "COM1.mp4",
                                            "LPT1",
                                            "...",
                                            "clip.mp4.",
                                            "clip.mp4 ",
                                            "clip?.mp4",
                                            "clip*.mp4",
                                            "a<b>.mp4",
                                            "plain.mp4"};
  const bool windows = platform::kFileNameRules == platform::FileNameRules::windows;
  // Both rounds use the same Downloads folder and the whole exports go first, so a name accepted
  // there is already taken when the streamed round reaches it.
  for (bool streamed : {false, true}) {
    for (const auto& name : hostile) {
      SCOPED_TRACE(fmt::format("{} {}", streamed ? "stream" : "whole", name));
      // Taken anew for each name, because accepted exports stay in the folder and the comparison
      // is about what this one call added.
      const auto before = folder_names(u.downloads);
      auto made = streamed ? start_export_stream(u.app, name)
                           : save_export_to_downloads(u.app, name, testing::bytes_of("EVIL"));
      // Both calls have to agree with the plain name check under this platform's rules, neither
      // stricter nor laxer than it.
      EXPECT_EQ(made.has_value(), check_export_file_name(name).has_value());
      if (windows) {
        EXPECT_EQ(made.has_value(), name == "plain.mp4");
      }
      if (!made) {
        EXPECT_EQ(folder_names(u.downloads), before);
        continue;
      }
      const fs::path file = path_from_text(*made);
      EXPECT_EQ(file.parent_path(), u.downloads);
      auto after = folder_names(u.downloads);
      EXPECT_EQ(after.size(), before.size() + 1);
      // Looks for the name in the returned path and not for the requested one, since the streamed
      // round gets numbered names: plain.mp4 becomes "plain (1).mp4" there.
      EXPECT_TRUE(std::find(after.begin(), after.end(), file.filename().string()) != after.end());
      EXPECT_EQ(read_file(file), streamed ? "" : "EVIL");
      if (streamed) {
        // Ends each stream before the next name is tried, so open streams do not pile up towards
        // kMaxOpenExportStreams.
        EXPECT_EQ(finish_export_stream(u.app, *made), *made);
      }
    }
  }
  EXPECT_EQ(read_file(u.downloads / "clip.mp4"), "the user's clip");
  EXPECT_EQ(read_file(u.tmp.path() / "outside.mp4"), "outside");
  EXPECT_EQ(folder_names(u.tmp.path()), (std::vector<std::string>{"home", "outside.mp4"}));
  EXPECT_EQ(folder_names(u.home), std::vector<std::string>{"Downloads"});
}

TEST(Exports, ChunkRules) {
  using platform::FileIdentity;
  // Stands for an empty regular file with exactly one name. The cases change one property at a
  // time, so a refusal can be traced to that property.
  const FileIdentity file{1, 7, 1, 0, true};
  // Works on a copy, so the base identity stays the same for the cases that follow.
  auto changed = [&](auto change) {
    FileIdentity f = file;
    change(f);
    return f;
  };
  constexpr uint64_t kGiB = 1ull << 30;
  // The distance is counted from the current end: with 100 bytes in the file a chunk may start at
  // 100 + 1073741824 = 1073741924, but not one byte later. An empty chunk is free of that limit,
  // yet still refused when the path leads to another file. One byte at UINT64_MAX would end beyond
  // what 64 bits can hold.
  const struct {
    const char* what;
    FileIdentity stream_file, at_path;
    uint64_t position;
    size_t size;
    bool allowed;
  } cases[] = {
      {"start of the file", file, file, 0, 10, true},
      {"up to 1 GiB past the end", changed([](auto& f) { f.size = 100; }), file, 100 + kGiB, 1,
       true},
      {"one byte further", changed([](auto& f) { f.size = 100; }), file, 100 + kGiB + 1, 1, false},
      {"empty chunk anywhere", file, file, 1ull << 40, 0, true},
      {"last offset", file, file, UINT64_MAX, 1, false},
      {"inside a file near the largest size", changed([](auto& f) { f.size = UINT64_MAX - 10; }),
       file, 0, 1, true},
      {"the path leads to another file", file, changed([](auto& f) { f.file = 8; }), 0, 1, false},
      {"... on another device", file, changed([](auto& f) { f.device = 2; }), 0, 1, false},
      {"... to a link or a folder", file, changed([](auto& f) { f.regular = false; }), 0, 1, false},
      {"the file has a second name", changed([](auto& f) { f.links = 2; }), file, 0, 1, false},
      {"the file has no name left", changed([](auto& f) { f.links = 0; }), file, 0, 1, false},
      {"another file, empty chunk", file, changed([](auto& f) { f.file = 8; }), 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No file needs to exist at this path: the decision rests on the two identities, the position
    // and the size.
    EXPECT_EQ(check_export_chunk(c.stream_file, c.at_path, c.position, c.size, "/d/x").has_value(),
              c.allowed);
  }
}

TEST(Exports, OnlyTheMostRecentStreamsStayOpen) {
  User u;
  auto first = start_export_stream(u.app, "first.bin");
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_export_stream_chunk(u.app, *first, 0, testing::bytes_of("kept in use")));
  std::vector<std::string> others;
  // Together with the first stream this starts one more than may be open, so exactly one has to
  // go. The limit must be at least 2 for this test, as otherwise the first of these would already
  // push out the stream being kept.
  for (size_t i = 0; i < kMaxOpenExportStreams; ++i) {
    auto p = start_export_stream(u.app, "other.bin");
    ASSERT_TRUE(p);
    others.push_back(*p);
    // Using the first stream here makes it more recent than others[0]. With a limit of 3, for
    // example, first, others[0] and others[1] fill the places, and starting others[2] closes
    // others[0]. Ordering by start time alone would close the first stream instead.
    if (i == 0) {
      ASSERT_TRUE(write_export_stream_chunk(u.app, *first, 0, testing::bytes_of("k")));
    }
  }
  // others[0] was used least recently and went; the first stream, used since, stays open.
  auto evicted = write_export_stream_chunk(u.app, others[0], 0, testing::bytes_of("x"));
  ASSERT_FALSE(evicted);
  EXPECT_NE(evicted.error().message.find("is not an open export stream"), std::string::npos);
  EXPECT_TRUE(write_export_stream_chunk(u.app, *first, 0, testing::bytes_of("K")));
  EXPECT_TRUE(write_export_stream_chunk(u.app, others.back(), 0, testing::bytes_of("x")));
  EXPECT_EQ(finish_export_stream(u.app, *first), *first);
  // The one-byte writes replaced just the first letter, so the rest of the text written at the
  // beginning is still there.
  EXPECT_EQ(read_file(*first), "Kept in use");
}

TEST(ExportCommands, ReachTheHandlersThroughTheTable) {
  User u;
  // Whole export as raw bytes beside the JSON, and as a JSON array of numbers.
  auto blob = bridge::make_blob({0, 1, 2, 255});
  // The pair in $bytes is a start and a length within the blob: from 1, three bytes, giving 1, 2
  // and 255. The leading 0 of the blob must not reach the file.
  auto raw = testing::dispatch_and_wait(testing::program_table(), u.app, "save_export_to_downloads",
                                        R"({"filename":"raw.bin","data":{"$bytes":[1,3]}})",
                                        {.blob = blob});
  EXPECT_TRUE(raw.ok) << raw.body;
  EXPECT_EQ(read_file(u.downloads / "raw.bin"), std::string("\x01\x02\xFF", 3));
  auto numbers =
      testing::dispatch_and_wait(testing::program_table(), u.app, "save_export_to_downloads",
                                 R"({"filename":"numbers.bin","data":[104,105,0]})");
  EXPECT_TRUE(numbers.ok) << numbers.body;
  // The length is given because the third byte is zero and the literal would otherwise end after
  // "hi".
  EXPECT_EQ(read_file(u.downloads / "numbers.bin"), std::string("hi\0", 3));
  // A value that is not a byte: refused before any file exists.
  auto bad = testing::dispatch_and_wait(testing::program_table(), u.app, "save_export_to_downloads",
                                        R"({"filename":"bad.bin","data":[1,256]})");
  EXPECT_FALSE(bad.ok);
  // The value 256 comes second, after a valid byte, so this also shows that the array is checked
  // as a whole before a file is created.
  EXPECT_FALSE(fs::exists(u.downloads / "bad.bin"));

  auto started = testing::dispatch_and_wait(testing::program_table(), u.app, "start_export_stream",
                                            R"({"filename":"s.bin"})");
  ASSERT_TRUE(started.ok) << started.body;
  // The body is already JSON, with quotes and escapes in place, so it goes into the argument texts
  // below without quotes around it.
  const std::string path_json = started.body;
  EXPECT_EQ(path_json, nlohmann::json((u.downloads / "s.bin").string()).dump());
  // Just a plain non-negative integer is accepted. 1e3 is refused although its value is whole, and
  // so is a number in quotes. The error has to name the argument.
  for (const char* position : {"-1", "1.5", "1e3", "\"7\""}) {
    auto refused = testing::dispatch_and_wait(
        testing::program_table(), u.app, "write_export_stream_chunk",
        fmt::format(R"({{"path":{},"position":{},"data":[1]}})", path_json, position));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.body.find("`position`"), std::string::npos) << refused.body;
  }
  // The same stream is used after four refused calls, so those must not have closed it or written
  // to it.
  auto chunk = testing::dispatch_and_wait(
      testing::program_table(), u.app, "write_export_stream_chunk",
      fmt::format(R"({{"path":{},"position":2,"data":{{"$bytes":[0,2]}}}})", path_json),
      {.blob = blob});
  EXPECT_EQ(chunk.body, "null");
  auto finished =
      testing::dispatch_and_wait(testing::program_table(), u.app, "finish_export_stream",
                                 fmt::format(R"({{"path":{}}})", path_json));
  EXPECT_EQ(finished.body, path_json);
  // Position 2 leaves two zero bytes, then come the first two bytes of the blob, 0 and 1: four
  // bytes in all.
  EXPECT_EQ(read_file(u.downloads / "s.bin"), std::string("\0\0\0\x01", 4));
}

// The file a whole export is written into before it has its name: its bytes are kept, it gets
// a name only where none is taken, and dropped without one it leaves nothing.
TEST(UnnamedFiles, NamedOnlyWhereFreeAndGoneWhenDropped) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "out";
  fs::create_directories(folder);
  write_file(folder / "taken.bin", "old");
  {
    // Lives only to the end of this block and is never published, so its bytes must vanish with
    // it.
    auto dropped = platform::create_unnamed_file(folder);
    ASSERT_TRUE(dropped) << dropped.error();
    const std::string text = "gone";
    ASSERT_TRUE((*dropped)->write_all_at(
        0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"taken.bin"});

  auto file = platform::create_unnamed_file(folder);
  ASSERT_TRUE(file) << file.error();
  const std::string hello = "hello", bang = "!";
  ASSERT_TRUE((*file)->write_all_at(
      0, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  ASSERT_TRUE((*file)->write_all_at(
      10, std::span(reinterpret_cast<const uint8_t*>(bang.data()), bang.size())));
  // The text covers 0 to 4 and the mark sits at 10, so the size is 11 and bytes 5 to 9 are a gap
  // that reads as zeros.
  EXPECT_EQ((*file)->size(), 11u);
  // Longer than the file on purpose: the read has to stop at the end and report 11, not fill or
  // fail.
  std::vector<uint8_t> back(16);
  auto got = (*file)->read_at(0, back);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 11u);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 11), std::string("hello\0\0\0\0\0!", 11));
  ASSERT_TRUE((*file)->sync());

  // A refused name must cost nothing: taken.bin keeps its bytes, and the same file can still be
  // published under a free name just below.
  EXPECT_FALSE((*file)->publish(folder / "taken.bin"));
  EXPECT_EQ(read_file(folder / "taken.bin"), "old");
  auto named = (*file)->publish(folder / "new.bin");
  ASSERT_TRUE(named) << named.error();
  // The name is free, but the file already has one, and publishing works once per file.
  EXPECT_FALSE((*file)->publish(folder / "again.bin"));
  // Reaches the owning pointer inside the result and not the file, so the file object is destroyed
  // here. Being published, its content has to outlast that.
  file->reset();
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"new.bin", "taken.bin"}));
  EXPECT_EQ(read_file(folder / "new.bin"), std::string("hello\0\0\0\0\0!", 11));
}

// Export calls made one after the other without waiting are carried out in that order: of two
// chunks over the same bytes the later one wins, and whole exports of one name are numbered in
// the order of their calls.
TEST(ExportCommands, CallsMadeTogetherRunInTheirOrder) {
  User u;
  auto started = testing::dispatch_and_wait(testing::program_table(), u.app, "start_export_stream",
                                            R"({"filename":"s.bin"})");
  ASSERT_TRUE(started.ok) << started.body;
  const std::string path = started.body;
  // The numbers are character codes: 97 is a, 98 is b, and 49 to 51 are the digits 1 to 3. Chunks
  // and whole exports are mixed so that order must hold across different commands. A finish that
  // overtook the second chunk would make that chunk fail, as its stream would be closed.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"write_export_stream_chunk",
       fmt::format(R"({{"path":{},"position":0,"data":[97,97,97,97]}})", path)},
      {"save_export_to_downloads", R"({"filename":"w.bin","data":[49]})"},
      {"write_export_stream_chunk",
       fmt::format(R"({{"path":{},"position":2,"data":[98,98]}})", path)},
      {"save_export_to_downloads", R"({"filename":"w.bin","data":[50]})"},
      {"finish_export_stream", fmt::format(R"({{"path":{}}})", path)},
      {"save_export_to_downloads", R"({"filename":"w.bin","data":[51]})"},
  };
  std::vector<std::future<Answer>> answers;
  // All calls are handed over before any answer is awaited. Waiting inside this loop would force
  // the order from outside and prove nothing.
  for (const auto& [command, args] : calls)
    answers.push_back(testing::dispatch_call(testing::program_table(), u.app, command, args));
  for (auto& answer : answers) {
    ASSERT_TRUE(testing::serve_until_ready(u.app, answer, nullptr));
    // A future gives its value once, so the answer is kept for both the check and its message.
    Answer a = answer.get();
    EXPECT_TRUE(a.ok) << a.body;
  }
  // Four letters a, then two letters b from position 2. Run the other way round, the longer chunk
  // would cover the b's and leave "aaaa".
  EXPECT_EQ(read_file(u.downloads / "s.bin"), "aabb");
  // The digits tie each file to its call: the first call gets the plain name, the second "w
  // (1).bin" and the third "w (2).bin".
  EXPECT_EQ(read_file(u.downloads / "w.bin"), "1");
  EXPECT_EQ(read_file(u.downloads / "w (1).bin"), "2");
  EXPECT_EQ(read_file(u.downloads / "w (2).bin"), "3");
}

}  // namespace
}  // namespace mervo
