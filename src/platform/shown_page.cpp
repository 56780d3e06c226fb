/*
 * Tracks which page a window counts as showing; empty addresses and about:blank change nothing.
 */
#include "platform/shown_page.h"

namespace mervo::platform {
namespace {

bool is_page(const std::string& url) {
  return !url.empty() && url != "about:blank";
}

}  // namespace

void ShownPage::asked(std::string url) {
  if (is_page(url)) asked_ = std::move(url);
}

void ShownPage::committed(std::string url) {
  if (!is_page(url)) return;
  // Compared first, since the move below may empty url.
  if (asked_ == url) asked_.reset();
  committed_ = std::move(url);
}

}  // namespace mervo::platform
