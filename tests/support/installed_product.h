// The real product installed in a folder of the test's own, for GUI tests that drive its window:
// the built executable, node and the FFmpeg tools of the build, and the reference app server
// (app-server/), optionally with a Studio page of the test's own. It finds the product's windows
// and its file dialogs with xdotool, picks files in them as a person does, and closes the main
// window as its close button does. Header-only; include from test files that define
// MERVO_SOURCE_DIR and MERVO_STUDIO_EXE.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../node_fixture.h"
#include "platform/process.h"
#include "test_support.h"

namespace mervo::testing {

// The product installed in a folder of the test's own: the built executable, node and the
// FFmpeg tools of the build, the reference app server, and the test's Studio page when it gives
// one (otherwise the reference page).
class InstalledProduct {
  TempDir tmp_;

 public:
  std::filesystem::path app_data = tmp_.path() / "data" / "com.mervo.studio";
  std::filesystem::path picks = tmp_.path() / "picks";
  std::unique_ptr<platform::Process> process;

 private:
  std::vector<std::string> handled_;

 public:
  explicit InstalledProduct(const std::string& page = {}) {
    const std::filesystem::path built_resources =
        std::filesystem::path(MERVO_STUDIO_EXE).parent_path() / "desktop-resources";
    const std::filesystem::path app = tmp_.path() / "app";
    const std::filesystem::path resources = app / "desktop-resources";
    std::filesystem::create_directories(resources / "standalone" / "studio");
    std::filesystem::create_directories(resources / "ffmpeg");
    std::filesystem::create_directories(picks);
    std::filesystem::copy_file(std::filesystem::path(MERVO_STUDIO_EXE), app / "mervo-studio");
    std::filesystem::create_symlink(built_resources / "node", resources / "node");
    std::filesystem::create_symlink(built_resources / "ffmpeg" / "bin",
                                    resources / "ffmpeg" / "bin");
    std::filesystem::copy(std::filesystem::path(MERVO_SOURCE_DIR) / "app-server",
                          resources / "standalone",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    if (!page.empty()) write_file(resources / "standalone" / "studio" / "index.html", page);
  }
  ~InstalledProduct() {
    if (process) {
      (void)process->kill();
      (void)process->wait();
    }
  }

  void start() {
    std::filesystem::create_directories(tmp_.path() / "home");
    platform::ProcessSpec spec;
    spec.program = tmp_.path() / "app" / "mervo-studio";
    spec.env = {{"HOME", (tmp_.path() / "home").string()},
                {"XDG_DATA_HOME", (tmp_.path() / "data").string()}};
    auto err = platform::open_file(tmp_.path() / "stderr.txt", platform::OpenMode::truncate);
    ASSERT_TRUE(err);
    spec.stdout_spec = platform::StdioSpec::null();
    spec.stderr_spec = platform::StdioSpec::to_file(*err);
    spec.end_with_parent = true;
    auto started = platform::spawn(spec);
    ASSERT_TRUE(started) << started.error();
    process = std::move(*started);
  }

  std::string diagnostics() const {
    return "stderr: " + read_file(tmp_.path() / "stderr.txt") +
           "\nserver.log: " + read_file(app_data / "server.log");
  }

  // The visible windows of the product with exactly this title.
  std::vector<std::string> windows(const std::string& title) const {
    std::istringstream ids(
        command_output("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                   std::to_string(process->id()), "--name", "^" + title + "$"}));
    std::vector<std::string> found;
    for (std::string id; ids >> id;) found.push_back(id);
    return found;
  }

  // A window with this title that is none of the dialogs handled before (a dialog that was just
  // answered may still be on the screen for a moment).
  std::string wait_for_dialog(const std::string& title) {
    std::string id;
    eventually(
        [&] {
          for (const auto& candidate : windows(title))
            if (std::find(handled_.begin(), handled_.end(), candidate) == handled_.end())
              id = candidate;
          return !id.empty();
        },
        std::chrono::seconds(60));
    if (!id.empty()) handled_.push_back(id);
    return id;
  }

  // Gives the keyboard to the window `id` and waits until it has it.
  static bool focus(const std::string& id) {
    return eventually(
        [&] {
          command_output("xdotool", {"windowfocus", id});
          std::string focused = command_output("xdotool", {"getwindowfocus"});
          return focused.substr(0, focused.find('\n')) == id;
        },
        std::chrono::seconds(20));
  }

  bool shown(const std::string& title, const std::string& id) const {
    const auto ids = windows(title);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // Picks `file` in the open dialog `id` as a person does: the location field (Ctrl+L), the
  // whole path typed over what it holds, Enter. A chooser still busy with the folder when the
  // keys come may keep the dialog open; the person then types the path again. The keys go to the
  // dialog's own window, never to whatever has the keyboard: a dialog that closes slowly (a
  // loaded machine) while the path is typed again would otherwise hand the rest of the keys to
  // the main window below it, and Enter or Escape there acts on the Studio page.
  void pick(const std::string& title, const std::string& id, const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 5 && shown(title, id); ++attempt) {
      ASSERT_TRUE(focus(id));
      command_output("xdotool", {"key", "--window", id, "--clearmodifiers", "ctrl+l", "ctrl+a"});
      command_output("xdotool", {"type", "--window", id, "--delay", "20", file.string()});
      command_output("xdotool", {"key", "--window", id, "Return"});
      eventually([&] { return !shown(title, id); }, std::chrono::seconds(5));
    }
    EXPECT_FALSE(shown(title, id)) << "the dialog did not take " << file;
  }
  void cancel(const std::string& title, const std::string& id) {
    for (int attempt = 0; attempt < 5 && shown(title, id); ++attempt) {
      ASSERT_TRUE(focus(id));
      command_output("xdotool", {"key", "--window", id, "Escape"});
      eventually([&] { return !shown(title, id); }, std::chrono::seconds(5));
    }
    EXPECT_FALSE(shown(title, id)) << "the dialog stayed open";
  }

  // The main window as a PNG image at `file` (ImageMagick's import of the window's pixels).
  bool screenshot(const std::filesystem::path& file) const {
    const auto main = windows("Mervo Studio");
    if (main.empty()) return false;
    std::filesystem::create_directories(file.parent_path());
    command_output("import", {"-silent", "-window", main.front(), file.string()});
    return std::filesystem::exists(file);
  }

  std::optional<platform::ExitStatus> close() {
    const auto main = windows("Mervo Studio");
    EXPECT_EQ(main.size(), 1u);
    const std::string id = main.empty() ? std::string() : main.front();
    if (auto sent = send_close_request(id); !sent) ADD_FAILURE() << sent.error();
    return exit_within(*process, std::chrono::seconds(30));
  }
};

}  // namespace mervo::testing
