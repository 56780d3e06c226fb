// A reader of the 16-bit PCM WAV files the audio decoding writes, for the tests that check what
// was decoded (Linux suite and Windows suite alike). Header-only, no platform calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace mervo::testing {

struct Wav {
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;  // interleaved
  double seconds() const { return channels && rate ? double(samples.size()) / channels / rate : 0; }
};

namespace wav_detail {
inline uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint16_t le16(const std::string& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
}  // namespace wav_detail

// The file's format and samples; nothing when it is not a whole RIFF/WAVE file with a data chunk.
inline std::optional<Wav> read_wav(const std::filesystem::path& path) {
  using wav_detail::le16;
  using wav_detail::le32;
  std::ifstream in(path, std::ios::binary);
  const std::string b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return {};
  Wav wav;
  bool have_data = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = le32(b, at + 4);
    if (at + 8 + size > b.size()) return {};
    if (id == "fmt ") {
      wav.format = le16(b, at + 8);
      wav.channels = le16(b, at + 10);
      wav.rate = le32(b, at + 12);
      wav.bits = le16(b, at + 22);
    } else if (id == "data") {
      wav.samples.resize(size / 2);
      std::memcpy(wav.samples.data(), b.data() + at + 8, wav.samples.size() * 2);
      have_data = true;
    }
    at += 8 + size + (size & 1);
  }
  if (!have_data) return {};
  return wav;
}

// The largest sample magnitude between two times (seconds).
inline int peak(const Wav& wav, double from, double to) {
  int out = 0;
  const size_t begin = size_t(from * wav.rate) * wav.channels;
  const size_t end = std::min(wav.samples.size(), size_t(to * wav.rate) * wav.channels);
  for (size_t i = begin; i < end; ++i) out = std::max(out, std::abs(int(wav.samples[i])));
  return out;
}

}  // namespace mervo::testing
