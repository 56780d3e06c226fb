// Calls through a command table as a page sends them, for the tests: one call dispatched with
// its caller (by default the Studio page in the main window), and a wait for its answer while
// the test's thread serves as the window thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.h"
#include "bridge/invocation.h"
#include "platform/app.h"

namespace mervo::testing {

// The Studio page of the app server on the fake application's port, and its origin.
inline constexpr std::string_view kStudioPage = "http://127.0.0.1:43175/studio/video";
inline constexpr std::string_view kStudioOrigin = "http://127.0.0.1:43175";
// What dispatch_and_wait gives when no answer came (only a broken program gets there).
inline constexpr std::string_view kNoAnswer = "no answer";

struct CallOptions {
  // Who calls.
  std::string window = "main";
  std::string page_url = std::string(kStudioPage);
  std::string origin = std::string(kStudioOrigin);
  // Raw bytes sent beside the JSON.
  bridge::Blob blob = nullptr;
  // Keeps the window thread going while the test waits, run between looks at the answer. A
  // FakeApp's posted tasks run in any case (the test's thread is its window thread).
  std::function<void()> serve = nullptr;
};

// The program's own command table, built once.
const CommandTable& program_table();

// Dispatches one call from this thread; the future gets its answer, from whatever thread gives
// it, even after `table` is gone.
std::future<Answer> dispatch_call(const CommandTable& table, platform::App& app,
                                  std::string command, std::string args_json,
                                  CallOptions options = {});

// Serves as the window thread of `app` (see CallOptions::serve) until `answer` is ready, at most
// for 30 s; tells whether it is.
bool serve_until_ready(platform::App& app, const std::future<Answer>& answer,
                       const std::function<void()>& serve = nullptr);

// Dispatches one call and waits for its answer, serving as the window thread meanwhile; gives
// {false, kNoAnswer} when none came.
Answer dispatch_and_wait(const CommandTable& table, platform::App& app, std::string command,
                         std::string args_json, CallOptions options = {});

}  // namespace mervo::testing
