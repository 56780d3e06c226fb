/*
 * Checks how media ids are built from a clock and a counter, how the record of a chosen video is
 * filled and written as JSON, where its files lie, and which leftover files a clean-up may delete.
 * The id ties these together: its first 16 hex digits hold the time in nanoseconds, so a file name
 * alone tells whether a file was made before the current run. Time points are passed in rather
 * than waited for, which lets the tests hit exact boundaries. Only the removal test builds store
 * and cache folders, inside a temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "base/paths.h"
#include "base/unique_id.h"
#include "media/media_store.h"
#include "media/stale_media_files.h"
#include "platform/conventions.h"
#include "project_test_util.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(MediaId, ClockDigitsThenCounterDigits) {
  // The cast is needed because the tick of system_clock differs between platforms, and nanoseconds
  // do not convert implicitly to a coarser tick.
  const system_clock::time_point t(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(0x0123456789abcdefull)));
  auto a = new_media_id(t);
  auto b = new_media_id(t);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 32u);
  EXPECT_TRUE(is_unique_id(*a));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Same nanosecond: the first 16 digits agree, the counter tells them apart.
  EXPECT_EQ(a->substr(0, 16), "0123456789abcdef");
  EXPECT_EQ(b->substr(0, 16), "0123456789abcdef");
  // Sixteen hex digits just fill 64 bits, so stoull can read the whole counter half. The step of
  // exactly one holds because nothing else draws an id between the two calls.
  EXPECT_EQ(std::stoull(b->substr(16), nullptr, 16), std::stoull(a->substr(16), nullptr, 16) + 1);
  // Later clock, larger first half.
  auto c = new_media_id(t + nanoseconds(1));
  // One nanosecond more turns the ending cdef into cdf0, so the carry must reach the next digit.
  EXPECT_EQ(c->substr(0, 16), "0123456789abcdf0");

  // A time before 1970 is a negative count, which the unsigned clock digits cannot hold, so the
  // result is an error with a text and no id.
  auto early = new_media_id(system_clock::time_point(-std::chrono::seconds(1)));
  ASSERT_FALSE(early);
  EXPECT_FALSE(early.error().message.empty());
}

// All threads pass the same time, so the clock halves agree and only the shared counter can keep
// the ids apart. A number handed out twice would collapse in the set and leave fewer than 4 x 1000
// ids.
TEST(MediaId, ConcurrentIdsNeverCollide) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  const auto now = system_clock::now();
  // Each thread fills its own list, and the outer vector is not resized while they run, so the
  // references stay valid and no lock is needed.
  for (auto& list : made)
    threads.emplace_back([&list, now] {
      for (int i = 0; i < 1000; ++i) list.push_back(*new_media_id(now));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 4000u);
}

// ordered_json keeps keys in the order they were added, so comparing the dumped text checks the
// key order as well as the values.
TEST(MediaRecord, KeysInOrderAndNames) {
  const DesktopVideo video = make_desktop_video(
      "00000000000000010000000000000002", "/home/me/clips/clip.MOV", 12.345, 3840, 2160, true);
  nlohmann::ordered_json j = video;
  EXPECT_EQ(j.dump(), R"({"id":"00000000000000010000000000000002","name":"clip.MOV",)"
                      R"("url":"/api/studio/desktop-media/00000000000000010000000000000002",)"
                      R"("sourcePath":"/home/me/clips/clip.MOV","duration":12.345,"width":3840,)"
                      R"("height":2160,"converted":true})");
  nlohmann::ordered_json zero = make_desktop_video("x", "/a/b.mp4", 0, 1, 2, false);
  EXPECT_TRUE(zero["duration"].is_number());
  EXPECT_EQ(zero["duration"].get<double>(), 0.0);
  EXPECT_EQ(zero["converted"], false);

  // A path without a usable file name, such as the root, a trailing slash or "..", gets the name
  // "video". So does a name that is not UTF-8: the lone byte e9 becomes the replacement character
  // (ef bf bd) in source_path, but the name falls back as a whole.
  const struct {
    std::string path;  // UTF-8 where it is text at all
    std::string name;
    std::string source_path;
  } names[] = {
      {"/a/b/clip.mkv", "clip.mkv", "/a/b/clip.mkv"},
      {"/a/b/no extension", "no extension", "/a/b/no extension"},
      {"/a/b/caf\xc3\xa9.mp4", "caf\xc3\xa9.mp4", "/a/b/caf\xc3\xa9.mp4"},
      {"/a/b/caf\xe9.mp4", "video", "/a/b/caf\xef\xbf\xbd.mp4"},
      {"/", "video", "/"},
      {"/a/b/", "video", "/a/b/"},
      {"/a/..", "video", "/a/.."},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.path);
    if (n.name == "video" && n.path.find('\xe9') != std::string::npos &&
        platform::kFileNameRules == platform::FileNameRules::windows) {
      // Windows names are UTF-16: no name is made of bytes that are not UTF-8.
      continue;
    }
    const fs::path path = path_from_text(n.path);
    const auto v = make_desktop_video("id", path, 1, 1, 1, false);
    EXPECT_EQ(v.name, n.name);
    EXPECT_EQ(v.source_path, n.source_path);
  }
  // The fallback is the caller's second argument, not a fixed word.
  if (platform::kFileNameRules == platform::FileNameRules::posix) {
    EXPECT_EQ(file_display_name("/a/b/caf\xe9.mp4", "selected video"), "selected video");
  }
}

TEST(MediaStore, Locations) {
  EXPECT_EQ(media_store_dir("/data/com.mervo.studio"), "/data/com.mervo.studio/studio-media");
  EXPECT_EQ(stored_video_path("/s", "abc"), "/s/abc.mp4");
  EXPECT_EQ(media_url("abc"), "/api/studio/desktop-media/abc");
  EXPECT_EQ(partial_video_path("/s", "abc"), "/s/abc.part.mp4");
}

// Both refused texts are 32 characters long like a real id, so it is their characters, "g" and
// "../", that rule them out and not their length.
TEST(UniqueIds, LowerCaseFormAndClockDigits) {
  const std::string id = "0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(lower_case_unique_id(id), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(lower_case_unique_id("0123456789abcdef0123456789abcdeg"), std::nullopt);
  EXPECT_EQ(lower_case_unique_id("../0123456789abcdef0123456789abc"), std::nullopt);
  // A counter of its own keeps this test independent of the ids that other tests draw.
  IdCounter counter{0};
  const auto made = make_unique_id(counter, system_clock::time_point(nanoseconds(0x123456789)));
  ASSERT_TRUE(made);
  EXPECT_EQ(unique_id_time(*made), 0x123456789u);
  // Only the form that make_unique_id writes.
  EXPECT_EQ(unique_id_time(id), std::nullopt);
  EXPECT_EQ(unique_id_time("123"), std::nullopt);
}

// A file is stale only if its name is a lower-case id plus the exact ending for its folder, and
// the id's time lies strictly before the start of the run. One nanosecond before counts as stale;
// the very moment of the start does not.
TEST(StaleMediaFiles, OnlyLeftoversOfEarlierRunsAreStale) {
  const auto run_started = system_clock::now();
  IdCounter counter{0};
  const std::string early = *make_unique_id(counter, run_started - std::chrono::hours(24));
  const std::string just_before = *make_unique_id(counter, run_started - nanoseconds(1));
  const std::string late = *make_unique_id(counter, run_started);
  std::string upper = early;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    MediaFolder folder;
    std::string name;
    bool stale;
  } cases[] = {
      // A conversion cut short; a stored video stays.
      {MediaFolder::media_store, early + ".part.mp4", true},
      {MediaFolder::media_store, just_before + ".part.mp4", true},
      {MediaFolder::media_store, late + ".part.mp4", false},
      {MediaFolder::media_store, early + ".mp4", false},
      {MediaFolder::media_store, upper + ".part.mp4", false},
      {MediaFolder::media_store, early + ".wav", false},
      {MediaFolder::media_store, early + ".part.mp4.bak", false},
      {MediaFolder::media_store, early.substr(1) + ".part.mp4", false},
      {MediaFolder::media_store, "holiday.part.mp4", false},
      {MediaFolder::media_store, ".part.mp4", false},
      // Decoded tracks of an earlier run.
      {MediaFolder::audio_cache, early + ".wav", true},
      {MediaFolder::audio_cache, late + ".wav", false},
      {MediaFolder::audio_cache, early + ".WAV", false},
      {MediaFolder::audio_cache, upper + ".wav", false},
      {MediaFolder::audio_cache, early + ".part.mp4", false},
      {MediaFolder::audio_cache, early + ".wav.tmp", false},
      {MediaFolder::audio_cache, "notes.wav", false},
      {MediaFolder::audio_cache, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_stale_media_file(c.folder, c.name, run_started), c.stale);
  }
}

TEST(StaleMediaFiles, RemovalTakesOnlyStaleFiles) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path store = media_store_dir(data);
  const fs::path cache = data / "studio-audio-cache";
  const auto run_started = system_clock::now();
  IdCounter counter{0};
  // These ids share their clock digits, five minutes before the run; the counter makes each one
  // different.
  auto earlier = [&] { return *make_unique_id(counter, run_started - std::chrono::minutes(5)); };
  const std::string video = earlier(), partial = earlier(), track = earlier(),
                    folder_track = earlier(), linked_track = earlier();
  const std::string current = *make_unique_id(counter, run_started + std::chrono::seconds(1));
  // The file "inside" turns a name that looks like a stale track into a folder, which the removal
  // must leave alone.
  for (const fs::path& f :
       {store / (video + ".mp4"), store / (partial + ".part.mp4"), store / "notes.txt",
        cache / (track + ".wav"), cache / (current + ".wav"),
        cache / (folder_track + ".wav") / "inside", tmp.path() / "outside.wav"})
    testing::write_file(f, "x");
  // A link in the cache is never followed out of it (where this system makes links).
  const bool linked = testing::can_make_links();
  if (linked) fs::create_symlink(tmp.path() / "outside.wav", cache / (linked_track + ".wav"));

  remove_stale_media_files(data, run_started);

  // The partial file is gone. An id sorts before notes.txt because every hex digit comes before
  // "n".
  EXPECT_EQ(testing::folder_names(store), (std::vector<std::string>{video + ".mp4", "notes.txt"}));
  std::vector<std::string> kept{current + ".wav", folder_track + ".wav"};
  if (linked) kept.push_back(linked_track + ".wav");
  // The current track was pushed first but has the latest clock digits, so the list must be sorted
  // before it is compared.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(testing::folder_names(cache), kept);
  EXPECT_TRUE(fs::exists(tmp.path() / "outside.wav"));
  // Folders that do not exist hold nothing to remove.
  remove_stale_media_files(tmp.path() / "nothing-here", run_started);
  // The clean-up must not create the folder it looks for either.
  EXPECT_FALSE(fs::exists(tmp.path() / "nothing-here"));
}

}  // namespace
}  // namespace mervo
