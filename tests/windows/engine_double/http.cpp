// The double's page loads: an HTTP/1.1 GET over Winsock, as the engine would make it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "engine_double.h"

namespace engine_double {
namespace {

// Fetches one http URL over a blocking IPv4 socket and hands back the status and body, or status 0
// with a short error text. http_get cuts the URL into host, port and path, sends the request,
// gathers the raw answer until the connection ends, and only then splits head from body. A chunked
// body goes through dechunk last.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    // strtoul stops at the first non-hex character, so a chunk extension is ignored. For
    // "5\r\nhello\r\n0\r\n\r\n", line_end is 1, the data starts at 3 and the next size line at 10,
    // where 0 ends the loop.
    const size_t size = std::strtoul(body.substr(at, line_end - at).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

}  // namespace

HttpAnswer http_get(const std::string& url) {
  HttpAnswer answer;
  // http://host:port/path
  const std::string rest = url.substr(7);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    answer.error = "host not resolved";
    return answer;
  }
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const bool connected =
      s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!connected) {
    answer.error = "connection refused";
    if (s != INVALID_SOCKET) closesocket(s);
    return answer;
  }
  DWORD timeout = 60000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  // "Connection: close" matters: the read loop below looks at no length and ends when the server
  // closes.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nAccept: text/html,*/*\r\nConnection: close\r\n\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string raw;
  char buffer[65536];
  for (;;) {
    const int got = recv(s, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    raw.append(buffer, got);
  }
  closesocket(s);
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) {
    answer.error = "no HTTP answer";
    return answer;
  }
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi reads "200".
  answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::string head = raw.substr(0, head_end);
  // Header names have no fixed case, so a lowered copy is searched; the body is cut from raw,
  // unchanged.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.body = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos)
    answer.body = dechunk(answer.body);
  return answer;
}

}  // namespace engine_double
