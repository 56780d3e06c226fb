// Fuzz target: ffprobe's JSON output as the video import reads it, and every decision taken from
// it (the source facts, stream copy, audio copy, bit rate, the audio offset and its filters) and
// the readers of the numbers ffprobe writes as text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/desktop_audio.h"
#include "media/media_tools.h"
#include "media/video_conversion.h"

namespace {

void read_numbers(const std::optional<std::string>& text) {
  if (!text) return;
  (void)mervo::read_decimal(*text);
  (void)mervo::read_frame_rate(*text);
  (void)mervo::read_unsigned(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probe = mervo::read_probe_output(text);
  if (!probe) return 0;
  read_numbers(probe->format.duration);
  read_numbers(probe->format.bit_rate);
  for (const auto& stream : probe->streams) {
    read_numbers(stream.start_time);
    read_numbers(stream.avg_frame_rate);
    read_numbers(stream.bit_rate);
  }
  if (auto facts = mervo::source_facts(*probe)) {
    if (facts->width == 0 || facts->height == 0) __builtin_trap();
    if (!std::isfinite(facts->duration) || facts->duration < 0) __builtin_trap();
    (void)mervo::stream_copy_allowed(*facts, false);
    (void)mervo::audio_copy_allowed(*facts);
    const uint64_t rate = mervo::target_bit_rate(facts->width, facts->height);
    if (rate < 3000000 || rate > 12000000) __builtin_trap();
  }
  if (auto offset = mervo::audio_offset_from_probe(*probe))
    for (double speed : {mervo::kMinAudioSpeed, 1.0, mervo::kMaxAudioSpeed})
      (void)mervo::audio_filter_list(*offset, speed);
  return 0;
}
