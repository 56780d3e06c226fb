/*
 * Turns two commands into requests to the desktop's file manager and merges identical ones. The
 * commands check and prepare a path, then pass it with their reply to the one FileManagerRequests
 * object kept in the application's state. That object lists requests in flight or recently ended;
 * a new request either joins a matching entry or starts the platform call. When the call ends, its
 * callback stores the result in the entry and hands it to the waiting replies. The list has no
 * lock, so requests and callbacks must run on the same thread.
 */
#include "projects/file_manager.h"
#include "base/error.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "platform/file_manager.h"
#include "platform/system_error.h"
#include "projects/exports.h"
#include "projects/project_store.h"

namespace mervo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool same_burst(const FileManagerRequest& earlier, std::optional<Clock::time_point> earlier_ended,
                const FileManagerRequest& later, Clock::time_point now,
                std::chrono::milliseconds window) {
  if (earlier != later) return false;
  // With a window of 1000 ms, a request 999 ms after the end still belongs and one at exactly 1000
  // ms does not, the same border at which request() drops old entries.
  return !earlier_ended || now - *earlier_ended < window;
}

namespace {

void start_on_platform(const FileManagerRequest& request, FileManagerRequests::Done done) {
  if (request.action == FileManagerAction::show_item)
    platform::show_item_in_file_manager(request.path, std::move(done));
  else
    platform::open_folder_in_file_manager(request.path, std::move(done));
}

// The requests of the application, made on first use.
FileManagerRequests& requests_of(platform::App& app) {
  // The object has to outlive the single command: one made per command would start with an empty
  // list and merge nothing.
  if (auto requests = app.state<FileManagerRequests>()) return *requests;
  app.manage(std::make_shared<FileManagerRequests>());
  return *app.state<FileManagerRequests>();
}

void answer(const Reply<Null>& reply, Result<void> result) {
  if (!result)
    reply(std::unexpected(std::move(result.error())));
  else
    reply(Null{});
}

}  // namespace

FileManagerRequests::FileManagerRequests(std::chrono::milliseconds burst_window, Start start)
    : burst_window_(burst_window), start_(start ? std::move(start) : Start(&start_on_platform)) {}

void FileManagerRequests::request(const FileManagerRequest& request, Done done) {
  const auto now = Clock::now();
  // Requests that ended longer ago than a burst lasts are forgotten.
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    // An entry in flight has no end time and stays whatever its age, since its callbacks are still
    // to be answered.
    return e->ended && now - *e->ended >= burst_window_;
  });
  auto earlier = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return same_burst(e->request, e->ended, request, now, burst_window_);
  });
  if (earlier != entries_.end()) {
    // A stored failure is repeated just like a success. Joining does not move the end time: after
    // an end at 0 ms, a request at 900 ms gets the old answer and one at 1100 ms starts anew.
    if ((*earlier)->ended)
      done((*earlier)->result);
    else
      (*earlier)->waiting.push_back(std::move(done));
    return;
  }
  auto entry = std::make_shared<Entry>(Entry{request, std::nullopt, {}, {}});
  entry->waiting.push_back(std::move(done));
  // The entry is listed with its callback before the start, so a start that answers at once still
  // finds the callback waiting.
  entries_.push_back(entry);
  // The callback shares ownership of the entry and does not use this object, so the entry stays
  // valid even after it has left the list.
  start_(request, [entry](Result<void> result) {
    entry->ended = Clock::now();
    entry->result = result;
    // Moved out before the calls because a callback may make the same request again; the entry
    // already counts as ended, so the vector being walked does not grow.
    auto waiting = std::move(entry->waiting);
    entry->waiting.clear();
    for (auto& d : waiting) d(result);
  });
}

void reveal_in_explorer(platform::App& app, Reply<Null> reply, std::string path_text) {
  // A NUL would cut the path short at the system's boundary.
  if (path_text.find('\0') != std::string::npos)
    return reply(std::unexpected(platform::os_error(std::errc::invalid_argument)));
  // The empty text names nothing.
  if (path_text.empty())
    return reply(std::unexpected(platform::os_error(std::errc::no_such_file_or_directory)));
  std::error_code ec;
  // The file manager always gets an absolute path, never a value that starts with "-".
  fs::path path = fs::absolute(path_from_text(path_text), ec);
  if (ec) return reply(std::unexpected(platform::os_error(ec)));
  // Requests compare their paths as they stand, so "/a/./b" and "/a/b" must become the same path
  // to share an answer.
  path = path.lexically_normal();
  // A missing path sets ec here too, which ends the command before anything is started.
  const auto status = fs::status(path, ec);
  if (ec) return reply(std::unexpected(platform::os_error(ec)));
  if (!path.has_filename()) path = path.parent_path();  // "/a/b/" is the folder /a/b
  const auto action =
      fs::is_directory(status) ? FileManagerAction::open_folder : FileManagerAction::show_item;
  requests_of(app).request({action, path}, [reply = std::move(reply)](auto result) {
    answer(reply, std::move(result));
  });
}

void open_downloads_folder(platform::App& app, Reply<Null> reply) {
  auto folder = resolve_downloads_dir(app);
  if (!folder) return reply(std::unexpected(folder.error()));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return reply(std::unexpected(platform::os_error(ec)));
  fs::path absolute = fs::absolute(*folder, ec);
  if (ec) return reply(std::unexpected(platform::os_error(ec)));
  requests_of(app).request(
      {FileManagerAction::open_folder, absolute},
      [reply = std::move(reply)](auto result) { answer(reply, std::move(result)); });
}

}  // namespace mervo
