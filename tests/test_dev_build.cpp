// The development build's command line and its developer's server: which URLs it takes (loopback
// only), what the real mervo-studio-dev prints and exits with for help and for wrong options,
// and the readiness probe reaching a server that listens on one loopback address only.
#include <gtest/gtest.h>

#include <thread>

#include "app/dev_server.h"
#include "json_lines.h"
#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDevExe = MERVO_STUDIO_DEV_EXE;

TEST(DevServerUrl, LoopbackHttpOnlyAndThePageItNames) {
  struct Case {
    const char* url;
    const char* origin;  // null: refused
    const char* page_url;
    std::vector<std::string> ips;
    uint16_t port;
    const char* host;
  } cases[] = {
      {"http://localhost:3000",
       "http://localhost:3000",
       "http://localhost:3000/studio/video",
       {"127.0.0.1", "::1"},
       3000,
       "localhost:3000"},
      {"http://localhost:3000/",
       "http://localhost:3000",
       "http://localhost:3000/studio/video",
       {"127.0.0.1", "::1"},
       3000,
       "localhost:3000"},
      {"HTTP://LocalHost:3000/editor?tab=1",
       "http://localhost:3000",
       "http://localhost:3000/editor?tab=1",
       {"127.0.0.1", "::1"},
       3000,
       "localhost:3000"},
      {"http://127.0.0.1:5173/studio/video",
       "http://127.0.0.1:5173",
       "http://127.0.0.1:5173/studio/video",
       {"127.0.0.1"},
       5173,
       "127.0.0.1:5173"},
      {"http://[::1]:8080",
       "http://[::1]:8080",
       "http://[::1]:8080/studio/video",
       {"::1"},
       8080,
       "[::1]:8080"},
      {"http://localhost",
       "http://localhost",
       "http://localhost/studio/video",
       {"127.0.0.1", "::1"},
       80,
       "localhost"},
      {"http://localhost:80/x",
       "http://localhost",
       "http://localhost/x",
       {"127.0.0.1", "::1"},
       80,
       "localhost"},
      // Anything that is not one of the three loopback names, or not http.
      {"http://example.com:3000", nullptr, nullptr, {}, 0, nullptr},
      {"http://192.168.1.20:3000", nullptr, nullptr, {}, 0, nullptr},
      {"http://127.0.0.2:3000", nullptr, nullptr, {}, 0, nullptr},
      {"http://0.0.0.0:3000", nullptr, nullptr, {}, 0, nullptr},
      {"http://localhost.:3000", nullptr, nullptr, {}, 0, nullptr},
      {"http://localhost.evil.test:3000", nullptr, nullptr, {}, 0, nullptr},
      {"http://localhost:3000@evil.test/", nullptr, nullptr, {}, 0, nullptr},
      {"http://[::2]:3000", nullptr, nullptr, {}, 0, nullptr},
      {"https://localhost:3000", nullptr, nullptr, {}, 0, nullptr},
      {"file:///tmp/index.html", nullptr, nullptr, {}, 0, nullptr},
      {"localhost:3000", nullptr, nullptr, {}, 0, nullptr},
      {"http://localhost:99999", nullptr, nullptr, {}, 0, nullptr},
      {"", nullptr, nullptr, {}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto server = dev_server_from_url(c.url);
    ASSERT_EQ(server.has_value(), c.origin != nullptr)
        << (server ? server->origin : server.error().message);
    if (!server) continue;
    EXPECT_EQ(server->origin, c.origin);
    EXPECT_EQ(server->page_url, c.page_url);
    EXPECT_EQ(server->probe.ips, c.ips);
    EXPECT_EQ(server->probe.port, c.port);
    EXPECT_EQ(server->probe.host, c.host);
    EXPECT_EQ(c.page_url, server->origin + server->probe.path);
  }
}

TEST(DevOptions, HelpServerAndClearErrors) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool help;
    const char* origin;  // of the server, when one is given
    const char* error;   // the error text, when refused
  } cases[] = {
      {{}, true, false, nullptr, nullptr},
      {{"--help"}, true, true, nullptr, nullptr},
      {{"-h"}, true, true, nullptr, nullptr},
      {{"--dev-server", "http://localhost:3000"}, true, false, "http://localhost:3000", nullptr},
      {{"--dev-server=http://127.0.0.1:3000"}, true, false, "http://127.0.0.1:3000", nullptr},
      {{"--dev-server", "http://[::1]:3000", "--help"}, true, true, "http://[::1]:3000", nullptr},
      {{"--dev-server"},
       false,
       false,
       nullptr,
       "--dev-server needs a URL, e.g. --dev-server http://localhost:3000"},
      {{"--dev-server", "--help"},
       false,
       false,
       nullptr,
       "--dev-server needs a URL, e.g. --dev-server http://localhost:3000"},
      {{"--dev-server", "http://localhost:1", "--dev-server", "http://localhost:2"},
       false,
       false,
       nullptr,
       "--dev-server is given twice"},
      {{"--devserver", "http://localhost:1"},
       false,
       false,
       nullptr,
       "unknown option \"--devserver\""},
      {{"http://localhost:3000"},
       false,
       false,
       nullptr,
       "unexpected argument \"http://localhost:3000\""},
      {{"--dev-server", "http://example.com"},
       false,
       false,
       nullptr,
       "--dev-server must be a loopback address (localhost, 127.0.0.1 or [::1]), not "
       "\"http://example.com\""},
      {{"--dev-server", "https://localhost:3000"},
       false,
       false,
       nullptr,
       "--dev-server takes an http:// URL, not \"https://localhost:3000\""},
      {{"--dev-server", "localhost"},
       false,
       false,
       nullptr,
       "--dev-server \"localhost\" is not a URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto options = parse_dev_options(c.args);
    ASSERT_EQ(options.has_value(), c.ok) << (options ? "" : options.error().message);
    if (!options) {
      EXPECT_EQ(options.error().message, c.error);
      continue;
    }
    EXPECT_EQ(options->help, c.help);
    EXPECT_EQ(options->server.has_value(), c.origin != nullptr);
    if (options->server) {
      EXPECT_EQ(options->server->origin, c.origin);
    }
  }
}

// The real program: help on standard output with status 0; a refused option on standard error
// with status 2, before any window or folder exists.
TEST(DevProgram, HelpAndRefusedOptionsExitAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
    const char* err;  // in standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: mervo-studio-dev [--dev-server URL]", ""},
      {{"--dev-server", "http://example.com:3000"},
       2,
       "",
       "mervo-studio-dev: --dev-server must be a loopback address (localhost, 127.0.0.1 or "
       "[::1]), not \"http://example.com:3000\"\nTry 'mervo-studio-dev --help' for the options.\n"},
      {{"--dev-server", "http://10.0.0.8:3000"}, 2, "", "must be a loopback address"},
      {{"--dev-server"}, 2, "", "--dev-server needs a URL"},
      {{"--verbose"}, 2, "", "mervo-studio-dev: unknown option \"--verbose\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::TempDir tmp;
    platform::ProcessSpec spec;
    spec.program = kDevExe;
    spec.args = c.args;
    spec.env = {{"HOME", tmp.path().string()},
                {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                {"DISPLAY", ""}};
    spec.stdout_spec = platform::StdioSpec::pipe();
    spec.stderr_spec = platform::StdioSpec::pipe();
    spec.end_with_parent = true;
    auto process = platform::spawn(spec);
    ASSERT_TRUE(process) << process.error();
    std::string out, err;
    for (auto [pipe, text] : {std::pair{platform::Pipe::out, &out}, {platform::Pipe::err, &err}}) {
      char buffer[4096];
      for (;;) {
        auto n = (*process)->read(pipe, buffer);
        if (!n || *n == 0) break;
        text->append(buffer, *n);
      }
    }
    auto status = testing::exit_within(**process, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.status) << platform::describe(*status) << err;
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    // Refused before anything: no app data folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "data"));
  }
}

// "localhost" is asked on both loopback addresses: a server that listens on [::1] only is found.
TEST(DevServerProbe, LocalhostFindsAServerOnEitherLoopbackAddress) {
  for (const char* listen_on : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(listen_on);
    const uint16_t port = testing::free_port();
    testing::Reports server(testing::start_node(testing::fixture_path("dev_server.js"),
                                                {listen_on, std::to_string(port), "/none"}));
    ASSERT_FALSE(server
                     .wait_for(
                         "listening", [](auto&&) { return true; }, 10s)
                     .is_null());
    auto target = dev_server_from_url(fmt::format("http://localhost:{}", port));
    ASSERT_TRUE(target);
    auto outcome = poll_until_ready(target->probe, 5s, {});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ready) << outcome->last_response;
    auto asked = server.wait_for(
        "request", [](const auto& r) { return r == "GET /studio/video"; }, 5s);
    EXPECT_FALSE(asked.is_null());
  }
  // Nothing listens: not ready within the time, nothing answered.
  auto target = dev_server_from_url(fmt::format("http://localhost:{}", testing::free_port()));
  ASSERT_TRUE(target);
  auto outcome = poll_until_ready(target->probe, 600ms, {});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ready);
  EXPECT_EQ(outcome->last_response, "");
}

}  // namespace
}  // namespace mervo
