/*
 * Turns a chosen video into an H.264 MP4 in the media store by running ffprobe and ffmpeg. The
 * probe's facts decide whether the video may be copied, and ffmpeg's encoder listing supplies the
 * encoders to try. Attempts run in order, all writing the same partial file, until one result
 * passes a second probe; that file is then flushed and renamed to its final name. While ffmpeg
 * runs, its error pipe is split into lines that become progress events or the diagnostic quoted on
 * failure. Failed attempts remove their partial file, so the next starts afresh.
 */
#include "media/video_conversion.h"
#include "base/error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <system_error>

#include "base/text.h"
#include "bridge/async_runtime.h"
#include "bridge/command_table.h"
#include "bridge/path_argument.h"
#include "platform/conventions.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/system_info.h"

namespace mervo {

namespace fs = std::filesystem;

namespace {

// The same bound as the 1920 in the scale filter of conversion_args; change both together, or the
// bit rate is worked out for a picture of another size.
constexpr double kMaxPictureSide = 1920.0;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::span<const std::string_view> h264_encoder_preference() {
  return platform::kH264Encoders;
}

// Rejects a probe without a video stream or with a missing or zero side, so later code can divide
// by width and height. Other facts are optional: an unreadable duration, frame rate or bit rate is
// not an error.
Result<SourceFacts> source_facts(const ProbeOutput& probe) {
  auto video = first_stream_of_type(probe, "video");
  if (!video)
    return std::unexpected(std::string("The selected file does not contain a video stream."));
  if (!video->width || !video->height || *video->width == 0 || *video->height == 0)
    return std::unexpected(std::string("The selected video has invalid dimensions."));
  SourceFacts facts;
  facts.width = *video->width;
  facts.height = *video->height;
  if (probe.format.duration) {
    auto d = read_decimal(*probe.format.duration);
    if (d && std::isfinite(*d) && *d > 0) facts.duration = *d;
  }
  facts.audio = first_stream_of_type(probe, "audio");
  if (video->avg_frame_rate) facts.frame_rate = read_frame_rate(*video->avg_frame_rate);
  // The stream's own bit rate is preferred; the container's figure, which covers the audio too, is
  // used only when the stream has none. A stream value that cannot be read does not fall back to
  // the container.
  const auto& bit_rate_text = video->bit_rate ? video->bit_rate : probe.format.bit_rate;
  if (bit_rate_text) facts.bit_rate = read_unsigned(*bit_rate_text);
  // Moved last, because the lines above still read fields of *video.
  facts.video = std::move(*video);
  return facts;
}

// Copying needs positive proof for codec, pixel format and frame rate: an absent value compares
// unequal or fails the last test, so the video is encoded. An unknown bit rate alone does not
// forbid it. For example 30000/1001 is about 29.97 and passes, while 60/1 does not.
bool stream_copy_allowed(const SourceFacts& facts, bool force_encode) {
  if (force_encode) return false;
  if (facts.video.codec_name != "h264") return false;
  if (facts.video.pix_fmt != "yuv420p") return false;
  if (facts.bit_rate && *facts.bit_rate > kStreamCopyMaxBitRate) return false;
  if (facts.height > 1080 || facts.width > 1920) return false;
  return facts.frame_rate && *facts.frame_rate <= 30.0;
}

// Without an audio stream there is nothing to encode, so the answer is true; this also keeps a
// plain stream copy from being reported as converted.
bool audio_copy_allowed(const SourceFacts& facts) {
  if (!facts.audio || !facts.audio->codec_name) return true;
  return *facts.audio->codec_name == "aac";
}

// Six bits per pixel of the scaled picture, held between 3 and 12 million. 1280x720 gives 921600 *
// 6 = 5529600; 640x360 gives 1382400 and is raised to 3000000; 3840x2160 is halved to 1920x1080,
// gives 12441600 and is lowered to 12000000.
uint64_t target_bit_rate(uint32_t width, uint32_t height) {
  const double w = width, h = height;
  double scale = std::min(kMaxPictureSide / w, kMaxPictureSide / h);
  // Smaller pictures are not enlarged, matching min(1920,iw) and min(1920,ih) in the filter.
  scale = std::min(scale, 1.0);
  const double pixels = std::trunc((w * scale) * (h * scale));
  // Saturating conversion: the product is at most 1920 * 1920 for any real size.
  const double rate = pixels * 6.0;
  return static_cast<uint64_t>(std::clamp(rate, 3000000.0, 12000000.0));
}

// An unknown or zero processor count gives 2 threads; otherwise the count is used up to 4, so 1
// stays 1 and 16 becomes 4.
unsigned encoder_thread_count(std::optional<unsigned> available) {
  if (!available || *available == 0) return 2;
  return std::min(*available, 4u);
}

unsigned encoder_thread_count() {
  return encoder_thread_count(platform::available_processors());
}

// Stream copy comes first when allowed, then the platform's encoders in their order of preference,
// not the listing's. A name counts when it occurs anywhere in the listing text. The result is
// empty when copying is ruled out and no encoder is found.
std::vector<std::string> attempt_list(bool copy_allowed, std::string_view encoder_listing) {
  std::vector<std::string> attempts;
  if (copy_allowed) attempts.emplace_back(kStreamCopy);
  for (auto encoder : platform::kH264Encoders)
    if (encoder_listing.find(encoder) != std::string_view::npos) attempts.emplace_back(encoder);
  return attempts;
}

std::vector<std::string> conversion_args(const fs::path& source, const fs::path& output,
                                         std::string_view video_codec, bool audio_copy,
                                         uint64_t bit_rate, unsigned threads) {
  std::vector<std::string> args = ffmpeg_input_args(source);
  // Takes the first video stream and, if there are any, the audio streams; the "?" keeps a silent
  // video from failing. Subtitle and data streams are left out.
  args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a?", "-map_metadata", "0", "-sn", "-dn"});
  if (video_codec == kStreamCopy) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    // The filter fits the picture into 1920x1920 with its proportions kept, and makes both sides
    // even because yuv420p halves the colour planes in each direction. Passthrough keeps the
    // frames' own timestamps instead of forcing a constant rate.
    args.insert(
        args.end(),
        {"-filter_threads", "2", "-vf",
         "scale=w='min(1920,iw)':h='min(1920,ih)':force_original_aspect_ratio=decrease:"
         "force_divisible_by=2",
         "-fps_mode", "passthrough", "-c:v", std::string(video_codec), "-b:v",
         std::to_string(bit_rate), "-threads", std::to_string(threads), "-pix_fmt", "yuv420p"});
  }
  if (audio_copy)
    args.insert(args.end(), {"-c:a", "copy"});
  else
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  // Faststart puts the index at the front of the MP4, so playback can begin before the whole file
  // is read. Progress goes to standard error beside the diagnostics, which is why run_converter
  // needs to read just one pipe.
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:2", "-nostats",
                           tool_argument(output)});
  return args;
}

// ---- progress ----

ConversionProgress::ConversionProgress(double duration, std::function<void(double)> send)
    : duration_(duration), send_(std::move(send)) {}

// Progress is the time written so far over the source's duration: with 10 seconds,
// out_time_ms=2500000 sends 0.25, the value being read as microseconds despite the key's name.
// Without a known duration only the final 1.0 is sent.
void ConversionProgress::handle_line(std::string_view line) {
  constexpr std::string_view kOutTime = "out_time_ms=";
  if (line.starts_with(kOutTime)) {
    if (!(duration_ > 0)) return;
    auto micros = read_decimal(line.substr(kOutTime.size()));
    if (!micros) return;
    double value = *micros / 1000000.0 / duration_;
    // Held below 1 so that only progress=end reports completion, even if the output runs longer
    // than the probed duration.
    if (value > 0.99) value = 0.99;
    if (!(value > 0)) value = 0;  // also turns -0 into 0
    send_(value);
  } else if (line == "progress=end") {
    send_(1.0);
  } else if (line.find('=') != std::string_view::npos) {
    // Another progress key (frame=, speed=, out_time_us=, ...).
  } else if (!is_blank(line)) {
    // Each diagnostic replaces the one before; run_converter quotes the last when ffmpeg fails.
    last_diagnostic_.assign(line);
  }
}

// Drops the carriage return of a CRLF ending, then checks the line: if to_valid_utf8 would change
// it, it holds invalid bytes and is refused instead of being passed on altered.
Result<void> LineSplitter::emit(std::string_view line,
                                const std::function<void(std::string_view)>& on_line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (to_valid_utf8(line) != line)
    return std::unexpected(platform::os_error(std::errc::illegal_byte_sequence));
  on_line(line);
  return {};
}

// Calls may cut the text anywhere: "fra" followed by "me=1\nsp" yields "frame=1" and leaves "sp"
// pending. UTF-8 is checked on whole lines, so a character split between two reads is not mistaken
// for an invalid one.
Result<void> LineSplitter::feed(std::string_view bytes,
                                const std::function<void(std::string_view)>& on_line) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(bytes);
      return {};
    }
    Result<void> r;
    if (pending_.empty()) {
      r = emit(bytes.substr(0, end), on_line);
    } else {
      pending_.append(bytes.substr(0, end));
      r = emit(pending_, on_line);
      // Cleared only after emit returns, since the line handed on is a view into pending_.
      pending_.clear();
    }
    if (!r) return r;
    bytes.remove_prefix(end + 1);
  }
  return {};
}

// Call once at the end of the input, to deliver a last line that had no line feed; an empty
// remainder delivers nothing.
Result<void> LineSplitter::finish(const std::function<void(std::string_view)>& on_line) {
  if (pending_.empty()) return {};
  std::string last = std::move(pending_);
  pending_.clear();
  // Without a line feed, a carriage return stays part of the line.
  if (to_valid_utf8(last) != last)
    return std::unexpected(platform::os_error(std::errc::illegal_byte_sequence));
  on_line(last);
  return {};
}

// ---- one attempt ----

Result<void> verify_converted_video(const fs::path& ffprobe, const fs::path& written) {
  auto run = run_tool(ffprobe, output_check_args(written));
  if (!run)
    return std::unexpected(fmt::format("Could not verify the converted video: {}", run.error()));
  if (run->exit_code != 0)
    return std::unexpected(std::string("The converter created a file that could not be opened."));
  auto probe = read_probe_output(run->out);
  if (!probe)
    return std::unexpected(
        fmt::format("Could not verify converted video metadata: {}", probe.error()));
  auto video = first_stream_of_type(*probe, "video");
  if (!video || video->codec_name != "h264" || !video->width || *video->width == 0 ||
      !video->height || *video->height == 0)
    return std::unexpected(
        std::string("The converted file does not contain a playable H.264 video stream."));
  return {};
}

// Blocks until ffmpeg has ended, sending progress events on the way. Once the tool has started,
// every error return removes the output file.
Result<void> run_converter(platform::App& app, const fs::path& ffmpeg,
                           std::vector<std::string> args, const fs::path& output, double duration) {
  platform::ProcessSpec spec;
  spec.program = ffmpeg;
  spec.args = std::move(args);
  // No standard input: ffmpeg would otherwise take a terminal's keys as commands.
  spec.stdin_spec = platform::StdioSpec::null();
  spec.stdout_spec = platform::StdioSpec::null();
  spec.stderr_spec = platform::StdioSpec::pipe();
  spec.no_console_window = true;
  // A shell that is closed or killed mid-conversion takes ffmpeg with it.
  spec.end_with_parent = true;
  auto spawned = platform::spawn(spec);
  if (!spawned)
    return std::unexpected(
        fmt::format("Could not start the offline video converter: {}", spawned.error()));
  auto& process = **spawned;

  // The order matters: the process is killed and waited for before its file is removed, so that it
  // can no longer be writing to it or holding it open.
  auto stop = [&] {
    (void)process.kill();
    (void)process.wait();
    remove_file_quietly(output);
  };

  ConversionProgress progress(duration,
                              [&app](double value) { emit_event(app, kConvertProgress, value); });
  const std::function<void(std::string_view)> on_line = [&progress](std::string_view line) {
    progress.handle_line(line);
  };
  LineSplitter lines;
  std::array<char, 8192> buffer;
  // The pipe is drained to its end before the wait below; waiting first could hang, with ffmpeg
  // blocked on a full pipe.
  for (;;) {
    auto n = process.read(platform::Pipe::err, buffer);
    if (!n) {
      stop();
      return std::unexpected(
          fmt::format("Could not read video conversion progress: {}", n.error()));
    }
    if (*n == 0) break;
    if (auto r = lines.feed(std::string_view(buffer.data(), *n), on_line); !r) {
      stop();
      return std::unexpected(
          fmt::format("Could not read video conversion progress: {}", r.error()));
    }
  }
  if (auto r = lines.finish(on_line); !r) {
    stop();
    return std::unexpected(fmt::format("Could not read video conversion progress: {}", r.error()));
  }

  auto status = process.wait();
  if (!status) {
    // The converter's state is unknown: end it before its file goes.
    stop();
    return std::unexpected(status.error());
  }
  if (!status->success()) {
    remove_file_quietly(output);
    if (progress.last_diagnostic().empty())
      return std::unexpected(std::string("The offline video conversion did not complete."));
    return std::unexpected(
        fmt::format("The offline video conversion failed: {}", progress.last_diagnostic()));
  }
  return {};
}

namespace {

// One attempt: the converter, then the check of what it wrote.
Result<void> run_attempt(platform::App& app, const fs::path& ffmpeg, const fs::path& ffprobe,
                         std::vector<std::string> args, const fs::path& output, double duration) {
  if (auto converted = run_converter(app, ffmpeg, std::move(args), output, duration); !converted)
    return converted;
  if (auto verified = verify_converted_video(ffprobe, output); !verified) {
    // run_converter cleans up after its own failures; a file that converts but fails the check has
    // to be removed here.
    remove_file_quietly(output);
    return std::unexpected(verified.error());
  }
  return {};
}

// The checked file takes its own name: flushed first, so that the name never stands for a file
// whose bytes a crash could still lose.
Result<void> keep_verified_video(const fs::path& partial, const fs::path& output) {
  auto fail = [&](std::string error) -> Result<void> {
    remove_file_quietly(partial);
    return std::unexpected(std::move(error));
  };
  if (auto synced = platform::sync_file(partial); !synced) return fail(synced.error().message);
  // Replacing comes only after a successful flush. Syncing the folder afterwards is best effort:
  // the file already has its name, so a failure there is ignored.
  if (auto replaced = platform::replace_file(partial, output); !replaced)
    return fail(replaced.error().message);
  (void)platform::sync_file(output.parent_path());
  return {};
}

}  // namespace

// Works in the order probe, encoder choice, attempts, final rename. Nothing is written to the
// media store until the probe has passed and at least one attempt is possible.
Result<DesktopVideo> prepare_video_file(platform::App& app, const fs::path& tool_folder,
                                        const fs::path& media_store, const fs::path& source,
                                        bool force_encode) {
  const fs::path ffmpeg = ffmpeg_path(tool_folder);
  const fs::path ffprobe = ffprobe_path(tool_folder);
  // The tools get the source as an absolute path, so that no name can pass for an option
  // ("-...") or a protocol ("name:...").
  std::error_code ec;
  fs::path source_for_tools = fs::absolute(source, ec);
  if (ec) source_for_tools = source;

  // The encoder listing does not depend on the probe: both tools start together, and the
  // listing's result is looked at only once the probe has passed.
  auto probe_tool = start_tool(ffprobe, source_probe_args(source_for_tools));
  auto listing_tool = start_tool(ffmpeg, encoder_listing_args());

  // Returning early from here on leaves the listing unfinished; its handle then ends that tool and
  // waits for it.
  if (!probe_tool)
    return std::unexpected(
        fmt::format("Could not inspect the selected video: {}", probe_tool.error()));
  auto probe_run = probe_tool->finish();
  if (!probe_run)
    return std::unexpected(
        fmt::format("Could not inspect the selected video: {}", probe_run.error()));
  if (probe_run->exit_code != 0)
    return std::unexpected(
        std::string("The selected file does not contain a readable video stream."));
  auto probe = read_probe_output(probe_run->out);
  if (!probe)
    return std::unexpected(
        fmt::format("Could not read the selected video's metadata: {}", probe.error()));
  auto facts = source_facts(*probe);
  if (!facts) return std::unexpected(facts.error());
  const bool copy_allowed = stream_copy_allowed(*facts, force_encode);

  if (!listing_tool)
    return std::unexpected(
        fmt::format("Could not inspect the installed video encoders: {}", listing_tool.error()));
  auto listing = listing_tool->finish();
  if (!listing)
    return std::unexpected(
        fmt::format("Could not inspect the installed video encoders: {}", listing.error()));
  const auto attempts = attempt_list(copy_allowed, to_valid_utf8(listing->out));
  if (attempts.empty())
    return std::unexpected(
        std::string("This computer has no compatible H.264 encoder available for this video."));

  fs::create_directories(media_store, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  auto id = new_media_id();
  if (!id) return std::unexpected(id.error());
  // Both names share one id. The partial name marks unfinished work, which the removal of stale
  // files can recognise at a later start if the shell dies midway.
  const fs::path output = stored_video_path(media_store, *id);
  const fs::path partial = partial_video_path(media_store, *id);

  const bool audio_copy = audio_copy_allowed(*facts);
  const uint64_t bit_rate = target_bit_rate(facts->width, facts->height);
  const unsigned threads = encoder_thread_count();

  std::string last_error;
  std::optional<std::string> succeeded;
  // The first success ends the loop. After a failure the next codec writes to the same partial
  // path, and only the last attempt's error is kept for the caller.
  for (const auto& codec : attempts) {
    auto done = run_attempt(
        app, ffmpeg, ffprobe,
        conversion_args(source_for_tools, partial, codec, audio_copy, bit_rate, threads), partial,
        facts->duration);
    if (done) {
      succeeded = codec;
      break;
    }
    last_error = std::move(done.error().message);
  }
  if (!succeeded) return std::unexpected(last_error);
  if (auto kept = keep_verified_video(partial, output); !kept) return std::unexpected(kept.error());

  // False only when both video and audio were copied: a copied H.264 stream with re-encoded audio
  // still counts as converted.
  const bool converted = *succeeded != kStreamCopy || !audio_copy;
  return make_desktop_video(std::move(*id), source, facts->duration, facts->width, facts->height,
                            converted);
}

// Checks the file before looking for the tools, so a vanished source is reported as such even when
// the converter is missing too.
Result<DesktopVideo> convert_desktop_video(platform::App& app, std::string source_path) {
  // A text with a NUL in it names no file (the system would stop reading the name at the NUL).
  const auto source = file_path_argument(source_path);
  std::error_code ec;
  if (!source || !fs::is_regular_file(*source, ec) || ec)
    return std::unexpected(std::string("The original video file is no longer available."));
  auto tools = locate_media_tools(app);
  if (!tools) return std::unexpected(tools.error());
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const std::string display_name = file_display_name(*source, "selected video");
  // The final true rules out stream copy, so the video is re-encoded even if it meets all the
  // limits; AAC audio may still be copied.
  auto video = prepare_video_file(app, *tools, media_store_dir(*app_data), *source, true);
  if (!video)
    return std::unexpected(
        fmt::format("Could not convert \"{}\": {}", display_name, video.error()));
  return video;
}

}  // namespace mervo
