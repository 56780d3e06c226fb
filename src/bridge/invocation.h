// One command call from a page, decoded from its request: what the command table dispatches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/byte_chain.h"

namespace mervo {

struct Answer {
  bool ok = false;
  // On success the JSON text of the result; on failure the error text (plain, not JSON).
  std::string body;
};

struct Invocation {
  std::string command;
  // Who is calling, as the web view knows it (never as the page says it): the window holding
  // the calling view and the URL of the document its frame committed (not a URL that a
  // same-document navigation such as history.pushState rewrote).
  std::string window_label;
  std::string page_url;
  // The JSON text of the argument object.
  std::string args_json;
  // Raw bytes sent beside the JSON for byte-array arguments; an argument refers to a range of
  // it as {"$bytes":[offset,length]}.
  bridge::Blob blob;
  // Sends the answer to the page. Callable once, from any thread.
  std::function<void(Answer)> respond;
  // The request's Origin header; empty when it has none.
  std::string origin;
};

}  // namespace mervo
