// The page side of the command bridge: the one script every back-end injects at document start
// into the top frame, and the script that hands the shell's events to the page's listeners.
#pragma once

#include <string>
#include <string_view>

namespace mervo::bridge {

// A new secret for this run: 128 random bits as hex.
std::string new_bridge_key();

// The page script with `key` in it. The script keeps the key in its closure and sends it with
// every call; the back-end reads no body of a request without it.
std::string page_script(std::string_view key);

// The script that calls every listener of `event` in the page with the JSON payload.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace mervo::bridge
