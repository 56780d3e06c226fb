// Bringing one video into the media store: probe it, take its H.264 video over unchanged or
// encode it anew, write "<media id>.mp4" with ffmpeg while sending progress events to the page,
// and check the written file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/api_types.h"
#include "media/media_store.h"
#include "media/media_tools.h"
#include "platform/app.h"

namespace mervo {

// Sent during a conversion with a bare JSON number from 0 to 1 as payload.
inline constexpr std::string_view kConvertProgressEvent = "desktop-video-convert-progress";
inline constexpr api::Event<double> kConvertProgress{
    kConvertProgressEvent,
    "How far the conversion of the current file is: 0 to 1, exactly 1 at the end of each file."};

// Sources above this bit rate (bits per second) are encoded anew.
inline constexpr uint64_t kStreamCopyMaxBitRate = 12000000;

// The value after "-c:v" for an attempt that takes the video stream over unchanged.
inline constexpr std::string_view kStreamCopy = "copy";

// H.264 encoders in order of preference. Linux builds of ffmpeg have none of the Windows
// encoders, so libx264 closes the list there.
std::span<const std::string_view> h264_encoder_preference();

// What the source probe says about a video, as the decisions below need it.
struct SourceFacts {
  ProbeStream video;
  std::optional<ProbeStream> audio;
  uint32_t width = 0;
  uint32_t height = 0;
  double duration = 0;  // seconds; 0 when the probe gave none, or one not finite and > 0
  std::optional<double> frame_rate;
  std::optional<uint64_t> bit_rate;  // the stream's, else the container's; nothing if unreadable
};

// Reads the facts of a probe; errors are the messages for a file without a usable video.
Result<SourceFacts> source_facts(const ProbeOutput& probe);

// True only when the video may be taken over unchanged: not forced to encode, H.264 in yuv420p,
// at most 12000000 bits per second (or no readable bit rate), at most 1920x1080 (landscape) and
// a readable frame rate of at most 30.
bool stream_copy_allowed(const SourceFacts& facts, bool force_encode);

// True when there is no audio, its codec is unknown, or it is AAC.
bool audio_copy_allowed(const SourceFacts& facts);

// Bits per second for an encoder: the pixel count at the size that fits 1920x1920 (never
// enlarged) times 6, from 3000000 to 12000000.
uint64_t target_bit_rate(uint32_t width, uint32_t height);

// Processors available to the process, at most 4; 2 when the system does not say.
unsigned encoder_thread_count(std::optional<unsigned> available);
unsigned encoder_thread_count();

// The ways to write the video, in order: the stream copy when allowed, then every preferred
// encoder that occurs (as a plain substring) in the encoder listing.
std::vector<std::string> attempt_list(bool copy_allowed, std::string_view encoder_listing);

// ffmpeg's arguments for one attempt (`video_codec` is an encoder name or kStreamCopy).
std::vector<std::string> conversion_args(const std::filesystem::path& source,
                                         const std::filesystem::path& output,
                                         std::string_view video_codec, bool audio_copy,
                                         uint64_t bit_rate, unsigned threads);

// Reads ffmpeg's "-progress pipe:2" lines of one attempt: sends a progress value for each
// out_time_ms line (when the duration is known) and 1 for "progress=end", and keeps the last
// line that is neither blank nor a key=value line as the diagnostic.
class ConversionProgress {
 public:
  ConversionProgress(double duration, std::function<void(double)> send);
  // One line without its line feed (a carriage return before the line feed already removed).
  void handle_line(std::string_view line);
  const std::string& last_diagnostic() const { return last_diagnostic_; }

 private:
  double duration_;
  std::function<void(double)> send_;
  std::string last_diagnostic_;
};

// Splits a byte stream into lines ending at a line feed (a carriage return before it is
// dropped). Each line must be valid UTF-8.
class LineSplitter {
 public:
  // Calls on_line for every line completed by `bytes`. Fails with a system error text for a
  // line that is not valid UTF-8.
  Result<void> feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
  // At the end of the stream: the last line when it had no line feed.
  Result<void> finish(const std::function<void(std::string_view)>& on_line);

 private:
  Result<void> emit(std::string_view line, const std::function<void(std::string_view)>& on_line);
  std::string pending_;
};

// Runs ffmpeg with `args` (written by conversion_args) until it ends, turning its progress
// lines into progress events for a source of `duration` seconds. ffmpeg ends with the shell. On
// failure the output file is gone and the error is the attempt's message. The written file is not
// checked here.
Result<void> run_converter(platform::App& app, const std::filesystem::path& ffmpeg,
                           std::vector<std::string> args, const std::filesystem::path& output,
                           double duration);

// Checks a written file with the output check: its first video stream must be H.264 with a
// width and height other than 0.
Result<void> verify_converted_video(const std::filesystem::path& ffprobe,
                                    const std::filesystem::path& written);

// Writes media store/<new media id>.mp4 from `source` and answers its record. Blocks until
// done; never call it on the window thread. ffmpeg writes "<media id>.part.mp4"; only a file
// that passed the output check is flushed to the disk and renamed to "<media id>.mp4" (a failed
// rename: the system error text alone). No failure leaves either file behind.
Result<DesktopVideo> prepare_video_file(platform::App& app,
                                        const std::filesystem::path& tool_folder,
                                        const std::filesystem::path& media_store,
                                        const std::filesystem::path& source, bool force_encode);

// The command convert_desktop_video: encodes the file at `source_path` anew into the media
// store (even when it could be taken over unchanged). A path with a NUL in it names no file:
// "The original video file is no longer available.", as for any path that is not a file.
Result<DesktopVideo> convert_desktop_video(platform::App& app, std::string source_path);

}  // namespace mervo
