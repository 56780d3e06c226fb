/*
 * Checks the conversion of a chosen video into an H.264 MP4 in a media store, from single
 * decisions up to the whole command. The first tests pass hand-written probe documents, encoder
 * listings and progress lines straight to the deciding functions. The later ones run
 * prepare_video_file and then convert_desktop_video on clips, through ScriptedTools, which records
 * the ffmpeg conversions and can replace the listing, an encoder's outcome or a probe answer.
 * Scripting must therefore come before the call it is to affect, and recorded calls add up over
 * several runs with the same tools. Tests that write files work below their own TempDir.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "dispatch.h"
#include "media/media_store.h"
#include "media/video_conversion.h"
#include "media_clips.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::clip;
using testing::has_sequence;
using testing::ScriptedTools;
using testing::stored_files;
using Strings = std::vector<std::string>;

// Returns the payloads in the order they were sent. It also checks that the app emitted nothing
// but progress events, since another event name fails the calling test. A payload that is not a
// number is reported with its text before the conversion to double is tried.
std::vector<double> progress_values(const testing::FakeApp& app) {
  std::vector<double> values;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.name, kConvertProgressEvent);
    auto j = nlohmann::json::parse(e.payload);
    EXPECT_TRUE(j.is_number()) << e.payload;
    values.push_back(j.get<double>());
  }
  return values;
}

// A document that cannot be read is reported as a failure and replaced by an empty ProbeOutput, so
// the caller goes on without dereferencing an error. A fatal ASSERT is not possible here because
// the function returns a value.
ProbeOutput probe_doc(std::string_view json) {
  auto probe = read_probe_output(json);
  EXPECT_TRUE(probe) << probe.error();
  return probe ? *probe : ProbeOutput{};
}

// ---- decisions ----

TEST(SourceFacts, StreamCopyRules) {
  // A copyable H.264 stream; each case changes one thing.
  const std::string base_video =
      R"("codec_type": "video", "codec_name": "h264", "pix_fmt": "yuv420p", "width": 1920,
         "height": 1080, "avg_frame_rate": "30000/1001")";
  // Bit rate cases. The limit includes 12000000 itself, and one bit more refuses the copy. The
  // container's rate counts only when the stream has no bit_rate key: with "N/A" on the stream,
  // the container's 99000000 is not consulted and the copy stays allowed, just as when no rate is
  // known at all.
  const struct {
    const char* name;
    // Has to begin with a comma when not empty, because it is pasted directly after the last key
    // of base_video.
    std::string video_extra;  // more keys of the video stream
    std::string format;
    bool force;
    bool copy;
  } cases[] = {
      {"stream bit rate 8000000", R"(, "bit_rate": "8000000")", "{}", false, true},
      {"stream bit rate 12000000", R"(, "bit_rate": "12000000")", "{}", false, true},
      {"stream bit rate 12000001", R"(, "bit_rate": "12000001")", "{}", false, false},
      {"container bit rate above", "", R"({"bit_rate": "12000001"})", false, false},
      {"stream rate wins over container", R"(, "bit_rate": "8000000")",
       R"({"bit_rate": "99000000"})", false, true},
      {"no bit rate anywhere", "", "{}", false, true},
      {"unreadable bit rate", R"(, "bit_rate": "N/A")", R"({"bit_rate": "99000000"})", false, true},
      {"forced", "", "{}", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first case this yields one stream object ending in "bit_rate": "8000000", followed
    // by an empty format object.
    auto probe = probe_doc(R"({"streams": [{)" + base_video + c.video_extra + R"(}], "format": )" +
                           c.format + "}");
    auto facts = source_facts(probe);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(stream_copy_allowed(*facts, c.force), c.copy);
  }

  // Changes to the stream itself.
  const struct {
    const char* name;
    const char* codec;
    const char* pix_fmt;
    int width, height;
    const char* rate;
    bool copy;
  } streams[] = {
      {"30/1", "h264", "yuv420p", 1920, 1080, "30/1", true},
      {"25/1 small", "h264", "yuv420p", 320, 240, "25/1", true},
      {"1920x1088", "h264", "yuv420p", 1920, 1088, "30/1", false},
      {"1080x1920 portrait", "h264", "yuv420p", 1080, 1920, "30/1", false},
      {"2560x1080", "h264", "yuv420p", 2560, 1080, "30/1", false},
      {"60 fps", "h264", "yuv420p", 1920, 1080, "60/1", false},
      {"30.01 fps", "h264", "yuv420p", 1920, 1080, "3001/100", false},
      {"0/0", "h264", "yuv420p", 1920, 1080, "0/0", false},
      {"hevc", "hevc", "yuv420p", 1920, 1080, "30/1", false},
      {"H264 upper case", "H264", "yuv420p", 1920, 1080, "30/1", false},
      {"10-bit", "h264", "yuv420p10le", 1920, 1080, "30/1", false},
      {"yuvj420p", "h264", "yuvj420p", 1920, 1080, "30/1", false},
  };
  // The width and height limits are separate: 1920x1080 passes, while 1920x1088, 2560x1080 and
  // even the turned 1080x1920 do not. The frame rate may be 30 but not 3001/100 = 30.01, and 0/0
  // counts as no usable rate. Codec and pixel format must match exactly, so "H264", yuvj420p and
  // the 10-bit format all need encoding.
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    // Doubled braces are literal JSON braces to fmt, and the single pairs take the values. The
    // document has no "format" key, so these cases also need the reader to accept its absence.
    auto probe = probe_doc(fmt::format(
        R"({{"streams": [{{"codec_type": "video", "codec_name": "{}", "pix_fmt": "{}",
            "width": {}, "height": {}, "avg_frame_rate": "{}"}}]}})",
        s.codec, s.pix_fmt, s.width, s.height, s.rate));
    auto facts = source_facts(probe);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(stream_copy_allowed(*facts, false), s.copy);
  }
  // No frame rate at all.
  auto probe = probe_doc(R"({"streams": [{"codec_type": "video", "codec_name": "h264",
                             "pix_fmt": "yuv420p", "width": 64, "height": 64}]})");
  // A missing bit rate permits the copy, but a missing frame rate forbids it, although everything
  // else about this 64x64 stream would be copyable.
  EXPECT_FALSE(stream_copy_allowed(*source_facts(probe), false));
}

TEST(SourceFacts, VideoDimensionsDurationAndAudio) {
  const struct {
    const char* doc;
    std::string error;
  } refused[] = {
      {R"({"streams": []})", "The selected file does not contain a video stream."},
      {R"({"streams": [{"codec_type": "audio", "codec_name": "aac"}]})",
       "The selected file does not contain a video stream."},
      {R"({"streams": [{"codec_name": "h264", "width": 64, "height": 64}]})",
       "The selected file does not contain a video stream."},
      {R"({"streams": [{"codec_type": "video", "width": 64}]})",
       "The selected video has invalid dimensions."},
      {R"({"streams": [{"codec_type": "video", "width": 0, "height": 64}]})",
       "The selected video has invalid dimensions."},
      {R"({"streams": [{"codec_type": "video", "width": 64, "height": null}]})",
       "The selected video has invalid dimensions."},
  };
  // Finding the stream comes before checking its size. A stream without codec_type is not taken
  // for video even with an H.264 codec name and a valid size. Once a video stream is found, a
  // missing, zero or null dimension all lead to the same message.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.doc);
    auto facts = source_facts(probe_doc(c.doc));
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error().message, c.error);
  }

  const struct {
    // Pasted into the document as raw JSON, so the inner quotes make it a string and null stays a
    // JSON null.
    const char* duration;
    double expected;
  } durations[] = {{"\"12.345000\"", 12.345}, {"\"0\"", 0}, {"\"-3\"", 0}, {"\"N/A\"", 0},
                   {"\"1e999\"", 0},          {"null", 0},  {"\" 5\"", 0}, {"\"7\"", 7}};
  // A duration that cannot be used becomes 0 instead of an error, so the file can still be
  // converted. That covers negative values, "N/A", "1e999", which is too large for a double, and "
  // 5", whose leading space is not skipped.
  for (const auto& d : durations) {
    SCOPED_TRACE(d.duration);
    auto facts = source_facts(
        probe_doc(fmt::format(R"({{"streams": [{{"codec_type": "video", "width": 2, "height": 2}}],
                        "format": {{"duration": {}}}}})",
                              d.duration)));
    ASSERT_TRUE(facts);
    // The comparison is exact, so "12.345000" has to parse to the same double as the literal
    // 12.345.
    EXPECT_EQ(facts->duration, d.expected);
  }

  // The first audio stream is found wherever it stands, and only it decides audio copy.
  const struct {
    const char* streams;
    bool audio_copy;
  } audio[] = {
      {R"({"codec_type": "video", "width": 2, "height": 2})", true},
      {R"({"codec_type": "data"}, {"codec_type": "audio", "codec_name": "aac"},
          {"codec_type": "video", "width": 2, "height": 2})",
       true},
      {R"({"codec_type": "video", "width": 2, "height": 2}, {"codec_type": "audio",
          "codec_name": "opus"})",
       false},
      {R"({"codec_type": "video", "width": 2, "height": 2}, {"codec_type": "audio"},
          {"codec_type": "audio", "codec_name": "opus"})",
       true},
      {R"({"codec_type": "video", "width": 2, "height": 2}, {"codec_type": "audio",
          "codec_name": "aac"}, {"codec_type": "audio", "codec_name": "mp3"})",
       true},
      {R"({"codec_type": "video", "width": 2, "height": 2}, {"codec_type": "audio",
          "codec_name": "AAC"})",
       false},
  };
  // No audio at all counts as copyable, as nothing has to be encoded. So does a first audio stream
  // that names no codec, even with an opus stream after it. With aac first and mp3 second the
  // answer is still yes, while "AAC" is refused because the name is compared with its case.
  for (const auto& a : audio) {
    SCOPED_TRACE(a.streams);
    // The probe document is a temporary that is gone by the next statement, so the returned facts
    // must not hold anything that points into it.
    auto facts = source_facts(probe_doc(std::string(R"({"streams": [)") + a.streams + "]}"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(audio_copy_allowed(*facts), a.audio_copy);
  }
}

TEST(EncoderChoice, TargetBitRateAndThreads) {
  const struct {
    uint32_t w, h;
    uint64_t rate;
  } rates[] = {
      {1280, 720, 5529600},      {640, 360, 3000000},
      {1920, 1080, 12000000},    {1080, 1920, 12000000},
      {3840, 2160, 12000000},    {1, 1, 3000000},
      {4294967295u, 1, 3000000}, {4294967295u, 4294967295u, 12000000},
      {1000, 1000, 6000000},
  };
  // The rate is 6 bits for each pixel, kept between 3000000 and 12000000: 1280 x 720 x 6 =
  // 5529600, 640 x 360 x 6 = 1382400 is raised to the floor, and 1920 x 1080 x 6 = 12441600 is cut
  // to the cap. The pixels counted are those of the shrunk picture: 4294967295x1 would reach the
  // cap by its raw product but gets the floor. With both sides at 4294967295 the raw product times
  // 6 does not even fit in 64 bits.
  for (const auto& r : rates) {
    SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h);
    EXPECT_EQ(target_bit_rate(r.w, r.h), r.rate);
  }
  // An unknown processor count gives 2 threads, and known counts are used as they are up to 4.
  EXPECT_EQ(encoder_thread_count(std::nullopt), 2u);
  EXPECT_EQ(encoder_thread_count(1u), 1u);
  EXPECT_EQ(encoder_thread_count(3u), 3u);
  EXPECT_EQ(encoder_thread_count(4u), 4u);
  EXPECT_EQ(encoder_thread_count(64u), 4u);
  // Without an argument no exact count can be expected here, so only the range from 1 to 4 is
  // checked.
  EXPECT_GE(encoder_thread_count(), 1u);
  EXPECT_LE(encoder_thread_count(), 4u);
}

TEST(EncoderChoice, AttemptList) {
  // Lists libx264 before h264_qsv, the reverse of the expected attempts, to show that the
  // listing's order does not matter.
  const std::string debian =
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC (codec h264)\n"
      " V..... h264_qsv             H.264 (Intel Quick Sync Video acceleration) (codec h264)\n";
  const struct {
    bool copy;
    std::string listing;
    Strings expected;
  } cases[] = {
      {true, "", {"copy"}},
      {false, "", {}},
      {true, " V..... libopenh264 OpenH264", {"copy", "libopenh264"}},
      {false, " V..... libopenh264 OpenH264", {"libopenh264"}},
      {false, debian, {"h264_qsv", "libx264"}},
      {true,
       "libx264 h264_mf libopenh264 h264_qsv h264_qsv",
       {"copy", "h264_qsv", "h264_mf", "libopenh264", "libx264"}},
      {false, "LIBX264 H264_QSV", {}},
      {false, "xlibx264rgb", {"libx264"}},
  };
  // The attempts follow a fixed order: copy if allowed, then h264_qsv, h264_mf, libopenh264 and
  // libx264, each at most once even if the listing repeats it. Names are searched for as
  // case-sensitive text anywhere in the listing, which is why "xlibx264rgb" yields libx264 and
  // "LIBX264" yields nothing. An empty result is possible and means there is nothing to try.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(attempt_list(c.copy, c.listing), c.expected);
  }
}

TEST(EncoderChoice, ArgumentsInOrder) {
  // The order matters to ffmpeg: options before -i apply to the input, so the protocol list
  // restricts what the source may open, and those after it apply to the output. The question mark
  // in 0:a? lets a file without audio through. For a copy, the bit rate 12000000 and the thread
  // count 4 leave no trace in the arguments. Progress goes to pipe:2, the same stream as the
  // errors, so the reader has to tell the two apart.
  EXPECT_EQ(conversion_args("/in/clip.mov", "/store/id.mp4", "copy", true, 12000000, 4),
            (Strings{"-hide_banner",
                     "-y",
                     "-loglevel",
                     "error",
                     "-protocol_whitelist",
                     "file,crypto,data",
                     "-i",
                     "/in/clip.mov",
                     "-map",
                     "0:v:0",
                     "-map",
                     "0:a?",
                     "-map_metadata",
                     "0",
                     "-sn",
                     "-dn",
                     "-c:v",
                     "copy",
                     "-c:a",
                     "copy",
                     "-movflags",
                     "+faststart",
                     "-progress",
                     "pipe:2",
                     "-nostats",
                     "/store/id.mp4"}));
  // The same frame with encoding for both streams. The thread count appears twice, for the filters
  // and for the encoder. The min() terms keep a small picture from being enlarged, and
  // force_divisible_by=2 gives the even sides that yuv420p needs. Inside the filter the single
  // quotes protect the commas of min(), which would otherwise separate filters. The path with a
  // space stays one argument without any quoting.
  EXPECT_EQ(conversion_args("/in/a b.mkv", "/store/id.mp4", "libopenh264", false, 5529600, 2),
            (Strings{"-hide_banner",
                     "-y",
                     "-loglevel",
                     "error",
                     "-protocol_whitelist",
                     "file,crypto,data",
                     "-i",
                     "/in/a b.mkv",
                     "-map",
                     "0:v:0",
                     "-map",
                     "0:a?",
                     "-map_metadata",
                     "0",
                     "-sn",
                     "-dn",
                     "-filter_threads",
                     "2",
                     "-vf",
                     "scale=w='min(1920,iw)':h='min(1920,ih)':force_original_aspect_ratio=decrease:"
                     "force_divisible_by=2",
                     "-fps_mode",
                     "passthrough",
                     "-c:v",
                     "libopenh264",
                     "-b:v",
                     "5529600",
                     "-threads",
                     "2",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "192k",
                     "-movflags",
                     "+faststart",
                     "-progress",
                     "pipe:2",
                     "-nostats",
                     "/store/id.mp4"}));
}

// ---- progress ----

TEST(Progress, FromARecordedTranscript) {
  // ffmpeg's error output of one run, with Windows line ends in places, cut into chunks at
  // awkward points.
  const std::string transcript =
      "frame=12\nfps=0.00\nout_time_us=5000000\r\nout_time_ms=5000000\r\n"
      "progress=continue\nout_time_ms=12000000\nout_time_ms=-3\nout_time_ms=N/A\n"
      "[aac @ 0x1] Too many bits per frame requested\n"
      "   \n\n"
      "speed=1.2x\n"
      "  Last message repeated 1 times\r\n"
      "out_time_ms= 5\n"
      "Out_time_ms=5000000\n"
      "out_time_ms=2500000\n"
      "progress=end\n"
      "progress=end \n"
      "bitrate=N/A";
  // One byte at a time splits every line and every CR LF pair, 7 cuts at shifting places inside
  // the lines, and 8192 is longer than the transcript, so it arrives whole. The results must not
  // depend on the chunk size.
  for (size_t chunk : {1u, 7u, 8192u}) {
    SCOPED_TRACE(chunk);
    std::vector<double> sent;
    ConversionProgress progress(10.0, [&](double v) { sent.push_back(v); });
    LineSplitter lines;
    auto on_line = [&](std::string_view line) { progress.handle_line(line); };
    for (size_t i = 0; i < transcript.size(); i += chunk)
      ASSERT_TRUE(lines.feed(std::string_view(transcript).substr(i, chunk), on_line));
    // The transcript ends without a line feed, so its last line, "bitrate=N/A", is still held back
    // and has to be handed over here. It contains "=" and so does not replace the diagnostic.
    ASSERT_TRUE(lines.finish(on_line));
    // Over 10 seconds, 5000000 gives 0.5, because out_time_ms counts microseconds despite its
    // name. 12000000 would be 1.2 and is held at 0.99, so that 1.0 is left for "progress=end". -3
    // becomes 0 and 2500000 gives 0.25. Nothing is sent for out_time_us, "N/A", " 5", the
    // capitalised key or "progress=end " with its trailing space. Values may go down, as they are
    // passed on in the order they come.
    EXPECT_EQ(sent, (std::vector<double>{0.5, 0.99, 0.0, 0.25, 1.0}));
    // 0.0 and -0.0 compare equal, so the check above would not notice a negative zero left over
    // from clamping -3.
    EXPECT_FALSE(std::signbit(sent[2]));
    // The last line without "=" that is not blank, untrimmed.
    EXPECT_EQ(progress.last_diagnostic(), "  Last message repeated 1 times");
  }
}

TEST(Progress, WithoutDurationOnlyTheEndIsSent) {
  // With a zero or negative duration no fraction can be formed, so time lines are dropped, even
  // the one for time 0. The end is still reported.
  for (double duration : {0.0, -1.0}) {
    std::vector<double> sent;
    ConversionProgress progress(duration, [&](double v) { sent.push_back(v); });
    for (auto line : {"out_time_ms=5000000", "out_time_ms=0", "progress=end"})
      progress.handle_line(line);
    EXPECT_EQ(sent, std::vector<double>{1.0});
  }
  ConversionProgress quiet(10, [](double) {});
  // Reads like an error message, but the "=" makes it a key=value line, so the diagnostic stays
  // empty.
  quiet.handle_line("error=something");
  EXPECT_EQ(quiet.last_diagnostic(), "");
}

TEST(Progress, LinesMustBeUtf8) {
  LineSplitter lines;
  std::vector<std::string> seen;
  auto on_line = [&](std::string_view line) { seen.emplace_back(line); };
  // The three bytes of the euro sign are spread over two chunks. The check must therefore work on
  // complete lines, because the first chunk on its own ends in the middle of a character.
  ASSERT_TRUE(lines.feed("caf\xc3\xa9\nhalf \xe2\x82", on_line));
  // The second half of a character may come in the next chunk.
  ASSERT_TRUE(lines.feed("\xac\ncr\r\r\n", on_line));
  // Only one carriage return before the line feed belongs to the line end, so "cr\r\r\n" keeps the
  // other one.
  EXPECT_EQ(seen, (Strings{"caf\xc3\xa9", "half \xe2\x82\xac", "cr\r"}));
  // The byte 0xff occurs nowhere in valid UTF-8. It makes feed fail, with a message in the form of
  // a system error.
  auto bad = lines.feed("bad \xff byte\n", on_line);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("(os error"), std::string::npos) << bad.error().message;
  LineSplitter tail;
  // 0xc3 starts a two-byte character. Feeding it succeeds because more bytes could follow, and
  // only finish can tell that the line is incomplete.
  ASSERT_TRUE(tail.feed("no line feed \xc3", on_line));
  EXPECT_FALSE(tail.finish(on_line));
}

// ---- prepare_video_file with the real tools ----

struct RealClipCase {
  const char* name;
  const char* clip;
  // Expected flag of the record. It is false only when video and audio were both copied, so a clip
  // with copied video and encoded audio has both this and copied set.
  bool converted;
  bool copied;
  // Arguments that must stand next to each other, in this order, in the successful call.
  Strings audio_args;
  Strings video_args;  // found in the successful call
  // Expected size in both the record and the stored file. It equals the source's size for these
  // clips, since all of them fit into 1920x1920.
  uint32_t width, height;
  const char* stored_audio;  // codec of the stored audio, "" for none
};

// GoogleTest finds this through the namespace of RealClipCase and shows the clip's name for a
// parameter. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RealClipCase& c, std::ostream* os) {
  *os << c.clip;
}

class PrepareRealClip : public ::testing::TestWithParam<RealClipCase> {};

TEST_P(PrepareRealClip, StoresAPlayableH264File) {
  const auto& c = GetParam();
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ScriptedTools tools(tmp.path() / "tools");
  const fs::path store = tmp.path() / "store";
  const fs::path source = clip(c.clip);
  const ProbeOutput source_probe = testing::probe_file(source);

  // The final false leaves stream copying allowed, so the clip itself decides between copying and
  // encoding.
  auto video = prepare_video_file(app, tools.folder(), store, source, false);
  ASSERT_TRUE(video) << video.error();

  // The record.
  EXPECT_TRUE(is_unique_id(video->id));
  EXPECT_EQ(video->name, source.filename().string());
  EXPECT_EQ(video->url, "/api/studio/desktop-media/" + video->id);
  EXPECT_EQ(video->source_path, source.string());
  EXPECT_EQ(video->duration, *read_decimal(*source_probe.format.duration));
  EXPECT_EQ(video->width, c.width);
  EXPECT_EQ(video->height, c.height);
  EXPECT_EQ(video->converted, c.converted);

  // The attempts: the stream copy alone, or the encoders of the real listing in order until
  // one worked (Debian's ffmpeg lists h264_qsv, which fails without Intel Quick Sync).
  const auto codecs = tools.video_codecs();
  // Checked before anything takes the last call, because back() on an empty list is undefined.
  ASSERT_FALSE(codecs.empty());
  if (c.copied) {
    EXPECT_EQ(codecs, Strings{"copy"});
  } else {
    auto listing = run_tool(ffmpeg_path(testing::real_tool_folder()), encoder_listing_args());
    const auto expected = attempt_list(false, listing->out);
    // The codecs tried must be the beginning of the expected list, as the attempts stop at the
    // first success. The size check has to come first, because std::equal with three iterators
    // would otherwise read past the end of the expected list.
    ASSERT_LE(codecs.size(), expected.size());
    EXPECT_TRUE(std::equal(codecs.begin(), codecs.end(), expected.begin()));
  }
  // No attempt follows a successful one, so the last recorded call is the one that made the stored
  // file.
  const auto last_call = tools.ffmpeg_calls().back();
  EXPECT_TRUE(has_sequence(last_call, c.audio_args));
  EXPECT_TRUE(has_sequence(last_call, c.video_args));
  // ffmpeg writes under a temporary name; the file takes its own name once checked.
  EXPECT_EQ(last_call.back(), (store / (video->id + ".part.mp4")).string());

  // What was stored: one file, H.264 in the source's size (never enlarged, fitting 1920x1920).
  EXPECT_EQ(stored_files(store), std::vector<fs::path>{store / (video->id + ".mp4")});
  const ProbeOutput stored = testing::probe_file(store / (video->id + ".mp4"));
  auto stored_video = first_stream_of_type(stored, "video");
  ASSERT_TRUE(stored_video);
  EXPECT_EQ(stored_video->codec_name, "h264");
  EXPECT_EQ(stored_video->pix_fmt, "yuv420p");
  EXPECT_EQ(stored_video->width, c.width);
  EXPECT_EQ(stored_video->height, c.height);
  auto stored_audio = first_stream_of_type(stored, "audio");
  if (std::string(c.stored_audio).empty()) {
    EXPECT_FALSE(stored_audio);
  } else {
    ASSERT_TRUE(stored_audio);
    EXPECT_EQ(stored_audio->codec_name, c.stored_audio);
  }

  // Progress: values from 0 to 1, ending with exactly 1.
  const auto values = progress_values(app);
  ASSERT_FALSE(values.empty());
  for (double v : values) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
  EXPECT_EQ(values.back(), 1.0);
}

// The rates come from the size: 320 x 240 x 6 = 460800 is raised to 3000000, and 1080 x 1920 x 6 =
// 12441600 is cut to 12000000. Requiring "-threads" right after the number pins the whole value to
// its option. The last argument turns each case's name into the test's name, so names must be
// unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Clips, PrepareRealClip,
                         ::testing::Values(RealClipCase{"Rewrapped1080pAac",
                                                        "h264_aac_1080p",
                                                        false,
                                                        true,
                                                        {"-c:a", "copy"},
                                                        {"-c:v", "copy"},
                                                        1920,
                                                        1080,
                                                        "aac"},
                                           RealClipCase{"OpusAudioEncoded",
                                                        "h264_opus_1080p",
                                                        true,
                                                        true,
                                                        {"-c:a", "aac", "-b:a", "192k"},
                                                        {"-c:v", "copy"},
                                                        1920,
                                                        1080,
                                                        "aac"},
                                           RealClipCase{"SixtyFpsEncoded",
                                                        "h264_60fps",
                                                        true,
                                                        false,
                                                        {"-c:a", "copy"},
                                                        {"-b:v", "3000000", "-threads"},
                                                        320,
                                                        240,
                                                        "aac"},
                                           RealClipCase{"PortraitEncodedKeepsItsSize",
                                                        "h264_portrait",
                                                        true,
                                                        false,
                                                        {"-c:a", "copy"},
                                                        {"-b:v", "12000000", "-threads"},
                                                        1080,
                                                        1920,
                                                        "aac"},
                                           RealClipCase{"NoAudio",
                                                        "h264_silent",
                                                        false,
                                                        true,
                                                        {"-c:a", "copy"},
                                                        {"-c:v", "copy"},
                                                        320,
                                                        240,
                                                        ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrepareVideoFile, FilesWithoutAUsableVideo) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ScriptedTools tools(tmp.path() / "tools");
  const fs::path store = tmp.path() / "store";
  testing::write_file(tmp.path() / "notes.txt", "not a video\n");
  const struct {
    fs::path source;
    const char* error;
  } cases[] = {
      {clip("tone"), "The selected file does not contain a video stream."},
      {tmp.path() / "notes.txt", "The selected file does not contain a readable video stream."},
      {tmp.path() / "missing.mp4", "The selected file does not contain a readable video stream."},
      {tmp.path(), "The selected file does not contain a readable video stream."},
  };
  // All cases share one app, one set of tools and one store, so the checks after the loop cover
  // them together. The sound file can be probed and merely lacks a video stream, while the text
  // file, the missing path and the folder fail in the probe itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto video = prepare_video_file(app, tools.folder(), store, c.source, false);
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().message, c.error);
  }
  // Nothing was created, not even the media store.
  EXPECT_FALSE(fs::exists(store));
  EXPECT_TRUE(tools.ffmpeg_calls().empty());
  EXPECT_TRUE(app.events().empty());
}

// ---- prepare_video_file with scripted tools ----

TEST(PrepareScripted, ListingWithOnlyOpenH264) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ScriptedTools tools(tmp.path() / "tools");
  tools.set_listing(" V..... libopenh264          OpenH264 H.264 (codec h264)\n");
  // Lets a request for libopenh264 be carried out by libx264, so the test does not need that
  // encoder installed. The recorded calls still show the name that was asked for.
  tools.map_encoder("libopenh264", "libx264");
  const fs::path store = tmp.path() / "store";

  // Not copyable: libopenh264 alone.
  auto encoded = prepare_video_file(app, tools.folder(), store, clip("h264_60fps"), false);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_TRUE(encoded->converted);
  EXPECT_EQ(tools.video_codecs(), Strings{"libopenh264"});

  // Copyable, but the copy fails: libopenh264 follows it.
  tools.fail_encoder("copy", "Could not write header for output file #0\n");
  auto fallback = prepare_video_file(app, tools.folder(), store, clip("h264_silent"), false);
  ASSERT_TRUE(fallback) << fallback.error();
  // The clip could have been copied, but the flag tells what really happened, and here the
  // fallback encoded it.
  EXPECT_TRUE(fallback->converted);
  // The record of calls is not reset between runs: the first entry belongs to the 60 fps clip and
  // the other two to this one.
  EXPECT_EQ(tools.video_codecs(), (Strings{"libopenh264", "copy", "libopenh264"}));
  EXPECT_EQ(stored_files(store).size(), 2u);
}

TEST(PrepareScripted, ListingWithNoEncoder) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ScriptedTools tools(tmp.path() / "tools");
  tools.set_listing("Encoders:\n V..... mpeg4  MPEG-4 part 2\n");
  const fs::path store = tmp.path() / "store";

  // The clip's frame rate rules out the copy and the listing offers nothing, so the attempt list
  // is empty. This is noticed before the store folder is created.
  auto refused = prepare_video_file(app, tools.folder(), store, clip("h264_60fps"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "This computer has no compatible H.264 encoder available for this video.");
  EXPECT_FALSE(fs::exists(store));

  // The same listing does no harm to a copyable clip, whose attempt list is just "copy". The
  // single recorded codec also shows that the refused call above started no conversion.
  auto rewrapped = prepare_video_file(app, tools.folder(), store, clip("h264_silent"), false);
  ASSERT_TRUE(rewrapped) << rewrapped.error();
  EXPECT_FALSE(rewrapped->converted);
  EXPECT_EQ(tools.video_codecs(), Strings{"copy"});
}

TEST(PrepareScripted, FailedAttemptsMoveOnAndOnlyTheLastErrorIsReported) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ScriptedTools tools(tmp.path() / "tools");
  const fs::path store = tmp.path() / "store";
  // Bare names are enough, since the listing is only searched for the encoder names.
  tools.set_listing("h264_qsv h264_mf libopenh264");
  tools.fail_encoder("h264_qsv", "qsv: no device\nframe=0\n");
  tools.fail_encoder("h264_mf", "[h264_mf] device lost\r\nprogress=end\n\n   \n");
  tools.map_encoder("libopenh264", "libx264");

  auto video = prepare_video_file(app, tools.folder(), store, clip("h264_60fps"), false);
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(tools.video_codecs(), (Strings{"h264_qsv", "h264_mf", "libopenh264"}));
  EXPECT_EQ(stored_files(store), std::vector<fs::path>{store / (video->id + ".mp4")});
  // The failed h264_mf attempt's "progress=end" was sent, then the next attempt began low again.
  const auto values = progress_values(app);
  ASSERT_GE(values.size(), 2u);
  // The first value is already 1.0 because the h264_qsv attempt sent nothing and h264_mf printed
  // "progress=end" before failing. Listeners must accept that progress can reach 1 and start over.
  EXPECT_EQ(values.front(), 1.0);
  EXPECT_EQ(values.back(), 1.0);

  // When every attempt fails: the last one's diagnostic, and no file stays.
  tools.fail_encoder("libopenh264", "first line\nlast words\nsize=0\n");
  auto failed = prepare_video_file(app, tools.folder(), store, clip("h264_60fps"), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The offline video conversion failed: last words");
  // The one file left is the result of the successful run above.
  EXPECT_EQ(stored_files(store).size(), 1u);

  // A converter that says nothing but key=value lines.
  tools.fail_encoder("libopenh264", "error=1\nframe=0\n");
  failed = prepare_video_file(app, tools.folder(), store, clip("h264_60fps"), false);
  ASSERT_FALSE(failed);
  // The two encoders tried before this one did print diagnostics. The general message shows that
  // each attempt starts without the words of the one before.
  EXPECT_EQ(failed.error().message, "The offline video conversion did not complete.");
  EXPECT_EQ(stored_files(store).size(), 1u);
}

TEST(PrepareScripted, AConvertedFileThatIsNotH264IsDeleted) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ScriptedTools tools(tmp.path() / "tools");
  const fs::path store = tmp.path() / "store";
  tools.set_listing("libopenh264 libx264");
  // The tool exits successfully but writes MPEG-4 video, so only the check of the finished file
  // can reject it. Such a rejection counts as a failed attempt, and libx264 is tried next.
  tools.map_encoder("libopenh264", "mpeg4");

  auto video = prepare_video_file(app, tools.folder(), store, clip("h264_60fps"), false);
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(tools.video_codecs(), (Strings{"libopenh264", "libx264"}));
  EXPECT_EQ(
      first_stream_of_type(testing::probe_file(store / (video->id + ".mp4")), "video")->codec_name,
      "h264");

  // With no encoder left to follow, the rejected output becomes the final error, and its file is
  // deleted too. The one file still stored is from the first run.
  tools.set_listing("libopenh264");
  auto failed = prepare_video_file(app, tools.folder(), store, clip("h264_60fps"), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "The converted file does not contain a playable H.264 video stream.");
  EXPECT_EQ(stored_files(store).size(), 1u);
}

TEST(PrepareScripted, ProbeDocumentsAndOutputChecks) {
  const struct {
    const char* name;
    // A document without "streams" is a read error, unlike an empty "streams" list, which merely
    // has no video. A repeated key is refused even when both values agree, and width must be a
    // number, not a string.
    std::string source_probe;  // "" for the real one
    int source_exit;
    std::string check;  // "" for the real one
    // Takes effect only along with a non-empty check document, which is why the case CheckFails
    // passes "{}" together with exit code 1.
    int check_exit;
    // Only the beginning is compared, because several messages go on with the JSON reader's own
    // description of the problem.
    std::string error_start;
  } cases[] = {
      {"RepeatedKey",
       R"({"streams": [{"codec_type": "video", "width": 320, "width": 320, "height": 240}]})", 0,
       "", 0, "Could not read the selected video's metadata: streams[0]: duplicate field `width`"},
      {"StringWidth", R"({"streams": [{"codec_type": "video", "width": "320", "height": 240}]})", 0,
       "", 0, "Could not read the selected video's metadata: "},
      {"NoStreams", R"({"format": {}})", 0, "", 0,
       "Could not read the selected video's metadata: "},
      {"ProbeFails", "", 1, "", 0, "The selected file does not contain a readable video stream."},
      {"NoDimensions", R"({"streams": [{"codec_type": "video", "width": 320}]})", 0, "", 0,
       "The selected video has invalid dimensions."},
      {"CheckFails", "", 0, "{}", 1, "The converter created a file that could not be opened."},
      {"CheckUnreadable", "", 0, R"({"streams": [{"width": -1}]})", 0,
       "Could not verify converted video metadata: "},
      {"CheckNotH264", "", 0, R"({"streams": [{"codec_type": "video", "codec_name": "hevc",
                                   "width": 2, "height": 2}]})",
       0, "The converted file does not contain a playable H.264 video stream."},
      {"CheckZeroWidth", "", 0, R"({"streams": [{"codec_type": "video", "codec_name": "h264",
                                     "width": 0, "height": 2}]})",
       0, "The converted file does not contain a playable H.264 video stream."},
  };
  // Every case gets new tools and an empty store, so a scripted answer cannot affect the next case
  // and the last check sees only this case's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::FakeApp app(tmp.path());
    ScriptedTools tools(tmp.path() / "tools");
    const fs::path store = tmp.path() / "store";
    tools.set_listing("libx264");
    // A failing probe needs no document, so the exit code alone is reason enough to script it.
    if (!c.source_probe.empty() || c.source_exit != 0)
      tools.set_probe("source", c.source_probe, c.source_exit);
    if (!c.check.empty()) tools.set_probe("check", c.check, c.check_exit);
    auto video = prepare_video_file(app, tools.folder(), store, clip("h264_silent"), false);
    ASSERT_FALSE(video);
    EXPECT_TRUE(video.error().message.starts_with(c.error_start)) << video.error().message;
    // Holds both for sources refused before any conversion and for outputs that were written and
    // then rejected by the check.
    EXPECT_TRUE(stored_files(store).empty());
  }
}

TEST(PrepareScripted, ToolsThatCannotRunAndAStoreThatCannotBeMade) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const fs::path store = tmp.path() / "store";
  {
    ScriptedTools tools(tmp.path() / "no-probe");
    // Only the probe program is gone and the folder is still there, so the failure comes from
    // starting it. Error 2 is the system's "no such file".
    fs::remove(ffprobe_path(tools.folder()));
    auto video = prepare_video_file(app, tools.folder(), store, clip("h264_silent"), false);
    ASSERT_FALSE(video);
    EXPECT_TRUE(video.error().message.starts_with("Could not inspect the selected video: "));
    EXPECT_TRUE(video.error().message.ends_with("(os error 2)")) << video.error().message;
  }
  {
    ScriptedTools tools(tmp.path() / "no-ffmpeg");
    // The probe still works, so the run gets as far as asking for the encoders. That happens even
    // for this copyable clip, because the listing is needed for the encoders that follow a failed
    // copy.
    fs::remove(ffmpeg_path(tools.folder()));
    auto video = prepare_video_file(app, tools.folder(), store, clip("h264_silent"), false);
    ASSERT_FALSE(video);
    EXPECT_TRUE(
        video.error().message.starts_with("Could not inspect the installed video encoders: "))
        << video.error();
  }
  {
    ScriptedTools tools(tmp.path() / "tools");
    // A plain file stands where a folder would be needed, so creating the store below it fails
    // with error 20. That message is passed on without any text in front.
    testing::write_file(tmp.path() / "a-file", "");
    auto video = prepare_video_file(app, tools.folder(), tmp.path() / "a-file" / "store",
                                    clip("h264_silent"), false);
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().message, "Not a directory (os error 20)");
  }
  EXPECT_FALSE(fs::exists(store));
}

// ---- the command convert_desktop_video ----

// A fake application whose resource folder holds the scripted tools.
struct ConvertFixture {
  // Must stay the first member: app and tools are built from its path, and members are destroyed
  // in reverse order, so the folder outlives both.
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  // The place below the resource folder where the command looks for its tools.
  ScriptedTools tools{tmp.path() / "resources" / "desktop-resources" / "ffmpeg" / "bin"};
  fs::path store() const { return tmp.path() / "data" / "com.mervo.studio" / "studio-media"; }
};

TEST(ConvertDesktopVideo, EncodesEvenACopyableFileAndAnswersTheRecord) {
  ConvertFixture f;
  f.tools.set_listing("libx264");
  const fs::path source = clip("h264_aac_1080p");
  const auto answer =
      testing::dispatch_and_wait(testing::program_table(), f.app, "convert_desktop_video",
                                 nlohmann::json{{"sourcePath", source.string()}}.dump());
  ASSERT_TRUE(answer.ok) << answer.body;
  // ordered_json keeps the keys as they were written, whereas plain json would sort them and hide
  // the order that is checked here.
  const auto record = nlohmann::ordered_json::parse(answer.body);
  Strings keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"id", "name", "url", "sourcePath", "duration", "width", "height",
                           "converted"}));
  EXPECT_EQ(record["name"], source.filename().string());
  EXPECT_EQ(record["sourcePath"], source.string());
  EXPECT_EQ(record["width"], 1920);
  EXPECT_EQ(record["height"], 1080);
  EXPECT_EQ(record["converted"], true);
  // The duration has to be written with a fraction even when it is a whole number of seconds.
  EXPECT_TRUE(record["duration"].is_number_float());
  // prepare_video_file copies this same clip when it is allowed to. The command goes straight to
  // the encoder, and "copy" is not even tried.
  EXPECT_EQ(f.tools.video_codecs(), Strings{"libx264"});
  EXPECT_TRUE(fs::is_regular_file(f.store() / (record["id"].get<std::string>() + ".mp4")));
}

TEST(ConvertDesktopVideo, BadSources) {
  ConvertFixture f;
  f.tools.set_listing("libx264");
  const fs::path dir = f.tmp.path() / "sources";
  testing::write_file(dir / "notes.txt", "plain text\n");
  // 8 GiB of nothing, without taking the space.
  { std::ofstream huge(dir / "huge.mp4"); }
  // Extending the empty file only changes its length. The unsigned long long literal is needed
  // because 8 << 30 does not fit in an int.
  fs::resize_file(dir / "huge.mp4", 8ull << 30);
  testing::write_file(dir / "locked.mp4", testing::read_file(clip("h264_silent")));
  fs::permissions(dir / "locked.mp4", fs::perms::none);
  // Some users, such as root, can read a file whatever its permissions say, so whether the lock
  // works has to be tried out.
  const bool can_lock = !std::ifstream(dir / "locked.mp4").is_open();

  const struct {
    // A std::string and not a plain character pointer, because two of the paths contain a NUL,
    // which would end a C string early. For the same reason they are built with an explicit
    // length.
    std::string path;
    std::string error;
  } cases[] = {
      {(dir / "missing.mp4").string(), "The original video file is no longer available."},
      {dir.string(), "The original video file is no longer available."},
      {"", "The original video file is no longer available."},
      {(dir / "notes.txt").string(),
       "Could not convert \"notes.txt\": The selected file does not contain a readable video "
       "stream."},
      {(dir / "huge.mp4").string(),
       "Could not convert \"huge.mp4\": The selected file does not contain a readable video "
       "stream."},
      {clip("tone").string(), "Could not convert \"" + clip("tone").filename().string() +
                                  "\": The selected file does not contain a video stream."},
      // A NUL ends the name for the system: the path names no file, not the clip before it.
      {clip("h264_silent").string() + std::string("\0.txt", 5),
       "The original video file is no longer available."},
      {clip("h264_silent").string() + std::string("\0", 1),
       "The original video file is no longer available."},
      {can_lock ? (dir / "locked.mp4").string() : std::string(),
       can_lock ? "Could not convert \"locked.mp4\": The selected file does not contain a "
                  "readable video stream."
                : "The original video file is no longer available."},
  };
  // Paths that name no regular file get the short message without a name. Files that exist but
  // fail later are reported with their name in front. Where locking had no effect, the last case
  // falls back to the empty path and its message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto video = convert_desktop_video(f.app, c.path);
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error(), c.error);
  }
  EXPECT_TRUE(stored_files(f.store()).empty());
  EXPECT_TRUE(f.tools.ffmpeg_calls().empty());
}

TEST(ConvertDesktopVideo, MissingToolsAndAppDataErrorsPassThrough) {
  ConvertFixture f;
  const std::string source = clip("h264_silent").string();
  f.app.app_data_error = "no app data here";
  // The message arrives unchanged, without the "Could not convert" text that goes before errors
  // about the file itself.
  EXPECT_EQ(convert_desktop_video(f.app, source).error().message, "no app data here");
  // The app data error is still set, so getting the message about the missing converter shows that
  // the tools are looked for first.
  fs::remove(ffprobe_path(f.tools.folder()));
  EXPECT_EQ(convert_desktop_video(f.app, source).error().message,
            "The offline video converter is missing from this installation.");
}

TEST(ConvertDesktopVideo, ANameThatLooksLikeAnOptionIsStillAFile) {
  ConvertFixture f;
  f.tools.set_listing("libx264");
  const fs::path work = f.tmp.path() / "work";
  fs::create_directories(work);
  fs::copy_file(clip("h264_silent"), work / "-codecs");
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which could leave the test early and let the later tests run inside a deleted folder.
  const fs::path before = fs::current_path();
  fs::current_path(work);
  auto video = convert_desktop_video(f.app, "-codecs");
  fs::current_path(before);
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->name, "-codecs");
  // The record keeps the path as the caller gave it, although the tools receive a different form.
  EXPECT_EQ(video->source_path, "-codecs");
  // Index 7 is the argument after "-i". It has to be the absolute path, because a bare "-codecs"
  // could be read as an option by a tool that takes the file name without such a prefix.
  EXPECT_EQ(f.tools.ffmpeg_calls().at(0).at(7), (work / "-codecs").string());
}

}  // namespace
}  // namespace mervo
