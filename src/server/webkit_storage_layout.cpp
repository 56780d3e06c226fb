/*
 * Translates between ports and the names WebKitGTK gives an origin's storage, and chooses the
 * origin to copy from, without touching the disk. Parsing accepts just the names that the building
 * functions produce, so the carry-over can reduce a listing to ports and later rebuild the same
 * paths from them.
 */
#include "server/webkit_storage_layout.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace mervo::webkit_storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOriginPrefix = "http_127.0.0.1_";
constexpr std::string_view kLocalStorageSuffix = ".localstorage";
constexpr std::array<std::string_view, 4> kLocalStorageParts = {"", "-wal", "-shm", "-journal"};

std::optional<uint16_t> parse_port(std::string_view digits) {
  // Refusing a leading zero gives each port exactly one spelling and also rules out "0". With at
  // most five digits the value is no more than 99999, so it cannot overflow.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // All the digits must be used up: "4317x" stops at the x and is refused, as is "70000" for its
  // range.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

fs::path indexeddb_folder(const fs::path& data_dir) {
  return data_dir / "databases" / "indexeddb" / "v1";
}

fs::path localstorage_folder(const fs::path& data_dir) {
  return data_dir / "localstorage";
}

std::string origin_folder_name(uint16_t port) {
  return fmt::format("{}{}", kOriginPrefix, port);
}

std::optional<uint16_t> origin_folder_port(std::string_view name) {
  if (!name.starts_with(kOriginPrefix)) return std::nullopt;
  return parse_port(name.substr(kOriginPrefix.size()));
}

std::string localstorage_file_name(const LocalStorageFile& file) {
  return fmt::format("{}{}{}", origin_folder_name(file.port), kLocalStorageSuffix, file.part);
}

std::optional<LocalStorageFile> parse_localstorage_file_name(std::string_view name) {
  if (!name.starts_with(kOriginPrefix)) return std::nullopt;
  const size_t suffix = name.find(kLocalStorageSuffix, kOriginPrefix.size());
  if (suffix == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(name.substr(kOriginPrefix.size(), suffix - kOriginPrefix.size()));
  if (!port) return std::nullopt;
  const std::string_view part = name.substr(suffix + kLocalStorageSuffix.size());
  // The rest must equal a known part exactly; a longer ending such as "-wal.carry-over" is
  // refused.
  for (std::string_view known : kLocalStorageParts)
    if (part == known) return LocalStorageFile{*port, std::string(part)};
  return std::nullopt;
}

int localstorage_placing_order(std::string_view part) {
  return part.empty() ? 1 : 0;
}

std::optional<uint16_t> carry_over_source(std::span<const OriginSeen> seen, uint16_t port) {
  const OriginSeen* best = nullptr;
  for (const auto& origin : seen) {
    if (origin.port == port) continue;
    // The strict comparison keeps the earlier of two equal times: with times 5, 9 and 9 the second
    // origin is chosen.
    if (best == nullptr || origin.newest > best->newest) best = &origin;
  }
  if (best == nullptr) return std::nullopt;
  return best->port;
}

}  // namespace mervo::webkit_storage
