// What the setup program's test (tests/packaging/test-windows-setup.sh) asks of an installed
// Mervo Studio from inside the Wine prefix it was installed into. Each command prints what it
// saw and ends with 0 when it saw what a user should:
//
//   setup_probe resources <folder>
//     The desktop resources the program finds when it runs from <folder> (the lookup the
//     program itself makes), and that the ffprobe.exe found there runs (node.exe too, where
//     the system runs it).
//   setup_probe run <program> <release file>
//     Starts the installed program; without the WebView2 Runtime it shows a message box that
//     names the runtime. Prints "shown: <text>" once the box is up, keeps it up (the program
//     running) until <release file> exists, then presses OK and prints how the program ended.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "message_box.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "server/desktop_resources.h"

namespace {

namespace fs = std::filesystem;
using mervo::platform::ProcessSpec;
using mervo::platform::StdioSpec;
using namespace std::chrono_literals;

constexpr std::string_view kRuntimeName = "Microsoft Edge WebView2 Runtime";

// Runs a tool to its end, for at most a minute; gives its first line of output ("" when it did
// not run or did not end in time). The output goes through a file, not a pipe: under Wine a pipe
// read can wait on after the tool has ended.
std::string first_line_of(const fs::path& program, std::vector<std::string> args,
                          const fs::path& scratch) {
  const fs::path out_path = scratch / (program.stem().string() + "-output.txt");
  auto out = mervo::platform::open_file(out_path, mervo::platform::OpenMode::truncate);
  if (!out) return "";
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdout_spec = StdioSpec::to_file(*out);
  spec.stderr_spec = StdioSpec::to_file(*out);
  auto started = mervo::platform::spawn(spec);
  out->reset();
  if (!started) return "";
  auto& tool = **started;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::optional<mervo::platform::ExitStatus> ended;
  while (std::chrono::steady_clock::now() < give_up) {
    auto polled = tool.try_wait();
    if (!polled) break;
    if ((ended = *polled)) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    (void)tool.kill();
    (void)tool.wait();
    std::printf("%s did not end within a minute\n", program.filename().string().c_str());
    return "";
  }
  if (!ended->success()) return "";
  auto text = mervo::platform::read_whole_file(out_path);
  if (!text) return "";
  return text->substr(0, text->find_first_of("\r\n"));
}

// Whether `program` is a 64-bit Windows program (MZ header, PE signature, machine x64). The
// bundled node.exe is looked at this way, not run: Wine 8 does not run that version of node, and
// a start that hangs would hold the whole test.
bool is_x64_program(const fs::path& program) {
  std::ifstream file(program, std::ios::binary);
  char mz[2] = {};
  uint32_t pe_offset = 0;
  char signature[4] = {};
  uint16_t machine = 0;
  if (!file.read(mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return false;
  if (!file.seekg(0x3C) || !file.read(reinterpret_cast<char*>(&pe_offset), 4)) return false;
  if (!file.seekg(pe_offset) || !file.read(signature, 4)) return false;
  if (std::string_view(signature, 4) != std::string_view("PE\0\0", 4)) return false;
  return file.read(reinterpret_cast<char*>(&machine), 2) && machine == 0x8664;
}

int resources(const fs::path& folder) {
  auto found = mervo::locate_desktop_resources(folder, folder);
  if (!found) {
    std::printf("not found: %s\n", found.error().message.c_str());
    return 1;
  }
  const fs::path expected = folder / "desktop-resources";
  std::printf("node: %s\nserver: %s\n", found->node.string().c_str(),
              found->server_script.string().c_str());
  if (found->node.parent_path() != expected) {
    std::printf("the resources found are not the installed ones (%s)\n", expected.string().c_str());
    return 1;
  }
  const std::string ffprobe = first_line_of(expected / "ffmpeg" / "bin" / "ffprobe.exe",
                                            {"-version"}, fs::temp_directory_path());
  const bool node_ok = is_x64_program(found->node);
  std::printf("node.exe: %s\nffprobe -version: %s\n",
              node_ok ? "a 64-bit program" : "not a 64-bit program", ffprobe.c_str());
  if (!node_ok) return 1;
  return ffprobe.starts_with("ffprobe version") ? 0 : 1;
}

int run(const fs::path& program, const fs::path& release) {
  ProcessSpec spec;
  spec.program = program;
  spec.working_dir = program.parent_path();
  spec.stdout_spec = StdioSpec::pipe();
  spec.stderr_spec = StdioSpec::pipe();
  auto studio = mervo::platform::spawn(spec);
  if (!studio) {
    std::printf("not started: %s\n", studio.error().message.c_str());
    return 1;
  }
  const DWORD pid = static_cast<DWORD>((*studio)->id());
  std::optional<mervo::testing::Dialog> box;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!(box = mervo::testing::message_box_of(pid)) &&
         std::chrono::steady_clock::now() < give_up) {
    if (auto ended = (*studio)->try_wait(); ended && *ended) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!box) {
    std::printf("no message box\n");
    (void)(*studio)->kill();
    auto output = (*studio)->communicate();
    if (output) std::printf("stderr: %s\n", output->err.c_str());
    return 1;
  }
  std::string flat = box->text;
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  std::printf("shown: %s\n", flat.c_str());
  std::fflush(stdout);

  // The program runs until the test has tried what it wanted to try meanwhile.
  const auto hold_until = std::chrono::steady_clock::now() + 300s;
  while (!fs::exists(release) && std::chrono::steady_clock::now() < hold_until)
    std::this_thread::sleep_for(100ms);
  // Pressed until the program ends, should a press arrive before the box takes it.
  std::atomic<bool> ended{false};
  std::thread press([&] {
    while (!ended) {
      if (auto again = mervo::testing::message_box_of(pid))
        PostMessageW(again->window, WM_COMMAND, IDOK, 0);
      std::this_thread::sleep_for(50ms);
    }
  });
  // A program that outlives its closed box for a minute is ended, and the probe fails.
  bool ended_by_itself = false;
  for (int i = 0; i < 600 && !ended_by_itself; ++i) {
    if (auto done = (*studio)->try_wait(); done && *done)
      ended_by_itself = true;
    else
      std::this_thread::sleep_for(100ms);
  }
  ended = true;
  press.join();
  if (!ended_by_itself) {
    std::printf("still running a minute after its message box was closed: ended\n");
    (void)(*studio)->kill();
    (void)(*studio)->wait();
    return 1;
  }
  auto output = (*studio)->communicate();
  if (!output) return 1;
  std::printf("ended: %s\nstderr: %s\n", mervo::platform::describe(output->status).c_str(),
              output->err.c_str());
  const bool named = box->text.find(kRuntimeName) != std::string::npos &&
                     output->err.find(kRuntimeName) != std::string::npos;
  return named && !output->status.success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "resources" && argc == 3) return resources(argv[2]);
  if (command == "run" && argc == 4) return run(argv[2], argv[3]);
  std::fprintf(stderr, "usage: setup_probe resources <folder> | run <program> <release file>\n");
  return 2;
}
