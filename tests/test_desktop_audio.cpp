/*
 * Tests the preparation of a video's audio track in three layers. The pure functions are checked
 * with tables: start times become a sample offset, and offset and speed become filters and command
 * lines. The whole command then runs against shell scripts that stand in for ffprobe and ffmpeg,
 * recording their arguments and failing on demand. Last, it runs with the real FFmpeg on generated
 * clips, and the decoded WAV files are measured. Both fixtures lay out the data and resource
 * folders the command looks in, so those paths must change together with the code that reads them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "base/error.h"
#include "bridge/command_table.h"
#include "decoded_wav.h"
#include "dispatch.h"
#include "media/desktop_audio.h"
#include "media_clips.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::peak;
using testing::read_file;
using testing::read_wav;
using testing::Wav;
using testing::write_file;

// A valid id is 32 hexadecimal characters. The tests make their invalid ids by changing this one.
const std::string kId = "0123456789abcdef0123456789abcdef";
const fs::path kRealTools = testing::real_tool_folder();

// ---- the pure parts ----

TEST(AudioFilterList, Examples) {
  // A positive offset delays the sound, a negative one trims it, and 0 adds no filter. The shift
  // stands before atempo because it counts samples at the original speed. One atempo step here
  // stays between 0.5 and 2, so other speeds are split: 0.3 is 0.5 times 0.6, and 2.5 is 2 times
  // 1.25. A speed as near to 1 as 1.00005 needs no filter, while 1.0002 does. The lowest int64_t
  // has no positive counterpart in that type, so its size must be formed without signed negation.
  struct Case {
    int64_t offset;
    double speed;
    std::vector<std::string> filters;
  };
  const Case cases[] = {
      {0, 1.0, {}},
      {0, 1.00005, {}},
      {0, 0.25, {"atempo=0.5", "atempo=0.5"}},
      {0, 0.3, {"atempo=0.5", "atempo=0.6"}},
      {0, 0.75, {"atempo=0.75"}},
      {0, 2.5, {"atempo=2", "atempo=1.25"}},
      {0, 4.0, {"atempo=2", "atempo=2"}},
      {0, 2.0, {"atempo=2"}},
      {0, 1.0002, {"atempo=1.0002"}},
      {1024, 1.0, {"adelay=delays=1024S:all=1"}},
      {-504, 2.0, {"atrim=start_sample=504", "asetpts=PTS-STARTPTS", "atempo=2"}},
      {std::numeric_limits<int64_t>::min(),
       1.0,
       {"atrim=start_sample=9223372036854775808", "asetpts=PTS-STARTPTS"}},
      {std::numeric_limits<int64_t>::max(), 1.0, {"adelay=delays=9223372036854775807S:all=1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audio_filter_list(c.offset, c.speed), c.filters) << c.offset << " " << c.speed;
}

TEST(AudioFilterList, ShortestDecimal) {
  // The text must be the shortest that reads back as the same double, and must never use an
  // exponent: 1e-7 is written out as 0.0000001.
  const std::pair<double, std::string_view> cases[] = {
      {1.25, "1.25"},
      {2.0, "2"},
      {0.6, "0.6"},
      {0.5, "0.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-7, "0.0000001"},
      {123456789.0, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(shortest_decimal(value), text);
    // Guards the table itself: each expected text has to give back its exact value.
    EXPECT_EQ(std::stod(std::string(text)), value);
  }
}

TEST(AudioOffset, RoundsHalfAwayFromZeroAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double audio, video;
    int64_t samples;
  };
  // The offset is audio start minus video start, times 48000: 0.021333 s gives 1023.984, rounded
  // to 1024, and a video start of 0.0105 s gives -504. Half a sample rounds away from zero in both
  // directions. Values beyond int64_t stop at its limits, since converting them directly is
  // undefined. Infinity minus infinity is not a number, and that counts as no shift.
  const Case cases[] = {
      {0.5, 0, 24000},
      {0.021333, 0, 1024},
      {0, 0.0105, -504},
      {0.5 / 48000, 0, 1},
      {-0.5 / 48000, 0, -1},
      {0.4 / 48000, 0, 0},
      {1e300, 0, std::numeric_limits<int64_t>::max()},
      {-1e300, 0, std::numeric_limits<int64_t>::min()},
      {inf, 0, std::numeric_limits<int64_t>::max()},
      {0, inf, std::numeric_limits<int64_t>::min()},
      {inf, inf, 0},
      {nan, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audio_offset_samples(c.audio, c.video), c.samples) << c.audio << " " << c.video;
}

// Builds one probed stream; std::nullopt stands for a field that is absent from the probe's
// answer.
ProbeStream stream(std::optional<std::string> type, std::optional<std::string> start) {
  ProbeStream s;
  s.codec_type = std::move(type);
  s.start_time = std::move(start);
  return s;
}

TEST(AudioOffset, FromTheProbesStreams) {
  struct Case {
    std::vector<ProbeStream> streams;
    Result<int64_t> offset;
  };
  const std::string no_audio = "The imported desktop video has no audio track.";
  // Types are compared exactly, so "Audio" is not an audio stream. In the case with four streams,
  // only 0.1 and 0.2 count, which gives -0.1 s or -4800 samples; the later 5 and 7 are ignored.
  const Case cases[] = {
      {{stream("video", "0.000000"), stream("audio", "0.500000")}, 24000},
      // No start time on the audio stream: no shift, however late the picture starts.
      {{stream("video", "1.500000"), stream("audio", std::nullopt)}, 0},
      {{stream("video", "1.500000"), stream("audio", "N/A")}, 0},
      // No picture (or no usable start of it): the picture starts at 0.
      {{stream("audio", "0.500000")}, 24000},
      {{stream("video", "N/A"), stream("audio", "0.25")}, 12000},
      {{stream(std::nullopt, "9"), stream("audio", "0.25")}, 12000},
      // The first stream of each type counts.
      {{stream("audio", "0.1"), stream("video", "0.2"), stream("video", "5"), stream("audio", "7")},
       -4800},
      {{stream("Audio", "1"), stream("video", "0")}, std::unexpected(no_audio)},
      {{}, std::unexpected(no_audio)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ProbeOutput probe;
    probe.streams = cases[i].streams;
    EXPECT_EQ(audio_offset_from_probe(probe), cases[i].offset) << "case " << i;
  }
}

// Each argument is one element of the list, so the space in "a b.mp4" needs no quoting. The
// filters are joined by commas into one -af value placed between input and output options, and
// with no filters the -af is left out as well. The output path must stay last, because the fake
// ffmpeg below writes to its last argument.
TEST(AudioCommandLines, ExactArguments) {
  EXPECT_EQ(
      start_time_probe_args("/m/a b.mp4"),
      (std::vector<std::string>{"-v", "error", "-show_entries", "stream=codec_type,start_time",
                                "-of", "json", "/m/a b.mp4"}));
  const std::vector<std::string> head{"-hide_banner",
                                      "-y",
                                      "-loglevel",
                                      "error",
                                      "-protocol_whitelist",
                                      "file,crypto,data",
                                      "-i",
                                      "/m/v.mp4",
                                      "-map",
                                      "0:a:0",
                                      "-vn",
                                      "-ac",
                                      "2",
                                      "-ar",
                                      "48000"};
  const std::vector<std::string> tail{"-c:a", "pcm_s16le", "-f", "wav", "/c/o.wav"};
  auto without = head;
  without.insert(without.end(), tail.begin(), tail.end());
  EXPECT_EQ(audio_decode_args("/m/v.mp4", {}, "/c/o.wav"), without);
  auto with = head;
  with.push_back("-af");
  with.push_back("adelay=delays=5S:all=1,atempo=2");
  with.insert(with.end(), tail.begin(), tail.end());
  EXPECT_EQ(audio_decode_args("/m/v.mp4", {"adelay=delays=5S:all=1", "atempo=2"}, "/c/o.wav"),
            with);
}

TEST(DecodedWav, CompleteOnlyWhenTheHeaderGivesTheFileSize) {
  // Builds the first 12 bytes of a WAV file. The size is written lowest byte first, as RIFF
  // requires, whatever the byte order of the machine.
  auto header = [](uint32_t riff_size, std::string_view form = "WAVE") {
    std::string h = "RIFF";
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((riff_size >> (8 * i)) & 0xff));
    return h + std::string(form);
  };
  // The RIFF size leaves out the first 8 bytes, so a whole file of 192590 bytes says 192582. The
  // wrong-tag rows use 192 for a file of 200 bytes, so the size fits and only the tag can refuse
  // them. A size field of 0xFFFFFFFF is at its limit and says nothing about the real length, so
  // such a file is accepted.
  const struct {
    const char* what;
    std::string header;
    uint64_t size;
    bool complete;
  } cases[] = {
      {"whole", header(192582), 192590, true},
      {"cut off", header(192582), 65536, false},
      {"longer than said", header(100), 200, false},
      {"not RIFF", "RIFX" + header(192).substr(4), 200, false},
      {"not WAVE", header(192, "AVI "), 200, false},
      {"short header", "RIFF", 200, false},
      {"4 GiB and more cannot tell", header(0xFFFFFFFF), 1ull << 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded_wav_complete(c.header, c.size), c.complete);
  }
}

// Both ids get the same time, so the clock cannot tell them apart. The first 16 characters must
// agree, which leaves the difference to the rest of the id.
TEST(CacheIds, SameInstantStillDiffers) {
  const auto now = std::chrono::system_clock::now();
  auto a = make_unique_id(cache_id_counter(), now);
  auto b = make_unique_id(cache_id_counter(), now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->substr(0, 16), b->substr(0, 16));
}

// ---- the command, with fake tools ----

void write_script(const fs::path& path, std::string_view body) {
  write_file(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
  // Without the execute permission the script could not be started as a tool.
  fs::permissions(path, fs::perms::owner_all);
}

// The members are public because the arrange functions in FailureTable change them from outside
// the class. Those functions run after SetUp(), each spoiling one part of a working setup.
class PrepareWithFakeTools : public ::testing::Test {
 public:
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  fs::path data = tmp.path() / "data" / "com.mervo.studio";
  fs::path tools = tmp.path() / "resources" / "desktop-resources" / "ffmpeg" / "bin";
  fs::path cache = data / "studio-audio-cache";
  fs::path video = data / "studio-media" / (kId + ".mp4");

  // The working state: a stored video, both streams starting at 0 and an ffmpeg that writes a
  // complete file of 1000 bytes. FailureTable calls this again for each case, so it must rebuild
  // everything it needs.
  void SetUp() override {
    write_file(video, "not really a video");
    probe_prints(R"({"streams":[{"codec_type":"video","start_time":"0.000000"},)"
                 R"({"codec_type":"audio","start_time":"0.000000"}]})");
    ffmpeg_writes(1000);
  }
  // ffprobe records its arguments and prints `json`.
  void probe_prints(const std::string& json) {
    // The JSON goes through a file, so its quotes never have to be escaped for the shell.
    write_file(tmp.path() / "probe.json", json);
    write_script(tools / "ffprobe", fmt::format("printf '%s\\n' \"$@\" > '{0}/probe-args'\n"
                                                "cat '{0}/probe.json'",
                                                tmp.path().string()));
  }
  // ffmpeg records its arguments and writes `bytes` bytes into its last argument: a WAV header
  // that gives the size of `promised` bytes (the size written when 0), then zeros.
  void ffmpeg_writes(int bytes, std::string_view then = "exit 0", uint32_t promised = 0) {
    // A promised size larger than bytes gives a file that looks cut off. For 1000 bytes the header
    // says 992, which the script prints as the octal escapes 340, 003, 000 and 000.
    const uint32_t riff = (promised ? promised : static_cast<uint32_t>(bytes)) - 8;
    // The empty for loop leaves the last argument in $last. The header and the zeros together are
    // longer than wanted, so the second head cuts the file to exactly the requested size. The
    // extra command runs last, and its exit status becomes that of the tool.
    write_script(tools / "ffmpeg",
                 fmt::format("printf '%s\\n' \"$@\" > '{}/ffmpeg-args'\n"
                             "for last; do :; done\n"
                             "{{ printf 'RIFF\\{:03o}\\{:03o}\\{:03o}\\{:03o}WAVE'; "
                             "head -c {} /dev/zero; }} | head -c {} > \"$last\"\n{}",
                             tmp.path().string(), riff & 0xff, (riff >> 8) & 0xff,
                             (riff >> 16) & 0xff, riff >> 24, bytes, bytes, then));
  }
  std::vector<std::string> recorded(std::string_view name) {
    std::vector<std::string> lines;
    std::string text = read_file(tmp.path() / name);
    size_t start = 0;
    // Each argument was written with a newline after it, so text after the last newline is not a
    // line and is dropped.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }
  std::vector<fs::path> cache_files() {
    std::vector<fs::path> out;
    // A cache folder that does not exist counts as empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) out.push_back(e.path().filename());
    return out;
  }
};

// Every refused call also has a speed that is not a number. If the speed were checked first, the
// message would be about the speed. The ids are too short, too long, not hexadecimal, empty, and
// 32 bytes long with one byte outside ASCII.
TEST_F(PrepareWithFakeTools, IdIsCheckedBeforeSpeed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string invalid = "The desktop video reference is invalid.";
  for (const std::string& id :
       {kId.substr(1), kId + "0", "g" + kId.substr(1), std::string(), kId.substr(0, 31) + "\xc3"})
    EXPECT_EQ(prepare_desktop_audio(app, id, nan).error().message, invalid) << id;
  // An upper-case id passes the check and finds its video, which is named in lower case: the
  // same id finds the same file on every system.
  std::string upper = kId;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto track = prepare_desktop_audio(app, upper, 1.0);
  ASSERT_TRUE(track) << track.error();
  // The video path is the last argument of the probe, so this shows which file was opened.
  EXPECT_EQ(recorded("probe-args").back(), video.string());
  // Mixed case too; a file named in upper case is not the stored video.
  fs::remove(video);
  write_file(data / "studio-media" / (upper + ".mp4"), "x");
  EXPECT_EQ(prepare_desktop_audio(app, kId.substr(0, 16) + upper.substr(16), 1.0).error().message,
            "The imported desktop video is no longer available.");
}

// Tries values just outside both limits and then the limits themselves, which are allowed. NaN
// needs its own case: every ordered comparison with it is false, so a test for "below 0.25 or
// above 4" alone would let it through.
TEST_F(PrepareWithFakeTools, SpeedBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string refused = "Audio speed must be between 0.25× and 4×.";
  for (double speed :
       {0.2499, 4.0001, std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0.0, -1.0})
    EXPECT_EQ(prepare_desktop_audio(app, kId, speed).error(), refused) << speed;
  for (double speed : {0.25, 4.0}) EXPECT_TRUE(prepare_desktop_audio(app, kId, speed)) << speed;
}

TEST_F(PrepareWithFakeTools, RunsTheToolsWithTheirExactArguments) {
  // Speed 1.00005 and no shift: no filter, so no "-af" at all.
  auto id = prepare_desktop_audio(app, kId, 1.00005);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(is_unique_id(*id));
  // The returned id is the file's name in the cache without its extension; the caller gets no
  // path.
  const fs::path output = cache / (*id + ".wav");
  EXPECT_EQ(fs::file_size(output), 1000u);
  EXPECT_EQ(recorded("probe-args"), start_time_probe_args(video));
  EXPECT_EQ(recorded("ffmpeg-args"), audio_decode_args(video, {}, output));
  const auto args = recorded("ffmpeg-args");
  EXPECT_EQ(std::count(args.begin(), args.end(), "-af"), 0);

  // The audio now starts 0.021333 s late, which is 1024 samples, and speed 2.5 needs two atempo
  // steps. Delay and tempo must arrive in one filter list, in that order.
  probe_prints(R"({"streams":[{"codec_type":"video","start_time":"0"},)"
               R"({"codec_type":"audio","start_time":"0.021333"}]})");
  auto shifted = prepare_desktop_audio(app, kId, 2.5);
  ASSERT_TRUE(shifted) << shifted.error();
  // A second preparation of the same video gets its own file and does not overwrite the first.
  EXPECT_NE(*shifted, *id);
  EXPECT_EQ(recorded("ffmpeg-args"),
            audio_decode_args(video, {"adelay=delays=1024S:all=1", "atempo=2", "atempo=1.25"},
                              cache / (*shifted + ".wav")));
}

TEST_F(PrepareWithFakeTools, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(PrepareWithFakeTools&)> arrange;
    std::string error;  // exact, or a lead-in followed by a system error text: "...{os}"
  };
  // The text becomes the format of the shell's printf, so its \n sequences turn into real line
  // breaks. The message is expected without surrounding blanks, and when nothing else is left it
  // ends in a full stop instead of a colon and an empty detail. The inner function copies err
  // because it runs after this one has returned.
  auto probe_fails = [](std::string err) {
    return [err](PrepareWithFakeTools& t) {
      write_script(t.tools / "ffprobe", fmt::format("printf '{}' >&2\nexit 1", err));
    };
  };
  const Case cases[] = {
      {"probe fails", probe_fails("  moov atom not found\\n\\n"),
       "Could not inspect the imported video audio: moov atom not found"},
      {"probe fails quietly", probe_fails(" \\n"), "Could not inspect the imported video audio."},
      {"probe cannot start",
       [](auto& t) { fs::permissions(t.tools / "ffprobe", fs::perms::owner_read); },
       "Could not inspect the imported video audio: {os}"},
      {"probe unreadable", [](auto& t) { t.probe_prints(R"({"streams":[{"codec_type":1}]})"); },
       "Could not read imported video timestamps: streams[0]: codec_type: expected a string"},
      {"no audio", [](auto& t) { t.probe_prints(R"({"streams":[{"codec_type":"video"}]})"); },
       "The imported desktop video has no audio track."},
      {"decode fails",
       [](auto& t) { t.ffmpeg_writes(500, "printf ' bad\\377 input\\n' >&2; exit 3"); },
       "Could not decode the imported video audio: bad\xef\xbf\xbd input"},
      {"decode fails quietly", [](auto& t) { t.ffmpeg_writes(500, "exit 1"); },
       "Could not decode the imported video audio."},
      {"decode cannot start",
       [](auto& t) { fs::permissions(t.tools / "ffmpeg", fs::perms::owner_read); },
       "Could not decode the imported video audio: {os}"},
      // ffmpeg exits with 0 when the disk fills up before its last write.
      {"cut off by a full disk",
       [](auto& t) {
         // The tool exits with 0, so its status shows no failure. The header promises 192590 bytes
         // while the file has 65536, and that mismatch is what has to turn the result into an
         // error carrying the tool's own words.
         t.ffmpeg_writes(65536, "printf 'Error writing trailer of o.wav: File too large\\n' >&2",
                         192590);
       },
       "Could not decode the imported video audio: Error writing trailer of o.wav: File too "
       "large"},
      {"header only", [](auto& t) { t.ffmpeg_writes(44); },
       "The decoded desktop audio file is empty."},
      {"nothing written", [](auto& t) { write_script(t.tools / "ffmpeg", "exit 0"); },
       "The decoded desktop audio file is empty."},
      {"video gone", [](auto& t) { fs::remove(t.video); },
       "The imported desktop video is no longer available."},
      {"video is a folder",
       [](auto& t) {
         // The file has to go first, because a folder cannot be created where a file of that name
         // exists.
         fs::remove(t.video);
         fs::create_directories(t.video);
       },
       "The imported desktop video is no longer available."},
      {"tools missing", [](auto& t) { fs::remove(t.tools / "ffprobe"); },
       "The offline video converter is missing from this installation."},
      {"no app data folder", [](auto& t) { t.app.app_data_error = "no home folder"; },
       "no home folder"},
      {"cache folder blocked", [](auto& t) { write_file(t.cache, "a file"); }, "{os}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture object, so what one case removed, blocked or made unstartable
    // would still be there in the next. Both trees are deleted and built again.
    fs::remove_all(data);
    fs::remove_all(tools);
    SetUp();
    // SetUp() does not touch this field, so an error set by an earlier case has to be cleared
    // here.
    app.app_data_error.reset();
    c.arrange(*this);
    auto r = prepare_desktop_audio(app, kId, 1.0);
    ASSERT_FALSE(r) << *r;
    // The wording of a system error depends on the platform, so only the text before the four
    // characters of {os} is compared, followed by a search for the error number's label. For a
    // bare {os} the lead is empty and the label alone decides.
    if (c.error.ends_with("{os}")) {
      const std::string lead = c.error.substr(0, c.error.size() - 4);
      EXPECT_TRUE(r.error().message.starts_with(lead)) << r.error().message;
      EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Nothing is left in the cache folder.
    if (fs::is_directory(cache)) {
      // A failed decode may already have written part of its output, so the file must be removed
      // on that path too. The blocked case is skipped because its cache path is a file.
      EXPECT_EQ(cache_files(), std::vector<fs::path>{});
    }
  }
}

// Records the thread the work reaches the path service on.
class ThreadRecordingApp : public testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  Result<fs::path> app_data_dir() const override {
    seen = std::this_thread::get_id();
    return FakeApp::app_data_dir();
  }
  // Mutable because app_data_dir() is const and still has to store the thread.
  mutable std::thread::id seen;
};

TEST(PrepareDesktopAudio, WorksInABlockingTaskAndAnswersThroughTheTable) {
  testing::TempDir tmp;
  ThreadRecordingApp app(tmp.path());
  CommandTable table;
  add_desktop_audio_commands(table);
  // Waits for the answer, so the reads of app.seen further down come after the work has finished.
  auto call = [&](std::string command, std::string args) {
    return testing::dispatch_and_wait(table, app, std::move(command), std::move(args));
  };
  // The table runs the preparation on the blocking pool, never on the calling thread.
  auto gone = call("prepare_desktop_audio", fmt::format(R"({{"mediaId":"{}","speed":1}})", kId));
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.body, "The imported desktop video is no longer available.");
  // A default thread id belongs to no thread. Without this check the next one would also pass if
  // the path service had never been called.
  EXPECT_NE(app.seen, std::thread::id());
  EXPECT_NE(app.seen, std::this_thread::get_id());

  auto refused = call("prepare_desktop_audio", fmt::format(R"({{"mediaId":"{}","speed":9}})", kId));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "Audio speed must be between 0.25× and 4×.");
  auto missing = call("prepare_desktop_audio", fmt::format(R"({{"mediaId":"{}"}})", kId));
  EXPECT_FALSE(missing.ok);
  // Only the argument's name is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(missing.body.find("speed"), std::string::npos);
  auto cleaned = call("cleanup_desktop_audio", fmt::format(R"({{"cacheId":"{}"}})", kId));
  EXPECT_TRUE(cleaned.ok);
  // Success without a value is answered as JSON null. The id was never prepared, so this also
  // shows that a missing track is no error.
  EXPECT_EQ(cleaned.body, "null");
}

TEST(CleanupDesktopAudio, DeletesAndForgivesMissingFiles) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const fs::path cache = tmp.path() / "data" / "com.mervo.studio" / "studio-audio-cache";
  // The id with "../" is still 32 characters long, so only the check of each character can refuse
  // it; the length alone would pass.
  for (const std::string& id :
       {kId.substr(1), kId + "a", "../" + kId.substr(3), "z" + kId.substr(1)})
    EXPECT_EQ(cleanup_desktop_audio(app, id).error().message,
              "The desktop audio cache reference is invalid.");
  // Never prepared, and no cache folder at all: success, and the folder is not created.
  EXPECT_TRUE(cleanup_desktop_audio(app, kId));
  EXPECT_FALSE(fs::exists(cache));

  write_file(cache / (kId + ".wav"), "RIFF");
  write_file(cache / "other.wav", "RIFF");
  EXPECT_TRUE(cleanup_desktop_audio(app, kId));
  EXPECT_FALSE(fs::exists(cache / (kId + ".wav")));
  // Cleanup removes the named track only and leaves other files in the folder alone.
  EXPECT_TRUE(fs::exists(cache / "other.wav"));
  EXPECT_TRUE(cleanup_desktop_audio(app, kId));  // already deleted

  // A cache id in upper case removes the track of the same id.
  write_file(cache / (kId + ".wav"), "RIFF");
  std::string upper = kId;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(cleanup_desktop_audio(app, upper));
  EXPECT_FALSE(fs::exists(cache / (kId + ".wav")));

  // Something that cannot be removed.
  write_file(cache / (kId + ".wav") / "inside", "x");
  // The track's path is now a folder with a file inside, which cannot be removed the way a file
  // is. This has to be reported, unlike a track that is merely missing.
  auto failed = cleanup_desktop_audio(app, kId);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Could not remove temporary decoded audio: "))
      << failed.error();
  EXPECT_NE(failed.error().message.find("(os error "), std::string::npos) << failed.error().message;

  // With no data folder the service's own message comes through unchanged, without the lead-in
  // used for a failed removal.
  app.app_data_error = "no home folder";
  EXPECT_EQ(cleanup_desktop_audio(app, kId).error().message, "no home folder");
}

// ---- the command, with the real FFmpeg on generated clips (media_clips.h) ----

class PrepareWithRealFfmpeg : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  fs::path data = tmp.path() / "data" / "com.mervo.studio";
  fs::path cache = data / "studio-audio-cache";

  // The real tools are linked in two levels above their own folder, so that ffmpeg/bin is found
  // below desktop-resources as in an installation. The resources folder must exist before the link
  // can be made in it.
  void SetUp() override {
    fs::create_directories(tmp.path() / "resources");
    fs::create_directory_symlink(kRealTools.parent_path().parent_path(),
                                 tmp.path() / "resources" / "desktop-resources");
  }
  // Stores a clip under a media id of its own.
  std::string store(const std::string& clip) {
    // The counter is static, so ids do not repeat between tests in one process. Padding to 32
    // hexadecimal digits gives them the form the id check wants: the first is 31 zeros and a 1.
    static int n = 0;
    const std::string id = fmt::format("{:032x}", ++n);
    fs::create_directories(data / "studio-media");
    // A link, not a copy. Writing through the stored path would change the clip that other tests
    // use.
    fs::create_symlink(testing::clip(clip), data / "studio-media" / (id + ".mp4"));
    return id;
  }
  // Repeats the command's probing and filter steps on the clip itself without decoding, so a test
  // can tell a wrong filter list from a wrong decoded result.
  std::vector<std::string> filters_for(const std::string& clip, double speed) {
    auto probed = run_tool(ffprobe_path(kRealTools), start_time_probe_args(testing::clip(clip)));
    EXPECT_TRUE(probed && probed->exit_code == 0);
    auto probe = read_probe_output(probed->out);
    EXPECT_TRUE(probe) << probe.error();
    auto offset = audio_offset_from_probe(*probe);
    EXPECT_TRUE(offset) << offset.error();
    return audio_filter_list(offset.value_or(0), speed);
  }
  // Prepares a track and reads it back. The checks are EXPECT because an ASSERT cannot be used in
  // a function that returns a value; on failure an empty Wav is returned, and the caller's
  // measurements fail as well.
  Wav decode(const std::string& media_id, double speed) {
    auto cache_id = prepare_desktop_audio(app, media_id, speed);
    EXPECT_TRUE(cache_id) << cache_id.error();
    if (!cache_id) return {};
    auto wav = read_wav(cache / (*cache_id + ".wav"));
    EXPECT_TRUE(wav) << "not a WAV file";
    if (!wav) return {};
    EXPECT_EQ(wav->format, 1);  // PCM
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->rate, 48000u);
    EXPECT_EQ(wav->bits, 16);
    return *wav;
  }
};

// The sound starts 0.5 s late, or 24000 samples at 48000 per second. The result is half a second
// of silence and then 1 s of sound, 1.5 s in all. The measured windows stop at 0.49 and begin
// again at 0.55 to stay clear of the edge.
TEST_F(PrepareWithRealFfmpeg, LateAudioIsDelayed) {
  EXPECT_EQ(filters_for("late_audio", 1.0), std::vector<std::string>{"adelay=delays=24000S:all=1"});
  const Wav wav = decode(store("late_audio"), 1.0);
  EXPECT_NEAR(wav.seconds(), 1.5, 0.01);
  EXPECT_EQ(peak(wav, 0, 0.49), 0);
  EXPECT_GT(peak(wav, 0.55, 1.45), 1000);
}

// The sound starts half a second before the picture, so 24000 samples are cut from its front and
// 0.5 s remains. The peak is measured from 0 because no silence may be left there.
TEST_F(PrepareWithRealFfmpeg, EarlyAudioIsTrimmed) {
  EXPECT_EQ(filters_for("early_audio", 1.0),
            (std::vector<std::string>{"atrim=start_sample=24000", "asetpts=PTS-STARTPTS"}));
  const Wav wav = decode(store("early_audio"), 1.0);
  EXPECT_NEAR(wav.seconds(), 0.5, 0.01);
  EXPECT_GT(peak(wav, 0, 0.45), 1000);
}

TEST_F(PrepareWithRealFfmpeg, FirstAudioStreamAtEachSpeed) {
  // The first audio stream is stream 1 (after the picture) and lasts 1 s; the second, 0.5 s.
  const std::string id = store("two_audio");
  // The first stream lasts 1 s, so speed 0.5 should give 2 s and speed 4 a quarter of a second.
  // Taking the second stream would halve each length, far outside the tolerance, which shrinks
  // with the speed too.
  for (double speed : {1.0, 0.5, 2.0, 4.0}) {
    SCOPED_TRACE(speed);
    const Wav wav = decode(id, speed);
    EXPECT_NEAR(wav.seconds(), 1.0 / speed, 0.03 / speed);
    EXPECT_GT(peak(wav, 0, wav.seconds()), 1000);
  }
}

TEST_F(PrepareWithRealFfmpeg, VideoWithoutAudio) {
  EXPECT_EQ(prepare_desktop_audio(app, store("no_audio"), 1.0).error().message,
            "The imported desktop video has no audio track.");
  std::error_code ec;
  // is_empty with an error code answers false for a missing folder, so the second half accepts a
  // cache that was never created.
  EXPECT_TRUE(fs::is_empty(cache, ec) || !fs::exists(cache));
}

TEST_F(PrepareWithRealFfmpeg, BrokenStoredVideo) {
  const std::string id = store("late_audio");
  const fs::path stored = data / "studio-media" / (id + ".mp4");
  // The link is removed first; otherwise the write below would go through it into the shared clip.
  fs::remove(stored);
  write_file(stored, "this is not a video");
  auto r = prepare_desktop_audio(app, id, 1.0);
  ASSERT_FALSE(r);
  // The detail after the lead-in is the real tool's own wording, so only the beginning is
  // compared.
  EXPECT_TRUE(r.error().message.starts_with("Could not inspect the imported video audio: "))
      << r.error().message;
}

}  // namespace
}  // namespace mervo
