// The FFmpeg tools of the desktop resources: where they are, how one is run to completion, the
// probe records that ffprobe's JSON is read into, and the readers for the numbers ffprobe
// writes as text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/app.h"
#include "platform/process.h"

namespace mervo {

inline constexpr std::string_view kMediaToolsMissingText =
    "The offline video converter is missing from this installation.";

// tool folder/ffmpeg(.exe) and tool folder/ffprobe(.exe); no other name and no search of PATH.
std::filesystem::path ffmpeg_path(const std::filesystem::path& tool_folder);
std::filesystem::path ffprobe_path(const std::filesystem::path& tool_folder);

// The folder that holds both tools, looked up anew on every call among
//   resource folder/desktop-resources/ffmpeg/bin
//   resource folder/_up_/desktop-resources/ffmpeg/bin
//   resource folder/ffmpeg/bin
// The first candidate in which both tools exist as regular files (links are followed) wins.
// Errors: the path service's text, or kMediaToolsMissingText.
Result<std::filesystem::path> locate_media_tools(const platform::App& app);

struct ToolRunResult {
  // The tool's exit code as it gave it. A tool ended by a signal (POSIX) reports 128 + the
  // signal number, the way shells write it, so it is never mistaken for success.
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a tool to completion: standard input empty, both outputs collected completely while it
// runs (no deadlock whatever it writes to either), no console window, working folder and
// environment inherited. The tool ends with the shell: it never outlives a shell that is closed
// or killed while it runs. Fails with the system error text when the tool cannot be started or
// its output cannot be collected; the exit code is never looked at here.
Result<ToolRunResult> run_tool(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

// run_tool in two halves, so that two tools can run at the same time: start_tool starts the
// tool exactly as run_tool does, finish() collects its outputs and waits for it. A tool that is
// never finished is ended and waited for when its handle goes away.
class RunningTool {
 public:
  explicit RunningTool(std::unique_ptr<platform::Process> process);
  RunningTool(RunningTool&&) noexcept;
  RunningTool& operator=(RunningTool&&) noexcept;
  ~RunningTool();
  Result<ToolRunResult> finish();

 private:
  std::unique_ptr<platform::Process> process_;
};
Result<RunningTool> start_tool(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

// The whole text is one decimal literal: optional sign, digits with an optional fraction, an
// optional exponent. Nothing else (no white space, no "inf"/"nan", no hex).
std::optional<double> read_decimal(std::string_view text);
// "num/den" read with read_decimal on both sides; den must be greater than 0.
std::optional<double> read_frame_rate(std::string_view text);
// An optional "+" then ASCII digits only, fitting in 64 bits.
std::optional<uint64_t> read_unsigned(std::string_view text);

// The container as a whole.
struct ProbeFormat {
  std::optional<std::string> duration;  // seconds, e.g. "12.345000"
  std::optional<std::string> bit_rate;  // bits per second
};

// One stream of the container.
struct ProbeStream {
  std::optional<std::string> codec_type;  // "video", "audio", ...
  std::optional<std::string> codec_name;  // "h264", "aac", ...
  std::optional<std::string> start_time;  // seconds
  std::optional<std::string> pix_fmt;     // "yuv420p", ...
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> avg_frame_rate;  // e.g. "30000/1001"
  std::optional<std::string> bit_rate;        // bits per second
};

// ffprobe's JSON document (-of json).
struct ProbeOutput {
  std::vector<ProbeStream> streams;  // in ffprobe's order; the key is required
  ProbeFormat format;                // both fields absent when the key is absent
};

// Reads ffprobe's standard output strictly: keys matched exactly, a repeated named key is an
// error, unknown keys are skipped, null means absent, text fields take strings only, width and
// height whole numbers from 0 to 4294967295 only. Errors are the JSON reader's text.
Result<ProbeOutput> read_probe_output(std::string_view json_text);

// The first stream whose codec_type is present and equal to `type`.
std::optional<ProbeStream> first_stream_of_type(const ProbeOutput& probe, std::string_view type);

// A path as one argument of a tool: the system's bytes here, UTF-8 where paths are wide.
std::string tool_argument(const std::filesystem::path& path);

// The start of every ffmpeg run of the shell: no banner, overwrite, errors only, local files
// only (no network protocol a crafted file could name), then `-i <input>`.
std::vector<std::string> ffmpeg_input_args(const std::filesystem::path& input);

// Removes a file the shell made and no longer needs; a failure leaves it behind unreported.
void remove_file_quietly(const std::filesystem::path& path);

// Command lines (the arguments after the program).
// Source probe, for a chosen video: never follows a network protocol.
std::vector<std::string> source_probe_args(const std::filesystem::path& source);
// Output check, for a file the converter wrote.
std::vector<std::string> output_check_args(const std::filesystem::path& written);
// Encoder listing of ffmpeg.
std::vector<std::string> encoder_listing_args();

}  // namespace mervo
