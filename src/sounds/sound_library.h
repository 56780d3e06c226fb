// The sound-effect library: copies of the user's audio files in "studio-sounds" of the app data
// folder, described by "library.json" beside them, with one default sound per editor feature.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge/api_types.h"
#include "bridge/command_table.h"
#include "platform/app.h"

namespace mervo {

inline constexpr std::string_view kSoundsFolder = "studio-sounds";
inline constexpr std::string_view kLibraryFileName = "library.json";
inline constexpr std::string_view kSoundUrlPrefix = "/api/studio/desktop-library-sound/";
// 100 MB; a file of exactly this size is accepted.
inline constexpr uint64_t kMaxSoundFileBytes = 100ull * 1024 * 1024;
inline constexpr std::array<std::string_view, 10> kSoundExtensions = {
    "mp3", "wav", "m4a", "aac", "ogg", "opus", "flac", "aiff", "aif", "wma"};

// One library entry as "library.json" keeps it.
struct StoredSound {
  std::string id;
  std::string name;         // the picked file's name with its extension
  std::string source_path;  // where the file was picked (JSON key sourcePath)
  std::string file_name;    // the copy in the sounds folder, <id>.<extension> (JSON key fileName)
  bool operator==(const StoredSound&) const = default;
};

// The whole content of "library.json".
struct StoredLibrary {
  std::vector<StoredSound> sounds;  // in the order of import
  // Default key -> sound id, in the order the file lists them (new keys are appended).
  std::vector<std::pair<std::string, std::string>> defaults;
  bool operator==(const StoredLibrary&) const = default;
};

// A sound as the page receives it.
struct SoundRecord {
  std::string id;
  std::string name;
  std::string source_path;
  std::string url;
  bool operator==(const SoundRecord&) const = default;
};

// What to_json writes and what the page's declarations say, in this order.
template <>
struct api::Record<SoundRecord> {
  static constexpr std::string_view name = "SoundRecord";
  static constexpr std::string_view doc =
      "A sound of the library: the shell's copy, served by the app server at url.";
  static constexpr auto members = std::tuple{
      api::member("id", &SoundRecord::id, "The sound's id in the library."),
      api::member("name", &SoundRecord::name, "The picked file's name with its extension."),
      api::member("sourcePath", &SoundRecord::source_path, "Where the file was picked."),
      api::member("url", &SoundRecord::url,
                  "Where the app server serves the copy: /api/studio/desktop-library-sound/<id>."),
  };
};
void to_json(nlohmann::ordered_json& j, const SoundRecord& record);

// Reads "library.json" strictly: a member named twice, a missing StoredSound member or a value
// of the wrong type is an error (the JSON reader's text); unknown members are skipped.
Result<StoredLibrary> parse_stored_library(std::string_view text);

// The file's text: two-space indentation, members in their fixed order, no final newline.
Result<std::string> stored_library_text(const StoredLibrary& library);

// kind:name with kind filter, animation or transition and a name of ASCII letters, digits,
// "_" and "-".
bool is_sound_default_key(std::string_view key);

// Keys are names of editor features; a longer key is refused before anything is read or
// written, so that no call can swell "library.json".
inline constexpr size_t kMaxSoundDefaultKeyLength = 128;
inline constexpr std::string_view kSoundDefaultKeyInvalid = "The sound default key is invalid.";
inline constexpr std::string_view kSoundDefaultKeyTooLong =
    "The sound default key is too long (at most 128 characters).";
// The key check of both default commands: kSoundDefaultKeyTooLong for a key longer than
// kMaxSoundDefaultKeyLength bytes, else kSoundDefaultKeyInvalid unless is_sound_default_key.
Result<void> check_sound_default_key(std::string_view key);

// Whether a library entry's id is `sound_id`: the same text, or the same unique id in either
// case (ids are made in lower case; an upper-case id still names the same sound).
bool is_same_sound_id(std::string_view entry_id, std::string_view sound_id);

// The lower-cased extension of a supported audio file name, or nothing.
std::optional<std::string> supported_sound_extension(const std::filesystem::path& file);

// The commands. set_desktop_sound_default stores the matching entry's own id.
Result<std::vector<SoundRecord>> list_desktop_sounds(platform::App& app);
// The dialog: one audio file of the supported extensions, owned by the main window.
platform::OpenDialogSpec sound_dialog_spec();
// What import_desktop_sound does once the dialog has answered `picked` (the first file counts).
Result<std::optional<SoundRecord>> import_picked_sound(platform::App& app,
                                                       platform::DialogResult picked);
Result<std::optional<std::string>> get_desktop_sound_default(platform::App& app, std::string key);
Result<Null> set_desktop_sound_default(platform::App& app, std::string key, std::string sound_id);

void add_sound_library_commands(CommandTable& table);

}  // namespace mervo
