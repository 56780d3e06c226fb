// Decoded audio tracks of imported videos: the first audio stream of a stored video decoded by
// ffmpeg into "studio-audio-cache/<cache id>.wav" (48 kHz, stereo, 16-bit PCM), shifted to start
// with the picture and played at a chosen speed; and their removal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_id.h"
#include "bridge/command_table.h"
#include "media/media_tools.h"
#include "platform/app.h"

namespace mervo {

inline constexpr std::string_view kAudioCacheFolder = "studio-audio-cache";
inline constexpr int kDecodedSampleRate = 48000;
// A WAV file of this size or less holds no samples (the header alone).
inline constexpr uint64_t kWavHeaderBytes = 44;
inline constexpr double kMinAudioSpeed = 0.25;
inline constexpr double kMaxAudioSpeed = 4.0;

// The counter of cache ids (media and sound ids have their own).
IdCounter& cache_id_counter();

// Finite and from 0.25 to 4, both included.
bool is_valid_audio_speed(double speed);

// (audio start - video start) in samples at 48 kHz, rounded half away from zero; values beyond
// the range of int64 clamp to its ends and NaN gives 0.
int64_t audio_offset_samples(double audio_start, double video_start);

// The offset of the first audio stream against the first video stream of a start-time probe,
// or "The imported desktop video has no audio track.".
Result<int64_t> audio_offset_from_probe(const ProbeOutput& probe);

// The shortest decimal text that reads back as the same double, never in exponent form and
// without a trailing ".0" (1.25 -> "1.25", 2.0 -> "2").
std::string shortest_decimal(double value);

// The ffmpeg audio filters for an offset and a speed: adelay or atrim + asetpts, then atempo
// steps of 0.5 or 2 and a final factor.
std::vector<std::string> audio_filter_list(int64_t offset_samples, double speed);

// Whether a decoded file of `file_size` bytes that begins with `header` was written to its end:
// a RIFF/WAVE header whose RIFF size is the file size less 8. ffmpeg exits with 0 even when the
// disk fills up before its last write; the cut-off file's header still gives the whole track's
// size. A file of 4 GiB or more cannot give its size there and passes.
bool decoded_wav_complete(std::string_view header, uint64_t file_size);

// Command lines (the arguments after the program).
std::vector<std::string> start_time_probe_args(const std::filesystem::path& video);
std::vector<std::string> audio_decode_args(const std::filesystem::path& video,
                                           const std::vector<std::string>& filters,
                                           const std::filesystem::path& output);

// A decoded file that is cut off (decoded_wav_complete) is deleted and reported as a failed
// decode with ffmpeg's standard error, as for a non-zero exit code.
// A media id or cache id passes its check in either case and names its file in lower case, the
// case in which ids are made (so an upper-case id finds its file where file names keep case).
// The whole preparation on the calling thread: it blocks while the tools run, so the command
// runs on the blocking pool.
Result<std::string> prepare_desktop_audio(platform::App& app, std::string media_id, double speed);

// The other command.
Result<Null> cleanup_desktop_audio(platform::App& app, std::string cache_id);

void add_desktop_audio_commands(CommandTable& table);

}  // namespace mervo
