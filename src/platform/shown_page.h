// The page a window is showing, as the shell tells the program when the engine's process that
// rendered it died: the page the program last asked the window for (Window::navigate) until the
// view commits that page, then the document the view committed last.
//
// The engine reports a commit to the window thread some time after its web process made it:
// the page may already run (and be seen running) when its process dies, and the commit is
// then never reported. A page asked for and not yet committed is therefore still the window's
// page. A commit of another URL (an earlier load the engine reports late, or a navigation of
// the page itself) does not end the wait: only a commit of the page asked for (the same URL,
// letter for letter), or the next request, does. A page the engine commits under another URL (a
// redirect) thus stays the page asked for until the next request. about:blank, the engine's empty
// document that every view commits first (after the program may already have asked for its first
// page), is never a page: not asked for, not committed.
#pragma once

#include <optional>
#include <string>

namespace mervo::platform {

class ShownPage {
 public:
  // The program asked the window for `url`.
  void asked(std::string url);
  // The view committed a document at `url` (an empty URL: none).
  void committed(std::string url);
  // The page asked for and not yet committed; otherwise the document committed last; empty when
  // there is neither.
  const std::string& url() const { return asked_ ? *asked_ : committed_; }

 private:
  std::optional<std::string> asked_;
  std::string committed_;
};

}  // namespace mervo::platform
