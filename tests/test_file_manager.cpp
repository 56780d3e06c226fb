// The file manager commands against a fake file manager service on a private session bus and a
// fake xdg-open first on PATH (file_manager_fakes.h); both record exactly what they receive.
// The commands answer from the window thread's main loop, which these tests run.
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/text.h"
#include "file_manager_fakes.h"
#include "platform/system_error.h"
#include "projects/file_manager.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeFileManager;
using testing::FakeXdgOpen;
using testing::PrivateBus;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Members are built in the order declared, so `tmp` has to stay first: the app, the HOME value and
// both paths are derived from it.
struct Desk {
  TempDir tmp;
  testing::FakeApp app{tmp.path()};
  ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  // The space and the `#` have to be escaped in a file URI, where a bare `#` would begin a
  // fragment. The tests expect this exact path back, so a slip in escaping shows as a different
  // path.
  fs::path clip = tmp.path() / "home/Downloads/my clip #1.mp4";
  fs::path folder = tmp.path() / "-n folder";
  Desk() {
    write_file(clip, "video");
    fs::create_directories(folder);
    // Each request of these tests is one of its own: nothing is joined to an ended one.
    app.manage(std::make_shared<FileManagerRequests>(0ms));
  }
};

// The desk with a message bus of its own, on which the fake file manager service runs.
struct DeskWithFileManager : Desk {
  // The order matters here: `bus_env` reads the address of `bus`, and `service` is built on `bus`.
  // Destruction runs in reverse, so the service goes before its bus.
  PrivateBus bus{tmp.path() / "bus"};
  ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", bus.address};
  FakeFileManager service{bus, tmp.path() / "service.jsonl"};
};

// A command's handler called as the table calls it, and its answer once it comes.
template <class Start>
Result<Null> answer_of(Start start) {
  // Stays empty until the callback runs, which tells a missing answer from an answer that is an
  // error. The callback may run inside `start` or later from the main loop; both end up here.
  std::optional<Result<Null>> answer;
  start([&](Result<Null> r) { answer = std::move(r); });
  if (!testing::run_main_loop_until([&] { return answer.has_value(); }))
    return std::unexpected("no answer");
  return *answer;
}

Result<Null> reveal(Desk& d, const std::string& path) {
  return answer_of([&](Reply<Null> reply) { reveal_in_explorer(d.app, std::move(reply), path); });
}

Result<Null> open_downloads(Desk& d) {
  return answer_of([&](Reply<Null> reply) { open_downloads_folder(d.app, std::move(reply)); });
}

// The service is present and works, so each path must reach it as one call, and the xdg-open
// fallback must stay unused.
TEST(FileManager, ServiceShowsFilesSelectedAndOpensFolders) {
  DeskWithFileManager d;
  ASSERT_TRUE(d.service.ready);
  FakeXdgOpen xdg_open(d.tmp.path() / "xdg");
  // The link must be shown under its own path, not under that of the clip it points to.
  fs::create_symlink(d.clip, d.tmp.path() / "link.mp4");
  // A real folder whose name looks like a URL scheme; it must still be handled as a path.
  fs::create_directories(d.tmp.path() / "https:");

  // Files map to ShowItems and folders to ShowFolders. A folder given with a trailing slash is
  // expected without it.
  const std::pair<std::string, FakeFileManager::Call> cases[] = {
      {d.clip.string(), {"ShowItems", {d.clip.string()}}},
      {(d.tmp.path() / "link.mp4").string(), {"ShowItems", {(d.tmp.path() / "link.mp4").string()}}},
      {d.folder.string(), {"ShowFolders", {d.folder.string()}}},
      {d.folder.string() + "/", {"ShowFolders", {d.folder.string()}}},
      {(d.tmp.path() / "https:").string(), {"ShowFolders", {(d.tmp.path() / "https:").string()}}},
  };
  // Filled in request order and compared as a whole at the end, so an extra, missing or reordered
  // call fails the test.
  std::vector<FakeFileManager::Call> expected;
  for (const auto& [path, call] : cases) {
    EXPECT_TRUE(reveal(d, path)) << path;
    expected.push_back(call);
  }
  // The Downloads folder is created first, then opened.
  fs::remove_all(d.tmp.path() / "home/Downloads");
  EXPECT_TRUE(open_downloads(d));
  // With `home/Downloads` removed, the command settles on `xdg-downloads`.
  // ReachTheHandlersThroughTheTable keeps `home/Downloads` and expects that folder instead.
  EXPECT_TRUE(fs::is_directory(d.tmp.path() / "xdg-downloads"));
  expected.push_back({"ShowFolders", {(d.tmp.path() / "xdg-downloads").string()}});

  EXPECT_EQ(d.service.calls(), expected);
  EXPECT_EQ(xdg_open.wait_for_calls(0).size(), 0u);
}

TEST(FileManager, FallsBackToXdgOpenOfTheFolder) {
  enum class Bus { without_service, service_fails, none };
  for (Bus kind : {Bus::without_service, Bus::service_fails, Bus::none}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Desk d;
    // Both are optional so that they outlive the `if` blocks that fill them. The bus is declared
    // before the service, so the service is destroyed first.
    std::optional<PrivateBus> bus;
    std::optional<FakeFileManager> service;
    // An address is set even for the case without a bus: with the variable unset, a D-Bus client
    // may look for a session bus elsewhere, such as under XDG_RUNTIME_DIR.
    std::string address = "disabled:";
    if (kind != Bus::none) {
      bus.emplace(d.tmp.path() / "bus");
      address = bus->address;
    }
    if (kind == Bus::service_fails) {
      service.emplace(*bus, d.tmp.path() / "service.jsonl", FakeFileManager::Mode::fails);
      ASSERT_TRUE(service->ready);
    }
    ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", address);
    FakeXdgOpen xdg_open(d.tmp.path() / "xdg");

    // A file: its folder is opened (xdg-open would run the file itself); a folder: the folder.
    EXPECT_TRUE(reveal(d, d.clip.string()));
    // Waiting for the first run before the second request ties this record to the clip.
    auto first = xdg_open.wait_for_calls(1);
    EXPECT_TRUE(reveal(d, d.folder.string()));
    auto both = xdg_open.wait_for_calls(2);
    ASSERT_EQ(both.size(), 2u);
    // Takes out the first run wherever it stands in the list, so the check doesn't depend on the
    // order of the records. From {Downloads, "-n folder"} only {"-n folder"} remains. Had both
    // requests opened the same folder, `std::erase` would remove both and the last check would
    // fail.
    std::erase(both, first.at(0));
    EXPECT_EQ(first.at(0), std::vector<std::string>{d.clip.parent_path().string()});
    EXPECT_EQ(both, std::vector<std::vector<std::string>>{{d.folder.string()}});
  }
}

TEST(FileManager, NothingIsStartedForPathsThatDoNotExist) {
  DeskWithFileManager d;
  ASSERT_TRUE(d.service.ready);
  // Text that looks like an option or a URL counts as a path that isn't there. A slash after a
  // regular file gives ENOTDIR. The last path is built with an explicit length of 3 to keep its
  // NUL byte; a C call would stop at that byte and find the existing clip.
  const std::pair<std::string, int> cases[] = {
      {"", ENOENT},
      {(d.tmp.path() / "missing.mp4").string(), ENOENT},
      {"--help", ENOENT},
      {"-n", ENOENT},
      {"https://example.com/x", ENOENT},
      {"file:///etc", ENOENT},
      {d.clip.string() + "/", ENOTDIR},
      {d.clip.string() + std::string("\0/x", 3), EINVAL},
  };
  for (const auto& [path, error] : cases) {
    auto refused = reveal(d, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), platform::os_error(std::error_code(error, std::system_category())))
        << path;
  }
  EXPECT_EQ(d.service.calls(), std::vector<FakeFileManager::Call>{});
}

TEST(FileManager, FailureToStartIsTheSystemText) {
  Desk d;
  PrivateBus bus(d.tmp.path() / "bus");
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  // The bus has no file manager service, so both commands fall back to xdg-open, and an empty
  // folder as the whole PATH means it can't be found.
  fs::create_directories(d.tmp.path() / "empty");
  ScopedEnv path("PATH", (d.tmp.path() / "empty").string());
  // The folder exists, so this ENOENT comes from the program that is missing, not from the path.
  EXPECT_EQ(reveal(d, d.folder.string()),
            std::unexpected(platform::os_error(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(open_downloads(d),
            std::unexpected(platform::os_error(std::errc::no_such_file_or_directory)));
}

TEST(FileManagerCommands, ReachTheHandlersThroughTheTable) {
  DeskWithFileManager d;
  ASSERT_TRUE(d.service.ready);
  // The answer comes from the main loop of this same thread, so the wait has to iterate that loop
  // or it would never end well.
  auto revealed = testing::dispatch_and_wait(testing::program_table(), d.app, "reveal_in_explorer",
                                             nlohmann::json{{"path", d.clip.string()}}.dump(),
                                             {.serve = testing::iterate_main_loop});
  EXPECT_EQ(revealed.body, "null");
  auto opened = testing::dispatch_and_wait(testing::program_table(), d.app, "open_downloads_folder",
                                           "{}", {.serve = testing::iterate_main_loop});
  EXPECT_EQ(opened.body, "null");
  EXPECT_EQ(d.service.calls(),
            (std::vector<FakeFileManager::Call>{{"ShowItems", {d.clip.string()}},
                                                {"ShowFolders", {d.clip.parent_path().string()}}}));
  // Arguments are read before anything starts; a wrong call is answered at once.
  auto missing =
      testing::dispatch_and_wait(testing::program_table(), d.app, "reveal_in_explorer", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body,
            invalid_argument_text("reveal_in_explorer", "path",
                                  "command reveal_in_explorer missing required key path"));
  // Still the two calls from above: the call without a path added none.
  EXPECT_EQ(d.service.calls().size(), 2u);
}

TEST(FileManagerBursts, SameBurst) {
  using Clock = std::chrono::steady_clock;
  // Times are made up from a fixed point and passed in, so the edges of the window are tested
  // exactly and without sleeping.
  const Clock::time_point t0{};
  const FileManagerRequest clip{FileManagerAction::show_item, "/home/u/Downloads/a.mp4"};
  const FileManagerRequest other{FileManagerAction::show_item, "/home/u/Downloads/b.mp4"};
  const FileManagerRequest as_folder{FileManagerAction::open_folder, "/home/u/Downloads/a.mp4"};
  struct Case {
    std::string_view name;
    FileManagerRequest earlier;
    // Empty while the earlier request is still in flight. Such a request is joined however long it
    // has run, as the one-hour case shows; once ended, the window of 1000 ms counts from this
    // time, with 999 ms inside it and 1000 ms outside.
    std::optional<Clock::time_point> ended;
    FileManagerRequest later;
    Clock::time_point now;
    bool same;
  } cases[] = {
      {"in flight", clip, std::nullopt, clip, t0 + 1h, true},
      {"just ended", clip, t0, clip, t0, true},
      {"ended less than the window ago", clip, t0, clip, t0 + 999ms, true},
      {"ended the window ago", clip, t0, clip, t0 + 1000ms, false},
      {"another path in flight", clip, std::nullopt, other, t0, false},
      {"another action on the path", clip, std::nullopt, as_folder, t0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_burst(c.earlier, c.ended, c.later, c.now, 1000ms), c.same);
  }
}

TEST(FileManagerBursts, RequestsOfABurstShareOneStartAndItsAnswer) {
  using Done = FileManagerRequests::Done;
  const FileManagerRequest clip{FileManagerAction::show_item, "/home/u/Downloads/a.mp4"};
  const FileManagerRequest other{FileManagerAction::open_folder, "/home/u/Downloads"};
  // Keeps each start's `Done` uncalled, so the test plays the file manager and decides when, and
  // in which order, requests end.
  std::vector<std::pair<FileManagerRequest, Done>> started;
  auto start = [&](const FileManagerRequest& r, Done done) {
    started.emplace_back(r, std::move(done));
  };
  std::vector<std::string> answers;
  auto note = [&](std::string tag) {
    return [&answers, tag](Result<void> r) {
      answers.push_back(tag + ":" + (r ? "ok" : r.error().message));
    };
  };

  // A window of an hour can't run out during the test, so joining depends only on the requests
  // being equal.
  FileManagerRequests requests(1h, start);
  requests.request(clip, note("1"));
  requests.request(clip, note("2"));
  requests.request(other, note("3"));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].first, clip);
  EXPECT_EQ(started[1].first, other);
  EXPECT_EQ(answers, std::vector<std::string>{});
  // One call of the shared `Done` answers both joined requests, in the order they were made;
  // request 3 goes on waiting.
  started[0].second(std::unexpected("refused"));
  EXPECT_EQ(answers, (std::vector<std::string>{"1:refused", "2:refused"}));
  // Within the burst, an identical request gets the same answer at once and starts nothing.
  requests.request(clip, note("4"));
  EXPECT_EQ(answers.back(), "4:refused");
  started[1].second({});
  EXPECT_EQ(answers.back(), "3:ok");
  EXPECT_EQ(started.size(), 2u);

  // Once a burst is over, the same request starts again.
  FileManagerRequests no_window(0ms, start);
  // Even with a window of 0 ms, request 6 joins request 5, which is still in flight. After that
  // start ends, no elapsed time is below 0 ms, so request 7 starts anew. `started` is shared with
  // the first object, hence the counts 3 and 4.
  no_window.request(clip, note("5"));
  no_window.request(clip, note("6"));
  ASSERT_EQ(started.size(), 3u);
  started[2].second({});
  no_window.request(clip, note("7"));
  ASSERT_EQ(started.size(), 4u);
  started[3].second({});
  EXPECT_EQ(answers, (std::vector<std::string>{"1:refused", "2:refused", "4:refused", "3:ok",
                                               "5:ok", "6:ok", "7:ok"}));
}

}  // namespace
}  // namespace mervo
