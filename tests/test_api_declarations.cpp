// The page's types and declarations: each description's TypeScript text and JSON check, records
// written as their descriptions say, the declarations of a table (the same bytes for the same
// table, every command and event, argument names as the table binds them), and optional
// arguments, which may be left out or null.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/api_declarations.h"
#include "bridge/api_types.h"
#include "bridge/command_table.h"
#include "config/app_config.h"
#include "dispatch.h"
#include "media/media_store.h"
#include "sounds/sound_library.h"
#include "test_support.h"

namespace mervo {
namespace {

// The sample record behind most tests here. Its three members cover a string, a number and an
// array, and the specialization of api::Record below gives each its key, its order and its
// documentation text.
struct Clip {
  std::string name;
  double seconds = 0;
  std::vector<std::string> tags;
};

// A different C++ type that the declarations also call "Clip". The clash it sets up is therefore
// one of declared names, which the C++ compiler cannot notice.
struct OtherClip {
  std::string name;
};

}  // namespace

// A specialization has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed before it and opened again after. It must also come before the first use of
// api::type_of<Clip>(), which needs the description complete.
template <>
struct api::Record<Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr std::string_view doc = "A clip of the test's table.";
  static constexpr auto members = std::tuple{api::member("name", &Clip::name, "Its name."),
                                             api::member("seconds", &Clip::seconds, ""),
                                             api::member("tags", &Clip::tags, "Its */ tags.")};
};

// Another record under the same name.
template <>
struct api::Record<OtherClip> {
  // Deliberately equal to the name of the record above; TwoRecordsOfOneNameAreRefused depends on
  // it.
  static constexpr std::string_view name = "Clip";
  static constexpr std::string_view doc = "";
  static constexpr auto members = std::tuple{api::member("name", &OtherClip::name, "")};
};

namespace {

using nlohmann::json;

// Found by argument-dependent lookup, so it has to live in the namespace of Clip. It makes
// `ordered_json clip = Clip{...}` work. The parameter is ordered_json because a plain json object
// sorts its keys and would lose the member order of the description.
void to_json(nlohmann::ordered_json& j, const Clip& clip) {
  api::write_record(j, clip);
}
void to_json(nlohmann::ordered_json& j, const OtherClip& clip) {
  api::write_record(j, clip);
}

// The text is built from the inside out, so nesting matters: a vector of optional double must read
// "(number | null)[]", because "number | null[]" would mean a number or an array of nulls. The
// integer types and double share the text "number"; what sets them apart shows only in check_json.
TEST(ApiTypes, EachDescriptionAsTypeScriptWritesIt) {
  struct Case {
    const api::Type& type;
    std::string text;
  } cases[] = {
      {api::type_of<std::string>(), "string"},
      {api::type_of<double>(), "number"},
      {api::type_of<uint32_t>(), "number"},
      {api::type_of<uint64_t>(), "number"},
      {api::type_of<bool>(), "boolean"},
      {api::type_of<Null>(), "null"},
      {api::type_of<Bytes>(), "Bytes"},
      {api::type_of<std::vector<std::string>>(), "string[]"},
      {api::type_of<std::optional<std::string>>(), "string | null"},
      {api::type_of<std::vector<std::optional<double>>>(), "(number | null)[]"},
      {api::type_of<std::vector<DesktopVideo>>(), "DesktopVideo[]"},
      {api::type_of<std::optional<SoundRecord>>(), "SoundRecord | null"},
      {api::type_of<std::vector<std::vector<Clip>>>(), "Clip[][]"},
      {api::type_of<nlohmann::ordered_json>(), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(api::typescript_type(c.type), c.text);
  }
}

// An error names the place as a path that starts at "answer" and grows by "[1]" for an array item
// and ".width" for a member. In a list of two videos whose second has converted set to 1, the path
// is "answer[1].converted". A missing member is reported at its own path as "got nothing", an
// unexpected one at the record that holds it.
TEST(ApiTypes, CheckAcceptsValuesOfTheTypeAndSaysWhereOthersDiffer) {
  // The valid value that the failing cases are derived from, each differing in one point. It is a
  // plain json, so its keys are sorted when dumped; that is why the shortened text expected below
  // starts with "converted" and not with "id". That text is 57 characters of the value and three
  // dots, 60 in all.
  const json video = {{"id", "0123456789abcdef0123456789abcdef"},
                      {"name", "clip.mp4"},
                      {"url", "/api/studio/desktop-media/0123456789abcdef0123456789abcdef"},
                      {"sourcePath", "/home/a/clip.mp4"},
                      {"duration", 1.5},
                      {"width", 1920},
                      {"height", 1080},
                      {"converted", false}};
  // Works on a copy, so the cases cannot affect one another. An existing key is replaced, as with
  // "width", and a new one is added, as with "path".
  auto with = [&](const std::string& key, json value) {
    json v = video;
    v[key] = std::move(value);
    return v;
  };
  // Removing a member needs its own value: setting it to null through `with` would test a null
  // member, which gives a different error from an absent one.
  json without_width = video;
  without_width.erase("width");
  struct Case {
    const api::Type& type;
    // Braces become a JSON array unless every element is itself a pair that starts with a string,
    // which makes an object: {0, 255} is an array, {{"name", "a"}, ...} an object. A list of one
    // video is spelled json::array({video}), because braces around a single json value may be
    // taken as a copy of that value.
    json value;
    std::string error;  // empty: accepted
  } cases[] = {
      {api::type_of<std::string>(), "a", ""},
      {api::type_of<std::string>(), 1, "answer: expected string, got 1"},
      {api::type_of<std::string>(), nullptr, "answer: expected string, got null"},
      {api::type_of<double>(), 1.5, ""},
      {api::type_of<double>(), 2, ""},
      {api::type_of<double>(), "2", "answer: expected number, got \"2\""},
      {api::type_of<uint32_t>(), 3, ""},
      {api::type_of<uint32_t>(), -1, "answer: expected number, got -1"},
      {api::type_of<uint32_t>(), 1.5, "answer: expected number, got 1.5"},
      {api::type_of<bool>(), true, ""},
      {api::type_of<bool>(), 0, "answer: expected boolean, got 0"},
      {api::type_of<Null>(), nullptr, ""},
      {api::type_of<Null>(), json::object(), "answer: expected null, got {}"},
      {api::type_of<Bytes>(), {0, 255}, ""},
      {api::type_of<Bytes>(), {0, 256}, "answer: expected Bytes, got [0,256]"},
      {api::type_of<std::optional<std::string>>(), nullptr, ""},
      {api::type_of<std::optional<std::string>>(), "a", ""},
      {api::type_of<std::optional<std::string>>(), 5, "answer: expected string | null, got 5"},
      {api::type_of<std::vector<std::string>>(), json::array(), ""},
      {api::type_of<std::vector<std::string>>(), {"a", 2}, "answer[1]: expected string, got 2"},
      {api::type_of<std::vector<std::string>>(), "a", "answer: expected string[], got \"a\""},
      {api::type_of<DesktopVideo>(), video, ""},
      {api::type_of<DesktopVideo>(), with("width", "1920"),
       "answer.width: expected number, got \"1920\""},
      {api::type_of<DesktopVideo>(), without_width, "answer.width: expected number, got nothing"},
      {api::type_of<DesktopVideo>(), with("path", "/a"), "answer: unexpected member \"path\""},
      {api::type_of<DesktopVideo>(), json::array({video}),
       "answer: expected DesktopVideo, got "
       "[{\"converted\":false,\"duration\":1.5,\"height\":1080,\"id\":\"01..."},
      {api::type_of<std::vector<DesktopVideo>>(),
       {video, with("converted", 1)},
       "answer[1].converted: expected boolean, got 1"},
      {api::type_of<std::optional<DesktopVideo>>(), nullptr, ""},
      {api::type_of<std::optional<DesktopVideo>>(), with("name", nullptr),
       "answer.name: expected string, got null"},
      {api::type_of<std::optional<DesktopVideo>>(), "video",
       "answer: expected DesktopVideo | null, got \"video\""},
      {api::type_of<Clip>(),
       {{"name", "a"}, {"seconds", 1}, {"tags", {"x", nullptr}}},
       "answer.tags[1]: expected string, got null"},
      {api::type_of<nlohmann::ordered_json>(), {{"x", {1, "y"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto checked = api::check_json(c.type, c.value);
    // Success is mapped to the empty string, so one comparison covers accepted and refused values.
    // The error may only be read when the check failed.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
  }
}

// A record's JSON is what its description says: its members in order, each of its type.
TEST(ApiTypes, RecordsAreWrittenAsTheirDescriptionsSay) {
  // Kept as ordered_json from here on: a plain json would list "converted" first, and the
  // comparison of key order below could not hold.
  nlohmann::ordered_json video = make_desktop_video("0123456789abcdef0123456789abcdef",
                                                    "/clips/Harbour.mov", 2.5, 640, 360, true);
  nlohmann::ordered_json sound = SoundRecord{"id", "whoosh.m4a", "/sounds/whoosh.m4a", "/url"};
  nlohmann::ordered_json clip = Clip{"a", 1.5, {"x"}};
  struct Case {
    const api::Type& type;
    nlohmann::ordered_json written;
    std::vector<std::string> keys;
  } cases[] = {
      {api::type_of<DesktopVideo>(),
       video,
       {"id", "name", "url", "sourcePath", "duration", "width", "height", "converted"}},
      {api::type_of<SoundRecord>(), sound, {"id", "name", "sourcePath", "url"}},
      {api::type_of<Clip>(), clip, {"name", "seconds", "tags"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(api::typescript_type(c.type));
    // The same expected list is compared twice, with the keys as written and with the keys as
    // described. A member that is added, dropped or moved on one side only fails one of the two.
    std::vector<std::string> keys;
    for (const auto& [key, _] : c.written.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    std::vector<std::string> declared;
    for (const auto& m : c.type.members) declared.emplace_back(m.key);
    EXPECT_EQ(declared, c.keys);
    // The round trip through text turns the ordered value into the plain json that check_json is
    // given elsewhere in these tests. Order is lost in that step, which is why it is compared
    // before; this check is about the types of the values.
    auto checked = api::check_json(c.type, json::parse(c.written.dump()));
    EXPECT_TRUE(checked) << checked.error();
  }
  // Looks at values, which the key and type checks above would not tell apart: a swap of width and
  // height would pass both of them.
  EXPECT_EQ(video["width"], 640);
  EXPECT_EQ(video["url"], "/api/studio/desktop-media/0123456789abcdef0123456789abcdef");
}

// Stand-ins with the parameters the declarations are written from.
Result<std::optional<Clip>> find_clip(std::string, uint64_t, double, Bytes,
                                      std::optional<std::string>) {
  // The declaration tests use only the signature and never call it. The answer type gives "Clip |
  // null", uint64_t and double both give "number", and the last parameter gives "note?: string |
  // null".
  return std::nullopt;
}
// The App parameter is supplied by the shell and not by the page, so no key is bound for it in the
// table and the arguments are declared as Record<string, never>.
Result<std::vector<std::string>> list_clips(platform::App&) {
  return std::vector<std::string>{};
}
// Both parameters are unnamed strings, so the names in its declaration can come only from the keys
// given to the table.
Result<Null> save_clip(std::string, std::string) {
  return Null{};
}
// Brings the second record named "Clip" into a table.
Result<OtherClip> other_clip() {
  return OtherClip{};
}
// The two events differ in what the writer must do: "clip-cut" is no TypeScript identifier and
// needs quotes, and it has a text for a comment; "progress" needs neither.
constexpr api::Event<Clip> kClipCut{"clip-cut", "A clip was cut."};
constexpr api::Event<double> kProgress{"progress", ""};

TEST(ApiDeclarations, ATableAsTheDeclarationsWriteIt) {
  CommandTable table;
  // Keys are matched to parameters by position: "name" goes to the string, "position" to the
  // uint64_t, "speed" to the double, "data" to Bytes and "note" to the optional string.
  table.add("find_clip", RunsOn::window_thread, &find_clip, "name", "position", "speed", "data",
            "note");
  table.add("list_clips", RunsOn::file_queue, &list_clips);
  // Added before clip-cut on purpose. The expected text has clip-cut first, so the order of the
  // output is not the order of adding.
  table.add_event(kProgress);
  table.add_event(kClipCut);
  auto text = typescript_declarations(table);
  ASSERT_TRUE(text) << text.error();
  // Cuts off the preamble, which is checked separately at the end. The search text starts with a
  // line break, as does the raw string below, whose first character is the line break after the
  // opening parenthesis. Blank lines and indentation are part of the comparison, so a change of
  // layout in the writer has to be repeated here.
  const std::string tail = text->substr(text->find("\n/** A clip of the test's table. */"));
  EXPECT_EQ(tail, R"(
/** A clip of the test's table. */
export interface Clip {
  /** Its name. */
  name: string;
  seconds: number;
  /** Its *\/ tags. */
  tags: string[];
}

/** Every command of the shell: the arguments it reads and what it answers. */
export interface Commands {
  find_clip: {
    args: { name: string; position: number; speed: number; data: Bytes; note?: string | null };
    answer: Clip | null;
  };
  list_clips: {
    args: Record<string, never>;
    answer: string[];
  };
}

/** Every event of the shell: what its listeners receive. */
export interface Events {
  /** A clip was cut. */
  "clip-cut": Clip;
  progress: number;
}

export type CommandName = keyof Commands;
export type EventName = keyof Events;
)");
  EXPECT_TRUE(text->starts_with("// The Mervo Studio desktop shell's commands and events"));
  EXPECT_NE(text->find("export type Bytes = Uint8Array | ArrayBuffer | number[];"),
            std::string::npos);
}

// The names the table binds are the names the page must send: another name, another declaration.
TEST(ApiDeclarations, AnArgumentsNameIsTheOneTheTableBinds) {
  struct Case {
    // Bound in this order to the two string parameters of save_clip. The last case has a space in
    // its key, which the declaration must put in quotes.
    std::array<const char*, 2> keys;
    std::string args;
  } cases[] = {
      {{"name", "content"}, "{ name: string; content: string }"},
      {{"title", "content"}, "{ title: string; content: string }"},
      {{"name", "text"}, "{ name: string; text: string }"},
      {{"project name", "content"}, "{ \"project name\": string; content: string }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CommandTable table;
    table.add("save_clip", RunsOn::file_queue, &save_clip, c.keys[0], c.keys[1]);
    auto text = typescript_declarations(table);
    ASSERT_TRUE(text) << text.error();
    // Searches for the whole entry with its line breaks, so text before or after the arguments
    // cannot slip through. On a mismatch the full declarations are printed.
    EXPECT_NE(text->find("  save_clip: {\n    args: " + c.args + ";\n    answer: null;\n  };\n"),
              std::string::npos)
        << *text;
  }
}

// TypeScript merges two interfaces of one name into one, so writing both would give the page a
// wrong type without any error. The clash is found although one record is nested in an optional
// answer and the other is an answer by itself.
TEST(ApiDeclarations, TwoRecordsOfOneNameAreRefused) {
  CommandTable table;
  table.add("find_clip", RunsOn::window_thread, &find_clip, "name", "position", "speed", "data",
            "note");
  table.add("other_clip", RunsOn::window_thread, &other_clip);
  auto text = typescript_declarations(table);
  // Must stop the test if the text was written after all, because the next line reads the error.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "two records are named Clip");
}

// The program's own table: the same bytes every time, each command once in Commands (the
// configured list, no more), its event, and what some commands take and give.
TEST(ApiDeclarations, TheProgramsTableEveryCommandAndEventTheSameBytesEachTime) {
  // Each call gets a table of its own, so equal text also shows that building the table gives the
  // same content each time.
  auto first = typescript_declarations(build_command_table());
  auto second = typescript_declarations(build_command_table());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);

  const std::string& text = *first;
  const size_t commands = text.find("export interface Commands {\n");
  const size_t events = text.find("export interface Events {\n");
  ASSERT_NE(commands, std::string::npos);
  ASSERT_NE(events, std::string::npos);
  // Relies on Events being written after Commands. The slice keeps the counts and searches below
  // from matching text in the records or the events.
  const std::string commands_text = text.substr(commands, events - commands);
  size_t declared = 0;
  // Each command entry has one "args" line at this indentation, so counting those lines counts the
  // commands. The ++at steps past the start of a match; without it the same match would be found
  // forever.
  for (size_t at = 0; (at = commands_text.find("\n    args: ", at)) != std::string::npos; ++at)
    ++declared;
  EXPECT_EQ(declared, config::kDesktopCommands.size());
  // Together with the equal count this leaves no room for a command outside the configured list,
  // as long as the names in that list are distinct.
  for (std::string_view command : config::kDesktopCommands)
    EXPECT_NE(commands_text.find(fmt::format("\n  {}: {{\n", command)), std::string::npos)
        << command;
  // The search starts at the offset of Events, so a match cannot come from the commands.
  EXPECT_NE(text.find("  \"desktop-video-convert-progress\": number;\n", events),
            std::string::npos);
  // Every answer is described: none is left to the page as "unknown".
  const CommandTable table = build_command_table();
  // A std::function, so that the lambda can call itself by name. It descends through item, which
  // is null for types without one, and through the types of the members, so an "unknown" deep
  // inside a record is found too. It does not remember where it has been: a record that contained
  // itself would make it run without end.
  std::function<bool(const api::Type&)> any_inside = [&](const api::Type& type) {
    if (type.kind == api::Kind::any) return true;
    if (type.item != nullptr && any_inside(*type.item)) return true;
    return std::ranges::any_of(type.members, [&](const auto& m) { return any_inside(*m.type); });
  };
  for (const auto& name : table.names()) {
    // The name comes from the table itself, so find is expected to succeed and its result is
    // dereferenced without a check.
    EXPECT_FALSE(any_inside(*table.find(name)->answer)) << name;
    for (const auto& arg : table.find(name)->arguments) EXPECT_FALSE(any_inside(*arg.declared));
  }
  for (const auto& event : table.events()) EXPECT_FALSE(any_inside(*event.payload)) << event.name;

  // Written out by hand and not derived from the table, so a changed parameter type, argument name
  // or answer of one of these commands shows up as a failure here.
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  } cases[] = {
      {"get_app_data_dir", "Record<string, never>", "string"},
      {"save_project", "{ name: string; content: string }", "string"},
      {"list_projects", "Record<string, never>", "string[]"},
      {"delete_project", "{ name: string }", "null"},
      {"save_export_to_downloads", "{ filename: string; data: Bytes }", "string"},
      {"write_export_stream_chunk", "{ path: string; position: number; data: Bytes }", "null"},
      {"reveal_in_explorer", "{ path: string }", "null"},
      {"import_desktop_videos", "Record<string, never>", "DesktopVideo[]"},
      {"convert_desktop_video", "{ sourcePath: string }", "DesktopVideo"},
      {"prepare_desktop_audio", "{ mediaId: string; speed: number }", "string"},
      {"list_desktop_sounds", "Record<string, never>", "SoundRecord[]"},
      {"import_desktop_sound", "Record<string, never>", "SoundRecord | null"},
      {"get_desktop_sound_default", "{ key: string }", "string | null"},
      {"set_desktop_sound_default", "{ key: string; soundId: string }", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // In the format string "{{" and "}}" each stand for one brace. The leading line break and
    // indentation tie the match to the start of an entry, so a name that merely ends in the
    // searched one does not count.
    EXPECT_NE(commands_text.find(fmt::format("\n  {}: {{\n    args: {};\n    answer: {};\n  }};\n",
                                             c.command, c.args, c.answer)),
              std::string::npos);
  }
}

TEST(ApiDeclarations, AnswersAndPayloadsCheckedByName) {
  const CommandTable table = build_command_table();
  struct Case {
    // Selects the function under test: true looks the name up among the events, false among the
    // commands. It also decides whether an error speaks of "payload" or "answer".
    bool event;
    std::string name;
    json value;
    std::string error;  // empty: accepted
  } cases[] = {
      {false, "list_projects", {"a", "b"}, ""},
      {false, "list_projects", "a", "list_projects answer: expected string[], got \"a\""},
      {false, "import_desktop_sound", nullptr, ""},
      {false, "delete_project", "", "delete_project answer: expected null, got \"\""},
      {false, "save_projet", nullptr, "no command save_projet in the table"},
      {true, "desktop-video-convert-progress", 0.5, ""},
      {true, "desktop-video-convert-progress", "x",
       "desktop-video-convert-progress payload: expected number, got \"x\""},
      {true, "desktop-video-convert", 1, "no event desktop-video-convert in the table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions take the table, a name and a value. The unknown names in the cases, one
    // misspelt and one only the beginning of a real event, show that a name has to match as a
    // whole.
    auto checked =
        c.event ? check_event(table, c.name, c.value) : check_answer(table, c.name, c.value);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
  }
}

// A std::optional parameter: its argument may be left out or null, and is declared so.
std::vector<std::optional<std::string>> g_notes;
Result<Null> take_note(std::string, std::optional<std::string> note) {
  // One entry per call, which keeps three outcomes apart: an empty list means the command never
  // ran, an entry without a value means no note was given, and an entry holding "" means an empty
  // note was.
  g_notes.push_back(std::move(note));
  return Null{};
}

TEST(CommandTable, OptionalArgumentsMayBeLeftOutOrNull) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  CommandTable table;
  // A name of the configured set, which the permission check admits.
  table.add("save_project", RunsOn::window_thread, &take_note, "name", "note");
  struct Case {
    // Raw text and not a json value, because a parsed object holds a key once and the case with
    // "note" given twice could not be expressed.
    std::string args;
    bool ok;
    // Compared only in the cases that succeed; error only in those that fail.
    std::optional<std::string> note;
    std::string error;
  } cases[] = {
      {R"({"name":"a"})", true, std::nullopt, ""},
      {R"({"name":"a","note":null})", true, std::nullopt, ""},
      {R"({"name":"a","note":"b"})", true, "b", ""},
      {R"({"name":"a","note":""})", true, "", ""},
      {R"({"name":"a","note":5})", false, std::nullopt,
       "invalid args `note` for command `save_project`: expected a string"},
      {R"({"name":"a","note":"b","note":null})", false, std::nullopt,
       "invalid args `note` for command `save_project`: the key occurs twice"},
      {R"({"note":"b"})", false, std::nullopt,
       "invalid args `name` for command `save_project`: command save_project missing required "
       "key name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The list is global and would otherwise carry the call of the previous case into the count of
    // this one.
    g_notes.clear();
    auto answer = testing::dispatch_and_wait(table, app, "save_project", c.args);
    EXPECT_EQ(answer.ok, c.ok) << answer.body;
    if (c.ok) {
      // Has to stop the test when nothing was recorded, since the next line reads the first entry.
      ASSERT_EQ(g_notes.size(), 1u);
      EXPECT_EQ(g_notes[0], c.note);
    } else {
      EXPECT_EQ(answer.body, c.error);
      // Bad arguments must be refused before the command runs, not after it has had an effect.
      EXPECT_TRUE(g_notes.empty());
    }
  }
  auto text = typescript_declarations(table);
  ASSERT_TRUE(text) << text.error();
  // The two allowances are separate in TypeScript: "?" lets the key be left out, "| null" lets it
  // be sent as null. The declaration needs both to match the first two cases.
  EXPECT_NE(text->find("args: { name: string; note?: string | null };"), std::string::npos);
}

}  // namespace
}  // namespace mervo
