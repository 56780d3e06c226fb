// The reference app server (app-server/server.js) over raw HTTP: the Studio page, media with
// Range requests, id checks, the library sounds, and the Host check.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// The status stays 0 when the connection ended without a complete head, which one test below
// expects. Reading a header that was not sent through operator[] gives an empty string.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Sends the given bytes as they are. The tests need this for foreign Host headers, unnormalised
// paths and malformed bodies, which an ordinary HTTP client might correct or refuse to send.
Response http(uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(request));
  std::string raw;
  std::error_code ec;
  // Reads until the server closes the connection, so requests have to ask for "Connection: close",
  // or this would wait for as long as the server keeps it open. The end of the stream arrives as
  // an error; taking it in ec keeps it from being thrown and leaves what was read in raw.
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  Response r;
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // The status line starts with "HTTP/1.1 ", nine characters, and the three digits of the status
  // follow.
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed only, so the carriage return is still at the end and would
    // become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP; one spelling lets the tests look them up
    // directly.
    for (auto& c : name) c = static_cast<char>(std::tolower(c));
    r.headers[name] = line.substr(colon + 2);
  }
  // The four characters skipped are the blank line after the head. The body is kept as received,
  // without undoing any transfer encoding.
  r.body = raw.substr(head_end + 4);
  return r;
}

// Gives each test its own data folder, port and Node process, so files and log lines of one test
// cannot reach another. A test writes its files into the folders and asks for them over HTTP.
class AppServer : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    // Chosen before the start, because the server is told its port through the environment and the
    // requests must name the same one in their Host header.
    port = testing::free_port();
    for (const char* folder : {"studio-media", "studio-audio-cache", "studio-sounds"})
      fs::create_directories(data / folder);
    server = testing::start_node(fs::path(MERVO_SOURCE_DIR) / "app-server" / "server.js", {},
                                 {{"HOSTNAME", "127.0.0.1"},
                                  {"PORT", std::to_string(port)},
                                  {"NEXTAUTH_SECRET", "x"},
                                  {"AUTH_SECRET", "x"},
                                  {"MERVO_MEDIA_DIR", (data / "studio-media").string()},
                                  {"MERVO_AUDIO_DIR", (data / "studio-audio-cache").string()},
                                  {"MERVO_SOUND_DIR", (data / "studio-sounds").string()}});
    ASSERT_TRUE(server);
    // Waiting for this line is what makes the first request of a test possible: it is printed once
    // the server listens. Reading it also takes it out of the output, so a later read_line gets
    // the first line logged for a request.
    ASSERT_EQ(testing::read_line(*server),
              fmt::format("Mervo Studio app server listening on http://127.0.0.1:{} (pid {})", port,
                          server->id()));
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no process. Waiting after the
    // kill makes sure the process has ended before its folder is removed.
    if (server) {
      (void)server->kill();
      (void)server->wait();
    }
  }
  // extra takes complete header lines, each with its own "\r\n", since it is placed between Host
  // and Connection without any separator.
  Response get(const std::string& path, const std::string& extra = "") {
    return http(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: "
                                  "close\r\n\r\n",
                                  path, port, extra));
  }

  // Declared first and so destroyed last: the folder outlives the process handle.
  testing::TempDir tmp;
  fs::path data;
  uint16_t port = 0;
  std::unique_ptr<platform::Process> server;
};

// Valid in either case; the shell stores files under the lower-case id.
const std::string kId = "0123456789abcdef0123456789ABCDEF";
// The tests write files under this form and ask for them with kId, so a successful answer also
// shows that the id's case was folded on the way to the file.
const std::string kStoredId = "0123456789abcdef0123456789abcdef";

TEST_F(AppServer, StudioPageAndReadiness) {
  auto page = get("/studio/video");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Mervo Studio</title>"), std::string::npos);
  EXPECT_EQ(get("/studio/assets/studio.js").status, 200);
  // The path is sent with its dots, as http does not resolve them, so it is the server that has to
  // refuse it.
  EXPECT_EQ(get("/studio/assets/../server.js").status, 404);
  EXPECT_EQ(get("/").status, 404);
  // The readiness request exactly as the shell sends it.
  auto ready = http(port, fmt::format("GET /studio/video HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                      "Connection: close\r\n\r\n",
                                      port));
  EXPECT_EQ(ready.status, 200);
}

TEST_F(AppServer, ForeignHostIsRefused) {
  for (const std::string& host :
       {fmt::format("localhost:{}", port), std::string("evil.example"), std::string("127.0.0.1"),
        fmt::format("127.0.0.1:{}", port + 1)}) {
    // Built by hand because get always sends the right Host. The server accepts just the address
    // with its own port: the name localhost, the address without a port and the next port number
    // are all answered with 421, Misdirected Request.
    auto r = http(port, fmt::format("GET /studio/video HTTP/1.1\r\nHost: {}\r\nConnection: "
                                    "close\r\n\r\n",
                                    host));
    EXPECT_EQ(r.status, 421) << host;
  }
}

TEST_F(AppServer, MediaWithRanges) {
  std::string bytes(1000, '\0');
  // Multiplying by 7 gives 256 different values before the pattern repeats, so a range that is off
  // by a few bytes cannot compare equal. The content also includes NUL bytes and line feeds, which
  // must pass unchanged.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  testing::write_file(data / "studio-media" / (kStoredId + ".mp4"), bytes);
  const std::string url = "/api/studio/desktop-media/" + kId;

  auto whole = get(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.body, bytes);

  const struct {
    std::string range;
    int status;
    std::string content_range;
    // Half-open, while the ends in HTTP are inclusive: "bytes=100-199" is [100, 200), 100 bytes.
    // "bytes=-10" asks for the last ten, 990 to 999. An end past the file is cut to 999, but a
    // start at 1000, the size itself, cannot be satisfied and gives 416.
    size_t from, to;  // expected body [from, to)
  } cases[] = {
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 200},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 1000},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 1000},
      {"bytes=0-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 1000},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    auto r = get(url, "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    // An empty expectation means the header is not looked at, as for the case answered with the
    // whole file.
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    }
    // For 416 only the status and the Content-Range with the total size are pinned, not the body.
    if (c.status != 416) {
      EXPECT_EQ(r.body, bytes.substr(c.from, c.to - c.from)) << c.range;
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.to - c.from)) << c.range;
    }
  }
}

TEST_F(AppServer, IdsAreChecked) {
  // Both files exist on purpose, so a 404 cannot be put down to a missing file. "../secret" with
  // ".mp4" added would lead from the media folder to this one, and "short" would name the next
  // one.
  testing::write_file(data / "secret.mp4", "outside");
  testing::write_file(data / "studio-media" / "short.mp4", "x");
  // The other ids miss by little: one character too few, one too many, and a "g" where a
  // hexadecimal digit belongs. The escaped forms check that the id is judged in a way that %2F and
  // %2e do not get around.
  for (const std::string& id : {std::string("..%2Fsecret"), std::string("short"), kId.substr(1),
                                kId + "0", std::string("0123456789abcdef0123456789abcdeg"),
                                std::string("%2e%2e%2fsecret"), std::string("..")}) {
    EXPECT_EQ(get("/api/studio/desktop-media/" + id).status, 404) << id;
    EXPECT_EQ(get("/api/studio/desktop-audio/" + id).status, 404) << id;
    EXPECT_EQ(get("/api/studio/desktop-library-sound/" + id).status, 404) << id;
  }
  EXPECT_EQ(get("/api/studio/desktop-media/" + kId).status, 404);  // well-formed, not stored
}

TEST_F(AppServer, DecodedAudioAndLibrarySounds) {
  // The content is no real WAV file; the server passes the bytes on without looking into them.
  testing::write_file(data / "studio-audio-cache" / (kStoredId + ".wav"), "RIFF....WAVE");
  auto audio = get("/api/studio/desktop-audio/" + kId);
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.headers["content-type"], "audio/wav");
  EXPECT_EQ(audio.body, "RIFF....WAVE");

  // Has letters in it so that the request can use the other case; the two ids below are digits
  // only and need no such variant.
  const std::string door = "dddddddddddddddd1111111111111111";
  const std::string sneaky = "22222222222222222222222222222222";
  const std::string gone = "33333333333333333333333333333333";
  testing::write_file(data / "studio-sounds" / (door + ".mp3"), "ID3 door");
  // The target of the entry whose fileName is "../secret.mp3". As it exists, the 404 below means
  // the name was refused, whereas the entry with the id in gone has a proper name and no file.
  testing::write_file(data / "secret.mp3", "outside");
  nlohmann::json library = {
      {"sounds",
       {{{"id", door},
         {"name", "Door.MP3"},
         {"sourcePath", "/x/Door.MP3"},
         {"fileName", door + ".mp3"}},
        {{"id", sneaky}, {"name", "s"}, {"sourcePath", "/x/s"}, {"fileName", "../secret.mp3"}},
        {{"id", gone}, {"name", "g"}, {"sourcePath", "/x/g"}, {"fileName", gone + ".wav"}}}},
      {"defaults", nlohmann::json::object()}};
  // Written after the server has started, so the library must be read later than at startup for
  // this test to pass.
  testing::write_file(data / "studio-sounds" / "library.json", library.dump(2));
  // The library's id matches in either case.
  auto sound = get("/api/studio/desktop-library-sound/DDDDDDDDDDDDDDDD1111111111111111",
                   "Range: bytes=4-\r\n");
  // "ID3 door" has its "d" at offset 4, so the range returns "door". Library sounds thus answer
  // ranges as the media route does.
  EXPECT_EQ(sound.status, 206);
  EXPECT_EQ(sound.headers["content-type"], "audio/mpeg");
  EXPECT_EQ(sound.body, "door");
  EXPECT_EQ(get("/api/studio/desktop-library-sound/" + sneaky).status, 404);
  EXPECT_EQ(get("/api/studio/desktop-library-sound/" + gone).status, 404);
}

TEST_F(AppServer, PageStatusReport) {
  // In the raw string "\n" is two characters, a JSON escape. The server gets a line feed only
  // after parsing, and that is what it has to blank, giving "/d " in the log.
  const std::string body =
      R"({"href":"http://127.0.0.1/studio/video","bridge":true,"appDataDir":"/d\n"})";
  // origin is a complete header line. Content-Length counts the bytes of the body, so the server
  // knows where the report ends.
  auto post = [&](const std::string& origin) {
    return http(port, fmt::format("POST /api/studio/desktop-status HTTP/1.1\r\nHost: "
                                  "127.0.0.1:{}\r\n{}Content-Type: application/json\r\n"
                                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  port, origin, body.size(), body));
  };
  // Refused for its foreign Origin and not logged: the first line read below belongs to the
  // accepted report that follows.
  EXPECT_EQ(post("Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(post(fmt::format("Origin: http://127.0.0.1:{}\r\n", port)).status, 204);
  // Logged as one line, control characters blanked.
  EXPECT_EQ(testing::read_line(*server),
            "Studio page running at http://127.0.0.1/studio/video; desktop bridge available; app "
            "data folder /d ");
}

// No request body and no route can end the server: after each hostile request it still answers
// the Studio page, and a refused report is logged nowhere.
TEST_F(AppServer, HostileRequestsNeverEndTheServer) {
  const struct {
    std::string body;
    int status;  // 0: the connection is ended without an answer
  } cases[] = {
      {"null", 400},
      {"[]", 400},
      {"[1,2]", 400},
      {"1", 400},
      {"\"text\"", 400},
      {"true", 400},
      {"", 400},
      {"{", 400},
      {"\xFF\xFE{}", 400},
      {std::string(8000, '[') + std::string(8000, ']'), 400},
      {std::string(100000, '['), 0},  // over the size limit
      {R"({"href":{"toString":1,"valueOf":1},"bridge":true})", 204},
      {R"({"href":["a",{"b":null}],"error":{"toString":{}}})", 204},
      {R"({"__proto__":{"bridge":true},"constructor":null})", 204},
  };
  for (const auto& c : cases) {
    // Shortened because one of the bodies has 100000 characters.
    SCOPED_TRACE(c.body.substr(0, 60));
    // Sent without an Origin header, which the server allows; the refusals here are due to the
    // bodies alone.
    auto r = http(port, fmt::format("POST /api/studio/desktop-status HTTP/1.1\r\nHost: "
                                    "127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    port, c.body.size(), c.body));
    EXPECT_EQ(r.status, c.status);
    // The outer value tells whether the query worked, the inner one holds a result only once the
    // process has ended. Both are needed: a failed query is no sign of a running server.
    auto alive = server->try_wait();
    ASSERT_TRUE(alive && !*alive) << "the server ended";
    EXPECT_EQ(get("/studio/video").status, 200);
  }
  // Other methods and bodies on every route.
  for (const std::string& path :
       {std::string("/studio/video"), std::string("/studio/assets/studio.js"),
        "/api/studio/desktop-media/" + kId, "/api/studio/desktop-library-sound/" + kId,
        std::string("/api/studio/desktop-status")}) {
    for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH"}) {
      auto r = http(port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: "
                                      "4\r\nConnection: close\r\n\r\nnull",
                                      method, path, port));
      // The method is judged before the id: nothing is stored under kId in this test, so looking
      // it up first would give 404.
      EXPECT_EQ(r.status, 405) << method << " " << path;
    }
  }
  // Valid JSON that is not an object. The next file goes one level deeper, with entries that are
  // null, a number and an object whose id is no string. Either way the sound is simply not found.
  testing::write_file(data / "studio-sounds" / "library.json", "null");
  EXPECT_EQ(get("/api/studio/desktop-library-sound/" + kId).status, 404);
  testing::write_file(data / "studio-sounds" / "library.json", R"({"sounds":[null,1,{"id":{}}]})");
  EXPECT_EQ(get("/api/studio/desktop-library-sound/" + kId).status, 404);
  auto alive = server->try_wait();
  ASSERT_TRUE(alive && !*alive) << "the server ended";
  // The three accepted reports above, one line each.
  EXPECT_EQ(testing::read_line(*server),
            "Studio page running at [object Object]; desktop bridge available");
  // An array is written as its items joined by commas, so "a" and an object become "a,[object
  // Object]". An error is logged after the bridge state.
  EXPECT_EQ(testing::read_line(*server),
            "Studio page running at a,[object Object]; desktop bridge missing; error [object "
            "Object]");
  // The bridge given under "__proto__" must not count as a member of the report itself, so it is
  // logged as missing, and the absent href as empty text. That this line comes third also shows
  // that the bodies answered with 400 left no line behind.
  EXPECT_EQ(testing::read_line(*server), "Studio page running at ; desktop bridge missing");
}

// Line breaks and controls of every kind in a report are blanked: one report, one log line.
TEST_F(AppServer, ReportedTextStaysOneLine) {
  const std::string body =
      "{\"href\":\"a\\u0085b\\u2028c\\u2029d\\u009be\\u001bf\\u007fg\\r\\nh\u00a0i\","
      "\"bridge\":true}";
  auto r = http(port, fmt::format("POST /api/studio/desktop-status HTTP/1.1\r\nHost: "
                                  "127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: "
                                  "close\r\n\r\n{}",
                                  port, body.size(), body));
  EXPECT_EQ(r.status, 204);
  // One space stands for each blanked character, so the "\r\n" between g and h leaves two.
  EXPECT_EQ(testing::read_line(*server),
            "Studio page running at a b c d e f g  h\u00a0i; desktop bridge available");
}

}  // namespace
}  // namespace mervo
