// Byte arrays larger than one part travel ahead of their call, in parts of at most
// kPartBytes: the web view hands many small request bodies to the shell several times faster
// than one large body. Each part is a request of its own, checked like any call before its body
// is read, with the query "part=<id>&at=<offset>"; the call itself then names the upload with
// "parts=<id>&" in front of its usual layout, and the upload's bytes become the bytes beside
// its JSON.
//
// A part names the command of its call in its URL as the call does; an upload is taken only by
// a call of the same window and command.
//
// A command may stage its uploads: their bytes go to disk as they arrive (StagedBytes), into a
// file that has no name until the command names it, so that nothing waits for the last part and
// no export is held in memory. The store then records which bytes arrived, and hands out the
// write that puts them into the file, to be run on the file queue before the part is answered.
//
// The store holds the uploads of the calls still to come, per window. It keeps at most
// kMaxPendingUploads of them (the one used least recently goes first), so that a page that
// never finishes its calls cannot pile up memory or disk space; nothing is allocated beyond the
// bytes that actually arrived. An upload whose parts stopped coming for longer than its idle
// limit (the page reloaded or went away mid-upload) goes at the next look (drop_idle, and every
// add and take). Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/byte_chain.h"
#include "bridge/transport.h"

namespace mervo::bridge {

inline constexpr size_t kPartBytes = 1024 * 1024;
inline constexpr size_t kMaxPendingUploads = 4;
inline constexpr std::chrono::seconds kUploadIdleLimit{30};

class PartUploads {
 public:
  explicit PartUploads(std::chrono::steady_clock::duration idle_limit = kUploadIdleLimit)
      : idle_limit_(idle_limit) {}

  // Stores the part at `at` of upload `id` of the window `owner`. A part that overlaps one
  // already stored ends the upload (kUnreadableDataText).
  Result<void> add(std::string_view owner, std::string_view id, uint64_t at,
                   std::vector<uint8_t> bytes);
  // The same for a staged upload, whose file `create` makes (when its first part is written):
  // gives the write of this part into it. A part of an upload kept in memory refuses it.
  Result<std::function<Result<void>()>> add_staged(std::string_view owner, std::string_view id,
                                                   uint64_t at, std::vector<uint8_t> bytes,
                                                   const StagedBytes::Create& create);
  // Removes the upload and gives its bytes, in the parts they came in; kUnreadableDataText when
  // there is no such upload or its parts leave a gap.
  Result<ByteChain> take(std::string_view owner, std::string_view id);
  size_t pending() const;
  // Drops the uploads whose last part came longer than the idle limit ago.
  void drop_idle();
  std::chrono::steady_clock::duration idle_limit() const { return idle_limit_; }

 private:
  struct Upload {
    // Where each part lies and how long it is.
    std::map<uint64_t, uint64_t> extents;
    // The bytes of each part, in memory; or, for a staged upload, the file they go to.
    std::map<uint64_t, std::vector<uint8_t>> parts;
    std::shared_ptr<StagedBytes> staged;
    uint64_t last_use = 0;
    std::chrono::steady_clock::time_point last_part;
  };
  void drop_idle_locked();
  // The upload of `key`, made when new (as staged when `create` is set), with the extent of a
  // part recorded; null (the upload ended) when the part is refused.
  Upload* record_locked(const std::string& key, uint64_t at, size_t size,
                        const StagedBytes::Create* create);
  const std::chrono::steady_clock::duration idle_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Upload, std::less<>> uploads_;
  uint64_t uses_ = 0;
};

// How a command stages its uploads (see PartUploads::add_staged): `create` makes the file; for a
// part, decode_request sets `write`, which the caller runs on the file queue before answering.
struct Staging {
  StagedBytes::Create create;
  std::function<Result<void>()> write;
};

// One request of the bridge's scheme, decoded: a call, or nothing when it was a part (stored in
// `uploads`; answered at once, or once `staging->write` has run when it is set). `owner` is the
// label of the calling window; `staging` is given for a command that stages its uploads.
Result<std::optional<DecodedCall>> decode_request(std::string_view url, std::vector<uint8_t> body,
                                                  std::string_view owner, PartUploads& uploads,
                                                  Staging* staging = nullptr);

}  // namespace mervo::bridge
