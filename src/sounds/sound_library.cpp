/*
 * Turns an imported audio file into a copy on disk plus an entry in one JSON file, and lets editor
 * features point at entries by id. Commands resolve the sounds folder, load the whole file into a
 * StoredLibrary, and, when they change something, write it all back while holding
 * library_update_mutex. Reading is layered: parse_stored_library hands the two top members to
 * read_sounds and read_defaults, and errors travel up as text that gains its position on the way.
 * Entries reach the page through present, which leaves out those whose copy is gone.
 */
#include "sounds/sound_library.h"
#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/paths.h"
#include "base/text.h"
#include "base/unique_id.h"
#include "bridge/json_reader.h"
#include "platform/files.h"
#include "platform/read_file.h"
#include "platform/system_error.h"

namespace mervo {
namespace fs = std::filesystem;

namespace {

// Sound ids have a counter of their own.
IdCounter sound_id_counter{0};

// Held around every read-modify-write of "library.json" (an import appending its entry, a
// default being set), so that two updates at the same time cannot drop each other's change.
// Plain reads need no lock: a save replaces the file in one rename, so a reader sees either
// the old library or the new one, whole.
std::mutex library_update_mutex;

using json::od::value;

// Fills `out` through the index that read_object passes for a matched key. An object with only
// "id" and "name" fails with "missing field `sourcePath`", the first gap in the order of `keys`.
Result<void> read_stored_sound(value& v, StoredSound& out) {
  static constexpr std::array<std::string_view, 4> keys{"id", "name", "sourcePath", "fileName"};
  bool seen[4] = {};
  auto r = json::read_object(v, keys, [&](size_t i, value& field) -> Result<void> {
    auto text = json::read_string(field);
    if (!text) return std::unexpected(fmt::format("`{}`: {}", keys[i], text.error()));
    // The order here must match `keys`, since both are indexed by `i`: 2 is "sourcePath" and goes
    // to source_path. Reordering one list alone would silently swap fields.
    std::string* targets[4] = {&out.id, &out.name, &out.source_path, &out.file_name};
    *targets[i] = std::move(*text);
    seen[i] = true;
    return {};
  });
  if (!r) return r;
  for (size_t i = 0; i < keys.size(); ++i)
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
  return {};
}

// Appends to `out`, which must start empty because its size serves as the element's position in
// errors.
Result<void> read_sounds(value& v, std::vector<StoredSound>& out) {
  json::od::json_type type;
  if (auto ec = v.type().get(type)) return std::unexpected(json::error_text(ec));
  // Checked ahead of get_array so that a wrong type is reported with the member's name.
  if (type != json::od::json_type::array) return std::unexpected("`sounds`: expected an array");
  json::od::array array;
  if (auto ec = v.get_array().get(array)) return std::unexpected(json::error_text(ec));
  for (auto element : array) {
    value item;
    if (auto ec = std::move(element).get(item)) return std::unexpected(json::error_text(ec));
    StoredSound sound;
    // With two sounds already read, a fault in the next one is reported as `sounds`[2], counted
    // from zero.
    if (auto r = read_stored_sound(item, sound); !r)
      return std::unexpected(fmt::format("`sounds`[{}]: {}", out.size(), r.error()));
    out.push_back(std::move(sound));
  }
  return {};
}

// Keeps the file's order and refuses a repeated key, so the lookups and updates below can rely on
// one entry per key.
Result<void> read_defaults(value& v, std::vector<std::pair<std::string, std::string>>& out) {
  auto object = json::open_object(v);
  if (!object) return std::unexpected("`defaults`: " + object.error().message);
  for (auto field_result : *object) {
    json::od::field field;
    if (auto ec = std::move(field_result).get(field)) return std::unexpected(json::error_text(ec));
    std::string_view key;
    if (auto ec = field.unescaped_key().get(key)) return std::unexpected(json::error_text(ec));
    // The comparison uses the unescaped key, so a key written with an escape sequence counts as
    // the same as its plain spelling.
    for (const auto& [known, _] : out)
      if (known == key)
        return std::unexpected(fmt::format("`defaults`: duplicate field `{}`", key));
    // An owned copy, because the pair in `out` has to outlive the parsed document that `key` looks
    // into.
    std::string key_text(key);
    value id_value = field.value();
    auto id = json::read_string(id_value);
    if (!id) return std::unexpected(fmt::format("`defaults`.`{}`: {}", key_text, id.error()));
    out.emplace_back(std::move(key_text), std::move(*id));
  }
  return {};
}

// The sounds folder, created with its parents.
Result<fs::path> sounds_folder(platform::App& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  fs::path folder = *data / kSoundsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The return value of create_directories is no test for failure: it is false when the folder
  // already exists. Only `ec` tells.
  if (ec) return std::unexpected(platform::os_error(ec));
  return folder;
}

// A missing "library.json" is an empty library; a file that cannot be read or parsed is an
// error (and is then never written over).
Result<StoredLibrary> load_library(const fs::path& folder) {
  const fs::path path = folder / kLibraryFileName;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Tested before `ec`, because a missing file may set `ec` as well; in the other order a first
  // run without a library could end in an error.
  if (status.type() == fs::file_type::not_found) return StoredLibrary{};
  if (ec) return std::unexpected(platform::os_error(ec));
  auto text = platform::read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  auto library = parse_stored_library(*text);
  if (!library)
    return std::unexpected(fmt::format("Could not read the sound library: {}", library.error()));
  return library;
}

// Replaces "library.json" through a temporary file and a rename: a crash or a full disk
// during the save leaves the previous library whole.
Result<void> save_library(const fs::path& folder, const StoredLibrary& library) {
  // The text is built in full before the file is touched, so a library that cannot be turned into
  // JSON leaves the stored one as it was.
  auto text = stored_library_text(library);
  if (!text)
    return std::unexpected(fmt::format("Could not save the sound library: {}", text.error()));
  auto written = platform::write_file_atomically(
      folder / kLibraryFileName,
      std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!written)
    return std::unexpected(fmt::format("Could not save the sound library: {}", written.error()));
  return {};
}

// The copy of an entry, when it is a plain file name inside the sounds folder.
std::optional<fs::path> copy_path(const fs::path& folder, const StoredSound& sound) {
  const fs::path name(sound.file_name);
  // file_name comes from the JSON file, so it must not lead out of the folder. "../x.mp3" differs
  // from its filename "x.mp3" and is refused; "." and ".." equal their own filename and need tests
  // of their own.
  if (sound.file_name.empty() || name != name.filename() || name == "." || name == "..")
    return std::nullopt;
  return folder / name;
}

bool copy_exists(const fs::path& folder, const StoredSound& sound) {
  auto path = copy_path(folder, sound);
  std::error_code ec;
  // The overload with `ec` makes an unreadable path count as absent instead of throwing. A folder
  // of that name does not count as a copy.
  return path && fs::is_regular_file(*path, ec);
}

// An entry without its copy gives nothing, but stays in "library.json". The url is built from the
// id, not from the copy's file name.
std::optional<SoundRecord> present(const fs::path& folder, const StoredSound& sound) {
  if (!copy_exists(folder, sound)) return std::nullopt;
  return SoundRecord{sound.id, sound.name, sound.source_path,
                     std::string(kSoundUrlPrefix) + sound.id};
}

// ---- the sound picker ----

constexpr std::string_view kSoundPicker = "sound picker";

}  // namespace

void to_json(nlohmann::ordered_json& j, const SoundRecord& record) {
  api::write_record(j, record);
}

Result<StoredLibrary> parse_stored_library(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto root = (*doc)->root();
  if (!root) return std::unexpected(root.error());
  StoredLibrary library;
  static constexpr std::array<std::string_view, 2> keys{"sounds", "defaults"};
  // Index 0 is "sounds" and 1 is "defaults", as in `keys`. Unlike read_stored_sound, no record is
  // kept here of which members were seen.
  auto r = json::read_object(*root, keys, [&](size_t i, value& v) -> Result<void> {
    if (i == 0) return read_sounds(v, library.sounds);
    return read_defaults(v, library.defaults);
  });
  if (!r) return std::unexpected(r.error());
  return library;
}

Result<std::string> stored_library_text(const StoredLibrary& library) {
  try {
    // The explicit array and objects matter for an empty library: a default-made JSON value would
    // be written as null, which read_sounds refuses at the next load.
    nlohmann::ordered_json sounds = nlohmann::ordered_json::array();
    for (const auto& s : library.sounds) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["id"] = s.id;
      entry["name"] = s.name;
      entry["sourcePath"] = s.source_path;
      entry["fileName"] = s.file_name;
      sounds.push_back(std::move(entry));
    }
    nlohmann::ordered_json defaults = nlohmann::ordered_json::object();
    // Assignment by key appends a new member in an ordered_json, so the order of the vector is the
    // order in the file.
    for (const auto& [key, id] : library.defaults) defaults[key] = id;
    nlohmann::ordered_json whole = nlohmann::ordered_json::object();
    whole["sounds"] = std::move(sounds);
    whole["defaults"] = std::move(defaults);
    // dump throws on text that is not valid UTF-8, for example in a name; the catch turns that
    // into an ordinary error for save_library.
    return whole.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool is_sound_default_key(std::string_view key) {
  // Splits at the first colon. "transition:cross-fade_2" passes, while "filter:a:b" fails because
  // its name "a:b" contains a colon, and "filter:" fails for its empty name.
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view kind = key.substr(0, colon);
  const std::string_view name = key.substr(colon + 1);
  if (kind != "filter" && kind != "animation" && kind != "transition") return false;
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the test to ASCII whatever the locale is.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_sound_default_key(std::string_view key) {
  if (key.size() > kMaxSoundDefaultKeyLength)
    return std::unexpected(std::string(kSoundDefaultKeyTooLong));
  if (!is_sound_default_key(key)) return std::unexpected(std::string(kSoundDefaultKeyInvalid));
  return {};
}

bool is_same_sound_id(std::string_view entry_id, std::string_view sound_id) {
  if (entry_id == sound_id) return true;
  const auto entry = lower_case_unique_id(entry_id);
  // `entry` must hold a value before the comparison, or two different texts that both fail the
  // conversion could compare equal.
  return entry && entry == lower_case_unique_id(sound_id);
}

std::optional<std::string> supported_sound_extension(const fs::path& file) {
  const fs::path file_name = file.filename();
  const auto& name = file_name.native();
  const size_t dot = name.rfind(fs::path::value_type('.'));
  // A name that only starts with a dot, such as ".mp3", has no extension. "Track.01.MP3" is cut at
  // its last dot and gives "mp3"; "song." gives an empty text that matches nothing below.
  if (dot == name.npos || dot == 0) return std::nullopt;
  auto extension = exact_path_text(fs::path(name.substr(dot + 1)));
  if (!extension) return std::nullopt;
  for (char& c : *extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view supported : kSoundExtensions)
    if (*extension == supported) return extension;
  return std::nullopt;
}

Result<std::vector<SoundRecord>> list_desktop_sounds(platform::App& app) {
  auto folder = sounds_folder(app);
  if (!folder) return std::unexpected(folder.error());
  auto library = load_library(*folder);
  if (!library) return std::unexpected(library.error());
  std::vector<SoundRecord> records;
  for (const auto& sound : library->sounds)
    if (auto record = present(*folder, sound)) records.push_back(std::move(*record));
  return records;
}

Result<std::optional<std::string>> get_desktop_sound_default(platform::App& app, std::string key) {
  // The key is checked before the folder is created or the library read.
  if (auto checked = check_sound_default_key(key); !checked)
    return std::unexpected(checked.error());
  auto folder = sounds_folder(app);
  if (!folder) return std::unexpected(folder.error());
  auto library = load_library(*folder);
  if (!library) return std::unexpected(library.error());
  for (const auto& [k, id] : library->defaults)
    if (k == key) return std::optional<std::string>(id);
  // No default for the key is a success with an empty value, not an error. A default that is found
  // is returned without asking whether its sound still has a copy.
  return std::optional<std::string>();
}

Result<Null> set_desktop_sound_default(platform::App& app, std::string key, std::string sound_id) {
  if (auto checked = check_sound_default_key(key); !checked)
    return std::unexpected(checked.error());
  auto folder = sounds_folder(app);
  if (!folder) return std::unexpected(folder.error());
  // Taken before the load and held until the save has returned, so the library changed here is the
  // one on disk.
  std::lock_guard lock(library_update_mutex);
  auto library = load_library(*folder);
  if (!library) return std::unexpected(library.error());
  const StoredSound* found = nullptr;
  for (const auto& sound : library->sounds) {
    // The entry must also have its copy, so a sound hidden from the list cannot be made a default.
    if (is_same_sound_id(sound.id, sound_id) && copy_exists(*folder, sound)) {
      found = &sound;
      break;
    }
  }
  if (!found) return std::unexpected("Choose a sound that is already in your library.");
  const std::string chosen = found->id;
  bool replaced = false;
  for (auto& [k, id] : library->defaults) {
    if (k == key) {
      id = chosen;
      replaced = true;
    }
  }
  if (!replaced) library->defaults.emplace_back(std::move(key), chosen);
  if (auto saved = save_library(*folder, *library); !saved) return std::unexpected(saved.error());
  return Null{};
}

platform::OpenDialogSpec sound_dialog_spec() {
  platform::OpenDialogSpec spec;
  spec.title = "Choose a sound effect";
  spec.filter_name = "Audio files";
  // The same list that supported_sound_extension checks, so the dialog and the import agree on
  // what is supported.
  spec.extensions.assign(kSoundExtensions.begin(), kSoundExtensions.end());
  spec.multiple = false;
  spec.owner_window = "main";
  return spec;
}

Result<std::optional<SoundRecord>> import_picked_sound(platform::App& app,
                                                       platform::DialogResult picked) {
  // A cancelled dialog is a success without a record.
  if (!picked || picked->empty()) return std::optional<SoundRecord>();
  const fs::path& chosen = picked->front();

  auto extension = supported_sound_extension(chosen);
  if (!extension) return std::unexpected("Choose a supported audio file.");

  std::error_code ec;
  const auto status = fs::status(chosen, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  if (!fs::is_regular_file(status))
    return std::unexpected("Choose an audio file smaller than 100 MB.");
  const uint64_t size = fs::file_size(chosen, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  // The limit itself passes: 104857600 bytes are accepted, 104857601 are not.
  if (size == 0 || size > kMaxSoundFileBytes)
    return std::unexpected("Choose an audio file smaller than 100 MB.");

  auto folder = sounds_folder(app);
  if (!folder) return std::unexpected(folder.error());

  auto id = make_unique_id(sound_id_counter);
  if (!id) return std::unexpected(id.error());
  StoredSound sound;
  sound.id = *id;
  // The copy is named by the new id, so importing the same file twice gives two entries with
  // separate copies. "Boom.WAV" is stored as the id plus ".wav" and keeps "Boom.WAV" as its
  // display name.
  sound.file_name = *id + "." + *extension;
  const fs::path copy = *folder / sound.file_name;
  auto remove_copy = [&] {
    std::error_code ignored;
    fs::remove(copy, ignored);
  };
  // Copying comes before the entry is written, so the library does not name a file that was never
  // stored, and outside the lock, so a large file does not hold up other updates. A failed copy
  // may leave a partial file, hence the removal.
  if (auto copied = platform::copy_file(chosen, copy); !copied) {
    remove_copy();
    return std::unexpected(fmt::format("Could not add the sound file: {}", copied.error()));
  }

  auto file_name = exact_path_text(chosen.filename());
  sound.name = file_name && !file_name->empty() ? *file_name : "Sound effect";
  sound.source_path = path_to_text(chosen);

  {
    std::lock_guard lock(library_update_mutex);
    auto library = load_library(*folder);
    if (!library) {
      // From here on, a failure must take the copy back, since no entry would refer to it.
      remove_copy();
      return std::unexpected(library.error());
    }
    library->sounds.push_back(sound);
    if (auto saved = save_library(*folder, *library); !saved) {
      remove_copy();
      return std::unexpected(saved.error());
    }
  }
  return present(*folder, sound);
}

void add_sound_library_commands(CommandTable& table) {
  table.add("list_desktop_sounds", RunsOn::file_queue, &list_desktop_sounds);
  // The dialog runs first, and import_picked_sound receives its answer.
  table.add_after_pick("import_desktop_sound", &sound_dialog_spec, kSoundPicker,
                       &import_picked_sound);
  table.add("get_desktop_sound_default", RunsOn::file_queue, &get_desktop_sound_default, "key");
  table.add("set_desktop_sound_default", RunsOn::file_queue, &set_desktop_sound_default, "key",
            "soundId");
}

}  // namespace mervo
