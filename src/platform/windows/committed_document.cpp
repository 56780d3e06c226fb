/*
 * Tracks navigations by id until they commit or end, and keeps the last committed URL.
 */
#include "platform/windows/committed_document.h"

namespace mervo::platform::windows {

void CommittedDocument::starting(uint64_t id, std::string uri) {
  starting_[id] = std::move(uri);
}

void CommittedDocument::ended(uint64_t id) {
  starting_.erase(id);
}

void CommittedDocument::content_loading(uint64_t id, bool is_error_page) {
  auto it = starting_.find(id);
  // Copied before the erase below, which invalidates `it`.
  url_ = it == starting_.end() || is_error_page ? std::string() : it->second;
  if (it != starting_.end()) starting_.erase(it);
}

}  // namespace mervo::platform::windows
