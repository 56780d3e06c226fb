/*
 * Collects the parts of large uploads until the call that uses them arrives. decode_request looks
 * at the front of the query: a part goes to add or add_staged, a call that names an upload goes to
 * take, and other calls are decoded directly. Both ways of adding pass through record_locked,
 * which notes the extents that take later checks for gaps. The map of uploads is touched only with
 * mutex_ held, while writes to staged files are handed out to run after it is released.
 */
#include "bridge/part_uploads.h"

#include <charconv>

namespace mervo::bridge {
namespace {

constexpr size_t kMaxIdLength = 40;

std::unexpected<Error> unreadable() {
  return std::unexpected(Error(std::string(kUnreadableDataText)));
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// The owner may hold line feeds itself, since decode_request joins window and command with one.
// valid_id admits none in an id, so the last feed still marks where the id begins.
std::string upload_key(std::string_view owner, std::string_view id) {
  std::string key(owner);
  key += '\n';
  key += id;
  return key;
}

// "name=value" at the front of `query`: the value, and `query` moved past it and its "&".
std::optional<std::string_view> take_parameter(std::string_view& query, std::string_view name) {
  // The "=" test keeps "part" from matching "parts=7". On a mismatch the query is left untouched,
  // so another name can be tried. From "part=ab&at=0" the value is "ab" and "at=0" remains.
  if (!query.starts_with(name) || query.substr(name.size()).substr(0, 1) != "=")
    return std::nullopt;
  query.remove_prefix(name.size() + 1);
  const size_t amp = query.find('&');
  std::string_view value = query.substr(0, amp);
  query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  return value;
}

std::optional<uint64_t> decimal(std::string_view digits) {
  uint64_t n = 0;
  if (digits.empty()) return std::nullopt;
  // The end check refuses trailing text such as "12x"; a sign or a number beyond 64 bits fails in
  // the conversion itself.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

// Call with mutex_ held, and use the result only while it is held, since a later call may erase
// the upload.
PartUploads::Upload* PartUploads::record_locked(const std::string& key, uint64_t at, size_t size,
                                                const StagedBytes::Create* create) {
  drop_idle_locked();
  auto it = uploads_.find(key);
  if (it == uploads_.end()) {
    // Idle uploads are already gone here, so one still in progress is evicted only when the store
    // is full of active ones.
    if (uploads_.size() >= kMaxPendingUploads) {
      auto oldest = uploads_.begin();
      for (auto u = uploads_.begin(); u != uploads_.end(); ++u)
        if (u->second.last_use < oldest->second.last_use) oldest = u;
      uploads_.erase(oldest);
    }
    it = uploads_.emplace(key, Upload{}).first;
    if (create) it->second.staged = std::make_shared<StagedBytes>(*create);
  }
  Upload& upload = it->second;
  upload.last_use = ++uses_;
  upload.last_part = std::chrono::steady_clock::now();
  // No overlap with the part before or the part after, and the same kind of upload throughout.
  auto next = upload.extents.lower_bound(at);
  // With 100 bytes stored at 0, a part at 50 is refused because 0 + 100 > 50, while one at 100
  // fits. A repeated offset finds itself as `next` and is refused too.
  const bool overlaps_next = next != upload.extents.end() && next->first < at + size;
  const bool overlaps_previous =
      next != upload.extents.begin() && std::prev(next)->first + std::prev(next)->second > at;
  const bool other_kind = (create != nullptr) != (upload.staged != nullptr);
  // The sum test catches an offset so large that the part's end wraps past 64 bits, which the
  // overlap tests could miss.
  if (overlaps_next || overlaps_previous || at + size < at || other_kind) {
    uploads_.erase(it);
    return nullptr;
  }
  upload.extents.emplace(at, size);
  return &upload;
}

Result<void> PartUploads::add(std::string_view owner, std::string_view id, uint64_t at,
                              std::vector<uint8_t> bytes) {
  if (!valid_id(id) || bytes.empty() || bytes.size() > kPartBytes) return unreadable();
  std::lock_guard lock(mutex_);
  Upload* upload = record_locked(upload_key(owner, id), at, bytes.size(), nullptr);
  if (upload == nullptr) return unreadable();
  upload->parts.emplace(at, std::move(bytes));
  return {};
}

Result<std::function<Result<void>()>> PartUploads::add_staged(std::string_view owner,
                                                              std::string_view id, uint64_t at,
                                                              std::vector<uint8_t> bytes,
                                                              const StagedBytes::Create& create) {
  if (!valid_id(id) || bytes.empty() || bytes.size() > kPartBytes) return unreadable();
  std::shared_ptr<StagedBytes> staged;
  {
    std::lock_guard lock(mutex_);
    Upload* upload = record_locked(upload_key(owner, id), at, bytes.size(), &create);
    if (upload == nullptr) return unreadable();
    staged = upload->staged;
  }
  // The write shares ownership of the staged file, so it can still run after the upload has been
  // taken or evicted. It owns the part's bytes as well.
  return std::function<Result<void>()>(
      [staged = std::move(staged), at, bytes = std::move(bytes)]() -> Result<void> {
        return staged->write(at, bytes);
      });
}

Result<ByteChain> PartUploads::take(std::string_view owner, std::string_view id) {
  // Declared outside the lock so that checking the extents, and freeing a refused upload, does not
  // hold up other threads.
  Upload upload;
  {
    std::lock_guard lock(mutex_);
    drop_idle_locked();
    auto it = uploads_.find(upload_key(owner, id));
    if (it == uploads_.end()) return unreadable();
    upload = std::move(it->second);
    uploads_.erase(it);
  }
  uint64_t size = 0;
  for (const auto& [at, length] : upload.extents) {
    // The map runs in offset order, so each part must start where the bytes so far end; a first
    // part at 100 fails against 0. The upload is already removed, so a gap loses it for good.
    if (at != size) return unreadable();
    size += length;
  }
  if (upload.staged) return ByteChain(std::move(upload.staged), size);
  std::vector<std::vector<uint8_t>> pieces;
  pieces.reserve(upload.parts.size());
  // Both maps are keyed by offset, so the pieces come out in file order whatever order they
  // arrived in.
  for (auto& [at, bytes] : upload.parts) pieces.push_back(std::move(bytes));
  return ByteChain(std::move(pieces));
}

void PartUploads::drop_idle_locked() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(uploads_,
                [&](const auto& entry) { return now - entry.second.last_part > idle_limit_; });
}

void PartUploads::drop_idle() {
  std::lock_guard lock(mutex_);
  drop_idle_locked();
}

size_t PartUploads::pending() const {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

Result<std::optional<DecodedCall>> decode_request(std::string_view url, std::vector<uint8_t> body,
                                                  std::string_view owner, PartUploads& uploads,
                                                  Staging* staging) {
  std::string_view query = split_request_url(url).query;
  // Uploads are kept per window and command.
  auto command = decode_command_name(url);
  if (!command) return std::unexpected(command.error());
  const std::string upload_owner = std::string(owner) + '\n' + *command;
  if (auto id = take_parameter(query, "part")) {
    auto at_text = take_parameter(query, "at");
    auto at = at_text ? decimal(*at_text) : std::nullopt;
    if (!at) return unreadable();
    if (staging != nullptr && staging->create) {
      auto write = uploads.add_staged(upload_owner, *id, *at, std::move(body), staging->create);
      if (!write) return std::unexpected(write.error());
      staging->write = std::move(*write);
      return std::optional<DecodedCall>();
    }
    if (auto added = uploads.add(upload_owner, *id, *at, std::move(body)); !added)
      return std::unexpected(added.error());
    return std::optional<DecodedCall>();
  }
  if (auto id = take_parameter(query, "parts")) {
    // The rest of the query is the call's usual layout; its body holds only the JSON.
    auto call = decode_call_body("?" + std::string(query), std::move(body));
    if (!call) return std::unexpected(call.error());
    // The bytes come from the body or from the upload, not both. Checking this before take leaves
    // the upload stored when the call is refused.
    if (!call->blob->empty()) return unreadable();
    auto bytes = uploads.take(upload_owner, *id);
    if (!bytes) return std::unexpected(bytes.error());
    call->blob = std::make_shared<const ByteChain>(std::move(*bytes));
    return std::optional<DecodedCall>(std::move(*call));
  }
  auto call = decode_call_body(url, std::move(body));
  if (!call) return std::unexpected(call.error());
  return std::optional<DecodedCall>(std::move(*call));
}

}  // namespace mervo::bridge
