/*
 * Exercises the desktop sound library against real files in a temporary folder: importing a picked
 * audio file, listing the records, and storing which sound belongs to a key by default. The
 * fixture tests call the library functions directly or go through the command table, with a fake
 * app that supplies the dialog answers, and then compare the results with library.json and the
 * copies beside it. The parser and the writer of that file are also checked on plain text. Two
 * variants of the fake app change what happens to tasks for the window thread: one drops them, the
 * other runs them on the posting thread, so that several threads can import at once.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/error.h"
#include "base/unique_id.h"
#include "bridge/command_table.h"
#include "dispatch.h"
#include "platform/conventions.h"
#include "platform/system_error.h"
#include "project_test_util.h"
#include "sounds/sound_library.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// gtest builds a new object for each test, so a test starts without a sounds folder. The order of
// the members matters: app and sounds are initialised from tmp, and library_file from sounds. They
// are destroyed in reverse, so the app goes before the folder it works in.
class SoundLibrary : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  // Spelled out by hand instead of asked from the app, so that a change of the data folder makes
  // tests fail here.
  fs::path sounds = tmp.path() / "data" / "com.mervo.studio" / "studio-sounds";
  fs::path library_file = sounds / "library.json";

  // A small file to pick in the dialog.
  fs::path picked(const std::string& name, std::string_view content = "RIFF....WAVE") {
    // Lies outside the sounds folder, so a source file is not counted by folder_entries() and
    // cannot be mistaken for its copy.
    fs::path p = tmp.path() / "picked" / name;
    write_file(p, content);
    return p;
  }

  // What import_desktop_sound does once the dialog has answered `answer`.
  Result<std::optional<SoundRecord>> import_answering(platform::DialogResult answer) {
    // Skips the dialog and the table, so a failure comes back as a Result whose error can be
    // compared. std::nullopt stands for a cancelled dialog, a vector of paths for a choice.
    return import_picked_sound(app, std::move(answer));
  }
  // import_desktop_sound as the page calls it, with this thread serving as the window thread that
  // shows the dialog.
  Answer import_through_the_table() {
    // With nothing queued in app.dialog_answers the dialog counts as cancelled and the body is
    // "null"; queue an answer first to make this call import something.
    return testing::dispatch_and_wait(testing::program_table(), app, "import_desktop_sound", "{}");
  }
  Result<std::optional<SoundRecord>> import_file(const fs::path& path) {
    return import_answering(std::vector<fs::path>{path});
  }

  // Returns bare names, sorted because directory_iterator promises no order and the tests compare
  // with fixed lists. The iterator throws when the folder does not exist, so call this only after
  // something has created it.
  std::vector<fs::path> folder_entries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(sounds)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The accepted rows show the three kinds filter, animation and transition, and names with a
// hyphen, an underscore or a digit. Most refused rows break one thing each: a capital in the kind,
// no name, no colon, an unknown kind, a second colon, a space, no kind, or a letter outside ASCII.
TEST(SoundDefaultKey, Table) {
  struct Case {
    std::string_view key;
    bool valid;
  };
  const Case cases[] = {
      {"filter:blur", true},
      {"animation:fade-in", true},
      {"transition:cross_fade_2", true},
      {"Filter:blur", false},
      {"filter:", false},
      {"filter", false},
      {"sticker:pop", false},
      {"filter:blur:soft", false},
      {"filter:blur soft", false},
      {":blur", false},
      {"filter:bl\xc3\xbcr", false},
      {"", false},
  };
  // EXPECT instead of ASSERT, so one wrong row does not hide the rows after it; the key is printed
  // to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(is_sound_default_key(c.key), c.valid) << c.key;
}

TEST_F(SoundLibrary, InvalidKeyIsRefusedBeforeTheFolderIsTouched) {
  EXPECT_EQ(get_desktop_sound_default(app, "filter:blur soft").error().message,
            "The sound default key is invalid.");
  EXPECT_EQ(set_desktop_sound_default(app, "Filter:blur", "x").error(),
            "The sound default key is invalid.");
  // Would fail if the key were checked only after the folder had been prepared. The next test
  // shows the folder appearing once calls with valid keys have been made.
  EXPECT_FALSE(fs::exists(sounds));
}

TEST_F(SoundLibrary, MissingLibraryIsEmptyAndNothingIsWritten) {
  auto listed = list_desktop_sounds(app);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  auto got = get_desktop_sound_default(app, "filter:blur");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(
      set_desktop_sound_default(app, "filter:blur", "0123456789abcdef0123456789abcdef").error(),
      "Choose a sound that is already in your library.");
  // The calls above may create the folder, but a refused default must not leave a library file in
  // it.
  EXPECT_TRUE(fs::is_directory(sounds));
  EXPECT_FALSE(fs::exists(library_file));

  // A library file that cannot be read: the system's text alone.
  fs::create_directories(library_file);
  // A folder stands where the file belongs, so the read itself fails. Text that can be read but
  // not parsed gets the prefix "Could not read the sound library: " instead, as the damaged
  // library below shows.
  EXPECT_EQ(list_desktop_sounds(app).error().message, testing::folder_as_file_error().message);
}

// Runs the parser and the writer with no file and no app. The accepted rows show that both
// top-level fields may be absent and that unknown fields are skipped, at the top or inside a
// sound, whatever their type. Repeated fields, missing fields of a sound, null or another wrong
// type, and anything after the object are refused.
TEST(StoredLibraryText, ReadsAndWrites) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> error;  // part of the reader's error, or nothing when read
  };
  const std::string_view entry = R"({"id":"a","name":"n","sourcePath":"/p","fileName":"a.wav"})";
  const std::string twice_sounds = R"({"sounds":[],"sounds":[]})";
  const std::string extra =
      std::string(R"({"version":[1,{"x":2}],"sounds":[)") +
      R"({"id":"a","name":"n","sourcePath":"/p","fileName":"a.wav","tag":null}]})";
  // The rows keep string_views, so texts put together at run time, such as extra and twice_sounds,
  // must be named strings that outlive the table; a temporary would leave its row dangling.
  const Case cases[] = {
      {"{}", std::nullopt},
      {extra, std::nullopt},
      {twice_sounds, "duplicate field `sounds`"},
      {R"({"sounds":[{"id":"a","name":"n","sourcePath":"/p"}]})", "missing field `fileName`"},
      {R"({"sounds":[{"id":"a","id":"b","name":"n","sourcePath":"/p","fileName":"f"}]})",
       "duplicate field `id`"},
      {R"({"sounds":[{"id":1,"name":"n","sourcePath":"/p","fileName":"f"}]})", "expected a string"},
      {R"({"sounds":null})", "expected an array"},
      {R"({"defaults":{"filter:a":"x","filter:a":"y"}})", "duplicate field `filter:a`"},
      {R"({"defaults":{"filter:a":null}})", "expected a string"},
      {"[]", "expected a JSON object"},
      {"{} {}", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto read = parse_stored_library(c.text);
    if (!c.error) {
      // What follows << is evaluated only when the expectation fails, so error() is not asked of a
      // successful read.
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // Must stop the test when the text was read after all, because the next check needs an error
      // to look at.
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find(*c.error), std::string::npos)
          << c.text << ": " << read.error().message;
    }
  }
  // What is read back is what was written.
  auto one = parse_stored_library(std::string(R"({"sounds":[)") + std::string(entry) +
                                  R"(],"defaults":{"filter:blur":"a","transition:x":"b"}})");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->sounds, (std::vector<StoredSound>{{"a", "n", "/p", "a.wav"}}));
  auto text = stored_library_text(*one);
  ASSERT_TRUE(text);
  // Pins the whole layout: two spaces of indent, sounds before defaults, the fields of a sound in
  // this order, and no newline at the end.
  EXPECT_EQ(*text,
            "{\n"
            "  \"sounds\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"n\",\n"
            "      \"sourcePath\": \"/p\",\n"
            "      \"fileName\": \"a.wav\"\n"
            "    }\n"
            "  ],\n"
            "  \"defaults\": {\n"
            "    \"filter:blur\": \"a\",\n"
            "    \"transition:x\": \"b\"\n"
            "  }\n"
            "}");
  // Compares two Results, so a second read that failed would also differ from `one`, which is
  // known to hold a value.
  EXPECT_EQ(parse_stored_library(*text), one);
  // Empty collections are written out as [] and {}, although the reader also accepts a file
  // without them.
  EXPECT_EQ(stored_library_text(StoredLibrary{}).value(),
            "{\n  \"sounds\": [],\n  \"defaults\": {}\n}");
}

TEST_F(SoundLibrary, EmptyObjectIsAnEmptyLibrary) {
  write_file(library_file, "{}");
  // The file exists here but has neither field. That gives an empty list, and below no default,
  // not an error about missing fields.
  EXPECT_EQ(list_desktop_sounds(app).value(), std::vector<SoundRecord>{});
  EXPECT_EQ(get_desktop_sound_default(app, "animation:fade-in").value(), std::nullopt);
}

TEST_F(SoundLibrary, LargeLibraryIsReadWhole) {
  StoredLibrary library;
  // {:032x} pads the number to 32 hex digits, so each id is different: 1499 becomes 29 zeros
  // followed by 5db.
  for (int i = 0; i < 1500; ++i)
    library.sounds.push_back({fmt::format("{:032x}", i), "n.wav", "/p/n.wav", "missing.wav"});
  // The other entries name missing.wav, which is not created, and the list leaves out entries
  // without a copy. The one listed record must therefore come from the very end of the file.
  library.sounds.back().file_name = "last.wav";
  write_file(sounds / "last.wav", "x");
  write_file(library_file, stored_library_text(library).value());
  // Guards the test itself: an entry takes about 148 bytes in the written layout, so 1500 come to
  // about 222,000 bytes, above the 204,800 asked for here.
  ASSERT_GT(fs::file_size(library_file), 200u * 1024);
  auto listed = list_desktop_sounds(app);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, fmt::format("{:032x}", 1499));
}

TEST_F(SoundLibrary, DamagedLibraryFailsEveryCommandAndIsNeverRewritten) {
  // Well-formed JSON whose only sound lacks fileName, so the failure comes from the check of the
  // fields and not from the syntax.
  const std::string damaged =
      R"({"sounds":[{"id":"0123456789abcdef0123456789abcdef","name":"a.wav","sourcePath":"/a.wav"}],)"
      R"("defaults":{}})";
  write_file(library_file, damaged);
  // The message gives the place of the damage: the field, then the index of the sound, counted
  // from 0.
  const std::string error =
      "Could not read the sound library: `sounds`[0]: missing field `fileName`";
  EXPECT_EQ(list_desktop_sounds(app).error().message, error);
  EXPECT_EQ(get_desktop_sound_default(app, "filter:blur").error(), error);
  EXPECT_EQ(
      set_desktop_sound_default(app, "filter:blur", "0123456789abcdef0123456789abcdef").error(),
      error);
  EXPECT_EQ(import_file(picked("Boom.wav")).error(), error);
  // A save after a failed read would replace the text with a library that lacks whatever could not
  // be read; equal bytes show that no command did so.
  EXPECT_EQ(read_file(library_file), damaged);
  // The copy the import made is gone again.
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{"library.json"});
}

TEST_F(SoundLibrary, ImportCopiesTheFileAndAppendsItsEntry) {
  // The dialog the command shows (cancelled here).
  EXPECT_EQ(import_through_the_table().body, "null");
  ASSERT_EQ(app.dialogs_shown.size(), 1u);
  const auto& dialog = app.dialogs_shown[0];
  EXPECT_EQ(dialog.title, "Choose a sound effect");
  EXPECT_EQ(dialog.filter_name, "Audio files");
  // The order counts in this comparison, so a format added to the dialog must be entered here at
  // the same position.
  EXPECT_EQ(dialog.extensions, (std::vector<std::string>{"mp3", "wav", "m4a", "aac", "ogg", "opus",
                                                         "flac", "aiff", "aif", "wma"}));
  EXPECT_FALSE(dialog.multiple);
  EXPECT_EQ(dialog.owner_window, "main");

  // The space and the capital extension show what is kept: the record and the entry say "Door
  // Slam.WAV", while the copy is called by the id with the extension in lower case, ".wav".
  const fs::path source = picked("Door Slam.WAV", "slam!");
  auto imported = import_file(source);
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(imported->has_value());
  // The two stars open the Result and then the optional, both checked just above. The reference is
  // good for as long as `imported` lives.
  const SoundRecord& record = **imported;

  EXPECT_TRUE(is_unique_id(record.id));
  // Ids made by an import use lower-case hex digits; the name of the copy and the url contain the
  // id in that same spelling.
  EXPECT_EQ(record.id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(record.name, "Door Slam.WAV");
  EXPECT_EQ(record.source_path, source.string());
  EXPECT_EQ(record.url, "/api/studio/desktop-library-sound/" + record.id);
  EXPECT_EQ(read_file(sounds / (record.id + ".wav")), "slam!");

  auto library = parse_stored_library(read_file(library_file));
  ASSERT_TRUE(library) << library.error();
  // An entry stores the bare name of the copy, not a path, and no url, since the url follows from
  // the id.
  EXPECT_EQ(library->sounds, (std::vector<StoredSound>{{record.id, "Door Slam.WAV", source.string(),
                                                        record.id + ".wav"}}));
  // The list builds its records from the file, so this shows that the import returned the same
  // record a later listing gives.
  EXPECT_EQ(list_desktop_sounds(app).value(), std::vector<SoundRecord>{record});

  // A second import is appended after the first, with an id of its own.
  auto second = import_file(picked("b.mp3"));
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE((*second)->id, record.id);
  auto both = list_desktop_sounds(app).value();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], record);
  EXPECT_EQ(both[1], **second);
}

TEST_F(SoundLibrary, ChosenFileChecks) {
  struct Case {
    std::string name;
    uint64_t size;
    std::optional<std::string> error;
  };
  const std::string unsupported = "Choose a supported audio file.";
  const std::string too_big = "Choose an audio file smaller than 100 MB.";
  // The last extension counts, so clip.mp3.txt is refused, and neither ".mp3" alone nor a dot at
  // the end makes one. The size must be from 1 to kMaxSoundFileBytes: the limit itself passes, one
  // byte more does not, and an empty file gets the same message as one that is too big.
  const Case cases[] = {
      {".mp3", 5, unsupported},
      {"notes.txt", 5, unsupported},
      {"noextension", 5, unsupported},
      {"clip.mp3.txt", 5, unsupported},
      {"trailingdot.", 5, unsupported},
      {"empty.wav", 0, too_big},
      {"over.flac", kMaxSoundFileBytes + 1, too_big},
      {"limit.OGG", kMaxSoundFileBytes, std::nullopt},
      {"x.Opus", 3, std::nullopt},
  };
  // The rows share one library, so the entries of the accepted files add up for the count at the
  // end.
  for (const auto& c : cases) {
    const fs::path p = picked(c.name, "");
    // Sets the length without building the content in memory, which matters for the rows at the
    // size limit.
    fs::resize_file(p, c.size);
    auto r = import_file(p);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r && r->has_value()) << c.name << ": " << (r ? "null" : r.error());
      const fs::path copy = sounds / (r->value().id + "." + supported_sound_extension(p).value());
      EXPECT_EQ(fs::file_size(copy), c.size);
      // Frees the space of the copy at once, which for limit.OGG is as large as an import can get.
      // The entry stays in library.json.
      fs::remove(copy);
    }
  }
  // A folder is no audio file, whatever it is called.
  fs::create_directories(tmp.path() / "dir.wav");
  // The name passes the extension check, so it is the look at the file itself that refuses the
  // folder, with the message about the size.
  EXPECT_EQ(import_file(tmp.path() / "dir.wav").error(), too_big);
  // A chosen file that vanished before it could be examined: the system's text.
  EXPECT_EQ(import_file(tmp.path() / "gone.wav").error().message,
            platform::os_error(std::errc::no_such_file_or_directory).message);
  // Reads the file instead of calling list_desktop_sounds(), which would leave out both entries
  // now that their copies are removed. Two rows were accepted, limit.OGG and x.Opus, and no
  // refused file may have added an entry.
  auto entries = parse_stored_library(read_file(library_file)).value().sounds;
  EXPECT_EQ(entries.size(), 2u);
}

TEST_F(SoundLibrary, NameThatIsNotUnicodeBecomesSoundEffect) {
  if (platform::kFileNameRules == platform::FileNameRules::windows)
    GTEST_SKIP() << "Windows names are UTF-16: no name is made of bytes that are not UTF-8";
  // The byte 0xff occurs in no valid UTF-8 text, so this name cannot go into the JSON file as it
  // is.
  auto r = import_file(picked("bad\xff name.wav"));
  ASSERT_TRUE(r && r->has_value()) << (r ? "null" : r.error());
  EXPECT_EQ((*r)->name, "Sound effect");
  // The display name is replaced as a whole, but the path keeps its readable part: the bad byte
  // becomes U+FFFD, which is ef bf bd in UTF-8. The stored path therefore no longer names the
  // source file exactly.
  EXPECT_EQ((*r)->source_path, (tmp.path() / "picked" / "bad\xef\xbf\xbd name.wav").string());
}

TEST_F(SoundLibrary, PickerOutcomes) {
  // Cancelled: null, and nothing is created.
  auto cancelled = import_through_the_table();
  // A cancel is a successful answer with null, so the page can tell it from a failure.
  ASSERT_TRUE(cancelled.ok) << cancelled.body;
  EXPECT_EQ(cancelled.body, "null");
  EXPECT_FALSE(fs::exists(sounds));
  // The after-pick step on its own answers a cancel the same way.
  auto cancelled_after_pick = import_answering(std::nullopt);
  ASSERT_TRUE(cancelled_after_pick) << cancelled_after_pick.error();
  EXPECT_FALSE(cancelled_after_pick->has_value());
  EXPECT_FALSE(fs::exists(sounds));

  app.has_main_window = false;
  // An answer is ready, so if the dialog were shown without a window, the import would succeed and
  // the checks below would fail.
  app.dialog_answers.push_back(std::vector{picked("a.wav")});
  auto no_window = import_through_the_table();
  EXPECT_FALSE(no_window.ok);
  EXPECT_EQ(no_window.body, "The Studio window is not available.");
  EXPECT_EQ(app.dialogs_shown.size(), 1u);  // only the cancelled one
  EXPECT_FALSE(fs::exists(sounds));
  // Put back so that the next step fails because of the ended loop and not again because of the
  // missing window.
  app.has_main_window = true;

  app.event_loop_ended = true;
  auto ended = import_through_the_table();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.body, "Could not open the sound picker: the event loop has ended");
}

// A window thread that takes a task and drops it without running it.
class DroppingApp : public testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  Result<void> post_to_window_thread(std::function<void()> task) override {
    // Destroys the callable together with what it captured. The caller is still told that the post
    // succeeded, so the return value alone does not show that no answer will come.
    task = nullptr;
    return {};
  }
};

TEST(SoundPicker, DroppedRequestIsReported) {
  testing::TempDir tmp;
  DroppingApp app(tmp.path());
  auto r = testing::dispatch_and_wait(testing::program_table(), app, "import_desktop_sound", "{}");
  ASSERT_FALSE(r.ok);
  // Only the start is compared; the text of the underlying failure follows the colon and is not
  // fixed here.
  EXPECT_TRUE(r.body.starts_with("The sound picker did not return a result: ")) << r.body;
}

TEST_F(SoundLibrary, DefaultsTakeTheFirstEntryWhoseCopyExists) {
  // The second half is in capitals on purpose: a lookup in lower case has to match it, and the
  // default has to come back in this spelling.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  // The first two entries share an id, and only the second has its copy. The third has a file name
  // that leads out of the sounds folder.
  write_file(
      library_file,
      R"({"sounds":[)"
      R"({"id":")" +
          id +
          R"(","name":"gone.wav","sourcePath":"/gone.wav","fileName":"gone.wav"},)"
          R"({"id":")" +
          id +
          R"(","name":"here.wav","sourcePath":"/here.wav","fileName":"here.wav"},)"
          R"({"id":"x","name":"out.wav","sourcePath":"/o.wav","fileName":"../outside.wav"}]})");
  write_file(sounds / "here.wav", "here");
  // This file really exists, so the third entry is left out because of its path and not because
  // its copy is missing.
  write_file(sounds.parent_path() / "outside.wav", "a copy outside the sounds folder");

  EXPECT_EQ(list_desktop_sounds(app).value(),
            (std::vector<SoundRecord>{
                {id, "here.wav", "/here.wav", "/api/studio/desktop-library-sound/" + id}}));
  // A unique id names the same sound in either case, and the default keeps the entry's own id;
  // other ids are compared exactly.
  ASSERT_TRUE(set_desktop_sound_default(app, "filter:blur", "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(get_desktop_sound_default(app, "filter:blur").value(), id);
  EXPECT_EQ(set_desktop_sound_default(app, "filter:blur", "X").error(),
            "Choose a sound that is already in your library.");
  // 31 digits, one short of the full id: the beginning of an id does not match.
  EXPECT_EQ(
      set_desktop_sound_default(app, "filter:blur", "0123456789abcdef0123456789abcde").error(),
      "Choose a sound that is already in your library.");
  ASSERT_TRUE(set_desktop_sound_default(app, "filter:blur", id));
  EXPECT_EQ(get_desktop_sound_default(app, "filter:blur").value(), id);
  EXPECT_EQ(get_desktop_sound_default(app, "filter:sharpen").value(), std::nullopt);

  // Setting again replaces the value; the entries stay as they were.
  auto before = parse_stored_library(read_file(library_file)).value();
  // Now both entries with this id have their copy. Setting a default must still leave the two of
  // them in the file.
  write_file(sounds / "gone.wav", "back");
  ASSERT_TRUE(set_desktop_sound_default(app, "filter:blur", id));
  ASSERT_TRUE(set_desktop_sound_default(app, "transition:wipe", id));
  auto after = parse_stored_library(read_file(library_file)).value();
  EXPECT_EQ(after.sounds, before.sounds);
  // filter:blur has been set three times by now and still has a single pair; the new key adds a
  // second one. The order is part of the comparison.
  EXPECT_EQ(after.defaults, (std::vector<std::pair<std::string, std::string>>{
                                {"filter:blur", id}, {"transition:wipe", id}}));
}

TEST_F(SoundLibrary, AnUpperCaseSoundIdFindsItsSound) {
  auto imported = import_file(picked("Door.wav"));
  ASSERT_TRUE(imported && imported->has_value());
  const std::string id = (*imported)->id;
  std::string upper = id;
  // toupper() is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without any letter would look the same in upper case, and the rest of the test would
  // prove nothing.
  ASSERT_NE(upper, id);
  ASSERT_TRUE(set_desktop_sound_default(app, "transition:wipe", upper));
  // The default is stored in the spelling of the entry, not in the one passed in.
  EXPECT_EQ(get_desktop_sound_default(app, "transition:wipe").value(), id);
}

TEST_F(SoundLibrary, LongKeysAreRefusedBeforeAnythingIsWritten) {
  auto imported = import_file(picked("Door.wav"));
  ASSERT_TRUE(imported && imported->has_value());
  const std::string id = (*imported)->id;
  // "filter:" has 7 characters, so 121 letters bring the key to exactly 128, the longest that is
  // accepted.
  const std::string longest = "filter:" + std::string(kMaxSoundDefaultKeyLength - 7, 'a');
  ASSERT_TRUE(set_desktop_sound_default(app, longest, id));
  EXPECT_EQ(get_desktop_sound_default(app, longest).value(), id);
  const std::string before = read_file(library_file);
  const std::string too_long = "The sound default key is too long (at most 128 characters).";
  // One character over the limit, a name of 1,048,576 letters, and a key that is malformed as well
  // as too long. The last one gets the message about the length, so the length is checked before
  // the form.
  for (const std::string& key :
       {longest + "a", "filter:" + std::string(1 << 20, 'b'), std::string(200, ':')}) {
    SCOPED_TRACE(key.size());
    EXPECT_EQ(set_desktop_sound_default(app, key, id).error(), too_long);
    EXPECT_EQ(get_desktop_sound_default(app, key).error(), too_long);
  }
  EXPECT_EQ(read_file(library_file), before);
}

// A window thread that runs each task at once, on the thread that posts it.
class InlineApp : public testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  // Tasks posted by different threads can run at the same time here, unlike on a single window
  // thread.
  Result<void> post_to_window_thread(std::function<void()> task) override {
    task();
    return {};
  }
};

// Four threads import while four others set defaults. All of it goes into one file, so an update
// that read the library before another one saved it would wipe out that change; the counts at the
// end show that none was lost.
TEST(SoundLibraryUpdates, ConcurrentImportsAndDefaultChangesAllSurvive) {
  testing::TempDir tmp;
  InlineApp app(tmp.path());
  const fs::path source = tmp.path() / "hit.wav";
  write_file(source, "hit");
  constexpr int kThreads = 4, kEach = 10;
  // One answer for each import: the first one and 4 * 10 from the threads, 41 in all. An import
  // without an answer would count as cancelled, which is ok with null, and only the final count
  // would show it.
  for (int i = 0; i < 1 + kThreads * kEach; ++i) app.dialog_answers.push_back(std::vector{source});
  // Imports as the page calls them: the dialog (shown at once by this window thread), then the
  // import on the table's blocking pool.
  const auto import = [&] {
    return testing::dispatch_and_wait(testing::program_table(), app, "import_desktop_sound", "{}");
  };
  auto first = import();
  ASSERT_TRUE(first.ok) << first.body;
  // The first import runs alone, because the threads that set defaults need the id of a sound that
  // is already in the library.
  const std::string target = nlohmann::json::parse(first.body).at("id");

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!import().ok) ++failures;
    });
    // t is captured by value because the loop changes it while the thread runs. The other
    // variables are captured by reference, which requires the join below before they go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!set_desktop_sound_default(app, fmt::format("filter:t{}-{}", t, i), target)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto library = parse_stored_library(
      read_file(app.app_data_dir().value() / "studio-sounds" / "library.json"));
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(library->sounds.size(), 1u + kThreads * kEach);
  // The keys run from filter:t0-0 to filter:t3-9 with no repeats, so 40 settings must give 40
  // defaults.
  EXPECT_EQ(library->defaults.size(), static_cast<size_t>(kThreads * kEach));
  // The list also requires the copy of each sound, so 41 records show that no import lost its
  // file.
  EXPECT_EQ(list_desktop_sounds(app).value().size(), 1u + kThreads * kEach);
}

TEST_F(SoundLibrary, SaveThatFailsHalfWayLeavesTheOldLibraryWhole) {
  if (!testing::FileSizeLimit::available())
    GTEST_SKIP() << "no file size limit of a process here to make a save fail half-way";
  auto first = import_file(picked("first.wav"));
  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE(set_desktop_sound_default(app, "filter:blur", (*first)->id));
  const std::string old_text = read_file(library_file);

  // Files may not grow past the size of the current library: the next save runs out of room
  // after writing part of its text, as on a full disk.
  const fs::path second = picked("second.wav");
  // Ten bytes of room are too few for another entry or for the 40-character key below. The 12-byte
  // copy of second.wav still fits, so the import gets as far as saving the library. The optional
  // allows the limit to be lifted before the end of the test.
  std::optional<testing::FileSizeLimit> limit(std::in_place, old_text.size() + 10);
  auto imported = import_file(second);
  auto set =
      set_desktop_sound_default(app, "transition:a-much-longer-key-than-before", (*first)->id);
  // Lifted before the checks, so that nothing they write is cut short as well.
  limit.reset();

  // Error 27 is EFBIG on Linux, the error of a write past the file size limit.
  EXPECT_EQ(imported.error().message,
            "Could not save the sound library: File too large (os error 27)");
  EXPECT_EQ(set.error(), "Could not save the sound library: File too large (os error 27)");
  // Writing straight into library.json would have left a cut-off text here.
  EXPECT_EQ(read_file(library_file), old_text);
  // Neither the copy of the failed import nor a temporary file is left behind.
  EXPECT_EQ(folder_entries(), (std::vector<fs::path>{(*first)->id + ".wav", "library.json"}));
}

TEST_F(SoundLibrary, CommandsThroughTheTable) {
  // A table with just the sound commands, where the tests above use the table of the whole
  // program.
  CommandTable table;
  add_sound_library_commands(table);
  auto call = [&](std::string command, std::string args) {
    return testing::dispatch_and_wait(table, app, std::move(command), std::move(args));
  };
  app.dialog_answers.push_back(std::vector{picked("Pop.aif", "pop")});
  auto imported = call("import_desktop_sound", "{}");
  ASSERT_TRUE(imported.ok) << imported.body;
  const std::string id = parse_stored_library(read_file(library_file)).value().sounds.at(0).id;
  // Doubled braces are fmt's way to write single ones. The path goes through nlohmann::json, which
  // adds the quotes and escapes characters such as backslashes. The comparison below is of text,
  // so the order of the fields counts too.
  const std::string record = fmt::format(
      R"({{"id":"{}","name":"Pop.aif","sourcePath":{},"url":"/api/studio/desktop-library-sound/{}"}})",
      id, nlohmann::json((tmp.path() / "picked" / "Pop.aif").string()).dump(), id);
  EXPECT_EQ(imported.body, record);
  // The list command ignores an argument it does not know.
  EXPECT_EQ(call("list_desktop_sounds", R"({"unrelated":1})").body, "[" + record + "]");
  EXPECT_EQ(call("get_desktop_sound_default", R"({"key":"filter:blur"})").body, "null");
  auto set = call("set_desktop_sound_default",
                  fmt::format(R"({{"key":"filter:blur","soundId":"{}"}})", id));
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.body, "null");
  EXPECT_EQ(call("get_desktop_sound_default", R"({"key":"filter:blur"})").body, "\"" + id + "\"");
  auto missing = call("set_desktop_sound_default", R"({"key":"filter:blur"})");
  EXPECT_FALSE(missing.ok);
  // Looks only for the name of the missing argument, so the wording around it may change.
  EXPECT_NE(missing.body.find("soundId"), std::string::npos) << missing.body;
  // Cancelling answers null.
  EXPECT_EQ(call("import_desktop_sound", "{}").body, "null");
}

}  // namespace
}  // namespace mervo
