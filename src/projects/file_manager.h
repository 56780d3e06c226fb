// Showing files in the desktop's file manager: an export selected in its folder, a folder, the
// Downloads folder.
//
// The commands answer once the file manager has taken the request or its fallback opener has
// been started, without holding the window thread meanwhile. Identical requests of one burst
// share one request to the file manager and its answer, so a page that asks 300 times starts
// one file manager window, not 300.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/command_table.h"
#include "platform/app.h"

namespace mervo {

// How long after a request has ended an identical one still belongs to its burst.
inline constexpr std::chrono::milliseconds kFileManagerBurstWindow{1000};

enum class FileManagerAction { show_item, open_folder };

struct FileManagerRequest {
  FileManagerAction action;
  std::filesystem::path path;  // absolute and normal
  bool operator==(const FileManagerRequest&) const = default;
};

// Whether `later` belongs to the burst of `earlier`: the same action on the same path, coming
// while `earlier` is still in flight (`earlier_ended` empty) or less than `window` after it
// ended.
bool same_burst(const FileManagerRequest& earlier,
                std::optional<std::chrono::steady_clock::time_point> earlier_ended,
                const FileManagerRequest& later, std::chrono::steady_clock::time_point now,
                std::chrono::milliseconds window);

// The file manager requests of this run (window thread only). A request of the burst of an
// earlier one starts nothing: it gets the earlier one's answer, when that one ends or at once.
class FileManagerRequests {
 public:
  using Done = std::function<void(Result<void>)>;
  using Start = std::function<void(const FileManagerRequest&, Done)>;

  // `start` hands one request to the file manager (the platform's, unless a test says).
  explicit FileManagerRequests(std::chrono::milliseconds burst_window = kFileManagerBurstWindow,
                               Start start = nullptr);
  void request(const FileManagerRequest& request, Done done);

 private:
  struct Entry {
    FileManagerRequest request;
    std::optional<std::chrono::steady_clock::time_point> ended;
    Result<void> result;
    std::vector<Done> waiting;
  };
  std::chrono::milliseconds burst_window_;
  Start start_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Shows an existing file selected in its folder, or opens an existing folder (links followed).
// A path that does not exist starts nothing and fails with the system's file-not-found text.
void reveal_in_explorer(platform::App& app, Reply<Null> reply, std::string path);

// Creates the Downloads folder when missing and opens it.
void open_downloads_folder(platform::App& app, Reply<Null> reply);

}  // namespace mervo
