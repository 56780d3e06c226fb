/*
 * Turns the first audio track of a stored video into a WAV file in the cache folder and deletes
 * such files again. prepare_desktop_audio probes the stream start times, turns their difference
 * and the speed into a filter list, and hands that to ffmpeg. The result is checked before its
 * cache id is returned, and cleanup_desktop_audio takes that id to remove the file. The helpers
 * between them do the arithmetic and build the argument lists without starting a tool.
 */
#include "media/desktop_audio.h"
#include "base/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>

#include "base/text.h"
#include "bridge/async_runtime.h"
#include "media/media_store.h"
#include "platform/system_error.h"

namespace mervo {
namespace fs = std::filesystem;

namespace {

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// "<lead-in>: <the tool's standard error>" or "<lead-in>." when it wrote nothing useful.
std::string tool_failure_text(std::string_view lead_in, std::string_view standard_error) {
  // trimmed is a view into text, so the repaired copy has to live until the message is formatted.
  const std::string text = to_valid_utf8(standard_error);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fmt::format("{}.", lead_in);
  return fmt::format("{}: {}", lead_in, trimmed);
}

// The first 12 bytes of a file (fewer when it is shorter or cannot be read).
std::string read_header(const fs::path& path) {
  std::string header(12, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  // gcount is 0 when the file could not be opened, which leaves an empty header;
  // decoded_wav_complete rejects that for files under 4 GiB.
  header.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return header;
}

// Gives nothing for a missing stream, a missing start time or one that is not a decimal number, so
// the caller picks the default.
std::optional<double> start_time_of(const std::optional<ProbeStream>& stream) {
  if (!stream || !stream->start_time) return std::nullopt;
  return read_decimal(*stream->start_time);
}

}  // namespace

IdCounter& cache_id_counter() {
  static IdCounter counter{0};
  return counter;
}

bool is_valid_audio_speed(double speed) {
  return std::isfinite(speed) && speed >= kMinAudioSpeed && speed <= kMaxAudioSpeed;
}

// A positive result means the audio starts after the picture: 0.5 s against 0 s gives 24000, and
// 1.0 s against 1.25 s gives -12000.
int64_t audio_offset_samples(double audio_start, double video_start) {
  const double samples = std::round((audio_start - video_start) * kDecodedSampleRate);
  // Infinity minus infinity is NaN, and read_decimal can return infinity for huge numbers. NaN and
  // out-of-range values must be gone before the cast, which is undefined for them.
  if (std::isnan(samples)) return 0;
  // 2^63 is exact as a double; everything from there on is beyond int64.
  constexpr double two_to_63 = 9223372036854775808.0;
  if (samples >= two_to_63) return std::numeric_limits<int64_t>::max();
  if (samples <= -two_to_63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(samples);
}

Result<int64_t> audio_offset_from_probe(const ProbeOutput& probe) {
  // A missing video stream or an unreadable video start time counts as 0.
  const double video_start = start_time_of(first_stream_of_type(probe, "video")).value_or(0.0);
  const auto audio = first_stream_of_type(probe, "audio");
  if (!audio) return std::unexpected("The imported desktop video has no audio track.");
  // An audio track without a usable start time is taken to begin with the picture, so its offset
  // becomes 0.
  const double audio_start = start_time_of(audio).value_or(video_start);
  return audio_offset_samples(audio_start, video_start);
}

std::string shortest_decimal(double value) {
  // Fixed notation without a precision is the shortest text that reads back exactly.
  char buffer[400];
  // The largest double has 309 digits before the point and the smallest needs 324 places after it,
  // so the buffer holds any finite value. to_chars writes no terminator; end gives the length.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// Speed must be finite and above zero: doubling 0 or halving infinity would keep the loops below
// running forever. prepare_desktop_audio checks the range before it calls this. The offset filters
// come before atempo because the offset is measured on audio at its original speed.
std::vector<std::string> audio_filter_list(int64_t offset_samples, double speed) {
  std::vector<std::string> filters;
  if (offset_samples > 0) {
    filters.push_back(fmt::format("adelay=delays={}S:all=1", offset_samples));
  } else if (offset_samples < 0) {
    // Negated in unsigned arithmetic: the most negative offset has no positive int64.
    const uint64_t skip = uint64_t{0} - static_cast<uint64_t>(offset_samples);
    filters.push_back(fmt::format("atrim=start_sample={}", skip));
    // atrim keeps the old timestamps, so the remaining samples are renumbered to start at zero.
    filters.push_back("asetpts=PTS-STARTPTS");
  }
  // atempo takes 0.5 to 2 per filter, so larger changes are chained.
  double r = speed;
  // A speed of 0.25 adds one atempo=0.5 here and leaves r at 0.5 for the last filter; a speed of 3
  // adds atempo=2 below and ends with atempo=1.5.
  while (r < 0.5) {
    filters.push_back("atempo=0.5");
    r *= 2;
  }
  while (r > 2) {
    filters.push_back("atempo=2");
    r /= 2;
  }
  // A factor this close to 1 needs no filter. With offset 0 and speed 1 the list stays empty, and
  // audio_decode_args then leaves out -af.
  if (std::abs(r - 1) > 0.0001) filters.push_back("atempo=" + shortest_decimal(r));
  return filters;
}

bool decoded_wav_complete(std::string_view header, uint64_t file_size) {
  if (file_size >= (uint64_t{1} << 32)) return true;
  if (header.size() < 12 || header.substr(0, 4) != "RIFF" || header.substr(8, 4) != "WAVE")
    return false;
  uint64_t riff_size = 0;
  // The size is stored lowest byte first, so the loop starts at byte 7 and goes down to byte 4.
  // Bytes 0C 04 00 00 give 1036, which fits a file of 1044 bytes. The cast keeps bytes above 127
  // from turning negative where char is signed.
  for (int i = 3; i >= 0; --i) riff_size = (riff_size << 8) | static_cast<uint8_t>(header[4 + i]);
  return riff_size + 8 == file_size;
}

std::vector<std::string> start_time_probe_args(const fs::path& video) {
  return {"-v",  "error", "-show_entries",     "stream=codec_type,start_time",
          "-of", "json",  tool_argument(video)};
}

std::vector<std::string> audio_decode_args(const fs::path& video,
                                           const std::vector<std::string>& filters,
                                           const fs::path& output) {
  std::vector<std::string> args = ffmpeg_input_args(video);
  // 0:a:0 picks the first audio stream, the one whose start time audio_offset_from_probe used.
  args.insert(args.end(), {"-map", "0:a:0", "-vn", "-ac", "2", "-ar", "48000"});
  if (!filters.empty()) {
    std::string joined;
    // Commas link the filters into one chain, in which each takes the output of the one before.
    for (const auto& f : filters) {
      if (!joined.empty()) joined += ',';
      joined += f;
    }
    args.push_back("-af");
    args.push_back(std::move(joined));
  }
  for (const char* a : {"-c:a", "pcm_s16le", "-f", "wav"}) args.emplace_back(a);
  args.push_back(tool_argument(output));
  return args;
}

// Checks run from cheap to costly: id, speed, stored file, tools, probe, then the decode. Before
// the decode nothing is written except the cache folder; after it, each failure path deletes the
// output file, so no rejected file stays behind under an id the caller never received.
Result<std::string> prepare_desktop_audio(platform::App& app, std::string media_id, double speed) {
  // Ids name files in lower case, as they were made.
  const auto id = lower_case_unique_id(media_id);
  if (!id) return std::unexpected("The desktop video reference is invalid.");
  if (!is_valid_audio_speed(speed))
    return std::unexpected("Audio speed must be between 0.25× and 4×.");
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());

  const fs::path video = stored_video_path(media_store_dir(*data), *id);
  std::error_code ec;
  // A status error also makes this false, so a file that cannot be examined is reported as
  // unavailable.
  if (!fs::is_regular_file(video, ec))
    return std::unexpected("The imported desktop video is no longer available.");

  auto tools = locate_media_tools(app);
  if (!tools) return std::unexpected(tools.error());

  auto probed = run_tool(ffprobe_path(*tools), start_time_probe_args(video));
  if (!probed)
    return std::unexpected(
        fmt::format("Could not inspect the imported video audio: {}", probed.error()));
  if (probed->exit_code != 0)
    return std::unexpected(
        tool_failure_text("Could not inspect the imported video audio", probed->err));
  auto probe = read_probe_output(probed->out);
  if (!probe)
    return std::unexpected(
        fmt::format("Could not read imported video timestamps: {}", probe.error()));

  auto offset = audio_offset_from_probe(*probe);
  if (!offset) return std::unexpected(offset.error());
  const std::vector<std::string> filters = audio_filter_list(*offset, speed);

  const fs::path cache = *data / kAudioCacheFolder;
  fs::create_directories(cache, ec);
  if (ec) return std::unexpected(platform::os_error(ec));

  // The file is named by a new id, not by the media id, so several decodes of one video at
  // different speeds can exist side by side.
  auto cache_id = make_unique_id(cache_id_counter());
  if (!cache_id) return std::unexpected(cache_id.error());
  const fs::path output = cache / fmt::format("{}.wav", *cache_id);

  auto decoded = run_tool(ffmpeg_path(*tools), audio_decode_args(video, filters, output));
  if (!decoded) {
    remove_file_quietly(output);
    return std::unexpected(
        fmt::format("Could not decode the imported video audio: {}", decoded.error()));
  }
  if (decoded->exit_code != 0) {
    remove_file_quietly(output);
    return std::unexpected(
        tool_failure_text("Could not decode the imported video audio", decoded->err));
  }

  const auto status = fs::status(output, ec);
  // ffmpeg can exit with 0 and yet leave no file; a failed status call also ends up here, because
  // its type is not regular.
  if (!fs::is_regular_file(status)) {
    remove_file_quietly(output);
    return std::unexpected("The decoded desktop audio file is empty.");
  }
  const uint64_t size = fs::file_size(output, ec);
  if (ec) {
    remove_file_quietly(output);
    return std::unexpected(platform::os_error(ec));
  }
  if (size <= kWavHeaderBytes) {
    remove_file_quietly(output);
    return std::unexpected("The decoded desktop audio file is empty.");
  }
  // This needs the tool to have ended, since the header is compared with the final file size.
  if (!decoded_wav_complete(read_header(output), size)) {
    remove_file_quietly(output);
    return std::unexpected(
        tool_failure_text("Could not decode the imported video audio", decoded->err));
  }
  return *cache_id;
}

Result<Null> cleanup_desktop_audio(platform::App& app, std::string cache_id) {
  const auto id = lower_case_unique_id(cache_id);
  if (!id) return std::unexpected("The desktop audio cache reference is invalid.");
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  std::error_code ec;
  // Removing a file that is already gone succeeds, so a repeated cleanup does no harm.
  fs::remove(*data / kAudioCacheFolder / fmt::format("{}.wav", *id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("Could not remove temporary decoded audio: {}",
                                       platform::system_error_text(ec)));
  return Null{};
}

void add_desktop_audio_commands(CommandTable& table) {
  table.add("prepare_desktop_audio", RunsOn::blocking, &prepare_desktop_audio, "mediaId", "speed");
  table.add("cleanup_desktop_audio", RunsOn::file_queue, &cleanup_desktop_audio, "cacheId");
}

}  // namespace mervo
