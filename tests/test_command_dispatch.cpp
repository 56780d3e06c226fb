// Command dispatch: the permission check, argument reading and answers, through the real
// dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/command_table.h"
#include "bridge/permissions.h"
#include "config/app_config.h"
#include "dispatch.h"
#include "test_support.h"

namespace mervo {
namespace {

// The port matches the AppServerOrigin built in the test that uses this page, so that there only
// the command's name can decide the outcome.
constexpr const char* kStudio = "http://127.0.0.1:43175/studio/video";

TEST(Permissions, StudioPageOfTheAppServersOwnPortInTheMainWindowOnly) {
  const AppServerOrigin server(43110);
  // The refused rows vary the window, scheme, host, port or path. Two of them carry an accepted
  // address's text inside a longer host name or a query, so comparing the start of the URL or
  // searching in it would not be enough.
  struct Case {
    const char* window;
    const char* url;
    bool allowed;
  } cases[] = {
      {"main", "http://127.0.0.1:43110/studio/video", true},
      {"main", "http://127.0.0.1:43110/studio/video?project=a#t", true},
      {"main", "mervo-app://localhost/index.html", true},
      // The pattern allows every port; only the app server this shell started is accepted.
      {"main", "http://127.0.0.1:1/studio/video", false},
      {"main", "http://127.0.0.1:43175/studio/video", false},
      {"main", "http://127.0.0.1:45000/studio/video", false},
      {"main", "http://127.0.0.1/studio/video", false},
      {"main", "http://127.0.0.1:43110/studio/other", false},
      {"main", "http://127.0.0.1:43110/studio/video/", false},
      {"main", "http://127.0.0.1:43110/studio", false},
      {"main", "http://localhost:43110/studio/video", false},
      {"main", "https://127.0.0.1:43110/studio/video", false},
      {"main", "http://127.0.0.2:43110/studio/video", false},
      {"main", "http://127.0.0.1.evil.test:43110/studio/video", false},
      {"main", "http://evil.test/studio/video?http://127.0.0.1:1/studio/video", false},
      {"main", "data:text/html,<p>hi</p>", false},
      {"main", "about:blank", false},
      {"main", "", false},
      {"other", "http://127.0.0.1:43110/studio/video", false},
      {"", "http://127.0.0.1:43110/studio/video", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The request's origin is taken from the page's own URL, so the two agree and a refusal has to
    // come from the window or the page.
    const std::string origin = origin_of(c.url);
    auto r = check_permission("save_project", Caller{c.window, c.url, origin}, &server);
    EXPECT_EQ(r.has_value(), c.allowed) << c.window;
    // For a URL that yields no origin the kind of refusal is left open, since the missing origin
    // may be what is reported; only the refusal itself is required.
    if (!r && !origin.empty()) {
      EXPECT_EQ(r.error().kind, Refusal::caller_not_allowed);
    }
  }
  // Before the startup has chosen a port, only local pages may call.
  EXPECT_FALSE(check_permission(
      "save_project",
      Caller{"main", "http://127.0.0.1:43110/studio/video", "http://127.0.0.1:43110"}, nullptr));
  EXPECT_TRUE(check_permission(
      "save_project", Caller{"main", "mervo-app://localhost/index.html", "mervo-app://localhost"},
      nullptr));
}

// The development build admits its developer's server instead: any page of that one origin, and
// no page of any other (the bundled app server's port included).
TEST(Permissions, DevelopmentServerAdmitsEveryPageOfItsOriginAndNoOther) {
  // The first argument is the origin that is admitted, the second a page on it. The rows show that
  // the second does not narrow the grant: the root and /studio/other are accepted as well.
  const auto server = AppServerOrigin::development_server("http://localhost:3000",
                                                          "http://localhost:3000/studio/video");
  struct Case {
    const char* window;
    const char* url;
    bool allowed;
  } cases[] = {
      {"main", "http://localhost:3000/studio/video", true},
      {"main", "http://localhost:3000/", true},
      {"main", "http://localhost:3000/studio/other?x=1#y", true},
      {"main", "http://LOCALHOST:3000/studio/video", true},
      {"main", "mervo-app://localhost/index.html", true},
      {"main", "http://localhost:3001/studio/video", false},
      {"main", "http://localhost/studio/video", false},
      {"main", "https://localhost:3000/studio/video", false},
      {"main", "http://127.0.0.1:3000/studio/video", false},
      {"main", "http://[::1]:3000/studio/video", false},
      {"main", "http://127.0.0.1:43175/studio/video", false},
      {"main", "http://localhost:3000.evil.test/studio/video", false},
      {"main", "http://evil.test/?http://localhost:3000/", false},
      {"other", "http://localhost:3000/studio/video", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_permission("list_projects", Caller{c.window, c.url, origin_of(c.url)}, &server);
    EXPECT_EQ(r.has_value(), c.allowed) << c.window;
    if (!r) {
      EXPECT_EQ(r.error().kind, Refusal::caller_not_allowed);
      // The refusal lists the pattern that would have been accepted, and it must be the
      // development server's own, with the wildcard covering every path.
      EXPECT_NE(r.error().text.find("URL: http://localhost:3000/*]"), std::string::npos)
          << r.error().text;
    }
  }
}

// Window, page and command stay acceptable throughout and only the request's origin changes, which
// separates this check from the page check above. Its refusals have a kind of their own,
// origin_not_accepted.
TEST(Permissions, TheRequestOriginMustBeTheCommittedDocumentsOrigin) {
  const char* studio = "http://127.0.0.1:43110/studio/video";
  struct Case {
    const char* origin;
    bool allowed;
    // The whole text is compared. The last row's text holds a closing parenthesis followed by a
    // quote, which would end a plain raw string, hence its delimiter x.
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:43110", true, ""},
      // A frame of another origin inside the Studio page, or one without an origin.
      {"http://127.0.0.1:45000", false,
       R"(Command calls from origin "http://127.0.0.1:45000" are not accepted)"},
      {"http://localhost:43110", false,
       R"(Command calls from origin "http://localhost:43110" are not accepted)"},
      {"null", false, R"(Command calls from origin "null" are not accepted)"},
      {"", false, R"x(Command calls from origin "(none)" are not accepted)x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const AppServerOrigin server(43110);
    auto r = check_permission("save_project", Caller{"main", studio, c.origin}, &server);
    // An assertion and not an expectation, because the error below may be read only when the
    // result holds none of the success value.
    ASSERT_EQ(r.has_value(), c.allowed);
    if (!r) {
      EXPECT_EQ(r.error().kind, Refusal::origin_not_accepted);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

TEST(Permissions, EveryOwnCommandIsAllowedAndNothingElse) {
  const Caller studio{"main", kStudio, "http://127.0.0.1:43175"};
  const AppServerOrigin server(43175);
  for (std::string_view command : config::kDesktopCommands)
    EXPECT_TRUE(check_permission(command, studio, &server)) << command;
  // Names are matched exactly: another letter case, a trailing space or a plugin-style name counts
  // as unknown, not as forbidden to this caller.
  for (const char* command : {"Save_project", "save_project ", "plugin:shell|open", ""}) {
    auto r = check_permission(command, studio, &server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Refusal::unknown_command);
  }
}

// Handlers that stand in for real ones under real command names and record what they got.
struct Seen {
  std::string path;
  uint64_t position = 0;
  std::vector<uint8_t> data;
  double speed = 0;
  // Tells a handler that never ran from one that ran with values equal to the defaults, such as
  // position 0 and no data.
  int calls = 0;
};
// Global because the table takes plain function pointers, which cannot carry a test's own object.
// A test resets it before a call whose record it checks, or it would see the values of an earlier
// one.
Seen g_seen;

// The parameter types decide what the JSON may hold: text, a whole number from 0 to 2^64 - 1, and
// bytes. Each is paired by position with a key given to table.add.
Result<Null> record_chunk(std::string path, uint64_t position, Bytes data) {
  g_seen.path = std::move(path);
  g_seen.position = position;
  // Joined into a vector of its own, so the test can look at the bytes after the call and its data
  // are gone.
  g_seen.data = data.joined();
  ++g_seen.calls;
  return Null{};
}
// The App reference is supplied by the dispatcher and not read from the JSON, so this handler has
// three parameters but only two keys in the table.
Result<std::string> record_speed(platform::App&, std::string id, double speed) {
  g_seen.speed = speed;
  ++g_seen.calls;
  // The prefix shows in the answer that the handler's return value, and not the argument, was sent
  // back.
  return "cache-" + id;
}
Result<std::vector<std::string>> list_none() {
  return std::vector<std::string>{};
}

// The commands run elsewhere here than in the real table, where the chunk writer is on the file
// queue and the audio command is blocking. These tests are about arguments and answers; the real
// choices are checked further down.
CommandTable test_table() {
  CommandTable table;
  // The keys must stand in the order of the handler's parameters. That order also decides which
  // key an error names when several are missing or bad.
  table.add("write_export_stream_chunk", RunsOn::window_thread, &record_chunk, "path", "position",
            "data");
  table.add("prepare_desktop_audio", RunsOn::async_task, &record_speed, "mediaId", "speed");
  table.add("list_projects", RunsOn::window_thread, &list_none);
  return table;
}

TEST(Dispatch, ArgumentReading) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const CommandTable table = test_table();
  const std::string chunk = "write_export_stream_chunk";
  // Positions are judged by how they are written: 1.0 and 1e3 are refused although their values
  // are whole. 18446744073709551615 is the largest uint64_t and is accepted, one more is refused.
  // Data must be an array of whole numbers from 0 to 255; the $bytes form fails here because no
  // raw bytes come with the call. The later rows cover a repeated key, two values in one text, a
  // byte that is not UTF-8 and 5000 nested arrays, which must end in an error answer and not in a
  // crash.
  struct Case {
    std::string args;
    bool ok;
    // Only a part is compared, the key or phrase that tells the page what was wrong; the rest of
    // the wording may change.
    std::string error_part;  // part of the error text
  } cases[] = {
      {R"({"path":"a","position":0,"data":[]})", true, ""},
      {R"({"path":"a","position":18446744073709551615,"data":[0,255]})", true, ""},
      {R"({"position":1,"path":"a","data":[1],"extra":{"deep":[1,2]}})", true, ""},
      {R"({"path":"a","position":-1,"data":[]})", false, "`position`"},
      {R"({"path":"a","position":1.5,"data":[]})", false, "`position`"},
      {R"({"path":"a","position":1e3,"data":[]})", false, "`position`"},
      {R"({"path":"a","position":1.0,"data":[]})", false, "`position`"},
      {R"({"path":"a","position":"5","data":[]})", false, "`position`"},
      {R"({"path":"a","position":18446744073709551616,"data":[]})", false, "`position`"},
      {R"({"path":"a","position":null,"data":[]})", false, "`position`"},
      {R"({"path":null,"position":0,"data":[]})", false, "`path`"},
      {R"({"path":5,"position":0,"data":[]})", false, "`path`"},
      {R"({"path":"a","position":0,"data":[256]})", false, "`data`"},
      {R"({"path":"a","position":0,"data":[-1]})", false, "`data`"},
      {R"({"path":"a","position":0,"data":[1.5]})", false, "`data`"},
      {R"({"path":"a","position":0,"data":["1"]})", false, "`data`"},
      {R"({"path":"a","position":0,"data":"AQI="})", false, "`data`"},
      {R"({"path":"a","position":0,"data":{"$bytes":[0,1]}})", false, "`data`"},
      {R"({"position":0,"data":[]})", false, "missing required key path"},
      {R"({"path":"a","data":[]})", false, "missing required key position"},
      // The first missing or bad key in the command's order is the one reported.
      {R"({"data":[300]})", false, "`path`"},
      {R"({"path":"a","path":"b","position":0,"data":[]})", false, "`path`"},
      {R"([])", false, "must be a JSON object"},
      {R"("text")", false, "write_export_stream_chunk"},
      {R"({"path":"a",)", false, "write_export_stream_chunk"},
      {R"({} {})", false, "write_export_stream_chunk"},
      {"{\"path\":\"\xff\",\"position\":0,\"data\":[]}", false, "write_export_stream_chunk"},
      {std::string(5000, '[') + std::string(5000, ']'), false, "write_export_stream_chunk"},
      {"not json at all", false, "write_export_stream_chunk"},
  };
  for (const auto& c : cases) {
    // Without the reset the count of calls would carry over from the row before and both checks of
    // it would fail or mislead.
    g_seen = {};
    auto r = testing::dispatch_and_wait(table, app, chunk, c.args);
    // A call that is never answered would leave the page waiting, so bad arguments too must
    // produce an answer.
    ASSERT_NE(r.body, testing::kNoAnswer) << c.args;
    EXPECT_EQ(r.ok, c.ok) << c.args << " -> " << r.body;
    if (!c.ok) {
      EXPECT_NE(r.body.find(c.error_part), std::string::npos) << c.args << " -> " << r.body;
      EXPECT_NE(r.body.find(chunk), std::string::npos) << r.body;
      // Every argument is read before the handler starts. A bad last argument must not leave a
      // write half done.
      EXPECT_EQ(g_seen.calls, 0) << "handler ran for " << c.args;
    } else {
      // A handler without a result still answers with valid JSON.
      EXPECT_EQ(r.body, "null");
      EXPECT_EQ(g_seen.calls, 1);
    }
  }
}

TEST(Dispatch, RawBytesBesideTheJson) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const CommandTable table = test_table();
  // The pair in $bytes is an offset and a length into this blob: [1,3] skips the 9 and takes 8, 7,
  // 6.
  auto blob = bridge::make_blob({9, 8, 7, 6, 5});
  g_seen = {};
  auto ok = testing::dispatch_and_wait(table, app, "write_export_stream_chunk",
                                       R"({"path":"p","position":10,"data":{"$bytes":[1,3]}})",
                                       {.blob = blob});
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(g_seen.data, (std::vector<uint8_t>{8, 7, 6}));
  EXPECT_EQ(g_seen.position, 10u);
  // The blob has 5 bytes. [4,2] would end at 6, and [6,0] starts past the end, which is refused
  // even though it asks for nothing. The largest length must not slip through by wrapping around
  // in a sum. The last three are not a pair of non-negative whole numbers.
  for (const char* range :
       {"[4,2]", "[6,0]", "[0,18446744073709551615]", "[0]", "[0,1,2]", "[-1,1]"}) {
    g_seen = {};
    auto bad = testing::dispatch_and_wait(
        table, app, "write_export_stream_chunk",
        std::string(R"({"path":"p","position":0,"data":{"$bytes":)") + range + "}}",
        {.blob = blob});
    EXPECT_FALSE(bad.ok) << range;
    // A range that does not fit is an error and is not shortened to the bytes there are, since the
    // handler would then write less than the page meant.
    EXPECT_EQ(g_seen.calls, 0) << range;
  }
}

TEST(Dispatch, NamesPermissionsAndAnswers) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const CommandTable table = test_table();
  // Unrelated keys are ignored; an array answer.
  auto listed =
      testing::dispatch_and_wait(table, app, "list_projects", R"({"unrelated":[1,{"x":null}]})");
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.body, "[]");
  // Letter case matters; names outside the table are not found.
  for (const char* name : {"List_projects", "no_such_command"}) {
    auto r = testing::dispatch_and_wait(table, app, name, "{}");
    EXPECT_FALSE(r.ok);
    // The answer repeats the name as it was sent, letter case included.
    EXPECT_EQ(r.body, std::string("Command ") + name + " not found");
  }
  // An allowed name that has no handler yet.
  auto missing =
      testing::dispatch_and_wait(table, app, "save_project", R"({"name":"a","content":""})");
  // The name passes the permission check, so this answer comes from the lookup in the table; the
  // page sees the same words as for an unknown name.
  EXPECT_EQ(missing.body, "Command save_project not found");
  // Refused callers never reach the handler.
  g_seen = {};
  auto refused = testing::dispatch_and_wait(
      table, app, "list_projects", "{}",
      {.page_url = "http://localhost:43175/studio/video", .origin = "http://localhost:43175"});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.body.find("not allowed"), std::string::npos);
  // The window alone is enough for a refusal; the other details of the call keep their defaults.
  auto other_window =
      testing::dispatch_and_wait(table, app, "list_projects", "{}", {.window = "secondary"});
  EXPECT_FALSE(other_window.ok);
}

TEST(Dispatch, AsyncCommandsAnswerFromTheRuntime) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const CommandTable table = test_table();
  g_seen = {};
  auto r = testing::dispatch_and_wait(table, app, "prepare_desktop_audio",
                                      R"({"mediaId":"abc","speed":1.5})");
  ASSERT_NE(r.body, testing::kNoAnswer);
  EXPECT_TRUE(r.ok);
  // The answer is JSON, so a string arrives with its quotes.
  EXPECT_EQ(r.body, "\"cache-abc\"");
  // 1.5 has an exact binary form, so comparing for equality holds.
  EXPECT_EQ(g_seen.speed, 1.5);
  // An argument error in an asynchronous command has to reach the page by the same way as a
  // result.
  auto bad = testing::dispatch_and_wait(table, app, "prepare_desktop_audio",
                                        R"({"mediaId":"abc","speed":"fast"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.body.find("`speed`"), std::string::npos);
}

// What the file queue's handler saw: the order its calls ran in, on which threads, and whether
// two ever ran at once. The first call waits at the gate, so that every later call is
// dispatched while it runs.
struct QueueSeen {
  // Guards `order` and `threads`. The two counters are atomic because they are changed outside the
  // lock.
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // How many calls are inside the handler at this moment; a queue that runs one at a time never
  // lets it pass 1.
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  // Must be set before the first call is dispatched, as the handler waits on it without checking
  // that it is valid.
  std::shared_future<void> gate;
};
// Points to the running test's record, for a handler that is a plain function. It has to be set
// before the first dispatch and stay valid until the last call has been answered.
QueueSeen* g_queue = nullptr;

Result<std::string> queued_save(std::string name, std::string) {
  // fetch_add returns the count before the addition, so a call that enters alone gets 0 and
  // anything else means that another one is still inside.
  if (g_queue->running.fetch_add(1) != 0) ++g_queue->overlaps;
  const int n = std::stoi(name);
  // Only call 0 waits. The limit keeps a mistake from hanging the suite, and it is longer than the
  // 5 seconds the test allows for dispatching: if calls ran on the dispatching thread, the first
  // would block there for 10 seconds and that check would fail.
  if (n == 0) g_queue->gate.wait_for(std::chrono::seconds(10));
  // A little work, so that an overlap would show.
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  {
    std::lock_guard lock(g_queue->mutex);
    g_queue->order.push_back(n);
    g_queue->threads.insert(std::this_thread::get_id());
  }
  // Comes after the recording, so that an overlap during the recording is counted too.
  g_queue->running.fetch_sub(1);
  return name;
}

TEST(Dispatch, FileQueueCallsRunInTheirOrderOneAtATimeOffTheWindowThread) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  CommandTable table;
  table.add("save_project", RunsOn::file_queue, &queued_save, "name", "content");
  QueueSeen seen;
  std::promise<void> open_gate;
  seen.gate = open_gate.get_future().share();
  // The gate is in place by now; a call dispatched before this line would find no record.
  g_queue = &seen;
  constexpr int kCalls = 300;
  std::vector<std::future<Answer>> answers;
  const auto started = std::chrono::steady_clock::now();
  // The index travels as the project's name, which lets the handler record the order of its calls
  // and each answer be matched to its own call.
  for (int i = 0; i < kCalls; ++i)
    answers.push_back(testing::dispatch_call(
        table, app, "save_project",
        nlohmann::json{{"name", std::to_string(i)}, {"content", ""}}.dump()));
  // Every call was handed on while the first one still waited: the window thread was free.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Still unanswered, which shows that the calls above were accepted while the first was held and
  // not after it had finished. A wait of zero only asks for the state.
  EXPECT_EQ(answers.front().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Opened only after all 300 calls are queued, so that their order is really the queue's doing.
  open_gate.set_value();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(testing::serve_until_ready(app, answers[i], nullptr)) << i;
    Answer a = answers[i].get();
    EXPECT_TRUE(a.ok) << a.body;
    // The handler returns the name it got, so answer 7 must be the JSON string "7"; a mix-up
    // between calls would show here.
    EXPECT_EQ(a.body, nlohmann::json(std::to_string(i)).dump());
  }
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  // Read without the lock, which is possible because every answer has been taken and no handler is
  // running any more.
  EXPECT_EQ(seen.order, expected);
  EXPECT_EQ(seen.overlaps.load(), 0);
  // Checked with an assertion since the next line dereferences the first element, which an empty
  // set does not have.
  ASSERT_EQ(seen.threads.size(), 1u);
  EXPECT_NE(*seen.threads.begin(), std::this_thread::get_id());
  // `seen` ends with this test, so the pointer must not outlive it.
  g_queue = nullptr;
}

// Where the program's commands run: everything on the user's files on the file queue; on the
// window thread only the app data folder's path (the start-up made the folder) and what starts
// the file manager and answers later.
TEST(Dispatch, RealTableRunsFileWorkOnTheFileQueue) {
  // Only the table's entries are read and no command is run, so the test needs no app and touches
  // no files. A command moved to another place to run needs its row changed here as well.
  const CommandTable table = build_command_table();
  struct Case {
    const char* command;
    RunsOn runs_on;
  } cases[] = {
      {"get_app_data_dir", RunsOn::window_thread},
      {"save_project", RunsOn::file_queue},
      {"load_project", RunsOn::file_queue},
      {"delete_project", RunsOn::file_queue},
      {"list_projects", RunsOn::file_queue},
      {"save_project_meta", RunsOn::file_queue},
      {"list_projects_meta", RunsOn::file_queue},
      {"save_export_to_downloads", RunsOn::file_queue},
      {"start_export_stream", RunsOn::file_queue},
      {"write_export_stream_chunk", RunsOn::file_queue},
      {"finish_export_stream", RunsOn::file_queue},
      {"cleanup_desktop_audio", RunsOn::file_queue},
      {"list_desktop_sounds", RunsOn::file_queue},
      {"get_desktop_sound_default", RunsOn::file_queue},
      {"set_desktop_sound_default", RunsOn::file_queue},
      {"open_downloads_folder", RunsOn::window_thread},
      {"reveal_in_explorer", RunsOn::window_thread},
      {"convert_desktop_video", RunsOn::blocking},
      {"prepare_desktop_audio", RunsOn::blocking},
      {"import_desktop_videos", RunsOn::async_after_pick},
      {"import_desktop_sound", RunsOn::async_after_pick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // find returns a pointer that is null for an unknown name, hence the assertion before it is
    // used.
    const Command* command = table.find(c.command);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->runs_on, c.runs_on);
  }
}

TEST(Dispatch, EachCommandDescribesTheArgumentsItReads) {
  using detail::ArgType;
  const CommandTable table = test_table();
  struct Case {
    std::string command;
    // The types follow from the handlers' parameters: std::string becomes string, uint64_t u64,
    // double f64 and Bytes bytes. The App reference has no entry, so the audio command lists two
    // arguments.
    std::vector<std::pair<std::string_view, ArgType>> arguments;
  } cases[] = {
      {"write_export_stream_chunk",
       {{"path", ArgType::string}, {"position", ArgType::u64}, {"data", ArgType::bytes}}},
      {"prepare_desktop_audio", {{"mediaId", ArgType::string}, {"speed", ArgType::f64}}},
      {"list_projects", {}},
  };
  for (const auto& c : cases) {
    const Command* command = table.find(c.command);
    ASSERT_NE(command, nullptr) << c.command;
    // Equal sizes are asserted first because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(command->arguments.size(), c.arguments.size()) << c.command;
    for (size_t i = 0; i < c.arguments.size(); ++i) {
      EXPECT_EQ(command->arguments[i].key, c.arguments[i].first) << c.command;
      EXPECT_EQ(command->arguments[i].type, c.arguments[i].second) << c.command;
    }
  }
}

// The grant (the configuration's list) and the table (what can run) name the same commands, and
// every command of the real table names its arguments as the page sends them.
TEST(Dispatch, RealTableHoldsExactlyTheConfiguredCommands) {
  const CommandTable table = build_command_table();
  std::vector<std::string> configured(config::kDesktopCommands.begin(),
                                      config::kDesktopCommands.end());
  // names() comes back sorted while the configuration keeps an order of its own. Comparing whole
  // lists catches a command missing on either side and also a duplicate.
  std::ranges::sort(configured);
  EXPECT_EQ(table.names(), configured);

  // A selection of commands with the keys the page uses. A renamed key would still compile but
  // make every call of that command fail with a missing key.
  const std::map<std::string, std::vector<std::string_view>> arguments = {
      {"save_project", {"name", "content"}},
      {"write_export_stream_chunk", {"path", "position", "data"}},
      {"prepare_desktop_audio", {"mediaId", "speed"}},
      {"convert_desktop_video", {"sourcePath"}},
      {"reveal_in_explorer", {"path"}},
      {"import_desktop_videos", {}},
  };
  for (const auto& [name, keys] : arguments) {
    const Command* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    std::vector<std::string_view> read;
    for (const auto& spec : command->arguments) read.push_back(spec.key);
    // The order is compared too, as it is the order in which the arguments reach the handler.
    EXPECT_EQ(read, keys) << name;
  }
}

TEST(Dispatch, RealTableAnswersTheAppDataFolder) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const CommandTable table = build_command_table();
  auto r = testing::dispatch_and_wait(table, app, "get_app_data_dir", "{}");
  ASSERT_TRUE(r.ok) << r.body;
  // The path as a JSON string (a Windows path's backslashes escaped).
  EXPECT_EQ(r.body, nlohmann::json((tmp.path() / "data" / "com.mervo.studio").string()).dump());
  // Set after a call that succeeded: the second call must ask for the folder again and not repeat
  // an earlier answer.
  app.app_data_error = "No home folder";
  auto failed = testing::dispatch_and_wait(table, app, "get_app_data_dir", "{}");
  EXPECT_FALSE(failed.ok);
  // Errors are sent as plain text, without the JSON quotes that a successful string answer has.
  EXPECT_EQ(failed.body, "No home folder");
}

}  // namespace
}  // namespace mervo
