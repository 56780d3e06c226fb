/*
 * Follows the way from finding the converter's programs to using what they print: choosing a tool
 * folder, running a program, parsing the probe's JSON and turning its text values into numbers.
 * Probe records keep rates and durations as text, and read_decimal, read_frame_rate and
 * read_unsigned convert them afterwards. Small shell scripts play the tools in the locating and
 * running tests, so output, exit codes and timing are under control. The last test joins the
 * stages, with the real ffmpeg and ffprobe from the build folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "media/media_tools.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// Writes a shell script that can be started directly: the first line names the interpreter, and
// the permissions add the owner's execute bit. fs::permissions replaces the mode by default, so
// the file ends up as 0744.
void write_script(const fs::path& path, std::string_view body) {
  testing::write_file(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// ---- locate_media_tools ----

struct LocateCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  // Files (relative to the resource folder) that exist; a name ending in "/" is a folder.
  std::vector<std::string> entries;
  // The expected tool folder relative to the resource folder, or "" for the missing text.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LocateCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const LocateCase& c, std::ostream* os) {
  *os << c.name;
}

class LocateMediaTools : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateMediaTools, ChoosesTheFirstCompleteCandidate) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const fs::path resources = tmp.path() / "resources";
  // A case may list no entries, so the resource folder is made here. The lookup then fails for
  // want of tools and not for want of the folder.
  fs::create_directories(resources);
  for (const auto& entry : GetParam().entries) {
    if (entry.ends_with('/'))
      fs::create_directories(resources / entry);
    else
      write_script(resources / entry, "exit 0");
  }
  auto folder = locate_media_tools(app);
  // An empty expectation stands for failure, and the user-facing text is then compared word for
  // word.
  if (GetParam().expected.empty()) {
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message,
              "The offline video converter is missing from this installation.");
  } else {
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, resources / GetParam().expected);
  }
}

// The cases fix the search order: desktop-resources/ffmpeg/bin, then the same path under _up_,
// then ffmpeg/bin. A candidate counts only if ffmpeg and ffprobe are both there as files. In
// IncompleteFirstFallsToThird the first folder lacks ffprobe and the second does not exist, so
// ffmpeg/bin is chosen.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocateMediaTools,
    ::testing::Values(
        LocateCase{"NothingInstalled", {}, ""},
        LocateCase{"FirstCandidate",
                   {"desktop-resources/ffmpeg/bin/ffmpeg", "desktop-resources/ffmpeg/bin/ffprobe"},
                   "desktop-resources/ffmpeg/bin"},
        LocateCase{"SecondCandidate",
                   {"_up_/desktop-resources/ffmpeg/bin/ffmpeg",
                    "_up_/desktop-resources/ffmpeg/bin/ffprobe"},
                   "_up_/desktop-resources/ffmpeg/bin"},
        LocateCase{"FirstAndSecondUsesFirst",
                   {"desktop-resources/ffmpeg/bin/ffmpeg", "desktop-resources/ffmpeg/bin/ffprobe",
                    "_up_/desktop-resources/ffmpeg/bin/ffmpeg",
                    "_up_/desktop-resources/ffmpeg/bin/ffprobe"},
                   "desktop-resources/ffmpeg/bin"},
        LocateCase{
            "IncompleteFirstFallsToThird",
            {"desktop-resources/ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe"},
            "ffmpeg/bin"},
        LocateCase{"FolderNamedLikeToolDoesNotCount",
                   {"desktop-resources/ffmpeg/bin/ffmpeg/", "desktop-resources/ffmpeg/bin/ffprobe",
                    "ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe"},
                   "ffmpeg/bin"},
        LocateCase{"FolderNamedLikeProbeOnly", {"ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe/"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocateMediaToolsExtra, FollowsLinksAndSeesLaterInstalls) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  const fs::path bin = tmp.path() / "resources" / "ffmpeg" / "bin";
  fs::create_directories(bin);
  // create_symlink does not need its target to exist, so the link dangles until the script is
  // written below.
  fs::create_symlink(tmp.path() / "elsewhere-ffmpeg", bin / "ffmpeg");
  write_script(bin / "ffprobe", "exit 0");
  // A dangling link counts as missing...
  EXPECT_FALSE(locate_media_tools(app));
  // ...and the same call finds the tools once the link's target is installed.
  write_script(tmp.path() / "elsewhere-ffmpeg", "exit 0");
  auto folder = locate_media_tools(app);
  ASSERT_TRUE(folder) << folder.error();
  // The answer is the folder that holds the link, not the one its target lies in.
  EXPECT_EQ(*folder, bin);
}

// When the resource folder itself cannot be found, the caller gets that reason unchanged, not the
// text about a missing converter.
TEST(LocateMediaToolsExtra, PathServiceErrorPassesThrough) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  app.resource_error = "no resource folder here";
  auto folder = locate_media_tools(app);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "no resource folder here");
}

// ---- run_tool ----

TEST(RunTool, CollectsLargeOutputOnBothStreamsAndKeepsTheExitCode) {
  testing::TempDir tmp;
  const fs::path tool = tmp.path() / "noisy";
  // 2 MiB on each stream, interleaved, far beyond any pipe buffer; then whatever stdin holds.
  write_script(tool,
               "i=0; line=$(printf '%0127d' 0)\n"
               "while [ $i -lt 16384 ]; do echo \"o$line\"; echo \"e$line\" >&2; i=$((i+1)); done\n"
               "cat\n"
               "printf 'args:%s|' \"$@\"\n"
               "exit 3");
  // An argument with a space and an empty one must each arrive as one argument. The shell's printf
  // repeats its format for each, which gives the three "args:" pieces checked below.
  auto result = run_tool(tool, {"one arg", "-x", ""});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 3u);
  // A line is one letter, 127 digits and a newline, 129 bytes, so 16384 lines make 2,113,536
  // bytes. A runner that drained one stream before the other would hang here, because the script
  // would block on the full pipe.
  EXPECT_EQ(result->err.size(), 16384u * 129);
  const std::string tail = "args:one arg|args:-x|args:|";
  // The exact size shows that nothing was lost and also that cat added nothing: the tool's stdin
  // was at its end from the start.
  ASSERT_EQ(result->out.size(), 16384u * 129 + tail.size());
  EXPECT_TRUE(result->out.ends_with(tail));
  EXPECT_EQ(result->out.substr(0, 2), "o0");
  EXPECT_EQ(result->err.substr(0, 2), "e0");
}

// A process killed by a signal has no exit code of its own, so the shell convention of 128 plus
// the signal number is used: 128 + 9 = 137. Output written before the death is still returned.
TEST(RunTool, DeathBySignalIsNeverSuccess) {
  testing::TempDir tmp;
  const fs::path tool = tmp.path() / "dies";
  write_script(tool, "echo partial; kill -9 $$");
  auto result = run_tool(tool, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 128u + 9u);
  EXPECT_EQ(result->out, "partial\n");
}

// Tools end with the shell (tests/test_faults.cpp), but not with the thread that started them:
// a tool started on a thread that ends at once still runs to its own end.
TEST(RunTool, AToolOutlivesTheThreadThatStartedIt) {
  testing::TempDir tmp;
  const fs::path tool = tmp.path() / "slow";
  write_script(tool, "sleep 1; echo finished");
  // Declared outside the thread so that the running tool can be moved out and finished after the
  // thread is gone.
  std::optional<RunningTool> running;
  // The join returns while the script still sleeps, so the starting thread has ended well before
  // the tool prints.
  std::thread([&] {
    auto started = start_tool(tool, {});
    ASSERT_TRUE(started) << started.error();
    running.emplace(std::move(*started));
  }).join();
  // An ASSERT inside the lambda leaves only the lambda, so a failed start has to be caught again
  // here before running is used.
  ASSERT_TRUE(running);
  auto result = running->finish();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0u);
  EXPECT_EQ(result->out, "finished\n");
}

// A program that cannot be started is an error, unlike one that runs and fails, which gives a
// result with an exit code. System error 2 means that no such file exists.
TEST(RunTool, MissingProgramGivesTheSystemErrorText) {
  testing::TempDir tmp;
  auto result = run_tool(tmp.path() / "not-there", {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("(os error 2)"), std::string::npos)
      << result.error().message;
}

// ---- readers ----

TEST(Readers, ReadDecimal) {
  // The whole text must be a decimal number, with a digit on at least one side of the point and
  // digits after an "e". Spaces, hex and the words inf and nan are refused, although strtod would
  // take them. A number too large for a double still reads, as infinity, and one too small reads
  // as 0.
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"12.345000", 12.345},
      {"0", 0.0},
      {"-1.5", -1.5},
      {"+2", 2.0},
      {"5000000", 5000000.0},
      {"1e3", 1000.0},
      {"1.5E-2", 0.015},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e999", std::numeric_limits<double>::infinity()},
      {"-1e999", -std::numeric_limits<double>::infinity()},
      {"1e-999", 0.0},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"N/A", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The comparison is exact, so "1.5E-2" must give the same double as the literal 0.015.
    EXPECT_EQ(read_decimal(c.text), c.expected);
  }
}

TEST(Readers, ReadFrameRate) {
  // A rate is two decimals around a single slash. The divisor must be above zero, so "0/0" and
  // "30/0" give no value instead of NaN or infinity, while "0/1" is a valid 0.
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"30000/1001", 30000.0 / 1001.0},
      {"25/1", 25.0},
      {"30/1", 30.0},
      {"24000/1001", 24000.0 / 1001.0},
      {"60/1", 60.0},
      {"0/0", std::nullopt},
      {"30", std::nullopt},
      {"N/A", std::nullopt},
      {"30/0", std::nullopt},
      {"30/-1", std::nullopt},
      {"/1", std::nullopt},
      {"30/", std::nullopt},
      {"30/1/2", std::nullopt},
      {"0/1", 0.0},
      {"2.5/0.5", 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_frame_rate(c.text), c.expected);
  }
  // 24000 / 1001 is about 23.97602, which lies within the tolerance of the usual 23.976.
  EXPECT_NEAR(*read_frame_rate("24000/1001"), 23.976, 0.001);
}

TEST(Readers, ReadUnsigned) {
  // One leading plus and leading zeros are allowed. 18446744073709551615 is the largest 64-bit
  // value; one more is refused rather than wrapped or clamped, and so is "-1", which strtoull
  // would turn into a huge number.
  const struct {
    const char* text;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"12000000", 12000000u},
      {"+12000000", 12000000u},
      {"0", 0u},
      {"007", 7u},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"12,000,000", std::nullopt},
      {"1.2e7", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"N/A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_unsigned(c.text), c.expected);
  }
}

// ---- probe records ----

TEST(ProbeOutputReading, ReadsEveryFieldAndSkipsUnknownKeys) {
  // The unknown "tags" object repeats "width" with text values. Neither the repeat nor the wrong
  // type may matter there, and neither may touch the stream's own width of 1920.
  auto probe = read_probe_output(R"({
    "programs": [],
    "streams": [
      {"index": 0, "codec_name": "h264", "codec_type": "video", "pix_fmt": "yuv420p",
       "width": 1920, "height": 1080, "avg_frame_rate": "30000/1001", "bit_rate": "8000000",
       "start_time": "0.000000", "tags": {"width": "x", "width": "y"}, "disposition": {"default": 1}},
      {"codec_type": "audio", "codec_name": "aac", "width": null, "bit_rate": null},
      {"codec_name": "bin_data"}
    ],
    "format": {"duration": "1.001000", "bit_rate": "8123456", "nb_streams": 2}
  })");
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_EQ(probe->streams.size(), 3u);
  const ProbeStream& v = probe->streams[0];
  EXPECT_EQ(v.codec_type, "video");
  EXPECT_EQ(v.codec_name, "h264");
  EXPECT_EQ(v.start_time, "0.000000");
  EXPECT_EQ(v.pix_fmt, "yuv420p");
  EXPECT_EQ(v.width, 1920u);
  EXPECT_EQ(v.height, 1080u);
  EXPECT_EQ(v.avg_frame_rate, "30000/1001");
  EXPECT_EQ(v.bit_rate, "8000000");
  // A null field reads the same as a field that is not there.
  EXPECT_EQ(probe->streams[1].width, std::nullopt);
  EXPECT_EQ(probe->streams[1].bit_rate, std::nullopt);
  EXPECT_EQ(probe->streams[2].codec_type, std::nullopt);
  EXPECT_EQ(probe->format.duration, "1.001000");
  EXPECT_EQ(probe->format.bit_rate, "8123456");

  EXPECT_EQ(first_stream_of_type(*probe, "audio")->codec_name, "aac");
  EXPECT_EQ(first_stream_of_type(*probe, "video")->codec_name, "h264");
  // The type must match exactly, including its case. The third stream has no type and so matches
  // no search.
  EXPECT_FALSE(first_stream_of_type(*probe, "subtitle"));
  EXPECT_FALSE(first_stream_of_type(*probe, "Video"));
}

// "streams" is the only key a document needs, and it may be empty. A width of 0 stays distinct
// from a missing width, and 4294967295 is the largest value that fits 32 bits.
TEST(ProbeOutputReading, AcceptedShapes) {
  const struct {
    const char* doc;
    size_t streams;
    std::optional<uint32_t> width;
  } cases[] = {
      {R"({"streams": []})", 0, std::nullopt},
      {R"({"streams": [{"width": 0, "height": 0}]})", 1, 0u},
      {R"({"streams": [{"width": 4294967295}]})", 1, 4294967295u},
      {R"({"format": {}, "streams": [{"width": null}]})", 1, std::nullopt},
      {R"(  {"streams": [{}]}  )", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto probe = read_probe_output(c.doc);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->streams.size(), c.streams);
    // Without this check an empty list would be indexed at 0, which is undefined.
    if (c.streams > 0) {
      EXPECT_EQ(probe->streams[0].width, c.width);
    }
    EXPECT_EQ(probe->format.duration, std::nullopt);
    EXPECT_EQ(probe->format.bit_rate, std::nullopt);
  }
}

// A known key may appear once, even if both values agree. Width must be written as a whole number
// within 32 bits, so 1920.0, 1e3 and 4294967296 (2 to the 32nd) are refused. The other stream
// fields must be strings. Null is accepted for a stream's field, but not for "streams" or "format"
// themselves.
TEST(ProbeOutputReading, RefusedShapes) {
  const char* cases[] = {
      R"({})",
      R"({"format": {"duration": "1.0"}})",
      R"({"streams": null})",
      R"({"streams": {}})",
      R"({"streams": [], "streams": []})",
      R"({"streams": [], "format": {"duration": "1", "duration": "2"}})",
      R"({"streams": [], "format": null})",
      R"({"streams": [{"width": "1920"}]})",
      R"({"streams": [{"width": 1920.0}]})",
      R"({"streams": [{"width": 1.5}]})",
      R"({"streams": [{"width": -1}]})",
      R"({"streams": [{"width": 4294967296}]})",
      R"({"streams": [{"width": 1e3}]})",
      R"({"streams": [{"codec_type": "video", "codec_type": "video"}]})",
      R"({"streams": [{"codec_name": 264}]})",
      R"({"streams": [{"bit_rate": 8000000}]})",
      R"({"streams": [{"avg_frame_rate": true}]})",
      R"({"streams": [1]})",
      R"({"streams": []} trailing)",
      R"([])",
      "",
      "not json",
  };
  for (const char* doc : cases) {
    SCOPED_TRACE(doc);
    auto probe = read_probe_output(doc);
    EXPECT_FALSE(probe);
    // EXPECT_FALSE does not stop the test, and calling error() on a result that holds a value is
    // undefined, hence the second check.
    if (!probe) {
      EXPECT_FALSE(probe.error().message.empty());
    }
  }
  // The message must name the key at fault, both for a missing key and for a repeated one.
  auto missing = read_probe_output("{}");
  EXPECT_NE(missing.error().message.find("streams"), std::string::npos);
  auto repeated = read_probe_output(R"({"streams": [{"width": 1, "width": 2}]})");
  EXPECT_NE(repeated.error().message.find("width"), std::string::npos);
}

// The real ffprobe's output for a small generated clip reads, with the source probe's command
// line and with the output check's.
TEST(ProbeOutputReading, RealProbeOfAGeneratedClip) {
  testing::TempDir tmp;
  const fs::path clip = tmp.path() / "clip.mp4";
  const fs::path tools = fs::path(MERVO_BINARY_DIR) / "desktop-resources" / "ffmpeg" / "bin";
  // Both inputs are generated, so no sample file is needed: 0.4 s at 25 frames per second is 10
  // frames of 64x48, with a 440 Hz tone. Codecs and pixel format are given explicitly because the
  // checks below compare them.
  auto made = run_tool(ffmpeg_path(tools),
                       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=64x48:rate=25:duration=0.4", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-shortest", tool_argument(clip)});
  ASSERT_TRUE(made) << made.error();
  // Starting ffmpeg and its success are separate questions; its error output is shown if the
  // encoding fails.
  ASSERT_EQ(made->exit_code, 0u) << made->err;

  auto probed = run_tool(ffprobe_path(tools), source_probe_args(clip));
  ASSERT_TRUE(probed) << probed.error();
  ASSERT_EQ(probed->exit_code, 0u) << probed->err;
  auto probe = read_probe_output(probed->out);
  ASSERT_TRUE(probe) << probe.error() << "\n" << probed->out;
  auto video = first_stream_of_type(*probe, "video");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->codec_name, "h264");
  EXPECT_EQ(video->pix_fmt, "yuv420p");
  EXPECT_EQ(video->width, 64u);
  EXPECT_EQ(video->height, 48u);
  // A missing field becomes empty text, which the readers refuse, so the check fails cleanly
  // instead of reading an empty optional.
  EXPECT_EQ(read_frame_rate(video->avg_frame_rate.value_or("")), 25.0);
  // The bit rate depends on the encoder, so only its form is checked, not its value.
  EXPECT_TRUE(read_unsigned(video->bit_rate.value_or("")));
  EXPECT_EQ(first_stream_of_type(*probe, "audio")->codec_name, "aac");
  auto duration = read_decimal(probe->format.duration.value_or(""));
  ASSERT_TRUE(duration);
  // Sound is encoded in whole frames, so the clip need not last exactly 0.4 s.
  EXPECT_NEAR(*duration, 0.4, 0.1);

  // The answer to the second command line goes through the same reader, and must still carry the
  // stream type and the width.
  auto checked = run_tool(ffprobe_path(tools), output_check_args(clip));
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_EQ(checked->exit_code, 0u);
  auto check = read_probe_output(checked->out);
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(first_stream_of_type(*check, "video")->width, 64u);

  // A file that is not media: ffprobe fails, which the caller sees as a non-zero exit code.
  testing::write_file(tmp.path() / "notes.txt", "hello\n");
  // ffprobe does start here, so run_tool returns a result and the refusal shows only in the exit
  // code.
  auto text = run_tool(ffprobe_path(tools), source_probe_args(tmp.path() / "notes.txt"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->exit_code, 0u);
}

}  // namespace
}  // namespace mervo
