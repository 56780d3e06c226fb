// The file manager commands, called from the Studio page through the command table, while the
// file manager is slow or absent: the window thread goes on while calls wait, and a burst of
// identical calls starts one request to the file manager and one xdg-open.
#include <algorithm>
#include <deque>
#include <future>

#include "dispatch.h"
#include "file_manager_fakes.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::FakeFileManager;
using testing::FakeXdgOpen;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::write_file;

// Calls from the page, each answered when its answer comes.
class PageCalls {
 public:
  explicit PageCalls(platform::App& app) : app_(app) {}
  void reveal(const fs::path& path) {
    answers_.push_back(testing::dispatch_call(testing::program_table(), app_, "reveal_in_explorer",
                                              nlohmann::json{{"path", path.string()}}.dump())
                           .share());
  }
  size_t answered() const { return std::ranges::count_if(answers_, is_ready); }
  bool all_answered() const { return answered() == answers_.size(); }
  // Every answer, as "ok:body" or "error:text".
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const auto& a : answers_)
      out.push_back(!is_ready(a) ? "none" : (a.get().ok ? "ok:" : "error:") + a.get().body);
    return out;
  }

 private:
  platform::App& app_;
  static bool is_ready(const std::shared_future<Answer>& a) {
    return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  std::deque<std::shared_future<Answer>> answers_;
};

struct Desk {
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  PrivateBus bus{tmp.path() / "bus"};
  ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", bus.address};
  FakeXdgOpen xdg_open{tmp.path() / "xdg"};
};

TEST(FileManagerBursts, WindowThreadRunsWhileTheFileManagerIsSilent) {
  Desk d;
  FakeFileManager service(d.bus, d.tmp.path() / "service.jsonl", FakeFileManager::Mode::silent);
  ASSERT_TRUE(service.ready);
  const fs::path paths[] = {d.tmp.path() / "one" / "a.mp4", d.tmp.path() / "two" / "b.mp4",
                            d.tmp.path() / "three"};
  write_file(paths[0], "a");
  write_file(paths[1], "b");
  fs::create_directories(paths[2]);

  PageCalls calls(d.app);
  for (const auto& path : paths) calls.reveal(path);
  // All three reach the file manager, which answers none of them.
  ASSERT_TRUE(testing::run_main_loop_until([&] { return service.calls().size() == 3; }));
  // A task posted to the window thread runs while the three calls wait for their answers.
  bool ran = false;
  g_idle_add(
      +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &ran);
  ASSERT_TRUE(testing::run_main_loop_until([&] { return ran; }));
  EXPECT_EQ(calls.answered(), 0u) << "the window thread waited for the file manager";

  // The file manager goes away: each call falls back to xdg-open of its folder and is answered.
  service.end();
  ASSERT_TRUE(testing::run_main_loop_until([&] { return calls.all_answered(); }));
  EXPECT_EQ(calls.answers(), std::vector<std::string>(3, "ok:null"));
  EXPECT_EQ(d.xdg_open.runs_after_all_ended(), 3u);
  auto runs = d.xdg_open.wait_for_calls(3);
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{(d.tmp.path() / "one").string()},
                                                         {(d.tmp.path() / "three").string()},
                                                         {(d.tmp.path() / "two").string()}}));
}

enum class Service { absent, fails, silent };

class ThreeHundredCalls : public ::testing::TestWithParam<Service> {};

TEST_P(ThreeHundredCalls, StartOneRequestAndOneOpener) {
  Desk d;
  std::optional<FakeFileManager> service;
  if (GetParam() != Service::absent) {
    service.emplace(d.bus, d.tmp.path() / "service.jsonl",
                    GetParam() == Service::fails ? FakeFileManager::Mode::fails
                                                 : FakeFileManager::Mode::silent);
    ASSERT_TRUE(service->ready);
  }
  const fs::path clip = d.tmp.path() / "exports" / "my export.mp4";
  write_file(clip, "video");

  PageCalls calls(d.app);
  for (int i = 0; i < 300; ++i) calls.reveal(clip);
  if (GetParam() == Service::silent) {
    ASSERT_TRUE(testing::run_main_loop_until([&] { return service->calls().size() == 1; }));
    EXPECT_EQ(calls.answered(), 0u);
    service->end();
  }
  ASSERT_TRUE(testing::run_main_loop_until([&] { return calls.all_answered(); }));
  EXPECT_EQ(calls.answers(), std::vector<std::string>(300, "ok:null"));
  if (service) {
    EXPECT_EQ(service->calls().size(), 1u);
  }
  EXPECT_EQ(d.xdg_open.runs_after_all_ended(), 1u);
  EXPECT_EQ(d.xdg_open.wait_for_calls(1),
            (std::vector<std::vector<std::string>>{{clip.parent_path().string()}}));
}

INSTANTIATE_TEST_SUITE_P(FileManagerBursts, ThreeHundredCalls,
                         ::testing::Values(Service::absent, Service::fails, Service::silent),
                         [](const auto& info) {
                           switch (info.param) {
                             case Service::absent:
                               return "NoService";
                             case Service::fails:
                               return "FailingService";
                             case Service::silent:
                               return "SilentService";
                           }
                           return "";
                         });

}  // namespace
}  // namespace mervo
