/*
 * Finds the bundled ffmpeg and ffprobe, runs them and reads what ffprobe prints. run_tool starts a
 * process through start_tool and lets RunningTool::finish collect its output and exit code; a
 * RunningTool dropped before that ends its process. read_probe_output turns the JSON into streams
 * and a format whose numbers mostly stay text, which read_decimal, read_frame_rate and
 * read_unsigned convert on demand. Those readers return nothing for malformed text.
 */
#include "media/media_tools.h"
#include "base/error.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "bridge/json_reader.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

bool is_regular_file_quietly(const fs::path& path) {
  std::error_code ec;
  // A file that cannot be examined counts as missing.
  return fs::is_regular_file(path, ec) && !ec;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string tool_argument(const fs::path& path) {
  // The system's own bytes on Linux (no conversion happens there), UTF-8 on Windows.
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// -y matters because start_tool gives the process no standard input, so a question about
// overwriting could not be answered. The whitelist stands before -i and so applies to the input: a
// file that refers to other sources can open them just through the listed protocols. Callers
// append the output options and the output path.
std::vector<std::string> ffmpeg_input_args(const fs::path& input) {
  return {"-hide_banner",     "-y", "-loglevel",         "error", "-protocol_whitelist",
          "file,crypto,data", "-i", tool_argument(input)};
}

// The error is dropped so that a cleanup after a failure does not replace the error being
// reported.
void remove_file_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

fs::path ffmpeg_path(const fs::path& tool_folder) {
  return tool_folder / (std::string("ffmpeg") + std::string(platform::kExeSuffix));
}

fs::path ffprobe_path(const fs::path& tool_folder) {
  return tool_folder / (std::string("ffprobe") + std::string(platform::kExeSuffix));
}

Result<fs::path> locate_media_tools(const platform::App& app) {
  auto resources = app.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  const std::array<fs::path, 3> candidates{
      *resources / "desktop-resources" / "ffmpeg" / "bin",
      *resources / "_up_" / "desktop-resources" / "ffmpeg" / "bin",
      *resources / "ffmpeg" / "bin",
  };
  // The first folder that holds both programs wins; a folder with one of them is passed over, so
  // the two always come from the same place.
  for (const auto& folder : candidates) {
    if (is_regular_file_quietly(ffmpeg_path(folder)) &&
        is_regular_file_quietly(ffprobe_path(folder)))
      return folder;
  }
  return std::unexpected(std::string(kMediaToolsMissingText));
}

Result<RunningTool> start_tool(const fs::path& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdin_spec = platform::StdioSpec::null();
  spec.stdout_spec = platform::StdioSpec::pipe();
  spec.stderr_spec = platform::StdioSpec::pipe();
  spec.no_console_window = true;
  // Asks for the tool to end together with the application, so a long conversion does not run on
  // alone.
  spec.end_with_parent = true;
  auto process = platform::spawn(spec);
  if (!process) return std::unexpected(process.error());
  return RunningTool(std::move(*process));
}

RunningTool::RunningTool(std::unique_ptr<platform::Process> process)
    : process_(std::move(process)) {}
// A moved-from object holds no process, so its destructor does nothing.
RunningTool::RunningTool(RunningTool&&) noexcept = default;
RunningTool& RunningTool::operator=(RunningTool&&) noexcept = default;

// Ends a tool whose finish was not called. The wait after the kill lets the system release the
// ended process.
RunningTool::~RunningTool() {
  if (!process_) return;
  (void)process_->kill();
  (void)process_->wait();
}

Result<ToolRunResult> RunningTool::finish() {
  if (!process_) return std::unexpected(std::string("the tool has already finished"));
  // Ownership leaves the object before the output is read, so a second call gets the error above
  // and the destructor has nothing left to end. The failure path below must therefore kill and
  // wait itself.
  auto process = std::move(process_);
  auto output = process->communicate();
  if (!output) {
    (void)process->kill();
    (void)process->wait();
    return std::unexpected(output.error());
  }
  ToolRunResult result;
  if (output->status.code) {
    result.exit_code = static_cast<uint32_t>(*output->status.code);
  } else if (output->status.signal) {
    // Follows the shell convention: a tool ended by signal 9 reports 137.
    result.exit_code = 128u + static_cast<uint32_t>(*output->status.signal);
  } else {
    // With neither a code nor a signal the result must still be non-zero, because callers treat 0
    // as success.
    result.exit_code = std::numeric_limits<uint32_t>::max();
  }
  result.out = std::move(output->out);
  result.err = std::move(output->err);
  return result;
}

// Blocks until the tool ends. An error means that it could not be started or its output not
// collected; a tool that ran and failed comes back as a result, so callers must also check
// exit_code.
Result<ToolRunResult> run_tool(const fs::path& program, const std::vector<std::string>& args) {
  auto tool = start_tool(program, args);
  if (!tool) return std::unexpected(tool.error());
  return tool->finish();
}

// Accepts an optional sign, digits with an optional point and an optional exponent, and nothing
// around them. "5.", ".5" and "+1e3" pass; ".", "1e" and " 1" give nothing.
std::optional<double> read_decimal(std::string_view text) {
  // Check the grammar first: from_chars alone would accept "inf", "nan" and hex forms.
  size_t i = 0;
  const size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t mantissa_begin = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++int_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  long long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    size_t exp_digits = 0;
    while (i < n && is_digit(text[i])) {
      // Stops growing once it reaches 100000, so a very long exponent cannot overflow; the
      // remaining digits are still consumed and checked.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  // from_chars takes no leading "+".
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  // Reading text[0] above needs no length check, since at least one digit has been found by then.
  double value = 0;
  auto [end, ec] = std::from_chars(begin, text.data() + n, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero, as a correct rounding gives.
    // The decimal magnitude is the position of the first non-zero mantissa digit plus the
    // exponent.
    long long magnitude = exponent;
    bool seen_nonzero = false;
    // Starts at the count of integer digits and drops by one for each leading zero. 1e400 gives 1
    // + 400 = 401, so infinity; 0.001e-400 gives -2 - 400 = -402, so zero.
    long long position = static_cast<long long>(int_digits);
    for (size_t k = mantissa_begin; k < mantissa_end; ++k) {
      if (text[k] == '.') continue;
      if (text[k] != '0') {
        seen_nonzero = true;
        break;
      }
      --position;
    }
    magnitude += seen_nonzero ? position : 0;
    const double big = std::numeric_limits<double>::infinity();
    value = magnitude > 0 ? big : 0.0;
    // The value was rebuilt without its sign, so the sign is put back: -1e400 becomes negative
    // infinity.
    return negative ? -value : value;
  }
  if (ec != std::errc() || end != text.data() + n) return std::nullopt;
  return value;
}

// Reads a fraction such as "30000/1001", about 29.97. A denominator of zero, as in "0/0", gives
// nothing and is not divided by.
std::optional<double> read_frame_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto numerator = read_decimal(text.substr(0, slash));
  const auto denominator = read_decimal(text.substr(slash + 1));
  if (!numerator || !denominator) return std::nullopt;
  if (!(*denominator > 0)) return std::nullopt;
  return *numerator / *denominator;
}

std::optional<uint64_t> read_unsigned(std::string_view text) {
  // from_chars takes no "+", so one is removed. The digit check then rejects a second sign, a
  // minus or a space, and a number beyond 64 bits fails in from_chars.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

using json::od::value;

// Puts the key before the message, so that an error names the field it came from.
Result<void> read_text_field(value& v, std::optional<std::string>& into, std::string_view key) {
  auto s = json::read_optional_string(v);
  if (!s) return std::unexpected(std::string(key) + ": " + s.error().message);
  into = std::move(*s);
  return {};
}

Result<void> read_size_field(value& v, std::optional<uint32_t>& into, std::string_view key) {
  auto n = json::read_optional_u32(v);
  if (!n) return std::unexpected(std::string(key) + ": " + n.error().message);
  into = *n;
  return {};
}

Result<ProbeStream> read_stream(value v) {
  // The position of a key here is the case number in the switch below, so both must change
  // together; bit_rate, the last one, is handled by default.
  static constexpr std::array<std::string_view, 8> keys{
      "codec_type", "codec_name", "start_time",     "pix_fmt",
      "width",      "height",     "avg_frame_rate", "bit_rate"};
  ProbeStream s;
  auto r = json::read_object(v, keys, [&](size_t i, value& field) -> Result<void> {
    switch (i) {
      case 0:
        return read_text_field(field, s.codec_type, keys[i]);
      case 1:
        return read_text_field(field, s.codec_name, keys[i]);
      case 2:
        return read_text_field(field, s.start_time, keys[i]);
      case 3:
        return read_text_field(field, s.pix_fmt, keys[i]);
      case 4:
        return read_size_field(field, s.width, keys[i]);
      case 5:
        return read_size_field(field, s.height, keys[i]);
      case 6:
        return read_text_field(field, s.avg_frame_rate, keys[i]);
      default:
        return read_text_field(field, s.bit_rate, keys[i]);
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

Result<ProbeFormat> read_format(value v) {
  static constexpr std::array<std::string_view, 2> keys{"duration", "bit_rate"};
  ProbeFormat f;
  auto r = json::read_object(v, keys, [&](size_t i, value& field) -> Result<void> {
    return read_text_field(field, i == 0 ? f.duration : f.bit_rate, keys[i]);
  });
  if (!r) return std::unexpected(r.error());
  return f;
}

Result<std::vector<ProbeStream>> read_streams(value& v) {
  json::od::json_type t;
  if (auto ec = v.type().get(t)) return std::unexpected(json::error_text(ec));
  if (t != json::od::json_type::array) return std::unexpected("streams: expected an array");
  json::od::array array;
  if (auto ec = v.get_array().get(array)) return std::unexpected(json::error_text(ec));
  std::vector<ProbeStream> streams;
  for (auto element : array) {
    value item;
    if (auto ec = std::move(element).get(item)) return std::unexpected(json::error_text(ec));
    auto stream = read_stream(item);
    if (!stream)
      return std::unexpected("streams[" + std::to_string(streams.size()) +
                             "]: " + stream.error().message);
    // The stream is added after its error check, so the list size used in the message is the
    // zero-based index of the failing element.
    streams.push_back(std::move(*stream));
  }
  return streams;
}

}  // namespace

// streams is required, while format may be absent: start_time_probe_args and output_check_args ask
// for stream entries alone.
Result<ProbeOutput> read_probe_output(std::string_view json_text) {
  auto doc = json::Document::parse(json_text);
  if (!doc) return std::unexpected(doc.error());
  auto root = (*doc)->root();
  if (!root) return std::unexpected(root.error());
  static constexpr std::array<std::string_view, 2> keys{"streams", "format"};
  ProbeOutput probe;
  // Tells a missing streams key, which is an error, from an empty array, which is a valid probe
  // without streams.
  bool have_streams = false;
  auto r = json::read_object(*root, keys, [&](size_t i, value& field) -> Result<void> {
    if (i == 0) {
      auto streams = read_streams(field);
      if (!streams) return std::unexpected(streams.error());
      probe.streams = std::move(*streams);
      have_streams = true;
      return {};
    }
    auto format = read_format(field);
    if (!format) return std::unexpected("format: " + format.error().message);
    probe.format = std::move(*format);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!have_streams) return std::unexpected(std::string("missing field `streams`"));
  return probe;
}

// Streams without a codec type are passed over. The result is a copy, so it stays valid after the
// probe is gone.
std::optional<ProbeStream> first_stream_of_type(const ProbeOutput& probe, std::string_view type) {
  for (const auto& stream : probe.streams)
    if (stream.codec_type && *stream.codec_type == type) return stream;
  return std::nullopt;
}

// The entry names must match the keys in read_stream and read_format; a field that is not
// requested here stays empty in the result.
std::vector<std::string> source_probe_args(const fs::path& source) {
  return {"-v",
          "error",
          "-protocol_whitelist",
          "file,crypto,data",
          "-show_entries",
          "stream=codec_type,codec_name,pix_fmt,width,height,avg_frame_rate,bit_rate:format="
          "duration,bit_rate",
          "-of",
          "json",
          tool_argument(source)};
}

// Asks for no start time, frame rate, bit rate or format, so those fields stay empty when a
// written file is checked.
std::vector<std::string> output_check_args(const fs::path& written) {
  return {
      "-v",  "error", "-show_entries",       "stream=codec_type,codec_name,pix_fmt,width,height",
      "-of", "json",  tool_argument(written)};
}

std::vector<std::string> encoder_listing_args() {
  return {"-hide_banner", "-encoders"};
}

}  // namespace mervo
