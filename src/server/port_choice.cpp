#include "server/port_choice.h"
#include "base/error.h"

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <thread>

#include "platform/log.h"
#include "platform/port_listeners.h"
#include "platform/system_error.h"

namespace mervo {
namespace {

// Opens a listening socket on 127.0.0.1:port (0: the system picks) and reads its local address.
// The socket closes when this returns.
struct BindError {
  std::string text;
  bool while_reading_address = false;
};

std::expected<ServerAddress, BindError> bind_loopback(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  if (acceptor.open(asio::ip::tcp::v4(), ec); ec)
    return std::unexpected(BindError{platform::system_error_text(ec)});
#ifndef _WIN32
  // As node does: a port whose last connections linger in TIME_WAIT is free to listen on. (On
  // Windows the option would let two listeners share a port, so it stays off there.)
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return std::unexpected(BindError{platform::system_error_text(ec)});
#endif
  if (acceptor.bind({asio::ip::address_v4::loopback(), port}, ec); ec)
    return std::unexpected(BindError{platform::system_error_text(ec)});
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(BindError{platform::system_error_text(ec)});
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(BindError{platform::system_error_text(ec), true});
  return ServerAddress{local.address().to_string(), local.port()};
}

}  // namespace

std::string ServerAddress::text() const {
  return fmt::format("{}:{}", ip, port);
}

Result<ServerAddress> choose_server_port(PortChoiceOptions options) {
  if (!options.release_port)
    options.release_port = [runtime = options.server_runtime](uint16_t port) {
      release_port(port, runtime);
    };
  if (!options.sleep)
    options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    auto bound = bind_loopback(options.preferred_port);
    if (bound) return *bound;
    if (bound.error().while_reading_address) return std::unexpected(bound.error().text);
    if (attempt + 1 == options.release_after_failures) options.release_port(options.preferred_port);
    options.sleep(options.retry_sleep);
  }
  platform::log_format("Warning: Preferred port {} could not be bound after retries. Falling back.",
                       options.preferred_port);
  auto bound = bind_loopback(options.preferred_port);
  if (!bound && !bound.error().while_reading_address) bound = bind_loopback(0);
  if (!bound) return std::unexpected(bound.error().text);
  return *bound;
}

void release_port(uint16_t port, const std::filesystem::path& server_runtime) {
  platform::end_loopback_port_listeners(port, server_runtime);
}

}  // namespace mervo
