// Byte arrays larger than one part travel ahead of their call, in parts of at most
// kPartBytes: the web view hands many small request bodies to the shell several times faster
// than one large body. Each part is a request of its own, checked like any call before its body
// is read, with the query "part=<id>&at=<offset>"; the call itself then names the upload with
// "parts=<id>&" in front of its usual layout, and the upload's bytes become the bytes beside
// its JSON.
//
// The store holds the uploads of the calls still to come, per window. It keeps at most
// kMaxPendingUploads of them (the one used least recently goes first), so that a page that
// never finishes its calls cannot pile up memory; nothing is allocated beyond the bytes that
// actually arrived. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/transport.h"

namespace mervo::bridge {

inline constexpr size_t kPartBytes = 1024 * 1024;
inline constexpr size_t kMaxPendingUploads = 4;

class PartUploads {
 public:
  // Stores the part at `at` of upload `id` of the window `owner`. A part that overlaps one
  // already stored ends the upload (kUnreadableDataText).
  Result<void> add(std::string_view owner, std::string_view id, uint64_t at,
                   std::vector<uint8_t> bytes);
  // Removes the upload and gives its bytes, in the parts they came in; kUnreadableDataText when
  // there is no such upload or its parts leave a gap.
  Result<ByteChain> take(std::string_view owner, std::string_view id);
  size_t pending() const;

 private:
  struct Upload {
    std::map<uint64_t, std::vector<uint8_t>> parts;
    uint64_t last_use = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Upload, std::less<>> uploads_;
  uint64_t uses_ = 0;
};

// One request of the bridge's scheme, decoded: a call, or nothing when it was a part (stored in
// `uploads` and answered at once). `owner` is the label of the calling window.
Result<std::optional<DecodedCall>> decode_request(std::string_view url, std::vector<uint8_t> body,
                                                  std::string_view owner, PartUploads& uploads);

}  // namespace mervo::bridge
