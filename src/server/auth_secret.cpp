#include "server/auth_secret.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/read_file.h"
#include "platform/secure_random.h"
#include "platform/system_error.h"

namespace mervo {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kAlphabet.size() == 62);
// The largest multiple of 62 that a byte can reach: bytes from here up would favour the first
// characters, so they are skipped.
constexpr unsigned kUnbiasedLimit = 256 / kAlphabet.size() * kAlphabet.size();
// Random bytes drawn at a time: 30 characters need 31 bytes on average, and 64 fall short
// with a probability below 1e-20.
constexpr size_t kDrawSize = 64;

Error keep_failed(const std::filesystem::path& file, const Error& error) {
  return error.prefixed(
      fmt::format("Could not keep the app server's secret in {}: ", file.string()));
}

Result<std::string> new_secret() {
  std::vector<uint8_t> bytes;
  for (;;) {
    const size_t had = bytes.size();
    bytes.resize(had + kDrawSize);
    if (auto filled = platform::fill_secure_random(std::span(bytes).subspan(had)); !filled)
      return std::unexpected(filled.error());
    if (auto secret = auth_secret_from(bytes)) return *secret;
  }
}

}  // namespace

std::optional<std::string> auth_secret_from(std::span<const uint8_t> bytes) {
  std::string secret;
  for (uint8_t byte : bytes) {
    if (byte >= kUnbiasedLimit) continue;
    secret.push_back(kAlphabet[byte % kAlphabet.size()]);
    if (secret.size() == kAuthSecretLength) return secret;
  }
  return std::nullopt;
}

bool is_auth_secret(std::string_view text) {
  return text.size() == kAuthSecretLength && std::ranges::all_of(text, [](char c) {
           return kAlphabet.find(c) != std::string_view::npos;
         });
}

Result<std::string> installation_auth_secret(const std::filesystem::path& app_data_dir) {
  const auto file = app_data_dir / kAuthSecretFile;
  auto stored = platform::read_whole_file(file);
  if (stored && is_auth_secret(*stored)) return *stored;
  // A missing file is the first start; anything else that cannot be read stops here rather than
  // give this installation a second secret.
  if (!stored &&
      stored.error().code != platform::os_error_code(std::errc::no_such_file_or_directory))
    return std::unexpected(keep_failed(file, stored.error()));
  auto secret = new_secret();
  if (!secret) return std::unexpected(keep_failed(file, secret.error()));
  const auto* data = reinterpret_cast<const uint8_t*>(secret->data());
  if (auto written = platform::write_file_atomically(file, std::span(data, secret->size()),
                                                     platform::FileAccess::owner_only);
      !written)
    return std::unexpected(keep_failed(file, written.error()));
  return secret;
}

Result<std::string> auth_secret(const std::filesystem::path& app_data_dir) {
  auto set = platform::environment_value(kAuthSecretVariable);
  if (set && !set->empty()) return *set;
  return installation_auth_secret(app_data_dir);
}

}  // namespace mervo
