// Crash reports: how a report is named, written and kept (tables), and real
// crashes of a stand-in for the shell (tests/helpers/crash_child.cpp) that
// starts the same crash watch: each crash leaves one report written by the
// watcher, naming the function that crashed.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "node_fixture.h"
#include "platform/crash_report.h"
#include "platform/log.h"
#include "platform/process.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::kCrashFolder;

// Names begin with date and time, so sorting by name is sorting by age. The keep count is of
// reports, not files: a .dmp shares its stem with a .txt and goes with it. With five reports in
// six files and keep 3, two reports go, which is three files.
TEST(CrashReports, WhichFilesGo) {
  const std::vector<std::string> five = {"20261201-100000-1.txt", "20261202-100000-2.txt",
                                         "20261202-100000-2.dmp", "20261203-100000-3.txt",
                                         "20261204-100000-4.txt", "20261205-100000-5.txt"};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    size_t keep;
    std::vector<std::string> removed;
  } cases[] = {
      {"five reports stay", {five.begin() + 1, five.end()}, 5, {}},
      {"the sixth removes the oldest", five, 4, {"20261201-100000-1.txt"}},
      {"a dump goes with its text",
       five,
       3,
       {"20261201-100000-1.txt", "20261202-100000-2.dmp", "20261202-100000-2.txt"}},
      {"other files are never named",
       {"last-crash", ".x.tmp", "notes", "20261201-100000-1.txt", "20261202-100000-2.txt"},
       1,
       {"20261201-100000-1.txt"}},
      {"nothing", {}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the answer counts too: the .dmp is expected before the .txt of the same stem,
    // although the input lists them the other way round.
    EXPECT_EQ(platform::crash_files_to_remove(c.files, c.keep), c.removed);
  }
}

TEST(CrashReports, Texts) {
  // The time is seconds since 1970 written in UTC: 1796000523 is 2026-11-30 01:02:03. The second
  // argument ends the stem.
  EXPECT_EQ(platform::crash_report_stem(1796000523, 4711), "20261130-010203-4711");
  // A code's name depends on its signal: 1 is SEGV_MAPERR for signal 11 but FPE_INTDIV for signal
  // 8. The codes 0, -6 and 128 mean the same for any signal. Where no name is known, the numbers
  // alone are printed.
  struct Signal {
    int signal, code;
    const char* text;
  } signals[] = {
      {11, 1, "SIGSEGV (11), code 1 (SEGV_MAPERR)"},
      {6, -6, "SIGABRT (6), code -6 (SI_TKILL)"},
      {6, 0, "SIGABRT (6), code 0 (SI_USER)"},
      {7, 2, "SIGBUS (7), code 2 (BUS_ADRERR)"},
      {8, 1, "SIGFPE (8), code 1 (FPE_INTDIV)"},
      {11, 128, "SIGSEGV (11), code 128 (SI_KERNEL)"},
      {40, 7, "signal (40), code 7"},
  };
  for (const auto& s : signals) EXPECT_EQ(platform::describe_signal(s.signal, s.code), s.text);
  // A final newline closes the last line and does not start an empty one, so two lines of
  // "a\nb\nc\n" are "b\nc\n". Text without a final newline still counts as a line, and asking for
  // more lines than exist gives the whole text.
  struct Tail {
    const char* text;
    size_t lines;
    const char* tail;
  } tails[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\n", 5, "a\nb\n"},
      {"", 3, ""},
      {"a\n", 0, ""},
  };
  for (const auto& t : tails) EXPECT_EQ(platform::last_lines(t.text, t.lines), t.tail) << t.text;
}

// Processes whose command line names `folder` (the watcher is given the app
// data folder).
std::vector<int64_t> processes_naming(const fs::path& folder) {
  std::vector<int64_t> found;
  std::error_code ec;
  // Processes come and go while /proc is read: increment(ec), not the throwing ++.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the folders of /proc with all-digit names are processes; this also keeps std::stoll
    // below from throwing on other names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by null bytes, so the file is read whole into a
    // string and searched past them. A process that has just ended gives an empty string, which
    // matches nothing.
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(folder.string()) != std::string::npos &&
        testing::process_alive(std::stoll(name)))
      found.push_back(std::stoll(name));
  }
  return found;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  // With an error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified. Sorted, the dated report names run from oldest to newest, and
  // last-crash follows them because letters sort after digits.
  std::sort(names.begin(), names.end());
  return names;
}

// One run of the crash child in an app data folder of its own. start() must have succeeded before
// end() or child->id() is used, since both need child. tmp is declared first because app_data is
// built from it, and the destructor stops and reaps a child still running before the folder goes.
struct CrashRun {
  testing::TempDir tmp;
  fs::path app_data = tmp.path() / "com.mervo.studio";
  std::unique_ptr<platform::Process> child;

  CrashRun() { fs::create_directories(app_data); }
  ~CrashRun() {
    if (child) {
      (void)child->kill();
      (void)child->wait();
    }
  }
  void start(const std::string& how) {
    platform::ProcessSpec spec;
    spec.program = MERVO_CRASH_CHILD;
    // The child's own command line names the folder as well, so processes_naming() tells something
    // about the watcher only after the child has ended.
    spec.args = {app_data.string(), how};
    auto started = platform::spawn(spec);
    ASSERT_TRUE(started) << started.error();
    child = std::move(*started);
  }
  // Tests that send a signal from outside wait for this log line first; a signal sent earlier
  // could arrive while the child is still starting.
  bool ready() const {
    return testing::read_file(app_data / "shell.log").find("crash child ready") !=
           std::string::npos;
  }
  std::optional<platform::ExitStatus> end() { return testing::exit_within(*child, 60s); }
  // The reports' texts.
  std::vector<std::string> reports() const {
    std::vector<std::string> texts;
    // Dumps and last-crash are skipped, so the size of the result is the number of text reports.
    for (const auto& name : files_in(app_data / kCrashFolder))
      if (name.ends_with(".txt"))
        texts.push_back(testing::read_file(app_data / kCrashFolder / name));
    return texts;
  }
};

// The part of a report about the crashed thread.
std::string crashed_thread(const std::string& report) {
  const size_t start = report.find(" (crashed):\n");
  if (start == std::string::npos) return "";
  // The section ends at the first blank line. If none follows, find gives npos and the length is
  // larger than what is left, so substr runs to the end of the report.
  return report.substr(start, report.find("\n\n", start) - start);
}

TEST(CrashReports, EachCrashLeavesOneReportNamingTheFunction) {
  struct Case {
    const char* how;
    int signal;
    const char* cause;
    const char* function;
  } cases[] = {
      {"main", SIGSEGV, "SIGSEGV (11), code 1 (SEGV_MAPERR)", "crash_on_main_thread"},
      {"worker", SIGSEGV, "SIGSEGV (11), code 1 (SEGV_MAPERR)", "crash_on_worker_thread"},
      {"overflow", SIGSEGV, "SIGSEGV (11), code ", "overflow_the_stack"},
      {"terminate", SIGABRT, "SIGABRT (6), code -6 (SI_TKILL)", "throw_what_nobody_catches"},
      {"check", SIGABRT, "SIGABRT (6), code -6 (SI_TKILL)", "fail_a_check"},
      {"heap", SIGABRT, "SIGABRT (6), code -6 (SI_TKILL)", "corrupt_the_heap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A new folder for each case, so that the count of exactly one report holds.
    CrashRun run;
    run.start(c.how);
    auto status = run.end();
    ASSERT_TRUE(status);
    // The shell ends as the crash would have ended it.
    EXPECT_EQ(status->signal, c.signal) << platform::describe(*status);
    // Read without polling: the report has to be complete by the time the child has ended.
    const auto reports = run.reports();
    ASSERT_EQ(reports.size(), 1u) << testing::read_file(run.app_data / "shell.log");
    const std::string& report = reports[0];
    EXPECT_TRUE(report.starts_with("Mervo Studio crash report\nTime: ")) << report;
    // No newline is required after the cause, so the stack overflow case can leave its code open
    // and match by the beginning alone.
    EXPECT_NE(report.find("\nCause: " + std::string(c.cause)), std::string::npos) << report;
    EXPECT_NE(report.find(fmt::format("\nProcess: {}\n", run.child->id())), std::string::npos);
    EXPECT_NE(crashed_thread(report).find(c.function), std::string::npos) << report;
    // Every thread, with the build's file and line of the crashing function.
    EXPECT_NE(crashed_thread(report).find("crash_child.cpp:"), std::string::npos) << report;
    EXPECT_NE(report.find("Last lines of shell.log:\n"), std::string::npos);
    EXPECT_NE(report.find("crash child ready"), std::string::npos);
    // The watcher ends once the report is written.
    EXPECT_TRUE(testing::eventually([&] { return processes_naming(run.app_data).empty(); }));
  }
}

// abort() inside the process reports SI_TKILL, while kill from another process reports SI_USER
// with code 0. The report has to keep that difference.
TEST(CrashReports, AbortFromOutsideIsReported) {
  CrashRun run;
  run.start("wait");
  ASSERT_TRUE(testing::eventually([&] { return run.ready(); }));
  ASSERT_EQ(::kill(static_cast<pid_t>(run.child->id()), SIGABRT), 0);
  auto status = run.end();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGABRT);
  const auto reports = run.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\nCause: SIGABRT (6), code 0 (SI_USER)\n"), std::string::npos)
      << reports[0];
  EXPECT_NE(crashed_thread(reports[0]).find(" main "), std::string::npos) << reports[0];
}

// A SIGSEGV handler that was there first (as JavaScriptCore's may be) sees the signal first: what
// it takes is not reported and the process goes on; a real fault it gives back is reported.
TEST(CrashReports, HandlerThatCameFirstTakesItsOwnSignals) {
  CrashRun run;
  run.start("chained");
  ASSERT_TRUE(testing::eventually([&] { return run.ready(); }));
  // The first SIGSEGV comes from kill and is taken by the earlier handler, which logs "taken". The
  // report expected below has code 1, a real bad address, so the single report belongs to the
  // later fault.
  ASSERT_EQ(::kill(static_cast<pid_t>(run.child->id()), SIGSEGV), 0);
  auto status = run.end();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGSEGV);
  EXPECT_NE(testing::read_file(run.app_data / "shell.log").find("\ntaken\n"), std::string::npos);
  const auto reports = run.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\nCause: SIGSEGV (11), code 1 (SEGV_MAPERR)\n"), std::string::npos)
      << reports[0];
  EXPECT_NE(crashed_thread(reports[0]).find("crash_on_main_thread"), std::string::npos);
}

TEST(CrashReports, NormalEndLeavesNoReportAndNoWatcher) {
  CrashRun run;
  run.start("exit");
  auto status = run.end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << platform::describe(*status);
  EXPECT_TRUE(testing::eventually([&] { return processes_naming(run.app_data).empty(); }));
  // The crash folder itself must be absent, so starting the watch may not create it.
  EXPECT_FALSE(fs::exists(run.app_data / kCrashFolder));
}

TEST(CrashReports, SixthReportRemovesTheOldestAndTheNextStartNamesIt) {
  CrashRun run;
  const fs::path crashes = run.app_data / kCrashFolder;
  fs::create_directories(crashes);
  // Dates in 2020 sort before any report written now, so the first of these is the oldest.
  const std::vector<std::string> earlier = {"20200101-000000-1.txt", "20200102-000000-2.txt",
                                            "20200103-000000-3.txt", "20200104-000000-4.txt",
                                            "20200105-000000-5.txt"};
  for (const auto& name : earlier) testing::write_file(crashes / name, "an earlier report\n");
  run.start("main");
  ASSERT_TRUE(run.end());
  auto names = files_in(crashes);
  // Five earlier reports, less the oldest, plus the new one and last-crash make six.
  ASSERT_EQ(names.size(), 6u);  // five reports and last-crash
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            std::vector<std::string>(earlier.begin() + 1, earlier.end()));
  const std::string report = names[4];
  EXPECT_TRUE(report.ends_with(fmt::format("-{}.txt", run.child->id()))) << report;
  EXPECT_EQ(names[5], "last-crash");

  // The next start names it once.
  ASSERT_TRUE(platform::open_shell_log(run.app_data));
  platform::announce_last_crash(run.app_data);
  // The second call must add nothing to the log, because the first removes last-crash.
  platform::announce_last_crash(run.app_data);
  const std::string log = testing::read_file(run.app_data / "shell.log");
  const std::string line = "The last run crashed; its report is " + (crashes / report).string();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The first and the last match are at the same place only if the line occurs once.
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_FALSE(fs::exists(crashes / "last-crash"));
}

}  // namespace
}  // namespace mervo
