// The document a web view committed, as the engine's navigation events tell it: the URL a
// navigation started with (or was redirected to, under the same navigation id) becomes the
// committed document's URL when that navigation's content starts loading. Same-document changes
// (history.pushState, fragments) never change it; an error page or a navigation the shell does
// not know of commits no URL at all, so that the bridge admits no call from it. A back or
// forward navigation loads its document again: the shell switches the back-forward cache off,
// so no document returns under the URL a pushState gave its history entry.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mervo::platform::windows {

class CommittedDocument {
 public:
  // NavigationStarting of navigation `id` for `uri` (again with a new URI on a redirect).
  void starting(uint64_t id, std::string uri);
  // The shell cancelled navigation `id`, or it completed without committing.
  void ended(uint64_t id);
  // ContentLoading of navigation `id`: its document is committed.
  void content_loading(uint64_t id, bool is_error_page);
  // The URL of the committed document; empty before the first commit.
  const std::string& url() const { return url_; }

 private:
  std::map<uint64_t, std::string> starting_;
  std::string url_;
};

}  // namespace mervo::platform::windows
