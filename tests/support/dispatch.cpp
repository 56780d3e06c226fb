/*
 * Turns the callback through which a command answers into a future and waits for it on the calling
 * thread. Between looks at the future that thread runs posted tasks, since an answer that depends
 * on one would otherwise never come. The wait gives up after 30 s.
 */
#include "dispatch.h"

#include <chrono>

#include "test_support.h"

namespace mervo::testing {

const CommandTable& program_table() {
  static const CommandTable table = build_command_table();
  return table;
}

std::future<Answer> dispatch_call(const CommandTable& table, platform::App& app,
                                  std::string command, std::string args_json, CallOptions options) {
  // Shared with the callback, so it outlives this call; a second answer would make set_value
  // throw.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  table.dispatch(
      app, Invocation{std::move(command), std::move(options.window), std::move(options.page_url),
                      std::move(args_json), std::move(options.blob),
                      [promise](Answer a) { promise->set_value(std::move(a)); },
                      std::move(options.origin)});
  return answer;
}

bool serve_until_ready(platform::App& app, const std::future<Answer>& answer,
                       const std::function<void()>& serve) {
  auto* fake = dynamic_cast<FakeApp*>(&app);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (fake != nullptr) fake->run_posted_tasks();
    if (serve) serve();
    // This wait also paces the loop, and coming before the deadline check it still accepts a
    // last-moment answer.
    if (answer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

Answer dispatch_and_wait(const CommandTable& table, platform::App& app, std::string command,
                         std::string args_json, CallOptions options) {
  // Copied first, because options is moved away in the next statement.
  auto serve = options.serve;
  auto answer =
      dispatch_call(table, app, std::move(command), std::move(args_json), std::move(options));
  if (!serve_until_ready(app, answer, serve)) return {false, std::string(kNoAnswer)};
  return answer.get();
}

}  // namespace mervo::testing
