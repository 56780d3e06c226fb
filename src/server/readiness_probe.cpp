#include "server/readiness_probe.h"
#include "base/error.h"

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/system_error.h"

namespace mervo {
namespace {

using Clock = std::chrono::steady_clock;

// One exchange with the server: no connection, a failed request (with its error text), a request
// cut short by the deadline, or the first line of the answer.
struct Exchange {
  enum class Kind { not_connected, failed, cut_short, answered } kind;
  std::string text;
};

Exchange failed(std::string text) {
  return {Exchange::Kind::failed, std::move(text)};
}

// Runs `io` until the pending operation completes or `limit` passes; in the latter case the
// socket is closed and the aborted operation drained. Returns whether it completed.
template <class Done>
bool run_with_limit(asio::io_context& io, asio::ip::tcp::socket& socket, Clock::duration limit,
                    const Done& done) {
  io.restart();
  io.run_for(limit);
  if (done()) return true;
  std::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return false;
}

Exchange exchange(const std::string& ip_text, uint16_t port, const std::string& request,
                  Clock::time_point deadline) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  const auto ip = asio::ip::make_address(ip_text, ec);
  if (ec) return {Exchange::Kind::not_connected, {}};

  std::optional<std::error_code> connected;
  socket.async_connect({ip, port}, [&](const std::error_code& e) { connected = e; });
  if (!run_with_limit(io, socket, kProbeConnectTimeout, [&] { return connected.has_value(); }) ||
      *connected)
    return {Exchange::Kind::not_connected, {}};

  // The receive timeout is what is left until the deadline. When nothing is left (the last sleep
  // ran past the deadline) there is no exchange, and the last answer of the server stays the one
  // the time-out message quotes.
  const auto now = Clock::now();
  if (deadline <= now) return {Exchange::Kind::not_connected, {}};
  const auto receive_timeout = deadline - now;

  asio::write(socket, asio::buffer(request), ec);
  if (ec) return failed(platform::system_error_text(ec));

  // The first line: bytes up to and including the first line feed, or up to the end of the
  // stream, read through one buffer of 8192 bytes.
  std::vector<char> buffer(kProbeReadBuffer);
  std::string line;
  for (;;) {
    std::optional<std::pair<std::error_code, size_t>> got;
    socket.async_read_some(asio::buffer(buffer),
                           [&](const std::error_code& e, size_t n) { got.emplace(e, n); });
    if (!run_with_limit(io, socket, receive_timeout, [&] { return got.has_value(); }))
      return {Exchange::Kind::cut_short, platform::os_error(std::errc::timed_out).message};
    if (got->first == asio::error::eof) break;
    if (got->first) return failed(platform::system_error_text(got->first));
    const std::string_view chunk(buffer.data(), got->second);
    const size_t feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));
      break;
    }
    line.append(chunk);
  }
  if (to_valid_utf8(line) != line) return failed("stream did not contain valid UTF-8");
  return {Exchange::Kind::answered, std::move(line)};
}

// Decodes the UTF-8 scalar value at `i` and advances past it.
char32_t next_scalar(std::string_view text, size_t& i) {
  const Utf8Scalar scalar = decode_utf8_at(text, i);
  i += scalar.length;
  return scalar.value;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const size_t at = i;
    const bool space = is_white_space(next_scalar(text, i));
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = text.size(), end = 0, i = 0;
  while (i < text.size()) {
    const size_t at = i;
    if (!is_white_space(next_scalar(text, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

}  // namespace

ProbeTarget studio_probe_target(const ServerAddress& address) {
  return ProbeTarget{{address.ip}, address.port, address.text(), "/studio/video"};
}

std::string readiness_request(const ProbeTarget& target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target.path,
                     target.host);
}

std::string readiness_request(const ServerAddress& address) {
  return readiness_request(studio_probe_target(address));
}

bool is_ready_status_line(std::string_view line) {
  const auto fields = split_white_space(line);
  return fields.size() >= 2 && fields[1] == "200";
}

Result<ProbeOutcome> poll_until_ready(const ProbeTarget& target, std::chrono::milliseconds timeout,
                                      const std::function<Result<void>()>& check) {
  const auto deadline = Clock::now() + timeout;
  const std::string request = readiness_request(target);
  std::string last_response;

  for (;;) {
    if (check) {
      if (auto ok = check(); !ok) return std::unexpected(ok.error());
    }

    for (const std::string& ip : target.ips) {
      auto outcome = exchange(ip, target.port, request, deadline);
      if (outcome.kind == Exchange::Kind::not_connected) continue;
      switch (outcome.kind) {
        case Exchange::Kind::not_connected:
          break;
        case Exchange::Kind::cut_short:
          // The receive timeout is the time left, so this exchange met the deadline. A server
          // that answers, however slowly, is quoted with that answer; one that never answered,
          // with the time-out.
          if (!last_response.empty()) break;
          [[fallthrough]];
        case Exchange::Kind::failed:
          last_response = fmt::format("Readiness request failed: {}", outcome.text);
          break;
        case Exchange::Kind::answered:
          if (is_ready_status_line(outcome.text)) return ProbeOutcome{true, {}};
          last_response = fmt::format("HTTP response: {}", trim_white_space(outcome.text));
          break;
      }
      break;  // this address answered: the round is over
    }

    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kProbeRetrySleep);
  }
  return ProbeOutcome{false, std::move(last_response)};
}

Result<void> wait_until_server_ready(ServerState& state, const ServerAddress& address,
                                     std::chrono::milliseconds timeout) {
  auto process_check = [&state]() -> Result<void> {
    auto guard = state.lock();
    if (!guard)
      return std::unexpected(fmt::format("Failed to lock bundled app server: {}", guard.error()));
    if (!guard->holds_process())
      return std::unexpected(std::string("Bundled app server was stopped during startup"));
    auto ended = guard->try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended)
      return std::unexpected(fmt::format("Bundled app server exited before it became ready: {}",
                                         platform::describe(**ended)));
    return {};
  };
  auto outcome = poll_until_ready(studio_probe_target(address), timeout, process_check);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->ready) return {};

  auto guard = state.lock();
  if (!guard)
    return std::unexpected(fmt::format("Failed to lock bundled app server: {}", guard.error()));
  if (auto process = guard->take()) {
    if (auto killed = process->kill(); !killed) return std::unexpected(killed.error());
    if (auto reaped = process->wait(); !reaped) return std::unexpected(reaped.error());
  }
  return std::unexpected(fmt::format(
      "Bundled app server did not become ready within {}s.{}",
      std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
      outcome->last_response.empty() ? std::string()
                                     : fmt::format(" Last response: {}", outcome->last_response)));
}

}  // namespace mervo
