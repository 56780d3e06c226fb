/*
 * Clears leftovers of earlier runs by comparing the time held in each file's id with the start of
 * this run. remove_stale_media_files sweeps the two folders one after the other, and trouble in
 * the first does not stop the second. Each name goes through is_stale_media_file, and only then is
 * the entry's type looked up on disk.
 */
#include "media/stale_media_files.h"

#include <optional>
#include <string>
#include <system_error>

#include "base/paths.h"
#include "base/unique_id.h"
#include "media/desktop_audio.h"
#include "media/media_store.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// The id of "<id><suffix>", nothing for another name.
std::optional<std::string_view> id_before(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

// A time before 1970 becomes 0: cast to unsigned, a negative count would wrap to a huge number and
// make every id look old.
uint64_t nanoseconds_since_1970(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<uint64_t>(since.count());
}

void remove_stale_in(const fs::path& folder, MediaFolder kind,
                     std::chrono::system_clock::time_point run_started) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (!is_stale_media_file(kind, path_to_text(path.filename()), run_started)) continue;
    // Only files: a folder or a link of such a name is not ours.
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file passes it and needs the second
    // test.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

}  // namespace

bool is_stale_media_file(MediaFolder folder, std::string_view name,
                         std::chrono::system_clock::time_point run_started) {
  const std::string_view suffix =
      folder == MediaFolder::media_store ? kPartialVideoSuffix : std::string_view(".wav");
  const auto id = id_before(name, suffix);
  if (!id) return false;
  const auto made = unique_id_time(*id);
  // Strictly earlier: an id without a readable time, or one made at the start time itself, keeps
  // its file.
  return made && *made < nanoseconds_since_1970(run_started);
}

void remove_stale_media_files(const fs::path& app_data_dir,
                              std::chrono::system_clock::time_point run_started) {
  remove_stale_in(media_store_dir(app_data_dir), MediaFolder::media_store, run_started);
  remove_stale_in(app_data_dir / kAudioCacheFolder, MediaFolder::audio_cache, run_started);
}

}  // namespace mervo
