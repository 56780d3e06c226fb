// What conversions and audio preparations of an earlier run left behind in the app data folder,
// and its removal when the shell starts:
// - in the media store, "<media id>.part.mp4": a conversion that was cut short (the shell was
//   closed or killed while ffmpeg wrote it); nothing refers to it;
// - in the audio cache, "<cache id>.wav": a decoded track of an earlier run, whose page went
//   with that run.
// Only names of exactly these forms whose id was made before this run started count; stored
// videos and every other file stay. Call it once at start, after this instance holds its
// single-instance lock and before any command runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace mervo {

enum class MediaFolder { media_store, audio_cache };

// Whether the file `name` in `folder` is a leftover of a run before `run_started`.
bool is_stale_media_file(MediaFolder folder, std::string_view name,
                         std::chrono::system_clock::time_point run_started);

// Removes the leftovers from the media store and the audio cache of `app_data_dir`. Nothing is
// reported: a folder that does not exist has none, and a file that cannot be removed now is tried
// again at the next start.
void remove_stale_media_files(
    const std::filesystem::path& app_data_dir,
    std::chrono::system_clock::time_point run_started = std::chrono::system_clock::now());

}  // namespace mervo
