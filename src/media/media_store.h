// The media store: the shell's own copies of imported videos, one "<media id>.mp4" per video in
// app data folder/studio-media, and the media record in which a stored video reaches the page.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_id.h"
#include "bridge/api_types.h"

namespace mervo {

inline constexpr std::string_view kMediaStoreFolder = "studio-media";
inline constexpr std::string_view kMediaUrlPrefix = "/api/studio/desktop-media/";

// app data folder/studio-media
std::filesystem::path media_store_dir(const std::filesystem::path& app_data_dir);

// The counter of media ids (cache and sound ids have their own).
IdCounter& media_id_counter();

// A new media id: 16 hex digits of wall-clock nanoseconds and 16 of the media id counter.
// Fails with the clock's error text when the clock reads earlier than 1970.
Result<std::string> new_media_id(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// media store folder/<media id>.mp4
std::filesystem::path stored_video_path(const std::filesystem::path& media_store,
                                        std::string_view media_id);

// While a conversion writes it, a stored video is "<media id>.part.mp4". It takes its own name
// only once the written file has been checked, so a conversion that is cut short (a failed
// attempt, a full disk, a shell that is closed or killed) never leaves a file under a media id;
// what such a conversion left behind is removed when the shell starts next.
inline constexpr std::string_view kPartialVideoSuffix = ".part.mp4";
// media store folder/<media id>.part.mp4
std::filesystem::path partial_video_path(const std::filesystem::path& media_store,
                                         std::string_view media_id);

// "/api/studio/desktop-media/<media id>" (no extension); the app server maps it to the file.
std::string media_url(std::string_view media_id);

// The media record (DesktopVideo) of one stored video.
struct DesktopVideo {
  std::string id;
  std::string name;         // the chosen file's name with its extension
  std::string url;          // media_url(id)
  std::string source_path;  // the chosen file's full path as text
  double duration = 0;      // seconds as the source's probe gave them; 0 when unknown
  uint32_t width = 0;       // the source's video size, also when the stored copy was scaled
  uint32_t height = 0;
  // False only when the stored copy took over both the video and the audio unchanged.
  bool converted = false;
};

// Builds the record of a stored video from the chosen file's path.
DesktopVideo make_desktop_video(std::string id, const std::filesystem::path& source,
                                double duration, uint32_t width, uint32_t height, bool converted);

// The file name of `path` (extension included) as text, or `fallback` when the path has no
// file name or its name is not valid Unicode.
std::string file_display_name(const std::filesystem::path& path, std::string_view fallback);

// The media record as the page receives it: what to_json writes and what the page's
// declarations say, in this order.
template <>
struct api::Record<DesktopVideo> {
  static constexpr std::string_view name = "DesktopVideo";
  static constexpr std::string_view doc =
      "An imported video: the shell's copy in its media store, served by the app server at url.";
  static constexpr auto members = std::tuple{
      api::member("id", &DesktopVideo::id, "The media id: 32 hexadecimal digits."),
      api::member("name", &DesktopVideo::name, "The chosen file's name with its extension."),
      api::member("url", &DesktopVideo::url,
                  "Where the app server serves the stored copy: /api/studio/desktop-media/<id>."),
      api::member("sourcePath", &DesktopVideo::source_path, "The chosen file's full path."),
      api::member("duration", &DesktopVideo::duration,
                  "Seconds, as the source's probe gave them; 0 when unknown."),
      api::member("width", &DesktopVideo::width,
                  "The source's picture width in pixels (also when the copy was scaled)."),
      api::member("height", &DesktopVideo::height, "The source's picture height in pixels."),
      api::member("converted", &DesktopVideo::converted,
                  "False only when the copy took over the picture and the sound unchanged."),
  };
};

// Keys in this order: id, name, url, sourcePath, duration, width, height, converted.
void to_json(nlohmann::ordered_json& j, const DesktopVideo& video);

}  // namespace mervo
