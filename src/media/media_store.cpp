/*
 * Defines where stored videos live, how they are named and how they are described to the page. One
 * media id, made from the clock and a counter, gives the final file name, the partial file name
 * and the URL. The path functions join text without checking the id or touching the disk, so
 * callers pass an id they have already checked.
 */
#include "media/media_store.h"
#include "base/error.h"

#include "base/paths.h"
#include "base/text.h"

#include <type_traits>

namespace mervo {

namespace fs = std::filesystem;

fs::path media_store_dir(const fs::path& app_data_dir) {
  return app_data_dir / std::string(kMediaStoreFolder);
}

IdCounter& media_id_counter() {
  static IdCounter counter{0};
  return counter;
}

Result<std::string> new_media_id(std::chrono::system_clock::time_point now) {
  return make_unique_id(media_id_counter(), now);
}

fs::path stored_video_path(const fs::path& media_store, std::string_view media_id) {
  return media_store / (std::string(media_id) + ".mp4");
}

fs::path partial_video_path(const fs::path& media_store, std::string_view media_id) {
  return media_store / (std::string(media_id) + std::string(kPartialVideoSuffix));
}

std::string media_url(std::string_view media_id) {
  return std::string(kMediaUrlPrefix) + std::string(media_id);
}

namespace {}  // namespace

std::string file_display_name(const fs::path& path, std::string_view fallback) {
  const fs::path name = path.filename();
  // A path that ends in a separator has an empty file name.
  if (name.empty() || name == "." || name == ".." || !exact_path_text(name))
    return std::string(fallback);
  return path_to_text(name);
}

DesktopVideo make_desktop_video(std::string id, const fs::path& source, double duration,
                                uint32_t width, uint32_t height, bool converted) {
  DesktopVideo video;
  // The URL is built first because the next line moves id away.
  video.url = media_url(id);
  video.id = std::move(id);
  video.name = file_display_name(source, "video");
  video.source_path = path_to_text(source);
  video.duration = duration;
  video.width = width;
  video.height = height;
  video.converted = converted;
  return video;
}

void to_json(nlohmann::ordered_json& j, const DesktopVideo& video) {
  api::write_record(j, video);
}

}  // namespace mervo
