// The app server's authentication secret, one per installation: 30 characters of A-Z, a-z and
// 0-9 drawn from the system's secure random source at the first start, kept in the app data
// folder in a file that only the user may open, and the same on every later start (so that the
// app server's sessions survive a restart). MERVO_AUTH_SECRET in the shell's environment, when
// set and not empty, takes its place. The secret goes only into the app server's environment and
// into its own file; the shell never logs it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervo {

// The file in the app data folder that holds the secret (its 30 characters, nothing else).
inline constexpr std::string_view kAuthSecretFile = "server-secret";
inline constexpr size_t kAuthSecretLength = 30;
// The shell's environment variable that overrides it.
inline constexpr std::string_view kAuthSecretVariable = "MERVO_AUTH_SECRET";

// The secret that random `bytes` make, without bias: each byte below 248 (4 x 62) gives the
// character at its value modulo 62 of "A-Za-z0-9", every other byte is skipped. Nothing when the
// bytes give fewer than 30 characters.
std::optional<std::string> auth_secret_from(std::span<const uint8_t> bytes);

// Whether `text` is a secret as auth_secret_from makes them: 30 characters of A-Za-z0-9.
bool is_auth_secret(std::string_view text);

// The installation's secret from app_data_dir/server-secret; made and written there (owner only,
// whole or not at all) when the file is missing or does not hold a secret. Fails with "Could not
// keep the app server's secret in <file>: <system error>".
Result<std::string> installation_auth_secret(const std::filesystem::path& app_data_dir);

// MERVO_AUTH_SECRET when it is set and not empty, otherwise the installation's secret.
Result<std::string> auth_secret(const std::filesystem::path& app_data_dir);

}  // namespace mervo
