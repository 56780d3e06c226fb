// The fault tests' stand-in for the shell (see tests/support/fault_child.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fault_child.h"
#include "media/media_store.h"
#include "media/video_conversion.h"
#include "projects/project_store.h"
#include "server/server_log.h"
#include "test_support.h"

// Exit status 2 means wrong usage or an unknown mode, 1 a step that failed, 0 a finished
// conversion.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 5) {
    std::fputs("usage: fault_child convert|save-loop <root> <arg> <arg>\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  mervo::testing::FakeApp app{fs::path(argv[2])};
  if (mode == "convert") {
    auto app_data = app.app_data_dir();
    if (!app_data) return 1;
    auto video = mervo::prepare_video_file(
        app, fs::path(argv[3]), mervo::media_store_dir(*app_data), fs::path(argv[4]), true);
    if (!video) {
      std::fprintf(stderr, "%s\n", video.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "save-loop") {
    // Text that is no number gives 0, and a save then holds its generation line alone.
    const size_t bytes = std::strtoull(argv[4], nullptr, 10);
    // Ends only when a save fails or the process is killed. With 3 bytes the first save is
    // "generation 1", a line feed and "bbb", the next one ends in "ccc".
    for (uint64_t generation = 1;; ++generation) {
      auto saved =
          mervo::save_project(app, argv[3], mervo::testing::project_generation(generation, bytes));
      if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().message.c_str());
        return 1;
      }
    }
  }
  return 2;
}
